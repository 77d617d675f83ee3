// Group 7: the same request and reply as a gRPC call, against our cross-process call. The
// server is gRPC's synchronous server in a child process on a Unix socket (a `unix:`
// address); each client thread makes one channel, on a connection of its own, and one stub,
// and makes synchronous unary calls on it.
#include <memory>
#include <string>

#include <test_support/scratch_dir.h>

#include "peer_group.h"
#include "process.h"

#ifdef QUELT_BENCH_HAVE_GRPC
#include "grpc_client.h"
#endif

namespace {

#ifdef QUELT_BENCH_HAVE_GRPC
// The server starts in well under a second; past this it is not coming.
constexpr int kStartMillis = 20000;

class GrpcCalls : public qbench::PeerCalls {
  public:
    explicit GrpcCalls(std::unique_ptr<qbench::GrpcClient> client) : client_(std::move(client)) {}
    bool isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override {
        return client_->isTouchNodeSupport(arg1, arg2, result);
    }
    bool touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                            int32_t* result) override {
        return client_->touchWriteNodeFile(arg1, arg2, data, result);
    }

  private:
    std::unique_ptr<qbench::GrpcClient> client_;
};
#endif

}  // namespace

int main(int argc, char** argv) {
    qbench::PeerGroup group("grpc");
    group.startService();
#ifdef QUELT_BENCH_HAVE_GRPC
    quelt_test::ScratchDir dir("quelt-bench");
    const std::string socket = dir.file("grpc");
    std::string error = dir.ok() ? "" : "no scratch directory for the socket";
    qbench::Child peer;  // stopped before `dir` goes
    if (dir.ok()) {
        peer = qbench::spawnWhenReady({qbench::selfDir() + "/quelt-bench-grpc-peer", socket},
                                      kStartMillis, &error);
    }
    if (peer.pid() > 0) {
        group.setPeer([socket](std::string* why) -> std::unique_ptr<qbench::PeerCalls> {
            std::unique_ptr<qbench::GrpcClient> client = qbench::GrpcClient::connect(socket, why);
            if (!client) return nullptr;
            return std::make_unique<GrpcCalls>(std::move(client));
        });
    } else {
        group.skipPeer("the gRPC server did not start: " + error);
    }
#else
    group.skipPeer(
        "skipped: built without gRPC (install libgrpc++-dev, libprotobuf-dev, protobuf-compiler "
        "and protobuf-compiler-grpc)");
#endif
    return group.run(argc, argv, "grpc");
}
