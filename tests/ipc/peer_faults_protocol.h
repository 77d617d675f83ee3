// The service and callback interfaces of the peer-fault tests: a service that keeps the
// callbacks it is sent and calls them in the ways a faulty peer exposes (from its own thread,
// one-way, from inside a one-way call, back and forth in a chain), and a callback object both
// the test process and the peer processes hand out. Shared by the test and its child program.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <cstdint>

#include "probe_protocol.h"

namespace faults {

constexpr const char kDescriptor[] = "quelt.test.IFaults";
constexpr const char kInstance[] = "quelt.test.IFaults/default";
constexpr const char kCallbackDescriptor[] = "quelt.test.IFaultsCallback";

enum Code : transaction_code_t {
    kEcho = FIRST_CALL_TRANSACTION,  // int32 v -> int32 v, serving pid, calling pid, slow done
    kKeep,                           // binder -> int32 index it is kept at
    kCallKept,    // int32 index, int32 v -> int32 status of kCbEcho(v) on the kept binder, made
                  //   from a thread of the service's own (on no chain), then its int32 v and pid
    kDropKept,    // -> the service lets every kept binder go
    kNotifyKept,  // int32 index, int32 n, int32 bytes -> n one-way kCbNote with `bytes` of
                  //   padding to the kept binder from this thread; int32 first failed status
                  //   (or OK), int32 sent
    kTakeMany,    // int32 n, n binders -> keeps none of them
    kKeepMany,    // int32 n, n binders -> keeps them all
    kOnewayCallBack,  // binder cb, int32 v, one-way -> kCbEcho(v) on cb, synchronously
    kOnewayResults,   // -> int32 kOnewayCallBack calls done, int32 the last one's kCbEcho status
    kSlowOneway,      // one-way: takes 20 ms, then counts as done
    kBounce,          // binder cb, int32 n, int32 via -> int32 1 + kCbBounce(n, via, keeper) on cb
    kKeeper,          // -> the service's one long-lived object of this interface, handed out
    kNewCounted,      // -> a new object whose life the service counts; it keeps no reference
    kLiveCounted,     // -> int32 counted objects alive
    kMadeCounted,     // -> int32 counted objects made so far
    kPassKept,        // int32 index, binder service -> int32 status of kKeep(the kept binder)
                      //   on the service (another process's, passed in), int32 its index there
    kPassKeptPadded,  // int32 index, binder service, int32 bytes -> as kPassKept, the kKeep
                      //   carrying `bytes` of padding after the binder
    kReturnKept,      // int32 index -> the kept binder, in the reply
    kReturnedKept,    // -> int32 kReturnKept calls that found their binder
    kSameKept,        // int32 i, int32 j -> int32 1 when kept binders i and j are one AIBinder*
    kReturnKeptPadded,  // int32 index, int32 bytes -> as kReturnKept, `bytes` of padding after
                        //   the binder
};

enum CallbackCode : transaction_code_t {
    kCbEcho = FIRST_CALL_TRANSACTION,  // int32 v -> int32 v, int32 pid of the serving process
    kCbNote,                           // int32 seq, string padding; one-way: counted
    kCbBounce,  // int32 n, int32 via, binder keeper -> int32 1 when n <= 1, else 1 + kBounce(this,
                //   n - 1, via) on the service found by name (via 0) or on keeper (via 1)
};

// The client side of the service interface (its onTransact is never called).
const AIBinder_Class* serviceClass();

// The callback interface, whose local objects serve CallbackCode.
const AIBinder_Class* callbackClass();
// A new local callback object; the callbacks of this process alive now (one lives on while
// another process holds it); one-way notes they served.
ndk::SpAIBinder newCallback();
int callbacksAlive();
int notesServed();
// What kCbBounce calls with via 0: the service as this process found it by name.
void setBounceTarget(ndk::SpAIBinder byName);

// One transaction on `binder` after the interface header, as the probe's tests make it.
using probe::call;

inline binder_status_t noArgs(AParcel*) {
    return STATUS_OK;
}

}  // namespace faults
