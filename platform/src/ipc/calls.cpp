#include "ipc/calls.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "ipc/debug_log.h"
#include "ipc/endpoint.h"
#include "ipc/limits.h"
#include "ipc/runtime_dir.h"
#include "ipc/sides.h"
#include "remote.h"

namespace binder_host::ipc {
namespace {

// The links of the calls this thread serves, innermost last. Plain data in the
// initial-exec model, as the parcel cache: every call looks at it, and this way that is a
// load, with no TLS lookup and no destructor to register. serveRequest refuses a call
// kMaxNestedCalls deep, so the links never run out; a scope past them would still count.
struct ServingStack {
    FrameLink* links[kMaxNestedCalls];
    int depth;
};
__attribute__((tls_model("initial-exec"))) thread_local ServingStack tServing{};

// One-way calls to one object run one at a time, as on a device, whichever connection or
// process they come from; calls to different objects mostly do not wait for each other.
std::array<std::mutex, kOnewayStripes> gOnewayStripes;

std::mutex& onewayStripe(const AIBinder* binder) {
    return gOnewayStripes[(reinterpret_cast<uintptr_t>(binder) >> 4) % kOnewayStripes];
}

struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};

// The `length` parcel bytes at `p` as a new parcel at position 0, for a section without
// objects. `from`, when given, is the frame they lie in, whose storage the parcel may take.
binder_status_t readPlainParcel(const uint8_t* p, size_t length, const Frame* from, AParcel** out) {
    uint8_t* block = nullptr;
    size_t capacity = 0;
    if (from != nullptr && from->owner != nullptr && length >= kHandOverBytes &&
        from->owner->handOver(*from, &block, &capacity)) {
        AParcel* parcel = parcelOver(block, capacity, static_cast<size_t>(p - block), length);
        if (parcel == nullptr) return STATUS_NO_MEMORY;
        *out = parcel;
        return STATUS_OK;
    }
    std::unique_ptr<AParcel, ParcelDeleter> parcel(AParcel_create());
    if (!parcel) return STATUS_NO_MEMORY;
    if (length > 0) {
        if (binder_status_t status = AParcel_unmarshal(parcel.get(), p, length)) return status;
    }
    if (binder_status_t status = AParcel_setDataPosition(parcel.get(), 0)) return status;
    *out = parcel.release();
    return STATUS_OK;
}

// Reads an object section and the parcel bytes after it into a new parcel at position 0,
// objects from `peer` put in place. STATUS_BAD_VALUE for a malformed section. `from`: the
// frame the bytes lie in, when the parcel may take its storage (the frame is then gone).
binder_status_t readParcel(const uint8_t* p, size_t length, pid_t peer, const Frame* from,
                           AParcel** out) {
    // Most parcels: a count of zero is the whole section, with nothing to put in place.
    if (length >= 4 && getU32(p) == 0) return readPlainParcel(p + 4, length - 4, from, out);
    size_t consumed = 0;
    std::vector<WireObject> objects;
    std::string endpoint;
    const ObjectsError error = decodeObjects(p, length, &consumed, &objects, &endpoint);
    if (error != ObjectsError::kNone) {
        debugLog("parcel from pid %d: %s", static_cast<int>(peer), objectsErrorName(error));
        return STATUS_BAD_VALUE;
    }
    std::unique_ptr<AParcel, ParcelDeleter> parcel(AParcel_create());
    binder_status_t status = parcel ? STATUS_OK : STATUS_NO_MEMORY;
    if (status == STATUS_OK && length > consumed) {
        status = AParcel_unmarshal(parcel.get(), p + consumed, length - consumed);
    }
    if (status == STATUS_OK) status = AParcel_setDataPosition(parcel.get(), 0);
    // Run whatever the outcome, so that the counts the sender took for us are settled.
    const binder_status_t placed =
        decodeParcelObjects(objects, endpoint, peer, parcel ? parcel.get() : nullptr);
    if (status == STATUS_OK) status = placed;
    if (status != STATUS_OK) return status;
    *out = parcel.release();
    return STATUS_OK;
}

// The object section of a parcel with a binder or two: what a head with objects reserves, so
// that it costs one allocation, not a second as its section is appended.
constexpr size_t kSmallObjectSection = 4 + 2 * kObjectEntrySize;

// Makes *head `prefix` bytes (the frame header and its kind's prefix, for the caller to fill)
// and the object section of `parcel` (may be null) going to `peer`. A parcel without binders,
// most of them, gets an inline head. On failure (encodeParcelObjects's statuses) *head is
// left as it was.
binder_status_t encodeHead(const AParcel* parcel, size_t prefix, pid_t peer, FrameHead* head) {
    if (!parcelHasBinders(parcel)) {
        encodeNoObjects(head->useInline(prefix + kNoObjectsSize) + prefix);
        return STATUS_OK;
    }
    std::vector<uint8_t> out;
    out.reserve(prefix + kSmallObjectSection);
    out.resize(prefix);
    if (binder_status_t st = encodeParcelObjects(parcel, peer, &out)) return st;
    head->spill() = std::move(out);
    return STATUS_OK;
}

}  // namespace

binder_status_t encodeParcelObjects(const AParcel* parcel, pid_t peer, std::vector<uint8_t>* out) {
    const std::vector<ParcelBinder> binders = parcelBinders(parcel);
    if (binders.size() > kMaxObjectsPerParcel) return STATUS_FAILED_TRANSACTION;
    std::vector<WireObject> objects;
    objects.reserve(binders.size());
    std::vector<ObjectToken> counted;
    std::string endpoint;
    ExportTable& exports = Endpoint::get().exports();
    binder_status_t status = STATUS_OK;
    for (const ParcelBinder& b : binders) {
        // Bytes unmarshalled at an odd length put the next binder off a word boundary, where
        // the receiver refuses it: the parcel fails here instead, before anything is counted.
        if (b.offset % 4 != 0) {
            debugLog("a binder at offset %zu cannot go to pid %d", b.offset,
                     static_cast<int>(peer));
            status = STATUS_BAD_VALUE;
            break;
        }
        if (!AIBinder_isRemote(b.binder)) {
            if (endpoint.empty()) endpoint = Endpoint::get().name();
            const ObjectToken token = endpoint.empty() ? 0 : exports.add(b.binder, peer);
            if (token == 0) {
                status = endpoint.empty() ? STATUS_INVALID_OPERATION : STATUS_NO_MEMORY;
                break;
            }
            counted.push_back(token);
            objects.push_back(WireObject{static_cast<uint32_t>(b.offset), ObjectKind::kSenderOwned,
                                         token, std::string()});
            continue;
        }
        std::string owned;
        ObjectToken token = 0;
        pid_t owner = 0;
        // Back to its owner only: a third process would get a name it cannot use.
        RemoteHandle* handle = remoteHandleOf(b.binder);
        if (handle == nullptr || !handle->describeObject(&owned, &token, &owner) || owner != peer) {
            debugLog("a binder of pid %d cannot go to pid %d", static_cast<int>(owner),
                     static_cast<int>(peer));
            status = STATUS_INVALID_OPERATION;
            break;
        }
        if (token != 0) {
            objects.push_back(WireObject{static_cast<uint32_t>(b.offset),
                                         ObjectKind::kReceiverOwned, token, std::string()});
            continue;
        }
        // A service of the receiver's, by the name of the socket it was found at.
        const size_t slash = owned.rfind('/');
        objects.push_back(WireObject{static_cast<uint32_t>(b.offset),
                                     ObjectKind::kReceiverPublished, 0,
                                     slash == std::string::npos ? owned : owned.substr(slash + 1)});
    }
    if (status != STATUS_OK) {
        for (ObjectToken token : counted) exports.release(token, peer, 1);
        return status;
    }
    encodeObjects(objects, endpoint, out);
    return STATUS_OK;
}

binder_status_t decodeParcelObjects(const std::vector<WireObject>& objects,
                                    const std::string& endpoint, pid_t peer, AParcel* parcel) {
    Endpoint& local = Endpoint::get();
    binder_status_t status = STATUS_OK;
    // The sender's own objects must live at the sender's own endpoint.
    if (!endpoint.empty() && Endpoint::pidOf(endpoint) != peer) status = STATUS_BAD_VALUE;
    for (const WireObject& object : objects) {
        if (status != STATUS_OK) {
            // Counted for this process by the sender, never taken: given back.
            if (object.kind == ObjectKind::kSenderOwned && Endpoint::pidOf(endpoint) == peer) {
                local.sendRelease(endpoint, object.token, 1);
            }
            continue;
        }
        AIBinder* binder = nullptr;
        if (object.kind == ObjectKind::kReceiverPublished) {
            // Only what this process publishes in its runtime directory, found in its own
            // table: the name never reaches the file system.
            binder = findLocalService(resolveRuntimeDir().path + "/" + object.name);
        } else if (object.kind == ObjectKind::kReceiverOwned) {
            binder = local.exports().find(object.token, peer);
        } else {
            binder = processImports().importObject(endpoint, object.token, peer, [&] {
                return makeRemoteObject(endpoint, object.token, peer);
            });
            if (binder == nullptr) local.sendRelease(endpoint, object.token, 1);
        }
        if (binder == nullptr) {
            // A sender that died as its parcel arrived named objects it can no longer serve:
            // as gone as a call to it, not a malformed parcel.
            const bool senderGone = kill(peer, 0) != 0 && errno == ESRCH;
            status = senderGone ? STATUS_DEAD_OBJECT : STATUS_BAD_VALUE;
            continue;
        }
        status =
            parcel != nullptr ? setParcelBinder(parcel, object.offset, binder) : STATUS_NO_MEMORY;
        AIBinder_decStrong(binder);
    }
    return status;
}

binder_status_t encodeRequest(ObjectToken target, transaction_code_t code, binder_flags_t flags,
                              const AParcel* in, pid_t peer, FrameHead* head) {
    const int32_t size = AParcel_getDataSize(in);
    if (size < 0) return STATUS_BAD_VALUE;
    if (static_cast<size_t>(size) > kMaxFrameParcelBytes) return STATUS_FAILED_TRANSACTION;
    constexpr size_t kPrefix = kFrameHeaderSize + kTransactionPrefixSize;
    if (binder_status_t st = encodeHead(in, kPrefix, peer, head)) return st;
    uint8_t* p = head->data();
    const size_t total = head->size() - kFrameHeaderSize + static_cast<size_t>(size);
    encodeHeader(p, FrameKind::kTransaction, static_cast<uint32_t>(total));
    putU32(p + kFrameHeaderSize, code);
    putU32(p + kFrameHeaderSize + 4, flags);
    putU64(p + kFrameHeaderSize + 8, target);
    return STATUS_OK;
}

LinkCall awaitReply(FrameLink& link, binder_flags_t flags, AParcel** out) {
    for (;;) {
        Frame frame;
        if (!link.receiveFrame(&frame)) return {STATUS_DEAD_OBJECT, LinkState::kLost};
        if (frame.kind != FrameKind::kReply) {
            // The peer, serving this call, calls back into this process first.
            if (!link.serveNested(frame)) return {STATUS_DEAD_OBJECT, LinkState::kLost};
            continue;
        }
        if (frame.length < kReplyPrefixSize)
            return {STATUS_FAILED_TRANSACTION, LinkState::kOutOfStep};
        const auto status = static_cast<binder_status_t>(getU32(frame.payload));
        if (status != STATUS_OK) {
            if (frame.length == kReplyPrefixSize) return {status, LinkState::kInStep};
            return {status,
                    status == STATUS_DEAD_OBJECT ? LinkState::kLost : LinkState::kOutOfStep};
        }
        AParcel* reply = nullptr;
        // A frame cleared after reading must stay where it can be cleared.
        const bool clear = (flags & FLAG_CLEAR_BUF) != 0;
        const binder_status_t read =
            readParcel(frame.payload + kReplyPrefixSize, frame.length - kReplyPrefixSize,
                       link.counterpart(), clear ? nullptr : &frame, &reply);
        if (clear) explicit_bzero(const_cast<uint8_t*>(frame.payload), frame.length);
        if (read != STATUS_OK) return {read, LinkState::kInStep};
        if (out != nullptr) {
            *out = reply;
        } else {
            AParcel_delete(reply);
        }
        return {STATUS_OK, LinkState::kInStep};
    }
}

LinkCall callOverLink(FrameLink& link, ObjectToken target, transaction_code_t code,
                      const AParcel* in, AParcel** out, binder_flags_t flags) {
    FrameHead head;
    if (binder_status_t st = encodeRequest(target, code, flags, in, link.counterpart(), &head)) {
        return {st, LinkState::kInStep};
    }
    // The parcel's bytes go out from the parcel itself, behind a head of their own.
    const iovec parts[2] = {
        {head.data(), head.size()},
        {const_cast<uint8_t*>(parcelData(in)), static_cast<size_t>(AParcel_getDataSize(in))}};
    const bool sent = link.sendFrame(parts, 2);
    if (!sent) giveBackObjects(head.data(), head.size(), link.counterpart());
    if ((flags & FLAG_CLEAR_BUF) != 0) explicit_bzero(head.data(), head.size());
    if (!sent) return {STATUS_DEAD_OBJECT, LinkState::kLost};
    if ((flags & FLAG_ONEWAY) != 0) return {STATUS_OK, LinkState::kInStep};
    return awaitReply(link, flags, out);
}

binder_status_t serveRequest(const Frame& frame, AIBinder* published, FrameLink* link,
                             AParcel** reply, bool* oneway) {
    *reply = nullptr;
    *oneway = false;
    if (frame.length < kTransactionPrefixSize) return STATUS_BAD_VALUE;
    const transaction_code_t code = getU32(frame.payload);
    const binder_flags_t flags = getU32(frame.payload + 4);
    const ObjectToken target = getU64(frame.payload + 8);
    *oneway = (flags & FLAG_ONEWAY) != 0;
    const pid_t peer = frame.sender.pid;
    AParcel* in = nullptr;
    const bool clear = (flags & FLAG_CLEAR_BUF) != 0;
    binder_status_t status =
        readParcel(frame.payload + kTransactionPrefixSize, frame.length - kTransactionPrefixSize,
                   peer, clear ? nullptr : &frame, &in);
    // The frame lies in the reader's storage or a thread's buffer; neither keeps it past the
    // turn, but it must not linger there either (so such a frame is never handed over).
    if (clear) explicit_bzero(const_cast<uint8_t*>(frame.payload), frame.length);
    if (status != STATUS_OK) return status;
    AIBinder* binder = nullptr;
    if (target == 0) {
        if (published != nullptr) AIBinder_incStrong(published);
        binder = published;
    } else {
        // Only an object this peer was given; anything else is as good as gone.
        binder = Endpoint::get().exports().find(target, peer);
    }
    if (binder == nullptr) {
        AParcel_delete(in);
        return STATUS_DEAD_OBJECT;
    }
    if (servingDepth() >= kMaxNestedCalls) {
        debugLog("call from pid %d refused: %d calls deep", static_cast<int>(peer), servingDepth());
        AParcel_delete(in);
        AIBinder_decStrong(binder);
        return STATUS_FAILED_TRANSACTION;
    }
    {
        ServingScope serving(link);
        CallingIdentityScope identity(frame.sender.uid, peer);
        if (*oneway) {
            std::lock_guard<std::mutex> oneAtATime(onewayStripe(binder));
            status = AIBinder_transact(binder, code, &in, reply, flags);
        } else {
            status = AIBinder_transact(binder, code, &in, reply, flags);
        }
    }
    AIBinder_decStrong(binder);
    if (*oneway) {
        AParcel_delete(*reply);
        *reply = nullptr;
    }
    return status;
}

bool nestedRequestAllowed(const Frame& frame) {
    if (frame.kind != FrameKind::kTransaction || frame.length < kTransactionPrefixSize) {
        return false;
    }
    if ((getU32(frame.payload + 4) & FLAG_ONEWAY) != 0) {
        debugLog("a one-way call from pid %d nested in a call", static_cast<int>(frame.sender.pid));
        return false;
    }
    return true;
}

void encodeReply(binder_status_t status, const AParcel* reply, pid_t peer, FrameHead* head,
                 size_t* bodySize) {
    constexpr size_t kPrefix = kFrameHeaderSize + kReplyPrefixSize;
    size_t size = 0;
    if (status == STATUS_OK) {
        const int32_t dataSize = reply != nullptr ? AParcel_getDataSize(reply) : 0;
        if (dataSize < 0 || static_cast<size_t>(dataSize) > kMaxFrameParcelBytes) {
            status = STATUS_FAILED_TRANSACTION;
        } else if (binder_status_t objects = encodeHead(reply, kPrefix, peer, head)) {
            status = objects;
        } else {
            size = static_cast<size_t>(dataSize);
        }
    }
    // A failed transaction's reply is its status alone.
    if (status != STATUS_OK) head->useInline(kPrefix);
    uint8_t* p = head->data();
    encodeHeader(p, FrameKind::kReply,
                 static_cast<uint32_t>(head->size() - kFrameHeaderSize + size));
    putU32(p + kFrameHeaderSize, static_cast<uint32_t>(status));
    *bodySize = size;
}

std::vector<ObjectToken> countedObjects(const uint8_t* head, size_t size) {
    std::vector<ObjectToken> tokens;
    FrameHeader header{};
    if (size < kFrameHeaderSize || decodeHeader(head, &header) != HeaderError::kNone) {
        return tokens;
    }
    size_t at = kFrameHeaderSize;
    if (header.kind == FrameKind::kTransaction) {
        at += kTransactionPrefixSize;
    } else if (header.kind == FrameKind::kReply) {
        at += kReplyPrefixSize;  // a failed transaction's reply has no section: size == at
    } else {
        return tokens;  // a dump carries no objects
    }
    if (size < at + 4) return tokens;
    const uint32_t count = getU32(head + at);
    at += 4;
    for (uint32_t i = 0; i < count && size - at >= kObjectEntrySize; ++i, at += kObjectEntrySize) {
        if (getU32(head + at + 4) == static_cast<uint32_t>(ObjectKind::kSenderOwned)) {
            tokens.push_back(getU64(head + at + 8));
        }
    }
    return tokens;
}

void giveBackObjects(const std::vector<ObjectToken>& tokens, pid_t peer) {
    if (tokens.empty()) return;
    debugLog("a frame to pid %d not delivered: %zu references it carried given back",
             static_cast<int>(peer), tokens.size());
    ExportTable& exports = Endpoint::get().exports();
    for (ObjectToken token : tokens) exports.release(token, peer, 1);
}

void giveBackObjects(const uint8_t* head, size_t size, pid_t peer) {
    giveBackObjects(countedObjects(head, size), peer);
}

ServingScope::ServingScope(FrameLink* link) : link_(link) {
    ServingStack& mine = tServing;
    if (mine.depth < kMaxNestedCalls) mine.links[mine.depth] = link_;
    ++mine.depth;
}

ServingScope::~ServingScope() {
    --tServing.depth;
}

FrameLink* linkTo(pid_t owner) {
    const ServingStack& mine = tServing;
    for (int i = std::min(mine.depth, kMaxNestedCalls) - 1; i >= 0; --i) {
        if (mine.links[i]->counterpart() == owner) return mine.links[i];
    }
    return nullptr;
}

int servingDepth() {
    return tServing.depth;
}

}  // namespace binder_host::ipc
