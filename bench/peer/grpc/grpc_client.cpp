#include "grpc_client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "touch.grpc.pb.h"

namespace qbench {
namespace {

// The server is a local process that is already listening; past this it is not coming.
constexpr auto kConnectBound = std::chrono::seconds(20);
// Every call has a deadline, as gRPC asks of its clients: one that takes this long has a
// server that stopped answering, and ends the benchmark run instead of hanging it.
constexpr auto kCallBound = std::chrono::seconds(20);

}  // namespace

struct GrpcClient::Channel {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<quelt_bench_grpc::Touch::Stub> stub;
};

GrpcClient::GrpcClient(std::unique_ptr<Channel> c) : c_(std::move(c)) {}

GrpcClient::~GrpcClient() = default;

std::unique_ptr<GrpcClient> GrpcClient::connect(const std::string& socketPath, std::string* error) {
    auto c = std::make_unique<Channel>();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    c->channel =
        grpc::CreateCustomChannel("unix:" + socketPath, grpc::InsecureChannelCredentials(), args);
    if (!c->channel->WaitForConnected(std::chrono::system_clock::now() + kConnectBound)) {
        *error = "the gRPC channel to " + socketPath + " did not connect";
        return nullptr;
    }
    c->stub = quelt_bench_grpc::Touch::NewStub(c->channel);
    return std::unique_ptr<GrpcClient>(new GrpcClient(std::move(c)));
}

bool GrpcClient::isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) const {
    grpc::ClientContext context;  // one per call: a context is not reusable
    context.set_deadline(std::chrono::system_clock::now() + kCallBound);
    quelt_bench_grpc::SupportRequest request;
    request.set_arg1(arg1);
    request.set_arg2(arg2);
    quelt_bench_grpc::Answer answer;
    if (!c_->stub->IsTouchNodeSupport(&context, request, &answer).ok()) return false;
    *result = answer.value();
    return true;
}

bool GrpcClient::touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                    int32_t* result) const {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallBound);
    quelt_bench_grpc::WriteRequest request;
    request.set_arg1(arg1);
    request.set_arg2(arg2);
    request.set_data(data);
    quelt_bench_grpc::Answer answer;
    if (!c_->stub->TouchWriteNodeFile(&context, request, &answer).ok()) return false;
    *result = answer.value();
    return true;
}

}  // namespace qbench
