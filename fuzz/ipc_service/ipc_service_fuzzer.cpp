// The service side of the ipc layer, fed arbitrary byte streams from a client.
//
// This process publishes a binder, hands a second one of the same class to its client, and
// runs the thread pool that serves them; both answer as frames::onTransact does, which can
// call back into the client and hand the second binder out again. Each input is sent whole
// on a fresh connection to the published socket (mode bit 0: with a descriptor passed
// beside its first byte, as a dump request carries one), the write side is shut, and
// everything the service sends is read until it hangs up. The client is this process, so
// the objects a frame may name are those of this process: the published binder (by its
// socket's name), the handed-out one (by its token), and, as the sender's own, objects at an
// endpoint of this process's pid, which the service calls back through this connection.
//
// Input: u8 mode, then (mode bit 1) a script of frames for frames::buildStream, or the
// stream itself (frames::kSelfPidMark standing for this process's pid, frames::kTokenMark
// for the handed-out binder's token).
//
// Invariants:
//  - the service hangs up after the stream, early or at its end (no hang), and keeps
//    serving new connections;
//  - it sends exactly what frames::Model gives for the stream, in order: a reply to every
//    two-way transaction and dump that the framing rules let through, each with the status
//    and bytes the model works out (objects refused, targets unknown, the binders' own
//    answers, calls too deep); the requests of the calls its binders make back into the
//    client, each answered by the stream's next frames; every frame well-formed;
//  - its binders served exactly the calls the model gives, in order, objects in place;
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
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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

binder_status_t onDump(AIBinder*, int fd, const char**, uint32_t) {
    return write(fd, "dump\n", 5) == 5 ? STATUS_OK : STATUS_UNKNOWN_ERROR;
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

// Sends `stream` on a new connection to the service, shuts the sending side and returns
// everything the service sent back until it hung up. Read while writing: the service answers
// as it goes and sends the calls it makes back into this process, and neither side may wait
// on a full socket for the other.
Bytes exchange(const std::string& socketPath, const Bytes& stream, bool passFd) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(sock >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    int connected;
    do {
        connected = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (connected != 0 && errno == EINTR);
    FUZZ_CHECK_MSG(connected == 0, "the service stopped accepting connections: %s",
                   std::strerror(errno));
    Bytes replies;
    std::thread reader([sock, &replies] { replies = receiveAll(sock); });
    sendStream(sock, stream, passFd);
    shutdown(sock, SHUT_WR);
    reader.join();
    close(sock);
    return replies;
}

struct Setup {
    std::string socketPath;
    frames::Model::Config model;
    frames::BuildContext build;
    std::string endpoint;  // the service's endpoint, where the handed-out binder lives
    int descriptors = 0;   // open once set up; every connection must leave it so
};

// The service's thread may still be letting a connection go when the client sees it hang
// up (a connection that broke the protocol is shut down first and closed after), so counts
// are taken once they have settled.
int settledDescriptors(int want) {
    int now = quelt_fuzz::openDescriptors();
    for (int i = 0; i < 2000 && now != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = quelt_fuzz::openDescriptors();
    }
    return now;
}

Bytes stringBody(const char* text) {
    quelt_test::ScopedParcel parcel;
    FUZZ_CHECK(AParcel_writeString(parcel.get(), text, static_cast<int32_t>(std::strlen(text))) ==
               STATUS_OK);
    return quelt_test::parcelBytes(parcel.get());
}

Setup& setup() {
    static Setup* s = [] {
        auto* made = new Setup;
        FUZZ_CHECK(quelt_fuzz::runtimeDir("quelt-fuzz-service").ok());
        const std::string& dir = quelt_fuzz::runtimeDir("quelt-fuzz-service").path();
        setenv("QUELT_BINDER_DIR", dir.c_str(), 1);
        AIBinder_Class* clazz =
            AIBinder_Class_define(kDescriptor, nullptr, nullptr, frames::onTransact);
        FUZZ_CHECK(clazz != nullptr);
        AIBinder_Class_setOnDump(clazz, onDump);
        // Both serve for the process's life.
        frames::Locals& locals = frames::locals();
        locals.published = AIBinder_new(clazz, nullptr);
        locals.exported = AIBinder_new(clazz, nullptr);
        FUZZ_CHECK(AServiceManager_addService(locals.published, kInstance) == EX_NONE);
        ABinderProcess_setThreadPoolMaxThreadCount(2);
        ABinderProcess_startThreadPool();
        made->socketPath = dir + "/" + kInstance + ".sock";

        frames::Model::Config& m = made->model;
        m.side = frames::Model::Side::kService;
        m.self.pid = getpid();
        m.self.published = std::string(kInstance) + ".sock";
        m.self.marker = frames::binderMarker(locals.published);
        AParcel* request = nullptr;
        FUZZ_CHECK(AIBinder_prepareTransaction(locals.published, &request) == STATUS_OK);
        m.header = quelt_test::parcelBytes(request);
        FUZZ_CHECK(m.header.size() == static_cast<size_t>(AParcel_getDataSize(request)));
        AParcel_delete(request);
        m.descriptorBody = stringBody(kDescriptor);
        made->build = {m.self.pid, m.self.published, m.header};

        // The second binder is handed out once and its count never given back (this process
        // sends no release), so its token holds for the whole run.
        const Bytes given = exchange(made->socketPath,
                                     frames::transaction(frames::kHandOutCode, 0, m.header), false);
        std::vector<frames::Object> list;
        size_t consumed = 0;
        FUZZ_CHECK(given.size() > frames::kHeaderSize + 4 &&
                   frames::get32(given.data() + frames::kHeaderSize) == STATUS_OK);
        FUZZ_CHECK(frames::decodeSection(given.data() + frames::kHeaderSize + 4,
                                         given.size() - frames::kHeaderSize - 4, &list,
                                         &made->endpoint, &consumed));
        FUZZ_CHECK(list.size() == 1 && list[0].kind == frames::kSenderOwned);
        m.self.token = list[0].token;

        {
            std::lock_guard<std::mutex> lock(locals.mu);
            locals.served.clear();
        }
        // An object of this process's pid as the sender's own: whether the service can make
        // a remote binder of it. It also makes the runtime open the socket it gives objects
        // back through, which it keeps, so that descriptor counts compare like for like.
        Bytes parcel = m.header;
        parcel.resize(parcel.size() + 8);
        const Bytes probe = frames::transaction(
            FIRST_CALL_TRANSACTION, 0, parcel, 0,
            {{static_cast<uint32_t>(m.header.size()), frames::kSenderOwned, 1, {}}},
            frames::selfPidText(m.self.pid) + "0123456789abcdef");
        FUZZ_CHECK(!exchange(made->socketPath, probe, false).empty());
        {
            std::lock_guard<std::mutex> lock(locals.mu);
            m.self.importsWork = locals.served.size() == 1 &&
                                 locals.served[0].binders.size() == 1 &&
                                 locals.served[0].binders[0].what == frames::Seen::kRemote;
        }
        int stable = 0;
        made->descriptors = quelt_fuzz::openDescriptors();
        for (int i = 0; i < 5000 && stable < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int now = quelt_fuzz::openDescriptors();
            stable = now == made->descriptors ? stable + 1 : 0;
            made->descriptors = now;
        }
        return made;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > frames::kMaxInputBytes) return 0;
    Setup& s = setup();
    quelt_fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    const bool passFd = (mode & 1) != 0;
    Bytes stream = frames::streamOf(mode, in, s.build);
    frames::putToken(&stream, s.model.self.token);
    frames::Locals& locals = frames::locals();
    {
        std::lock_guard<std::mutex> lock(locals.mu);
        locals.served.clear();
    }
    const Bytes sent = exchange(s.socketPath, stream, passFd);

    frames::Model::Config config = s.model;
    config.fds = passFd && !stream.empty() ? 1 : 0;
    frames::Model model(config, stream);
    model.serveConnection();
    frames::checkSent(sent, model.sent, s.model.self, s.endpoint);
    {
        std::lock_guard<std::mutex> lock(locals.mu);
        FUZZ_CHECK_MSG(locals.served == model.served,
                       "the binders served %zu calls, the model gives %zu", locals.served.size(),
                       model.served.size());
    }
    const int fdsAfter = settledDescriptors(s.descriptors);
    FUZZ_CHECK_MSG(fdsAfter == s.descriptors, "%d descriptors open before, %d after:%s",
                   s.descriptors, fdsAfter, quelt_fuzz::describeDescriptors().c_str());
    return 0;
}

namespace quelt_fuzz {

std::vector<Bytes> seeds() {
    // The header is that of the published binder's class, made by a binder of the same class.
    AIBinder_Class* clazz =
        AIBinder_Class_define(kDescriptor, nullptr, nullptr, frames::onTransact);
    AIBinder* binder = AIBinder_new(clazz, nullptr);
    AParcel* p = nullptr;
    FUZZ_CHECK(AIBinder_prepareTransaction(binder, &p) == STATUS_OK);
    const Bytes header = quelt_test::parcelBytes(p);
    FUZZ_CHECK(AParcel_writeInt32(p, 5) == STATUS_OK);
    FUZZ_CHECK(AParcel_writeString(p, "abc", 3) == STATUS_OK);
    const Bytes request = quelt_test::parcelBytes(p);
    FUZZ_CHECK(request.size() == static_cast<size_t>(AParcel_getDataSize(p)));
    // A request that carries binders, each where the parcel's writer put it.
    const auto first = static_cast<uint32_t>(AParcel_getDataPosition(p));
    FUZZ_CHECK(AParcel_writeStrongBinder(p, binder) == STATUS_OK);
    const auto second = static_cast<uint32_t>(AParcel_getDataPosition(p));
    FUZZ_CHECK(AParcel_writeStrongBinder(p, binder) == STATUS_OK);
    FUZZ_CHECK(AParcel_writeInt32(p, 9) == STATUS_OK);
    const Bytes withBinders = frames::rawParcelBytes(p);
    AParcel_delete(p);
    AIBinder_decStrong(binder);
    // A call out's request: only a binder, right after the header.
    Bytes calling = header;
    const auto at = static_cast<uint32_t>(calling.size());
    calling.resize(calling.size() + 8);

    const std::string published = std::string(kInstance) + ".sock";
    const std::string self = std::string(frames::kSelfPidMark) + "0123456789abcdef";
    const uint64_t mark = frames::tokenMark();
    using Objects = std::vector<frames::Object>;
    const Objects service{{first, frames::kReceiverPublished, 0, published}};
    const Objects both{{first, frames::kReceiverPublished, 0, published},
                       {second, frames::kSenderOwned, 77, {}}};
    const Objects exported{{first, frames::kReceiverOwned, mark, {}},
                           {second, frames::kReceiverOwned, mark, {}}};
    const Objects given{{first, frames::kReceiverOwned, 0x1234, {}}};
    const Objects unpublished{{first, frames::kReceiverPublished, 0, "x.sock"}};
    const Objects zero{{first, frames::kSenderOwned, 0, {}}};
    const Objects back{{at, frames::kSenderOwned, 0x51, {}}};
    const Objects backTwice{{at, frames::kSenderOwned, 0x52, {}}};

    auto input = [](uint8_t mode, std::initializer_list<Bytes> stream) {
        Bytes out{mode};
        for (const Bytes& f : stream) append(&out, f);
        return out;
    };
    const uint32_t vendor = FLAG_PRIVATE_VENDOR;
    const uint32_t call = FIRST_CALL_TRANSACTION;
    const uint32_t callOut = frames::kCallOutCode;
    Bytes answer;
    put32(&answer, 3);
    std::vector<Bytes> out;
    // Framing, the runtime's own codes, and dumps to the published binder, the handed-out
    // one and an object never handed out.
    out.push_back(input(0, {frames::transaction(1, vendor, request)}));
    out.push_back(input(0, {frames::transaction(7, FLAG_ONEWAY, request),
                            frames::transaction(0xFFFFFF, vendor, request)}));
    out.push_back(input(0, {frames::transaction(frames::kPingTransaction, 0, {}),
                            frames::transaction(frames::kDescriptorTransaction, 0, {}, mark)}));
    out.push_back(
        input(1, {frames::dump(0, {"a", "bc"}), frames::transaction(2, vendor, request)}));
    out.push_back(input(1, {frames::dump(mark, {}), frames::transaction(call, 0, request, mark)}));
    out.push_back(input(1, {frames::dump(0x99, {}), frames::transaction(2, vendor, request)}));
    out.push_back(input(0, {frames::transaction(3, vendor, request), frames::reply(0, {})}));
    // Objects: found, sent by this process, handed out before, not found, naming nothing,
    // and a call to an object never handed out.
    out.push_back(input(0, {frames::transaction(call, 0, withBinders, 0, service)}));
    out.push_back(input(0, {frames::transaction(call, 0, withBinders, 0, both, self),
                            frames::transaction(call, FLAG_ONEWAY, withBinders, 0, both, self)}));
    out.push_back(input(0, {frames::transaction(call, 0, withBinders, mark, exported),
                            frames::transaction(frames::kHandOutCode, 0, request, mark)}));
    out.push_back(input(0, {frames::transaction(call, 0, withBinders, 0, given),
                            frames::transaction(call, 0, withBinders, 0, unpublished),
                            frames::transaction(call, 0, withBinders, 0, zero, self),
                            frames::transaction(call, 0, withBinders, 0, both, "@obj-1-00")}));
    out.push_back(input(0, {frames::transaction(call, 0, request, 0x5eed),
                            frames::transaction(call, 0, withBinders, 0x5eed, service)}));
    // A third process's objects: of pid 1 (taken, and called where it lives), of a process
    // that is gone, of this process or its sender (refused); a third process's service, by
    // this process's own pid (the published one) and by others'.
    const Objects thirdOwned{{first, frames::kThirdOwned, 0x77, "@obj-1-0123456789abcdef"}};
    const Objects thirdGone{{first, frames::kThirdOwned, 0x77, "@obj-999999999-00"}};
    const Objects thirdSelf{{first, frames::kThirdOwned, 0x77, self}};
    const Objects thirdService{{first, frames::kThirdPublished, 0, published}};  // pid 0
    const Objects thirdOther{{first, frames::kThirdPublished, 1, published},
                             {second, frames::kThirdPublished, 999999999, "x.sock"}};
    out.push_back(input(
        0, {frames::transaction(call, 0, withBinders, 0, thirdOwned),
            frames::transaction(call, 0, withBinders, 0, thirdGone),
            frames::transaction(call, 0, withBinders, 0, thirdSelf),
            frames::transaction(callOut, 0, calling, 0,
                                {{at, frames::kThirdOwned, 0x78, "@obj-1-0123456789abcdef"}})}));
    out.push_back(input(0, {frames::transaction(call, 0, withBinders, 0, thirdOther),
                            frames::transaction(frames::kHandOutCode, 0, request, mark)}));
    // The same service by this process's pid, which the script fills in as it builds.
    frames::Script thirdScript;
    thirdScript.call(call).target(0).objects({{5, 0, 4}, {4, 0, 0x11}}).parcel(true, {});
    thirdScript.call(call).target(0).objects({{4, 0, 0x13}, {5, 0, 2}}).parcel(true, {});
    thirdScript.call(call).target(0).objects({{5, 0, 4}}).parcel(true, {});
    out.push_back(input(2, {thirdScript.bytes}));
    // Pid 0 names no process: a malformed entry.
    out.push_back(input(0, {frames::transaction(call, 0, withBinders, 0, thirdService)}));
    // Calls back into this process: answered, answered after a call nested in the call out,
    // cut short, and answered with a frame that is no reply.
    out.push_back(input(0, {frames::transaction(callOut, 0, calling, 0, back, self),
                            frames::reply(STATUS_OK, answer)}));
    out.push_back(input(0, {frames::transaction(callOut, 0, calling, 0, back, self),
                            frames::transaction(call, 0, request, mark),
                            frames::transaction(callOut, 0, calling, mark, backTwice, self),
                            frames::reply(STATUS_BAD_TYPE, {}), frames::reply(STATUS_OK, {})}));
    out.push_back(input(0, {frames::transaction(callOut, FLAG_ONEWAY, calling, 0, back, self),
                            frames::transaction(call, FLAG_ONEWAY, request)}));
    out.push_back(input(1, {frames::transaction(callOut, 0, calling, 0, back, self),
                            frames::dump(0, {"x"}), frames::reply(STATUS_OK, answer, back, self)}));
    // Service calls: by the published name, by a name nothing has, with a name that is no
    // file name, one-way, with a target, inside a call out; and one outside any call.
    auto serviceCall = [](const std::string& name, const Bytes& transaction) {
        Bytes payload;
        put32(&payload, static_cast<uint32_t>(name.size()));
        payload.insert(payload.end(), name.begin(), name.end());
        payload.insert(payload.end(), transaction.begin() + frames::kHeaderSize, transaction.end());
        return frames::frame(frames::kServiceCall, payload);
    };
    out.push_back(input(
        0, {frames::transaction(callOut, 0, calling, 0, back, self),
            serviceCall(published, frames::transaction(call, 0, request)),
            serviceCall("x.sock", frames::transaction(call, 0, request)),
            serviceCall(published, frames::transaction(call, 0, request, mark)),
            serviceCall(published, frames::transaction(callOut, 0, calling, 0, backTwice, self)),
            frames::reply(STATUS_OK, {}), frames::reply(STATUS_OK, answer)}));
    out.push_back(input(0, {frames::transaction(callOut, 0, calling, 0, back, self),
                            serviceCall("../" + published, frames::transaction(call, 0, request)),
                            frames::reply(STATUS_OK, answer)}));
    out.push_back(input(0, {frames::transaction(callOut, 0, calling, 0, back, self),
                            serviceCall(published, frames::transaction(call, FLAG_ONEWAY, request)),
                            frames::reply(STATUS_OK, answer)}));
    out.push_back(input(0, {serviceCall(published, frames::transaction(call, 0, request)),
                            frames::transaction(call, 0, request)}));
    // What ends the stream after a frame served: each way a frame head can be wrong.
    for (const Bytes& head : frames::brokenHeads()) {
        out.push_back(input(0, {frames::transaction(call, 0, request), head,
                                frames::transaction(call, 0, request)}));
    }
    // The same through the script, which also mends lengths the fuzzer changes.
    frames::Script script;
    script.call(call).target(0).objects({{3, 0, 0}, {1, 1, 5}}, 0).parcel(true, {1, 2, 3, 4});
    script.call(call).target(7).objects({{2, 0, 1}}).parcel(true, {});
    script.call(call).exported().objects({{2, 0, 1}, {2, 0, 1}}).parcel(true, {0, 0, 0, 0});
    script.u8(2).exported().u8(1).u8(1).u8('x');
    script.u8(4)
        .u32(call)
        .u32(0)
        .target(0)
        .objects({{3, 2, 0}})
        .parcel(true, {})
        .u8(20)
        .u8(0)
        .u8(1);
    out.push_back(input(3, {script.bytes}));
    // Sections bent out of shape: overlapping, cut, too many, full, a bad endpoint name.
    frames::Script bent;
    bent.call(call).target(0).objects({{3, 0, 0}, {1, 0, 9}}, 0, 3).parcel(true, {});
    bent.call(call).target(0).objects({{1, 0, 9}}, 0, 4).parcel(true, {});
    bent.call(call).target(0).objects({{2, 0, 1}}, 0, 5).parcel(true, {});
    bent.call(call).target(0).objects({{2, 0, 1}}, 0, 6).parcel(true, {});
    bent.call(call).target(0).objects({{1, 0, 9}}, 0, 7).parcel(true, {});
    out.push_back(input(2, {bent.bytes}));
    // A chain of calls out, each answered by a call nested in it, until the depth limit.
    frames::Script chain;
    for (int i = 0; i < binder_host::ipc::kMaxNestedCalls + 2; ++i) {
        chain.call(callOut).target(0).objects({{1, 0, 0x60}}, 0).parcel(true, {});
    }
    chain.okReply().objects({}).parcel(false, {});
    out.push_back(input(2, {chain.bytes}));
    return out;
}

}  // namespace quelt_fuzz
