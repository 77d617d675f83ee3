// What a remote binder promises its caller across processes: it dies only with its service's
// process, whatever the service does to its connections, and it goes on working in a forked
// child with connections of the child's own.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_support.h"
#include "probe_protocol.h"

#if defined(__SANITIZE_ADDRESS__)
#define CLIENT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLIENT_TEST_ASAN 1
#endif
#endif

using namespace ipc_test;

namespace {

constexpr const char kProxied[] = "quelt.test.IProbe/proxied";
constexpr const char kProxiedFile[] = "quelt.test.IProbe%2Fproxied.sock";

binder_status_t echo(AIBinder* binder, int32_t value, const std::string& text, int32_t* gotValue,
                     std::string* gotText) {
    ndk::ScopedAParcel reply;
    const binder_status_t st = callProbe(
        binder, probe::kEcho,
        [&](AParcel* in) {
            AParcel_writeInt32(in, value);
            ndk::AParcel_writeData(in, text);
        },
        &reply);
    if (st != STATUS_OK) return st;
    if (AParcel_readInt32(reply.get(), gotValue) != STATUS_OK ||
        ndk::AParcel_readData(reply.get(), gotText) != STATUS_OK) {
        return STATUS_BAD_VALUE;
    }
    return st;
}

// True when an echo of `value` comes back as it went.
bool echoes(AIBinder* binder, int32_t value) {
    const std::string text = "call " + std::to_string(value) + std::string(value % 61, '.');
    int32_t gotValue = 0;
    std::string gotText;
    return echo(binder, value, text, &gotValue, &gotText) == STATUS_OK && gotValue == value &&
           gotText == text;
}

// The calling uid and pid the service sees; -1s when the call fails.
std::pair<int32_t, int32_t> identity(AIBinder* binder) {
    ndk::ScopedAParcel reply;
    int32_t uid = -1;
    int32_t pid = -1;
    if (callProbe(binder, probe::kIdentity, nullptr, &reply) == STATUS_OK) {
        AParcel_readInt32(reply.get(), &uid);
        AParcel_readInt32(reply.get(), &pid);
    }
    return {uid, pid};
}

ndk::SpAIBinder lookUpProbe(const char* instance) {
    ndk::SpAIBinder binder(AServiceManager_checkService(instance));
    if (binder.get() != nullptr && !AIBinder_associateClass(binder.get(), probeClass())) {
        return ndk::SpAIBinder();
    }
    return binder;
}

// Runs `body` in a forked child, which exits with what it returns; the child's exit code,
// or -1 when it did not exit normally within kHangLimit (it is then killed).
int inChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A listener in this process at an instance's path that relays every connection to the real
// service, as the service would serve it, and on demand behaves as a service under load
// does: it refuses new connections (accepts and closes them) or drops those it relays.
// Being in this process, the "service process" it stands for is alive throughout.
class DroppingProxy {
  public:
    DroppingProxy(const std::string& at, std::string upstream) : upstream_(std::move(upstream)) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 64), 0);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~DroppingProxy() {
        close(stop_[1]);
        acceptor_.join();
        for (std::thread& t : relays_) t.join();
        close(stop_[0]);
        close(listener_);
    }

    void refuse(bool on) { refusing_ = on; }
    // Ends every relayed connection at once, idle or in a call.
    void dropAll() {
        std::lock_guard<std::mutex> held(mu_);
        for (int fd : clients_) shutdown(fd, SHUT_RDWR);
    }

  private:
    void acceptLoop() {
        for (;;) {
            pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents != 0) return;
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (refusing_) {
                close(client);
                continue;
            }
            const int up = connectTo(upstream_);
            if (up < 0) {
                close(client);
                continue;
            }
            std::lock_guard<std::mutex> held(mu_);
            clients_.insert(client);
            relays_.emplace_back([this, client, up] { relay(client, up); });
        }
    }
    static int connectTo(const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    void relay(int client, int up) {
        char buf[64 * 1024];
        for (bool open = true; open;) {
            pollfd p[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) continue;
            if (p[2].revents != 0) break;
            for (int i = 0; i < 2 && open; ++i) {
                if (p[i].revents == 0) continue;
                const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                open = n > 0 && send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
            }
        }
        {
            std::lock_guard<std::mutex> held(mu_);
            clients_.erase(client);
            close(client);
        }
        close(up);
    }

    const std::string upstream_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<bool> refusing_{false};
    std::mutex mu_;
    std::set<int> clients_;
    std::thread acceptor_;
    std::vector<std::thread> relays_;
};

class RemoteLifetimeTest : public ::testing::Test {
  protected:
    void serve() {
        service_ = std::make_unique<ServiceProcess>(std::vector<std::string>{});
        probe_ = waitForProbe();
        ASSERT_NE(probe_.get(), nullptr);
    }

    PrivateRuntimeDir dir_;
    std::unique_ptr<ServiceProcess> service_;
    ndk::SpAIBinder probe_;
};

TEST_F(RemoteLifetimeTest, ServiceDroppingConnectionsKillsNothing) {
    serve();
    DroppingProxy proxy(dir_.file(kProxiedFile), dir_.file(probe::kSocketFile));
    ndk::SpAIBinder binder = lookUpProbe(kProxied);
    ASSERT_NE(binder.get(), nullptr);
    DeathCount deaths;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathCount::onDied));
    ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), &deaths), STATUS_OK);

    enum class Provoke { kIdleClosed, kIdleClosedOneway, kRefused, kClosedMidCall };
    struct Case {
        const char* name;
        Provoke what;
        binder_status_t expected;
    };
    const Case cases[] = {
        // Nothing was delivered on a connection closed while idle: the call goes out again.
        {"pooled connection closed while idle", Provoke::kIdleClosed, STATUS_OK},
        {"one-way connection closed while idle", Provoke::kIdleClosedOneway, STATUS_OK},
        {"new connection refused", Provoke::kRefused, STATUS_FAILED_TRANSACTION},
        {"connection closed during a call", Provoke::kClosedMidCall, STATUS_FAILED_TRANSACTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(echoes(binder.get(), 1));
        ASSERT_EQ(callProbe(binder.get(), probe::kNote, nullptr, nullptr, FLAG_ONEWAY), STATUS_OK);
        binder_status_t got = STATUS_UNKNOWN_ERROR;
        switch (c.what) {
            case Provoke::kIdleClosed:
                proxy.dropAll();
                got = echoes(binder.get(), 2) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
                break;
            case Provoke::kIdleClosedOneway:
                proxy.dropAll();
                got = callProbe(binder.get(), probe::kNote, nullptr, nullptr, FLAG_ONEWAY);
                break;
            case Provoke::kRefused:
                proxy.dropAll();
                proxy.refuse(true);
                got = callProbe(binder.get(), probe::kEcho);
                proxy.refuse(false);
                break;
            case Provoke::kClosedMidCall: {
                auto blocked = std::async(std::launch::async,
                                          [&] { return callProbe(binder.get(), probe::kBlock); });
                ASSERT_TRUE(
                    eventually([&] { return probeInt(probe_.get(), probe::kBlockedCount) == 1; }));
                proxy.dropAll();
                ASSERT_EQ(blocked.wait_for(kHangLimit), std::future_status::ready);
                got = blocked.get();
                ASSERT_EQ(callProbe(binder.get(), probe::kRelease), STATUS_OK);
                break;
            }
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(AIBinder_isAlive(binder.get()));
        EXPECT_TRUE(echoes(binder.get(), 3));
        EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
    }
    EXPECT_EQ(deaths.count(), 0);
}

// A death recipient that holds the process's death watcher until released.
struct HeldWatcher {
    std::mutex mu;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    static void onDied(void* cookie) {
        auto* self = static_cast<HeldWatcher*>(cookie);
        std::unique_lock<std::mutex> held(self->mu);
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait_for(held, kHangLimit, [&] { return self->released; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> held(mu);
        return changed.wait_for(held, kHangLimit, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> held(mu);
        released = true;
        changed.notify_all();
    }
};

TEST_F(RemoteLifetimeTest, ServiceRestartedBeforeTheWatcherNoticesIsAnotherBinder) {
    // The watcher is kept busy with another service's death, so that only the calls
    // themselves can tell that the first probe's process is gone.
    ServiceProcess other({"--probe", "quelt.test.IProbe/other", "--touch", "quelt.test.T/other"});
    ndk::SpAIBinder otherProbe(AServiceManager_waitForService("quelt.test.IProbe/other"));
    ASSERT_NE(otherProbe.get(), nullptr);
    HeldWatcher watcher;
    ndk::ScopedAIBinder_DeathRecipient holding(AIBinder_DeathRecipient_new(HeldWatcher::onDied));
    ASSERT_EQ(AIBinder_linkToDeath(otherProbe.get(), holding.get(), &watcher), STATUS_OK);

    serve();
    ndk::SpAIBinder first = probe_;
    ASSERT_TRUE(echoes(first.get(), 1));  // leaves a pooled connection to the first process
    other.kill(SIGKILL);
    ASSERT_TRUE(watcher.waitEntered());

    service_->kill(SIGKILL);
    serve();
    EXPECT_EQ(callProbe(first.get(), probe::kEcho), STATUS_DEAD_OBJECT);
    EXPECT_FALSE(AIBinder_isAlive(first.get()));
    EXPECT_TRUE(echoes(probe_.get(), 2));
    EXPECT_TRUE(AIBinder_isAlive(probe_.get()));
    watcher.release();
}

TEST_F(RemoteLifetimeTest, ThreadsCallingAsTheServiceDiesAllEndAndNoConnectionStays) {
    serve();
    DeathCount deaths;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathCount::onDied));
    ASSERT_EQ(AIBinder_linkToDeath(probe_.get(), recipient.get(), &deaths), STATUS_OK);
    // Connections are taken and given back all through the death, so that it meets them
    // idle, in calls and on their way between the two; the connections of the threads that
    // stop early wait idle.
    constexpr int kThreads = 8;
    constexpr int kEarlyStop = 50;
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
    std::vector<std::future<void>> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; t % 4 != 0 || i < kEarlyStop; ++i) {
                const int32_t value = t * 1000000 + i;
                const std::string text = std::to_string(value);
                int32_t gotValue = 0;
                std::string gotText;
                const binder_status_t st = echo(probe_.get(), value, text, &gotValue, &gotText);
                if (st == STATUS_DEAD_OBJECT) return;
                if (st != STATUS_OK || gotValue != value || gotText != text) ++wrong;
                ++calls;
            }
        }));
    }
    ASSERT_TRUE(eventually([&] { return calls >= kThreads * kEarlyStop; }));
    service_->kill(SIGKILL);
    for (auto& caller : callers) ASSERT_EQ(caller.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(deaths.waitForCalls(1));
    EXPECT_EQ(echo(probe_.get(), 1, "x", nullptr, nullptr), STATUS_DEAD_OBJECT);
    // The dead binder holds only what tells of its service's end; its connections went
    // with the death, not with the binder. (The death watcher may hold the binder's state a
    // moment longer after the notifier ran.)
    const int held = openFdCount();
    probe_ = ndk::SpAIBinder();
    EXPECT_TRUE(eventually([&] { return openFdCount() == held - 1; }))
        << held << " descriptors with the dead binder, " << openFdCount() << " without";
    EXPECT_EQ(deaths.count(), 1);
}

class ForkTest : public RemoteLifetimeTest {};

TEST_F(ForkTest, ParentAndChildEachGetTheirOwnRepliesAndIdentity) {
#ifdef CLIENT_TEST_ASAN
    // The parent's calling thread allocates while the child is forked: the allocator hazard
    // described below (seen here about once in 30 runs, the child stuck in its first realloc).
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads allocating";
#endif
    serve();
    // Calls inside the service at once leave as many idle connections for the child to find.
    std::vector<std::thread> meeting;
    for (int i = 0; i < 3; ++i) {
        meeting.emplace_back([&] {
            EXPECT_EQ(callProbe(probe_.get(), probe::kRendezvous,
                                [](AParcel* in) { AParcel_writeInt32(in, 3); }),
                      STATUS_OK);
        });
    }
    for (std::thread& t : meeting) t.join();
    ASSERT_EQ(callProbe(probe_.get(), probe::kNote, nullptr, nullptr, FLAG_ONEWAY), STATUS_OK);
    constexpr int kCalls = 300;
    // The parent keeps calling while it forks: the child inherits connections in use.
    std::atomic<int> parentBad{0};
    std::atomic<bool> forked{false};
    std::thread parentCalls([&] {
        for (int i = 0; i < kCalls || !forked; ++i) {
            if (!echoes(probe_.get(), 1000000 + i)) ++parentBad;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const pid_t parent = getpid();
    const int child = inChild([&] {
        const auto id = identity(probe_.get());
        if (id.second != getpid()) return id.second == parent ? 10 : 11;
        if (static_cast<uid_t>(id.first) != getuid()) return 12;
        for (int i = 0; i < kCalls; ++i) {
            if (!echoes(probe_.get(), 2000000 + i)) return 13;
        }
        return callProbe(probe_.get(), probe::kNote, nullptr, nullptr, FLAG_ONEWAY) == STATUS_OK
                   ? 0
                   : 14;
    });
    forked = true;
    parentCalls.join();
    EXPECT_EQ(child, 0) << "10: the parent's pid, 11: another pid, 12: another uid, 13: a "
                           "wrong reply, 14: a failed one-way call";
    EXPECT_EQ(parentBad.load(), 0);
    EXPECT_EQ(identity(probe_.get()).second, getpid());
}

TEST_F(ForkTest, ForkingWhileThreadsCallNeitherHangsNorBreaksEither) {
#ifdef CLIENT_TEST_ASAN
    // This toolchain's AddressSanitizer takes none of its allocator's locks around fork(): a
    // child forked while another thread grows the allocator waits for that lock for good in
    // its first allocation (seen about once in 200 runs), whatever the code under test does.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads allocating";
#endif
    serve();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; !done; ++i) {
                const binder_flags_t flags = i % 3 == 0 ? FLAG_ONEWAY : 0;
                if (flags != 0) {
                    if (callProbe(probe_.get(), probe::kNote, nullptr, nullptr, flags)) ++bad;
                } else if (!echoes(probe_.get(), t * 100000 + i)) {
                    ++bad;
                }
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(inChild([&] {
                      if (!echoes(probe_.get(), 7)) return 1;
                      return callProbe(probe_.get(), probe::kNote, nullptr, nullptr, FLAG_ONEWAY) ==
                                     STATUS_OK
                                 ? 0
                                 : 2;
                  }),
                  0);
    }
    done = true;
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(ForkTest, InheritedBinderSeesTheServiceDieInTheChild) {
    serve();
    DeathCount deaths;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathCount::onDied));
    ASSERT_EQ(AIBinder_linkToDeath(probe_.get(), recipient.get(), &deaths), STATUS_OK);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    std::future<int> child = std::async(std::launch::async, [&] {
        return inChild([&] {
            const char byte = 1;
            if (!echoes(probe_.get(), 5)) return 1;
            if (write(ready[1], &byte, 1) != 1) return 2;
            if (!deaths.waitForCalls(1)) return 3;
            if (AIBinder_isAlive(probe_.get())) return 4;
            return callProbe(probe_.get(), probe::kEcho) == STATUS_DEAD_OBJECT ? 0 : 5;
        });
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    service_->kill(SIGKILL);
    EXPECT_EQ(child.get(), 0) << "1: the inherited binder failed, 3: no death in the child";
    EXPECT_TRUE(deaths.waitForCalls(1));
    close(ready[0]);
    close(ready[1]);
}

}  // namespace

namespace {

TEST_F(ForkTest, CallAfterSetresuidCarriesTheNewUid) {
    if (geteuid() != 0) GTEST_SKIP() << "changing uids needs root";
    serve();
    constexpr uid_t kNobody = 65534;
    // In a child, so that this process keeps its uid; the child's connection is made before
    // the change, which only credentials taken per message can follow.
    const int child = inChild([&] {
        if (identity(probe_.get()).first != 0) return 10;
        if (setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            return 11;
        }
        const auto id = identity(probe_.get());
        if (id.second != getpid()) return 12;
        return static_cast<uid_t>(id.first) == kNobody ? 0 : id.first == 0 ? 13 : 14;
    });
    EXPECT_EQ(child, 0) << "10: the first call failed, 11: setresuid failed, 12: another pid, "
                           "13: the uid the connection was made with, 14: another uid";
}

}  // namespace
