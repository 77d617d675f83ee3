#include "harness.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace qbench {
namespace {

struct Relation {
    std::string baseline;
    Figure figure;
    Target target;
};

// Filled at registration, read by the reporters after the runs; the runner reports from
// the main thread only, so none of this needs a lock.
std::map<std::string, Relation>& relations() {
    static std::map<std::string, Relation> r;
    return r;
}
std::map<std::string, double>& figures() {
    static std::map<std::string, double> f;
    return f;
}
bool& failed() {
    static bool f = false;
    return f;
}

using Run = benchmark::BenchmarkReporter::Run;

// Aggregates other than these are spreads, not figures one can divide.
bool comparable(const Run& run) {
    if (run.error_occurred) return false;
    if (run.run_type == Run::RT_Iteration) return true;
    return run.aggregate_name == "mean" || run.aggregate_name == "median";
}

std::string keyOf(const std::string& name, const Run& run) {
    return run.run_type == Run::RT_Iteration ? name : name + "#" + run.aggregate_name;
}

double figureOf(const Run& run, Figure figure) {
    if (figure == Figure::kThroughput) {
        auto it = run.counters.find("items_per_second");
        return it == run.counters.end() ? 0 : it->second.value;
    }
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

std::string formatTarget(const Target& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %gx", t.bound == Bound::kAtMost ? "<=" : ">=", t.value);
    return buf;
}

// Remembers every run's figures under its name.
void record(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (!comparable(run)) continue;
        for (Figure f : {Figure::kTime, Figure::kThroughput}) {
            figures()[keyOf(run.run_name.function_name, run) + (f == Figure::kTime ? "" : "@")] =
                figureOf(run, f);
        }
    }
}

// Adds the ratio counters to the runs whose baseline has a recorded figure.
void addRatios(std::vector<Run>& runs) {
    for (Run& run : runs) {
        if (run.error_occurred) {
            if (run.error_message.rfind("skipped:", 0) != 0) failed() = true;
            continue;
        }
        auto rel = relations().find(run.run_name.function_name);
        if (rel == relations().end() || !comparable(run)) continue;
        const Relation& r = rel->second;
        auto base = figures().find(keyOf(r.baseline, run) + (r.figure == Figure::kTime ? "" : "@"));
        double mine = figureOf(run, r.figure);
        std::string label = "vs " + r.baseline;
        if (r.target.bound != Bound::kNone) label += ", target " + formatTarget(r.target);
        if (run.report_label.empty()) run.report_label = label;
        if (base == figures().end() || base->second <= 0) continue;
        double ratio = mine / base->second;
        run.counters["ratio"] = ratio;
        if (r.target.bound != Bound::kNone) {
            run.counters["target"] = r.target.value;
            bool met = r.target.bound == Bound::kAtMost ? ratio <= r.target.value
                                                        : ratio >= r.target.value;
            run.counters["target_met"] = met ? 1 : 0;
        }
    }
}

// Holds every run back until all have finished, then adds the ratios and reports them in
// the order they ran: with repetitions interleaved at random, a baseline may finish after
// the benchmarks measured against it.
template <class Base>
class RatioReporter : public Base {
  public:
    using Base::Base;
    void ReportRuns(const std::vector<Run>& runs) override {
        held_.push_back(runs);
        if (progress_ && !runs.empty()) {
            std::fprintf(stderr, "  done: %s\n", runs.front().run_name.str().c_str());
        }
    }
    void Finalize() override {
        for (const std::vector<Run>& runs : held_) record(runs);
        for (std::vector<Run>& runs : held_) addRatios(runs);
        for (const std::vector<Run>& runs : held_) Base::ReportRuns(runs);
        held_.clear();
        Base::Finalize();
    }
    void showProgress() { progress_ = true; }

  private:
    std::vector<std::vector<Run>> held_;
    bool progress_ = false;
};

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos)
                return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "unknown";
}

void addMachineContext(const char* group) {
    benchmark::AddCustomContext("quelt_group", group);
    benchmark::AddCustomContext("cpu_model", cpuModel());
    benchmark::AddCustomContext("cores_online", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        benchmark::AddCustomContext("cores_usable", std::to_string(CPU_COUNT(&set)));
    }
    struct utsname u;
    if (uname(&u) == 0) {
        benchmark::AddCustomContext("kernel", std::string(u.sysname) + " " + u.release);
    }
    std::ifstream load("/proc/loadavg");
    std::string one, five, fifteen;
    if (load >> one >> five >> fifteen) {
        benchmark::AddCustomContext("load_avg", one + " " + five + " " + fifteen);
    }
    benchmark::AddCustomContext("quick", quick() ? "1" : "0");
}

// QUELT_BENCH_ITERATIONS=N: every benchmark runs exactly N iterations, without the
// library's trial runs, so that counts taken from outside (system calls, faults) divide by
// a known number of calls. 0 or unset: the library picks, by time.
long fixedIterations() {
    const char* v = std::getenv("QUELT_BENCH_ITERATIONS");
    if (v == nullptr) return 0;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end != v && *end == '\0' && n > 0 ? n : 0;
}

}  // namespace

benchmark::internal::Benchmark* add(const std::string& name,
                                    std::function<void(benchmark::State&)> fn) {
    auto* b =
        benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& state) { fn(state); });
    if (const long n = fixedIterations(); n > 0) b->Iterations(n);
    return b;
}

void compare(const std::string& name, const std::string& baseline, Figure figure, Target target) {
    relations()[name] = Relation{baseline, figure, target};
}

bool quick() {
    const char* q = std::getenv("QUELT_BENCH_QUICK");
    return q != nullptr && std::strcmp(q, "0") != 0 && *q != '\0';
}

int runMain(int argc, char** argv, const char* group) {
    bool toFile = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) toFile = true;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    // A group run again under other conditions (pinned to one CPU, say) reports under a
    // name of its own, so that the report keeps the two apart.
    const char* renamed = std::getenv("QUELT_BENCH_GROUP");
    addMachineContext(renamed != nullptr && *renamed != '\0' ? renamed : group);
    RatioReporter<benchmark::ConsoleReporter> display(isatty(STDOUT_FILENO)
                                                          ? benchmark::ConsoleReporter::OO_Color
                                                          : benchmark::ConsoleReporter::OO_None);
    display.showProgress();
    RatioReporter<benchmark::JSONReporter> file;
    benchmark::RunSpecifiedBenchmarks(&display, toFile ? &file : nullptr);
    benchmark::Shutdown();
    return failed() ? 1 : 0;
}

}  // namespace qbench
