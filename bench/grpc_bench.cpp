// Group 7: the same request and reply as a gRPC call, against our cross-process call. The
// server is gRPC's synchronous server in a child process on a Unix socket (a `unix:`
// address); each client thread makes one channel, on a connection of its own, and one stub,
// and makes synchronous unary calls on it.
#include "peer_group.h"

#ifdef QUELT_BENCH_HAVE_GRPC
#include "grpc_client.h"
#endif

namespace {

#ifdef QUELT_BENCH_HAVE_GRPC
// The server starts in well under a second; past this it is not coming.
constexpr int kStartMillis = 20000;
#endif

}  // namespace

int main(int argc, char** argv) {
    qbench::PeerGroup group("grpc");
    group.startService();
#ifdef QUELT_BENCH_HAVE_GRPC
    return qbench::runSocketPeer<qbench::GrpcClient>(group, "grpc", "quelt-bench-grpc-peer",
                                                     "the gRPC server", kStartMillis, argc, argv);
#else
    group.skipPeer(
        "skipped: built without gRPC (install libgrpc++-dev, libprotobuf-dev, protobuf-compiler "
        "and protobuf-compiler-grpc)");
    return group.run(argc, argv, "grpc");
#endif
}
