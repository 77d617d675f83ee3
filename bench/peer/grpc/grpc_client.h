// A gRPC client of the comparison's touch service, with nothing of gRPC in its interface:
// the benchmarks that use it are built without RTTI, the library with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qbench {

// One channel and one stub on it, reused for every call. The channel has a connection of its
// own: channels to one address otherwise share one connection, and calls from several
// threads then wait for each other on it (4 threads made no more calls a second than one),
// so a client that calls from several threads makes one of these for each.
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
