// The groups that set another RPC system beside our cross-process calls: the same two calls
// through the peer and through our proxy, measured in the same run.
//   PEER/isTouchNodeSupport            two int32 out, an int32 back; mean and percentiles
//   PEER/touchWriteNodeFile/4096       the same with a 4 KiB string out
//   PEER/isTouchNodeSupport/Nthreads   calls per second from N client threads (1 and 4)
// and binder/... for each, compared with PEER's row (time, or calls per second).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <test_support/scratch_dir.h>

#include "harness.h"
#include "process.h"
#include "touch_rig.h"

namespace qbench {

// One client thread's connection to a peer's service. Used by that thread only, from the
// moment it is made until it is dropped at the end of the benchmark run.
class PeerCalls {
  public:
    virtual ~PeerCalls() = default;
    // False when the call failed; *result is then left alone.
    virtual bool isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) = 0;
    virtual bool touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                    int32_t* result) = 0;
};

// Makes a connection for the calling thread; null, with the reason in *error, when it fails.
using PeerConnect = std::function<std::unique_ptr<PeerCalls>(std::string* error)>;

class PeerGroup {
  public:
    // The size of the string of the write rows.
    static constexpr size_t kStringBytes = 4096;
    // The service's binder threads: as many as the most client threads, so that ours is not
    // limited by its threads where the peer's server is not.
    static constexpr int kServiceThreads = 4;

    // `peer` names the peer's rows; `target`, if any, bounds our time over the peer's.
    explicit PeerGroup(std::string peer, Target target = {});

    // Starts our touch service. First, before the peer and before any thread of this
    // process: the service is a forked child.
    void startService();

    // The peer serves: its rows connect with `connect` on each client thread.
    void setPeer(PeerConnect connect);
    // The peer is not there: its rows skip with `why` (which is also printed), ours still run.
    void skipPeer(const std::string& why);

    // Registers the rows, runs them as runMain does and stops our service.
    int run(int argc, char** argv, const char* group);

  private:
    void registerRows();

    std::string peer_;
    Target target_;
    std::unique_ptr<TouchService> service_;
    std::string serviceError_;
    PeerConnect connect_;
    std::string peerSkip_ = "skipped: the peer was not started";
};

// A peer's client class with the two calls of PeerCalls under the same names, and a
// `static std::unique_ptr<Client> connect(const std::string& socket, std::string* error)`,
// as the PeerCalls of one client thread.
template <class Client>
class ClientCalls final : public PeerCalls {
  public:
    explicit ClientCalls(std::unique_ptr<Client> client) : client_(std::move(client)) {}
    bool isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override {
        return client_->isTouchNodeSupport(arg1, arg2, result);
    }
    bool touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                            int32_t* result) override {
        return client_->touchWriteNodeFile(arg1, arg2, data, result);
    }

  private:
    std::unique_ptr<Client> client_;
};

// Runs `group` (named `name`) against the peer server `executable` (beside this one), which
// serves on the Unix socket path it is given, in a scratch directory of its own; each client
// thread connects with Client::connect. `server` names it in the skip message when it does
// not come up within `startMillis`.
template <class Client>
int runSocketPeer(PeerGroup& group, const char* name, const char* executable, const char* server,
                  int startMillis, int argc, char** argv) {
    quelt_test::ScratchDir dir("quelt-bench");
    const std::string socket = dir.file(name);
    std::string error = dir.ok() ? "" : "no scratch directory for the socket";
    Child peer;  // stopped before `dir` goes
    if (dir.ok()) {
        peer = spawnWhenReady({selfDir() + "/" + executable, socket}, startMillis, &error);
    }
    if (peer.pid() > 0) {
        group.setPeer([socket](std::string* why) -> std::unique_ptr<PeerCalls> {
            std::unique_ptr<Client> client = Client::connect(socket, why);
            if (!client) return nullptr;
            return std::make_unique<ClientCalls<Client>>(std::move(client));
        });
    } else {
        group.skipPeer(std::string(server) + " did not start: " + error);
    }
    return group.run(argc, argv, name);
}

}  // namespace qbench
