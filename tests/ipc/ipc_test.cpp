// Remote binders between processes: a service child on a private runtime directory, called
// from this process.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <test_support/parcels.h>

#include "ipc_test_support.h"
#include "probe_protocol.h"
#include "raw_frames.h"

using namespace ipc_test;

namespace {

binder_status_t answerNothing(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

constexpr size_t kTransactionLimit = size_t{1} << 20;

class IpcTest : public ProbeServiceTest {
  protected:
    int64_t served() {
        ndk::ScopedAParcel reply;
        int64_t count = -1;
        EXPECT_EQ(callProbe(probe_.get(), probe::kServed, nullptr, &reply), STATUS_OK);
        if (reply.get() != nullptr) {
            EXPECT_EQ(AParcel_readInt64(reply.get(), &count), STATUS_OK);
        }
        return count;
    }
};

TEST_F(IpcTest, RemoteBinderOfAnotherProcess) {
    serve();
    EXPECT_TRUE(AIBinder_isRemote(probe_.get()));
    EXPECT_TRUE(AIBinder_isAlive(probe_.get()));
    EXPECT_EQ(AIBinder_getUserData(probe_.get()), nullptr);
    EXPECT_EQ(AIBinder_ping(probe_.get()), STATUS_OK);
    expectEchoWorks(probe_.get());

    // The descriptor query crosses too: a class of another descriptor does not fit.
    static const AIBinder_Class* other =
        AIBinder_Class_define("quelt.test.IOther", nullptr, nullptr, answerNothing);
    ndk::SpAIBinder fresh(AServiceManager_checkService(probe::kInstance));
    ASSERT_NE(fresh.get(), nullptr);
    EXPECT_FALSE(AIBinder_associateClass(fresh.get(), other));
    EXPECT_TRUE(AIBinder_associateClass(fresh.get(), probeClass()));
}

TEST_F(IpcTest, InterfaceHeaderIsCheckedByTheService) {
    serve();
    static const AIBinder_Class* other =
        AIBinder_Class_define("quelt.test.IOther", nullptr, nullptr, answerNothing);
    ndk::SpAIBinder local(AIBinder_new(other, nullptr));
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(local.get(), &in), STATUS_OK);
    AParcel_writeInt32(in, 1);
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(probe_.get(), probe::kEcho, &in, &out, 0), STATUS_BAD_TYPE);
    EXPECT_EQ(out, nullptr);
    expectEchoWorks(probe_.get());
}

TEST_F(IpcTest, StatusesAndRepliesCross) {
    serve();
    const binder_status_t statuses[] = {STATUS_UNKNOWN_TRANSACTION, STATUS_BAD_VALUE,
                                        STATUS_PERMISSION_DENIED, STATUS_UNEXPECTED_NULL, -1000};
    for (binder_status_t status : statuses) {
        SCOPED_TRACE(status);
        ndk::ScopedAParcel reply;
        EXPECT_EQ(callProbe(
                      probe_.get(), probe::kFail,
                      [&](AParcel* in) { AParcel_writeInt32(in, status); }, &reply),
                  status);
        EXPECT_EQ(reply.get(), nullptr);
    }
    // A code the probe does not know.
    EXPECT_EQ(callProbe(probe_.get(), 999), STATUS_UNKNOWN_TRANSACTION);
}

TEST_F(IpcTest, CallingIdentityIsThePeers) {
    serve();
    expectCallerIsThisProcess(probe_.get());
    // Outside a call this process answers for itself.
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
}

TEST_F(IpcTest, DumpWritesStraightToTheCallersDescriptor) {
    serve();
    const char* args[] = {"-a", "two words"};
    EXPECT_EQ(readDump(probe_.get(), args, 2), "probe dump pid " + std::to_string(service_->pid()) +
                                                   " uid " + std::to_string(getuid()) +
                                                   ": -a two words\n");

    // A reader that went away fails the dump, not the service.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    EXPECT_NE(AIBinder_dump(probe_.get(), fds[1], args, 2), STATUS_OK);
    close(fds[1]);
    expectEchoWorks(probe_.get());

    const char* withNull[] = {"x", nullptr};
    EXPECT_EQ(AIBinder_dump(probe_.get(), 1, withNull, 2), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_dump(probe_.get(), 1, nullptr, 0), STATUS_OK);
}

TEST_F(IpcTest, OversizedParcelsAreNotSent) {
    serve();
    const int64_t before = served();

    // A request just over the limit fails here, and the service never sees it.
    EXPECT_EQ(callProbe(probe_.get(), probe::kEcho,
                        [](AParcel* in) {
                            AParcel_writeInt32(in, 1);
                            ndk::AParcel_writeData(in, std::string(kTransactionLimit, 'x'));
                        }),
              STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(served(), before + 1);  // only the count query itself

    // Near the limit a request and its reply both cross.
    int32_t value = 0;
    std::string text;
    const std::string big(kTransactionLimit - 256, 'b');
    ASSERT_EQ(echo(probe_.get(), 9, big, &value, &text), STATUS_OK);
    EXPECT_EQ(text, big);

    // Replies: the service refuses to send what cannot cross, and stays usable.
    EXPECT_EQ(callProbe(probe_.get(), probe::kBigReply,
                        [](AParcel* in) {
                            AParcel_writeInt32(in, static_cast<int32_t>(kTransactionLimit));
                        }),
              STATUS_FAILED_TRANSACTION);
    expectEchoWorks(probe_.get());
}

TEST_F(IpcTest, LargeRequestsAndRepliesCrossByteForByte) {
    serve();
    // Around the size from which parcel bytes are read in place on either side, and far
    // beyond it. The pattern differs with the size too: parcels are reused with their
    // buffers, and bytes left out of a copy must not happen to be there from an earlier call.
    const size_t sizes[] = {65536 - 64, 65536 + 64, 300001, kTransactionLimit - 256};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>('a' + (i * 7 + i / 251 + size) % 26);
        int32_t value = 0;
        std::string back;
        ASSERT_EQ(echo(probe_.get(), static_cast<int32_t>(size), text, &value, &back), STATUS_OK);
        EXPECT_EQ(value, static_cast<int32_t>(size));
        EXPECT_TRUE(back == text) << "the echo differs";
    }
    expectEchoWorks(probe_.get());
}

// Large replies on more connections at once than the service widens the send buffers of:
// those past the bound go out in parts behind waits for room, the others whole, and the
// connections the client's pool does not keep end and give their widened buffers back.
TEST_F(IpcTest, LargeRepliesToManyConnectionsAtOnceCrossByteForByte) {
    serve({"--threads", "8"});
    constexpr int kThreads = 40;
    constexpr int kRounds = 3;
    std::atomic<int> failures{0};
    std::atomic<int> mismatches{0};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const size_t size = 200000 + static_cast<size_t>(t) * 4099 + round;
                std::string text(size, '\0');
                for (size_t i = 0; i < size; ++i) {
                    text[i] = static_cast<char>('a' + (i * 5 + i / 509 + t + round) % 26);
                }
                int32_t value = 0;
                std::string back;
                if (echo(probe_.get(), t, text, &value, &back) != STATUS_OK) {
                    ++failures;
                } else if (value != t || back != text) {
                    ++mismatches;
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    expectEchoWorks(probe_.get());
}

TEST_F(IpcTest, OnewayReturnsOnceSent) {
    serve();
    // A one-way call into a call that blocks returns at once; a two-way one could not.
    auto oneway = std::async(std::launch::async, [&] {
        return callProbe(probe_.get(), probe::kBlock, nullptr, nullptr, FLAG_ONEWAY);
    });
    ASSERT_EQ(oneway.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(oneway.get(), STATUS_OK);
    EXPECT_TRUE(eventually([&] { return probeInt(probe_.get(), probe::kBlockedCount) == 1; }));
    ASSERT_EQ(callProbe(probe_.get(), probe::kRelease), STATUS_OK);

    int64_t sum = 0;
    for (int32_t i = 1; i <= 100; ++i) {
        sum += i;
        ASSERT_EQ(callProbe(
                      probe_.get(), probe::kNote, [&](AParcel* in) { AParcel_writeInt32(in, i); },
                      nullptr, FLAG_ONEWAY),
                  STATUS_OK);
    }
    int32_t count = 0;
    int64_t got = 0;
    EXPECT_TRUE(eventually([&] {
        ndk::ScopedAParcel reply;
        if (callProbe(probe_.get(), probe::kNotes, nullptr, &reply) != STATUS_OK) return false;
        AParcel_readInt32(reply.get(), &count);
        AParcel_readInt64(reply.get(), &got);
        return count == 100;
    }));
    EXPECT_EQ(got, sum);
}

TEST_F(IpcTest, SixteenThreadsGetTheirOwnReplies) {
    serve();
    constexpr int kThreads = 16;
    constexpr int kCalls = 300;
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const int32_t value = t * 100000 + i;
                const std::string text = "thread " + std::to_string(t) + " call " +
                                         std::to_string(i) + std::string(i % 97, '.');
                int32_t gotValue = 0;
                std::string gotText;
                if (echo(probe_.get(), value, text, &gotValue, &gotText) != STATUS_OK) {
                    ++failures;
                } else if (gotValue != value || gotText != text) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(IpcTest, CallsRunInParallelOnThePoolsThreads) {
    // Three started threads plus the joined main thread: four calls can be inside at once,
    // and each rendezvous call returns only when all four are.
    serve({"--threads", "3"});
    constexpr int kCallers = 4;
    std::vector<std::future<int32_t>> calls;
    for (int i = 0; i < kCallers; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            ndk::ScopedAParcel reply;
            int32_t met = -1;
            if (callProbe(
                    probe_.get(), probe::kRendezvous,
                    [](AParcel* in) { AParcel_writeInt32(in, kCallers); }, &reply) == STATUS_OK) {
                AParcel_readInt32(reply.get(), &met);
            }
            return met;
        }));
    }
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(kHangLimit + kHangLimit), std::future_status::ready);
        EXPECT_EQ(call.get(), 1);
    }
}

TEST_F(IpcTest, SlowCallDoesNotStallOtherConnections) {
    serve({"--threads", "1"});
    auto blocked =
        std::async(std::launch::async, [&] { return probeInt(probe_.get(), probe::kBlock); });
    ASSERT_TRUE(eventually([&] { return probeInt(probe_.get(), probe::kBlockedCount) == 1; }));
    ndk::SpAIBinder other(AServiceManager_checkService(probe::kInstance));
    ASSERT_TRUE(AIBinder_associateClass(other.get(), probeClass()));
    expectEchoWorks(other.get());
    ASSERT_EQ(callProbe(probe_.get(), probe::kRelease), STATUS_OK);
    ASSERT_EQ(blocked.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 1);
}

TEST_F(IpcTest, JoinedMainThreadAloneIsAService) {
    serve({"--threads", "0"});
    expectEchoWorks(probe_.get());
    ndk::SpAIBinder other(AServiceManager_checkService(probe::kInstance));
    ASSERT_TRUE(AIBinder_associateClass(other.get(), probeClass()));
    expectEchoWorks(other.get());
    expectEchoWorks(probe_.get());
}

TEST_F(IpcTest, ServiceKilledDuringABlockedCall) {
    serve();
    DeathCount deaths;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathCount::onDied));
    ASSERT_EQ(AIBinder_linkToDeath(probe_.get(), recipient.get(), &deaths), STATUS_OK);

    auto blocked =
        std::async(std::launch::async, [&] { return callProbe(probe_.get(), probe::kBlock); });
    ASSERT_TRUE(eventually([&] { return probeInt(probe_.get(), probe::kBlockedCount) == 1; }));
    service_->kill(SIGKILL);

    ASSERT_EQ(blocked.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(blocked.get(), STATUS_DEAD_OBJECT);
    EXPECT_TRUE(deaths.waitForCalls(1));
    EXPECT_FALSE(AIBinder_isAlive(probe_.get()));
    EXPECT_EQ(callProbe(probe_.get(), probe::kEcho), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_ping(probe_.get()), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_dump(probe_.get(), 1, nullptr, 0), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_linkToDeath(probe_.get(), recipient.get(), &deaths), STATUS_DEAD_OBJECT);
    EXPECT_EQ(deaths.count(), 1);
    EXPECT_EQ(AServiceManager_checkService(probe::kInstance), nullptr);
    EXPECT_FALSE(AServiceManager_isDeclared(probe::kInstance));
}

TEST_F(IpcTest, DeathIsNoticedWithoutACallInFlight) {
    serve();
    DeathCount deaths;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathCount::onDied));
    ASSERT_EQ(AIBinder_linkToDeath(probe_.get(), recipient.get(), &deaths), STATUS_OK);
    service_->kill(SIGTERM);
    EXPECT_TRUE(deaths.waitForCalls(1));
    EXPECT_FALSE(AIBinder_isAlive(probe_.get()));
    // Once, never again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(deaths.count(), 1);
}

TEST_F(IpcTest, ClientKilledMidCallCostsTheServiceNothing) {
    serve({"--threads", "2"});
    const int baseline = settledFdCount(service_->pid());
    ServiceProcess client({"--block-client", probe::kInstance});
    ASSERT_TRUE(eventually([&] { return probeInt(probe_.get(), probe::kBlockedCount) == 1; }));
    client.kill(SIGKILL);
    ASSERT_EQ(callProbe(probe_.get(), probe::kRelease), STATUS_OK);
    EXPECT_TRUE(eventually([&] { return probeInt(probe_.get(), probe::kBlockedCount) == 0; }));
    expectEchoWorks(probe_.get());
    // The dead client's connections are freed.
    EXPECT_TRUE(eventually([&] { return openFdCount(service_->pid()) == baseline; }))
        << openFdCount(service_->pid()) << " descriptors, " << baseline << " before";
}

TEST_F(IpcTest, RestartedServiceIsANewBinder) {
    serve();
    ndk::SpAIBinder first = probe_;
    service_->kill(SIGKILL);
    EXPECT_TRUE(eventually([&] { return !AIBinder_isAlive(first.get()); }));
    // The dead service's socket file is left behind; the new one replaces it.
    serve();
    EXPECT_EQ(callProbe(first.get(), probe::kEcho), STATUS_DEAD_OBJECT);
    expectEchoWorks(probe_.get());
}

// Descriptors above stdio in process `pid` (0: this one) that an exec would leak.
std::set<std::string> inheritable(pid_t pid) {
    const std::string base = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
    std::set<std::string> found;
    DIR* dir = opendir((base + "/fd").c_str());
    if (dir == nullptr) return {"cannot list " + base};
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        if (fd <= 2 || (pid == 0 && fd == own)) continue;
        std::ifstream info(base + "/fdinfo/" + e->d_name);
        std::string key;
        std::string flags;
        while (info >> key >> flags && key != "flags:") {
        }
        if (key != "flags:") continue;  // closed meanwhile
        if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) {
            char target[256] = {};
            readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            found.insert(std::string(e->d_name) + " -> " + target);
        }
    }
    closedir(dir);
    return found;
}

TEST_F(IpcTest, NoDescriptorSurvivesAnExec) {
    const std::set<std::string> before = inheritable(0);
    serve();
    // Every kind of descriptor the runtime makes: connections for calls and one-way calls,
    // the service's pidfd for death watching, a dump's descriptor passed over, and a
    // published instance.
    expectEchoWorks(probe_.get());
    ASSERT_EQ(callProbe(probe_.get(), probe::kNote, nullptr, nullptr, FLAG_ONEWAY), STATUS_OK);
    DeathCount deaths;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathCount::onDied));
    ASSERT_EQ(AIBinder_linkToDeath(probe_.get(), recipient.get(), &deaths), STATUS_OK);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(AIBinder_dump(probe_.get(), fds[1], nullptr, 0), STATUS_OK);
    static const AIBinder_Class* other =
        AIBinder_Class_define("quelt.test.IOther", nullptr, nullptr, answerNothing);
    ndk::SpAIBinder local(AIBinder_new(other, nullptr));
    ASSERT_EQ(AServiceManager_addService(local.get(), "quelt.test.IOther/exec"), EX_NONE);

    EXPECT_EQ(inheritable(0), before);
    // The service has only what it inherited from this process.
    EXPECT_EQ(inheritable(service_->pid()), before);
    close(fds[0]);
    close(fds[1]);
}

// Raw frames from a peer that does not follow the protocol.
class HostileFrameTest : public IpcTest {
  protected:
    int rawConnect() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath().c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }

    // A probe identity request written by hand: its reply carries the uid and pid the call
    // ran with.
    void identityRequest(std::vector<uint8_t>* out) {
        AParcel* in = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(probe_.get(), &in), STATUS_OK);
        const quelt_test::Bytes header = quelt_test::parcelBytes(in);
        AParcel_delete(in);
        *out = rawTransaction(probe::kIdentity, 0, 0, objectSection({}), header);
    }
};

TEST_F(HostileFrameTest, PeerBreakingTheProtocolLosesOnlyItsConnection) {
    // One serving thread: a frame that held it up would stall every later case.
    serve({"--threads", "0"});
    const int baseline = settledFdCount(service_->pid());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int fdsToPass;
    };
    // Dump payloads: the target (0: the published binder), then the arguments.
    const std::vector<uint8_t> dumpOneArgTooLong{0, 0, 0, 0,   0, 0, 0, 0,  1,
                                                 0, 0, 0, 100, 0, 0, 0, 'x'};
    const std::vector<uint8_t> dumpTrailing{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'};
    const std::vector<uint8_t> dumpNoArgs(12, 0);
    constexpr uint16_t v = 2;  // the protocol's version
    const std::vector<Case> cases = {
        {"bad magic", frame(0x12345678, v, 1, 8, std::vector<uint8_t>(8)), 0},
        {"unknown version", frame(kMagic, v + 1, 1, 8, std::vector<uint8_t>(8)), 0},
        {"version zero", frame(kMagic, 0, 1, 8, std::vector<uint8_t>(8)), 0},
        {"unknown kind", frame(kMagic, v, 9, 8, std::vector<uint8_t>(8)), 0},
        {"a reply sent to a service", frame(kMagic, v, 2, 4, std::vector<uint8_t>(4)), 0},
        {"length over the limit", frame(kMagic, v, 1, 2u << 20), 0},
        {"length of four gigabytes", frame(kMagic, v, 1, 0xffffffffu), 0},
        {"transaction without code, flags and target", frame(kMagic, v, 1, 4, {1, 0, 0, 0}), 0},
        {"dump without a descriptor", frame(kMagic, v, 3, 12, dumpNoArgs), 0},
        {"dump without its target", frame(kMagic, v, 3, 4, {0, 0, 0, 0}), 1},
        {"dump argument past the end", frame(kMagic, v, 3, 17, dumpOneArgTooLong), 1},
        {"dump with trailing bytes", frame(kMagic, v, 3, 13, dumpTrailing), 1},
        {"too many descriptors", frame(kMagic, v, 3, 12, dumpNoArgs), 8},
        {"garbage", std::vector<uint8_t>(64, 0xa5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = rawConnect();
        std::vector<int> passed;
        for (int i = 0; i < c.fdsToPass; ++i) passed.push_back(open("/dev/null", O_RDONLY));
        ASSERT_EQ(sendWithFds(fd, c.bytes.data(), c.bytes.size(), passed),
                  static_cast<ssize_t>(c.bytes.size()));
        for (int p : passed) close(p);
        // The service hangs up on this peer (an end of file, or a reset)...
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        char byte;
        EXPECT_LE(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
        close(fd);
        // ...and goes on serving everyone else.
        expectEchoWorks(probe_.get());
    }

    // A frame cut short, its sender still connected, holds no serving thread.
    int partial = rawConnect();
    const std::vector<uint8_t> cut = frame(kMagic, v, 1, 100, std::vector<uint8_t>(10));
    ASSERT_EQ(send(partial, cut.data(), cut.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(cut.size()));
    expectEchoWorks(probe_.get());
    close(partial);

    // So does a large one whose parcel bytes the service reads in place, and the peer
    // leaving halfway through it costs the service nothing.
    int partialLarge = rawConnect();
    std::vector<uint8_t> start(16 + 200000, 0x41);
    std::fill(start.begin(), start.begin() + 20, 0);  // code, flags, target, no objects
    const std::vector<uint8_t> cutLarge = frame(kMagic, v, 1, 600000, start);
    ASSERT_EQ(send(partialLarge, cutLarge.data(), cutLarge.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(cutLarge.size()));
    expectEchoWorks(probe_.get());
    close(partialLarge);
    expectEchoWorks(probe_.get());

    // Request bytes that are no valid request get an error reply, not a lost connection.
    int garbled = rawConnect();
    std::vector<uint8_t> payload(16);
    payload[0] = 1;
    payload.insert(payload.end(), 32, 0xee);
    const std::vector<uint8_t> bad =
        frame(kMagic, v, 1, static_cast<uint32_t>(payload.size()), payload);
    ASSERT_EQ(send(garbled, bad.data(), bad.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bad.size()));
    uint8_t reply[16];
    size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = recv(garbled, reply + got, sizeof reply - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(reply[6], 2);  // a reply
    int32_t status;
    memcpy(&status, reply + 12, 4);
    EXPECT_NE(status, STATUS_OK);
    close(garbled);

    expectEchoWorks(probe_.get());
    EXPECT_TRUE(eventually([&] { return openFdCount(service_->pid()) == baseline; }))
        << openFdCount(service_->pid()) << " descriptors, " << baseline << " before";
}

// Requests a raw peer queues on one connection while the service's only thread waits for
// the peer's answer to a nested call: a dump with its descriptor, then calls from this
// process, a forked child and this process again. The kernel ends a read at the descriptor
// and wherever the sender changes; the service has to find every request all the same,
// although no further bytes (and so no further wake) follow them.
struct QueuedRequests {
    std::string socketPath;
    std::vector<uint8_t> dump;
    std::vector<uint8_t> identity;
    int fd = -1;
    int dumpTo[2] = {-1, -1};
    pid_t child = -1;
    bool sent = false;

    static binder_status_t onTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                                      AParcel* out) {
        auto* q = static_cast<QueuedRequests*>(AIBinder_getUserData(self));
        if (code != probe::kCbEcho) return STATUS_UNKNOWN_TRANSACTION;
        q->sent = q->queue();
        return quelt_test::echoValueAndText(in, out);
    }

    bool queue() {
        fd = rawConnect(socketPath.c_str());
        if (fd < 0 || pipe2(dumpTo, O_CLOEXEC) != 0) return false;
        // Credentials on every send, accepted or not.
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;
        if (sendWithFds(fd, dump.data(), dump.size(), {dumpTo[1]}) !=
            static_cast<ssize_t>(dump.size())) {
            return false;
        }
        close(dumpTo[1]);
        if (!sendAll(fd, identity.data(), identity.size())) return false;
        child = fork();
        if (child == 0) _exit(sendAll(fd, identity.data(), identity.size()) ? 0 : 1);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return false;
        return sendAll(fd, identity.data(), identity.size());
    }
};

TEST_F(HostileFrameTest, EveryQueuedRequestIsFoundWhereverAReadEnds) {
    serve({"--threads", "0"});
    QueuedRequests q;
    q.socketPath = socketPath();
    q.dump = frame(kMagic, kVersion, 3, 12, std::vector<uint8_t>(12));
    ASSERT_NO_FATAL_FAILURE(identityRequest(&q.identity));

    static const AIBinder_Class* const clazz = AIBinder_Class_define(
        probe::kCallbackDescriptor, [](void* args) { return args; }, [](void*) {},
        QueuedRequests::onTransact);
    ndk::SpAIBinder callback(AIBinder_new(clazz, &q));
    ndk::ScopedAParcel reply;
    ASSERT_EQ(callProbe(
                  probe_.get(), probe::kCallBack,
                  [&](AParcel* p) {
                      ASSERT_EQ(AParcel_writeStrongBinder(p, callback.get()), STATUS_OK);
                      ASSERT_EQ(AParcel_writeInt32(p, 7), STATUS_OK);
                      ASSERT_EQ(ndk::AParcel_writeData(p, std::string("queued")), STATUS_OK);
                  },
                  &reply),
              STATUS_OK);
    ASSERT_TRUE(q.sent);

    std::vector<uint8_t> buf(4096);
    size_t length = 0;
    int32_t status = -1;
    EXPECT_EQ(readReply(q.fd, buf.data(), buf.size(), &length, &status, 10000), Answer::kOkReply)
        << "the dump";
    const pid_t senders[] = {getpid(), q.child, getpid()};
    for (pid_t sender : senders) {
        ASSERT_EQ(readReply(q.fd, buf.data(), buf.size(), &length, &status, 10000),
                  Answer::kOkReply)
            << "the call of pid " << sender;
        // Status, an empty object section, then the uid and pid the call ran with.
        ASSERT_EQ(length, 16u);
        EXPECT_EQ(static_cast<pid_t>(get32(buf.data() + 12)), sender);
    }
    close(q.fd);
    close(q.dumpTo[0]);
    expectEchoWorks(probe_.get());
}

// A thread that has just answered a call waits a moment on that connection for the next
// one; a client that then goes quiet must not keep it from the pool's other connections,
// whether other threads are waiting for events (one thread started besides the joined main
// thread) or it is the only thread there is, and whether the service can run on every CPU or
// on one only, where its threads wait in a poll rather than in the receive.
TEST_F(HostileFrameTest, AConnectionQuietAfterItsCallHoldsNoThread) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    struct Restore {
        const cpu_set_t& cpus;
        ~Restore() { sched_setaffinity(0, sizeof cpus, &cpus); }
    } restore{all};
    struct Case {
        const char* threads;
        const cpu_set_t* cpus;  // the service's, and this thread's while the case runs
        const char* name;
    };
    const Case cases[] = {{"0", &all, "every CPU"},
                          {"1", &all, "every CPU"},
                          {"0", &one, "one CPU"},
                          {"1", &one, "one CPU"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("started threads: ") + c.threads + ", " + c.name);
        // The last case's service goes first: a second one could not publish beside it.
        probe_ = ndk::SpAIBinder();
        service_.reset();
        ASSERT_EQ(sched_setaffinity(0, sizeof *c.cpus, c.cpus), 0);
        serve({"--threads", c.threads});
        std::vector<uint8_t> identity;
        ASSERT_NO_FATAL_FAILURE(identityRequest(&identity));
        std::vector<int> quiet;
        for (int i = 0; i < 3; ++i) {
            const int fd = rawConnect();
            ASSERT_TRUE(sendAll(fd, identity.data(), identity.size()));
            std::vector<uint8_t> buf(4096);
            size_t length = 0;
            int32_t status = -1;
            ASSERT_EQ(readReply(fd, buf.data(), buf.size(), &length, &status, 10000),
                      Answer::kOkReply);
            quiet.push_back(fd);
            // Served while every raw peer keeps its connection open and says nothing more.
            expectEchoWorks(probe_.get());
        }
        // Every thread comes back from the quiet connections: as many calls as threads can be
        // inside at once while the raw peers still say nothing.
        const int32_t threads = std::stoi(c.threads) + 1;
        if (threads > 1) {
            std::vector<std::future<int32_t>> calls;
            for (int i = 0; i < threads; ++i) {
                calls.push_back(std::async(std::launch::async, [&] {
                    ndk::ScopedAParcel reply;
                    int32_t met = -1;
                    if (callProbe(
                            probe_.get(), probe::kRendezvous,
                            [&](AParcel* in) { AParcel_writeInt32(in, threads); },
                            &reply) == STATUS_OK) {
                        AParcel_readInt32(reply.get(), &met);
                    }
                    return met;
                }));
            }
            for (auto& call : calls) {
                ASSERT_EQ(call.wait_for(kHangLimit + kHangLimit), std::future_status::ready);
                EXPECT_EQ(call.get(), 1);
            }
        }
        for (int fd : quiet) close(fd);
    }
}

// Small replies a client has not read yet wait on its connection once the service's socket
// takes no more, and then reach it whole and in order; everyone else is served meanwhile.
TEST_F(HostileFrameTest, SmallRepliesLeftUnreadWaitAndArriveInOrder) {
    serve({"--threads", "1"});
    std::vector<uint8_t> identity;
    ASSERT_NO_FATAL_FAILURE(identityRequest(&identity));
    // Far more replies than the socket holds: the kernel charges each small send a buffer of
    // its own, so a few hundred fill it.
    constexpr int kCalls = 2000;
    std::vector<uint8_t> burst;
    for (int i = 0; i < kCalls; ++i) burst.insert(burst.end(), identity.begin(), identity.end());
    const int fd = rawConnect();
    ASSERT_TRUE(sendAll(fd, burst.data(), burst.size()));
    expectEchoWorks(probe_.get());
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < kCalls; ++i) {
        size_t length = 0;
        int32_t status = -1;
        ASSERT_EQ(readReply(fd, buf.data(), buf.size(), &length, &status, 10000), Answer::kOkReply)
            << "reply " << i;
        // Status, an empty object section, then the uid and pid the call ran with.
        ASSERT_EQ(length, 16u) << "reply " << i;
        ASSERT_EQ(static_cast<pid_t>(get32(buf.data() + 12)), getpid()) << "reply " << i;
    }
    close(fd);
}

TEST_F(HostileFrameTest, ALargeRequestWhoseSenderChangesLosesItsConnection) {
    serve();
    const int baseline = settledFdCount(service_->pid());
    // A request large enough to be read into its parcel in place: this process sends its
    // start, a forked child the rest.
    std::vector<uint8_t> payload(16 + 4 + 600000, 0x41);
    std::fill(payload.begin(), payload.begin() + 20, 0);  // code, flags, target, no objects
    payload[0] = probe::kEcho;
    const std::vector<uint8_t> bytes =
        frame(kMagic, kVersion, kTransaction, static_cast<uint32_t>(payload.size()), payload);
    const size_t first = 200000;
    const int fd = rawConnect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, bytes.data(), first));
    // Long enough for the service to have read the start and taken the frame over.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t child = fork();
    if (child == 0) _exit(sendAll(fd, bytes.data() + first, bytes.size() - first) ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The service hangs up on it (an end of file, or a reset), and serves everyone else.
    uint8_t buf[16];
    size_t length = 0;
    int32_t replyStatus = 0;
    EXPECT_EQ(readReply(fd, buf, sizeof buf, &length, &replyStatus, 10000), Answer::kDropped);
    close(fd);
    expectEchoWorks(probe_.get());
    EXPECT_TRUE(eventually([&] { return openFdCount(service_->pid()) == baseline; }))
        << openFdCount(service_->pid()) << " descriptors, " << baseline << " before";
}

TEST_F(IpcTest, ThousandConnectionsLeakNoDescriptors) {
    serve();
    auto connectOnce = [&] {
        ndk::SpAIBinder binder(AServiceManager_checkService(probe::kInstance));
        ASSERT_NE(binder.get(), nullptr);
        ASSERT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
    };
    const int theirs = settledFdCount(service_->pid());
    connectOnce();  // the first remote binder starts this process's death watcher
    const int ours = openFdCount();
    for (int i = 0; i < 1000; ++i) {
        connectOnce();
        ASSERT_TRUE(AServiceManager_isDeclared(probe::kInstance));
    }
    EXPECT_EQ(openFdCount(), ours);
    EXPECT_TRUE(eventually([&] { return openFdCount(service_->pid()) == theirs; }))
        << openFdCount(service_->pid()) << " descriptors, " << theirs << " before";
}

}  // namespace
