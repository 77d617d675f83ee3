/*
 * Makes blocking Cap'n Proto calls to a server on a Unix socket and turns the library's exceptions
 * into a null client or a false return, so that none reaches the caller. Connecting builds the
 * connection object that later calls share. A call fills a request, sends it and runs the
 * connection's event loop until the reply is in, and copies the answer to the caller only once
 * nothing has thrown.
 */
#include "capnp_client.h"

#include <capnp/ez-rpc.h>
#include <kj/exception.h>

#include "touch.capnp.h"

namespace qbench {

// The order of the members matters: touch is obtained from client, so client must be built first,
// and destruction in reverse order releases the capability before the connection under it.
struct CapnpClient::Connection {
    explicit Connection(const std::string& socketPath)
        : client(("unix:" + socketPath).c_str()),
          touch(client.getMain<quelt_bench_capnp::Touch>()) {}
    capnp::EzRpcClient client;
    quelt_bench_capnp::Touch::Client touch;
};

CapnpClient::CapnpClient(std::unique_ptr<Connection> c) : c_(std::move(c)) {}

CapnpClient::~CapnpClient() {
    // Dropping a connection whose peer has gone can throw from the library's destructors;
    // there is nothing left to do about it then.
    kj::runCatchingExceptions([this] { c_.reset(); });
}

std::unique_ptr<CapnpClient> CapnpClient::connect(const std::string& socketPath,
                                                  std::string* error) {
    std::unique_ptr<Connection> c;
    kj::Maybe<kj::Exception> failed =
        kj::runCatchingExceptions([&] { c = std::make_unique<Connection>(socketPath); });
    KJ_IF_MAYBE (e, failed) {
        *error = std::string("Cap'n Proto connection failed: ") + e->getDescription().cStr();
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<CapnpClient>(new CapnpClient(std::move(c)));
}

bool CapnpClient::isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) {
    int32_t answer = 0;
    kj::Maybe<kj::Exception> failed = kj::runCatchingExceptions([&] {
        auto request = c_->touch.isTouchNodeSupportRequest();
        request.setArg1(arg1);
        request.setArg2(arg2);
        answer = request.send().wait(c_->client.getWaitScope()).getAnswer();
    });
    if (failed != nullptr) return false;
    *result = answer;
    return true;
}

bool CapnpClient::touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                     int32_t* result) {
    int32_t written = 0;
    kj::Maybe<kj::Exception> failed = kj::runCatchingExceptions([&] {
        auto request = c_->touch.touchWriteNodeFileRequest();
        request.setArg1(arg1);
        request.setArg2(arg2);
        // The length is passed explicitly, so a zero byte inside data does not cut it short.
        // StringPtr also needs a terminating NUL just past that length, which c_str() provides.
        request.setData(kj::StringPtr(data.c_str(), data.size()));
        written = request.send().wait(c_->client.getWaitScope()).getWritten();
    });
    if (failed != nullptr) return false;
    *result = written;
    return true;
}

}  // namespace qbench
