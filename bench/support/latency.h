// Per-call latencies of one benchmark run, reported as percentiles beside the mean that
// the benchmark library measures itself.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qbench {

class Latencies {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Latencies(const benchmark::State& state) {
        samples_.reserve(static_cast<size_t>(state.max_iterations));
    }

    // Times one call; the clock costs some tens of nanoseconds, well below the round trips
    // this is used for.
    template <class F>
    void time(F&& call) {
        auto t0 = Clock::now();
        call();
        samples_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }

    // Adds p50_us, p99_us and max_us to the run's counters.
    void report(benchmark::State& state) {
        if (samples_.empty()) return;
        std::sort(samples_.begin(), samples_.end());
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        state.counters["max_us"] = samples_.back();
    }

  private:
    double at(double q) const {
        size_t i = static_cast<size_t>(q * static_cast<double>(samples_.size() - 1) + 0.5);
        return samples_[std::min(i, samples_.size() - 1)];
    }
    std::vector<double> samples_;
};

}  // namespace qbench
