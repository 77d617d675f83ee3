// Group 5: resident memory of the client and of the service after ten thousand and after
// a million calls, a mix of all nine operations. What a long-lived client and service must
// not do is grow with the number of calls.
#include <unistd.h>

#include <memory>
#include <string>

#include "harness.h"
#include "ipc_ops.h"
#include "process.h"

namespace {

using benchmark::State;

// Growth allowed between the two readings.
constexpr long kGrowthBoundKiB = 1024;

// Stays null when main could not start it; run then skips with serviceError as the message.
std::unique_ptr<qbench::TouchService> service;
std::string serviceError;

void run(State& s) {
    if (!service) return s.SkipWithError(serviceError.c_str());
    const long first = qbench::quick() ? 1000 : 10000;
    const long total = qbench::quick() ? 10000 : 1000000;
    // Calls take turns through this list: call number done uses entry done modulo the list's size,
    // which spreads them evenly over the operations.
    std::vector<qbench::IpcOp> ops = qbench::ipcOps({64});
    long done = 0;
    // done lives outside the lambda, so n is a running total, not a batch size: after
    // callUntil(10000), callUntil(1000000) makes the remaining 990000 calls. It stops at the first
    // call that fails.
    auto callUntil = [&](long n) {
        for (; done < n; ++done) {
            if (!ops[static_cast<size_t>(done) % ops.size()].call(*service)) return false;
        }
        return true;
    };
    long client1 = 0, service1 = 0, client2 = 0, service2 = 0;
    for (auto _ : s) {
        if (!callUntil(first)) return s.SkipWithError("call failed or answered wrong");
        // The first reading comes after the early calls, so what they allocate once is not counted
        // as growth.
        client1 = qbench::residentKiB(getpid());
        service1 = qbench::residentKiB(service->child.pid());
        if (!callUntil(total)) return s.SkipWithError("call failed or answered wrong");
        client2 = qbench::residentKiB(getpid());
        service2 = qbench::residentKiB(service->child.pid());
    }
    s.counters["calls_first"] = static_cast<double>(first);
    s.counters["calls_total"] = static_cast<double>(total);
    s.counters["client_kib_first"] = static_cast<double>(client1);
    s.counters["client_kib_total"] = static_cast<double>(client2);
    s.counters["service_kib_first"] = static_cast<double>(service1);
    s.counters["service_kib_total"] = static_cast<double>(service2);
    s.counters["client_growth_kib"] = static_cast<double>(client2 - client1);
    s.counters["service_growth_kib"] = static_cast<double>(service2 - service1);
    s.counters["target"] = static_cast<double>(kGrowthBoundKiB);
    // Both processes must stay within the bound, which is inclusive: growth of 1024 KiB passes,
    // 1025 fails. A process that shrank has negative growth and passes.
    s.counters["target_met"] =
        client2 - client1 <= kGrowthBoundKiB && service2 - service1 <= kGrowthBoundKiB ? 1 : 0;
    s.SetLabel("growth target <= " + std::to_string(kGrowthBoundKiB) + " KiB");
}

}  // namespace

int main(int argc, char** argv) {
    service = qbench::startTouchService(4, &serviceError);
    // One iteration only: in a second one done would already stand at the total, so no calls would
    // be made between the readings.
    qbench::add("binder/mixedCalls", run)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
    int rc = qbench::runMain(argc, argv, "memory");
    service.reset();
    return rc;
}
