// A callback object of the test process: a local binder of the callback interface
// (probe_protocol.h) that records every call it serves, for tests to look at afterwards.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ipc_test {

// One synchronous call the callback served.
struct CallbackCall {
    transaction_code_t code;
    pid_t tid;  // the thread that served it
    pid_t callingPid;
    uid_t callingUid;
    int32_t value;  // kCbEcho's and kCbBounce's int32
    std::string text;
};

class Callback {
  public:
    Callback();
    ~Callback();
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    AIBinder* binder() const { return binder_.get(); }

    // The calls served, from the `first`-th on.
    std::vector<CallbackCall> calls(size_t first = 0) const;
    // kCbNote sequence numbers in arrival order.
    std::vector<int32_t> notes() const;
    // Whether two kCbNote calls were ever inside at once.
    bool notesOverlapped() const;
    // kCbTake calls served.
    int taken() const;

    // Callbacks of this process whose binder still exists: one whose Callback is gone lives
    // on while another process holds it.
    static int alive();

    // The recording behind a binder, shared with it: the binder can outlive this object
    // when another process still holds it, and a late call then records into the state.
    struct State;

  private:
    State* state() const;
    ndk::SpAIBinder binder_;
};

// This thread's kernel id, as a callback records it.
pid_t currentTid();

}  // namespace ipc_test
