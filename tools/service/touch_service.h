// The reference touch service: what the seven touch operations mean on this host.
//
//   initialize()                        checks that the node store can be listed and every
//                                       node read, and marks the controller ready; result:
//                                       the number of nodes. May be called again at any time.
//   isTouchNodeSupport(a1, a2)          result 1 when node (a1, a2) exists, else 0.
//   touchReadNodeFile(a1, a2)           the node's content; kErrorNoSuchNode if it is absent,
//                                       kErrorStoreFailed if it is not UTF-8 text.
//   touchWriteNodeFile(a1, a2, data)    creates or replaces node (a1, a2) with data; result:
//                                       the number of bytes stored.
//   touchWriteBtInfo(a1, a2, data)      records Bluetooth information (for example a paired
//                                       stylus) with its two integers; kept for dump, not a
//                                       node. Result: the record's sequence number, from 1.
//   touchWriteNodeFileOneWay(a1,a2,d)   as touchWriteNodeFile, without a result.
//   touchNotifyClient(a1, info)         records an event a1 with its QueltTouchInfo for dump.
//                                       Result: the event's sequence number, from 1.
//
// Data, Bluetooth information and the record's text over kMaxNodeDataBytes are refused with
// EX_ILLEGAL_ARGUMENT. A failing file store gives kErrorStoreFailed. Every error carries a
// message. All operations may run on any number of binder threads at once.
#pragma once

#include <aidl/vendor/quelt/hardware/touch/BnQueltTouch.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "node_store.h"

namespace quelt::tools {

// Service-specific error codes of the reference service.
constexpr int32_t kErrorNoSuchNode = 1;   // the node asked for does not exist
constexpr int32_t kErrorStoreFailed = 2;  // the node store could not read or write

// How many Bluetooth records and notifications dump shows: the most recent ones.
constexpr size_t kHistoryDepth = 8;

class TouchService : public aidl::vendor::quelt::hardware::touch::BnQueltTouch {
  public:
    using QueltTouchInfo = aidl::vendor::quelt::hardware::touch::QueltTouchInfo;

    // `name` heads the dump, normally the instance the service is published under.
    TouchService(std::unique_ptr<NodeStore> store, std::string name);

    ndk::ScopedAStatus initialize(int32_t* result) override;
    ndk::ScopedAStatus isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override;
    ndk::ScopedAStatus touchReadNodeFile(int32_t arg1, int32_t arg2, std::string* result) override;
    ndk::ScopedAStatus touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                          int32_t* result) override;
    ndk::ScopedAStatus touchWriteBtInfo(int32_t arg1, int32_t arg2, const std::string& data,
                                        int32_t* result) override;
    ndk::ScopedAStatus touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                const std::string& data) override;
    ndk::ScopedAStatus touchNotifyClient(int32_t arg1, const QueltTouchInfo& info,
                                         int32_t* result) override;

    // Writes the nodes, the recent Bluetooth records and notifications and the per-operation
    // counters to fd as text. Arguments are ignored.
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

    // The dump text itself.
    std::string dumpText();

  private:
    // An operation's index in IQueltTouch::transactionCodeNames, which names it in the dump.
    enum Op : int {
        kInitialize = IQueltTouch::TRANSACTION_initialize - FIRST_CALL_TRANSACTION,
        kIsTouchNodeSupport = IQueltTouch::TRANSACTION_isTouchNodeSupport - FIRST_CALL_TRANSACTION,
        kTouchReadNodeFile = IQueltTouch::TRANSACTION_touchReadNodeFile - FIRST_CALL_TRANSACTION,
        kTouchWriteNodeFile = IQueltTouch::TRANSACTION_touchWriteNodeFile - FIRST_CALL_TRANSACTION,
        kTouchWriteBtInfo = IQueltTouch::TRANSACTION_touchWriteBtInfo - FIRST_CALL_TRANSACTION,
        kTouchWriteNodeFileOneWay =
            IQueltTouch::TRANSACTION_touchWriteNodeFileOneWay - FIRST_CALL_TRANSACTION,
        kTouchNotifyClient = IQueltTouch::TRANSACTION_touchNotifyClient - FIRST_CALL_TRANSACTION,
        kOpCount = IQueltTouch::kTransactionCodeNameCount,
    };
    struct Counter {
        std::atomic<uint64_t> calls{0};
        std::atomic<uint64_t> failed{0};
    };
    struct BtRecord {
        uint64_t seq;
        int32_t arg1, arg2;
        std::string data;
    };
    struct Notification {
        uint64_t seq;
        int32_t arg1;
        QueltTouchInfo info;
    };

    ndk::ScopedAStatus count(Op op, ndk::ScopedAStatus status);
    ndk::ScopedAStatus writeNode(int32_t arg1, int32_t arg2, const std::string& data);

    const std::unique_ptr<NodeStore> store_;
    const std::string name_;
    std::atomic<bool> initialized_{false};
    std::array<Counter, kOpCount> counters_;

    std::mutex historyMutex_;  // guards the two histories and their sequence numbers
    std::deque<BtRecord> btInfo_;
    uint64_t btInfoSeq_ = 0;
    std::deque<Notification> notifications_;
    uint64_t notificationSeq_ = 0;
};

// Text with every byte outside printable ASCII escaped (\n, \t, \\, \", \xNN), cut after
// `limit` bytes of input with "..." added.
std::string escapeForDump(const std::string& text, size_t limit);

}  // namespace quelt::tools
