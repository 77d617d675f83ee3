// The polling budget's adaptation, driven with made-up outcomes (no clock), the back-off of a
// preempted thread, the bound on a process's pollers, and a client process pinned to one CPU
// that must never poll.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/spin_budget.h"

namespace {

using binder_host::ipc::Poll;
using binder_host::ipc::PollCounts;
using binder_host::ipc::PreemptBackoff;
using binder_host::ipc::processPollers;
using binder_host::ipc::SpinBudget;
using binder_host::ipc::SpinCpuCheck;
using binder_host::ipc::spinFor;
using binder_host::ipc::SpinWait;
using binder_host::ipc::threadPollCounts;

constexpr uint64_t kCeiling = SpinBudget::kCeilingNanos;
// What a thread that blocks pays on top of the peer's time: its wake-up.
constexpr uint64_t kWakeUp = 20000;

struct Totals {
    uint64_t polledWaits = 0;
    uint64_t paidWaits = 0;
    uint64_t wasted = 0;  // ns polled by waits whose polls ran out
    uint64_t waited = 0;  // ns all waits took
    uint32_t maxAllowance = 0;
};

// `waits` waits on a peer whose answer comes peer(i) ns after each wait begins: the budget's
// allowance decides whether the wait polls, and the outcome is what a real wait would report.
Totals simulate(SpinBudget& budget, int waits, const std::function<uint64_t(int)>& peer,
                bool canSpin = true) {
    Totals t;
    for (int i = 0; i < waits; ++i) {
        const uint64_t answer = peer(i);
        const uint32_t allowed = budget.allowance(canSpin);
        t.maxAllowance = std::max(t.maxAllowance, allowed);
        if (allowed == 0) {
            t.waited += answer + kWakeUp;
            continue;
        }
        ++t.polledWaits;
        if (answer <= allowed) {
            ++t.paidWaits;
            budget.paid(answer);
            t.waited += answer;
        } else {
            budget.missed(allowed, answer + kWakeUp);
            t.wasted += allowed;
            t.waited += answer + kWakeUp;
        }
    }
    return t;
}

TEST(SpinBudgetTest, PollsThatPayGrowTheBudgetUpToTheCeiling) {
    struct Case {
        const char* name;
        uint64_t answer;   // ns after which the peer's answer comes
        uint32_t atLeast;  // the budget it settles at, at least
        uint32_t atMost;
    };
    const Case cases[] = {
        {"fast peer", 2000, 2 * 2000 + SpinBudget::kSpinStepNanos, 2 * 2000 + 2000},
        {"peer at a third of the ceiling", kCeiling / 3, kCeiling * 2 / 3, kCeiling},
        {"peer near the ceiling", kCeiling - 100, kCeiling, kCeiling},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinBudget budget;
        const Totals t = simulate(budget, 1000, [&](int) { return c.answer; });
        EXPECT_EQ(t.polledWaits, 1000u) << "every wait polls while polls pay";
        EXPECT_EQ(t.paidWaits, 1000u);
        EXPECT_GE(budget.budget(), c.atLeast);
        EXPECT_LE(budget.budget(), c.atMost);
        EXPECT_LE(t.maxAllowance, kCeiling);
    }
    // Answers that take longer and longer, within the ceiling, take the budget with them.
    SpinBudget growing;
    uint32_t last = 0;
    for (uint64_t answer = 1000; answer < kCeiling / 2; answer += 1000) {
        simulate(growing, 1, [&](int) { return answer; });
        EXPECT_GE(growing.budget(), last);
        EXPECT_GE(growing.budget(), 2 * answer);
        last = growing.budget();
    }
}

TEST(SpinBudgetTest, PollsThatDoNotPayTakeTheBudgetToZero) {
    struct Case {
        const char* name;
        std::function<uint64_t(int)> peer;
    };
    const Case cases[] = {
        // Just past what polling could buy: every poll runs out, and the thread sleeps anyway.
        {"slow service", [](int) { return kCeiling + 5000; }},
        // A client's next request, seconds later: the lingering thread's polls never pay.
        {"client that calls rarely", [](int) { return uint64_t{2000000000}; }},
        // Fast answers at first, then a loaded machine where the peer runs late.
        {"machine becomes loaded",
         [](int i) { return i < 100 ? uint64_t{3000} : uint64_t{kCeiling * 3}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinBudget budget;
        const Totals t = simulate(budget, 20000, c.peer);
        EXPECT_EQ(budget.budget(), 0u);
        // What is left is probes, one in kSpinMaxProbeGap waits once they keep failing.
        SpinBudget settled = budget;
        const Totals later = simulate(settled, 10240, c.peer);
        EXPECT_LE(later.polledWaits, 10u + 1);
        EXPECT_EQ(later.paidWaits, 0u);
        // And the polls that did not pay are a small share of the time the waits took.
        EXPECT_LE(t.wasted * SpinBudget::kSpinWasteShare, t.waited);
    }
}

TEST(SpinBudgetTest, OneCpuNeverPollsAndAProbeFollowsOnceItMay) {
    SpinBudget budget;
    simulate(budget, 100, [](int) { return uint64_t{2000}; });
    ASSERT_GT(budget.budget(), 0u);
    // Confined to one CPU: not a wait polls, probes included, however fast the peer.
    const Totals confined = simulate(
        budget, 5000, [](int) { return uint64_t{100}; }, /*canSpin=*/false);
    EXPECT_EQ(confined.polledWaits, 0u);
    EXPECT_EQ(confined.maxAllowance, 0u);
    EXPECT_EQ(budget.budget(), 0u);
    // Free again: the first wait probes, and polls that pay bring the budget back.
    EXPECT_EQ(budget.allowance(true), kCeiling);
    budget.paid(2000);
    EXPECT_GE(budget.budget(), 2 * 2000u);
}

TEST(SpinBudgetTest, MixedAnswersKeepPollingWhileItPaysAndWasteStaysSmall) {
    struct Case {
        const char* name;
        std::function<uint64_t(int)> peer;
        // Waits of 20 000 that poll.
        uint64_t atLeast;
        uint64_t atMost;
    };
    const uint64_t fast = 3000;
    const Case cases[] = {
        {"one slow answer in ten, a millisecond",
         [&](int i) { return i % 10 == 0 ? uint64_t{1000000} : fast; }, 19000, 20000},
        {"one in two just past the budget",
         [&](int i) { return i % 2 == 0 ? uint64_t{kCeiling * 2} : fast; }, 19000, 20000},
        // Polls stop after the slow answers and come back with the probes.
        {"three in four just past the budget",
         [&](int i) { return i % 4 != 0 ? uint64_t{kCeiling * 2} : fast; }, 1000, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinBudget budget;
        const Totals t = simulate(budget, 20000, c.peer);
        EXPECT_LE(t.wasted * SpinBudget::kSpinWasteShare, t.waited);
        EXPECT_GE(t.polledWaits, c.atLeast);
        EXPECT_LE(t.polledWaits, c.atMost);
    }
}

// A thread's windows under a given pattern of preemption: which of them may poll.
struct Windows {
    int mayPoll = 0;
    int longestOff = 0;  // the most windows in a row that may not
};

// `windows` windows; preempted(i, mayPoll) says whether window i saw an involuntary switch,
// given whether it could poll (and then did).
Windows runWindows(PreemptBackoff& backoff, int windows,
                   const std::function<bool(int, bool)>& preempted) {
    Windows w;
    bool mayPoll = true;
    int off = 0;
    for (int i = 0; i < windows; ++i) {
        if (mayPoll) ++w.mayPoll;
        off = mayPoll ? 0 : off + 1;
        w.longestOff = std::max(w.longestOff, off);
        mayPoll = backoff.windowEnded(mayPoll, preempted(i, mayPoll));
    }
    return w;
}

TEST(SpinBudgetTest, PreemptionWhilePollingBacksOffAndAQuietWindowEndsIt) {
    struct Case {
        const char* name;
        std::function<bool(int, bool)> preempted;
        int atLeast;  // windows of 4096 that may poll
        int atMost;
        int longestOff;
    };
    const int n = 4096;
    const int kMaxOff = static_cast<int>(binder_host::ipc::kSpinMaxOffWindows);
    const Case cases[] = {
        // More runnable threads than CPUs: every window that polls is preempted.
        {"loaded machine", [](int, bool polled) { return polled; }, 1, n / kMaxOff + 8, kMaxOff},
        // A kernel thread now and then: polling stops for a window and comes back.
        {"quiet machine, a switch in 50 windows", [](int i, bool) { return i % 50 == 0; },
         n - n / 50 - 1, n, 1},
        {"no switch at all", [](int, bool) { return false; }, n, n, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreemptBackoff backoff{};
        const Windows w = runWindows(backoff, n, c.preempted);
        EXPECT_GE(w.mayPoll, c.atLeast);
        EXPECT_LE(w.mayPoll, c.atMost);
        EXPECT_EQ(w.longestOff, c.longestOff);
    }
    // A window that could poll but did not (no budget, no poller slot) leaves the doubling
    // where it was: only one that polled unpreempted starts it over.
    PreemptBackoff backoff{};
    EXPECT_FALSE(backoff.windowEnded(true, true));  // off for 1
    EXPECT_TRUE(backoff.windowEnded(false, false));
    EXPECT_TRUE(backoff.windowEnded(false, false));
    EXPECT_FALSE(backoff.windowEnded(false, true));  // off for 2
    EXPECT_FALSE(backoff.windowEnded(false, false));
    EXPECT_TRUE(backoff.windowEnded(false, false));
    EXPECT_TRUE(backoff.windowEnded(true, false));  // started over
    EXPECT_FALSE(backoff.windowEnded(true, true));  // off for 1
    EXPECT_TRUE(backoff.windowEnded(false, false));
}

// spinFor polls only in one of the process's poller slots, and gives it back however the
// wait ends.
TEST(SpinBudgetTest, PollsOnlyInAPollerSlotAndGivesItBack) {
    SpinCpuCheck& mine = binder_host::ipc::tSpinCpuCheck;
    const SpinCpuCheck saved = mine;
    mine.pollers = 1;
    struct Case {
        const char* name;
        Poll found;
        SpinWait::Outcome outcome;
        uint32_t allowed;
    };
    const Case cases[] = {
        {"data came", Poll::kReady, SpinWait::Outcome::kReady, kCeiling},
        {"something else came", Poll::kElsewhere, SpinWait::Outcome::kElsewhere, kCeiling},
        {"ran out", Poll::kNothing, SpinWait::Outcome::kRanOut, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinBudget budget;
        int polls = 0;
        auto poll = [&] {
            ++polls;
            return c.found;
        };
        // The one slot taken by another thread: the wait blocks at once.
        ASSERT_TRUE(processPollers.take(1));
        EXPECT_EQ(spinFor(budget, c.allowed, poll).outcome, SpinWait::Outcome::kNotPolled);
        EXPECT_EQ(polls, 0);
        processPollers.give();
        EXPECT_EQ(spinFor(budget, c.allowed, poll).outcome, c.outcome);
        EXPECT_GT(polls, 0);
        EXPECT_EQ(processPollers.taken(), 0u);
    }
    mine = saved;
}

// Threads polling side by side never hold more slots than the limit.
TEST(SpinBudgetTest, PollersNeverOutnumberTheLimit) {
    constexpr uint32_t kLimit = 2;
    constexpr int kThreads = 8;
    std::atomic<int> polling{0};
    std::atomic<int> most{0};
    std::atomic<int> polled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            binder_host::ipc::tSpinCpuCheck.pollers = kLimit;
            SpinBudget budget;
            for (int i = 0; i < 200; ++i) {
                int left = 20;
                const SpinWait wait = spinFor(budget, kCeiling, [&] {
                    const int now = polling.fetch_add(1) + 1;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    polling.fetch_sub(1);
                    return --left == 0 ? Poll::kReady : Poll::kNothing;
                });
                if (wait.outcome != SpinWait::Outcome::kNotPolled) polled.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GT(polled.load(), 0);
    EXPECT_LE(most.load(), static_cast<int>(kLimit));
    EXPECT_EQ(processPollers.taken(), 0u);
}

// A child forked while another thread polls starts with every slot free: that thread did
// not come along to give its slot back.
TEST(SpinBudgetTest, AForkedChildGetsThePollerSlotsOfThreadsLeftBehind) {
    binder_host::ipc::recheckSpinCpus();  // the thread's first look, as before its first wait
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread poller([&] {
        ASSERT_TRUE(processPollers.take(1));
        holding = true;
        while (!release) std::this_thread::yield();
        processPollers.give();
    });
    while (!holding) std::this_thread::yield();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(processPollers.taken() == 0 && processPollers.take(1) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    release = true;
    poller.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(processPollers.taken(), 0u);
}

// Cross-process: a service in one child, a client in another, the client pinned to one CPU
// or not; the client reports how many of its waits polled.

AIBinder_Class* spinClass() {
    static AIBinder_Class* const clazz = AIBinder_Class_define(
        "quelt.test.ISpin", [](void*) -> void* { return nullptr; }, [](void*) {},
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
            return STATUS_OK;
        });
    return clazz;
}

constexpr char kSpinService[] = "quelt.test.ISpin/one";

[[noreturn]] void runService() {
    AIBinder* binder = AIBinder_new(spinClass(), nullptr);
    if (binder == nullptr || AServiceManager_addService(binder, kSpinService) != EX_NONE) _exit(2);
    ABinderProcess_setThreadPoolMaxThreadCount(2);
    ABinderProcess_startThreadPool();
    ABinderProcess_joinThreadPool();
    _exit(3);
}

// Exits 0 when as many of its 200 calls polled as `expectPolls` says (none, or some).
[[noreturn]] void runClient(bool pinned, bool expectPolls) {
    if (pinned) {
        cpu_set_t mine;
        if (sched_getaffinity(0, sizeof mine, &mine) != 0) _exit(10);
        int cpu = 0;
        while (!CPU_ISSET(cpu, &mine)) ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(11);
    }
    // Polls the forking thread made before count for nothing here.
    const PollCounts before = threadPollCounts();
    AIBinder* binder = AServiceManager_waitForService(kSpinService);
    if (binder == nullptr || !AIBinder_associateClass(binder, spinClass())) _exit(12);
    for (int i = 0; i < 200; ++i) {
        AParcel* in = nullptr;
        AParcel* out = nullptr;
        if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) _exit(13);
        if (AIBinder_transact(binder, FIRST_CALL_TRANSACTION, &in, &out, 0) != STATUS_OK) _exit(14);
        AParcel_delete(out);
    }
    const PollCounts counts = threadPollCounts();
    _exit((counts.polledWaits > before.polledWaits) == expectPolls ? 0 : 20);
}

void removeDir(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

int exitOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(SpinBudgetProcessTest, ClientPinnedToOneCpuNeverPolls) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    const bool severalCpus = CPU_COUNT(&mine) > 1 && sysconf(_SC_NPROCESSORS_ONLN) > 1;
    struct Case {
        const char* name;
        bool pinned;
        bool expectPolls;
    };
    std::vector<Case> cases = {{"pinned to one CPU", true, false}};
    // Unpinned, the first wait is a probe: the counter does see polls.
    if (severalCpus && getenv("QUELT_BINDER_NO_POLL") == nullptr) {
        cases.push_back({"free to use every CPU", false, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/quelt-spin-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        setenv("QUELT_BINDER_DIR", dir.c_str(), 1);
        const pid_t service = fork();
        ASSERT_GE(service, 0);
        if (service == 0) runService();
        const pid_t client = fork();
        if (client == 0) runClient(c.pinned, c.expectPolls);
        const int clientExit = client > 0 ? exitOf(client) : -1;
        kill(service, SIGKILL);
        exitOf(service);
        unsetenv("QUELT_BINDER_DIR");
        removeDir(dir);
        EXPECT_EQ(clientExit, 0);
    }
}

}  // namespace
