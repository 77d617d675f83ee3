#include "ipc/spin_budget.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace binder_host::ipc {

void SpinBudget::paid(uint64_t spentNanos) {
    if (probing_) {
        // Polling pays again: what came before the probe says nothing of now.
        probeGap_ = kSpinMinProbeGap;
        outcomes_ = 0;
        wasted_ = 0;
        waited_ = 0;
    }
    const uint64_t wanted = 2 * spentNanos + kSpinStepNanos;
    budget_ = static_cast<uint32_t>(
        std::min<uint64_t>(kCeilingNanos, std::max<uint64_t>(budget_, wanted)));
    note(0, spentNanos);
}

void SpinBudget::missed(uint64_t spentNanos, uint64_t waitedNanos) {
    note(spentNanos, std::max(waitedNanos, spentNanos));
    if (probing_) {
        probeGap_ = std::min(probeGap_ * 2, kSpinMaxProbeGap);
        probeIn_ = probeGap_;
        return;
    }
    budget_ /= 2;
    if (budget_ < kSpinFloorNanos || wasted_ * kSpinWasteShare > waited_) {
        budget_ = 0;
        probeIn_ = probeGap_;
    }
}

void SpinBudget::note(uint64_t wastedNanos, uint64_t waitedNanos) {
    wasted_ += wastedNanos;
    waited_ += waitedNanos;
    if (++outcomes_ >= kSpinDecayWaits) {
        outcomes_ = 0;
        wasted_ /= 2;
        waited_ /= 2;
    }
}

namespace {

bool pollingSwitchedOff() {
    static const bool off = [] {
        const char* value = getenv("QUELT_BINDER_NO_POLL");
        return value != nullptr && strcmp(value, "1") == 0;
    }();
    return off;
}

// The CPUs this thread can run on: the kernel reports the affinity mask of online CPUs only;
// the online count bounds it too, for kernels and containers where the mask lists CPUs that
// cannot run the thread. 0 when it cannot tell.
uint32_t usableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) return 0;
    return static_cast<uint32_t>(std::min<long>(CPU_COUNT(&set), online));
}

struct ThreadSpinState {
    PollCounts counts;
    SpinBudget replies;
};

// Initial-exec: read on every wait.
__attribute__((tls_model("initial-exec"))) thread_local ThreadSpinState tSpin{};

}  // namespace

__attribute__((tls_model("initial-exec"))) __thread SpinCpuCheck tSpinCpuCheck = {0, 0, false,
                                                                                  false};

PollerSlots processPollers;

namespace {

// What recheckSpinCpus keeps between windows; zero until the thread's first wait.
struct SpinWindows {
    uint32_t untilCpus;  // windows left before the CPUs are read again
    uint32_t pollers;    // pollerLimit of the CPUs last read; 0: polling cannot pay
    bool oneCpu;         // the CPUs last read were one
    long switches;       // the thread's involuntary switches at the end of the last window
    uint64_t polled;     // the thread's waits that polled, at the end of the last window
    bool counted;        // `switches` was read
    PreemptBackoff backoff;
};
__attribute__((tls_model("initial-exec"))) __thread SpinWindows tSpinWindows;

// The calling thread's involuntary context switches so far; -1 when the kernel does not say.
long involuntarySwitches() {
    rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : -1;
}

// The child's one thread looks at its CPUs again at its first wait: a child is often
// confined apart from its parent.
void pollersInChild() {
    processPollers.resetInChild();
    tSpinCpuCheck.untilRecheck = 0;
    tSpinWindows.untilCpus = 0;
}

}  // namespace

bool recheckSpinCpus() {
    // Before any slot is taken: a thread takes one only after its first recheck.
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, &pollersInChild) == 0;
    (void)forkHandled;
    SpinCpuCheck& mine = tSpinCpuCheck;
    SpinWindows& windows = tSpinWindows;
    if (windows.untilCpus == 0) {
        const uint32_t cpus = usableCpus();
        windows.oneCpu = cpus == 1;
        windows.pollers = cpus > 1 && !pollingSwitchedOff() ? pollerLimit(cpus) : 0;
        windows.untilCpus = kSpinCpuRecheckWaits / kSpinWindowWaits;
    }
    --windows.untilCpus;
    bool mayPoll = windows.pollers > 0;
    if (mayPoll) {
        // Switches while blocked say nothing of polling: the first window that may poll after
        // some that could not starts the count over.
        const long switches = involuntarySwitches();
        const bool preempted = mine.canSpin && windows.counted &&
                               switches - windows.switches >= kSpinPreemptsToBackOff;
        const uint64_t polled = tSpin.counts.polledWaits;
        windows.switches = switches;
        windows.counted = switches >= 0;
        mayPoll = windows.backoff.windowEnded(polled != windows.polled, preempted);
        windows.polled = polled;
    }
    mine.canSpin = mayPoll;
    mine.pollers = mayPoll ? windows.pollers : 0;
    mine.oneCpu = windows.oneCpu;
    mine.untilRecheck = kSpinWindowWaits - 1;
    return mine.canSpin;
}

SpinBudget& threadReplyBudget() {
    return tSpin.replies;
}

PollCounts threadPollCounts() {
    return tSpin.counts;
}

void countPolls(uint64_t emptyPolls) {
    ThreadSpinState& mine = tSpin;
    ++mine.counts.polledWaits;
    mine.counts.emptyPolls += emptyPolls;
}

}  // namespace binder_host::ipc
