// The service side of the ipc layer, fed arbitrary byte streams from a client.
//
// This process publishes an echo binder and runs the thread pool that serves it; each input
// is sent whole on a fresh connection to the published socket (mode bit 0: with a
// descriptor passed beside its first byte, as a dump request carries one), the write side
// is shut, and every reply is read until the service hangs up.
//
// Input: u8 mode, then the stream.
//
// Invariants:
//  - the service hangs up after the stream, early or at its end (no hang) and keeps
//    serving new connections;
//  - it answers exactly the two-way transactions and dumps that the framing rules let
//    through before the first frame that breaks them, in order, each with one well-formed
//    reply frame and nothing else on the connection;
//  - a transaction that reached the binder is answered with that binder's reply, and the
//    binder saw exactly the requests that were sent, in order;
//  - no descriptor is left open in this process once the connection is gone.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <test_support/parcels.h>

#include "descriptors.h"
#include "fuzz_support.h"
#include "ipc_frames.h"

using quelt_fuzz::Bytes;
namespace frames = quelt_fuzz::frames;

namespace {

const char kInstance[] = "quelt.fuzz.service";
// Inputs of the committed corpus carry this descriptor byte for byte; another name would
// make them inputs that fail the descriptor check and reach nothing behind it.
const char kDescriptor[] = "quelt.fuzz.TransportService";
// A service that does not hang up this long after the client stopped sending is hung.
constexpr int kHangMillis = 20000;

struct Call {
    uint32_t code;
    Bytes data;  // the request after its interface header
};

std::mutex gCallsMutex;
std::vector<Call> gCalls;  // what the binder was asked, in order

Bytes unread(const AParcel* p) {
    const int32_t at = AParcel_getDataPosition(p);
    const int32_t size = AParcel_getDataSize(p);
    Bytes out = quelt_test::parcelBytes(p, static_cast<size_t>(at));
    FUZZ_CHECK(out.size() == (size > at ? static_cast<size_t>(size - at) : 0));
    return out;
}

Bytes echoOf(uint32_t code, const Bytes& data) {
    Bytes out;
    quelt_fuzz::put32(&out, code);
    quelt_fuzz::append(&out, data);
    return out;
}

// Answers every call with its code and the request's bytes after the header.
binder_status_t echo(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    Bytes data = unread(in);
    const Bytes reply = echoOf(code, data);
    {
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gCalls.push_back({code, std::move(data)});
    }
    return AParcel_unmarshal(out, reply.data(), reply.size());
}

binder_status_t onDump(AIBinder*, int fd, const char**, uint32_t) {
    return write(fd, "dump\n", 5) == 5 ? STATUS_OK : STATUS_UNKNOWN_ERROR;
}

struct Setup {
    std::string socketPath;
    Bytes header;  // the interface header of a request to the echo binder
};

Setup& setup() {
    static Setup* s = [] {
        auto* made = new Setup;
        FUZZ_CHECK(quelt_fuzz::runtimeDir("quelt-fuzz-service").ok());
        const std::string& dir = quelt_fuzz::runtimeDir("quelt-fuzz-service").path();
        setenv("QUELT_BINDER_DIR", dir.c_str(), 1);
        AIBinder_Class* clazz = AIBinder_Class_define(kDescriptor, nullptr, nullptr, echo);
        FUZZ_CHECK(clazz != nullptr);
        AIBinder_Class_setOnDump(clazz, onDump);
        AIBinder* binder = AIBinder_new(clazz, nullptr);  // published for the process's life
        FUZZ_CHECK(AServiceManager_addService(binder, kInstance) == EX_NONE);
        ABinderProcess_setThreadPoolMaxThreadCount(2);
        ABinderProcess_startThreadPool();
        made->socketPath = dir + "/" + kInstance + ".sock";

        AParcel* request = nullptr;
        FUZZ_CHECK(AIBinder_prepareTransaction(binder, &request) == STATUS_OK);
        made->header = quelt_test::parcelBytes(request);
        FUZZ_CHECK(made->header.size() == static_cast<size_t>(AParcel_getDataSize(request)));
        AParcel_delete(request);
        return made;
    }();
    return *s;
}

// One frame the service must answer.
struct Answered {
    uint16_t kind;
    uint32_t code;
    Bytes request;  // the transaction's parcel
};

// The framing rules on the service side: frames are served in order until one breaks them
// or the stream ends inside one.
struct Expected {
    std::vector<Answered> answered;
    std::vector<Call> transactions;  // every transaction served, one-way ones included
};

bool dumpArgsValid(const uint8_t* p, size_t n) {
    if (n < 4) return false;
    const uint32_t count = frames::get32(p);
    if (count > binder_host::ipc::kMaxDumpArgs) return false;
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (n - at < 4) return false;
        const uint32_t len = frames::get32(p + at);
        at += 4;
        if (len > n - at) return false;
        if (std::memchr(p + at, 0, len) != nullptr) return false;
        at += len;
    }
    return at == n;
}

Expected expect(const Bytes& s, int fdsPassed) {
    Expected e;
    size_t at = 0;
    while (s.size() - at >= frames::kHeaderSize) {
        const frames::Header h = frames::header(s.data() + at);
        if (!h.valid || h.kind == frames::kReply) break;
        if (s.size() - at - frames::kHeaderSize < h.length) break;
        const uint8_t* payload = s.data() + at + frames::kHeaderSize;
        at += frames::kHeaderSize + h.length;
        if (h.kind == frames::kTransaction) {
            if (h.length < binder_host::ipc::kTransactionPrefixSize) break;
            const uint32_t code = frames::get32(payload);
            const uint32_t flags = frames::get32(payload + 4);
            const Bytes request(payload + binder_host::ipc::kTransactionPrefixSize,
                                payload + h.length);
            e.transactions.push_back({code, request});
            if ((flags & FLAG_ONEWAY) == 0) e.answered.push_back({h.kind, code, request});
        } else {
            if (fdsPassed == 0) break;
            --fdsPassed;
            if (!dumpArgsValid(payload, h.length)) break;
            e.answered.push_back({h.kind, 0, {}});
        }
    }
    return e;
}

void sendStream(int sock, const Bytes& s, bool passFd) {
    size_t at = 0;
    if (passFd && !s.empty()) {
        const int target = open("/dev/null", O_WRONLY | O_CLOEXEC);
        FUZZ_CHECK(target >= 0);
        iovec iov{const_cast<uint8_t*>(s.data()), s.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &target, sizeof(int));
        ssize_t n;
        do {
            n = sendmsg(sock, &msg, MSG_NOSIGNAL);  // libFuzzer's timers interrupt calls
        } while (n < 0 && errno == EINTR);
        close(target);
        if (n < 0) return;  // the service hung up already
        at = static_cast<size_t>(n);
    }
    while (at < s.size()) {
        const ssize_t n = send(sock, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

Bytes receiveAll(int sock) {
    Bytes out;
    uint8_t chunk[8192];
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        const int ready = poll(&p, 1, kHangMillis);
        FUZZ_CHECK_MSG(ready != 0,
                       "the service kept the connection open for %d ms after the "
                       "stream ended",
                       kHangMillis);
        if (ready < 0 && errno == EINTR) continue;
        const ssize_t n = recv(sock, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;  // hung up (a reset after an early hang-up counts too)
        out.insert(out.end(), chunk, chunk + n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    quelt_fuzz::Input in(data, size);
    const bool passFd = (in.u8() & 1) != 0;
    const Bytes stream = in.rest();
    {
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gCalls.clear();
    }
    const int fdsBefore = quelt_fuzz::openDescriptors();

    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(sock >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    s.socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    int connected;
    do {
        connected = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (connected != 0 && errno == EINTR);
    FUZZ_CHECK_MSG(connected == 0, "the service stopped accepting connections: %s",
                   std::strerror(errno));
    sendStream(sock, stream, passFd);
    shutdown(sock, SHUT_WR);
    const Bytes replies = receiveAll(sock);
    close(sock);

    const Expected want = expect(stream, passFd && !stream.empty() ? 1 : 0);

    size_t at = 0;
    size_t index = 0;
    while (at < replies.size()) {
        FUZZ_CHECK_MSG(replies.size() - at >= frames::kHeaderSize, "a partial reply header");
        const frames::Header h = frames::header(replies.data() + at);
        FUZZ_CHECK(h.valid && h.kind == frames::kReply &&
                   h.length >= binder_host::ipc::kReplyPrefixSize);
        FUZZ_CHECK_MSG(replies.size() - at - frames::kHeaderSize >= h.length, "a cut-off reply");
        const uint8_t* payload = replies.data() + at + frames::kHeaderSize;
        const Bytes body(payload + binder_host::ipc::kReplyPrefixSize, payload + h.length);
        at += frames::kHeaderSize + h.length;

        FUZZ_CHECK_MSG(index < want.answered.size(), "reply %zu, but only %zu frames to answer",
                       index, want.answered.size());
        const Answered& a = want.answered[index++];
        const auto status = static_cast<binder_status_t>(frames::get32(payload));
        FUZZ_CHECK_MSG(status <= STATUS_OK, "reply status %d", status);
        if (status != STATUS_OK) {
            FUZZ_CHECK(body.empty());
            continue;
        }
        if (a.kind == frames::kDump) {
            FUZZ_CHECK(body.empty());
        } else if (a.code >= FIRST_CALL_TRANSACTION && a.code <= LAST_CALL_TRANSACTION) {
            // Only a request behind the right interface header reaches the binder.
            FUZZ_CHECK(a.request.size() >= s.header.size() &&
                       std::equal(s.header.begin(), s.header.end(), a.request.begin()));
            const Bytes after(a.request.begin() + static_cast<ptrdiff_t>(s.header.size()),
                              a.request.end());
            FUZZ_CHECK_MSG(body == echoOf(a.code, after), "reply to code %u is not its echo",
                           a.code);
        }
    }
    FUZZ_CHECK_MSG(index == want.answered.size(), "%zu replies for %zu frames to answer", index,
                   want.answered.size());

    {
        std::lock_guard<std::mutex> lock(gCallsMutex);
        size_t next = 0;
        for (const Call& sent : want.transactions) {
            if (next == gCalls.size()) break;
            const Call& got = gCalls[next];
            if (got.code == sent.code && sent.data.size() >= s.header.size() &&
                std::equal(s.header.begin(), s.header.end(), sent.data.begin()) &&
                Bytes(sent.data.begin() + static_cast<ptrdiff_t>(s.header.size()),
                      sent.data.end()) == got.data) {
                ++next;
            }
        }
        FUZZ_CHECK_MSG(next == gCalls.size(), "the binder got %zu calls that were not sent",
                       gCalls.size() - next);
    }
    const int fdsAfter = quelt_fuzz::openDescriptors();
    FUZZ_CHECK_MSG(fdsAfter == fdsBefore, "%d descriptors open before, %d after:%s", fdsBefore,
                   fdsAfter, quelt_fuzz::describeDescriptors().c_str());
    return 0;
}

namespace quelt_fuzz {

std::vector<Bytes> seeds() {
    // The header is that of the echo binder's class, made by a binder of the same class.
    AIBinder_Class* clazz = AIBinder_Class_define(kDescriptor, nullptr, nullptr, echo);
    AIBinder* binder = AIBinder_new(clazz, nullptr);
    AParcel* p = nullptr;
    FUZZ_CHECK(AIBinder_prepareTransaction(binder, &p) == STATUS_OK);
    FUZZ_CHECK(AParcel_writeInt32(p, 5) == STATUS_OK);
    FUZZ_CHECK(AParcel_writeString(p, "abc", 3) == STATUS_OK);
    const Bytes request = quelt_test::parcelBytes(p);
    FUZZ_CHECK(request.size() == static_cast<size_t>(AParcel_getDataSize(p)));
    AParcel_delete(p);
    AIBinder_decStrong(binder);

    Bytes dumpArgs;
    put32(&dumpArgs, 2);
    put32(&dumpArgs, 1);
    dumpArgs.push_back('a');
    put32(&dumpArgs, 2);
    dumpArgs.push_back('b');
    dumpArgs.push_back('c');

    auto input = [](uint8_t mode, std::initializer_list<Bytes> stream) {
        Bytes out{mode};
        for (const Bytes& f : stream) append(&out, f);
        return out;
    };
    const uint32_t vendor = FLAG_PRIVATE_VENDOR;
    std::vector<Bytes> out;
    out.push_back(input(0, {frames::transaction(1, vendor, request)}));
    out.push_back(input(0, {frames::transaction(7, FLAG_ONEWAY, request),
                            frames::transaction(0xFFFFFF, vendor, request)}));
    out.push_back(input(0, {frames::transaction(frames::kPingTransaction, 0, {}),
                            frames::transaction(frames::kDescriptorTransaction, 0, {})}));
    out.push_back(input(
        1, {frames::frame(frames::kDump, dumpArgs), frames::transaction(2, vendor, request)}));
    out.push_back(input(0, {frames::transaction(3, vendor, request), frames::reply(0, {})}));
    return out;
}

}  // namespace quelt_fuzz
