/*
 * Builds the table of operations that callers loop over, one entry per operation and, for the
 * string operations, per size. Each entry holds a call through the service's proxy that checks the
 * answer, and two writers that fill bare parcels with what that call would carry each way, so the
 * same round trip can be made without the proxy. The lambdas run long after ipcOps has returned,
 * so they own their payloads through shared pointers captured by value.
 */
#include "ipc_ops.h"

#include <android/binder_parcel_utils.h>

#include "bench_touch.h"
#include "wire.h"

namespace qbench {
namespace {

// The calls and the parcel writers both use these, so the two ways of making a round trip send the
// same words.
constexpr int32_t kArg1 = 0x1234;
constexpr int32_t kArg2 = 0x0f0f;

void writeInts(AParcel* p) {
    AParcel_writeInt32(p, kArg1);
    AParcel_writeInt32(p, kArg2);
}
// An int32 fills four bytes whatever its value, so 0 does for the result of every operation that
// returns one.
void writeInt(AParcel* p) {
    AParcel_writeInt32(p, 0);
}
void writeNothing(AParcel*) {}

}  // namespace

std::vector<IpcOp> ipcOps(const std::vector<size_t>& sizes) {
    std::vector<IpcOp> ops;
    ops.push_back({"initialize", 0,
                   [](TouchService& s) {
                       int32_t r = 0;
                       return s.touch->initialize(&r).isOk() && r == 1;
                   },
                   writeNothing, writeInt});
    ops.push_back({"isTouchNodeSupport", 0,
                   [](TouchService& s) {
                       int32_t r = 0;
                       return s.touch->isTouchNodeSupport(kArg1, kArg2, &r).isOk() &&
                              r == supportAnswer(kArg1, kArg2);
                   },
                   writeInts, writeInt});
    for (size_t n : sizes) {
        std::string sz = "/" + std::to_string(n);
        auto data = std::make_shared<const std::string>(n, 'w');
        // Copies of this closure share one string, so a large payload is not duplicated for each
        // entry.
        auto writeData = [data](AParcel* p) {
            writeInts(p);
            ndk::AParcel_writeData(p, *data);
        };
        auto writeString = [data](AParcel* p) { ndk::AParcel_writeData(p, *data); };
        // Every call of this entry writes into the same string, so calls of one entry must not
        // overlap.
        auto result = std::make_shared<std::string>();
        ops.push_back(
            {"touchReadNodeFile" + sz, n,
             [n, result](TouchService& s) {
                 // The second argument is the reply length: 64 asks for 64 bytes. The service
                 // clamps it to kMaxReadBytes, so a larger n would fail the size check.
                 return s.touch->touchReadNodeFile(kArg1, static_cast<int32_t>(n), result.get())
                            .isOk() &&
                        result->size() == n;
             },
             writeInts, writeString});
        ops.push_back({"touchWriteNodeFile" + sz, n,
                       [data](TouchService& s) {
                           int32_t r = 0;
                           return s.touch->touchWriteNodeFile(kArg1, kArg2, *data, &r).isOk() &&
                                  r == static_cast<int32_t>(data->size());
                       },
                       writeData, writeInt});
        // 4096 itself still gets the two operations below; they must stay last in the loop body.
        if (n > 4096) continue;
        ops.push_back({"touchWriteBtInfo" + sz, n,
                       [data](TouchService& s) {
                           int32_t r = 0;
                           return s.touch->touchWriteBtInfo(kArg1, kArg2, *data, &r).isOk() &&
                                  r == static_cast<int32_t>(data->size());
                       },
                       writeData, writeInt});
        ops.push_back({"touchWriteNodeFileOneWay" + sz, n,
                       [data](TouchService& s) {
                           // A one-way call returns no result, so an ok status is all that can be
                           // checked.
                           return s.touch->touchWriteNodeFileOneWay(kArg1, kArg2, *data).isOk();
                       },
                       writeData, writeNothing});
    }
    auto info = std::make_shared<const QueltTouchInfo>(sampleInfo());
    ops.push_back({"touchNotifyClient", 0,
                   [info](TouchService& s) {
                       int32_t r = 0;
                       return s.touch->touchNotifyClient(kArg1, *info, &r).isOk() &&
                              r == kArg1 + info->intValue1;
                   },
                   [info](AParcel* p) {
                       AParcel_writeInt32(p, kArg1);
                       // The non-null marker that precedes a parcelable argument; without it the
                       // reader would take the first word of the record for the marker.
                       AParcel_writeInt32(p, 1);
                       info->writeToParcel(p);
                   },
                   writeInt});
    // A proxy answers these from its cache after the first query, so each call here is made
    // on a new proxy: what a client pays the first time.
    ops.push_back({"getInterfaceVersion", 0,
                   [](TouchService& s) {
                       int32_t r = 0;
                       return IQueltTouch::fromBinder(s.binder)->getInterfaceVersion(&r).isOk() &&
                              r == IQueltTouch::version;
                   },
                   writeNothing, writeInt});
    ops.push_back({"getInterfaceHash", 0,
                   [](TouchService& s) {
                       std::string r;
                       return IQueltTouch::fromBinder(s.binder)->getInterfaceHash(&r).isOk() &&
                              r == IQueltTouch::hash;
                   },
                   writeNothing, [](AParcel* p) { ndk::AParcel_writeData(p, IQueltTouch::hash); }});
    return ops;
}

}  // namespace qbench
