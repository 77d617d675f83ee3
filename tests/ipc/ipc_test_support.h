// Helpers of the cross-process tests: a private runtime directory, a service child process,
// and calls on the probe interface.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <test_support/scratch_dir.h>

#include "probe_protocol.h"
#include "raw_frames.h"

namespace ipc_test {

// Bound on anything a test waits for; only a hang gets near it.
constexpr auto kHangLimit = std::chrono::seconds(20);

// A fresh runtime directory under /tmp, set as QUELT_BINDER_DIR for this process and the
// children it starts; removed with everything in it afterwards.
class PrivateRuntimeDir {
  public:
    PrivateRuntimeDir();
    ~PrivateRuntimeDir();
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

  private:
    quelt_test::ScratchDir dir_;
    std::string saved_;
    bool hadSaved_ = false;
};

// A child running ipc_test_server with `args`; killed and reaped on destruction.
class ServiceProcess {
  public:
    explicit ServiceProcess(const std::vector<std::string>& args);
    ~ServiceProcess();
    pid_t pid() const { return pid_; }
    // Sends `sig` and reaps the child.
    void kill(int sig = SIGKILL);
    // Waits for the child's exit; its raw wait status.
    int wait();

  private:
    pid_t pid_ = -1;
};

// The probe binder of the current runtime directory, associated with probeClass(); waits
// until it is served.
ndk::SpAIBinder waitForProbe();

// The client-side class of the probe interface (its onTransact is never called).
const AIBinder_Class* probeClass();

// One transaction on `binder` with the probe class's header and what `write` adds.
// On STATUS_OK with a reply wanted, *reply holds it.
binder_status_t callProbe(AIBinder* binder, transaction_code_t code,
                          const std::function<void(AParcel*)>& write = nullptr,
                          ndk::ScopedAParcel* reply = nullptr, binder_flags_t flags = 0);

int32_t probeInt(AIBinder* binder, transaction_code_t code);

// Descriptors open in process `pid` (this one for 0).
int openFdCount(pid_t pid = 0);
// The same, once it has held still for 100 ms: a baseline taken while the service is still
// taking the end of a connection it just served (a lookup's probe, a raw peer) would let
// one descriptor kept for a dead peer pass unseen, or count one that was never leaked.
int settledFdCount(pid_t pid);
// Resident set of process `pid` in bytes; -1 when it cannot be read.
long residentBytes(pid_t pid);

// Counts the calls of a death recipient; the cookie points at one of these.
struct DeathCount {
    std::mutex mu;
    std::condition_variable changed;
    int calls = 0;

    static void onDied(void* cookie) {
        auto* self = static_cast<DeathCount*>(cookie);
        std::lock_guard<std::mutex> held(self->mu);
        ++self->calls;
        self->changed.notify_all();
    }
    bool waitForCalls(int n) {
        std::unique_lock<std::mutex> held(mu);
        return changed.wait_for(held, kHangLimit, [&] { return calls >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> held(mu);
        return calls;
    }
};

// Polls `done` until it holds or kHangLimit passes.
bool eventually(const std::function<bool()>& done);

using probe::neverCalled;

// A test against a service child on its own runtime directory, reached through the probe
// binder that serve() waits for. The child is killed before the directory goes.
class ProbeServiceTest : public ::testing::Test {
  protected:
    // Starts the service child with `args` and waits for its probe binder.
    void serve(const std::vector<std::string>& args = {});

    // kEcho(value, text) on `binder`: its status, and on STATUS_OK what came back.
    binder_status_t echo(AIBinder* binder, int32_t value, const std::string& text,
                         int32_t* gotValue, std::string* gotText);
    void expectEchoWorks(AIBinder* binder);
    // kIdentity on `binder` answers this process's uid and pid.
    static void expectCallerIsThisProcess(AIBinder* binder);
    // What a dump of `binder` with `args` wrote.
    static std::string readDump(AIBinder* binder, const char** args = nullptr, uint32_t count = 0);

    std::string socketPath() const { return dir_.file(probe::kSocketFile); }

    PrivateRuntimeDir dir_;
    std::unique_ptr<ServiceProcess> service_;
    ndk::SpAIBinder probe_;
};

}  // namespace ipc_test
