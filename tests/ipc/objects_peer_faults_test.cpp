// Binder objects against a faulty or hostile peer: a service child that keeps the callbacks it
// is sent, the misbehaving peers in processes of their own, and this process as the
// well-behaved client calling throughout. Every wait is bounded: a hang ends as a failure, and
// the children are killed (which ends any call of this process still waiting on them) before
// the threads that made those calls are joined.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_support.h"
#include "peer_faults_protocol.h"
#include "raw_frames.h"

extern char** environ;

using namespace std::chrono_literals;
using ipc_test::openFdCount;
using ipc_test::PrivateRuntimeDir;

namespace {

using Millis = std::chrono::milliseconds;

// Bound on any one thing a test waits for; only a hang gets near it.
constexpr Millis kBound = 20s;
// Bound on a release or a give-back the sound runtime makes at once: generous, never a
// measure of speed.
constexpr Millis kReleaseBound = 5s;

const char* const kChildServiceName = "quelt.test.IFaults/child";

bool pollUntil(Millis limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A child running peer_faults_server with `args`, its stdout read here line by line; killed
// and reaped on destruction.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        std::vector<std::string> all{QUELT_PEER_FAULTS_SERVER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe: " << strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // A process group of its own: the kernel hangs up every process of a group that is
        // orphaned while one of its members is stopped, so a child stopped in the test's group
        // would die (and be found dead) whenever whatever started the run exits first, as a
        // shell that left it in the background does. The child dies with this process instead.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
            pid_ = -1;
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The fields of the first line not yet taken whose first field is `tag` (lines of other
    // tags stay for later); empty when none came within `limit`.
    std::vector<std::string> expect(const std::string& tag, Millis limit = kBound) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t end;
            while ((end = buffered_.find('\n')) != std::string::npos) {
                std::istringstream fields(buffered_.substr(0, end));
                buffered_.erase(0, end + 1);
                std::vector<std::string> got;
                for (std::string f; fields >> f;) got.push_back(f);
                if (!got.empty()) lines_.push_back(std::move(got));
            }
            for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                if ((*it)[0] != tag) continue;
                std::vector<std::string> got = std::move(*it);
                lines_.erase(it);
                return got;
            }
            const auto left =
                std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (out_ < 0 || left.count() <= 0) return {};
            pollfd pfd{out_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return {};
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }

    // True while the child runs; afterwards *status is its wait status.
    bool running(int* status = nullptr) {
        if (pid_ <= 0) return false;
        int s = 0;
        if (waitpid(pid_, &s, WNOHANG) != pid_) return true;
        pid_ = -1;
        if (status != nullptr) *status = s;
        return false;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
    std::list<std::vector<std::string>> lines_;
};

// What a call made on a thread of its own gave; `answered` false while it has not returned.
struct Reply {
    bool answered = false;
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::vector<int32_t> ints;
    ndk::SpAIBinder binder;  // read after the int32 when asked for
};

// A call on a thread of its own, so that a hang costs the test its bound and not ctest's.
class PendingCall {
  public:
    PendingCall(ndk::SpAIBinder binder, transaction_code_t code,
                std::function<binder_status_t(AParcel*)> write, size_t replyInts,
                binder_flags_t flags, bool replyBinder)
        : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_, binder, code, write, replyInts, flags, replyBinder] {
            ndk::ScopedAParcel reply;
            Reply got;
            got.status = faults::call(binder.get(), code, write, &reply, flags);
            for (size_t i = 0; got.status == STATUS_OK && i < replyInts; ++i) {
                int32_t v = 0;
                if (AParcel_readInt32(reply.get(), &v) != STATUS_OK) {
                    got.status = STATUS_BAD_VALUE;
                    break;
                }
                got.ints.push_back(v);
            }
            if (got.status == STATUS_OK && replyBinder) {
                got.status = AParcel_readStrongBinder(reply.get(), got.binder.getR());
            }
            got.answered = true;
            std::lock_guard<std::mutex> held(state->mu);
            state->reply = std::move(got);
        });
    }
    ~PendingCall() { thread_.join(); }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // What the call gave, once it returned within `limit`; `answered` false otherwise.
    Reply wait(Millis limit) {
        Reply got;
        pollUntil(limit, [&] {
            std::lock_guard<std::mutex> held(state_->mu);
            got = state_->reply;
            return got.answered;
        });
        return got;
    }
    // Lets go of what the call gave (a binder it returned among it).
    void forget() {
        std::lock_guard<std::mutex> held(state_->mu);
        state_->reply = Reply();
    }

  private:
    struct State {
        std::mutex mu;
        Reply reply;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

binder_status_t writeInts(AParcel* p, const std::vector<int32_t>& ints) {
    for (int32_t v : ints) {
        if (binder_status_t st = AParcel_writeInt32(p, v)) return st;
    }
    return STATUS_OK;
}

std::string statusName(binder_status_t st) {
    return std::to_string(st);
}

class PeerFaultsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Callbacks of this process that are called from no chain come in on its pool.
        ABinderProcess_startThreadPool();
        // One directory for the whole run: this process's endpoint, made on its first
        // callback, stays in the directory it was made in.
        dir_ = new PrivateRuntimeDir;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void TearDown() override { endCase(); }

    // Kills every child, which ends any call still waiting on one, then joins those calls.
    void endCase() {
        children_.clear();
        calls_.clear();
    }

    Child& start(const std::vector<std::string>& args) {
        children_.push_back(std::make_unique<Child>(args));
        return *children_.back();
    }

    // A service child published as `name`; its binder here, null when it did not come up.
    ndk::SpAIBinder serve(const std::vector<std::string>& args, Child** child = nullptr,
                          const char* name = faults::kInstance) {
        std::vector<std::string> all{"--name", name};
        all.insert(all.end(), args.begin(), args.end());
        Child& c = start(all);
        if (child != nullptr) *child = &c;
        EXPECT_FALSE(c.expect("ready").empty()) << "the service did not come up";
        return lookUp(name);
    }

    static ndk::SpAIBinder lookUp(const char* name) {
        ndk::SpAIBinder b;
        pollUntil(kBound, [&] {
            b.set(AServiceManager_checkService(name));
            return b.get() != nullptr;
        });
        EXPECT_NE(b.get(), nullptr) << name << " is not published";
        if (b.get() != nullptr) {
            EXPECT_TRUE(AIBinder_associateClass(b.get(), faults::serviceClass()));
        }
        return b;
    }

    PendingCall& callAsync(const ndk::SpAIBinder& binder, transaction_code_t code,
                           std::function<binder_status_t(AParcel*)> write, size_t replyInts,
                           binder_flags_t flags = 0, bool replyBinder = false) {
        calls_.push_back(std::make_unique<PendingCall>(binder, code, std::move(write), replyInts,
                                                       flags, replyBinder));
        return *calls_.back();
    }

    // A call of int32 arguments that answers `replyInts` int32, waited for within `limit`.
    Reply callInts(const ndk::SpAIBinder& binder, transaction_code_t code,
                   const std::vector<int32_t>& args, size_t replyInts, Millis limit = kBound) {
        return callAsync(
                   binder, code, [args](AParcel* p) { return writeInts(p, args); }, replyInts)
            .wait(limit);
    }

    // The service keeps `cb`; the index it is kept at, -1 on failure.
    int32_t keep(const ndk::SpAIBinder& service, const ndk::SpAIBinder& cb) {
        const Reply r = callAsync(
                            service, faults::kKeep,
                            [cb](AParcel* p) { return AParcel_writeStrongBinder(p, cb.get()); }, 1)
                            .wait(kBound);
        EXPECT_TRUE(r.answered && r.status == STATUS_OK)
            << "keep: answered " << r.answered << " status " << r.status;
        return r.answered && r.status == STATUS_OK ? r.ints[0] : -1;
    }

    // The service calls kept callback `index` from its own thread; the pid that served it, or
    // -1 with the failure explained.
    int32_t callKept(const ndk::SpAIBinder& service, int32_t index, Millis limit = kBound) {
        const Reply r = callInts(service, faults::kCallKept, {index, 99}, 3, limit);
        EXPECT_TRUE(r.answered) << "the service did not answer kCallKept within the bound";
        if (!r.answered) return -1;
        EXPECT_EQ(r.status, STATUS_OK);
        if (r.status != STATUS_OK) return -1;
        EXPECT_EQ(r.ints[0], STATUS_OK) << "the service's call on the kept callback failed";
        if (r.ints[0] != STATUS_OK) return -1;
        EXPECT_EQ(r.ints[1], 99);
        return r.ints[2];
    }

    // The binder in the reply to `code`, associated with the service class; null on failure.
    ndk::SpAIBinder objectFrom(const ndk::SpAIBinder& service, transaction_code_t code) {
        const Reply r = callAsync(service, code, faults::noArgs, 0, 0, true).wait(kBound);
        EXPECT_TRUE(r.answered && r.status == STATUS_OK && r.binder.get() != nullptr);
        if (r.binder.get() != nullptr) {
            EXPECT_TRUE(AIBinder_associateClass(r.binder.get(), faults::serviceClass()));
        }
        return r.binder;
    }

    // A kEcho that must be answered within `limit`: the service is serving.
    void expectServed(const ndk::SpAIBinder& service, const std::string& when,
                      Millis limit = kBound) {
        const Reply r = callInts(service, faults::kEcho, {5}, 4, limit);
        EXPECT_TRUE(r.answered) << "the good client's call hung " << when;
        if (r.answered) {
            EXPECT_EQ(r.status, STATUS_OK) << when;
        }
    }

    static PrivateRuntimeDir* dir_;

  private:
    std::list<std::unique_ptr<Child>> children_;
    std::list<std::unique_ptr<PendingCall>> calls_;
};

PrivateRuntimeDir* PeerFaultsTest::dir_ = nullptr;

// ---- Rows 1-3: remote objects held cost no descriptor each.

struct HoldCase {
    const char* what;
    int clients;
    int callbacksEach;
    int nofile;
};

// A service holds many callbacks of its clients and serves everyone meanwhile; its descriptors
// do not grow with the number of objects it holds.
TEST_F(PeerFaultsTest, HeldCallbacksCostNoDescriptorEach) {
    const HoldCase cases[] = {
        {"one client, 4096 callbacks, limit 1024", 1, 4096, 1024},
        {"120 clients, 8 callbacks each, limit 1024", 120, 8, 1024},
        {"5 clients, 4096 callbacks each, limit 20000", 5, 4096, 20000},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.what);
        Child* service = nullptr;
        const ndk::SpAIBinder svc = serve({"--nofile", std::to_string(c.nofile)}, &service);
        ASSERT_NE(svc.get(), nullptr);
        const ndk::SpAIBinder good = faults::newCallback();
        const int32_t goodIndex = keep(svc, good);
        ASSERT_GE(goodIndex, 0);
        const int before = openFdCount(service->pid());
        const long rssBefore = ipc_test::residentBytes(service->pid()) / 1024;

        std::vector<Child*> clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(
                &start({"--hand", faults::kInstance, std::to_string(c.callbacksEach)}));
        }
        int refused = 0;
        int heldByClients = 0;
        std::string refusedWith = "none";
        for (Child* client : clients) {
            const std::vector<std::string> got = client->expect("handed");
            ASSERT_EQ(got.size(), 3u) << "a client did not finish handing its callbacks";
            heldByClients += std::stoi(got[1]);
            if (std::stoi(got[1]) != c.callbacksEach) {
                ++refused;
                refusedWith = got[2];
            }
        }
        const int during = openFdCount(service->pid());
        const long rssDuring = ipc_test::residentBytes(service->pid()) / 1024;
        std::cout << "[ figures  ] " << c.what << ": descriptors " << before << " -> " << during
                  << ", clients refused " << refused << " (with " << refusedWith
                  << "), callbacks held " << heldByClients << ", resident KiB " << rssBefore
                  << " -> " << rssDuring << "\n";
        EXPECT_EQ(refused, 0) << "callbacks within the per-peer bound were refused";
        EXPECT_LE(during - before, 4 * c.clients + 32)
            << "the service's descriptors grew with the objects it holds";
        // The good client's callback still works, and a new client is served.
        EXPECT_EQ(callKept(svc, goodIndex), static_cast<int32_t>(getpid()));
        Child& newcomer = start({"--echo", faults::kInstance});
        const std::vector<std::string> echo = newcomer.expect("echo");
        ASSERT_EQ(echo.size(), 2u) << "a new client got no answer";
        EXPECT_EQ(echo[1], statusName(STATUS_OK)) << "a new client was not served";
        endCase();
    }
}

// ---- Row 4: a chain of nested calls, whichever binder it names.

// A call made while a thread waits in a chain goes back over the chain, whether it names a
// binder handed out or the service found by name: no deadlock, others served meanwhile.
TEST_F(PeerFaultsTest, NestedChainGoesBackOverItsChainWhicheverBinderItNames) {
    struct ChainCase {
        const char* what;
        int32_t via;
    };
    constexpr int32_t kVisits = 4;
    const ChainCase cases[] = {{"through a binder handed out", 1},
                               {"through the service found by name", 0}};
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ndk::SpAIBinder svc = serve({"--threads", "2"});
        ASSERT_NE(svc.get(), nullptr);
        faults::setBounceTarget(svc);
        const ndk::SpAIBinder cb = faults::newCallback();
        // Four visits each way: eight calls, four of them into the service, which has two
        // threads.
        PendingCall& chain = callAsync(
            svc, faults::kBounce,
            [cb, via = c.via](AParcel* p) {
                if (binder_status_t st = AParcel_writeStrongBinder(p, cb.get())) return st;
                if (binder_status_t st = AParcel_writeInt32(p, kVisits)) return st;
                return AParcel_writeInt32(p, via);
            },
            1);
        const Reply r = chain.wait(10s);
        EXPECT_TRUE(r.answered) << "the chain deadlocked";
        if (r.answered) {
            EXPECT_EQ(r.status, STATUS_OK);
            if (r.status == STATUS_OK) {
                EXPECT_EQ(r.ints[0], 2 * kVisits);
            }
        }
        expectServed(svc, "after the chain", 5s);
        faults::setBounceTarget(ndk::SpAIBinder());
        endCase();
    }
}

// ---- Row 5: a synchronous call from inside a one-way call.

// A one-way call's handler that calls the callback it carried reaches the callback through
// the client's pool, and the service goes on serving.
TEST_F(PeerFaultsTest, OnewayHandlerCallsItsCallbackThroughThePool) {
    const ndk::SpAIBinder svc = serve({});
    ASSERT_NE(svc.get(), nullptr);
    const ndk::SpAIBinder cb = faults::newCallback();
    const Reply sent = callAsync(
                           svc, faults::kOnewayCallBack,
                           [cb](AParcel* p) {
                               if (binder_status_t st = AParcel_writeStrongBinder(p, cb.get())) {
                                   return st;
                               }
                               return AParcel_writeInt32(p, 31);
                           },
                           0, FLAG_ONEWAY)
                           .wait(kBound);
    ASSERT_TRUE(sent.answered && sent.status == STATUS_OK) << "status " << sent.status;
    Reply done;
    const bool finished = pollUntil(kReleaseBound, [&] {
        done = callInts(svc, faults::kOnewayResults, {}, 2, 2s);
        return !done.answered || (done.status == STATUS_OK && done.ints[0] >= 1);
    });
    EXPECT_TRUE(finished && done.answered) << "the one-way handler's call never came back";
    if (finished && done.answered) {
        EXPECT_EQ(done.ints[1], STATUS_OK);
    }
    expectServed(svc, "after the one-way call", 5s);
}

// ---- Row 6: one-way sends to a holder that reads nothing.

// One-way sends to a stopped holder fail past a bound instead of blocking the sender; the
// good client's call that makes them returns, and others are served meanwhile.
TEST_F(PeerFaultsTest, OnewaySendsToStoppedHolderNeverBlockTheCaller) {
    const ndk::SpAIBinder svc = serve({});
    ASSERT_NE(svc.get(), nullptr);
    Child& holder = start({"--hand", faults::kInstance, "1"});
    const std::vector<std::string> handed = holder.expect("handed");
    ASSERT_EQ(handed.size(), 3u);
    ASSERT_EQ(handed[1], "1");
    ASSERT_EQ(kill(holder.pid(), SIGSTOP), 0);
    // 80 MiB of one-way calls: far more than any socket buffer takes.
    PendingCall& notify = callAsync(
        svc, faults::kNotifyKept,
        [](AParcel* p) {
            return writeInts(p, {0, 20000, 4096});
        },
        2);
    expectServed(svc, "while the service sends to the stopped holder", 5s);
    Reply r = notify.wait(kBound);
    EXPECT_TRUE(r.answered) << "the one-way sends blocked the caller";
    if (!r.answered) {
        kill(holder.pid(), SIGKILL);  // the figure: how far the sends got before blocking
        r = notify.wait(kBound);
        if (r.answered && r.status == STATUS_OK) {
            std::cout << "[ figures  ] blocked after " << r.ints[1] << " one-way sends\n";
        }
        return;
    }
    ASSERT_EQ(r.status, STATUS_OK);
    std::cout << "[ figures  ] " << r.ints[1] << " one-way sends, first failure " << r.ints[0]
              << "\n";
    EXPECT_TRUE(r.ints[0] == STATUS_OK || r.ints[0] == STATUS_FAILED_TRANSACTION)
        << "a send past the bound failed with " << r.ints[0];
}

// ---- Row 7: one-way calls queued on one object.

// One-way calls from more clients than the pool has threads, all to one slow method, wait in
// that object's queue and not in the pool: the good client is served without waiting behind
// them. The one-way calls themselves are the clock: each takes 20 ms whatever the machine.
TEST_F(PeerFaultsTest, OnewayQueueOnOneObjectLeavesThePoolFree) {
    constexpr int kSenders = 8;
    constexpr int kEach = 150;  // 1200 calls of 20 ms: 24 s of work for that object
    // What the good client may wait behind: a second of that object's work.
    constexpr int32_t kWaitedBehind = 50;
    const ndk::SpAIBinder svc = serve({"--threads", "4"});
    ASSERT_NE(svc.get(), nullptr);
    std::vector<Child*> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back(&start({"--flood-oneway", faults::kInstance, std::to_string(kEach)}));
    }
    for (Child* s : senders) {
        const std::vector<std::string> got = s->expect("sent");
        ASSERT_EQ(got.size(), 3u) << "a sender's one-way calls blocked";
    }
    int32_t before = 0;
    for (int i = 0; i < 3; ++i) {
        const Reply r = callInts(svc, faults::kEcho, {i}, 4, 10s);
        ASSERT_TRUE(r.answered) << "the good client's call waited behind the one-way queue";
        ASSERT_EQ(r.status, STATUS_OK);
        std::cout << "[ figures  ] echo " << i << " served after " << r.ints[3] << " of "
                  << kSenders * kEach << " one-way calls\n";
        EXPECT_LE(r.ints[3] - before, kWaitedBehind) << "the good client waited its turn";
        before = r.ints[3];
    }
}

// A sender that floods a busy object with one-way calls far past what may wait for it is
// cut off at its bound: most of its calls never run, the queue drains in a bounded time, and
// a good client is served meanwhile.
TEST_F(PeerFaultsTest, OnewayFloodIsCutOffAtItsBound) {
    // The object is kept busy by another sender's 100 calls (2 s), so that the flood waits in
    // its queue: 400 calls of 16 KiB, 6.4 MiB, far past one sender's bound of 1 MiB (about 60
    // such calls).
    constexpr int kBusy = 100;
    constexpr int kCalls = 400;
    const ndk::SpAIBinder svc = serve({"--threads", "4"});
    ASSERT_NE(svc.get(), nullptr);
    Child& busy = start({"--flood-oneway", faults::kInstance, std::to_string(kBusy)});
    ASSERT_EQ(busy.expect("sent").size(), 3u);
    Child& flooder = start({"--flood-oneway", faults::kInstance, std::to_string(kCalls), "16384"});
    const std::vector<std::string> sent = flooder.expect("sent");
    ASSERT_EQ(sent.size(), 3u) << "the flooder's one-way calls blocked";
    const int32_t status = std::stoi(sent[2]);
    EXPECT_TRUE(status == STATUS_OK || status == STATUS_FAILED_TRANSACTION) << status;
    expectServed(svc, "after the flood", 5s);
    // The queue drains: the count of calls run stops growing well before all of them ran.
    int32_t done = -1;
    int32_t last = -2;
    const bool drained = pollUntil(kBound, [&] {
        const Reply r = callInts(svc, faults::kEcho, {0}, 4, 5s);
        if (!r.answered || r.status != STATUS_OK) return false;
        last = done;
        done = r.ints[3];
        if (done != last) std::this_thread::sleep_for(300ms);
        return done == last;
    });
    EXPECT_TRUE(drained) << "the service was still running the flood after " << done;
    std::cout << "[ figures  ] " << done - kBusy << " of " << kCalls
              << " flooding one-way calls ran\n";
    EXPECT_GE(done, kBusy) << "the other sender's calls were lost";
    EXPECT_LT(done - kBusy, kCalls / 2) << "the flood was not cut off";
}

// ---- Row 8: releases of callbacks the service drops.

// Every callback the service drops is destroyed within a bound, however many go at once:
// handed in one call and not kept (owner: this process), or kept and then dropped at once
// while their owner is stopped, so that the releases meet its full queue.
// Passing on among three processes: this process owns a callback (A), service B keeps it and
// passes it on to service C (B got C's binder from this process: a service found by name,
// passed on too), and C to D. Whatever process is killed at whatever step, the callback
// reaches this process directly from each holder while it lives, and it is let go once no
// live process holds it: nothing lost, nothing left counted.
TEST_F(PeerFaultsTest, PassedOnCallbackLivesWhileAnyHolderDoes) {
    enum Step {
        kNone,         // every holder drops it in turn
        kKillB,        // B dies after passing it on
        kKillC,        // C dies holding it
        kKillCUnread,  // C dies before it reads B's parcel
        kKillBUnread,  // B dies while its parcel waits for C
        kTwiceKillC,   // C passes it on to D, then dies
    };
    struct Case {
        const char* what;
        Step step;
    };
    const Case cases[] = {
        {"pass on, every holder drops it", kNone},
        {"pass on, B killed after", kKillB},
        {"pass on, C killed holding it", kKillC},
        {"C killed before it reads the parcel", kKillCUnread},
        {"B killed while its parcel waits for C", kKillBUnread},
        {"pass on twice, C killed after", kTwiceKillC},
    };
    const int32_t self = static_cast<int32_t>(getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Child* b = nullptr;
        Child* cc = nullptr;
        Child* d = nullptr;
        const ndk::SpAIBinder svcB = serve({}, &b, "quelt.test.IFaults/b");
        const ndk::SpAIBinder svcC = serve({}, &cc, "quelt.test.IFaults/c");
        const ndk::SpAIBinder svcD = serve({}, &d, "quelt.test.IFaults/d");
        ASSERT_TRUE(svcB.get() != nullptr && svcC.get() != nullptr && svcD.get() != nullptr);
        const int aliveBefore = faults::callbacksAlive();
        {
            ndk::SpAIBinder cb = faults::newCallback();
            const int32_t inB = keep(svcB, cb);
            ASSERT_GE(inB, 0);
            ASSERT_EQ(callKept(svcB, inB), self);
            cb = ndk::SpAIBinder();  // only the services hold it now
            auto passKept = [&](const ndk::SpAIBinder& from, int32_t index,
                                const ndk::SpAIBinder& to) -> PendingCall& {
                return callAsync(
                    from, faults::kPassKept,
                    [index, to](AParcel* p) {
                        if (binder_status_t st = AParcel_writeInt32(p, index)) return st;
                        return AParcel_writeStrongBinder(p, to.get());
                    },
                    2);
            };
            if (c.step == kKillCUnread || c.step == kKillBUnread) {
                ASSERT_EQ(kill(cc->pid(), SIGSTOP), 0);
                PendingCall& pass = passKept(svcB, inB, svcC);
                // A moment for B to have its grant and its parcel out; any interleaving of the
                // kill with them must end the same.
                std::this_thread::sleep_for(100ms);
                if (c.step == kKillCUnread) {
                    kill(cc->pid(), SIGKILL);
                    const Reply r = pass.wait(kBound);
                    EXPECT_TRUE(r.answered && (r.status != STATUS_OK || r.ints[0] != STATUS_OK));
                    ASSERT_EQ(callKept(svcB, inB), self) << "B's own reference is untouched";
                } else {
                    kill(b->pid(), SIGKILL);
                    kill(cc->pid(), SIGCONT);
                    // C took it, if B's parcel was out in time: it reaches this process.
                    const Reply kept = callInts(svcC, faults::kCallKept, {0, 99}, 3);
                    ASSERT_TRUE(kept.answered);
                    if (kept.status == STATUS_OK) {
                        EXPECT_EQ(kept.ints[2], self);
                    }
                }
            } else {
                const Reply passed = passKept(svcB, inB, svcC).wait(kBound);
                ASSERT_TRUE(passed.answered);
                ASSERT_EQ(passed.status, STATUS_OK);
                ASSERT_EQ(passed.ints[0], STATUS_OK) << "B could not pass it on";
                const int32_t inC = passed.ints[1];
                EXPECT_EQ(callKept(svcC, inC), self) << "C's calls come here, not through B";
                if (c.step == kTwiceKillC) {
                    const Reply again = passKept(svcC, inC, svcD).wait(kBound);
                    ASSERT_TRUE(again.answered);
                    ASSERT_EQ(again.status, STATUS_OK);
                    ASSERT_EQ(again.ints[0], STATUS_OK) << "C could not pass it on";
                    kill(cc->pid(), SIGKILL);
                    EXPECT_EQ(callKept(svcD, again.ints[1]), self);
                    EXPECT_EQ(callInts(svcD, faults::kDropKept, {}, 0).status, STATUS_OK);
                }
                if (c.step == kKillB) {
                    kill(b->pid(), SIGKILL);
                    EXPECT_EQ(callKept(svcC, inC), self) << "lost with B";
                }
                if (c.step == kKillC) kill(cc->pid(), SIGKILL);
            }
        }
        // Every holder left lets it go; then nothing of it is left here.
        for (const ndk::SpAIBinder* svc : {&svcB, &svcC}) {
            (void)callInts(*svc, faults::kDropKept, {}, 0, 5s);
        }
        EXPECT_TRUE(pollUntil(kBound, [&] { return faults::callbacksAlive() == aliveBefore; }))
            << faults::callbacksAlive() - aliveBefore << " callbacks still held";
        endCase();
    }
}

// The owner dies after its object was passed on: every holder's binder dies with it, and the
// holders go on serving.
TEST_F(PeerFaultsTest, PassedOnObjectDiesWithItsOwner) {
    const ndk::SpAIBinder svcB = serve({}, nullptr, "quelt.test.IFaults/b");
    const ndk::SpAIBinder svcC = serve({}, nullptr, "quelt.test.IFaults/c");
    ASSERT_TRUE(svcB.get() != nullptr && svcC.get() != nullptr);
    Child& owner = start({"--hand", "quelt.test.IFaults/b", "1"});
    const std::vector<std::string> handed = owner.expect("handed");
    ASSERT_EQ(handed.size(), 3u);
    ASSERT_EQ(handed[1], "1");
    ASSERT_EQ(callKept(svcB, 0), owner.pid());
    const Reply passed = callAsync(
                             svcB, faults::kPassKept,
                             [&](AParcel* p) {
                                 if (binder_status_t st = AParcel_writeInt32(p, 0)) return st;
                                 return AParcel_writeStrongBinder(p, svcC.get());
                             },
                             2)
                             .wait(kBound);
    ASSERT_TRUE(passed.answered);
    ASSERT_EQ(passed.status, STATUS_OK);
    ASSERT_EQ(passed.ints[0], STATUS_OK);
    EXPECT_EQ(callKept(svcC, passed.ints[1]), owner.pid());
    kill(owner.pid(), SIGKILL);
    for (const auto& [svc, index] :
         {std::make_pair(&svcB, 0), std::make_pair(&svcC, passed.ints[1])}) {
        const Reply r = callInts(*svc, faults::kCallKept, {index, 1}, 3);
        ASSERT_TRUE(r.answered);
        ASSERT_EQ(r.status, STATUS_OK);
        EXPECT_EQ(r.ints[0], STATUS_DEAD_OBJECT);
    }
    expectServed(svcC, "after the owner's death", 5s);
}

// Passing on and back among three processes and a fourth: sent back to its owner the object
// is the owner's own local binder, sent back to a holder it is that holder's one import;
// and the owner's death before its grant or between grant and settle leaves the holders
// serving, their binder of it dead. Nothing of the callback is left here once the holders
// let it go.
TEST_F(PeerFaultsTest, PassedOnObjectComesBackAsItself) {
    enum Route {
        kBackToOwner,      // B -> C, C returns it to this process
        kBackToHolder,     // B -> C -> B
        kTwiceBackToB,     // B -> C -> D -> B
        kOwnerDiesFirst,   // the owner (a child) dies, then B passes it on
        kOwnerDiesUnread,  // the owner dies between B's grant and C's settle
    };
    struct Case {
        const char* what;
        Route route;
    };
    const Case cases[] = {
        {"back to its owner: the original local binder", kBackToOwner},
        {"back to B: B's own import", kBackToHolder},
        {"on twice, then back to B", kTwiceBackToB},
        {"owner killed before the grant", kOwnerDiesFirst},
        {"owner killed between grant and settle", kOwnerDiesUnread},
    };
    const int32_t self = static_cast<int32_t>(getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Child* cc = nullptr;
        const ndk::SpAIBinder svcB = serve({}, nullptr, "quelt.test.IFaults/b");
        const ndk::SpAIBinder svcC = serve({}, &cc, "quelt.test.IFaults/c");
        const ndk::SpAIBinder svcD = serve({}, nullptr, "quelt.test.IFaults/d");
        ASSERT_TRUE(svcB.get() != nullptr && svcC.get() != nullptr && svcD.get() != nullptr);
        auto passKept = [&](const ndk::SpAIBinder& from, int32_t index,
                            const ndk::SpAIBinder& to) -> PendingCall& {
            return callAsync(
                from, faults::kPassKept,
                [index, to](AParcel* p) {
                    if (binder_status_t st = AParcel_writeInt32(p, index)) return st;
                    return AParcel_writeStrongBinder(p, to.get());
                },
                2);
        };
        // The index the kept object got at the receiver; -1 when the pass failed.
        auto passed = [&](const ndk::SpAIBinder& from, int32_t index, const ndk::SpAIBinder& to) {
            const Reply r = passKept(from, index, to).wait(kBound);
            EXPECT_TRUE(r.answered && r.status == STATUS_OK && r.ints[0] == STATUS_OK)
                << "pass on: answered " << r.answered << " status " << r.status;
            return r.answered && r.status == STATUS_OK && r.ints[0] == STATUS_OK ? r.ints[1] : -1;
        };
        const int aliveBefore = faults::callbacksAlive();
        if (c.route == kOwnerDiesFirst || c.route == kOwnerDiesUnread) {
            Child& owner = start({"--hand", "quelt.test.IFaults/b", "1"});
            const std::vector<std::string> handed = owner.expect("handed");
            ASSERT_EQ(handed.size(), 3u);
            ASSERT_EQ(handed[1], "1");
            ASSERT_EQ(callKept(svcB, 0), owner.pid());
            if (c.route == kOwnerDiesFirst) {
                kill(owner.pid(), SIGKILL);
                EXPECT_TRUE(pollUntil(kBound, [&] {
                    const Reply r = callInts(svcB, faults::kCallKept, {0, 1}, 3);
                    return r.answered && r.status == STATUS_OK && r.ints[0] == STATUS_DEAD_OBJECT;
                })) << "B's binder of the dead owner still answers";
                const Reply r = passKept(svcB, 0, svcC).wait(kBound);
                ASSERT_TRUE(r.answered);
                EXPECT_TRUE(r.status != STATUS_OK || r.ints[0] != STATUS_OK)
                    << "an object of a dead owner was passed on";
            } else {
                ASSERT_EQ(kill(cc->pid(), SIGSTOP), 0);
                PendingCall& pass = passKept(svcB, 0, svcC);
                // A moment for B to have its grant and its parcel out; any interleaving of the
                // kill with them must end the same.
                std::this_thread::sleep_for(100ms);
                kill(owner.pid(), SIGKILL);
                ASSERT_EQ(kill(cc->pid(), SIGCONT), 0);
                const Reply r = pass.wait(kBound);
                ASSERT_TRUE(r.answered) << "B's pass on hung with the owner gone";
                if (r.status == STATUS_OK && r.ints[0] == STATUS_OK) {
                    EXPECT_TRUE(pollUntil(kBound, [&] {
                        const Reply k = callInts(svcC, faults::kCallKept, {r.ints[1], 1}, 3);
                        return k.answered && k.status == STATUS_OK &&
                               k.ints[0] == STATUS_DEAD_OBJECT;
                    })) << "C's binder of the dead owner still answers";
                }
            }
        } else {
            ndk::SpAIBinder cb = faults::newCallback();
            const int32_t inB = keep(svcB, cb);
            ASSERT_GE(inB, 0);
            const int32_t inC = passed(svcB, inB, svcC);
            ASSERT_GE(inC, 0);
            if (c.route == kBackToOwner) {
                PendingCall& back = callAsync(
                    svcC, faults::kReturnKept, [inC](AParcel* p) { return writeInts(p, {inC}); }, 0,
                    0, true);
                Reply r = back.wait(kBound);
                ASSERT_TRUE(r.answered && r.status == STATUS_OK) << "status " << r.status;
                EXPECT_EQ(r.binder.get(), cb.get()) << "it came back as another binder";
                r = Reply();
                back.forget();
            } else {
                int32_t from = inC;
                const ndk::SpAIBinder* holder = &svcC;
                if (c.route == kTwiceBackToB) {
                    from = passed(svcC, inC, svcD);
                    ASSERT_GE(from, 0);
                    holder = &svcD;
                    kill(cc->pid(), SIGKILL);  // the middle holder gone: D's holds on
                }
                const int32_t again = passed(*holder, from, svcB);
                ASSERT_GE(again, 0);
                const Reply same = callInts(svcB, faults::kSameKept, {inB, again}, 1);
                ASSERT_TRUE(same.answered && same.status == STATUS_OK);
                EXPECT_EQ(same.ints[0], 1) << "B holds two binders of one object";
                EXPECT_EQ(callKept(svcB, again), self);
            }
            cb = ndk::SpAIBinder();
        }
        for (const ndk::SpAIBinder* svc : {&svcB, &svcC, &svcD}) {
            if (svc == &svcC && !cc->running()) continue;
            expectServed(*svc, "at the end", 5s);
            EXPECT_EQ(callInts(*svc, faults::kDropKept, {}, 0, 5s).status, STATUS_OK);
        }
        EXPECT_TRUE(pollUntil(kBound, [&] { return faults::callbacksAlive() == aliveBefore; }))
            << faults::callbacksAlive() - aliveBefore << " callbacks still held";
        endCase();
    }
}

// A holder that abuses passing on, speaking raw frames to the owner (a service child): it asks
// grants of an object it was never given or of none, names itself or no process as grantee,
// settles grants never made to it, releases another holder's count, and fills both bounds on
// what it may have waiting. Each is refused, none is counted (once it gives back what it
// held, its object goes; the other holder's lives on), and the owner serves everyone
// meanwhile.
TEST_F(PeerFaultsTest, HostileHolderReachesNothingByPassingOn) {
    struct Step {
        const char* name;
        bool ok;  // the owner honours it (or, for a datagram, it was sent)
    };
    const Step steps[] = {
        {"own-grant", true},
        {"own-cancel", true},
        {"cancel-nothing", false},
        {"foreign-grant", false},
        {"foreign-grant-to-self", false},
        {"unknown-grant", false},
        {"grant-to-self", false},
        {"grant-to-pid-0", false},
        {"bad-op", false},
        {"settle-foreign", true},
        {"settle-own-as-grantee", true},
        {"release-foreign", true},
        {"foreign-grant-after-settle", false},
        {"foreign-call", false},
        {"grantees-within-bound", true},
        {"grantee-past-bound", false},
        {"grantees-cancelled", true},
        {"grants-within-bound", true},
        {"grant-past-bound", false},
        {"grants-cancelled", true},
        {"cancel-past-bound", false},
        {"release-own", true},
    };
    const ndk::SpAIBinder owner = serve({}, nullptr, "quelt.test.IFaults/a");
    ASSERT_NE(owner.get(), nullptr);
    const std::string socket = dir_->file("quelt.test.IFaults%2Fa.sock");
    auto liveObjects = [&] {
        const Reply r = callInts(owner, faults::kLiveCounted, {}, 1, 5s);
        return r.answered && r.status == STATUS_OK ? r.ints[0] : -1;
    };
    Child& other = start({"--grab", socket});
    const std::vector<std::string> grabbed = other.expect("grabbed");
    ASSERT_EQ(grabbed.size(), 3u) << "the other holder got no object";
    Child& hostile = start(
        {"--hostile", socket, grabbed[1], std::to_string(other.pid()), std::to_string(getpid())});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::vector<std::string> got = hostile.expect("step");
        ASSERT_EQ(got.size(), 3u) << "the hostile holder stopped";
        ASSERT_EQ(got[1], step.name);
        const int status = std::stoi(got[2]);
        if (step.ok) {
            EXPECT_EQ(status, STATUS_OK);
        } else {
            // A reply that refuses (a failed status), not a hang-up or silence (positive).
            EXPECT_LT(status, 0) << "status " << status;
        }
    }
    ASSERT_FALSE(hostile.expect("done").empty());
    expectServed(owner, "after the hostile holder");
    // Its own object goes; the other holder's, whose count it tried to take, stays.
    EXPECT_TRUE(pollUntil(kReleaseBound, [&] { return liveObjects() == 1; }))
        << liveObjects() << " objects alive, with one holder left";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(liveObjects(), 1) << "the other holder's object went with a stranger's release";
    EXPECT_TRUE(hostile.running()) << "the hostile holder's grants must go while it lives";
    kill(other.pid(), SIGKILL);
    EXPECT_TRUE(pollUntil(kBound, [&] { return liveObjects() == 0; }))
        << liveObjects() << " objects alive with no holder";
}

// B's parcel for C, carrying this process's callback, never goes out whole (C, alive, reads
// its start, lets B's connection fill and then closes it): B withdraws the grant it asked for, so
// once B lets the callback go nothing of it is left here, while C still lives.
TEST_F(PeerFaultsTest, PassOnThatNeverGoesOutLeavesNothingCounted) {
    const ndk::SpAIBinder svcB = serve({}, nullptr, "quelt.test.IFaults/b");
    ASSERT_NE(svcB.get(), nullptr);
    Child& sink = start({"--sink", dir_->file("quelt.test.IFaults%2Fsink.sock")});
    ASSERT_FALSE(sink.expect("ready").empty());
    const ndk::SpAIBinder svcC = lookUp("quelt.test.IFaults/sink");
    ASSERT_NE(svcC.get(), nullptr);
    ASSERT_EQ(sink.expect("accepted").size(), 2u);  // this process's
    const int aliveBefore = faults::callbacksAlive();
    {
        ndk::SpAIBinder cb = faults::newCallback();
        const int32_t inB = keep(svcB, cb);
        ASSERT_GE(inB, 0);
        cb = ndk::SpAIBinder();
        // Far more than a socket holds: B's send waits on C until C closes.
        PendingCall& pass = callAsync(
            svcB, faults::kPassKeptPadded,
            [inB, svcC](AParcel* p) {
                if (binder_status_t st = AParcel_writeInt32(p, inB)) return st;
                if (binder_status_t st = AParcel_writeStrongBinder(p, svcC.get())) return st;
                return AParcel_writeInt32(p, 900 * 1024);
            },
            2);
        ASSERT_FALSE(sink.expect("stuck").empty()) << "B's parcel never came";
        // B is inside its send: its frame cannot go out whole now.
        ASSERT_EQ(kill(sink.pid(), SIGUSR1), 0);
        ASSERT_FALSE(sink.expect("shut").empty());
        const Reply r = pass.wait(kBound);
        ASSERT_TRUE(r.answered) << "B's pass on hung";
        ASSERT_EQ(r.status, STATUS_OK);
        EXPECT_NE(r.ints[0], STATUS_OK) << "a parcel C never read was taken";
        ASSERT_EQ(callInts(svcB, faults::kDropKept, {}, 0).status, STATUS_OK);
    }
    EXPECT_TRUE(pollUntil(kReleaseBound, [&] { return faults::callbacksAlive() == aliveBefore; }))
        << faults::callbacksAlive() - aliveBefore << " callbacks still held for C";
    EXPECT_TRUE(sink.running()) << "C must still live for the grant to be B's to withdraw";
    expectServed(svcB, "after its pass on failed");
}

// A reply of service B carrying this process's callback to a client C that shut its read
// side never reaches C: the grant B asked for it is withdrawn, and once B lets the callback
// go nothing of it is left here, while C still lives.
TEST_F(PeerFaultsTest, UndeliveredReplyWithdrawsItsGrants) {
    const ndk::SpAIBinder svcB = serve({}, nullptr, "quelt.test.IFaults/b");
    ASSERT_NE(svcB.get(), nullptr);
    const int aliveBefore = faults::callbacksAlive();
    Child* client = nullptr;
    {
        ndk::SpAIBinder cb = faults::newCallback();
        const int32_t inB = keep(svcB, cb);
        ASSERT_GE(inB, 0);
        cb = ndk::SpAIBinder();
        client =
            &start({"--unread", dir_->file("quelt.test.IFaults%2Fb.sock"), std::to_string(inB)});
        ASSERT_FALSE(client->expect("sent").empty());
        // B has its reply in hand before it lets go of its own reference.
        EXPECT_TRUE(pollUntil(kBound, [&] {
            const Reply r = callInts(svcB, faults::kReturnedKept, {}, 1, 5s);
            return r.answered && r.status == STATUS_OK && r.ints[0] >= 1;
        })) << "B never served C's request";
        expectServed(svcB, "after the undelivered reply");
        ASSERT_EQ(callInts(svcB, faults::kDropKept, {}, 0).status, STATUS_OK);
    }
    EXPECT_TRUE(pollUntil(kReleaseBound, [&] { return faults::callbacksAlive() == aliveBefore; }))
        << faults::callbacksAlive() - aliveBefore << " callbacks still held for C";
    EXPECT_TRUE(client->running()) << "C must still live for the grant to be withdrawn";
}

// The same reply, far larger than a socket holds, to a client C that reads none of it: B
// queues what C leaves, and C then closes its connection and lives on. The connection's end
// withdraws the grant without waiting on this process, and once B lets the callback go nothing
// of it is left here.
TEST_F(PeerFaultsTest, QueuedReplyOfAConnectionThatEndsWithdrawsItsGrants) {
    const ndk::SpAIBinder svcB = serve({}, nullptr, "quelt.test.IFaults/b");
    ASSERT_NE(svcB.get(), nullptr);
    const int aliveBefore = faults::callbacksAlive();
    Child* client = nullptr;
    {
        ndk::SpAIBinder cb = faults::newCallback();
        const int32_t inB = keep(svcB, cb);
        ASSERT_GE(inB, 0);
        cb = ndk::SpAIBinder();
        client = &start({"--unread-close", dir_->file("quelt.test.IFaults%2Fb.sock"),
                         std::to_string(inB), std::to_string(900 * 1024)});
        ASSERT_FALSE(client->expect("sent").empty());
        EXPECT_TRUE(pollUntil(kBound, [&] {
            const Reply r = callInts(svcB, faults::kReturnedKept, {}, 1, 5s);
            return r.answered && r.status == STATUS_OK && r.ints[0] >= 1;
        })) << "B never served C's request";
        // B's thread leaves the rest of its reply queued a moment after it starts sending.
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(kill(client->pid(), SIGUSR1), 0);
        ASSERT_FALSE(client->expect("closed").empty());
        ASSERT_EQ(callInts(svcB, faults::kDropKept, {}, 0).status, STATUS_OK);
        expectServed(svcB, "after the connection with the queued reply ended");
    }
    EXPECT_TRUE(pollUntil(kReleaseBound, [&] { return faults::callbacksAlive() == aliveBefore; }))
        << faults::callbacksAlive() - aliveBefore << " callbacks still held for C";
    EXPECT_TRUE(client->running()) << "C must still live for the grant to be withdrawn";
}

TEST_F(PeerFaultsTest, DroppedCallbacksAreReleasedPromptly) {
    struct DropCase {
        const char* what;
        int count;
        bool stoppedOwner;
    };
    const DropCase cases[] = {{"16 in one call, not kept", 16, false},
                              {"64 in one call, not kept", 64, false},
                              {"16 dropped while their owner is stopped", 16, true},
                              {"64 dropped while their owner is stopped", 64, true},
                              {"4096 dropped while their owner is stopped", 4096, true}};
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ndk::SpAIBinder svc = serve({});
        ASSERT_NE(svc.get(), nullptr);
        // A service that has handed out an object of its own, as most have.
        const ndk::SpAIBinder keeper = objectFrom(svc, faults::kKeeper);
        ASSERT_NE(keeper.get(), nullptr);
        int left = -1;
        bool released = false;
        if (c.stoppedOwner) {
            Child& owner = start({"--hand-drop", faults::kInstance, std::to_string(c.count)});
            const std::vector<std::string> handed = owner.expect("handed");
            ASSERT_EQ(handed.size(), 3u);
            ASSERT_EQ(handed[1], std::to_string(c.count));
            ASSERT_EQ(handed[2], statusName(STATUS_OK));
            ASSERT_EQ(kill(owner.pid(), SIGSTOP), 0);
            const Reply r = callInts(svc, faults::kDropKept, {}, 0);
            ASSERT_TRUE(r.answered && r.status == STATUS_OK);
            std::this_thread::sleep_for(300ms);
            ASSERT_EQ(kill(owner.pid(), SIGCONT), 0);
            const auto deadline = std::chrono::steady_clock::now() + kReleaseBound;
            while (!released && std::chrono::steady_clock::now() < deadline) {
                const std::vector<std::string> alive = owner.expect("alive", kReleaseBound);
                if (alive.size() != 2) break;
                left = std::stoi(alive[1]);
                released = left == 0;
            }
        } else {
            ASSERT_TRUE(pollUntil(kReleaseBound, [] { return faults::callbacksAlive() == 0; }))
                << "callbacks of an earlier case still alive";
            {
                std::vector<ndk::SpAIBinder> callbacks;
                for (int i = 0; i < c.count; ++i) callbacks.push_back(faults::newCallback());
                const Reply r =
                    callAsync(
                        svc, faults::kTakeMany,
                        [callbacks](AParcel* p) -> binder_status_t {
                            AParcel_writeInt32(p, static_cast<int32_t>(callbacks.size()));
                            for (const ndk::SpAIBinder& b : callbacks) {
                                if (binder_status_t st = AParcel_writeStrongBinder(p, b.get())) {
                                    return st;
                                }
                            }
                            return STATUS_OK;
                        },
                        0)
                        .wait(kBound);
                ASSERT_TRUE(r.answered && r.status == STATUS_OK) << "status " << r.status;
            }
            released = pollUntil(kReleaseBound, [] { return faults::callbacksAlive() == 0; });
            left = faults::callbacksAlive();
        }
        std::cout << "[ figures  ] " << c.what << ": " << left << " still alive after "
                  << kReleaseBound.count() << " ms\n";
        EXPECT_TRUE(released) << left << " dropped callbacks stay alive";
        endCase();  // the service's death lets go of anything left
    }
}

// ---- Row 9: replies that cannot be delivered.

// A reply carrying a new object that cannot be delivered (the peer shut its read side) gives
// back the reference it carried: the objects go while the peer lives on.
TEST_F(PeerFaultsTest, UndeliveredRepliesGiveBackTheirObjects) {
    constexpr int kRequests = 500;
    const ndk::SpAIBinder svc = serve({});
    ASSERT_NE(svc.get(), nullptr);
    // The request bytes: the interface header of an empty kNewCounted, no objects.
    ndk::SpAIBinder local(AIBinder_new(faults::serviceClass(), nullptr));
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(local.get(), &in), STATUS_OK);
    std::vector<uint8_t> parcel(static_cast<size_t>(AParcel_getDataSize(in)));
    ASSERT_EQ(AParcel_marshal(in, parcel.data(), 0, parcel.size()), STATUS_OK);
    AParcel_delete(in);
    const std::vector<uint8_t> request =
        ipc_test::rawTransaction(faults::kNewCounted, 0, 0, ipc_test::objectSection({}), parcel);
    const std::string path = dir_->file("quelt.test.IFaults%2Fdefault.sock");

    std::vector<int> fds;
    for (int i = 0; i < kRequests; ++i) {
        const int fd = ipc_test::rawConnect(path.c_str());
        ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
        fds.push_back(fd);
        ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
        ASSERT_TRUE(ipc_test::sendAll(fd, request.data(), request.size()));
    }
    // Every request ran: the service made all the objects (which may already be gone).
    Reply made;
    EXPECT_TRUE(pollUntil(kBound, [&] {
        made = callInts(svc, faults::kMadeCounted, {}, 1, 5s);
        return !made.answered || (made.status == STATUS_OK && made.ints[0] >= kRequests);
    })) << "not every request ran";
    Reply live;
    const bool givenBack = pollUntil(kReleaseBound, [&] {
        live = callInts(svc, faults::kLiveCounted, {}, 1, 5s);
        return !live.answered || (live.status == STATUS_OK && live.ints[0] == 0);
    });
    std::cout << "[ figures  ] " << (live.answered ? live.ints[0] : -1) << " of " << kRequests
              << " objects alive with the connections open\n";
    for (int fd : fds) close(fd);
    EXPECT_TRUE(givenBack && live.answered) << live.ints[0] << " objects stay alive";
    if (!givenBack) {
        pollUntil(kReleaseBound, [&] {
            live = callInts(svc, faults::kLiveCounted, {}, 1, 5s);
            return !live.answered || (live.status == STATUS_OK && live.ints[0] == 0);
        });
        std::cout << "[ figures  ] " << (live.answered ? live.ints[0] : -1)
                  << " objects alive after the connections closed\n";
    }
}

// ---- Row 10: a forked child's inherited remote binders.

// A forked child's call on an inherited remote binder succeeds with the child's identity, or
// the binder says it is dead: never "dead" while alive.
TEST_F(PeerFaultsTest, ForkedChildCallsWhatItInherited) {
    const ndk::SpAIBinder svc = serve({});
    ASSERT_NE(svc.get(), nullptr);
    Child& peer = start({"--fork-call", faults::kInstance});
    const std::vector<std::string> before = peer.expect("parent-object");
    ASSERT_EQ(before.size(), 5u);
    ASSERT_EQ(before[1], statusName(STATUS_OK)) << "the parent's own call failed";
    // Lines: tag, status, isAlive, the child's pid, the calling pid the service saw.
    for (const char* tag : {"child-object", "child-name"}) {
        SCOPED_TRACE(tag);
        const std::vector<std::string> got = peer.expect(tag);
        ASSERT_EQ(got.size(), 5u) << "the child did not report";
        std::cout << "[ figures  ] " << tag << ": status " << got[1] << ", alive " << got[2]
                  << "\n";
        const int st = std::stoi(got[1]);
        const bool alive = got[2] == "1";
        EXPECT_TRUE(st == STATUS_OK || (st == STATUS_DEAD_OBJECT && !alive))
            << "status " << st << " while isAlive says " << alive;
        if (st == STATUS_OK) {
            EXPECT_EQ(got[4], got[3]) << "the service saw another pid";
        }
    }
    // The same object, received again by the child, is the child's own.
    const std::vector<std::string> again = peer.expect("child-again");
    ASSERT_EQ(again.size(), 5u) << "the child did not report";
    EXPECT_EQ(again[1], statusName(STATUS_OK)) << "the child's own receipt of the object failed";
    EXPECT_EQ(again[2], "1");
    EXPECT_EQ(again[4], again[3]) << "the service saw another pid";
    const std::vector<std::string> after = peer.expect("parent-after");
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[1], statusName(STATUS_OK)) << "the parent's call failed after the fork";
}

// ---- Row 11: a forked child that publishes and serves.

// A forked child that publishes its own service never serves its parent's objects, serves
// its own (the service and a callback it handed out), and nothing it does crashes its parent.
TEST_F(PeerFaultsTest, ForkedChildNeverServesOrCrashesItsParent) {
    const ndk::SpAIBinder svc = serve({});
    ASSERT_NE(svc.get(), nullptr);
    Child& parent = start({"--fork-publish", faults::kInstance, kChildServiceName});
    const std::vector<std::string> kept = parent.expect("kept");
    ASSERT_EQ(kept.size(), 2u);
    const int32_t index = std::stoi(kept[1]);
    ASSERT_EQ(parent.expect("parent").size(), 2u);
    const std::vector<std::string> ready = parent.expect("child-ready");
    ASSERT_EQ(ready.size(), 3u) << "the child did not publish";
    const pid_t childPid = std::stoi(ready[1]);
    EXPECT_EQ(callKept(svc, std::stoi(ready[2]), 5s), childPid)
        << "the child's own callback was not served by the child";

    int byParent = 0;
    int byChild = 0;
    for (int i = 0; i < 10; ++i) {
        const Reply r = callInts(svc, faults::kCallKept, {index, 99}, 3, 5s);
        if (!r.answered || r.status != STATUS_OK || r.ints[0] != STATUS_OK) continue;
        if (r.ints[2] == parent.pid()) ++byParent;
        if (r.ints[2] == childPid) ++byChild;
    }
    std::cout << "[ figures  ] of 10 calls on the parent's callback: " << byParent
              << " served by the parent, " << byChild << " by the child; parent running "
              << parent.running() << "\n";
    EXPECT_EQ(byParent, 10) << "calls on the parent's callback were served elsewhere";

    const ndk::SpAIBinder child = lookUp(kChildServiceName);
    ASSERT_NE(child.get(), nullptr);
    std::vector<PendingCall*> calls;
    for (int i = 0; i < 16; ++i) {
        calls.push_back(&callAsync(
            child, faults::kEcho, [i](AParcel* p) { return writeInts(p, {i}); }, 4));
    }
    int served = 0;
    for (PendingCall* c : calls) {
        const Reply r = c->wait(kBound);
        if (r.answered && r.status == STATUS_OK) ++served;
    }
    std::cout << "[ figures  ] " << served << " of 16 calls on the child's service served\n";
    EXPECT_EQ(served, 16);
    std::this_thread::sleep_for(200ms);  // a crash the calls caused has time to land
    int status = 0;
    EXPECT_TRUE(parent.running(&status))
        << "the parent ended, wait status " << status << (WIFSIGNALED(status) ? ", signal " : "")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (parent.running()) {
        EXPECT_EQ(callKept(svc, index, 5s), parent.pid());
    }
}

}  // namespace
