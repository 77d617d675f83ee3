// Group 6: the same request and reply as a Cap'n Proto RPC call, against our cross-process
// call. The server is an EzRpcServer in a child process on a Unix socket; each client thread
// has one EzRpcClient connection and reuses the service's capability for every call,
// waiting on each call's promise.
#include "peer_group.h"

#ifdef QUELT_BENCH_HAVE_CAPNP
#include "capnp_client.h"
#endif

namespace {

#ifdef QUELT_BENCH_HAVE_CAPNP
// The server starts in milliseconds; past this it is not coming.
constexpr int kStartMillis = 20000;
#endif

}  // namespace

int main(int argc, char** argv) {
    qbench::PeerGroup group("capnp");
    group.startService();
#ifdef QUELT_BENCH_HAVE_CAPNP
    return qbench::runSocketPeer<qbench::CapnpClient>(group, "capnp", "quelt-bench-capnp-peer",
                                                      "the Cap'n Proto server", kStartMillis, argc,
                                                      argv);
#else
    group.skipPeer("skipped: built without Cap'n Proto (install libcapnp-dev and capnproto)");
    return group.run(argc, argv, "capnp");
#endif
}
