// Group 2: the operations across processes, through the ipc layer to the service
// in a child process, against a raw ping-pong of as many bytes with a child process over a
// Unix-domain socket. The string operations sweep their payload up to just under 1 MiB.
// The small operations also run against a polling raw round trip (each side polls its socket
// up to kRawSpinMicros before it blocks), the floor of a call whose two sides poll as ours do.
// Every raw, polling and binder row reports its CPU time per call, both processes together.
// Each operation also runs paired: raw round trips and calls alternating in blocks within
// one benchmark, so that both sides of its ratio see the same moments of the machine.
// Binder objects between the two processes: a call that the service answers only after
// calling back into this process, against two raw round trips; and the cost of a binder in
// a request, the first time and again, against a request of the same size without one.
#include <android/binder_parcel_utils.h>

#include <memory>
#include <string>

#include "cpu_time.h"
#include "harness.h"
#include "ipc_ops.h"
#include "latency.h"
#include "objects_protocol.h"
#include "objects_rig.h"
#include "paired.h"
#include "raw_peer.h"
#include "wire.h"

namespace {

using benchmark::State;

std::unique_ptr<qbench::TouchService> service;
std::string serviceError;
std::unique_ptr<qbench::RawPeer> raw;
std::unique_ptr<qbench::RawPeer> rawPolling;

// Up to here the call has to stay close to the raw round trip.
constexpr size_t kTargetBytes = 4096;

// Calls a side makes in a row in the paired rows: about 0.1-0.3 ms of small calls. Large
// payloads take so long a call that two suffice, and keep a block within one stretch.
constexpr int kPairedBlock = 16;
constexpr int kPairedLargeBlock = 2;
constexpr size_t kLargeBytes = 65536;

void registerAll() {
    std::vector<size_t> sizes = {0, 64, 4096, 16384, 65536, 524288, qbench::kNearlyOneMiB};
    for (const qbench::IpcOp& op : qbench::ipcOps(sizes)) {
        qbench::WireSize w;
        if (service) w = qbench::wireSize(service->binder.get(), op.writeArgs, op.writeResult);
        size_t request = w.request + qbench::kRequestFraming;
        size_t reply = w.reply + qbench::kReplyFraming;
        double bytes = static_cast<double>(request + reply);

        auto rawRow = [request, reply, bytes](qbench::RawPeer* peer) {
            return [peer, request, reply, bytes](State& s) {
                if (!peer->ok()) return s.SkipWithError("quelt-bench-peer did not start");
                qbench::Latencies lat(s);
                const qbench::CpuPerCall cpu(peer->pid());
                for (auto _ : s) {
                    bool ok = true;
                    lat.time([&] { ok = peer->roundTrip(request, reply); });
                    if (!ok) return s.SkipWithError("raw round trip failed");
                }
                cpu.report(s);
                lat.report(s);
                s.counters["bytes"] = bytes;
                s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * (request + reply)));
            };
        };
        qbench::add("raw/" + op.name, rawRow(raw.get()))->UseRealTime();
        if (op.stringBytes <= kTargetBytes) {
            qbench::add("rawpoll/" + op.name, rawRow(rawPolling.get()))->UseRealTime();
        }

        auto call = op.call;
        qbench::add("binder/" + op.name, [call, request, reply, bytes](State& s) {
            if (!service) return s.SkipWithError(serviceError.c_str());
            qbench::Latencies lat(s);
            const qbench::CpuPerCall cpu(service->child.pid());
            for (auto _ : s) {
                bool ok = true;
                lat.time([&] { ok = call(*service); });
                if (!ok) return s.SkipWithError("call failed or answered wrong");
            }
            cpu.report(s);
            lat.report(s);
            s.counters["bytes"] = bytes;
            s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * (request + reply)));
        })->UseRealTime();
        qbench::compare("binder/" + op.name, "raw/" + op.name, qbench::Figure::kTime,
                        op.stringBytes <= kTargetBytes ? qbench::atMost(1.25) : qbench::Target{});

        // The same two, alternating in blocks within one run (see paired.h).
        const int block = op.stringBytes >= kLargeBytes ? kPairedLargeBlock : kPairedBlock;
        qbench::add("paired/" + op.name, [call, request, reply, block](State& s) {
            if (!service) return s.SkipWithError(serviceError.c_str());
            if (!raw->ok()) return s.SkipWithError("quelt-bench-peer did not start");
            qbench::Paired paired(block);
            for (auto _ : s) {
                if (!paired.step([&] { return raw->roundTrip(request, reply); },
                                 [&] { return call(*service); })) {
                    return s.SkipWithError("call or raw round trip failed");
                }
            }
            paired.report(s);
        })->UseRealTime();
    }
}

namespace ob = qbench::objects;

// The benchmark process runs no thread pool: the service's calls back into it are served
// by the thread that waits for the service's reply, as nested calls have to be.
ndk::SpAIBinder callback;

// A reply of kCallBack or kCallHeld that echoes `value` and a string of `size` bytes.
bool echoed(const ndk::ScopedAParcel& reply, int32_t value, size_t size) {
    int32_t gotValue = 0;
    std::string gotText;
    return AParcel_readInt32(reply.get(), &gotValue) == STATUS_OK && gotValue == value &&
           ndk::AParcel_readData(reply.get(), &gotText) == STATUS_OK && gotText.size() == size;
}

// kTake of `binder`, which the service answers 1 for a binder and 0 for none.
bool take(AIBinder* binder) {
    ndk::ScopedAParcel reply;
    int32_t got = -1;
    return qbench::callObject(
               service->objects.get(), ob::kTake,
               [binder](AParcel* in) { AParcel_writeStrongBinder(in, binder); },
               &reply) == STATUS_OK &&
           AParcel_readInt32(reply.get(), &got) == STATUS_OK && got == (binder != nullptr);
}

bool keep(AIBinder* binder) {
    ndk::ScopedAParcel reply;
    return qbench::callObject(
               service->objects.get(), ob::kKeep,
               [binder](AParcel* in) { AParcel_writeStrongBinder(in, binder); },
               &reply) == STATUS_OK;
}

bool forget() {
    ndk::ScopedAParcel reply;
    return qbench::callObject(service->objects.get(), ob::kForget, nullptr, &reply) == STATUS_OK;
}

// A callback round trip: A calls the service, which calls A's callback before it replies.
// `passed`: the callback travels in every call, and the service lets it go when the call is
// over, so each call also pays for its import, the descriptor query that lets the service
// call it (a third round trip, nested like the echo) and its release. Otherwise the service
// got it once before the runs (kKeep) and the calls carry none.
void registerCallbacks() {
    constexpr int32_t kValue = 0x5eed;
    for (size_t n : {size_t{64}, size_t{4096}}) {
        auto text = std::make_shared<const std::string>(n, 'c');
        auto writeEcho = [text](AParcel* p) {
            AParcel_writeInt32(p, kValue);
            ndk::AParcel_writeData(p, *text);
        };
        // Each call's bytes, framing included: the service's request and reply, then the
        // callback's.
        auto writePassed = [writeEcho](AParcel* p) {
            AParcel_writeStrongBinder(p, nullptr);  // a binder takes as many parcel bytes
            writeEcho(p);
        };
        for (bool passed : {false, true}) {
            const std::string name =
                std::string("callback/") + (passed ? "passed/" : "held/") + std::to_string(n);
            qbench::WireSize outer, inner;
            if (service) {
                outer = passed ? qbench::wireSize(service->objects.get(), writePassed, writeEcho)
                               : qbench::wireSize(service->objects.get(), writeEcho, writeEcho);
                inner = qbench::wireSize(callback.get(), writeEcho, writeEcho);
            }
            const size_t request1 = outer.request + qbench::kRequestFraming +
                                    (passed ? qbench::ownObjectWireBytes() : 0);
            const size_t reply1 = outer.reply + qbench::kReplyFraming;
            const size_t request2 = inner.request + qbench::kRequestFraming;
            const size_t reply2 = inner.reply + qbench::kReplyFraming;
            const double bytes = static_cast<double>(request1 + reply1 + request2 + reply2);

            qbench::add("raw/twice/" + name, [=](State& s) {
                if (!raw->ok()) return s.SkipWithError("quelt-bench-peer did not start");
                qbench::Latencies lat(s);
                for (auto _ : s) {
                    bool ok = true;
                    lat.time([&] {
                        ok = raw->roundTrip(request1, reply1) && raw->roundTrip(request2, reply2);
                    });
                    if (!ok) return s.SkipWithError("raw round trip failed");
                }
                lat.report(s);
                s.counters["bytes"] = bytes;
            })->UseRealTime();

            qbench::add(name, [=](State& s) {
                if (!service) return s.SkipWithError(serviceError.c_str());
                // Outside the timing: the hold, and a first call that makes the service ask
                // for the callback's descriptor.
                ndk::ScopedAParcel reply;
                auto call = [&] {
                    if (!passed) {
                        return qbench::callObject(service->objects.get(), ob::kCallHeld, writeEcho,
                                                  &reply) == STATUS_OK;
                    }
                    return qbench::callObject(
                               service->objects.get(), ob::kCallBack,
                               [&](AParcel* in) {
                                   AParcel_writeStrongBinder(in, callback.get());
                                   writeEcho(in);
                               },
                               &reply) == STATUS_OK;
                };
                if ((!passed && !keep(callback.get())) || !call()) {
                    return s.SkipWithError("the service could not call the callback");
                }
                qbench::Latencies lat(s);
                for (auto _ : s) {
                    bool ok = true;
                    lat.time([&] { ok = call() && echoed(reply, kValue, n); });
                    if (!ok) return s.SkipWithError("callback call failed or answered wrong");
                }
                lat.report(s);
                s.counters["bytes"] = bytes;
                if (!passed && !forget()) s.SkipWithError("the service kept the callback");
            })->UseRealTime();
            qbench::compare(name, "raw/twice/" + name);
        }
    }
}

// A binder in a request. `first`: a new local binder every call, so every call exports it
// (a token drawn, counted for the service), the service imports it, and its release comes
// back to this process's runtime thread once the service lets go. `again`: one binder the
// service already holds, so the call only counts one more reference on each side.
// The baseline is the same call with a null binder in its place: the same parcel, without
// the object on the wire.
void registerBinderSends() {
    qbench::add("sendBinder/plain", [](State& s) {
        if (!service) return s.SkipWithError(serviceError.c_str());
        qbench::Latencies lat(s);
        for (auto _ : s) {
            bool ok = true;
            lat.time([&] { ok = take(nullptr); });
            if (!ok) return s.SkipWithError("call failed or answered wrong");
        }
        lat.report(s);
    })->UseRealTime();

    qbench::add("sendBinder/first", [](State& s) {
        if (!service) return s.SkipWithError(serviceError.c_str());
        qbench::Latencies lat(s);
        for (auto _ : s) {
            bool ok = true;
            lat.time([&] { ok = take(qbench::newCallback().get()); });
            if (!ok) return s.SkipWithError("call failed or answered wrong");
        }
        lat.report(s);
    })->UseRealTime();
    qbench::compare("sendBinder/first", "sendBinder/plain");

    qbench::add("sendBinder/again", [](State& s) {
        if (!service) return s.SkipWithError(serviceError.c_str());
        ndk::SpAIBinder held = qbench::newCallback();
        if (!keep(held.get())) return s.SkipWithError("the service did not take the binder");
        qbench::Latencies lat(s);
        for (auto _ : s) {
            bool ok = true;
            lat.time([&] { ok = take(held.get()); });
            if (!ok) return s.SkipWithError("call failed or answered wrong");
        }
        lat.report(s);
        if (!forget()) s.SkipWithError("the service kept the binder");
    })->UseRealTime();
    qbench::compare("sendBinder/again", "sendBinder/plain");
}

}  // namespace

int main(int argc, char** argv) {
    service = qbench::startTouchService(4, &serviceError, true);
    raw = std::make_unique<qbench::RawPeer>();
    rawPolling = std::make_unique<qbench::RawPeer>(qbench::kRawSpinMicros);
    callback = qbench::newCallback();
    registerAll();
    registerCallbacks();
    registerBinderSends();
    int rc = qbench::runMain(argc, argv, "ipc");
    raw.reset();
    rawPolling.reset();
    service.reset();
    callback = ndk::SpAIBinder();
    return rc;
}
