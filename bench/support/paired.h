// A baseline and a subject timed in alternating blocks inside one benchmark run.
//
// Timed as two benchmarks, a ratio divides figures taken seconds or minutes apart, and on a
// shared machine a cross-process round trip runs at one of two speeds at different times
// (5.5-7 or 11-13 us for the same raw round trip here): a row's ratio then says more about
// which stretch each side ran in than about the code. Alternating blocks of a few calls puts
// both sides in the same stretches, so that their ratio sees the same machine. Which side
// goes first alternates too, so that neither always runs right after the other's wake-ups.
// What it cannot remove is one side's effect on the other: a block leaves CPUs awake or
// asleep for the next, so a paired ratio below 1 (which the extra work of a call rules out)
// says that the wake-ups, not the code, decided it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace qbench {

class Paired {
  public:
    using Clock = std::chrono::steady_clock;

    // `block`: calls a side makes before the other takes over; a few, so that a block lasts
    // some tens of microseconds to a millisecond, well inside a stretch of one speed.
    explicit Paired(int block) : block_(block) {}

    // One block of each side, in alternating order. False when a call failed.
    template <class Baseline, class Subject>
    bool step(Baseline&& baseline, Subject&& subject) {
        const bool baselineFirst = (blocks_++ % 2) == 0;
        if (baselineFirst && !timeBlock(baseline, &baselineSeconds_)) return false;
        if (!timeBlock(subject, &subjectSeconds_)) return false;
        if (!baselineFirst && !timeBlock(baseline, &baselineSeconds_)) return false;
        return true;
    }

    int64_t callsEachSide() const { return calls_ / 2; }

    // The counters: mean microseconds a call for each side, and `paired_ratio`, the
    // subject's time over the baseline's (below 1 is faster than the baseline).
    void report(benchmark::State& state) const {
        const double calls = static_cast<double>(callsEachSide());
        if (calls == 0 || baselineSeconds_ <= 0) return;
        state.counters["baseline_us"] = baselineSeconds_ * 1e6 / calls;
        state.counters["subject_us"] = subjectSeconds_ * 1e6 / calls;
        state.counters["paired_ratio"] = subjectSeconds_ / baselineSeconds_;
    }

  private:
    template <class Call>
    bool timeBlock(Call& call, double* seconds) {
        const auto t0 = Clock::now();
        for (int i = 0; i < block_; ++i) {
            if (!call()) return false;
        }
        *seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        calls_ += block_;
        return true;
    }

    const int block_;
    int64_t blocks_ = 0;
    int64_t calls_ = 0;
    double baselineSeconds_ = 0;
    double subjectSeconds_ = 0;
};

}  // namespace qbench
