// The client side of the ipc layer, fed arbitrary reply streams.
//
// A fake service in this process listens where the runtime looks for an instance. For each
// input the client looks the instance up, associates a class (the descriptor query) and
// makes one call; the fake answers either the descriptor query (mode bit 0) or the call
// with the input's bytes, then hangs up that connection.
//
// Input: u8 mode, then the reply stream.
//
// Invariants:
//  - the call returns (no hang) with STATUS_OK or a negative status;
//  - the outcome is what the stream's framing gives: a whole, well-formed reply frame gives
//    its status, and on STATUS_OK a reply parcel at position 0 holding exactly its bytes;
//    a stream that ends early fails the call and leaves the binder alive (the fake's process
//    lives); anything else that is not a reply frame fails the call too;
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
// Inputs of the committed corpus carry this descriptor byte for byte; another name would
// make them inputs that fail the descriptor check and reach nothing behind it.
const char kDescriptor[] = "quelt.fuzz.TransportClient";

binder_status_t neverCalled(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    FUZZ_CHECK(!"a remote binder's class never serves a call");
    return STATUS_UNKNOWN_TRANSACTION;
}

// The fake's answers for one round; set before the client connects.
struct Round {
    std::mutex mu;
    Bytes reply;
    bool fuzzDescriptor = false;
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

// Each connection on a thread of its own: the call connection, on which the descriptor
// query and the call arrive, and on kernels without pidfds a watch connection that carries
// nothing and ends when the binder is released.
void serveConnection(int call) {
    static const Bytes proper = descriptorReply();
    for (;;) {
        uint8_t header[frames::kHeaderSize];
        if (!readExact(call, header, sizeof header)) break;
        const uint32_t length = frames::get32(header + 8);
        FUZZ_CHECK(length <= 1 << 21);  // the client sends what it can marshal
        Bytes payload(length);
        if (!readExact(call, payload.data(), payload.size())) break;
        const bool descriptor =
            length >= 4 && frames::get32(payload.data()) == frames::kDescriptorTransaction;
        Round& r = round();
        std::lock_guard<std::mutex> lock(r.mu);
        if (descriptor && !r.fuzzDescriptor) {
            writeAll(call, proper.data(), proper.size());
            continue;
        }
        writeAll(call, r.reply.data(), r.reply.size());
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
        return made;
    }();
    return *s;
}

// Both ends close their descriptors on threads of their own (the fake's, the runtime's
// watcher), so counts are taken once they have settled. The first round leaves what the
// runtime keeps for the process (its watcher's epoll instance among them); the count after
// it is the baseline that every later round must come back to.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    quelt_fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    const Bytes stream = in.rest();
    {
        Round& r = round();
        std::lock_guard<std::mutex> lock(r.mu);
        r.reply = stream;
        r.fuzzDescriptor = (mode & 1) != 0;
    }
    const frames::ReplyOutcome want = frames::expectReply(stream);

    AIBinder* binder = AServiceManager_checkService(kInstance);
    FUZZ_CHECK(binder != nullptr);
    FUZZ_CHECK(AIBinder_isRemote(binder));
    const bool associated = AIBinder_associateClass(binder, s.clazz);

    if ((mode & 1) != 0) {
        bool named = false;
        if (want.status == STATUS_OK && !want.trailingAmbiguous) {
            AParcel* parcel = AParcel_create();
            FUZZ_CHECK(AParcel_unmarshal(parcel, want.body.data(), want.body.size()) == STATUS_OK);
            AParcel_setDataPosition(parcel, 0);
            std::string text;
            auto allocator = [](void* out, int32_t length, char** buffer) {
                if (length < 1) return false;
                auto* str = static_cast<std::string*>(out);
                str->resize(static_cast<size_t>(length) - 1);
                *buffer = &(*str)[0];
                return true;
            };
            named =
                AParcel_readString(parcel, &text, allocator) == STATUS_OK && text == kDescriptor;
            AParcel_delete(parcel);
        }
        if (!want.trailingAmbiguous)
            FUZZ_CHECK_MSG(associated == named, "associated %d, the reply names the class: %d",
                           associated, named);
        AIBinder_decStrong(binder);
        expectNoDescriptorLeft();
        return 0;
    }

    FUZZ_CHECK(associated);
    AParcel* request = nullptr;
    FUZZ_CHECK(AIBinder_prepareTransaction(binder, &request) == STATUS_OK);
    FUZZ_CHECK(AParcel_writeInt32(request, 7) == STATUS_OK);
    AParcel* reply = nullptr;
    const binder_status_t status =
        AIBinder_transact(binder, FIRST_CALL_TRANSACTION, &request, &reply, 0);

    FUZZ_CHECK_MSG(status <= STATUS_OK, "a peer's status %d reached the caller as it was", status);
    FUZZ_CHECK((status == STATUS_OK) == (reply != nullptr));
    const bool matches = status == want.status;
    const bool matchesTrailing = want.trailingAmbiguous && status == want.statusIfTrailingUnseen;
    FUZZ_CHECK_MSG(matches || matchesTrailing, "status %d, the stream gives %d", status,
                   want.status);
    if (status == STATUS_OK) {
        const Bytes& body = matches ? want.body : want.bodyIfTrailingUnseen;
        FUZZ_CHECK(AParcel_getDataPosition(reply) == 0);
        FUZZ_CHECK_MSG(AParcel_getDataSize(reply) == static_cast<int32_t>(body.size()),
                       "reply of %d bytes, frame carries %zu", AParcel_getDataSize(reply),
                       body.size());
        FUZZ_CHECK(quelt_test::parcelBytes(reply) == body);
    }
    FUZZ_CHECK_MSG(AIBinder_isAlive(binder), "status %d killed a binder whose service lives",
                   status);
    AParcel_delete(reply);
    AIBinder_decStrong(binder);
    expectNoDescriptorLeft();
    return 0;
}

namespace quelt_fuzz {

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    Bytes body;
    put32(&body, 42);
    for (const Bytes& stream :
         {frames::reply(STATUS_OK, body), frames::reply(STATUS_OK, {}),
          frames::reply(STATUS_BAD_TYPE, {}), frames::reply(STATUS_UNKNOWN_TRANSACTION, body)}) {
        Bytes input{0};
        append(&input, stream);
        out.push_back(input);
    }
    Bytes descriptor{1};
    append(&descriptor, descriptorReply());
    out.push_back(descriptor);
    return out;
}

}  // namespace quelt_fuzz
