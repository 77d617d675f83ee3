// Polling before blocking. A thread about to wait on a socket for something that usually comes
// within microseconds (a client for its reply, a service thread for its client's next request)
// first polls the socket with non-blocking receives, so that neither side gives up its CPU and
// pays a wake-up. How long a wait polls is a budget learnt from what polls bought.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "ipc/limits.h"

namespace binder_host::ipc {

// The rules of the budget, one per waiting thread (client) or per connection (service); not
// thread-safe:
// - A wait polls for at most the budget, and never longer than kMaxSpinMicros.
// - A poll that ends with data after t grows the budget to at least 2t + kSpinStepNanos: it
//   follows what the peer needs, with room to spare, up to the ceiling.
// - A poll that runs out (the thread then blocks) halves the budget; below kSpinFloorNanos it
//   is zero. A peer that does not answer within the budget (a slow service, a client that
//   calls rarely, a machine too loaded to run it soon) takes it to zero within a few waits.
// - Polls that ran out are waste, weighed against the time all waits took (both decayed by
//   half every kSpinDecayWaits outcomes). Once the waste passes 1/kSpinWasteShare of that
//   time, the budget is zero at once: polls that did not pay stay a small part of the waits.
// - At zero, one wait in a gap polls for the ceiling, a probe of whether polling pays again.
//   Each probe that does not doubles the gap, from kSpinMinProbeGap to kSpinMaxProbeGap waits;
//   one that does starts the budget and the ledger over from its outcome.
// - Where the thread can run on one CPU only (allowance(false)), nothing polls, probes
//   included: the peer could not run while it polled. The budget starts over from zero.
// - However much a budget allows, at most pollerLimit(CPUs) threads of a process poll at
//   once (PollerSlots); a wait that finds them all taken blocks at once, and its budget is told
//   nothing (the wait says nothing of what a poll would have bought).
// - A thread that the kernel switched out while it could run (an involuntary switch) at
//   least kSpinPreemptsToBackOff times during a window of kSpinWindowWaits waits in which it
//   could poll shares its CPUs with more runnable threads than they hold (a single switch
//   in a window is as likely a kernel worker or a timer passing by): there a poll that pays still
//   keeps a CPU from a thread that would have run, and a blocked thread is woken sooner than a
//   polling one gets its CPU back. Its next waits do not poll (as on one CPU) for 1, 2, 4 ... up to
//   kSpinMaxOffWindows windows, doubling with each such window (PreemptBackoff). Only a window in
//   which the thread polled and was not switched out that often starts the doubling over; one in
//   which it could poll but did not (no budget, no free poller slot) tells nothing either way.
class SpinBudget {
  public:
    static constexpr uint32_t kCeilingNanos = kMaxSpinMicros * 1000;
    static constexpr uint32_t kSpinStepNanos = 1000;
    static constexpr uint32_t kSpinFloorNanos = 1000;
    static constexpr uint32_t kSpinWasteShare = 8;
    static constexpr uint32_t kSpinDecayWaits = 32;
    static constexpr uint32_t kSpinMinProbeGap = 8;
    static constexpr uint32_t kSpinMaxProbeGap = 1024;

    // How long the next wait may poll, in ns; 0: it blocks at once. `canSpin`: the thread can
    // run on more than one CPU (spinCanPay()).
    uint32_t allowance(bool canSpin) {
        if (!canSpin) {
            // Allowed again later, it starts over: a probe at the first wait.
            if (!confined_) *this = SpinBudget();
            confined_ = true;
            return 0;
        }
        confined_ = false;
        probing_ = false;
        if (budget_ > 0) return budget_;
        if (probeIn_ > 0) {
            --probeIn_;
            return 0;
        }
        probing_ = true;
        return kCeilingNanos;
    }
    // The wait's poll ended with data after `spentNanos`.
    void paid(uint64_t spentNanos);
    // The wait's poll ran out after `spentNanos` and the thread blocked; the whole wait took
    // `waitedNanos`, `spentNanos` included.
    void missed(uint64_t spentNanos, uint64_t waitedNanos);

    uint32_t budget() const { return budget_; }

  private:
    void note(uint64_t wastedNanos, uint64_t waitedNanos);

    uint32_t budget_ = 0;
    uint32_t probeIn_ = 0;  // a probe at the first wait
    uint32_t probeGap_ = kSpinMinProbeGap;
    uint32_t outcomes_ = 0;
    uint64_t wasted_ = 0;
    uint64_t waited_ = 0;
    bool probing_ = false;   // the last allowance was a probe's
    bool confined_ = false;  // the last allowance was refused for one CPU
};

// How many threads of a process may poll at once where it can run on `cpus` CPUs: half of
// them, so that pollers never outnumber the CPUs. Every poller waits for a thread of another
// process (its service, or its client) that needs a CPU to answer; with both processes held
// to half, the threads that answer still find one. A thread polling beyond that would only
// keep the answer from coming: on an oversubscribed machine a poll runs out while the peer
// waits for a CPU, and the wake-up is paid all the same. None on one CPU.
constexpr uint32_t pollerLimit(uint32_t cpus) {
    return cpus / 2;
}

// The process's pollers, counted while they poll (spinFor); shared by every thread, so it
// is touched once as a poll begins and once as it ends, never per poll.
class PollerSlots {
  public:
    // Takes a slot for one poller when fewer than `limit` are taken.
    bool take(uint32_t limit) {
        uint32_t now = taken_.load(std::memory_order_relaxed);
        do {
            if (now >= limit) return false;
        } while (!taken_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
        return true;
    }
    void give() { taken_.fetch_sub(1, std::memory_order_relaxed); }
    uint32_t taken() const { return taken_.load(std::memory_order_relaxed); }
    // In a forked child: the threads that held slots did not come along, and the one that
    // forked holds none, since it was not polling.
    void resetInChild() { taken_.store(0, std::memory_order_relaxed); }

  private:
    // Alone on its line: the threads of a process that poll take and give it; nothing else
    // on the line should move with them.
    alignas(64) std::atomic<uint32_t> taken_{0};
};
extern __attribute__((visibility("hidden"))) PollerSlots processPollers;

// Whether polling can pay for this thread: it may run on more than one CPU (its affinity mask,
// which the kernel gives only of online CPUs, and the online count), polling is not switched
// off (QUELT_BINDER_NO_POLL=1), and the thread is not sharing its CPUs with more runnable
// threads than they hold (PreemptBackoff). The involuntary switches are read at the end of
// every window of kSpinWindowWaits waits (one getrusage), the CPUs every kSpinCpuRecheckWaits.
constexpr uint32_t kSpinWindowWaits = 64;
constexpr uint32_t kSpinCpuRecheckWaits = 4096;
constexpr uint32_t kSpinMaxOffWindows = 64;
// One switch in 16 waits. Measured on 15 CPUs, 8 client threads against 8 binder threads
// (16 runnable threads, one more than the CPUs): a back-off at every switch left 340-370k
// calls a second where this threshold keeps 470-550k; on a machine whose every CPU runs a
// hog, polling with it still costs no more time or CPU than blocking.
constexpr long kSpinPreemptsToBackOff = 4;

// The windows a thread does not poll for after windows in which it was switched out while it
// could run. Plain data, so that a thread's may be __thread: value-initialised ({}), zero.
class PreemptBackoff {
  public:
    // A window has ended; `polled`: some of its waits polled; `preempted`: the thread was
    // switched out involuntarily in it. True when the next window may poll.
    bool windowEnded(bool polled, bool preempted) {
        if (offLeft_ > 0) return --offLeft_ == 0;
        if (!preempted) {
            if (polled) span_ = 0;
            return true;
        }
        span_ = span_ == 0 ? 1 : span_ * 2 > kSpinMaxOffWindows ? kSpinMaxOffWindows : span_ * 2;
        offLeft_ = span_;
        return false;
    }

  private:
    uint32_t span_;     // the windows off after the last window that had a switch; 0: none
    uint32_t offLeft_;  // windows left that do not poll
};

// This thread's answer to spinCanPay, the pollers its process may have at once by this
// thread's CPUs (pollerLimit; 0 where it cannot spin), and the waits left in the window.
// Plain data, zero until first asked, and __thread, so that reading it from another unit
// needs no initialisation call (which thread_local would make).
struct SpinCpuCheck {
    uint32_t untilRecheck;
    uint32_t pollers;
    bool canSpin;
    bool oneCpu;  // the thread can run on one CPU only, polling switched off or not
};
extern __attribute__((tls_model("initial-exec"),
                      visibility("hidden"))) __thread SpinCpuCheck tSpinCpuCheck;
// Ends the window and asks again, counting down from kSpinWindowWaits. The first call in a
// process also has a forked child give back the slots of the threads left behind, and look at
// its CPUs again at its first wait.
__attribute__((visibility("hidden"))) bool recheckSpinCpus();

// Inline: asked before every wait, and almost always answered from the thread's last look.
inline bool spinCanPay() {
    SpinCpuCheck& mine = tSpinCpuCheck;
    if (mine.untilRecheck == 0) return recheckSpinCpus();
    --mine.untilRecheck;
    return mine.canSpin;
}

// Whether the thread can run on one CPU only, as spinCanPay() last found: asked right after it.
// There a thread waits for its peer in poll() (or ppoll()) for POLLIN and then receives
// without waiting, one system call more than a blocking receive. The kernel wakes a thread
// blocked in a receive each time the peer takes bytes this side sent (room to write again),
// and on one CPU that wake-up may switch to a thread that finds nothing and sleeps again; a
// thread in poll() for POLLIN sleeps through it. With both sides waiting so, a small call on
// one CPU took 1.13x the raw round trip where it took 1.17x; one side alone gained nothing.
// Across CPUs the same early wake-up brings the sleeping thread's CPU out of idle before the
// bytes come, and blocking receives were faster there (0.98x against 1.14-1.27x, polling
// off), so the other waits stay as they are.
inline bool spinOnOneCpu() {
    return tSpinCpuCheck.oneCpu;
}

// The budget of this thread's waits for replies: a thread waits for one reply at a time, and
// the replies of nested calls come the same way.
__attribute__((visibility("hidden"))) SpinBudget& threadReplyBudget();

// Polls this thread made, for tests and benchmarks: waits that polled, and the polls (receives
// that found nothing) among them.
struct PollCounts {
    uint64_t polledWaits = 0;
    uint64_t emptyPolls = 0;
};
PollCounts threadPollCounts();
void countPolls(uint64_t emptyPolls);

inline uint64_t monotonicNanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// What one poll found.
enum class Poll {
    kNothing,    // poll again
    kReady,      // what the wait was for came (or the connection ended): the wait is over
    kElsewhere,  // something else needs the thread: stop polling, the poll neither paid nor not
};

// How a wait's polling went, for finishWait once the wait is over.
struct SpinWait {
    enum class Outcome { kNotPolled, kReady, kElsewhere, kRanOut };
    Outcome outcome = Outcome::kNotPolled;
    uint64_t start = 0;  // ns, when polling began
    uint64_t spent = 0;  // ns polled
};

// Pauses between two polls: a poll is a system call (some 0.3-0.5 us), and data found a few
// pauses late costs less than a receive more.
constexpr int kPausesPerPoll = 8;

// Polls with `poll` until it reports something other than kNothing or `allowed` ns (the
// budget's allowance, not zero) run out, pausing between polls. A poll that paid is told to
// the budget here; one that ran out is told by finishWait, after the blocking wait that
// follows it. Polls only in one of the process's poller slots (the thread's
// SpinCpuCheck::pollers, set by spinCanPay); without one, nothing is polled (kNotPolled) and
// the caller blocks.
template <typename PollFn>
SpinWait spinFor(SpinBudget& budget, uint32_t allowed, PollFn&& poll) {
    SpinWait wait;
    if (!processPollers.take(tSpinCpuCheck.pollers)) return wait;
    wait.start = monotonicNanos();
    uint64_t empty = 0;
    for (uint64_t now = wait.start;; now = monotonicNanos()) {
        wait.spent = now - wait.start;
        if (wait.spent >= allowed) {
            wait.outcome = SpinWait::Outcome::kRanOut;
            break;
        }
        // Timed before the poll: a poll that takes the data serves it too.
        const Poll found = poll();
        if (found == Poll::kReady) {
            wait.outcome = SpinWait::Outcome::kReady;
            budget.paid(wait.spent);
            break;
        }
        if (found == Poll::kElsewhere) {
            wait.outcome = SpinWait::Outcome::kElsewhere;
            break;
        }
        ++empty;
        for (int i = 0; i < kPausesPerPoll; ++i) spinPause();
    }
    processPollers.give();
    countPolls(empty);
    return wait;
}

// After the blocking wait that followed `wait`'s polls: a poll that ran out is told to the
// budget with the whole wait's time.
inline void finishWait(SpinBudget& budget, const SpinWait& wait) {
    if (wait.outcome == SpinWait::Outcome::kRanOut) {
        budget.missed(wait.spent, monotonicNanos() - wait.start);
    }
}

}  // namespace binder_host::ipc
