// Group 6: the same request and reply as a Cap'n Proto RPC call, against our cross-process
// call. The server is an EzRpcServer in a child process on a Unix socket; each client thread
// has one EzRpcClient connection and reuses the service's capability for every call,
// waiting on each call's promise.
#include <memory>
#include <string>

#include <test_support/scratch_dir.h>

#include "peer_group.h"
#include "process.h"

#ifdef QUELT_BENCH_HAVE_CAPNP
#include "capnp_client.h"
#endif

namespace {

#ifdef QUELT_BENCH_HAVE_CAPNP
// The server starts in milliseconds; past this it is not coming.
constexpr int kStartMillis = 20000;

class CapnpCalls : public qbench::PeerCalls {
  public:
    explicit CapnpCalls(std::unique_ptr<qbench::CapnpClient> client) : client_(std::move(client)) {}
    bool isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override {
        return client_->isTouchNodeSupport(arg1, arg2, result);
    }
    bool touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                            int32_t* result) override {
        return client_->touchWriteNodeFile(arg1, arg2, data, result);
    }

  private:
    std::unique_ptr<qbench::CapnpClient> client_;
};
#endif

}  // namespace

int main(int argc, char** argv) {
    qbench::PeerGroup group("capnp");
    group.startService();
#ifdef QUELT_BENCH_HAVE_CAPNP
    quelt_test::ScratchDir dir("quelt-bench");
    const std::string socket = dir.file("capnp");
    std::string error = dir.ok() ? "" : "no scratch directory for the socket";
    qbench::Child peer;  // stopped before `dir` goes
    if (dir.ok()) {
        peer = qbench::spawnWhenReady({qbench::selfDir() + "/quelt-bench-capnp-peer", socket},
                                      kStartMillis, &error);
    }
    if (peer.pid() > 0) {
        group.setPeer([socket](std::string* why) -> std::unique_ptr<qbench::PeerCalls> {
            std::unique_ptr<qbench::CapnpClient> client = qbench::CapnpClient::connect(socket, why);
            if (!client) return nullptr;
            return std::make_unique<CapnpCalls>(std::move(client));
        });
    } else {
        group.skipPeer("the Cap'n Proto server did not start: " + error);
    }
#else
    group.skipPeer("skipped: built without Cap'n Proto (install libcapnp-dev and capnproto)");
#endif
    return group.run(argc, argv, "capnp");
}
