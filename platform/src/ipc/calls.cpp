#include "ipc/calls.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <assert.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "ipc/debug_log.h"
#include "ipc/detached_thread.h"
#include "ipc/endpoint.h"
#include "ipc/limits.h"
#include "ipc/runtime_dir.h"
#include "ipc/sides.h"
#include "remote.h"

namespace binder_host::ipc {

__thread serving_detail::ServingStack serving_detail::tServing = {};

namespace {

// One-way calls to one object run one at a time, as on a device, whichever connection or
// process they come from, in the order they arrived. The thread that finds the object idle
// runs its call and then every call that queued behind it meanwhile; a call that finds it
// busy waits in the object's queue, not in a thread, and its thread goes back to the pool.
// An object's queue holds a reference to it while it exists, so that no other object can
// come to have its address, and so its queue, until it is gone.
struct QueuedOneway {
    transaction_code_t code;
    binder_flags_t flags;
    AParcel* in;  // owned
    uid_t uid;
    pid_t pid;
    size_t cost;  // what it is charged against its sender's bound and the total
};

struct OnewayQueue {
    std::deque<QueuedOneway> waiting;
};

struct OnewayQueues {
    std::mutex mu;
    // An entry exists while a thread runs the object's calls; node-based, so that the
    // draining thread's reference to its entry survives others coming and going.
    std::unordered_map<const AIBinder*, OnewayQueue> byObject;
    std::unordered_map<pid_t, size_t> queuedPerPeer;
    size_t queuedTotal = 0;
};

OnewayQueues& onewayQueues() {
    // Never destroyed: pool threads may serve one-way calls until the process exits.
    static OnewayQueues* const queues = new OnewayQueues;
    return *queues;
}

void runOneway(AIBinder* binder, transaction_code_t code, binder_flags_t flags, AParcel** in,
               uid_t uid, pid_t pid) {
    // A one-way call has no caller waiting in it: calls made from its handler go to their
    // owners' pools (no ServingScope), as on a device.
    CallingIdentityScope identity(uid, pid);
    AParcel* reply = nullptr;
    (void)AIBinder_transact(binder, code, in, &reply, flags);
    AParcel_delete(reply);
}

// Runs, or queues behind the one running, a one-way call to `binder` (a reference of the
// caller's) from `sender`. False when the call was refused: its sender has more waiting than
// kMaxQueuedOnewayBytesPerPeer, or all senders more than kMaxQueuedOnewayBytesTotal.
bool serveOneway(AIBinder* binder, transaction_code_t code, binder_flags_t flags, AParcel* in,
                 const Sender& sender) {
    OnewayQueues& queues = onewayQueues();
    std::unique_lock<std::mutex> held(queues.mu);
    auto found = queues.byObject.find(binder);
    if (found != queues.byObject.end()) {
        const int32_t size = AParcel_getDataSize(in);
        const size_t cost = kOnewayEntryBytes + static_cast<size_t>(size > 0 ? size : 0);
        size_t& mine = queues.queuedPerPeer[sender.pid];
        if (mine + cost > kMaxQueuedOnewayBytesPerPeer ||
            queues.queuedTotal + cost > kMaxQueuedOnewayBytesTotal) {
            const size_t waiting = mine;
            if (waiting == 0) queues.queuedPerPeer.erase(sender.pid);
            held.unlock();
            debugLog("one-way call from pid %d refused: %zu bytes of its calls wait",
                     static_cast<int>(sender.pid), waiting);
            AParcel_delete(in);
            return false;
        }
        mine += cost;
        queues.queuedTotal += cost;
        found->second.waiting.push_back(
            QueuedOneway{code, flags, in, sender.uid, sender.pid, cost});
        return true;
    }
    OnewayQueue& queue = queues.byObject[binder];
    AIBinder_incStrong(binder);
    held.unlock();
    runOneway(binder, code, flags, &in, sender.uid, sender.pid);
    for (;;) {
        held.lock();
        if (queue.waiting.empty()) {
            queues.byObject.erase(binder);
            held.unlock();
            break;
        }
        QueuedOneway next = queue.waiting.front();
        queue.waiting.pop_front();
        auto charged = queues.queuedPerPeer.find(next.pid);
        assert(charged != queues.queuedPerPeer.end() && charged->second >= next.cost);
        charged->second -= next.cost;
        if (charged->second == 0) queues.queuedPerPeer.erase(charged);
        queues.queuedTotal -= next.cost;
        held.unlock();
        runOneway(binder, next.code, next.flags, &next.in, next.uid, next.pid);
    }
    AIBinder_decStrong(binder);
    return true;
}

struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};

// The `length` parcel bytes at `p` as a new parcel at position 0, for a section without
// objects. `from`, when given, is the frame they lie in, whose storage the parcel may take.
inline binder_status_t readPlainParcel(const uint8_t* p, size_t length, const Frame* from,
                                       AParcel** out) {
    uint8_t* block = nullptr;
    size_t capacity = 0;
    if (from != nullptr && from->owner != nullptr && length >= kHandOverBytes &&
        from->owner->handOver(*from, &block, &capacity)) {
        AParcel* parcel = parcelOver(block, capacity, static_cast<size_t>(p - block), length);
        if (parcel == nullptr) return STATUS_NO_MEMORY;
        *out = parcel;
        return STATUS_OK;
    }
    return parcelFromBytes(p, length, out);
}

// readParcel for a section that is not empty: out of line, as few parcels carry objects.
__attribute__((noinline)) binder_status_t readParcelWithObjects(const uint8_t* p, size_t length,
                                                                pid_t peer, AParcel** out) {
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

// Reads an object section and the parcel bytes after it into a new parcel at position 0,
// objects from `peer` put in place. STATUS_BAD_VALUE for a malformed section. `from`: the
// frame the bytes lie in, when the parcel may take its storage (the frame is then gone).
inline binder_status_t readParcel(const uint8_t* p, size_t length, pid_t peer, const Frame* from,
                                  AParcel** out) {
    // Most parcels: a count of zero is the whole section, with nothing to put in place.
    if (length >= 4 && getU32(p) == 0) return readPlainParcel(p + 4, length - 4, from, out);
    return readParcelWithObjects(p, length, peer, out);
}

// Asks the owner of the remote binder of `handle` to add (kGrantAdd) or withdraw
// (kGrantCancel) a grant of its object to process `grantee`, on this process's behalf: a
// two-way call of this thread's, nested when the owner waits in a call this thread serves.
// The owner's status, or the call's.
binder_status_t askGrant(RemoteHandle* handle, pid_t grantee, int32_t op) {
    std::unique_ptr<AParcel, ParcelDeleter> request(AParcel_create());
    if (!request || AParcel_writeInt32(request.get(), grantee) != STATUS_OK ||
        AParcel_writeInt32(request.get(), op) != STATUS_OK) {
        return STATUS_NO_MEMORY;
    }
    AParcel* reply = nullptr;
    const binder_status_t status = handle->transact(kGrantCode, request.get(), &reply, 0);
    AParcel_delete(reply);
    return status;
}

// Serves a grant request (frame.h) from `grantor`, a holder of `token` (the caller checked),
// whose parcel is `in`.
binder_status_t serveGrant(ObjectToken token, pid_t grantor, const AParcel* in) {
    int32_t grantee = 0;
    int32_t op = 0;
    if (AParcel_readInt32(in, &grantee) != STATUS_OK || AParcel_readInt32(in, &op) != STATUS_OK ||
        grantee <= 0) {
        return STATUS_BAD_VALUE;
    }
    ExportTable& exports = Endpoint::get().exports();
    if (op == kGrantCancel) {
        return exports.cancel(token, grantor, grantee, 1) ? STATUS_OK : STATUS_BAD_VALUE;
    }
    if (op != kGrantAdd) return STATUS_BAD_VALUE;
    switch (exports.grant(token, grantor, grantee)) {
        case ExportTable::Grant::kGranted:
            return STATUS_OK;
        case ExportTable::Grant::kNotHeld:
            return STATUS_BAD_VALUE;
        case ExportTable::Grant::kTooMany:
            debugLog("grant from pid %d refused: %zu grants of its wait", static_cast<int>(grantor),
                     kMaxPendingGrantsPerPeer);
            return STATUS_FAILED_TRANSACTION;
        case ExportTable::Grant::kNoMemory:
            break;
    }
    return STATUS_NO_MEMORY;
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
    std::vector<AIBinder*> granted;  // third processes' objects, their grants counted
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
        RemoteHandle* handle = remoteHandleOf(b.binder);
        if (handle == nullptr || !handle->describeObject(&owned, &token, &owner)) {
            debugLog("a binder inherited across a fork cannot go to pid %d",
                     static_cast<int>(peer));
            status = STATUS_INVALID_OPERATION;
            break;
        }
        if (owner != peer) {
            // Passed on to a third process (frame.h): an object once its owner has counted the
            // grant, a service by the name of its socket and the pid that listens there.
            const size_t slash = owned.rfind('/');
            if (token != 0) {
                status = askGrant(handle, peer, kGrantAdd);
                if (status != STATUS_OK) {
                    debugLog("a binder of pid %d cannot go to pid %d: no grant (%d)",
                             static_cast<int>(owner), static_cast<int>(peer),
                             static_cast<int>(status));
                    status = STATUS_FAILED_TRANSACTION;
                    break;
                }
                granted.push_back(b.binder);
            }
            objects.push_back(
                WireObject{static_cast<uint32_t>(b.offset),
                           token != 0 ? ObjectKind::kThirdOwned : ObjectKind::kThirdPublished,
                           token != 0 ? token : static_cast<uint64_t>(owner),
                           slash == std::string::npos ? owned : owned.substr(slash + 1)});
            continue;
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
        // The parcel's references keep these binders while it lives.
        for (AIBinder* binder : granted) (void)askGrant(remoteHandleOf(binder), peer, kGrantCancel);
        return status;
    }
    encodeObjects(objects, endpoint, out);
    return STATUS_OK;
}

namespace {

// The objects of the section in a frame head this process encoded (a transaction's, or a
// successful reply's; the parcel's `bodySize` bytes follow it), decoded as its receiver
// would; empty for a head that carries none, which most frames are and costs a look at the
// head alone.
std::vector<WireObject> sentObjects(const uint8_t* head, size_t headLen, size_t bodySize) {
    std::vector<WireObject> objects;
    FrameHeader header;
    if (headLen < kFrameHeaderSize || decodeHeader(head, &header) != HeaderError::kNone) {
        return objects;
    }
    size_t prefix = kFrameHeaderSize;
    if (header.kind == FrameKind::kTransaction) {
        prefix += kTransactionPrefixSize;
    } else if (header.kind == FrameKind::kReply) {
        prefix += kReplyPrefixSize;
        if (headLen < prefix || getU32(head + kFrameHeaderSize) != STATUS_OK) return objects;
    } else {
        return objects;  // a dump carries no objects
    }
    if (headLen <= prefix + kNoObjectsSize) return objects;
    size_t consumed = 0;
    std::string endpoint;
    if (decodeObjects(head + prefix, headLen - prefix + bodySize, &consumed, &objects, &endpoint) !=
        ObjectsError::kNone) {
        objects.clear();
    }
    return objects;
}

void withdrawGrantsOf(const std::vector<WireObject>& objects, pid_t grantee) {
    for (const WireObject& object : objects) {
        if (object.kind != ObjectKind::kThirdOwned) continue;
        AIBinder* binder = processImports().held(object.name, object.token);
        // No longer held here, so nothing can be asked of its owner. Every caller keeps the
        // binder alive until it has withdrawn (the parcel itself, or the references a queued
        // reply keeps), so no grant is left behind this way.
        if (binder == nullptr) continue;
        if (RemoteHandle* handle = remoteHandleOf(binder)) {
            (void)askGrant(handle, grantee, kGrantCancel);
        }
        AIBinder_decStrong(binder);
    }
}

std::vector<ObjectToken> countedIn(const std::vector<WireObject>& objects) {
    std::vector<ObjectToken> tokens;
    for (const WireObject& object : objects) {
        if (object.kind == ObjectKind::kSenderOwned) tokens.push_back(object.token);
    }
    return tokens;
}

}  // namespace

FrameObjects::~FrameObjects() {
    for (AIBinder* binder : granted) AIBinder_decStrong(binder);
}

FrameObjects::FrameObjects(FrameObjects&& other) noexcept
    : counted(std::move(other.counted)), granted(std::move(other.granted)) {
    other.granted.clear();
}

FrameObjects& FrameObjects::operator=(FrameObjects&& other) noexcept {
    if (this != &other) {
        for (AIBinder* binder : granted) AIBinder_decStrong(binder);
        counted = std::move(other.counted);
        granted = std::move(other.granted);
        other.granted.clear();
    }
    return *this;
}

FrameObjects frameObjects(const uint8_t* head, size_t headLen, size_t bodySize) {
    FrameObjects kept;
    const std::vector<WireObject> objects = sentObjects(head, headLen, bodySize);
    if (objects.empty()) return kept;
    kept.counted = countedIn(objects);
    for (const WireObject& object : objects) {
        if (object.kind != ObjectKind::kThirdOwned) continue;
        // Held by the parcel the frame was made of; gone only if its owner died, whose
        // grants went with it.
        if (AIBinder* binder = processImports().held(object.name, object.token)) {
            kept.granted.push_back(binder);
        }
    }
    return kept;
}

namespace {

// Withdraw threads running (low 32 bits) in the fork generation of the high 32 bits: a
// forked child has none of its parent's.
std::atomic<uint64_t> gWithdrawing{0};

bool enterWithdraw() {
    const uint64_t generation = forkGeneration();
    uint64_t now = gWithdrawing.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t running = (now >> 32) == generation ? now & 0xffffffffu : 0;
        if (running >= kMaxWithdrawThreads) return false;
        if (gWithdrawing.compare_exchange_weak(now, (generation << 32) | (running + 1),
                                               std::memory_order_relaxed)) {
            return true;
        }
    }
}

void leaveWithdraw() {
    const uint64_t generation = forkGeneration();
    uint64_t now = gWithdrawing.load(std::memory_order_relaxed);
    while ((now >> 32) == generation && (now & 0xffffffffu) > 0 &&
           !gWithdrawing.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
    }
}

struct Withdraw {
    FrameObjects objects;  // its granted binders alone
    pid_t grantee;
};

void* runWithdraw(void* arg) {
    std::unique_ptr<Withdraw> job(static_cast<Withdraw*>(arg));
    for (AIBinder* binder : job->objects.granted) {
        if (RemoteHandle* handle = remoteHandleOf(binder)) {
            (void)askGrant(handle, job->grantee, kGrantCancel);
        }
    }
    // Only now may the imports go, and their releases follow the withdraws.
    job.reset();
    leaveWithdraw();
    return nullptr;
}

}  // namespace

void undeliveredObjects(FrameObjects objects, pid_t peer) {
    giveBackObjects(objects.counted, peer);
    if (objects.granted.empty()) return;
    const size_t grants = objects.granted.size();
    if (enterWithdraw()) {
        objects.counted.clear();
        auto* job = new (std::nothrow) Withdraw{std::move(objects), peer};
        if (job != nullptr && startDetachedThread(runWithdraw, job) == 0) return;
        delete job;
        leaveWithdraw();
    }
    debugLog("a frame to pid %d not delivered: %zu grants it asked for left to its death",
             static_cast<int>(peer), grants);
}

void undeliveredFrame(const uint8_t* head, size_t headLen, size_t bodySize, pid_t peer) {
    const std::vector<WireObject> objects = sentObjects(head, headLen, bodySize);
    if (objects.empty()) return;
    giveBackObjects(countedIn(objects), peer);
    withdrawGrantsOf(objects, peer);
}

binder_status_t decodeParcelObjects(const std::vector<WireObject>& objects,
                                    const std::string& endpoint, pid_t peer, AParcel* parcel) {
    Endpoint& local = Endpoint::get();
    binder_status_t status = STATUS_OK;
    // The sender's own objects must live at the sender's own endpoint.
    if (!endpoint.empty() && Endpoint::pidOf(endpoint) != peer) status = STATUS_BAD_VALUE;
    for (const WireObject& object : objects) {
        // A third process's object: granted by its owner, whose pid its endpoint name carries,
        // on the sender's behalf. Its own objects or the sender's never come that way.
        pid_t thirdOwner = 0;
        if (object.kind == ObjectKind::kThirdOwned) {
            thirdOwner = Endpoint::pidOf(object.name);
            if (thirdOwner == peer || thirdOwner == getpid()) thirdOwner = 0;
        }
        if (status != STATUS_OK) {
            // Counted for this process by the sender, never taken: given back.
            if (object.kind == ObjectKind::kSenderOwned && Endpoint::pidOf(endpoint) == peer) {
                local.sendRelease(endpoint, object.token, 1);
            }
            // Granted to this process, refused: the owner lets the grant go.
            if (thirdOwner != 0) local.sendSettle(object.name, object.token, peer, false);
            continue;
        }
        AIBinder* binder = nullptr;
        pid_t from = peer;  // the process that must be alive for the object to be reached
        if (object.kind == ObjectKind::kThirdOwned) {
            from = thirdOwner;
            if (thirdOwner != 0) {
                // Charged to the sender: a holder cannot fill this process's share of imports
                // of any other process's objects.
                binder = processImports().importObject(object.name, object.token, peer, [&] {
                    return makeRemoteObject(object.name, object.token, thirdOwner);
                });
                local.sendSettle(object.name, object.token, peer, binder != nullptr);
            }
        } else if (object.kind == ObjectKind::kThirdPublished) {
            from = static_cast<pid_t>(object.token);
            binder = from == getpid()
                         ? findLocalService(resolveRuntimeDir().path + "/" + object.name)
                         : connectPassedService(object.name, from);
        } else if (object.kind == ObjectKind::kReceiverPublished) {
            // Only what this process publishes in its runtime directory, found in its own
            // table: the name never reaches the file system.
            binder = findLocalService(resolveRuntimeDir().path + "/" + object.name);
        } else if (object.kind == ObjectKind::kReceiverOwned) {
            // The sender's release of it may have come first (ExportTable::returned).
            binder = local.exports().returned(object.token, peer);
        } else {
            binder = processImports().importObject(endpoint, object.token, peer, [&] {
                return makeRemoteObject(endpoint, object.token, peer);
            });
            if (binder == nullptr) local.sendRelease(endpoint, object.token, 1);
        }
        if (binder == nullptr) {
            // A sender that died as its parcel arrived named objects it can no longer serve:
            // as gone as a call to it, not a malformed parcel.
            const bool senderGone = from != 0 && kill(from, 0) != 0 && errno == ESRCH;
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

binder_status_t readReplyParcel(const Frame& frame, pid_t peer, binder_flags_t flags,
                                AParcel** reply) {
    // A frame cleared after reading must stay where it can be cleared.
    const bool clear = (flags & FLAG_CLEAR_BUF) != 0;
    const binder_status_t read =
        readParcel(frame.payload + kReplyPrefixSize, frame.length - kReplyPrefixSize, peer,
                   clear ? nullptr : &frame, reply);
    if (clear) explicit_bzero(const_cast<uint8_t*>(frame.payload), frame.length);
    return read;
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
    if (!sent) undeliveredFrame(head.data(), head.size(), parts[1].iov_len, link.counterpart());
    if ((flags & FLAG_CLEAR_BUF) != 0) explicit_bzero(head.data(), head.size());
    if (!sent) return {STATUS_DEAD_OBJECT, LinkState::kLost};
    if ((flags & FLAG_ONEWAY) != 0) return {STATUS_OK, LinkState::kInStep};
    return awaitReply(link, flags, out);
}

LinkCall callServiceOverLink(FrameLink& link, const std::string& socketPath,
                             transaction_code_t code, const AParcel* in, AParcel** out,
                             binder_flags_t flags) {
    const size_t slash = socketPath.rfind('/');
    const size_t at = slash == std::string::npos ? 0 : slash + 1;
    const size_t nameSize = socketPath.size() - at;
    if (nameSize == 0 || nameSize > kMaxServiceName) return {STATUS_BAD_VALUE, LinkState::kInStep};
    FrameHead request;
    if (binder_status_t st = encodeRequest(0, code, flags, in, link.counterpart(), &request)) {
        return {st, LinkState::kInStep};
    }
    // The transaction's head behind the name, under a header of its own kind.
    const size_t bodySize = static_cast<size_t>(AParcel_getDataSize(in));
    std::vector<uint8_t> head(kFrameHeaderSize + 4 + nameSize);
    encodeHeader(head.data(), FrameKind::kServiceCall,
                 static_cast<uint32_t>(head.size() - kFrameHeaderSize + request.size() -
                                       kFrameHeaderSize + bodySize));
    putU32(head.data() + kFrameHeaderSize, static_cast<uint32_t>(nameSize));
    memcpy(head.data() + kFrameHeaderSize + 4, socketPath.data() + at, nameSize);
    head.insert(head.end(), request.data() + kFrameHeaderSize, request.data() + request.size());
    const iovec parts[2] = {{head.data(), head.size()},
                            {const_cast<uint8_t*>(parcelData(in)), bodySize}};
    const bool sent = link.sendFrame(parts, 2);
    if (!sent) undeliveredFrame(request.data(), request.size(), bodySize, link.counterpart());
    if ((flags & FLAG_CLEAR_BUF) != 0) {
        explicit_bzero(head.data(), head.size());
        explicit_bzero(request.data(), request.size());
    }
    if (!sent) return {STATUS_DEAD_OBJECT, LinkState::kLost};
    return awaitReply(link, flags, out);
}

namespace {

// serveRequest for the transaction payload `at` bytes into `frame`; `service` is the name a
// service call gave (null for a transaction), kept apart so that a plain call builds no name.
binder_status_t serveRequestAt(const Frame& frame, size_t at, const std::string* service,
                               AIBinder* published, FrameLink* link, AParcel** reply, bool* oneway,
                               bool* refused) {
    const uint8_t* payload = frame.payload + at;
    const size_t length = frame.length - at;
    if (length < kTransactionPrefixSize) return STATUS_BAD_VALUE;
    const transaction_code_t code = getU32(payload);
    const binder_flags_t flags = getU32(payload + 4);
    const ObjectToken target = getU64(payload + 8);
    *oneway = (flags & FLAG_ONEWAY) != 0;
    const pid_t peer = frame.sender.pid;
    AParcel* in = nullptr;
    const bool clear = (flags & FLAG_CLEAR_BUF) != 0;
    binder_status_t status =
        readParcel(payload + kTransactionPrefixSize, length - kTransactionPrefixSize, peer,
                   clear ? nullptr : &frame, &in);
    // The frame lies in the reader's storage or a thread's buffer; neither keeps it past the
    // turn, but it must not linger there either (so such a frame is never handed over).
    if (clear) explicit_bzero(const_cast<uint8_t*>(frame.payload), frame.length);
    if (status != STATUS_OK) return status;
    // A service call names its binder by name alone, and waits for its reply (its objects
    // are settled by now all the same).
    if (service != nullptr && (target != 0 || *oneway)) {
        AParcel_delete(in);
        return STATUS_BAD_VALUE;
    }
    AIBinder* binder = nullptr;
    if (service != nullptr) {
        // Only what this process publishes, found in its own table: the name never reaches
        // the file system.
        binder = findLocalService(resolveRuntimeDir().path + "/" + *service);
    } else if (target == 0) {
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
    if (code == kGrantCode && target != 0 && !*oneway) {
        // The runtime's own request, never the object's: the sender passes it on.
        status = serveGrant(target, peer, in);
        AParcel_delete(in);
        AIBinder_decStrong(binder);
        return status;
    }
    if (servingDepth() >= kMaxNestedCalls) {
        debugLog("call from pid %d refused: %d calls deep", static_cast<int>(peer), servingDepth());
        AParcel_delete(in);
        AIBinder_decStrong(binder);
        return STATUS_FAILED_TRANSACTION;
    }
    if (*oneway) {
        if (link != nullptr) link->onewayTargetHeld();
        if (!serveOneway(binder, code, flags, in, frame.sender) && refused != nullptr) {
            *refused = true;
        }
        AIBinder_decStrong(binder);
        return STATUS_OK;
    }
    {
        ServingScope serving(link);
        CallingIdentityScope identity(frame.sender.uid, peer);
        status = AIBinder_transact(binder, code, &in, reply, flags);
    }
    AIBinder_decStrong(binder);
    return status;
}

}  // namespace

binder_status_t serveRequest(const Frame& frame, AIBinder* published, FrameLink* link,
                             AParcel** reply, bool* oneway, bool* refused) {
    *reply = nullptr;
    *oneway = false;
    if (frame.kind != FrameKind::kServiceCall) {
        return serveRequestAt(frame, 0, nullptr, published, link, reply, oneway, refused);
    }
    size_t named = 0;
    std::string service;
    if (!decodeServiceName(frame.payload, frame.length, &named, &service)) return STATUS_BAD_VALUE;
    return serveRequestAt(frame, named, &service, nullptr, link, reply, oneway, refused);
}

binder_status_t servePlainCall(const Frame& frame, AIBinder* published, FrameLink* link,
                               AParcel** reply, bool inPlace) {
    *reply = nullptr;
    const uint8_t* payload = frame.payload;
    constexpr size_t kAt = kTransactionPrefixSize + kNoObjectsSize;
    AParcel* in = nullptr;
    if (!inPlace) {
        if (binder_status_t st = readPlainParcel(payload + kAt, frame.length - kAt, &frame, &in)) {
            return st;
        }
    }
    const pid_t peer = frame.sender.pid;
    if (servingDepth() >= kMaxNestedCalls) {
        debugLog("call from pid %d refused: %d calls deep", static_cast<int>(peer), servingDepth());
        AParcel_delete(in);
        return STATUS_FAILED_TRANSACTION;
    }
    // No reference taken: the publication holds `published` for as long as the process runs.
    ServingScope serving(link);
    CallingIdentityScope identity(frame.sender.uid, peer);
    const transaction_code_t code = getU32(payload);
    const binder_flags_t flags = getU32(payload + 4);
    if (inPlace) {
        return transactInPlace(published, code, payload + kAt, frame.length - kAt, reply, flags);
    }
    return AIBinder_transact(published, code, &in, reply, flags);
}

size_t encodeSmallRequest(ObjectToken target, transaction_code_t code, binder_flags_t flags,
                          const AParcel* in, uint8_t* into) {
    constexpr size_t kPrefix = kFrameHeaderSize + kTransactionPrefixSize + kNoObjectsSize;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!plainParcelBytes(in, &data, &size) || size > kSmallFrameBytes - kPrefix) return 0;
    const size_t total = kPrefix + size;
    encodeHeader(into, FrameKind::kTransaction, static_cast<uint32_t>(total - kFrameHeaderSize));
    putU32(into + kFrameHeaderSize, code);
    putU32(into + kFrameHeaderSize + 4, flags);
    putU64(into + kFrameHeaderSize + 8, target);
    encodeNoObjects(into + kFrameHeaderSize + kTransactionPrefixSize);
    copyBytes(into + kPrefix, data, size);
    return total;
}

size_t encodeSmallReply(binder_status_t status, const AParcel* reply, uint8_t* into) {
    constexpr size_t kPrefix = kFrameHeaderSize + kReplyPrefixSize;
    size_t size = 0;
    size_t total = kPrefix;
    const uint8_t* data = nullptr;
    if (status == STATUS_OK) {
        if (reply != nullptr && (!plainParcelBytes(reply, &data, &size) ||
                                 size > kSmallFrameBytes - kPrefix - kNoObjectsSize)) {
            return 0;
        }
        total = kPrefix + kNoObjectsSize + size;
    }
    encodeHeader(into, FrameKind::kReply, static_cast<uint32_t>(total - kFrameHeaderSize));
    putU32(into + kFrameHeaderSize, static_cast<uint32_t>(status));
    if (status == STATUS_OK) {
        encodeNoObjects(into + kPrefix);
        copyBytes(into + kPrefix + kNoObjectsSize, data, size);
    }
    return total;
}

bool nestedRequestAllowed(const Frame& frame) {
    size_t named = 0;
    if (frame.kind == FrameKind::kServiceCall) {
        std::string service;
        if (!decodeServiceName(frame.payload, frame.length, &named, &service)) {
            debugLog("a service call from pid %d names no service",
                     static_cast<int>(frame.sender.pid));
            return false;
        }
    } else if (frame.kind != FrameKind::kTransaction) {
        return false;
    }
    if (frame.length - named < kTransactionPrefixSize) return false;
    if ((getU32(frame.payload + named + 4) & FLAG_ONEWAY) != 0) {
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

void giveBackObjects(const std::vector<ObjectToken>& tokens, pid_t peer) {
    if (tokens.empty()) return;
    debugLog("a frame to pid %d not delivered: %zu references it carried given back",
             static_cast<int>(peer), tokens.size());
    ExportTable& exports = Endpoint::get().exports();
    for (ObjectToken token : tokens) exports.release(token, peer, 1);
}

FrameLink* serving_detail::innermostLinkTo(pid_t owner) {
    const ServingStack& mine = tServing;
    for (int i = std::min(mine.depth, kMaxNestedCalls) - 1; i >= 0; --i) {
        if (mine.links[i]->counterpart() == owner) return mine.links[i];
    }
    return nullptr;
}

}  // namespace binder_host::ipc
