// Group 4: 1, 2, 4 and 8 client threads calling one proxy of a service that serves on as
// many binder threads; calls per second and the ratio to one thread. Beside it the same
// thread counts of raw round trips, each thread with its own peer process: how far this
// machine itself lets independent round trips scale. The paired rows run both in one
// benchmark: all threads make a block of raw round trips, then all a block of calls, and so
// on, so that the binder's throughput over the raw throughput at N threads against the
// same at one thread compares figures taken at the same moments.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "paired.h"
#include "raw_peer.h"
#include "touch_rig.h"
#include "wire.h"

namespace {

using benchmark::State;

constexpr int kClientThreads[] = {1, 2, 4, 8};
constexpr size_t kCounts = sizeof kClientThreads / sizeof kClientThreads[0];
constexpr int32_t kArg1 = 0x1234;
constexpr int32_t kArg2 = 0x0f0f;

// One service per thread count, serving on that many binder threads.
std::unique_ptr<qbench::TouchService> services[kCounts];
std::string serviceError;
std::vector<std::unique_ptr<qbench::RawPeer>> rawPeers;  // one per client thread
qbench::WireSize callSize;
// Calls each thread makes in a block of the paired rows: long enough that lining the
// threads up between blocks costs little of it.
constexpr int kPairedBlock = 64;

void registerAll() {
    for (size_t i = 0; i < kCounts; ++i) {
        const int n = kClientThreads[i];
        std::string name = "binder/isTouchNodeSupport/" + std::to_string(n) + "threads";
        qbench::add(
            name,
            [i](State& s) {
                const std::unique_ptr<qbench::TouchService>& service = services[i];
                if (!service) return s.SkipWithError(serviceError.c_str());
                qbench::IQueltTouch& touch = *service->touch;
                for (auto _ : s) {
                    int32_t r = 0;
                    if (!touch.isTouchNodeSupport(kArg1, kArg2 + s.thread_index(), &r).isOk() ||
                        r != qbench::supportAnswer(kArg1, kArg2 + s.thread_index())) {
                        return s.SkipWithError("call failed or answered wrong");
                    }
                }
                s.SetItemsProcessed(s.iterations());
            })
            ->Threads(n)
            ->UseRealTime();
        if (n != 1) {
            qbench::compare(name, "binder/isTouchNodeSupport/1threads",
                            qbench::Figure::kThroughput);
        }
    }
    for (int n : kClientThreads) {
        std::string name = "raw/isTouchNodeSupport/" + std::to_string(n) + "threads";
        qbench::add(name,
                    [](State& s) {
                        qbench::RawPeer& peer = *rawPeers[static_cast<size_t>(s.thread_index())];
                        size_t request = callSize.request + qbench::kRequestFraming;
                        size_t reply = callSize.reply + qbench::kReplyFraming;
                        if (!peer.ok()) return s.SkipWithError("quelt-bench-peer did not start");
                        for (auto _ : s) {
                            if (!peer.roundTrip(request, reply))
                                return s.SkipWithError("raw round trip failed");
                        }
                        s.SetItemsProcessed(s.iterations());
                    })
            ->Threads(n)
            ->UseRealTime();
        if (n != 1) {
            qbench::compare(name, "raw/isTouchNodeSupport/1threads", qbench::Figure::kThroughput);
        }
    }
    for (size_t i = 0; i < kCounts; ++i) {
        const int n = kClientThreads[i];
        // Shared by the run's threads; every iteration crosses it twice on every thread, so
        // it is back at its start between runs.
        auto barrier = std::make_shared<qbench::Barrier>(n);
        qbench::add("paired/isTouchNodeSupport/" + std::to_string(n) + "threads",
                    [i, barrier](State& s) {
                        const std::unique_ptr<qbench::TouchService>& service = services[i];
                        if (!service) return s.SkipWithError(serviceError.c_str());
                        qbench::RawPeer& peer = *rawPeers[static_cast<size_t>(s.thread_index())];
                        if (!peer.ok()) return s.SkipWithError("quelt-bench-peer did not start");
                        qbench::IQueltTouch& touch = *service->touch;
                        const size_t request = callSize.request + qbench::kRequestFraming;
                        const size_t reply = callSize.reply + qbench::kReplyFraming;
                        const int32_t arg2 = kArg2 + s.thread_index();
                        auto rawCall = [&] { return peer.roundTrip(request, reply); };
                        auto binderCall = [&] {
                            int32_t r = 0;
                            return touch.isTouchNodeSupport(kArg1, arg2, &r).isOk() &&
                                   r == qbench::supportAnswer(kArg1, arg2);
                        };
                        qbench::Paired paired(kPairedBlock);
                        // A thread whose call failed goes on crossing the barrier, calling nothing,
                        // so that the others are not left waiting for it.
                        bool ok = true;
                        bool rawFirst = true;
                        for (auto _ : s) {
                            barrier->arriveAndWait();
                            ok = ok && (rawFirst ? paired.baselineBlock(rawCall)
                                                 : paired.subjectBlock(binderCall));
                            barrier->arriveAndWait();
                            ok = ok && (rawFirst ? paired.subjectBlock(binderCall)
                                                 : paired.baselineBlock(rawCall));
                            rawFirst = !rawFirst;
                        }
                        if (!ok) return s.SkipWithError("call or raw round trip failed");
                        paired.reportRates(s);
                    })
            ->Threads(n)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (size_t i = 0; i < kCounts; ++i) {
        services[i] = qbench::startTouchService(kClientThreads[i], &serviceError);
    }
    if (services[0]) {
        callSize = qbench::wireSize(
            services[0]->binder.get(),
            [](AParcel* p) {
                AParcel_writeInt32(p, kArg1);
                AParcel_writeInt32(p, kArg2);
            },
            [](AParcel* p) { AParcel_writeInt32(p, 0); });
    }
    for (int i = 0; i < kClientThreads[3]; ++i)
        rawPeers.push_back(std::make_unique<qbench::RawPeer>());
    benchmark::AddCustomContext("service_threads", "1, 2, 4 or 8 (as many as client threads)");
    registerAll();
    int rc = qbench::runMain(argc, argv, "scale");
    rawPeers.clear();
    for (auto& service : services) service.reset();
    return rc;
}
