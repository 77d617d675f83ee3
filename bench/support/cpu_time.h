// CPU time per call, both processes together: what a row's calls cost the machine, beside
// what they take. A polling side burns CPU that a blocking one gives back; this shows it.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace qbench {

// CPU time (user + system) of every thread of process `pid`, in ns: the scheduler's own
// account of each thread (/proc/PID/task/TID/schedstat), or the tick counts of
// /proc/PID/stat where the kernel keeps no schedstat. -1 when the process is gone.
inline int64_t processCpuNanos(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
        int64_t sum = 0;
        bool any = false;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
            if (f == nullptr) continue;
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1) {
                sum += ns;
                any = true;
            }
            std::fclose(f);
        }
        closedir(d);
        if (any) return sum;
    }
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return -1;
    unsigned long long user = 0, system = 0;
    // Fields 14 and 15, after the command in parentheses (which may hold spaces).
    const int got = std::fscanf(
        f, "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system);
    std::fclose(f);
    if (got != 2) return -1;
    return static_cast<int64_t>((user + system) * (1000000000ull / sysconf(_SC_CLK_TCK)));
}

// CPU time of this process (every thread), in ns.
inline int64_t selfCpuNanos() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto ns = [](const timeval& t) {
        return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_usec} * 1000;
    };
    return ns(r.ru_utime) + ns(r.ru_stime);
}

// Measures one benchmark run's CPU time, this process's and the peer's; report() adds
// cpu_us (both, per call), cpu_client_us and cpu_peer_us to the run's counters.
class CpuPerCall {
  public:
    explicit CpuPerCall(pid_t peer)
        : peer_(peer), self_(selfCpuNanos()), other_(processCpuNanos(peer)) {}

    void report(benchmark::State& state) const {
        const int64_t self = selfCpuNanos() - self_;
        const int64_t otherNow = processCpuNanos(peer_);
        if (state.iterations() == 0) return;
        const double calls = static_cast<double>(state.iterations());
        state.counters["cpu_client_us"] = static_cast<double>(self) / 1000.0 / calls;
        if (otherNow < 0 || other_ < 0) return;
        const double other = static_cast<double>(otherNow - other_) / 1000.0 / calls;
        state.counters["cpu_peer_us"] = other;
        state.counters["cpu_us"] = static_cast<double>(self) / 1000.0 / calls + other;
    }

  private:
    const pid_t peer_;
    const int64_t self_;
    const int64_t other_;
};

}  // namespace qbench
