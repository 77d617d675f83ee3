// Object entries from a peer that does not follow the protocol, written by hand on a raw
// socket: every malformed or unauthorised entry fails its frame cleanly (an error reply or a
// dropped connection), the service goes on serving, and nothing is left behind.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_support.h"
#include "object_calls.h"
#include "probe_protocol.h"
#include "raw_frames.h"

using namespace ipc_test;

namespace {

// The runtime's bound on objects in one parcel; one more must fail.
constexpr size_t kMaxObjectsPerParcel = 1024;
// Stands for the token the child learns only once it runs; patched into the frames there.
constexpr uint64_t kChildToken = 0xc4c4c4c4c4c4c4c4ull;
// Bound on one wait of the child for a reply: only a hang comes near it.
constexpr int kReplyWaitMillis = 10000;
constexpr size_t kReplyBuffer = 64 * 1024;
// Room for the largest reply a test here asks for.
constexpr size_t kMaxReply = 1100 * 1024;

// A request parcel of the probe interface: its header, then `places` empty 8-byte places
// for objects. *headerSize is where the first place begins.
std::vector<uint8_t> probeParcel(size_t places, uint32_t* headerSize) {
    ndk::SpAIBinder local(AIBinder_new(probeClass(), nullptr));
    AParcel* in = nullptr;
    EXPECT_EQ(AIBinder_prepareTransaction(local.get(), &in), STATUS_OK);
    const int32_t size = AParcel_getDataSize(in);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    EXPECT_EQ(AParcel_marshal(in, bytes.data(), 0, bytes.size()), STATUS_OK);
    AParcel_delete(in);
    *headerSize = static_cast<uint32_t>(size);
    bytes.resize(bytes.size() + 8 * places, 0);
    return bytes;
}

// The token of the first object of a reply payload (status, object section, parcel); false
// when that is not one the sender owns.
bool firstObject(const uint8_t* p, size_t n, uint64_t* token) {
    if (n < 8 || get32(p + 4) == 0 || n < 8 + 16) return false;
    if (get32(p + 8 + 4) != kSenderOwned) return false;
    *token = get64(p + 8 + 8);
    return true;
}

class HostileObjectsTest : public ObjectsFixture {
  protected:
    // A call of `code` (no arguments) on the raw socket; the first object of its reply.
    bool rawObjectFrom(transaction_code_t code, uint64_t* token) {
        uint32_t header = 0;
        const std::vector<uint8_t> bytes =
            rawTransaction(code, 0, 0, objectSection({}), probeParcel(0, &header));
        const int fd = rawConnect(socketPath().c_str());
        if (fd < 0) return false;
        std::vector<uint8_t> buf(kReplyBuffer);
        size_t length = 0;
        int32_t status = -1;
        const bool sent = sendAll(fd, bytes.data(), bytes.size());
        const Answer a =
            sent ? readReply(fd, buf.data(), buf.size(), &length, &status, kReplyWaitMillis)
                 : Answer::kBroken;
        close(fd);
        EXPECT_EQ(a, Answer::kOkReply) << answerName(a) << " status " << status;
        return a == Answer::kOkReply && firstObject(buf.data(), length, token);
    }
};

struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;  // the control cases; every other one must be refused
};

TEST_F(HostileObjectsTest, MalformedAndForeignEntriesFailCleanly) {
    serve({"--threads", "1"});
    // The long-lived object's token, handed to this process over a raw connection: this
    // process holds it, and the child that plays the hostile peer does not.
    uint64_t keeper = 0;
    ASSERT_TRUE(rawObjectFrom(probe::kKeeper, &keeper));
    uint32_t at = 0;
    const std::vector<uint8_t> one = probeParcel(1, &at);
    const std::vector<uint8_t> two = probeParcel(2, &at);
    const std::vector<uint8_t> section = objectSection({{at, kReceiverOwned, keeper}});

    // The frame this process would send for the object it holds: accepted, and the service
    // finds its own object in it.
    {
        const std::vector<uint8_t> ok = rawTransaction(probe::kDescribe, 0, 0, section, one);
        const int fd = rawConnect(socketPath().c_str());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, ok.data(), ok.size()));
        std::vector<uint8_t> buf(kReplyBuffer);
        size_t length = 0;
        int32_t status = -1;
        ASSERT_EQ(readReply(fd, buf.data(), buf.size(), &length, &status, kReplyWaitMillis),
                  Answer::kOkReply)
            << status;
        close(fd);
        ASSERT_GE(length, 8u + 8u);
        EXPECT_EQ(get32(buf.data() + 4), 0u);   // no objects in the answer
        EXPECT_EQ(get32(buf.data() + 8), 0u);   // not remote: its own object
        EXPECT_EQ(get32(buf.data() + 12), 1u);  // without user data
    }
    ASSERT_EQ(liveCounted(), 0);
    expectEchoWorks(probe_.get());
    // The service may not have taken the end of the raw connection above yet.
    const int baseline = settledFdCount(service_->pid());

    const std::string tooLong(65, '@');
    const std::string empty;
    const std::string slash = "../quelt.test.IProbe%2Fdefault.sock";
    const std::string withNul("@obj-1\0-x", 9);
    const Object mine{at, kReceiverOwned, kChildToken};
    const Object mineSecond{at + 8, kReceiverOwned, kChildToken};
    const Object sender{at, kSenderOwned, 0x1111222233334444ull};
    const Object senderSecond{at + 8, kSenderOwned, 0x1111222233334444ull};
    std::vector<Object> tooMany;
    for (size_t i = 0; i <= kMaxObjectsPerParcel; ++i) {
        tooMany.push_back({at + static_cast<uint32_t>(8 * i), kReceiverOwned, kChildToken});
    }
    uint32_t ignored = 0;
    const std::vector<uint8_t> manyPlaces = probeParcel(tooMany.size(), &ignored);
    auto describe = [&](const std::vector<uint8_t>& objects, const std::vector<uint8_t>& parcel) {
        return rawTransaction(probe::kDescribe, 0, 0, objects, parcel);
    };
    const std::vector<Case> cases = {
        {"its own counted object (control)", describe(objectSection({mine}), one), true},
        {"bogus token", describe(objectSection({{at, kReceiverOwned, 0x0123456789abcdefull}}), one),
         false},
        {"token given to another process", describe(section, one), false},
        {"a call aimed at a token given to another process",
         rawTransaction(probe::kIdentity, 0, keeper, objectSection({}), probeParcel(0, &ignored)),
         false},
        {"a call aimed at a bogus token",
         rawTransaction(probe::kIdentity, 0, 0x0123456789abcdefull, objectSection({}),
                        probeParcel(0, &ignored)),
         false},
        {"the same entry twice", describe(objectSection({mine, mine}), two), false},
        {"a good entry, then a bogus one",
         describe(objectSection({mine, {at + 8, kReceiverOwned, 0x42}}), two), false},
        {"offset past the parcel",
         describe(objectSection({{at + 8, kReceiverOwned, kChildToken}}), one), false},
        {"offset far past the parcel",
         describe(objectSection({{0xfffffff8u, kReceiverOwned, kChildToken}}), one), false},
        {"unaligned offset", describe(objectSection({{at + 2, kReceiverOwned, kChildToken}}), two),
         false},
        {"overlapping entries",
         describe(objectSection({mine, {at + 4, kReceiverOwned, kChildToken}}), two), false},
        {"entries out of order", describe(objectSection({mineSecond, mine}), two), false},
        {"one entry more than a parcel may hold", describe(objectSection(tooMany), manyPlaces),
         false},
        {"count beyond the entries", describe(objectSection({mine}, nullptr, 5), one), false},
        {"count of four billion", describe(objectSection({mine}, nullptr, 0xffffffffu), one),
         false},
        {"kind zero", describe(objectSection({{at, 0, kChildToken}}), one), false},
        {"unknown kind", describe(objectSection({{at, 3, kChildToken}}), one), false},
        {"sender's object without an endpoint", describe(objectSection({sender}), one), false},
        {"empty endpoint", describe(objectSection({sender}, &empty), one), false},
        {"endpoint too long", describe(objectSection({sender}, &tooLong), one), false},
        {"endpoint outside the runtime directory", describe(objectSection({sender}, &slash), one),
         false},
        {"endpoint with a zero byte", describe(objectSection({sender}, &withNul), one), false},
        {"a good entry, then a sender's object with a bad endpoint",
         describe(objectSection({mine, senderSecond}, &slash), two), false},
    };

    // The hostile peer is a child of this process, so that its death shows whether the
    // service kept any reference for it. It makes system calls only, on bytes built here.
    auto* answers =
        static_cast<Answer*>(mmap(nullptr, sizeof(Answer) * cases.size(), PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(answers, MAP_FAILED);
    for (size_t i = 0; i < cases.size(); ++i) answers[i] = Answer::kNotRun;
    std::vector<std::vector<uint8_t>> frames;
    for (const Case& c : cases) frames.push_back(c.bytes);
    const std::vector<uint8_t> getCounted =
        rawTransaction(probe::kCounted, 0, 0, objectSection({}), probeParcel(0, &ignored));
    std::vector<uint8_t> buf(kReplyBuffer);
    const std::string path = socketPath();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds its counted object on this connection's token until it exits.
        const int fd = rawConnect(path.c_str());
        size_t length = 0;
        int32_t status = -1;
        uint64_t token = 0;
        if (fd < 0 || !sendAll(fd, getCounted.data(), getCounted.size()) ||
            readReply(fd, buf.data(), buf.size(), &length, &status, kReplyWaitMillis) !=
                Answer::kOkReply ||
            !firstObject(buf.data(), length, &token)) {
            _exit(3);
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            std::vector<uint8_t>& f = frames[i];
            for (size_t j = 0; j + 8 <= f.size(); ++j) {
                if (get64(&f[j]) == kChildToken) memcpy(&f[j], &token, 8);
            }
            const int c = rawConnect(path.c_str());
            if (c < 0) _exit(4);
            answers[i] = sendAll(c, f.data(), f.size())
                             ? readReply(c, buf.data(), buf.size(), &length, &status,
                                         kReplyWaitMillis)
                             : Answer::kDropped;  // hung up on while it still sent
            close(c);
        }
        close(fd);
        _exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "wait status " << wstatus;

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Answer a = answers[i];
        if (cases[i].accepted) {
            EXPECT_EQ(a, Answer::kOkReply) << answerName(a);
        } else {
            EXPECT_TRUE(a == Answer::kErrorReply || a == Answer::kDropped) << answerName(a);
        }
    }
    munmap(answers, sizeof(Answer) * cases.size());

    // The service serves on; the child's object went with the child, and so did every
    // descriptor it cost.
    expectEchoWorks(probe_.get());
    EXPECT_TRUE(eventually([&] { return liveCounted() == 0; })) << liveCounted();
    EXPECT_TRUE(eventually([&] { return openFdCount(service_->pid()) <= baseline; }))
        << openFdCount(service_->pid()) << " descriptors, " << baseline << " before";
}

// The service lets go of this process's object as its reply goes; a reply too large for the
// socket goes in pieces as this process reads it, and the release waits for its last byte. A
// release read first would have the object dropped here before the reply that names it is in.
TEST_F(HostileObjectsTest, AReleaseWaitsForTheWholeReplyItFollows) {
    serve();
    // This process as the object's owner, with an endpoint of its own making: its datagram
    // socket is where the service's release comes.
    const std::string dir = socketPath().substr(0, socketPath().rfind('/'));
    const std::string endpoint = "@obj-" + std::to_string(getpid()) + "-00000000cafe0001";
    const std::string ctl = dir + "/" + endpoint + ".ctl";
    const int releases = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(releases, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(ctl.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, ctl.c_str(), ctl.size() + 1);
    ASSERT_EQ(bind(releases, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    constexpr uint64_t kToken = 0x7e57000000000001ull;
    constexpr int32_t kReplyText = 900000;  // several times what the socket holds
    uint32_t at = 0;
    std::vector<uint8_t> parcel = probeParcel(1, &at);
    put32(&parcel, static_cast<uint32_t>(kReplyText));
    const std::vector<uint8_t> request = quelt_wire::transaction(
        probe::kBinderBack, 0, parcel, 0, {{at, kSenderOwned, kToken}}, endpoint);
    const int fd = rawConnect(socketPath().c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, request.data(), request.size()));

    // The reply waits unread: no release comes meanwhile.
    pollfd p{releases, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "a release came before its reply was read";
    std::vector<uint8_t> buf(kMaxReply);
    size_t length = 0;
    int32_t status = -1;
    EXPECT_EQ(readReply(fd, buf.data(), buf.size(), &length, &status, kReplyWaitMillis),
              Answer::kOkReply)
        << status;
    // Then it comes, for the one reference counted.
    ASSERT_EQ(poll(&p, 1, kReplyWaitMillis), 1) << "no release after the reply";
    uint8_t datagram[64];
    const ssize_t n = recv(releases, datagram, sizeof datagram, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(binder_host::ipc::kReleaseSize));
    EXPECT_EQ(get32(datagram), binder_host::ipc::kReleaseMagic);
    EXPECT_EQ(get64(datagram + 4), kToken);
    EXPECT_EQ(get64(datagram + 12), 1u);
    close(fd);
    close(releases);
    unlink(ctl.c_str());
    expectEchoWorks(probe_.get());
}

}  // namespace
