// Group 4: 1, 2, 4 and 8 client threads calling one proxy of a service that serves on as
// many binder threads; calls per second and the ratio to one thread. Beside it the same
// thread counts of raw round trips, each thread with its own peer process: how far this
// machine itself lets independent round trips scale.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_peer.h"
#include "touch_rig.h"
#include "wire.h"

namespace {

using benchmark::State;

// Entry 0 must stay 1, the baseline of the ratios, and entry 3 the largest, because main sizes
// rawPeers by it.
constexpr int kClientThreads[] = {1, 2, 4, 8};
constexpr size_t kCounts = sizeof kClientThreads / sizeof kClientThreads[0];
constexpr int32_t kArg1 = 0x1234;
constexpr int32_t kArg2 = 0x0f0f;

// One service per thread count, serving on that many binder threads.
std::unique_ptr<qbench::TouchService> services[kCounts];
std::string serviceError;
std::vector<std::unique_ptr<qbench::RawPeer>> rawPeers;  // one per client thread
qbench::WireSize callSize;

// Registers both families of benchmarks; their bodies run later, inside runMain, once on each of
// the n threads. The names double as keys for the comparisons, so the baseline names spelled out
// here must match the ones built for n = 1.
void registerAll() {
    for (size_t i = 0; i < kCounts; ++i) {
        const int n = kClientThreads[i];
        std::string name = "binder/isTouchNodeSupport/" + std::to_string(n) + "threads";
        qbench::add(
            name,
            [i](State& s) {
                // i is captured by value because the loop is over by the time this runs. All n
                // threads share this one service and its proxy.
                const std::unique_ptr<qbench::TouchService>& service = services[i];
                if (!service) return s.SkipWithError(serviceError.c_str());
                qbench::IQueltTouch& touch = *service->touch;
                for (auto _ : s) {
                    int32_t r = 0;
                    // Each thread sends its own second argument and checks the reply against it:
                    // thread 3 sends 0x0f0f + 3 = 0x0f12.
                    if (!touch.isTouchNodeSupport(kArg1, kArg2 + s.thread_index(), &r).isOk() ||
                        r != qbench::supportAnswer(kArg1, kArg2 + s.thread_index())) {
                        return s.SkipWithError("call failed or answered wrong");
                    }
                }
                // Each thread reports its own calls and the library sums them. With UseRealTime
                // the rate is taken over wall time, so waiting for a reply counts.
                s.SetItemsProcessed(s.iterations());
            })
            ->Threads(n)
            ->UseRealTime();
        // The single-thread run is the baseline and is not compared with itself.
        if (n != 1) {
            qbench::compare(name, "binder/isTouchNodeSupport/1threads",
                            qbench::Figure::kThroughput);
        }
    }
    for (int n : kClientThreads) {
        std::string name = "raw/isTouchNodeSupport/" + std::to_string(n) + "threads";
        qbench::add(name,
                    [](State& s) {
                        // Indices run from 0 to n - 1, so no two threads share a peer and the
                        // round trips stay independent.
                        qbench::RawPeer& peer = *rawPeers[static_cast<size_t>(s.thread_index())];
                        // The measured parcel sizes plus the framing constants, so that the raw
                        // round trip is sized after the binder call it stands beside.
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
}

}  // namespace

int main(int argc, char** argv) {
    for (size_t i = 0; i < kCounts; ++i) {
        services[i] = qbench::startTouchService(kClientThreads[i], &serviceError);
    }
    // One service is enough for measuring, since the payload does not depend on the thread count:
    // two int32 arguments, 8 bytes, and one int32 answer. The answer's value is irrelevant to its
    // size, hence the 0.
    if (services[0]) {
        callSize = qbench::wireSize(
            services[0]->binder.get(),
            [](AParcel* p) {
                AParcel_writeInt32(p, kArg1);
                AParcel_writeInt32(p, kArg2);
            },
            [](AParcel* p) { AParcel_writeInt32(p, 0); });
    }
    // Eight peers, enough for the largest run; smaller runs use the first n of them.
    for (int i = 0; i < kClientThreads[3]; ++i)
        rawPeers.push_back(std::make_unique<qbench::RawPeer>());
    benchmark::AddCustomContext("service_threads", "1, 2, 4 or 8 (as many as client threads)");
    registerAll();
    int rc = qbench::runMain(argc, argv, "scale");
    // Only after runMain has returned, as the benchmark bodies reach peers and services through
    // these globals.
    rawPeers.clear();
    for (auto& service : services) service.reset();
    return rc;
}
