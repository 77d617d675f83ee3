// Group 4: 1, 2, 4 and 8 client threads calling one proxy of a service that serves on as
// many binder threads; calls per second and the ratio to one thread. Beside it the same
// thread counts of raw round trips, each thread with its own peer process: how far this
// machine itself lets independent round trips scale, with both ends blocking in their
// receives (raw) and with both ends polling first as ours may (rawpoll).
// Then 16 client threads, more than most machines have CPUs: the same calls with polling
// on, against the same calls with polling off in both processes (QUELT_BINDER_NO_POLL=1),
// in the same run. Polling is switched off per process, so both run their clients in a
// child process of their own (this executable, started with --client), each against its
// own service; the benchmark thread hands each child a batch of calls per iteration.
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <android/binder_manager.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "harness.h"
#include "raw_peer.h"
#include "touch_rig.h"
#include "wire.h"

namespace {

using benchmark::State;

constexpr int kClientThreads[] = {1, 2, 4, 8};
constexpr size_t kCounts = sizeof kClientThreads / sizeof kClientThreads[0];
constexpr int kManyThreads = 16;
constexpr int32_t kArg1 = 0x1234;
constexpr int32_t kArg2 = 0x0f0f;

// Calls each thread of a child client makes per benchmark iteration: enough that handing a
// batch out and collecting it (a wake-up of every thread) is a small part of its time.
constexpr uint32_t kBatchCalls = 256;
constexpr uint32_t kQuickBatchCalls = 4;

bool oneCall(qbench::IQueltTouch& touch, int thread) {
    int32_t r = 0;
    return touch.isTouchNodeSupport(kArg1, kArg2 + thread, &r).isOk() &&
           r == qbench::supportAnswer(kArg1, kArg2 + thread);
}

bool writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The child client: `threads` threads calling the service published as `instance`. Each
// batch asked on `fd` (a uint32_t of calls per thread) is answered with one byte, 1 when
// every call answered right, once every thread is done with it; the end of the stream ends it.
int runClient(const char* instance, int threads, int fd) {
    ndk::SpAIBinder binder(AServiceManager_checkService(instance));
    std::shared_ptr<qbench::IQueltTouch> touch = qbench::IQueltTouch::fromBinder(binder);
    if (!touch) return 2;
    std::mutex mu;
    std::condition_variable start;
    std::condition_variable done;
    uint64_t batch = 0;  // the batches handed out so far
    uint32_t calls = 0;
    int left = 0;  // threads still on the current batch
    bool failed = false;
    bool quit = false;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (uint64_t seen = 0;;) {
                uint32_t n = 0;
                {
                    std::unique_lock<std::mutex> lock(mu);
                    start.wait(lock, [&] { return quit || batch != seen; });
                    if (quit) return;
                    seen = batch;
                    n = calls;
                }
                bool ok = true;
                for (uint32_t i = 0; i < n && ok; ++i) ok = oneCall(*touch, t);
                std::lock_guard<std::mutex> lock(mu);
                failed = failed || !ok;
                if (--left == 0) done.notify_one();
            }
        });
    }
    for (uint32_t n = 0; readAll(fd, &n, sizeof n);) {
        std::unique_lock<std::mutex> lock(mu);
        calls = n;
        left = threads;
        failed = false;
        ++batch;
        start.notify_all();
        done.wait(lock, [&] { return left == 0; });
        const char ok = failed ? 0 : 1;
        lock.unlock();
        if (!writeAll(fd, &ok, 1)) break;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        quit = true;
    }
    start.notify_all();
    for (std::thread& t : pool) t.join();
    return 0;
}

// A child client of a 16-thread service, and that service.
struct ManyClients {
    std::unique_ptr<qbench::TouchService> service;
    qbench::Child client;
    int fd = -1;
    std::string error;

    explicit ManyClients(bool polling) {
        service = qbench::startTouchService(kManyThreads, &error, false, polling);
        if (!service) return;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            error = "no socket pair for the client process";
            return;
        }
        std::vector<std::string> argv = {qbench::selfDir() + "/bench_scale", "--client",
                                         service->instance, std::to_string(kManyThreads),
                                         std::to_string(sv[1])};
        if (!polling) argv.insert(argv.begin(), {"/usr/bin/env", "QUELT_BINDER_NO_POLL=1"});
        client = qbench::Child::spawn(argv, {sv[1]});
        close(sv[1]);
        if (client.pid() <= 0) {
            close(sv[0]);
            error = "the client process did not start";
            return;
        }
        fd = sv[0];
    }
    ~ManyClients() {
        if (fd >= 0) close(fd);  // the child sees the end of the stream and exits
    }

    // One batch of `calls` calls on every thread; false when one failed or the child is gone.
    bool batch(uint32_t calls) {
        char ok = 0;
        return writeAll(fd, &calls, sizeof calls) && readAll(fd, &ok, 1) && ok == 1;
    }
};

// One service per thread count, serving on that many binder threads.
std::unique_ptr<qbench::TouchService> services[kCounts];
std::string serviceError;
std::vector<std::unique_ptr<qbench::RawPeer>> rawPeers;      // one per client thread
std::vector<std::unique_ptr<qbench::RawPeer>> pollingPeers;  // one per client thread
std::unique_ptr<ManyClients> manyPolling;
std::unique_ptr<ManyClients> manyBlocking;
qbench::WireSize callSize;

void registerRaw(const std::string& kind, std::vector<std::unique_ptr<qbench::RawPeer>>* peers) {
    for (int n : kClientThreads) {
        std::string name = kind + "/isTouchNodeSupport/" + std::to_string(n) + "threads";
        qbench::add(name,
                    [peers](State& s) {
                        qbench::RawPeer& peer = *(*peers)[static_cast<size_t>(s.thread_index())];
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
            qbench::compare(name, kind + "/isTouchNodeSupport/1threads",
                            qbench::Figure::kThroughput);
        }
    }
}

void registerMany(const std::string& name, const std::unique_ptr<ManyClients>* clients) {
    qbench::add(name, [clients](State& s) {
        ManyClients& many = **clients;
        if (many.fd < 0) return s.SkipWithError(many.error.c_str());
        const uint32_t calls = qbench::quick() ? kQuickBatchCalls : kBatchCalls;
        const pid_t service = many.service->child.pid();
        const int64_t cpuBefore =
            qbench::processCpuNanos(many.client.pid()) + qbench::processCpuNanos(service);
        for (auto _ : s) {
            if (!many.batch(calls)) return s.SkipWithError("call failed or answered wrong");
        }
        const int64_t cpuAfter =
            qbench::processCpuNanos(many.client.pid()) + qbench::processCpuNanos(service);
        const int64_t total = s.iterations() * calls * kManyThreads;
        s.SetItemsProcessed(total);
        if (total > 0) {
            s.counters["cpu_us"] =
                static_cast<double>(cpuAfter - cpuBefore) / 1000.0 / static_cast<double>(total);
        }
    })->UseRealTime();
}

void registerAll() {
    for (size_t i = 0; i < kCounts; ++i) {
        const int n = kClientThreads[i];
        std::string name = "binder/isTouchNodeSupport/" + std::to_string(n) + "threads";
        qbench::add(name,
                    [i](State& s) {
                        const std::unique_ptr<qbench::TouchService>& service = services[i];
                        if (!service) return s.SkipWithError(serviceError.c_str());
                        qbench::IQueltTouch& touch = *service->touch;
                        for (auto _ : s) {
                            if (!oneCall(touch, s.thread_index())) {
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
    registerRaw("raw", &rawPeers);
    registerRaw("rawpoll", &pollingPeers);
    const std::string many = "/isTouchNodeSupport/" + std::to_string(kManyThreads) + "threads";
    registerMany("binder" + many, &manyPolling);
    registerMany("blocking" + many, &manyBlocking);
    qbench::compare("binder" + many, "blocking" + many, qbench::Figure::kThroughput,
                    qbench::atLeast(1.0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--client") == 0) {
        return runClient(argv[2], atoi(argv[3]), atoi(argv[4]));
    }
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
    for (int i = 0; i < kClientThreads[kCounts - 1]; ++i) {
        rawPeers.push_back(std::make_unique<qbench::RawPeer>());
        pollingPeers.push_back(std::make_unique<qbench::RawPeer>(qbench::kRawSpinMicros));
    }
    manyPolling = std::make_unique<ManyClients>(true);
    manyBlocking = std::make_unique<ManyClients>(false);
    benchmark::AddCustomContext("service_threads",
                                "1, 2, 4 or 8 (as many as client threads), 16 for 16");
    registerAll();
    int rc = qbench::runMain(argc, argv, "scale");
    rawPeers.clear();
    pollingPeers.clear();
    manyPolling.reset();
    manyBlocking.reset();
    for (auto& service : services) service.reset();
    return rc;
}
