// The gRPC side of the comparison, free of any binder code:
//   quelt-bench-grpc-peer SOCKET READY_FD
// serves the touch interface with gRPC's synchronous server on the Unix socket at SOCKET
// (its own pool of threads), writes one byte to READY_FD once it listens, and serves until
// it is killed.
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "touch.grpc.pb.h"
#include "wire.h"

namespace {

class Touch final : public quelt_bench_grpc::Touch::Service {
    grpc::Status IsTouchNodeSupport(grpc::ServerContext*,
                                    const quelt_bench_grpc::SupportRequest* request,
                                    quelt_bench_grpc::Answer* answer) override {
        answer->set_value(qbench::supportAnswer(request->arg1(), request->arg2()));
        return grpc::Status::OK;
    }
    grpc::Status TouchWriteNodeFile(grpc::ServerContext*,
                                    const quelt_bench_grpc::WriteRequest* request,
                                    quelt_bench_grpc::Answer* answer) override {
        answer->set_value(static_cast<int32_t>(request->data().size()));
        return grpc::Status::OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET READY_FD\n", argv[0]);
        return 2;
    }
    const int readyFd = std::atoi(argv[2]);
    Touch service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "%s: could not serve on %s\n", argv[0], argv[1]);
        return 1;
    }
    char one = 1;
    if (write(readyFd, &one, 1) != 1) return 1;
    close(readyFd);
    server->Wait();
    return 1;
}
