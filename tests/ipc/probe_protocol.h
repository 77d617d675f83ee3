// The probe interface that ipc_test_server publishes next to a touch service: calls that
// let tests look at the ipc layer (concurrency, blocking, identity, sizes) from outside.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

namespace probe {

constexpr const char kDescriptor[] = "quelt.test.IProbe";
constexpr const char kInstance[] = "quelt.test.IProbe/default";
// What kInstance becomes as a file name in the runtime directory.
constexpr const char kSocketFile[] = "quelt.test.IProbe%2Fdefault.sock";

enum Code : transaction_code_t {
    kEcho = FIRST_CALL_TRANSACTION,  // int32, string -> the same int32 and string
    kRendezvous,    // int32 n -> int32 1 once n rendezvous calls are inside at once, 0 on timeout
    kBlock,         // -> int32 1 once released (kRelease), 0 on timeout
    kRelease,       // releases every blocked call, and later ones
    kBlockedCount,  // -> int32 calls inside kBlock now
    kIdentity,      // -> int32 calling uid, int32 calling pid
    kBigReply,      // int32 n -> a reply of at least n bytes
    kBinderReply,   // -> a reply holding a binder
    kNote,          // int32 v, sent one-way: added to the notes
    kNotes,         // -> int32 count, int64 sum of the notes
    kFail,          // int32 s -> transaction status s
    kServed,        // -> int64 calls served so far (all codes)

    // Binder objects. The service keeps the binders it is given in numbered slots.
    kHold,            // binder -> int32 slot, isRemote, isAlive, userData == null, earlier slot
                      //   holding the same pointer (-1 for none)
    kCallHeld,        // int32 slot, int32 v, string s -> int32 status of kEcho(v, s) made on the
                      //   slot's binder from a thread of its own (on no chain of nested calls),
                      //   then on STATUS_OK its int32 and string
    kReturnHeld,      // int32 slot -> the slot's binder
    kDropHeld,        // int32 slot -> the service lets the slot's binder go
    kNotifyHeld,      // int32 slot, int32 n -> n one-way kCbNote(0..n-1) to the slot's binder, in
                      //   order from one thread; int32 status of the first that failed, or OK
    kPassHeld,        // int32 slot, binder cb -> int32 status of kCbTake(the slot's binder) on cb
    kCallBack,        // binder cb, int32 v, string s -> int32 status of kCbEcho(v, s) on cb made
                      //   before replying, then on STATUS_OK its int32 and string
    kCallBackNested,  // binder cb -> int32 status of kCbNested(a new object of the service)
                      //   on cb, then on STATUS_OK the three int32 of its reply
    kBounce,          // binder cb, int32 n -> int32 1 + what kCbBounce(n, this object) on cb gave
    kKeeper,          // -> the service's one long-lived object (probe calls), the same each time
    kCounted,         // -> a new counted object (probe calls); the service keeps no reference
    kLiveCounted,     // -> int32 counted objects alive in the service
    kDescribe,        // binder -> int32 isRemote, int32 userData == null; keeps nothing
    kTouchRef,        // -> the service's second touch service, as an IQueltTouch reference
    kIsSecondTouch,   // IQueltTouch reference -> int32 1 when fromBinder gives that very object
    kBinderBack,      // binder b, int32 n -> b, then a string of n bytes; keeps nothing
    kNoteAndDrop,     // int32 first, int32 n -> for each slot first..first+n-1 in turn, from a
                      //   thread serving no call: one one-way kCbNote(slot) to its binder,
                      //   which the service lets go of right after; int32 status of the first
                      //   note that failed, or OK
};

// The callback interface: objects the test process makes and hands to the service.
constexpr const char kCallbackDescriptor[] = "quelt.test.ICallback";

enum CallbackCode : transaction_code_t {
    kCbEcho = kEcho,            // int32, string -> the same; the same code and layout as kEcho
    kCbNested = kServed + 100,  // binder inner -> int32 calling pid, then the int32 uid and
                                //   int32 pid that kIdentity on inner answered
    kCbBounce,  // int32 n, binder bouncer -> int32 1 when n is 0, else 1 + what kBounce(this
                //   object, n - 1) on bouncer gave
    kCbNote,    // int32 seq, one-way: recorded in arrival order
    kCbTake,    // binder -> recorded; replies nothing
};

// The onTransact of a client-side class, whose objects are never called.
inline binder_status_t neverCalled(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

// One synchronous call on `binder`; `write` adds the arguments after the header and returns
// a status, which on failure is the call's and nothing is sent. With a reply wanted, *reply
// holds what came back.
template <typename Write>
binder_status_t call(AIBinder* binder, transaction_code_t code, Write write,
                     ndk::ScopedAParcel* reply, binder_flags_t flags = 0) {
    AParcel* in = nullptr;
    binder_status_t st = AIBinder_prepareTransaction(binder, &in);
    if (st != STATUS_OK) return st;
    st = write(in);
    if (st != STATUS_OK) {
        AParcel_delete(in);
        return st;
    }
    AParcel* out = nullptr;
    st = AIBinder_transact(binder, code, &in, &out, flags);
    if (reply != nullptr) {
        reply->reset(out);
    } else {
        AParcel_delete(out);
    }
    return st;
}

}  // namespace probe
