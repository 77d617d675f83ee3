// A gRPC client of the comparison's touch service, with nothing of gRPC in its interface:
// the benchmarks that use it are built without RTTI, the library with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qbench {

// One channel and one stub on it, reused for every call from every thread: a channel is
// meant to be shared, and its calls may come from any number of threads at once.
class GrpcClient {
  public:
    // Connects to the server listening on the Unix socket at `socketPath` and waits until the
    // channel is up. Null, with the reason in *error, when it does not come up in time.
    static std::unique_ptr<GrpcClient> connect(const std::string& socketPath, std::string* error);
    ~GrpcClient();
    GrpcClient(const GrpcClient&) = delete;
    GrpcClient& operator=(const GrpcClient&) = delete;

    // One synchronous unary call each; false when it failed (*result then untouched).
    bool isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) const;
    bool touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                            int32_t* result) const;

  private:
    struct Channel;
    explicit GrpcClient(std::unique_ptr<Channel> c);
    std::unique_ptr<Channel> c_;
};

}  // namespace qbench
