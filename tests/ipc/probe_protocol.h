// The probe interface that ipc_test_server publishes next to a touch service: calls that
// let tests look at the ipc layer (concurrency, blocking, identity, sizes) from outside.
#pragma once

#include <android/binder_ibinder.h>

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
};

}  // namespace probe
