// The client side of the ipc layer, fed arbitrary reply streams.
//
// A fake service in this process listens where the runtime looks for an instance. For each
// input the client looks the instance up, associates a class (the descriptor query) and
// makes one call that carries a callback binder of its own; the fake answers either the
// descriptor query (mode bit 0) or the call with the input's bytes, shuts its sending side
// and reads what the client sends back until the client closes the connection. Before its
// reply the stream may call the callback (by its token, which the fake learns from the
// call), which answers as frames::onTransact does: it can call back into the fake through
// an object the stream hands it, whose reply is the stream's next frames, and so on along a
// chain of calls nested in one another.
//
// Input: u8 mode, then (mode bit 1) a script of frames for frames::buildStream, or the
// stream itself (frames::kSelfPidMark standing for this process's pid, frames::kTokenMark
// for the callback's token).
//
// Invariants:
//  - the call returns (no hang) with what frames::Model gives for the stream: the status of
//    a whole, well-formed reply frame, and on STATUS_OK a reply parcel at position 0 holding
//    exactly its bytes, its objects in place (remote binders, or the callback itself);
//    STATUS_FAILED_TRANSACTION for a stream that breaks off or breaks the rules, since the
//    fake's process lives; never a positive status; the binder stays alive;
//  - the client sends exactly what the model gives, in order: the replies to the calls
//    nested in its own and the requests of the callback's calls out, every frame
//    well-formed;
//  - the callback served exactly the calls the model gives, in order;
//  - the class is associated only on a well-formed reply naming the right descriptor;
//  - once the binder is released, no descriptor of it is left open.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <test_support/parcels.h>

#include "descriptors.h"
#include "fuzz_support.h"
#include "ipc_frames.h"

using quelt_fuzz::Bytes;
namespace frames = quelt_fuzz::frames;

namespace {

const char kInstance[] = "quelt.fuzz.client";
// Inputs of the committed corpus carry these descriptors byte for byte; other names would
// make them inputs that fail the descriptor checks and reach nothing behind them.
const char kDescriptor[] = "quelt.fuzz.TransportClient";
const char kCallbackDescriptor[] = "quelt.fuzz.TransportCallback";
// A client that does not close its connection this long after it let its binder go is hung.
constexpr int kHangMillis = 20000;

binder_status_t neverCalled(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    FUZZ_CHECK(!"a remote binder's class never serves a call");
    return STATUS_UNKNOWN_TRANSACTION;
}

// The fake's answers for one round; set before the client connects.
struct Round {
    std::mutex mu;
    std::condition_variable cv;
    Bytes reply;
    bool fuzzDescriptor = false;
    bool written = false;  // the reply stream went out on a connection
    bool done = false;     // and that connection has ended
    uint64_t token = 0;    // the callback's token, from the request answered
    Bytes sent;            // the stream as written, the token put in
    Bytes back;            // what the client sent on it after the request
};

Round& round() {
    static Round* r = new Round;
    return *r;
}

bool readExact(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // the client may hang up first
        p += put;
        n -= static_cast<size_t>(put);
    }
}

Bytes readToEnd(int fd) {
    Bytes out;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        out.insert(out.end(), chunk, chunk + got);
    }
}

// libFuzzer's timers interrupt blocking calls now and then.
int acceptOne(int listener) {
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// A proper reply to the descriptor query, built with the parcel's own writer.
Bytes descriptorReply() {
    quelt_test::ScopedParcel parcel;
    FUZZ_CHECK(AParcel_writeString(parcel.get(), kDescriptor, sizeof kDescriptor - 1) == STATUS_OK);
    const Bytes body = quelt_test::parcelBytes(parcel.get());
    FUZZ_CHECK(body.size() == static_cast<size_t>(AParcel_getDataSize(parcel.get())));
    return frames::reply(STATUS_OK, body);
}

// The token of the one object a request carries as its sender's own; 0 for none.
uint64_t requestToken(const Bytes& payload) {
    namespace ipc = binder_host::ipc;
    if (payload.size() < ipc::kTransactionPrefixSize) return 0;
    std::vector<frames::Object> list;
    std::string endpoint;
    size_t consumed = 0;
    if (!frames::decodeSection(payload.data() + ipc::kTransactionPrefixSize,
                               payload.size() - ipc::kTransactionPrefixSize, &list, &endpoint,
                               &consumed) ||
        list.size() != 1 || list[0].kind != frames::kSenderOwned) {
        return 0;
    }
    FUZZ_CHECK(frames::endpointPid(endpoint) == getpid());
    return list[0].token;
}

// Each connection on a thread of its own: the call connection, on which the descriptor
// query and the call arrive, and on kernels without pidfds a watch connection that carries
// nothing and ends when the binder is released.
void serveConnection(int call) {
    static const Bytes proper = descriptorReply();
    for (;;) {
        uint8_t header[frames::kHeaderSize];
        if (!readExact(call, header, sizeof header)) break;
        const uint32_t length = frames::get32(header + 8);
        FUZZ_CHECK(length <= binder_host::ipc::kMaxFramePayload);  // what the client may send
        Bytes payload(length);
        if (!readExact(call, payload.data(), payload.size())) break;
        const bool descriptor =
            length >= 4 && frames::get32(payload.data()) == frames::kDescriptorTransaction;
        Round& r = round();
        Bytes stream;
        {
            std::lock_guard<std::mutex> lock(r.mu);
            if (descriptor && !r.fuzzDescriptor) {
                writeAll(call, proper.data(), proper.size());
                continue;
            }
            r.token = requestToken(payload);
            stream = r.reply;
            frames::putToken(&stream, r.token);
            r.sent = stream;
            r.written = true;
        }
        // Read while writing: the client answers nested calls as it meets them, and a
        // stream of many would fill both directions at once otherwise.
        Bytes back;
        std::thread reader([call, &back] { back = readToEnd(call); });
        writeAll(call, stream.data(), stream.size());
        shutdown(call, SHUT_WR);
        reader.join();
        std::lock_guard<std::mutex> lock(r.mu);
        r.back = std::move(back);
        r.done = true;
        r.cv.notify_all();
        break;
    }
    close(call);
}

[[noreturn]] void fakeService(int listener) {
    for (;;) {
        const int call = acceptOne(listener);
        FUZZ_CHECK_MSG(call >= 0, "accept: %s", std::strerror(errno));
        std::thread(serveConnection, call).detach();
    }
}

struct Setup {
    std::string dir;
    const AIBinder_Class* clazz = nullptr;
    frames::Model::Config model;  // publishes nothing; its token is the round's
    frames::BuildContext build;
};

Setup& setup() {
    static Setup* s = [] {
        auto* made = new Setup;
        FUZZ_CHECK(quelt_fuzz::runtimeDir("quelt-fuzz-client").ok());
        made->dir = quelt_fuzz::runtimeDir("quelt-fuzz-client").path();
        setenv("QUELT_BINDER_DIR", made->dir.c_str(), 1);
        const std::string path = made->dir + "/" + kInstance + ".sock";
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        FUZZ_CHECK(path.size() < sizeof addr.sun_path);
        path.copy(addr.sun_path, path.size());
        FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        FUZZ_CHECK(listen(listener, 16) == 0);
        std::thread(fakeService, listener).detach();
        made->clazz = AIBinder_Class_define(kDescriptor, nullptr, nullptr, neverCalled);
        FUZZ_CHECK(made->clazz != nullptr);
        AIBinder_Class* callbacks =
            AIBinder_Class_define(kCallbackDescriptor, nullptr, nullptr, frames::onTransact);
        FUZZ_CHECK(callbacks != nullptr);
        // Handed to the fake with every call, for the process's life.
        frames::locals().exported = AIBinder_new(callbacks, nullptr);

        frames::Model::Config& m = made->model;
        m.side = frames::Model::Side::kClient;
        m.self.pid = getpid();
        m.self.marker = frames::binderMarker(frames::locals().exported);
        AParcel* request = nullptr;
        FUZZ_CHECK(AIBinder_prepareTransaction(frames::locals().exported, &request) == STATUS_OK);
        m.header = quelt_test::parcelBytes(request);
        FUZZ_CHECK(m.header.size() == static_cast<size_t>(AParcel_getDataSize(request)));
        AParcel_delete(request);
        quelt_test::ScopedParcel descriptor;
        FUZZ_CHECK(AParcel_writeString(descriptor.get(), kCallbackDescriptor,
                                       sizeof kCallbackDescriptor - 1) == STATUS_OK);
        m.descriptorBody = quelt_test::parcelBytes(descriptor.get());
        // A service name for the script to use: the fake's instance, which this process
        // reaches but does not publish.
        made->build = {m.self.pid, std::string(kInstance) + ".sock", m.header};
        return made;
    }();
    return *s;
}

// Both ends close their descriptors on threads of their own (the fake's, the runtime's
// watcher), so counts are taken once they have settled. The first round leaves what the
// runtime keeps for the process (its watcher's epoll instance, the endpoint the callback is
// reached at, the socket it gives objects back through); the count after it is the baseline
// that every later round must come back to.
void expectNoDescriptorLeft() {
    static int baseline = -1;
    if (baseline < 0) {
        int stable = 0;
        int last = quelt_fuzz::openDescriptors();
        for (int i = 0; i < 5000 && stable < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int now = quelt_fuzz::openDescriptors();
            stable = now == last ? stable + 1 : 0;
            last = now;
        }
        baseline = last;
        return;
    }
    int now = quelt_fuzz::openDescriptors();
    for (int i = 0; i < 2000 && now != baseline; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = quelt_fuzz::openDescriptors();
    }
    FUZZ_CHECK_MSG(now == baseline, "%d descriptors open after a round, %d after the first:%s", now,
                   baseline, quelt_fuzz::describeDescriptors().c_str());
}

bool namesDescriptor(const Bytes& body) {
    quelt_test::ScopedParcel parcel;
    FUZZ_CHECK(AParcel_unmarshal(parcel.get(), body.data(), body.size()) == STATUS_OK);
    AParcel_setDataPosition(parcel.get(), 0);
    std::string text;
    auto allocator = [](void* out, int32_t length, char** buffer) {
        if (length < 1) return false;
        auto* str = static_cast<std::string*>(out);
        str->resize(static_cast<size_t>(length) - 1);
        *buffer = &(*str)[0];
        return true;
    };
    return AParcel_readString(parcel.get(), &text, allocator) == STATUS_OK && text == kDescriptor;
}

void runRound(uint8_t mode, const Bytes& stream) {
    Setup& s = setup();
    Round& r = round();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        r.reply = stream;
        r.fuzzDescriptor = (mode & 1) != 0;
        r.written = false;
        r.done = false;
        r.token = 0;
        r.sent.clear();
        r.back.clear();
    }
    frames::Locals& locals = frames::locals();
    {
        std::lock_guard<std::mutex> lock(locals.mu);
        locals.served.clear();
    }

    AIBinder* binder = AServiceManager_checkService(kInstance);
    FUZZ_CHECK(binder != nullptr);
    FUZZ_CHECK(AIBinder_isRemote(binder));
    const bool associated = AIBinder_associateClass(binder, s.clazz);
    binder_status_t status = STATUS_OK;
    AParcel* reply = nullptr;
    if ((mode & 1) == 0) {
        FUZZ_CHECK(associated);
        AParcel* request = nullptr;
        FUZZ_CHECK(AIBinder_prepareTransaction(binder, &request) == STATUS_OK);
        FUZZ_CHECK(AParcel_writeInt32(request, 7) == STATUS_OK);
        FUZZ_CHECK(AParcel_writeStrongBinder(request, locals.exported) == STATUS_OK);
        status = AIBinder_transact(binder, FIRST_CALL_TRANSACTION, &request, &reply, 0);
        FUZZ_CHECK_MSG(status <= STATUS_OK, "a peer's status %d reached the caller as it was",
                       status);
        FUZZ_CHECK((status == STATUS_OK) == (reply != nullptr));
        FUZZ_CHECK_MSG(AIBinder_isAlive(binder), "status %d killed a binder whose service lives",
                       status);
    }
    AIBinder_decStrong(binder);
    {
        std::unique_lock<std::mutex> lock(r.mu);
        if (r.written) {
            FUZZ_CHECK_MSG(r.cv.wait_for(lock, std::chrono::milliseconds(kHangMillis),
                                         [&r] { return r.done; }),
                           "the client kept its connection %d ms after releasing the binder",
                           kHangMillis);
        }
    }

    frames::Model::Config config = s.model;
    config.self.token = r.token;
    frames::Model model(config, r.sent);
    const frames::Outcome o = model.awaitReply(0);
    // A call whose connection broke failed: the fake's process lives.
    binder_status_t want =
        o.broken && o.status == STATUS_DEAD_OBJECT ? STATUS_FAILED_TRANSACTION : o.status;
    if (want > 0) want = STATUS_UNKNOWN_ERROR;
    if ((mode & 1) != 0) {
        const bool named = want == STATUS_OK && namesDescriptor(o.body);
        FUZZ_CHECK_MSG(associated == named, "associated %d, the reply names the class: %d",
                       associated, named);
    } else {
        FUZZ_CHECK_MSG(status == want, "status %d, the model gives %d", status, want);
        if (status == STATUS_OK) {
            FUZZ_CHECK(AParcel_getDataPosition(reply) == 0);
            FUZZ_CHECK_MSG(AParcel_getDataSize(reply) == static_cast<int32_t>(o.body.size()),
                           "reply of %d bytes, frame carries %zu", AParcel_getDataSize(reply),
                           o.body.size());
            FUZZ_CHECK(frames::rawParcelBytes(reply) == o.body);
            std::vector<frames::SeenBinder> binders;
            frames::forEachBinder(reply, [&](uint32_t offset, AIBinder* b) {
                binders.push_back({offset, b == locals.exported   ? frames::Seen::kExported
                                           : AIBinder_isRemote(b) ? frames::Seen::kRemote
                                                                  : frames::Seen::kOther});
            });
            std::vector<frames::SeenBinder> expected;
            for (const frames::Object& object : o.objects) {
                expected.push_back({object.offset, object.kind == frames::kReceiverOwned
                                                       ? frames::Seen::kExported
                                                       : frames::Seen::kRemote});
            }
            FUZZ_CHECK_MSG(binders == expected, "%zu binders in the reply, the frame has %zu",
                           binders.size(), expected.size());
        }
        AParcel_delete(reply);
    }
    frames::checkSent(r.back, model.sent, config.self, std::string());
    {
        std::lock_guard<std::mutex> lock(locals.mu);
        FUZZ_CHECK_MSG(locals.served == model.served,
                       "the callback served %zu calls, the model gives %zu", locals.served.size(),
                       model.served.size());
    }
    expectNoDescriptorLeft();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > frames::kMaxInputBytes) return 0;
    Setup& s = setup();
    // A first round whose reply carries an object of this process's pid as the sender's own:
    // whether the client can make remote binders of it decides what the model expects of
    // every later round. It also has the runtime set up the callback's endpoint and open the
    // socket it gives objects back through, both kept, so that the baseline includes them.
    static const bool primed = [&s] {
        const Bytes stream =
            frames::reply(STATUS_OK, Bytes(8), {{0, frames::kSenderOwned, 1, {}}},
                          frames::selfPidText(s.model.self.pid) + "0123456789abcdef");
        const bool works = [&] {
            Round& r = round();
            {
                std::lock_guard<std::mutex> lock(r.mu);
                r.reply = stream;
                r.fuzzDescriptor = false;
                r.written = false;
                r.done = false;
                r.sent.clear();
                r.back.clear();
            }
            AIBinder* binder = AServiceManager_checkService(kInstance);
            FUZZ_CHECK(binder != nullptr && AIBinder_associateClass(binder, s.clazz));
            AParcel* request = nullptr;
            FUZZ_CHECK(AIBinder_prepareTransaction(binder, &request) == STATUS_OK);
            FUZZ_CHECK(AParcel_writeStrongBinder(request, frames::locals().exported) == STATUS_OK);
            AParcel* reply = nullptr;
            const binder_status_t status =
                AIBinder_transact(binder, FIRST_CALL_TRANSACTION, &request, &reply, 0);
            AParcel_delete(reply);
            AIBinder_decStrong(binder);
            std::unique_lock<std::mutex> lock(r.mu);
            FUZZ_CHECK(r.cv.wait_for(lock, std::chrono::milliseconds(kHangMillis),
                                     [&r] { return r.done; }));
            return status == STATUS_OK;
        }();
        s.model.self.importsWork = works;
        expectNoDescriptorLeft();
        return true;
    }();
    (void)primed;
    quelt_fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    runRound(mode, frames::streamOf(mode, in, s.build));
    return 0;
}

namespace quelt_fuzz {

std::vector<Bytes> seeds() {
    const uint32_t call = FIRST_CALL_TRANSACTION;
    const uint32_t callOut = frames::kCallOutCode;
    const uint64_t mark = frames::tokenMark();
    std::vector<Bytes> out;
    Bytes body;
    put32(&body, 42);
    Bytes failedWithBytes;
    put32(&failedWithBytes, static_cast<uint32_t>(STATUS_UNKNOWN_TRANSACTION));
    append(&failedWithBytes, body);
    // The callback's interface header, from a binder of its class, and a reply parcel
    // written by the parcel's writer, a binder in it.
    AIBinder_Class* clazz =
        AIBinder_Class_define(kCallbackDescriptor, nullptr, nullptr, frames::onTransact);
    AIBinder* local = AIBinder_new(clazz, nullptr);
    AParcel* p = nullptr;
    FUZZ_CHECK(AIBinder_prepareTransaction(local, &p) == STATUS_OK);
    const Bytes header = quelt_test::parcelBytes(p);
    AParcel_delete(p);
    quelt_test::ScopedParcel parcel;
    FUZZ_CHECK(AParcel_writeInt32(parcel.get(), 3) == STATUS_OK);
    const auto offset = static_cast<uint32_t>(AParcel_getDataPosition(parcel.get()));
    FUZZ_CHECK(AParcel_writeStrongBinder(parcel.get(), local) == STATUS_OK);
    FUZZ_CHECK(AParcel_writeInt32(parcel.get(), 4) == STATUS_OK);
    const Bytes withBinder = frames::rawParcelBytes(parcel.get());
    AIBinder_decStrong(local);
    // Requests to the callback: plain, and a call out with a binder of the fake's first.
    Bytes plain = header;
    put32(&plain, 11);
    Bytes calling = header;
    const auto at = static_cast<uint32_t>(calling.size());
    calling.resize(calling.size() + 8);

    const std::string self = std::string(frames::kSelfPidMark) + "0123456789abcdef";
    using Objects = std::vector<frames::Object>;
    const Objects own{{offset, frames::kSenderOwned, 9, {}}};
    const Objects back{{offset, frames::kReceiverOwned, mark, {}}};
    const Objects never{{offset, frames::kReceiverOwned, 9, {}}};
    const Objects service{{offset, frames::kReceiverPublished, 0, "x.sock"}};
    const Objects fake{{at, frames::kSenderOwned, 0x33, {}}};

    const Bytes ok = frames::reply(STATUS_OK, body);
    for (const Bytes& stream : {
             ok,
             frames::reply(STATUS_OK, {}),
             frames::reply(STATUS_BAD_TYPE, {}),
             frames::frame(frames::kReply, failedWithBytes),
             frames::reply(STATUS_OK, withBinder, own, self),
             frames::reply(STATUS_OK, withBinder, back),
             frames::reply(STATUS_OK, withBinder, never),
             frames::reply(STATUS_OK, withBinder, own, "@obj-1-00"),
             // A third process's object, of pid 1 and of one gone, and services of others.
             frames::reply(STATUS_OK, withBinder,
                           {{offset, frames::kThirdOwned, 0x44, "@obj-1-0123456789abcdef"}}),
             frames::reply(STATUS_OK, withBinder,
                           {{offset, frames::kThirdOwned, 0x44, "@obj-999999999-00"}}),
             frames::reply(STATUS_OK, withBinder, {{offset, frames::kThirdOwned, 0x44, self}}),
             frames::reply(STATUS_OK, withBinder, {{offset, frames::kThirdPublished, 1, "x.sock"}}),
             frames::reply(STATUS_OK, withBinder,
                           {{offset, frames::kThirdPublished, 999999999, "x.sock"}}),
         }) {
        Bytes input{0};
        append(&input, stream);
        out.push_back(input);
    }
    // Calls nested in the client's before its reply: to the callback, to objects it never
    // had, one-way, with objects, the callback handing itself out, and what ends the call.
    for (std::initializer_list<Bytes> stream : {
             std::initializer_list<Bytes>{frames::transaction(call, 0, plain, mark), ok},
             {frames::transaction(call, 0, body), frames::transaction(call, 0, plain, 0x77), ok},
             {frames::transaction(call, FLAG_ONEWAY, plain, mark), ok},
             {frames::transaction(call, 0, withBinder, mark, own, self),
              frames::transaction(call, 0, withBinder, mark, service),
              frames::transaction(frames::kHandOutCode, 0, plain, mark), ok},
             {frames::transaction(frames::kPingTransaction, 0, {}, mark),
              frames::transaction(frames::kDescriptorTransaction, 0, {}, mark),
              frames::transaction(call, 0, withBinder, mark, back), frames::dump(0, {"a"}), ok},
         }) {
        Bytes input{0};
        for (const Bytes& f : stream) append(&input, f);
        out.push_back(input);
    }
    // Service calls nested in the client's: this process publishes nothing, so a well-formed
    // name reaches nothing; a malformed one, or a one-way one, breaks the link.
    auto serviceCall = [](const std::string& name, const Bytes& transaction) {
        Bytes payload;
        frames::put32(&payload, static_cast<uint32_t>(name.size()));
        payload.insert(payload.end(), name.begin(), name.end());
        payload.insert(payload.end(), transaction.begin() + frames::kHeaderSize, transaction.end());
        return frames::frame(frames::kServiceCall, payload);
    };
    for (std::initializer_list<Bytes> stream : {
             std::initializer_list<Bytes>{
                 serviceCall("quelt.fuzz.service.sock", frames::transaction(call, 0, plain)), ok},
             {serviceCall("a/b.sock", frames::transaction(call, 0, plain)), ok},
             {serviceCall("a.sock", frames::transaction(call, FLAG_ONEWAY, plain)), ok},
         }) {
        Bytes input{0};
        for (const Bytes& f : stream) append(&input, f);
        out.push_back(input);
    }
    // The callback calls back into the fake, which answers; calls the callback again from
    // inside that call; breaks off; and answers with a failure carrying bytes.
    for (std::initializer_list<Bytes> stream : {
             std::initializer_list<Bytes>{
                 frames::transaction(callOut, 0, calling, mark, fake, self), ok, ok},
             {frames::transaction(callOut, 0, calling, mark, fake, self),
              frames::transaction(callOut, 0, calling, mark, fake, self),
              frames::reply(STATUS_OK, withBinder, back), frames::reply(STATUS_BAD_VALUE, {}), ok},
             {frames::transaction(callOut, 0, calling, mark, fake, self),
              frames::transaction(call, FLAG_ONEWAY, plain, mark), ok},
             {frames::transaction(callOut, 0, calling, mark, fake, self),
              frames::frame(frames::kReply, failedWithBytes), ok},
         }) {
        Bytes input{0};
        for (const Bytes& f : stream) append(&input, f);
        out.push_back(input);
    }
    // What ends the stream after a call nested in the client's: each way a frame head can be
    // wrong.
    for (const Bytes& head : frames::brokenHeads()) {
        Bytes input{0};
        append(&input, frames::transaction(call, 0, plain, mark));
        append(&input, head);
        append(&input, ok);
        out.push_back(input);
    }
    Bytes descriptor{1};
    append(&descriptor, descriptorReply());
    out.push_back(descriptor);
    frames::Script script;
    script.call(call).exported().objects({{1, 0, 2}, {3, 1, 0}}, 0).parcel(true, {});
    script.call(call).exported().objects({{2, 0, 1}}).parcel(true, {1, 2, 3, 4});
    script.u8(1).u32(0).objects({{1, 2, 5}}, 0).parcel(false, {1, 2, 3, 4, 5});
    script.u8(3).u8(3).u8(0xff).u8(0).u8(1);
    Bytes scripted{2};
    append(&scripted, script.bytes);
    out.push_back(scripted);
    // A chain through the callback until the depth limit, then replies all the way back.
    frames::Script chain;
    for (int i = 0; i < binder_host::ipc::kMaxNestedCalls + 2; ++i) {
        chain.call(callOut).exported().objects({{1, 0, 0x40}}, 0).parcel(true, {});
    }
    for (int i = 0; i < binder_host::ipc::kMaxNestedCalls + 2; ++i) {
        chain.okReply().objects({}).parcel(false, {});
    }
    Bytes chained{2};
    append(&chained, chain.bytes);
    out.push_back(chained);
    // Bent sections in replies: overlapping, cut, too many, full, a bad endpoint name.
    for (uint8_t how : {3, 4, 5, 6, 7, 15}) {
        frames::Script bent;
        bent.okReply().objects({{2, 0, 1}, {1, 1, 7}}, 0, how).parcel(false, {});
        Bytes input{2};
        append(&input, bent.bytes);
        out.push_back(input);
    }
    return out;
}

}  // namespace quelt_fuzz
