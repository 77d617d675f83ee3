// The interfaces of the benchmarks of binder objects between processes: the service process
// publishes an objects service next to its touch service, and the benchmark process hands
// it callbacks. Both sides define their classes from these descriptors; the codes and
// layouts below are all they agree on.
#pragma once

#include <android/binder_ibinder.h>

namespace qbench::objects {

// The objects service, in the service process.
constexpr const char kDescriptor[] = "quelt.bench.IObjects";

enum Code : transaction_code_t {
    // binder b (null or not) -> int32 1 when b is not null, else 0. Keeps nothing: a binder
    // the caller owns is released back to it once the call is over.
    kTake = FIRST_CALL_TRANSACTION,
    // binder cb -> nothing; the service holds cb (replacing any earlier one) until kForget.
    kKeep,
    kForget,  // -> nothing; the held callback, if any, is let go
    // binder cb, int32 v, string s -> what kCbEcho(v, s) on cb answered, the call made
    // before replying; the transaction fails with the inner call's status if that fails.
    kCallBack,
    // int32 v, string s -> the same as kCallBack, on the held callback.
    kCallHeld,
};

// The callbacks, in the benchmark process.
constexpr const char kCallbackDescriptor[] = "quelt.bench.ICallback";

enum CallbackCode : transaction_code_t {
    kCbEcho = FIRST_CALL_TRANSACTION,  // int32 v, string s -> the same int32 and string
};

}  // namespace qbench::objects
