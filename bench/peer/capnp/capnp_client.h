// A Cap'n Proto RPC client of the comparison's touch service, with nothing of Cap'n Proto
// in its interface: the benchmarks that use it are built without RTTI, the library with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qbench {

// One EzRpcClient connection and the service's capability, reused for every call. Both
// belong to the event loop of the thread that made them: only that thread may call, and
// it must also be the one that drops the connection.
class CapnpClient {
  public:
    // Connects to the server listening on the Unix socket at `socketPath`. Null, with the
    // reason in *error, when that fails.
    static std::unique_ptr<CapnpClient> connect(const std::string& socketPath, std::string* error);
    ~CapnpClient();
    CapnpClient(const CapnpClient&) = delete;
    CapnpClient& operator=(const CapnpClient&) = delete;

    // One call each, waiting for its reply; false when it failed (*result then untouched).
    bool isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result);
    bool touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data, int32_t* result);

  private:
    struct Connection;
    explicit CapnpClient(std::unique_ptr<Connection> c);
    std::unique_ptr<Connection> c_;
};

}  // namespace qbench
