#include "ipc/spin_budget.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>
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

// The kernel reports the affinity mask of online CPUs only; the online count is asked too
// for kernels and containers where the mask lists CPUs that cannot run the thread.
bool moreThanOneCpu() {
    if (pollingSwitchedOff()) return false;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return false;
    return sysconf(_SC_NPROCESSORS_ONLN) > 1;
}

struct ThreadSpinState {
    PollCounts counts;
    SpinBudget replies;
};

// Initial-exec: read on every wait.
__attribute__((tls_model("initial-exec"))) thread_local ThreadSpinState tSpin{};

}  // namespace

__attribute__((tls_model("initial-exec"))) __thread SpinCpuCheck tSpinCpuCheck = {0, false};

bool recheckSpinCpus() {
    SpinCpuCheck& mine = tSpinCpuCheck;
    mine.canSpin = moreThanOneCpu();
    mine.untilRecheck = kSpinCpuRecheckWaits - 1;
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
