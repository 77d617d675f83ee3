/*
 * Answers binder calls by turning them into node store operations or entries in bounded histories,
 * then wraps the outcome in a binder status. Each operation passes its status through count, so
 * the counters see successes and failures alike. The store is called without holding a lock of
 * this class; historyMutex_ covers just the two histories and their sequence numbers. The
 * initialized flag is reported in the dump and does not gate the other operations. dumpText
 * gathers the store's contents, histories and counters as text, and dump writes that to a
 * descriptor.
 */
#include "touch_service.h"

#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "write_all.h"

namespace quelt::tools {
namespace {

// How much of a node or text dump shows; the rest is elided.
constexpr size_t kDumpPreviewBytes = 64;

std::string nodeName(int32_t arg1, int32_t arg2) {
    return "(" + std::to_string(arg1) + ", " + std::to_string(arg2) + ")";
}

// Uses a binder exception code rather than a service-specific one, so a client can tell a refused
// argument from a store fault by the status alone.
ndk::ScopedAStatus tooLarge(const char* what, size_t size) {
    std::string msg = std::string(what) + " of " + std::to_string(size) +
                      " bytes is over the limit of " + std::to_string(kMaxNodeDataBytes) + " bytes";
    return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, msg.c_str());
}

// what is the action in progress, because the message reads like "reading node (1, 0): " followed
// by the store's own description.
ndk::ScopedAStatus storeFailed(const char* what, int32_t arg1, int32_t arg2,
                               const StoreStatus& st) {
    std::string msg =
        std::string(what) + " node " + nodeName(arg1, arg2) + ": " + describeStoreStatus(st);
    return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kErrorStoreFailed, msg.c_str());
}

// Strings cross binder as UTF-8 and the runtime refuses to send anything else; a node file
// put into a store directory by hand may hold any bytes.
bool isUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            // The lead byte gives the top bits and each continuation byte adds six more: 0xc3 0xa9
            // starts with 3, then becomes (3 << 6) | 0x29 = 0xe9.
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte (10xxxxxx) or a byte from 0xf8 up cannot start a character.
            return false;
        }
        // Must come before the loop below, which would otherwise read past the end when the last
        // character is cut short.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Smallest code point that needs each length, indexed by length. A smaller value is an
        // overlong form: 0xc0 0x80 decodes to 0, under 0x80, and is refused. Surrogates and values
        // above 0x10ffff are not valid UTF-8 either.
        static const uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

std::string escapeForDump(const std::string& text, size_t limit) {
    std::string out;
    // The limit counts input bytes. One byte can become four characters, so a 64-byte preview may
    // take up to 256 characters before the dots.
    const size_t n = text.size() < limit ? text.size() : limit;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits
        // instead of a sign-extended int.
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            // Escaping the backslash itself keeps the dump unambiguous: a real newline shows as
            // \n, a backslash followed by n as \\n.
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += static_cast<char>(c);
                } else {
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                }
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

TouchService::TouchService(std::unique_ptr<NodeStore> store, std::string name)
    : store_(std::move(store)), name_(std::move(name)) {}

// Takes the status and hands it back, so a method can count and return in one expression. Relaxed
// order is enough for independent tallies; a dump taken in the middle of a call may see calls
// raised before failed.
ndk::ScopedAStatus TouchService::count(Op op, ndk::ScopedAStatus status) {
    counters_[op].calls.fetch_add(1, std::memory_order_relaxed);
    if (!status.isOk()) counters_[op].failed.fetch_add(1, std::memory_order_relaxed);
    return status;
}

// Lists the whole store, contents included, so the cost grows with the data. On failure *result is
// not written and initialized_ keeps the value it had.
ndk::ScopedAStatus TouchService::initialize(int32_t* result) {
    std::vector<Node> nodes;
    StoreStatus st = store_->list(&nodes);
    std::string problem;
    if (!st.ok()) problem = describeStoreStatus(st);
    // A node that cannot be read makes the store unusable; the first one names the fault.
    for (const Node& n : nodes) {
        // Also true on the first pass when the listing itself failed, so that error is not
        // replaced by a node's.
        if (!problem.empty()) break;
        if (!n.status.ok()) {
            problem =
                "node " + nodeName(n.key.arg1, n.key.arg2) + ": " + describeStoreStatus(n.status);
        }
    }
    if (!problem.empty()) {
        std::string msg = "node store unusable: " + problem;
        return count(kInitialize, ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                                      kErrorStoreFailed, msg.c_str()));
    }
    initialized_.store(true);
    *result = static_cast<int32_t>(nodes.size());
    return count(kInitialize, ndk::ScopedAStatus::ok());
}

ndk::ScopedAStatus TouchService::isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) {
    bool exists = false;
    StoreStatus st = store_->exists({arg1, arg2}, &exists);
    // A store error is not reported as absence. With the file store, a directory under the node's
    // name gives an error here, not 0.
    if (!st.ok()) return count(kIsTouchNodeSupport, storeFailed("checking", arg1, arg2, st));
    *result = exists ? 1 : 0;
    return count(kIsTouchNodeSupport, ndk::ScopedAStatus::ok());
}

ndk::ScopedAStatus TouchService::touchReadNodeFile(int32_t arg1, int32_t arg2,
                                                   std::string* result) {
    std::string data;
    StoreStatus st = store_->read({arg1, arg2}, &data);
    // Tested before the general failure check, because absence has an error code of its own.
    if (st.code == StoreStatus::kNotFound) {
        std::string msg = "no touch node " + nodeName(arg1, arg2);
        return count(kTouchReadNodeFile, ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                                             kErrorNoSuchNode, msg.c_str()));
    }
    if (!st.ok()) return count(kTouchReadNodeFile, storeFailed("reading", arg1, arg2, st));
    // Caught here so that the client gets a message naming the node instead of a failure while the
    // reply is sent.
    if (!isUtf8(data)) {
        std::string msg = "node " + nodeName(arg1, arg2) + " holds bytes that are not UTF-8";
        return count(kTouchReadNodeFile, ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                                             kErrorStoreFailed, msg.c_str()));
    }
    *result = std::move(data);
    return count(kTouchReadNodeFile, ndk::ScopedAStatus::ok());
}

// Shared by both write operations. It does not count, so that each caller can tally the call under
// its own Op.
ndk::ScopedAStatus TouchService::writeNode(int32_t arg1, int32_t arg2, const std::string& data) {
    if (data.size() > kMaxNodeDataBytes) return tooLarge("node data", data.size());
    StoreStatus st = store_->write({arg1, arg2}, data);
    // The store applies the limit as well; both checks give the client the same argument error.
    if (st.code == StoreStatus::kTooLarge) return tooLarge("node data", data.size());
    if (!st.ok()) return storeFailed("writing", arg1, arg2, st);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus TouchService::touchWriteNodeFile(int32_t arg1, int32_t arg2,
                                                    const std::string& data, int32_t* result) {
    ndk::ScopedAStatus status = writeNode(arg1, arg2, data);
    // Has to read the status before it is moved into count below. On failure *result is left
    // alone.
    if (status.isOk()) *result = static_cast<int32_t>(data.size());
    return count(kTouchWriteNodeFile, std::move(status));
}

ndk::ScopedAStatus TouchService::touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                          const std::string& data) {
    // With no result to fill in, the outcome shows in the returned status and in this operation's
    // own counters.
    return count(kTouchWriteNodeFileOneWay, writeNode(arg1, arg2, data));
}

ndk::ScopedAStatus TouchService::touchWriteBtInfo(int32_t arg1, int32_t arg2,
                                                  const std::string& data, int32_t* result) {
    if (data.size() > kMaxNodeDataBytes) {
        return count(kTouchWriteBtInfo, tooLarge("Bluetooth info", data.size()));
    }
    uint64_t seq;
    {
        // Numbering and appending share one lock, so the history stays in sequence order when
        // several threads record at once.
        std::lock_guard<std::mutex> lock(historyMutex_);
        seq = ++btInfoSeq_;
        btInfo_.push_back({seq, arg1, arg2, data});
        // With a depth of 8, adding record 9 drops record 1 and leaves 2 to 9.
        if (btInfo_.size() > kHistoryDepth) btInfo_.pop_front();
    }
    *result = static_cast<int32_t>(seq);
    return count(kTouchWriteBtInfo, ndk::ScopedAStatus::ok());
}

ndk::ScopedAStatus TouchService::touchNotifyClient(int32_t arg1, const QueltTouchInfo& info,
                                                   int32_t* result) {
    // Refused before a number is taken, so a rejected event leaves no gap in the sequence.
    if (info.strValue.size() > kMaxNodeDataBytes) {
        return count(kTouchNotifyClient, tooLarge("strValue", info.strValue.size()));
    }
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lock(historyMutex_);
        seq = ++notificationSeq_;
        notifications_.push_back({seq, arg1, info});
        if (notifications_.size() > kHistoryDepth) notifications_.pop_front();
    }
    *result = static_cast<int32_t>(seq);
    return count(kTouchNotifyClient, ndk::ScopedAStatus::ok());
}

std::string TouchService::dumpText() {
    std::string out = name_ + "\n";
    out += "  store: " + store_->describe() + "\n";
    out += std::string("  initialized: ") + (initialized_.load() ? "yes" : "no") + "\n";

    // Listed before historyMutex_ is taken, so slow file access does not hold up threads that
    // record history. The sections are therefore snapshots from slightly different moments.
    std::vector<Node> nodes;
    StoreStatus st = store_->list(&nodes);
    if (st.ok()) {
        out += "nodes (" + std::to_string(nodes.size()) + "):\n";
        for (const Node& n : nodes) {
            out += "  " + nodeName(n.key.arg1, n.key.arg2) + " ";
            if (n.status.ok()) {
                out += std::to_string(n.data.size()) + " bytes \"" +
                       escapeForDump(n.data, kDumpPreviewBytes) + "\"\n";
            } else {
                // An unreadable node gets its own line and the listing goes on, whereas initialize
                // stops at the first one.
                out += "unreadable: " + describeStoreStatus(n.status) + "\n";
            }
        }
    } else {
        out += "nodes: cannot be listed: " + describeStoreStatus(st) + "\n";
    }

    {
        std::lock_guard<std::mutex> lock(historyMutex_);
        out += "bt info (" + std::to_string(btInfoSeq_) + " received, last " +
               std::to_string(kHistoryDepth) + " kept):\n";
        for (const BtRecord& r : btInfo_) {
            out += "  #" + std::to_string(r.seq) + " " + nodeName(r.arg1, r.arg2) + " \"" +
                   escapeForDump(r.data, kDumpPreviewBytes) + "\"\n";
        }
        out += "notifications (" + std::to_string(notificationSeq_) + " received, last " +
               std::to_string(kHistoryDepth) + " kept):\n";
        for (const Notification& n : notifications_) {
            out += "  #" + std::to_string(n.seq) + " arg1=" + std::to_string(n.arg1) +
                   " strValue=\"" + escapeForDump(n.info.strValue, kDumpPreviewBytes) +
                   "\" longValue=" + std::to_string(n.info.longValue) +
                   " intValue1=" + std::to_string(n.info.intValue1) +
                   " intValue2=" + std::to_string(n.info.intValue2) +
                   " intValue3=" + std::to_string(n.info.intValue3) + "\n";
        }
    }

    out += "operations (calls, failed):\n";
    // Relies on Op values being transaction codes counted from the first call, so one index
    // selects both the name and the counters.
    for (int op = 0; op < kOpCount; ++op) {
        out += std::string("  ") + IQueltTouch::transactionCodeNames[op] + " " +
               std::to_string(counters_[op].calls.load(std::memory_order_relaxed)) + " " +
               std::to_string(counters_[op].failed.load(std::memory_order_relaxed)) + "\n";
    }
    return out;
}

binder_status_t TouchService::dump(int fd, const char** /*args*/, uint32_t /*numArgs*/) {
    // The text is complete and the lock released before the first byte goes out, so a slow reader
    // of fd blocks no operation.
    const std::string text = dumpText();
    return writeAll(fd, text.data(), text.size()) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
}

}  // namespace quelt::tools
