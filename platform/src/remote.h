// The seam between the binder core and the ipc layer (ipc/).
//
// The core (binders, classes, parcels, statuses, death recipients) knows nothing about
// sockets; the ipc layer knows nothing about classes or reference counts. A remote binder is
// an ordinary AIBinder whose calls go to a RemoteHandle; a transaction arriving from another
// process is served by calling AIBinder_transact / AIBinder_dump on the local binder, with a
// CallingIdentityScope in place.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parcel_storage.h"

namespace binder_host {

// Codes the runtime answers itself, above LAST_CALL_TRANSACTION; they never reach a class's
// onTransact. Their requests carry no interface header.
constexpr transaction_code_t kDescriptorTransaction = 0x01000001;  // reply: string descriptor
constexpr transaction_code_t kPingTransaction = 0x01000002;        // reply: empty
constexpr transaction_code_t kDumpTransaction = 0x01000003;        // fd passed beside the data
constexpr transaction_code_t kShellCommandTransaction = 0x01000004;

// The descriptor a kDescriptorTransaction reply carries, read from the parcel's position into
// *out; false (and *out as it was) when the reply holds no string.
bool readDescriptorReply(const AParcel* reply, std::string* out);

// One binder in another process. Implemented by the ipc layer; owned by the AIBinder that
// stands for it, destroyed with the binder's last strong reference.
class RemoteHandle {
  public:
    virtual ~RemoteHandle() = default;

    // Sends one transaction. `in` is the whole request (interface header included) and stays
    // the caller's. Without FLAG_ONEWAY, on STATUS_OK *out is a new reply parcel at position 0
    // owned by the caller; otherwise *out is left alone. STATUS_DEAD_OBJECT once the peer's
    // process is gone, STATUS_FAILED_TRANSACTION when the request is too large to send or
    // could not be delivered while the peer lives (a later call may succeed).
    virtual binder_status_t transact(transaction_code_t code, const AParcel* in, AParcel** out,
                                     binder_flags_t flags) = 0;

    // Has the remote binder dump itself to `fd` (the descriptor travels to the peer).
    virtual binder_status_t dump(int fd, const char** args, uint32_t numArgs) = 0;

    virtual bool isAlive() const = 0;

    // What names the binder's object to its owner process (whose pid goes to *owner): for an
    // object another process handed out, the owner's endpoint name and the object's token
    // there; for a service found by name, the socket path it was found at and token 0. False
    // for a handle that cannot say, with the outputs untouched.
    virtual bool describeObject(std::string* endpoint, uint64_t* token, pid_t* owner) const {
        (void)endpoint;
        (void)token;
        (void)owner;
        return false;
    }

    // Installed once by the core right after the binder is made, before any transaction. The
    // handle calls it exactly once, from any thread, when it learns that the peer is gone
    // (never while holding a lock the core might need); it must not be called after the
    // handle's destructor has started.
    virtual void setDeathNotifier(std::function<void()> died) = 0;
};

// A new remote binder with one strong reference owned by the caller; null on no memory.
AIBinder* newRemoteBinder(std::unique_ptr<RemoteHandle> handle);

// AIBinder_transact on local binder `binder` (the caller's reference) for a request whose
// bytes are the `size` at `bytes`, read where they lie instead of copied into a parcel: they
// must stay put until this returns, and the handler's writes to its request, if any, may
// change them. The same statuses, and *out, as AIBinder_transact with that request.
binder_status_t transactInPlace(AIBinder* binder, transaction_code_t code, const uint8_t* bytes,
                                size_t size, AParcel** out, binder_flags_t flags);

// The handle behind a binder made by newRemoteBinder; null for a local or null binder. Valid
// while the caller holds a strong reference to the binder.
RemoteHandle* remoteHandleOf(AIBinder* binder);

// What the ipc layer needs of a parcel: its bytes, and the binder objects among them, which
// cross processes beside the bytes and are put back in place on the other side.
struct ParcelBinder {
    size_t offset;
    AIBinder* binder;  // the parcel's reference; take one of your own to keep it
};
// The parcel's readable binder objects, in the order of their offsets.
std::vector<ParcelBinder> parcelBinders(const AParcel* parcel);
// Whether parcelBinders would find any: the test a call makes before it builds a section.
bool parcelHasBinders(const AParcel* parcel);
// For a parcel (not null) in which parcelBinders would find none: true, with its bytes
// (parcelData) in *data and their count in *size. False, outputs untouched, for one with
// binders. What a small frame needs to know of its parcel, in one call.
bool plainParcelBytes(const AParcel* parcel, const uint8_t** data, size_t* size);
// Makes the kParcelBinderSize bytes at `offset` a binder object for `binder` (non-null), the
// parcel taking a reference of its own; the position is left where it was. STATUS_BAD_VALUE
// when those bytes are not all inside the parcel's data; nothing changes then.
binder_status_t setParcelBinder(AParcel* parcel, size_t offset, AIBinder* binder);
// The parcel's AParcel_getDataSize bytes; valid until the parcel next changes. Null for an
// empty parcel.
const uint8_t* parcelData(const AParcel* parcel);
// A new parcel holding a copy of the `size` bytes at `bytes`, at position 0, without binders:
// a received parcel that its frame's storage does not hand over, made as the frame is read.
// STATUS_OK with *out the caller's; STATUS_NO_MEMORY, or STATUS_BAD_VALUE for more bytes than
// a parcel holds, with *out untouched.
binder_status_t parcelFromBytes(const uint8_t* bytes, size_t size, AParcel** out);
// A new parcel whose data is the `size` bytes at `offset` of `block` (malloc'd, `capacity`
// bytes), position 0, no binders: a received frame's storage taken over without a copy. The
// parcel owns `block` from here on; null on no memory, with `block` freed. Once the parcel is
// deleted, the block is kept for the frame readers (keepFrameBlock).
AParcel* parcelOver(uint8_t* block, size_t capacity, size_t offset, size_t size);

// While alive on a thread, AIBinder_getCallingUid / AIBinder_getCallingPid on that thread
// answer the given credentials. Scopes nest.
class CallingIdentityScope {
  public:
    CallingIdentityScope(uid_t uid, pid_t pid);
    ~CallingIdentityScope();
    CallingIdentityScope(const CallingIdentityScope&) = delete;
    CallingIdentityScope& operator=(const CallingIdentityScope&) = delete;

  private:
    uid_t savedUid_;
    pid_t savedPid_;
    bool savedSet_;
};

}  // namespace binder_host
