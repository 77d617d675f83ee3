// Registration and reporting shared by every benchmark executable.
//
// A benchmark may name another benchmark of the same executable as its baseline. The
// reporters then add, to every run of it, the counter `ratio` (its figure divided by the
// baseline's figure from the same process run) and, when a target is set, `target` and
// `target_met`. Runs are reported once all have finished, so the order in which they ran
// does not matter (repetitions may be interleaved at random); a filter that leaves the
// baseline out leaves the benchmarks measured against it without a ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace qbench {

// What the ratio divides.
enum class Figure {
    kTime,        // real time per iteration: below 1 is faster than the baseline
    kThroughput,  // items per second: above 1 is more work done than the baseline
};

enum class Bound { kNone, kAtMost, kAtLeast };

struct Target {
    Bound bound = Bound::kNone;
    double value = 0;
};

inline Target atMost(double v) {
    return {Bound::kAtMost, v};
}
inline Target atLeast(double v) {
    return {Bound::kAtLeast, v};
}

// Registers a benchmark under `name`, which must be unique in the executable. With
// QUELT_BENCH_ITERATIONS=N in the environment it runs exactly N iterations a repetition.
benchmark::internal::Benchmark* add(const std::string& name,
                                    std::function<void(benchmark::State&)> fn);

// Makes `name` report its figure relative to `baseline`.
void compare(const std::string& name, const std::string& baseline, Figure figure = Figure::kTime,
             Target target = {});

// True when the run only checks that the benchmarks work (environment QUELT_BENCH_QUICK=1):
// fixed workloads shrink to a token size.
bool quick();

// Parses the benchmark flags, runs every registered benchmark with the ratio reporters and
// returns the process's exit code. `group` names the executable in the report's context,
// unless QUELT_BENCH_GROUP in the environment gives another name.
int runMain(int argc, char** argv, const char* group);

}  // namespace qbench
