#include "peer_group.h"

#include <cstdio>
#include <utility>

#include "latency.h"
#include "wire.h"

namespace qbench {
namespace {

using benchmark::State;

constexpr int32_t kArg1 = 0x1234;
constexpr int32_t kArg2 = 0x0f0f;
constexpr int kClientThreads[] = {1, 4};

// Times `call(&answer)` once an iteration; the first failed call or answer other than
// `expected` ends the run with `wrong`.
template <class Call>
void timeCalls(State& s, int32_t expected, const char* wrong, Call call) {
    Latencies lat(s);
    for (auto _ : s) {
        int32_t r = 0;
        bool ok = false;
        lat.time([&] { ok = call(&r); });
        if (!ok || r != expected) return s.SkipWithError(wrong);
    }
    lat.report(s);
}

// Counts the calls of one client thread of a throughput row; each thread asks with its own
// second argument, so that an answer meant for another thread would be caught.
template <class Call>
void countCalls(State& s, const char* wrong, Call call) {
    const int32_t arg2 = kArg2 + s.thread_index();
    const int32_t expected = supportAnswer(kArg1, arg2);
    for (auto _ : s) {
        int32_t r = 0;
        if (!call(arg2, &r) || r != expected) return s.SkipWithError(wrong);
    }
    s.SetItemsProcessed(s.iterations());
}

}  // namespace

PeerGroup::PeerGroup(std::string peer, Target target) : peer_(std::move(peer)), target_(target) {}

void PeerGroup::startService() {
    service_ = startTouchService(kServiceThreads, &serviceError_);
}

void PeerGroup::setPeer(PeerConnect connect) {
    connect_ = std::move(connect);
    peerSkip_.clear();
}

void PeerGroup::skipPeer(const std::string& why) {
    connect_ = nullptr;
    peerSkip_ = why;
    std::fprintf(stderr, "%s group: %s\n", peer_.c_str(), why.c_str());
}

void PeerGroup::registerRows() {
    const std::string data(kStringBytes, 'w');
    const std::string size = "/" + std::to_string(kStringBytes);
    const std::string wrong = peer_ + " call failed or answered wrong";

    // A connection for this thread that has answered once: a peer that connects lazily
    // (or resolves its service on the first call) pays for that before the timing starts.
    auto open = [this](State& s) -> std::unique_ptr<PeerCalls> {
        if (!connect_) {
            s.SkipWithError(peerSkip_.c_str());
            return nullptr;
        }
        std::string error;
        std::unique_ptr<PeerCalls> calls = connect_(&error);
        int32_t r = 0;
        if (calls &&
            (!calls->isTouchNodeSupport(kArg1, kArg2, &r) || r != supportAnswer(kArg1, kArg2))) {
            calls.reset();
            error = "the first call failed or answered wrong";
        }
        if (!calls) s.SkipWithError((peer_ + ": " + error).c_str());
        return calls;
    };
    auto ours = [this](State& s) -> IQueltTouch* {
        if (!service_) s.SkipWithError(serviceError_.c_str());
        return service_ ? service_->touch.get() : nullptr;
    };

    add(peer_ + "/isTouchNodeSupport", [open, wrong](State& s) {
        std::unique_ptr<PeerCalls> calls = open(s);
        if (!calls) return;
        timeCalls(s, supportAnswer(kArg1, kArg2), wrong.c_str(),
                  [&](int32_t* r) { return calls->isTouchNodeSupport(kArg1, kArg2, r); });
    })->UseRealTime();
    add("binder/isTouchNodeSupport", [ours](State& s) {
        IQueltTouch* touch = ours(s);
        if (touch == nullptr) return;
        timeCalls(s, supportAnswer(kArg1, kArg2), "call failed or answered wrong",
                  [&](int32_t* r) { return touch->isTouchNodeSupport(kArg1, kArg2, r).isOk(); });
    })->UseRealTime();
    compare("binder/isTouchNodeSupport", peer_ + "/isTouchNodeSupport", Figure::kTime, target_);

    add(peer_ + "/touchWriteNodeFile" + size, [open, wrong, data](State& s) {
        std::unique_ptr<PeerCalls> calls = open(s);
        if (!calls) return;
        timeCalls(s, static_cast<int32_t>(data.size()), wrong.c_str(),
                  [&](int32_t* r) { return calls->touchWriteNodeFile(kArg1, kArg2, data, r); });
    })->UseRealTime();
    add("binder/touchWriteNodeFile" + size, [ours, data](State& s) {
        IQueltTouch* touch = ours(s);
        if (touch == nullptr) return;
        timeCalls(
            s, static_cast<int32_t>(data.size()), "call failed or answered wrong",
            [&](int32_t* r) { return touch->touchWriteNodeFile(kArg1, kArg2, data, r).isOk(); });
    })->UseRealTime();
    compare("binder/touchWriteNodeFile" + size, peer_ + "/touchWriteNodeFile" + size, Figure::kTime,
            target_);

    // Each peer thread makes a connection of its own, as the peers' clients are meant to be
    // used from several threads; our threads share one proxy.
    for (int n : kClientThreads) {
        const std::string suffix = "/isTouchNodeSupport/" + std::to_string(n) + "threads";
        add(peer_ + suffix,
            [open, wrong](State& s) {
                std::unique_ptr<PeerCalls> calls = open(s);
                if (!calls) return;
                countCalls(s, wrong.c_str(), [&](int32_t arg2, int32_t* r) {
                    return calls->isTouchNodeSupport(kArg1, arg2, r);
                });
            })
            ->Threads(n)
            ->UseRealTime();
        add("binder" + suffix,
            [ours](State& s) {
                IQueltTouch* touch = ours(s);
                if (touch == nullptr) return;
                countCalls(s, "call failed or answered wrong", [&](int32_t arg2, int32_t* r) {
                    return touch->isTouchNodeSupport(kArg1, arg2, r).isOk();
                });
            })
            ->Threads(n)
            ->UseRealTime();
        compare("binder" + suffix, peer_ + suffix, Figure::kThroughput);
    }
}

int PeerGroup::run(int argc, char** argv, const char* group) {
    benchmark::AddCustomContext("service_threads", std::to_string(kServiceThreads));
    registerRows();
    int rc = runMain(argc, argv, group);
    service_.reset();
    return rc;
}

}  // namespace qbench
