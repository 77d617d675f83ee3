// The Cap'n Proto side of the comparison, free of any binder code:
//   quelt-bench-capnp-peer SOCKET READY_FD
// serves the touch interface with an EzRpcServer on the Unix socket at SOCKET (one event
// loop on one thread, which is how the library serves), writes one byte to READY_FD once it
// listens, and serves until it is killed.
#include <unistd.h>

#include <capnp/ez-rpc.h>
#include <kj/async.h>
#include <kj/exception.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "touch.capnp.h"
#include "wire.h"

namespace {

class Touch final : public quelt_bench_capnp::Touch::Server {
  protected:
    kj::Promise<void> isTouchNodeSupport(IsTouchNodeSupportContext context) override {
        auto params = context.getParams();
        context.getResults().setAnswer(qbench::supportAnswer(params.getArg1(), params.getArg2()));
        return kj::READY_NOW;
    }
    kj::Promise<void> touchWriteNodeFile(TouchWriteNodeFileContext context) override {
        auto written = static_cast<int32_t>(context.getParams().getData().size());
        context.getResults().setWritten(written);
        return kj::READY_NOW;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET READY_FD\n", argv[0]);
        return 2;
    }
    const std::string address = std::string("unix:") + argv[1];
    const int readyFd = std::atoi(argv[2]);
    kj::Maybe<kj::Exception> failed = kj::runCatchingExceptions([&] {
        capnp::EzRpcServer server(kj::heap<Touch>(), address.c_str());
        kj::WaitScope& waitScope = server.getWaitScope();
        server.getPort().wait(waitScope);  // listening from here on
        char one = 1;
        if (write(readyFd, &one, 1) != 1) return;
        close(readyFd);
        kj::NEVER_DONE.wait(waitScope);
    });
    KJ_IF_MAYBE (e, failed) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e->getDescription().cStr());
    }
    return 1;
}
