// Group 2: the operations across processes, through the ipc layer to the service
// in a child process, against a raw ping-pong of as many bytes with a child process over a
// Unix-domain socket. The string operations sweep their payload up to just under 1 MiB.
#include <memory>
#include <string>

#include "harness.h"
#include "ipc_ops.h"
#include "latency.h"
#include "raw_peer.h"

namespace {

using benchmark::State;

std::unique_ptr<qbench::TouchService> service;
std::string serviceError;
std::unique_ptr<qbench::RawPeer> raw;

// Up to here the call has to stay close to the raw round trip.
constexpr size_t kTargetBytes = 4096;

void registerAll() {
    std::vector<size_t> sizes = {0, 64, 4096, 16384, 65536, 524288, qbench::kNearlyOneMiB};
    for (const qbench::IpcOp& op : qbench::ipcOps(sizes)) {
        qbench::WireSize w;
        if (service) w = qbench::wireSize(service->binder.get(), op.writeArgs, op.writeResult);
        size_t request = w.request + qbench::kRequestFraming;
        size_t reply = w.reply + qbench::kReplyFraming;
        double bytes = static_cast<double>(request + reply);

        qbench::add("raw/" + op.name, [request, reply, bytes](State& s) {
            if (!raw->ok()) return s.SkipWithError("quelt-bench-peer did not start");
            qbench::Latencies lat(s);
            for (auto _ : s) {
                bool ok = true;
                lat.time([&] { ok = raw->roundTrip(request, reply); });
                if (!ok) return s.SkipWithError("raw round trip failed");
            }
            lat.report(s);
            s.counters["bytes"] = bytes;
            s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * (request + reply)));
        })->UseRealTime();

        auto call = op.call;
        qbench::add("binder/" + op.name, [call, request, reply, bytes](State& s) {
            if (!service) return s.SkipWithError(serviceError.c_str());
            qbench::Latencies lat(s);
            for (auto _ : s) {
                bool ok = true;
                lat.time([&] { ok = call(*service); });
                if (!ok) return s.SkipWithError("call failed or answered wrong");
            }
            lat.report(s);
            s.counters["bytes"] = bytes;
            s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * (request + reply)));
        })->UseRealTime();
        qbench::compare("binder/" + op.name, "raw/" + op.name, qbench::Figure::kTime,
                        op.stringBytes <= kTargetBytes ? qbench::atMost(1.25) : qbench::Target{});
    }
}

}  // namespace

int main(int argc, char** argv) {
    service = qbench::startTouchService(4, &serviceError);
    raw = std::make_unique<qbench::RawPeer>();
    registerAll();
    int rc = qbench::runMain(argc, argv, "ipc");
    raw.reset();
    service.reset();
    return rc;
}
