// System calls per cross-process call on each side, against the raw round trip of the same
// bytes; the small call also from 4 and 8 threads sharing one proxy (a service with as many
// binder threads), against as many threads of raw round trips, each with a peer of its own; and
// the calls that carry binder objects (as the ipc benchmarks make them: a new binder each call,
// the same one again, a callback the service holds, one passed in every call), against a target
// for both processes together. A count
// is stable where times are not: each side is counted while a fixed number of calls runs, and the
// counts are divided by it. perf counts them from the kernel's tracepoints, which, unlike strace's
// ptrace stops, leaves the timing of the two sides as it is (a traced side that runs slower changes
// how often threads find each other busy).
//
//   quelt-bench-syscalls [--calls N] [--out FILE.json]
//
// Needs perf on PATH and the right to read system-call tracepoints (root, or a low
// perf_event_paranoid); without them it says so and exits 0 with no figures, so that the
// report marks the table as not measured.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <test_support/scratch_dir.h>

#include <android/binder_parcel_utils.h>

#include "ipc_ops.h"
#include "objects_protocol.h"
#include "objects_rig.h"
#include "raw_peer.h"
#include "touch_rig.h"

extern char** environ;

namespace {

// Calls made before tracing starts, so that connections, pools and caches are warm and the
// figures are those of the steady state.
constexpr int kWarmupCalls = 2000;

using Counts = std::map<std::string, long>;  // system call -> calls

// The system calls named in the table; the rest are counted together as "other".
const char* const kNamedCalls[] = {
    "recvmsg",    "sendmsg",     "recvmmsg",  "sendmmsg", "recvfrom", "sendto",
    "read",       "write",       "readv",     "writev",   "poll",     "ppoll",
    "epoll_wait", "epoll_pwait", "epoll_ctl", "futex",    "getpid",   "close",
};
// How long perf is given to open its counters on every thread of a process before calls
// begin; it needs a few milliseconds.
constexpr auto kPerfSettle = std::chrono::milliseconds(300);

// perf stat -x, rows: "count,unit,event,...". Counts each named call and, from the total
// of raw_syscalls:sys_enter, the others.
Counts parsePerf(const std::string& path) {
    Counts counts;
    long total = -1;
    long named = 0;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        if (f.size() < 3 || f[0].empty() || f[0][0] < '0' || f[0][0] > '9') continue;
        const long n = atol(f[0].c_str());
        const std::string prefix = "syscalls:sys_enter_";
        if (f[2] == "raw_syscalls:sys_enter") {
            total = n;
        } else if (f[2].rfind(prefix, 0) == 0) {
            if (n > 0) counts[f[2].substr(prefix.size())] = n;
            named += n;
        }
    }
    if (total < 0) return {};
    if (total > named) counts["other"] = total - named;
    return counts;
}

// Client threads of the threaded rows.
constexpr int kThreadCounts[] = {4, 8};

// Counts the system calls of some processes (all their threads, summed) until stop().
class Tracer {
  public:
    Tracer(const std::vector<pid_t>& targets, std::string out) : out_(std::move(out)) {
        std::string events = "raw_syscalls:sys_enter";
        for (const char* c : kNamedCalls) events += std::string(",syscalls:sys_enter_") + c;
        std::string pids;
        for (pid_t p : targets) pids += (pids.empty() ? "" : ",") + std::to_string(p);
        std::vector<std::string> args = {"perf", "stat", "-x,", "-o", out_,
                                         "-e",   events, "-p",  pids};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "perf", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        std::this_thread::sleep_for(kPerfSettle);
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;  // it gave up
    }
    bool attached() const { return pid_ > 0; }
    // Ends the count and returns it; empty when perf counted nothing.
    Counts stop() {
        if (pid_ <= 0) return {};
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return parsePerf(out_);
    }
    ~Tracer() { stop(); }

  private:
    std::string out_;
    pid_t pid_ = -1;
};

struct Side {
    Counts counts;
    long total = 0;
};

struct Row {
    std::string name;
    Side client, server;        // ours: this process and the service
    Side rawClient, rawServer;  // the raw round trip: this process and the raw peer
};

// Makes `calls` calls, call(thread) each, spread over `threads` threads. Starting and joining
// the threads costs a few system calls a thread, under 0.01 a call at the default count.
bool runCalls(int threads, int calls, const std::function<bool(int)>& call) {
    if (threads == 1) {
        for (int i = 0; i < calls; ++i) {
            if (!call(0)) return false;
        }
        return true;
    }
    std::atomic<bool> ok{true};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int i = t; i < calls && ok.load(std::memory_order_relaxed); i += threads) {
                if (!call(t)) ok = false;
            }
        });
    }
    for (std::thread& t : running) t.join();
    return ok;
}

bool measure(const std::vector<pid_t>& peers, int threads, const std::function<bool(int)>& call,
             int calls, const std::string& scratch, Side* client, Side* peer) {
    // Warmed up on as many threads: each needs a pooled connection of its own.
    if (!runCalls(threads, kWarmupCalls, call)) return false;
    // The other side's counter first: starting a counter costs this process system calls of
    // its own, which its own count must not see.
    Tracer other(peers, scratch + "/server.txt");
    Tracer self({getpid()}, scratch + "/client.txt");
    if (!self.attached() || !other.attached()) return false;
    if (!runCalls(threads, calls, call)) return false;
    client->counts = self.stop();
    peer->counts = other.stop();
    if (client->counts.empty() || peer->counts.empty()) return false;
    for (Side* s : {client, peer}) {
        for (const auto& [name, n] : s->counts) s->total += n;
    }
    return true;
}

// A call that carries binder objects, counted on both sides against a target for the two
// together.
struct ObjectRow {
    std::string name;
    double target;  // system calls per call, both processes; 0: none (the plain baseline)
    Side client, server;
};

namespace ob = qbench::objects;

// The object rows, in the order the table gives them. Each call's outcome is checked as the ipc
// benchmarks check it.
struct ObjectCase {
    const char* name;
    double target;
    std::function<bool(AIBinder* objects, AIBinder* held)> call;
    bool holds;  // the service holds `held` while the row runs (kKeep, then kForget)
};

bool takeCall(AIBinder* objects, AIBinder* binder) {
    ndk::ScopedAParcel reply;
    int32_t got = -1;
    return qbench::callObject(
               objects, ob::kTake, [binder](AParcel* in) { AParcel_writeStrongBinder(in, binder); },
               &reply) == STATUS_OK &&
           AParcel_readInt32(reply.get(), &got) == STATUS_OK && got == (binder != nullptr);
}

// kCallBack (with `passed`) or kCallHeld of a 64-byte string, its echo checked.
bool echoCall(AIBinder* objects, AIBinder* passed) {
    static const std::string text(64, 'c');
    constexpr int32_t kValue = 0x5eed;
    ndk::ScopedAParcel reply;
    auto write = [passed](AParcel* in) {
        if (passed != nullptr) AParcel_writeStrongBinder(in, passed);
        AParcel_writeInt32(in, kValue);
        ndk::AParcel_writeData(in, text);
    };
    if (qbench::callObject(objects, passed != nullptr ? ob::kCallBack : ob::kCallHeld, write,
                           &reply) != STATUS_OK) {
        return false;
    }
    int32_t value = 0;
    std::string got;
    return AParcel_readInt32(reply.get(), &value) == STATUS_OK && value == kValue &&
           ndk::AParcel_readData(reply.get(), &got) == STATUS_OK && got == text;
}

bool holdCall(AIBinder* objects, transaction_code_t code, AIBinder* binder) {
    ndk::ScopedAParcel reply;
    return qbench::callObject(
               objects, code,
               [code, binder](AParcel* in) {
                   if (code == ob::kKeep) AParcel_writeStrongBinder(in, binder);
               },
               &reply) == STATUS_OK;
}

const std::vector<ObjectCase>& objectCases() {
    static const std::vector<ObjectCase> cases = {
        {"sendBinder/plain", 0, [](AIBinder* o, AIBinder*) { return takeCall(o, nullptr); }, false},
        {"sendBinder/first", 8,
         [](AIBinder* o, AIBinder*) { return takeCall(o, qbench::newCallback().get()); }, false},
        {"sendBinder/again", 7, [](AIBinder* o, AIBinder* held) { return takeCall(o, held); },
         true},
        {"callback/held/64", 12, [](AIBinder* o, AIBinder*) { return echoCall(o, nullptr); }, true},
        {"callback/passed/64", 14, [](AIBinder* o, AIBinder* held) { return echoCall(o, held); },
         false},
    };
    return cases;
}

std::string json(const Side& s, int calls) {
    std::ostringstream o;
    o << "{\"per_call\": " << static_cast<double>(s.total) / calls << ", \"calls\": {";
    bool first = true;
    for (const auto& [name, n] : s.counts) {
        o << (first ? "" : ", ") << '"' << name << "\": " << static_cast<double>(n) / calls;
        first = false;
    }
    o << "}}";
    return o.str();
}

bool perfAvailable() {
    return system("perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 10000;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) {
            calls = atoi(argv[++i]);
        } else if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--calls N] [--out FILE.json]\n", argv[0]);
            return 2;
        }
    }
    if (calls <= 0) {
        fprintf(stderr, "--calls must be positive\n");
        return 2;
    }
    std::string note;
    if (!perfAvailable()) {
        note =
            "perf is missing, or may not read system-call tracepoints here "
            "(perf_event_paranoid, tracefs)";
    }

    std::vector<Row> rows;
    if (note.empty()) {
        std::string error;
        // As many binder threads as the cross-process group's service has.
        std::unique_ptr<qbench::TouchService> service = qbench::startTouchService(4, &error);
        qbench::RawPeer raw;
        if (!service) note = "the service did not start: " + error;
        if (!raw.ok()) note = "quelt-bench-peer did not start";
        quelt_test::ScratchDir scratch("quelt-bench-syscalls");
        for (const qbench::IpcOp& op : qbench::ipcOps({4096})) {
            if (!note.empty()) break;
            if (op.name != "isTouchNodeSupport" && op.name != "touchWriteNodeFile/4096" &&
                op.name != "touchReadNodeFile/4096") {
                continue;
            }
            const qbench::WireSize w =
                qbench::wireSize(service->binder.get(), op.writeArgs, op.writeResult);
            const size_t request = w.request + qbench::kRequestFraming;
            const size_t reply = w.reply + qbench::kReplyFraming;
            Row row;
            row.name = op.name;
            auto call = op.call;
            qbench::TouchService& s = *service;
            if (!measure(
                    {s.child.pid()}, 1, [&](int) { return call(s); }, calls, scratch.path(),
                    &row.client, &row.server) ||
                !measure(
                    {raw.pid()}, 1, [&](int) { return raw.roundTrip(request, reply); }, calls,
                    scratch.path(), &row.rawClient, &row.rawServer)) {
                note = "perf could not count, or a call failed (" + op.name + ")";
                break;
            }
            rows.push_back(row);
        }
        for (int threads : kThreadCounts) {
            if (!note.empty()) break;
            const std::vector<qbench::IpcOp> ops = qbench::ipcOps({});
            const qbench::IpcOp* small = nullptr;
            for (const qbench::IpcOp& op : ops) {
                if (op.name == "isTouchNodeSupport") small = &op;
            }
            std::unique_ptr<qbench::TouchService> own;
            if (threads != 4) own = qbench::startTouchService(threads, &error);
            qbench::TouchService* s = threads == 4 ? service.get() : own.get();
            std::vector<std::unique_ptr<qbench::RawPeer>> peers;
            std::vector<pid_t> peerPids;
            for (int t = 0; t < threads; ++t) {
                peers.push_back(std::make_unique<qbench::RawPeer>());
                if (!peers.back()->ok()) note = "quelt-bench-peer did not start";
                peerPids.push_back(peers.back()->pid());
            }
            if (s == nullptr) note = "the service did not start: " + error;
            if (small == nullptr) note = "no isTouchNodeSupport call";
            if (!note.empty()) break;
            const qbench::WireSize w =
                qbench::wireSize(s->binder.get(), small->writeArgs, small->writeResult);
            const size_t request = w.request + qbench::kRequestFraming;
            const size_t reply = w.reply + qbench::kReplyFraming;
            Row row;
            row.name = small->name + "/" + std::to_string(threads) + "threads";
            auto call = small->call;
            if (!measure(
                    {s->child.pid()}, threads, [&](int) { return call(*s); }, calls, scratch.path(),
                    &row.client, &row.server) ||
                !measure(
                    peerPids, threads,
                    [&](int t) { return peers[static_cast<size_t>(t)]->roundTrip(request, reply); },
                    calls, scratch.path(), &row.rawClient, &row.rawServer)) {
                note = "perf could not count, or a call failed (" + row.name + ")";
                break;
            }
            rows.push_back(row);
        }
    }
    std::vector<ObjectRow> objectRows;
    if (note.empty()) {
        std::string error;
        std::unique_ptr<qbench::TouchService> service = qbench::startTouchService(4, &error, true);
        if (!service || !service->objects.get())
            note = "the objects service did not start: " + error;
        quelt_test::ScratchDir scratch("quelt-bench-syscalls");
        for (const ObjectCase& c : objectCases()) {
            if (!note.empty()) break;
            AIBinder* const objects = service->objects.get();
            ndk::SpAIBinder callback = qbench::newCallback();
            ObjectRow row;
            row.name = c.name;
            row.target = c.target;
            if ((c.holds && !holdCall(objects, ob::kKeep, callback.get())) ||
                !measure(
                    {service->child.pid()}, 1, [&](int) { return c.call(objects, callback.get()); },
                    calls, scratch.path(), &row.client, &row.server) ||
                (c.holds && !holdCall(objects, ob::kForget, nullptr))) {
                note = std::string("perf could not count, or a call failed (") + c.name + ")";
                break;
            }
            objectRows.push_back(row);
        }
    }
    if (!note.empty()) fprintf(stderr, "system calls not counted: %s\n", note.c_str());

    std::ostringstream o;
    // The note is our own text but may quote an error message: keep the JSON well formed.
    for (char& c : note) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    o << "{\"calls\": " << calls << ", \"note\": \"" << note << "\", \"rows\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        o << (i ? ", " : "") << "{\"name\": \"" << r.name
          << "\", \"client\": " << json(r.client, calls)
          << ", \"service\": " << json(r.server, calls)
          << ", \"raw_client\": " << json(r.rawClient, calls)
          << ", \"raw_peer\": " << json(r.rawServer, calls) << "}";
        printf("%-26s client %.2f (raw %.2f)  service %.2f (raw %.2f) system calls per call\n",
               r.name.c_str(), static_cast<double>(r.client.total) / calls,
               static_cast<double>(r.rawClient.total) / calls,
               static_cast<double>(r.server.total) / calls,
               static_cast<double>(r.rawServer.total) / calls);
    }
    o << "], \"object_rows\": [";
    for (size_t i = 0; i < objectRows.size(); ++i) {
        const ObjectRow& r = objectRows[i];
        o << (i ? ", " : "") << "{\"name\": \"" << r.name << "\", \"target\": " << r.target
          << ", \"client\": " << json(r.client, calls) << ", \"service\": " << json(r.server, calls)
          << "}";
        printf("%-26s client %.2f  service %.2f  both %.2f system calls per call\n", r.name.c_str(),
               static_cast<double>(r.client.total) / calls,
               static_cast<double>(r.server.total) / calls,
               static_cast<double>(r.client.total + r.server.total) / calls);
    }
    o << "]}\n";
    if (!out.empty()) {
        std::ofstream f(out);
        f << o.str();
        if (!f) {
            fprintf(stderr, "cannot write %s\n", out.c_str());
            return 1;
        }
    }
    return 0;
}
