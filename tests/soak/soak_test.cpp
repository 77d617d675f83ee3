// Two services under fire: client threads make a fixed number of calls, each an operation
// drawn from one mix, while another thread SIGKILLs the services at random moments and
// starts them again.
//
// The reference service keeps a file-backed store. Each client owns a few of its nodes and
// keeps, per node, what it may legally hold: the last value whose write was answered, plus
// every value whose write ended in DEAD_OBJECT (it may or may not have reached the file
// before the kill). While the service is down the store directory is scanned: each node
// file must be one whole value that its owner tried to write.
//
// The probe service of the ipc tests (tests/ipc/probe_protocol.h) takes binder objects to
// and from this process. Each client registers a callback of its own with it, and a new one
// with every new service: the service calls it inside the client's call (served by the
// waiting thread, chains of calls included), from a thread of its own (served by this
// process's pool), and with one-way calls whose order is checked per callback; the service
// sends it back, and it must arrive as the very object. The client also passes a fresh
// callback for one nested call and drops it at once, and holds a few of the service's
// counted objects with a death link on each, past the service's death. At the end every
// client lets everything go: the last service must count no object alive, and once it too
// is killed no callback of this process may be left, nor more descriptors than at the start.
//
// Every call ends in exactly one of: a correct answer, DEAD_OBJECT, or another transaction
// error.
//
// Environment (all optional): QUELT_SOAK_SEED, QUELT_SOAK_THREADS, QUELT_SOAK_CALLS (per
// thread), QUELT_SOAK_SERVICE (the service binary; else the first argument), QUELT_SOAK_PROBE
// (the probe service binary; else the one built with this test).
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callback_object.h"
#include "ipc_test_support.h"
#include "probe_protocol.h"

namespace touch = aidl::vendor::quelt::hardware::touch;
using ipc_test::Callback;
using ipc_test::CallbackCall;

namespace {

const char kInstance[] = "vendor.quelt.hardware.touch.IQueltTouch/default";
// The probe service publishes a touch service of its own too: not under the soak's name.
const char kProbeTouchInstance[] = "vendor.quelt.hardware.touch.IQueltTouch/probe";

// Matches the reference service's documented behaviour.
constexpr size_t kMaxNodeBytes = 4096;
constexpr int32_t kErrorNoSuchNode = 1;

// What an int32 result holds until the service writes one.
constexpr int32_t kUntouched = -12345;

constexpr int kNodesPerClient = 4;
// A call that has not returned after this long is a hang, not a slow machine.
constexpr auto kCallHang = std::chrono::seconds(60);
// The whole soak, kills and restarts included, ends well within this.
constexpr auto kSoakLimit = std::chrono::minutes(10);

// Counted objects one client holds at most, so that drops happen all along.
constexpr size_t kHeldPerClient = 3;
// One-way calls, death notices and releases travel on their own and are prompt: waiting
// longer than this for one means it was lost, not that the machine is slow.
constexpr auto kSettleLimit = std::chrono::seconds(10);
// Threads of this process's pool, which serves the calls the probe service makes from its
// own threads.
constexpr uint32_t kPoolThreads = 4;
// Serving threads of the probe service: fewer than the clients, so that calls queue.
const char kProbeThreads[] = "4";
// Descriptors this process may hold at the end beyond those at the start: its pool's
// endpoint and the connections the runtime keeps for reuse.
constexpr int kDescriptorSlack = 16;
// Longest padding of an echoed text: some calls span more than one socket read.
constexpr size_t kMaxEchoPad = 3000;
// The deepest chain a bounce asks for (each hop is one call each way).
constexpr int32_t kMaxBounce = 3;
// One-way calls the service makes on a callback at one request, at most.
constexpr int32_t kMaxNotes = 16;

std::string* gServicePath = nullptr;
std::string* gProbePath = nullptr;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

using Clock = std::chrono::steady_clock;
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Polls `done` until it holds or kSettleLimit passes.
template <typename Done>
bool settle(Done done) {
    const auto until = Clock::now() + kSettleLimit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether a remote binder is dead or about to be: a failure that shows its owner gone can
// come a moment before the runtime has taken in the death.
bool deadOrDying(AIBinder* binder) {
    return settle([binder] { return !AIBinder_isAlive(binder); });
}

// A node value names its writer and is otherwise deterministic, so that a file can be
// checked for being one whole value and a read for belonging to the node read.
std::string makeValue(int client, int node, int seq, size_t length) {
    std::string v = "soak c=" + std::to_string(client) + " n=" + std::to_string(node) +
                    " s=" + std::to_string(seq) + " |";
    uint32_t x = static_cast<uint32_t>(client * 7919 + node * 104729 + seq * 31 + 1);
    while (v.size() < length) {
        x = x * 1103515245u + 12345u;
        v.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    return v;
}

struct NodeKey {
    int32_t arg1;
    int32_t arg2;
    bool operator<(const NodeKey& o) const {
        return arg1 != o.arg1 ? arg1 < o.arg1 : arg2 < o.arg2;
    }
};

NodeKey keyOf(int client, int node) {
    return {1000 + client, node - 2};
}

// What one node may hold, from its owner's point of view.
struct NodeState {
    bool confirmed = false;            // a write was answered (or a read showed a value)
    std::string value;                 // that value, when confirmed
    std::vector<std::string> inDoubt;  // writes that ended without an answer since
    bool seenPresent = false;          // some call showed the node exists
    std::set<std::string> attempted;   // every value ever sent to this node

    bool mayBeAbsent() const { return !confirmed && !seenPresent; }
    bool mayHold(const std::string& v) const {
        if (confirmed && v == value) return true;
        for (const std::string& d : inDoubt)
            if (d == v) return true;
        return false;
    }
};

// A counted object of the probe service that a client took, and what its death link did.
// Kept until the end of the run: the record is the link's cookie.
struct Held {
    ndk::SpAIBinder binder;  // while held
    bool linked = false;     // a death link was made (its owner was alive then)
    bool unlinked = false;   // the link was removed while the owner lived: no notice may come
    std::atomic<int> deaths{0};
};

void onHeldDied(void* cookie) {
    static_cast<Held*>(cookie)->deaths.fetch_add(1);
}

class Soak;
struct Operation;

// A client's side of the probe service: the callback it registered there and what it
// expects of it, and the service's counted objects it holds, which outlive the service.
struct ProbeLink {
    ndk::SpAIBinder service;             // empty until a callback is registered with it
    std::unique_ptr<Callback> callback;  // registered with `service`; a new one per service
    int32_t slot = -1;                   // where the service keeps it
    pid_t servicePid = 0;                // learned from the first call the callback serves
    size_t callsChecked = 0;             // of the callback's calls
    std::vector<int32_t> notesSent;      // one-way calls the service answered it made, in order
    std::vector<std::unique_ptr<Held>> records;  // every object taken
    std::vector<Held*> holding;                  // those still held
    int32_t seq = 0;

    // The calls the callback served since the last look.
    std::vector<CallbackCall> newCalls() {
        std::vector<CallbackCall> calls = callback->calls(callsChecked);
        callsChecked += calls.size();
        return calls;
    }
};

class Client {
  public:
    Client(Soak* soak, int index, uint32_t seed) : soak_(soak), index_(index), rng_(seed) {}
    void run(int calls);

    std::atomic<int64_t> callStartedNs{0};  // 0 while not inside a call
    std::atomic<int> done{0};
    ProbeLink link;  // the client's own until done; read by the final checks after

  private:
    enum class Outcome { kAnswered, kDeadObject, kOtherError, kWrong };
    Outcome one(const Operation& op, touch::IQueltTouch* service);
    std::shared_ptr<touch::IQueltTouch> service();
    void connectProbe();
    void forgetProbe(bool serviceDied);
    void finish();
    Outcome transactionError(const ndk::ScopedAStatus& st, const Operation& op);
    void wrong(const char* op, const std::string& why);

    Soak* soak_;
    int index_;
    std::mt19937 rng_;
    std::shared_ptr<touch::IQueltTouch> service_;
    int seq_ = 0;
};

class Soak {
  public:
    explicit Soak(std::string dir)
        : recipient(AIBinder_DeathRecipient_new(onHeldDied)), dir_(std::move(dir)) {}
    // The test drops the recipient before the clients, whose records are its cookies.
    ~Soak() { dropRecipient(); }

    std::string storeDir() const { return dir_ + "/store"; }

    std::mutex stateMutex;  // guards nodes, between clients and the scans
    std::map<NodeKey, NodeState> nodes;

    // For the death links of every held object.
    AIBinder_DeathRecipient* recipient;

    std::atomic<uint64_t> calls{0}, answered{0}, deadObject{0}, otherError{0}, wrongCount{0};
    std::atomic<uint64_t> reconnects{0}, lookupsLost{0}, restarts{0}, scans{0}, filesChecked{0};
    std::atomic<uint64_t> probeRestarts{0}, registrations{0}, nestedServed{0}, poolServed{0};
    std::atomic<uint64_t> notesArrived{0}, objectsTaken{0}, deathNotices{0};
    // Calls on the probe service that failed other than by its death: each may have left it
    // holding a callback or a counted object that no client knows of.
    std::atomic<uint64_t> probeInDoubt{0};
    std::mutex otherMutex;
    std::map<int32_t, uint64_t> otherByStatus;

    void failure(const std::string& what) {
        static std::atomic<int> reported{0};
        if (reported.fetch_add(1) < 20) ADD_FAILURE() << what;
    }

    void startService() { startChild(&touch_); }
    // SIGKILL, then reap, so that the store is still while it is scanned.
    void killService() { killChild(&touch_); }
    // The pid is known before anyone asks about the service: the lock is held across the fork,
    // which the child leaves alone until its exec.
    void startProbe() {
        std::lock_guard<std::mutex> lock(probePidsMutex_);
        startChild(&probe_);
        probePids_.insert(probe_.pid);
    }
    void killProbe() { killChild(&probe_); }
    // Whether `pid` is one of the probe services the soak started.
    bool wasProbe(pid_t pid) {
        std::lock_guard<std::mutex> lock(probePidsMutex_);
        return probePids_.count(pid) != 0;
    }

    void dropRecipient() {
        AIBinder_DeathRecipient_delete(recipient);
        recipient = nullptr;
    }

    // Every node file is whole: exactly a value its owner sent to that node.
    void scanStore() {
        ++scans;
        DIR* d = opendir(storeDir().c_str());
        if (d == nullptr) return;  // not created yet by the first service
        std::vector<std::string> names;
        while (const dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
        for (const std::string& name : names) {
            int a1 = 0, a2 = 0;
            char tail = 0;
            if (std::sscanf(name.c_str(), "node_%d_%d%c", &a1, &a2, &tail) != 2) continue;
            std::ifstream in(storeDir() + "/" + name, std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            ++filesChecked;
            std::lock_guard<std::mutex> lock(stateMutex);
            auto it = nodes.find(NodeKey{a1, a2});
            if (it == nodes.end()) {
                failure("store holds " + name + ", a node no client wrote");
            } else if (it->second.attempted.count(content.str()) == 0) {
                failure("store file " + name + " holds " + std::to_string(content.str().size()) +
                        " bytes that are not a whole value written to it: \"" +
                        content.str().substr(0, 60) + "\"");
            }
        }
    }

    // After the clients are done: each node holds what its owner's record allows.
    void checkFinalStore() {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (const auto& [key, state] : nodes) {
            const std::string path =
                storeDir() + "/node_" + std::to_string(key.arg1) + "_" + std::to_string(key.arg2);
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                if (!state.mayBeAbsent()) failure(path + " is missing after an answered write");
                continue;
            }
            std::stringstream content;
            content << in.rdbuf();
            if (!state.mayHold(content.str()))
                failure(path + " holds a value other than its last answered or unanswered writes");
        }
    }

    // After the clients let go of everything, with the last probe service still running:
    // it keeps no counted object alive and no callback of this process; once it is killed,
    // nothing of its keeps anything alive here either.
    void checkReleases(const std::vector<std::unique_ptr<Client>>& clients) {
        const uint64_t doubt = probeInDoubt.load();
        ndk::SpAIBinder last = ipc_test::waitForProbe();
        int32_t counted = -1;
        if (!settle([&] {
                counted = ipc_test::probeInt(last.get(), probe::kLiveCounted);
                return counted >= 0 && static_cast<uint64_t>(counted) <= doubt;
            })) {
            failure("the probe service counts " + std::to_string(counted) +
                    " objects alive after every client let go of its own (" +
                    std::to_string(doubt) + " calls in doubt)");
        }
        last = ndk::SpAIBinder();
        if (!settle([&] { return static_cast<uint64_t>(Callback::alive()) <= doubt; })) {
            failure(std::to_string(Callback::alive()) +
                    " callbacks alive with their clients done (" + std::to_string(doubt) +
                    " calls in doubt)");
        }
        killProbe();
        if (!settle([] { return Callback::alive() == 0; })) {
            failure(std::to_string(Callback::alive()) +
                    " callbacks alive after every service that held one was killed");
        }
        for (size_t c = 0; c < clients.size(); ++c) {
            const ProbeLink& link = clients[c]->link;
            for (size_t i = 0; i < link.records.size(); ++i) {
                const Held& h = *link.records[i];
                const int deaths = h.deaths.load();
                const int expected = h.linked && !h.unlinked ? 1 : 0;
                if (deaths != expected) {
                    failure("client " + std::to_string(c) + " object " + std::to_string(i) + ": " +
                            std::to_string(deaths) + " death notices, " + std::to_string(expected) +
                            " expected");
                }
            }
        }
    }

  private:
    // A service process: its command line, built before any fork, and its pid while it runs.
    struct Child {
        std::vector<std::string> args;
        std::string log;
        pid_t pid = -1;
    };

    // fork and exec rather than posix_spawn, for the parent-death signal: a soak that
    // aborts (a hang, a sanitizer report) must not leave a service behind.
    void startChild(Child* child) {
        std::vector<const char*> argv;
        for (const std::string& a : child->args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        const char* log = child->log.c_str();
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec: other threads held locks at the fork.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
            const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
            const int err = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
                _exit(126);
            execv(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        if (pid < 0) {
            failure("cannot start " + child->args[0] + ": " + std::strerror(errno));
            return;
        }
        child->pid = pid;
    }

    // A service that exited by itself before its kill is a failure.
    void killChild(Child* child) {
        if (child->pid <= 0) return;
        int status = 0;
        if (waitpid(child->pid, &status, WNOHANG) == child->pid) {
            failure(child->args[0] + " exited by itself: status " + std::to_string(status) +
                    " (see " + child->log + ")");
        } else {
            kill(child->pid, SIGKILL);
            waitpid(child->pid, &status, 0);
        }
        child->pid = -1;
    }

    std::string dir_;
    Child touch_{{*gServicePath, "--store-dir", dir_ + "/store"}, dir_ + "/service.log"};
    Child probe_{{*gProbePath, "--threads", kProbeThreads, "--touch", kProbeTouchInstance},
                 dir_ + "/probe.log"};
    std::mutex probePidsMutex_;
    std::set<pid_t> probePids_;
};

// One call of the soak: whom it is for, what it was given and what came back.
struct Call {
    Soak& soak;
    std::mt19937& rng;
    int client;
    int* seq;                     // the client's count of values written
    touch::IQueltTouch* service;  // for the reference service's operations
    ProbeLink& probe;             // for the probe service's
    int node;
    NodeKey key;
    int32_t number = kUntouched;     // an int32 result, as the service left it
    std::string text = "untouched";  // a string result, likewise
    int32_t arg = 0;                 // what a probe call was given
    std::string argText{};
    ndk::ScopedAParcel reply{};          // a probe call's
    Held* held = nullptr;                // the counted object a call was about
    std::unique_ptr<Callback> passed{};  // a callback passed in the call itself

    NodeState& state() { return soak.nodes[key]; }  // with soak.stateMutex held
};

// What a check makes of a call. An answer is right or wrong; anything else is a transaction
// error, which Client::transactionError sorts out.
struct Verdict {
    enum class Kind { kRight, kWrong, kTransactionError };
    Kind kind;
    std::string why;  // what was wrong, for kWrong
};

Verdict right() {
    return {Verdict::Kind::kRight, {}};
}
Verdict wrongBecause(std::string why) {
    return {Verdict::Kind::kWrong, std::move(why)};
}
Verdict unanswered() {
    return {Verdict::Kind::kTransactionError, {}};
}

// What an operation talks to, which a transaction error says is gone or out of step.
enum class Target {
    kTouch,   // the reference service
    kProbe,   // the probe service, with this client's callback registered there
    kObject,  // a counted object, whose service may be dead already
};

// What an operation needs of the objects its client holds; without it another is made.
enum class Needs { kNothing, kHeld, kRoom };

// An operation of the mix: the call it makes and how its outcome is checked.
struct Operation {
    const char* name;
    ndk::ScopedAStatus (*call)(Call& c);
    Verdict (*check)(Call& c, const ndk::ScopedAStatus& st);
    Target target = Target::kTouch;
    Needs needs = Needs::kNothing;
};

// A write, with or without a result. Sizes name the client, so that crossed results show.
ndk::ScopedAStatus writeValue(Call& c, bool withResult, std::string* sent) {
    size_t length = 48 + c.rng() % 3000;
    length += (static_cast<size_t>(c.client) + 16 - length % 16) % 16;
    *sent = makeValue(c.client, c.node, ++*c.seq, length);
    {
        std::lock_guard<std::mutex> lock(c.soak.stateMutex);
        c.state().attempted.insert(*sent);
    }
    return withResult ? c.service->touchWriteNodeFile(c.key.arg1, c.key.arg2, *sent, &c.number)
                      : c.service->touchWriteNodeFileOneWay(c.key.arg1, c.key.arg2, *sent);
}

// An answered write is what the node holds from now on; an unanswered one may have landed.
Verdict checkWrite(Call& c, const ndk::ScopedAStatus& st, bool withResult) {
    std::lock_guard<std::mutex> lock(c.soak.stateMutex);
    NodeState& n = c.state();
    if (!st.isOk()) {
        n.inDoubt.push_back(c.text);
        return unanswered();
    }
    if (withResult && c.number != static_cast<int32_t>(c.text.size())) {
        return wrongBecause("result " + std::to_string(c.number) + " for " +
                            std::to_string(c.text.size()) + " bytes");
    }
    n.confirmed = true;
    n.value = c.text;
    n.inDoubt.clear();
    return right();
}

// Bluetooth records and notifications are numbered from 1 by the service.
Verdict checkSequenceNumber(Call& c, const ndk::ScopedAStatus& st) {
    if (!st.isOk()) return unanswered();
    if (c.number < 1) return wrongBecause("sequence number " + std::to_string(c.number));
    return right();
}

// ---- The probe service's operations ----

// One call on a probe binder; `write` adds the arguments after the header, and its first
// failure is the call's status. On STATUS_OK with a reply wanted, *reply holds it.
template <typename Write>
binder_status_t transact(AIBinder* binder, transaction_code_t code, Write write,
                         ndk::ScopedAParcel* reply) {
    AParcel* in = nullptr;
    binder_status_t st = AIBinder_prepareTransaction(binder, &in);
    if (st == STATUS_OK) st = write(in);
    if (st != STATUS_OK) {
        AParcel_delete(in);
        return st;
    }
    AParcel* out = nullptr;
    st = AIBinder_transact(binder, code, &in, &out, 0);
    if (reply != nullptr && st == STATUS_OK) {
        reply->reset(out);
    } else {
        AParcel_delete(out);
    }
    return st;
}

// The same, for an operation of the mix: the reply goes to c.reply.
template <typename Write>
ndk::ScopedAStatus probeCall(Call& c, AIBinder* binder, transaction_code_t code, Write write) {
    return ndk::ScopedAStatus::fromStatus(transact(binder, code, write, &c.reply));
}

binder_status_t writeSlot(Call& c, AParcel* in) {
    return AParcel_writeInt32(in, c.probe.slot);
}

// The service dying, or a connection to it breaking, is a transaction error; any other
// status is the service refusing what the client sent, which no call here deserves. A reply
// that names objects fails to read, as STATUS_BAD_VALUE, once the service that sent it has
// been killed: the runtime no longer takes objects from a dead process.
Verdict probeFailure(Call& c, const ndk::ScopedAStatus& st) {
    const binder_status_t s = st.getStatus();
    if (s == STATUS_DEAD_OBJECT || s == STATUS_FAILED_TRANSACTION) return unanswered();
    if (s == STATUS_BAD_VALUE && deadOrDying(c.probe.service.get())) return unanswered();
    return wrongBecause("status " + std::to_string(s));
}

// A value no other client sends, and a text made from it, long enough at times to take more
// than one read.
void makeEchoArgs(Call& c) {
    c.arg = c.client * 1000000 + ++c.probe.seq;
    c.argText = "cb " + std::to_string(c.client) + ":" + std::to_string(c.arg) + " |";
    const size_t pad = c.rng() % (kMaxEchoPad + 1);
    uint32_t x = static_cast<uint32_t>(c.arg);
    while (c.argText.size() < pad) {
        x = x * 1103515245u + 12345u;
        c.argText.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
}

binder_status_t writeEchoArgs(Call& c, AParcel* in) {
    if (binder_status_t st = AParcel_writeInt32(in, c.arg)) return st;
    return ndk::AParcel_writeData(in, c.argText);
}

// Whether a call a callback served came from the service the client's link reaches, as
// itself: the first one tells the service's pid, which must be a probe service's.
bool fromTheService(Call& c, const CallbackCall& call, std::string* why) {
    if (c.probe.servicePid == 0) {
        if (!c.soak.wasProbe(call.callingPid)) {
            *why = "called by pid " + std::to_string(call.callingPid) + ", no probe service";
            return false;
        }
        c.probe.servicePid = call.callingPid;
    }
    if (call.callingPid != c.probe.servicePid || call.callingUid != getuid()) {
        *why = "called by pid " + std::to_string(call.callingPid) + " uid " +
               std::to_string(call.callingUid) + "; the service is pid " +
               std::to_string(c.probe.servicePid);
        return false;
    }
    return true;
}

// The service's echo on a callback, made inside the client's call (served by the waiting
// thread) or from a thread of the service's own (served by the pool): the answer and what
// the callback served both match what was sent.
Verdict checkEcho(Call& c, const ndk::ScopedAStatus& st, bool nested) {
    if (!st.isOk()) return probeFailure(c, st);
    int32_t inner = STATUS_UNKNOWN_ERROR;
    int32_t value = 0;
    std::string text;
    if (AParcel_readInt32(c.reply.get(), &inner) != STATUS_OK || inner != STATUS_OK ||
        AParcel_readInt32(c.reply.get(), &value) != STATUS_OK ||
        ndk::AParcel_readData(c.reply.get(), &text) != STATUS_OK) {
        return wrongBecause("the service's call of the callback gave " + std::to_string(inner));
    }
    if (value != c.arg || text != c.argText) {
        return wrongBecause("echo of " + std::to_string(c.arg) + " came back as " +
                            std::to_string(value) + " \"" + text.substr(0, 40) + "\"");
    }
    const std::vector<CallbackCall> served = c.passed ? c.passed->calls() : c.probe.newCalls();
    if (served.size() != 1 || served[0].code != probe::kCbEcho || served[0].value != c.arg ||
        served[0].text != c.argText) {
        return wrongBecause("the callback served " + std::to_string(served.size()) +
                            " calls for one echo, or another echo");
    }
    std::string why;
    if (!fromTheService(c, served[0], &why)) return wrongBecause(why);
    if (nested != (served[0].tid == ipc_test::currentTid())) {
        return wrongBecause(nested ? "served by another thread than the waiting one"
                                   : "served by the thread waiting for its own call");
    }
    ++(nested ? c.soak.nestedServed : c.soak.poolServed);
    return right();
}

// Lets a held object go, its death link first: removed while the owner lives, or found
// fired, once, when the owner has gone.
Verdict dropHeld(Soak& soak, ProbeLink& link, Held* h) {
    for (auto it = link.holding.begin(); it != link.holding.end(); ++it) {
        if (*it == h) {
            link.holding.erase(it);
            break;
        }
    }
    Verdict verdict = right();
    if (h->linked) {
        const binder_status_t st = AIBinder_unlinkToDeath(h->binder.get(), soak.recipient, h);
        if (st == STATUS_OK) {
            h->unlinked = true;
        } else if (st != STATUS_NAME_NOT_FOUND) {
            verdict = wrongBecause("unlinkToDeath gave " + std::to_string(st));
        } else if (!deadOrDying(h->binder.get())) {
            verdict = wrongBecause("its death link went while its service lives");
        } else if (!settle([h] { return h->deaths.load() > 0; })) {
            verdict = wrongBecause("its service died and no death notice came");
        } else {
            ++soak.deathNotices;
        }
    }
    h->binder = ndk::SpAIBinder();
    return verdict;
}

ndk::ScopedAStatus pickHeld(Call& c) {
    c.held = c.probe.holding[c.rng() % c.probe.holding.size()];
    return ndk::ScopedAStatus::ok();
}

// The mix, each operation equally likely: the reference service's first (a write, with or
// without a result, is two of them), then the probe service's. Those on the probe service
// use the callback the client registered there (Client::connectProbe).
const Operation kOperations[] = {
    {"initialize", [](Call& c) { return c.service->initialize(&c.number); },
     // The number of nodes: at most all the clients' nodes.
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return unanswered();
         if (c.number < 0 || static_cast<size_t>(c.number) > c.soak.nodes.size())
             return wrongBecause("result " + std::to_string(c.number));
         return right();
     }},
    {"isTouchNodeSupport",
     [](Call& c) { return c.service->isTouchNodeSupport(c.key.arg1, c.key.arg2, &c.number); },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return unanswered();
         std::lock_guard<std::mutex> lock(c.soak.stateMutex);
         NodeState& n = c.state();
         const bool mayExist = n.confirmed || n.seenPresent || !n.inDoubt.empty();
         if (!((c.number == 1 && mayExist) || (c.number == 0 && n.mayBeAbsent())))
             return wrongBecause("result " + std::to_string(c.number));
         if (c.number == 1) n.seenPresent = true;
         return right();
     }},
    {"touchReadNodeFile",
     [](Call& c) { return c.service->touchReadNodeFile(c.key.arg1, c.key.arg2, &c.text); },
     [](Call& c, const ndk::ScopedAStatus& st) {
         std::lock_guard<std::mutex> lock(c.soak.stateMutex);
         NodeState& n = c.state();
         if (st.isOk()) {
             if (!n.mayHold(c.text)) {
                 return wrongBecause("read a value never written to this node: \"" +
                                     c.text.substr(0, 60) + "\"");
             }
             // Unanswered writes went to services that are dead now: none can land later.
             n.confirmed = true;
             n.value = c.text;
             n.inDoubt.clear();
             return right();
         }
         if (st.getExceptionCode() == EX_SERVICE_SPECIFIC &&
             st.getServiceSpecificError() == kErrorNoSuchNode) {
             if (!n.mayBeAbsent()) return wrongBecause("node missing after a write was answered");
             n.inDoubt.clear();
             return right();
         }
         return unanswered();
     }},
    // The value written is kept in `text` for the check.
    {"touchWriteNodeFile", [](Call& c) { return writeValue(c, true, &c.text); },
     [](Call& c, const ndk::ScopedAStatus& st) { return checkWrite(c, st, true); }},
    {"touchWriteNodeFileOneWay", [](Call& c) { return writeValue(c, false, &c.text); },
     [](Call& c, const ndk::ScopedAStatus& st) { return checkWrite(c, st, false); }},
    {"oversized touchWriteNodeFile",
     [](Call& c) {
         const std::string v(kMaxNodeBytes + 1 + c.rng() % 100, 'x');
         return c.service->touchWriteNodeFile(c.key.arg1, c.key.arg2, v, &c.number);
     },
     // Refused, with nothing stored and no result.
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (st.getExceptionCode() == EX_ILLEGAL_ARGUMENT) {
             if (c.number != kUntouched) return wrongBecause("result written on an error");
             return right();
         }
         if (st.isOk()) return wrongBecause("accepted");
         return unanswered();
     }},
    {"touchWriteBtInfo",
     [](Call& c) {
         const std::string info = "bt " + std::to_string(c.client) + ":" + std::to_string(*c.seq);
         return c.service->touchWriteBtInfo(c.key.arg1, c.key.arg2, info, &c.number);
     },
     checkSequenceNumber},
    {"touchNotifyClient",
     [](Call& c) {
         touch::QueltTouchInfo info;
         info.strValue = "event of client " + std::to_string(c.client);
         info.longValue = static_cast<int64_t>(c.rng()) << 20;
         info.intValue1 = c.client;
         info.intValue2 = c.node;
         info.intValue3 = *c.seq;
         return c.service->touchNotifyClient(static_cast<int32_t>(c.rng() % 100), info, &c.number);
     },
     checkSequenceNumber},
    {"getInterfaceVersion", [](Call& c) { return c.service->getInterfaceVersion(&c.number); },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return unanswered();
         if (c.number != touch::IQueltTouch::version) return wrongBecause(std::to_string(c.number));
         return right();
     }},
    {"getInterfaceHash", [](Call& c) { return c.service->getInterfaceHash(&c.text); },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return unanswered();
         if (c.text != touch::IQueltTouch::hash) return wrongBecause(c.text);
         return right();
     }},

    // A callback passed in the call, which the service calls before it replies; a fresh one
    // each time, dropped right after: the service's release alone lets it go.
    {"nested echo on a passed callback",
     [](Call& c) {
         makeEchoArgs(c);
         c.passed = std::make_unique<Callback>();
         return probeCall(c, c.probe.service.get(), probe::kCallBack, [&](AParcel* in) {
             if (binder_status_t st = AParcel_writeStrongBinder(in, c.passed->binder())) return st;
             return writeEchoArgs(c, in);
         });
     },
     [](Call& c, const ndk::ScopedAStatus& st) { return checkEcho(c, st, true); }, Target::kProbe},
    // The registered callback, called by the service from a thread of its own.
    {"echo from the service's thread",
     [](Call& c) {
         makeEchoArgs(c);
         return probeCall(c, c.probe.service.get(), probe::kCallHeld, [&](AParcel* in) {
             if (binder_status_t st = writeSlot(c, in)) return st;
             return writeEchoArgs(c, in);
         });
     },
     [](Call& c, const ndk::ScopedAStatus& st) { return checkEcho(c, st, false); }, Target::kProbe},
    // A chain of nested calls: the service calls the callback, which calls the service, ...;
    // every hop on this side is served by the waiting thread, innermost first.
    {"bounce",
     [](Call& c) {
         c.arg = static_cast<int32_t>(c.rng() % (kMaxBounce + 1));
         return probeCall(c, c.probe.service.get(), probe::kBounce, [&](AParcel* in) {
             if (binder_status_t st = AParcel_writeStrongBinder(in, c.probe.callback->binder()))
                 return st;
             return AParcel_writeInt32(in, c.arg);
         });
     },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return probeFailure(c, st);
         int32_t hops = 0;
         if (AParcel_readInt32(c.reply.get(), &hops) != STATUS_OK || hops != 2 * c.arg + 2)
             return wrongBecause(std::to_string(hops) + " hops for depth " + std::to_string(c.arg));
         const std::vector<CallbackCall> served = c.probe.newCalls();
         if (served.size() != static_cast<size_t>(c.arg) + 1)
             return wrongBecause(std::to_string(served.size()) + " hops served here");
         for (size_t i = 0; i < served.size(); ++i) {
             std::string why;
             if (served[i].code != probe::kCbBounce || served[i].value != static_cast<int32_t>(i))
                 return wrongBecause("hop " + std::to_string(i) + " out of order");
             if (served[i].tid != ipc_test::currentTid())
                 return wrongBecause("hop " + std::to_string(i) + " served by another thread");
             if (!fromTheService(c, served[i], &why)) return wrongBecause(why);
         }
         return right();
     },
     Target::kProbe},
    // One-way calls the service makes on the registered callback, numbered from 0 at each
    // request: they arrive, in order, one at a time.
    {"one-way calls to the registered callback",
     [](Call& c) {
         c.arg = 1 + static_cast<int32_t>(c.rng() % kMaxNotes);
         return probeCall(c, c.probe.service.get(), probe::kNotifyHeld, [&](AParcel* in) {
             if (binder_status_t st = writeSlot(c, in)) return st;
             return AParcel_writeInt32(in, c.arg);
         });
     },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return probeFailure(c, st);
         int32_t first = STATUS_UNKNOWN_ERROR;
         if (AParcel_readInt32(c.reply.get(), &first) != STATUS_OK || first != STATUS_OK)
             return wrongBecause("the service's one-way call failed: " + std::to_string(first));
         std::vector<int32_t>& sent = c.probe.notesSent;
         for (int32_t i = 0; i < c.arg; ++i) sent.push_back(i);
         Callback& cb = *c.probe.callback;
         std::vector<int32_t> arrived;
         // The service sent them all before it replied: each arrives, in order, even when the
         // service is killed right after.
         settle([&] { return (arrived = cb.notes()).size() >= sent.size(); });
         if (arrived != sent) {
             return wrongBecause(std::to_string(arrived.size()) + " calls arrived of " +
                                 std::to_string(sent.size()) + " sent, or out of order");
         }
         if (cb.notesOverlapped()) return wrongBecause("two of them ran at once");
         c.soak.notesArrived += static_cast<size_t>(c.arg);
         return right();
     },
     Target::kProbe},
    // Sent back to this process, the registered callback is the very local object.
    {"registered callback sent back",
     [](Call& c) {
         return probeCall(c, c.probe.service.get(), probe::kReturnHeld,
                          [&](AParcel* in) { return writeSlot(c, in); });
     },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return probeFailure(c, st);
         ndk::SpAIBinder back;
         if (AParcel_readStrongBinder(c.reply.get(), back.getR()) != STATUS_OK)
             return wrongBecause("no binder in the reply");
         if (back.get() != c.probe.callback->binder() || AIBinder_isRemote(back.get()))
             return wrongBecause("another binder than the callback came back");
         return right();
     },
     Target::kProbe},
    // A new counted object of the service, held with a death link.
    {"take a counted object",
     [](Call& c) {
         return probeCall(c, c.probe.service.get(), probe::kCounted,
                          [](AParcel*) { return STATUS_OK; });
     },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return probeFailure(c, st);
         ndk::SpAIBinder object;
         if (AParcel_readStrongBinder(c.reply.get(), object.getR()) != STATUS_OK ||
             object.get() == nullptr || !AIBinder_isRemote(object.get())) {
             return wrongBecause("no remote object in the reply");
         }
         // Its class comes from asking the service, which may have been killed since it
         // replied: an object that never was usable is let go at once.
         if (!AIBinder_associateClass(object.get(), ipc_test::probeClass())) {
             if (!deadOrDying(object.get())) return wrongBecause("not a probe object");
             return right();
         }
         auto record = std::make_unique<Held>();
         const binder_status_t linked =
             AIBinder_linkToDeath(object.get(), c.soak.recipient, record.get());
         // Dead already when its service was killed right after it replied.
         if (linked != STATUS_OK && linked != STATUS_DEAD_OBJECT)
             return wrongBecause("linkToDeath gave " + std::to_string(linked));
         record->linked = linked == STATUS_OK;
         record->binder = std::move(object);
         c.probe.holding.push_back(record.get());
         c.probe.records.push_back(std::move(record));
         ++c.soak.objectsTaken;
         return right();
     },
     Target::kProbe, Needs::kRoom},
    {"drop a counted object", pickHeld,
     [](Call& c, const ndk::ScopedAStatus&) { return dropHeld(c.soak, c.probe, c.held); },
     Target::kObject, Needs::kHeld},
    // Calls on a counted object reach it in the service that made it, while that lives.
    {"echo on a counted object",
     [](Call& c) {
         pickHeld(c);
         makeEchoArgs(c);
         return probeCall(c, c.held->binder.get(), probe::kEcho,
                          [&](AParcel* in) { return writeEchoArgs(c, in); });
     },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (st.getStatus() == STATUS_DEAD_OBJECT && !deadOrDying(c.held->binder.get()))
             return wrongBecause("DEAD_OBJECT while its service lives");
         if (!st.isOk()) return probeFailure(c, st);
         int32_t value = 0;
         std::string text;
         if (AParcel_readInt32(c.reply.get(), &value) != STATUS_OK ||
             ndk::AParcel_readData(c.reply.get(), &text) != STATUS_OK || value != c.arg ||
             text != c.argText) {
             return wrongBecause("echo of " + std::to_string(c.arg) + " came back as " +
                                 std::to_string(value));
         }
         return right();
     },
     Target::kObject, Needs::kHeld},
    // Sent back to its service, a counted object is the service's own again; one of a
    // killed service is another process's, which may not be passed on.
    {"counted object sent back",
     [](Call& c) {
         pickHeld(c);
         return probeCall(c, c.probe.service.get(), probe::kDescribe, [&](AParcel* in) {
             return AParcel_writeStrongBinder(in, c.held->binder.get());
         });
     },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (st.getStatus() == STATUS_INVALID_OPERATION && deadOrDying(c.held->binder.get()))
             return right();
         if (!st.isOk()) return probeFailure(c, st);
         int32_t remote = -1;
         int32_t noUserData = -1;
         if (AParcel_readInt32(c.reply.get(), &remote) != STATUS_OK ||
             AParcel_readInt32(c.reply.get(), &noUserData) != STATUS_OK || remote != 0 ||
             noUserData != 0) {
             return wrongBecause("the service got a proxy (remote " + std::to_string(remote) +
                                 ") of an object it made");
         }
         return right();
     },
     Target::kProbe, Needs::kHeld},
};

const Operation& operationNamed(const char* name) {
    for (const Operation& op : kOperations)
        if (std::strcmp(op.name, name) == 0) return op;
    std::abort();  // a name the table lost
}

std::shared_ptr<touch::IQueltTouch> Client::service() {
    while (!service_) {
        AIBinder* binder = AServiceManager_waitForService(kInstance);
        if (binder == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Empty when the service died between the lookup and the descriptor query that
        // fromBinder makes: look it up again.
        service_ = touch::IQueltTouch::fromBinder(ndk::SpAIBinder(binder));
        ++(service_ ? soak_->reconnects : soak_->lookupsLost);
    }
    return service_;
}

// Looks the probe service up and registers the client's callback there, a new one for each
// service: what one service was asked to do with a callback is checked on that one alone.
void Client::connectProbe() {
    while (link.service.get() == nullptr) {
        if (!link.callback) link.callback = std::make_unique<Callback>();
        ndk::SpAIBinder found(AServiceManager_waitForService(probe::kInstance));
        if (found.get() == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (!AIBinder_associateClass(found.get(), ipc_test::probeClass())) {
            ++soak_->lookupsLost;  // died between the lookup and the descriptor query
            continue;
        }
        ndk::ScopedAParcel reply;
        callStartedNs.store(nowNs());
        const binder_status_t st = transact(
            found.get(), probe::kHold,
            [&](AParcel* in) { return AParcel_writeStrongBinder(in, link.callback->binder()); },
            &reply);
        callStartedNs.store(0);
        if (st == STATUS_FAILED_TRANSACTION) {
            ++soak_->probeInDoubt;  // the service may hold this callback after all
            link.callback.reset();
        }
        if (st != STATUS_OK) {
            if (st != STATUS_DEAD_OBJECT && st != STATUS_FAILED_TRANSACTION)
                wrong("register the callback", "status " + std::to_string(st));
            continue;
        }
        // Its slot; then remote, alive and without user data there, held nowhere else.
        int32_t got[5] = {-1, -1, -1, -1, -2};
        bool read = true;
        for (int32_t& v : got) read = read && AParcel_readInt32(reply.get(), &v) == STATUS_OK;
        if (!read || got[0] < 0 || got[1] != 1 || got[2] != 1 || got[3] != 1 || got[4] != -1) {
            wrong("register the callback",
                  "the service saw slot " + std::to_string(got[0]) + " remote " +
                      std::to_string(got[1]) + " alive " + std::to_string(got[2]) + " no data " +
                      std::to_string(got[3]) + " same as " + std::to_string(got[4]));
        }
        ++soak_->registrations;
        link.service = std::move(found);
        link.slot = got[0];
        link.servicePid = 0;
        link.callsChecked = 0;
        link.notesSent.clear();
    }
}

// After a transaction error on the probe service: the next operation on it starts afresh.
// A service that did not die may still hold the callback, and a call on it still run.
void Client::forgetProbe(bool serviceDied) {
    if (!serviceDied) ++soak_->probeInDoubt;
    link.service = ndk::SpAIBinder();
    link.callback.reset();
}

void Client::wrong(const char* op, const std::string& why) {
    soak_->failure("client " + std::to_string(index_) + " " + op + ": " + why);
}

Client::Outcome Client::transactionError(const ndk::ScopedAStatus& st, const Operation& op) {
    if (st.getExceptionCode() != EX_TRANSACTION_FAILED) {
        wrong(op.name, "unexpected status " + st.getDescription());
        return Outcome::kWrong;
    }
    // Whatever broke, ask for the service again.
    switch (op.target) {
        case Target::kTouch:
            service_.reset();
            break;
        case Target::kProbe:
            forgetProbe(st.getStatus() == STATUS_DEAD_OBJECT ||
                        !AIBinder_isAlive(link.service.get()));
            break;
        case Target::kObject:
            break;  // the object's service is not necessarily the one the client uses now
    }
    if (st.getStatus() == STATUS_DEAD_OBJECT) return Outcome::kDeadObject;
    std::lock_guard<std::mutex> lock(soak_->otherMutex);
    ++soak_->otherByStatus[st.getStatus()];
    return Outcome::kOtherError;
}

Client::Outcome Client::one(const Operation& op, touch::IQueltTouch* service) {
    const int node = static_cast<int>(rng_() % kNodesPerClient);
    Call c{*soak_, rng_, index_, &seq_, service, link, node, keyOf(index_, node)};
    const ndk::ScopedAStatus st = op.call(c);
    Verdict verdict = op.check(c, st);
    switch (verdict.kind) {
        case Verdict::Kind::kRight:
            return Outcome::kAnswered;
        case Verdict::Kind::kWrong:
            wrong(op.name, verdict.why);
            return Outcome::kWrong;
        case Verdict::Kind::kTransactionError:
            break;
    }
    return transactionError(st, op);
}

void Client::run(int calls) {
    const Operation& take = operationNamed("take a counted object");
    const Operation& drop = operationNamed("drop a counted object");
    for (int i = 0; i < calls; ++i) {
        const Operation* op = &kOperations[rng_() % std::size(kOperations)];
        if (op->needs == Needs::kHeld && link.holding.empty()) op = &take;
        if (op->needs == Needs::kRoom && link.holding.size() >= kHeldPerClient) op = &drop;
        // Getting a service again is not part of a call: it waits for a restart.
        std::shared_ptr<touch::IQueltTouch> s;
        if (op->target == Target::kTouch) s = service();
        if (op->target == Target::kProbe) connectProbe();
        callStartedNs.store(nowNs());
        const Outcome o = one(*op, s.get());
        callStartedNs.store(0);
        ++soak_->calls;
        switch (o) {
            case Outcome::kAnswered:
                ++soak_->answered;
                break;
            case Outcome::kDeadObject:
                ++soak_->deadObject;
                break;
            case Outcome::kOtherError:
                ++soak_->otherError;
                break;
            case Outcome::kWrong:
                ++soak_->wrongCount;
                break;
        }
    }
    finish();
    done.store(1);
}

// Lets go of everything: the objects held, and the callback with the service that holds it.
void Client::finish() {
    service_.reset();
    while (!link.holding.empty()) {
        const Verdict v = dropHeld(*soak_, link, link.holding.back());
        if (v.kind == Verdict::Kind::kWrong) wrong("finish", v.why);
    }
    if (link.service.get() != nullptr) {
        callStartedNs.store(nowNs());
        const binder_status_t st = transact(
            link.service.get(), probe::kDropHeld,
            [&](AParcel* in) { return AParcel_writeInt32(in, link.slot); }, nullptr);
        callStartedNs.store(0);
        if (st == STATUS_FAILED_TRANSACTION) ++soak_->probeInDoubt;
        if (st != STATUS_OK && st != STATUS_DEAD_OBJECT && st != STATUS_FAILED_TRANSACTION)
            wrong("finish", "dropping the callback gave " + std::to_string(st));
    }
    link.service = ndk::SpAIBinder();
    link.callback.reset();
}

TEST(SoakTest, ServicesKilledAndRestartedUnderLoad) {
    ASSERT_NE(gServicePath, nullptr) << "pass the service binary or set QUELT_SOAK_SERVICE";
    const uint32_t seed = static_cast<uint32_t>(
        envInt("QUELT_SOAK_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    const int threads = envInt("QUELT_SOAK_THREADS", 8);
    const int callsPerThread = envInt("QUELT_SOAK_CALLS", 12000);
    std::printf("soak: seed %u (QUELT_SOAK_SEED to repeat), %d clients x %d calls\n", seed, threads,
                callsPerThread);

    char tmpl[] = "/tmp/quelt-soak-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
    setenv("QUELT_BINDER_DIR", (dir + "/run").c_str(), 1);

    // The probe service calls the clients' callbacks from threads of its own too.
    ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(kPoolThreads));
    ABinderProcess_startThreadPool();
    const int descriptorsAtStart = ipc_test::openFdCount();

    Soak soak(dir);
    {
        std::lock_guard<std::mutex> lock(soak.stateMutex);
        for (int c = 0; c < threads; ++c)
            for (int n = 0; n < kNodesPerClient; ++n) soak.nodes[keyOf(c, n)];
    }
    soak.startService();
    soak.startProbe();

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::thread> workers;
    for (int c = 0; c < threads; ++c)
        clients.push_back(std::make_unique<Client>(&soak, c, seed + 1 + static_cast<uint32_t>(c)));
    for (auto& c : clients) workers.emplace_back([&c, callsPerThread] { c->run(callsPerThread); });

    // The killer runs here, and watches for hung calls between kills.
    std::mt19937 rng(seed);
    const auto start = Clock::now();
    auto allDone = [&] {
        for (auto& c : clients)
            if (c->done.load() == 0) return false;
        return true;
    };
    auto watch = [&](std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until && !allDone()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int64_t now = nowNs();
            for (size_t i = 0; i < clients.size(); ++i) {
                const int64_t began = clients[i]->callStartedNs.load();
                if (began != 0 && now - began > std::chrono::nanoseconds(kCallHang).count()) {
                    std::fprintf(stderr, "soak: a call of client %zu has not returned in %llds\n",
                                 i, static_cast<long long>(kCallHang.count()));
                    std::abort();  // a hung thread cannot be joined
                }
            }
            if (Clock::now() - start > kSoakLimit) {
                std::fprintf(
                    stderr, "soak: not done after %lld minutes\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::minutes>(kSoakLimit).count()));
                std::abort();
            }
        }
    };
    while (!allDone()) {
        watch(std::chrono::milliseconds(10 + rng() % 140));
        if (allDone()) break;
        // One service or both; the store is scanned while the reference service is down.
        const uint32_t which = rng() % 3;
        const bool touchToo = which != 1;
        const bool probeToo = which != 0;
        if (touchToo) {
            soak.killService();
            soak.scanStore();
        }
        if (probeToo) soak.killProbe();
        // Sometimes stay down a while, so that clients find no service at all.
        if (rng() % 4 == 0) watch(std::chrono::milliseconds(rng() % 150));
        if (touchToo) {
            soak.startService();
            ++soak.restarts;
        }
        if (probeToo) {
            soak.startProbe();
            ++soak.probeRestarts;
        }
    }
    for (auto& w : workers) w.join();
    soak.killService();
    soak.scanStore();
    soak.checkFinalStore();
    soak.checkReleases(clients);
    soak.dropRecipient();  // before the records its notices count into
    int descriptors = 0;
    if (!settle([&] {
            return (descriptors = ipc_test::openFdCount()) <= descriptorsAtStart + kDescriptorSlack;
        })) {
        ADD_FAILURE() << descriptors << " descriptors open at the end, " << descriptorsAtStart
                      << " at the start";
    }

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto n = [](const std::atomic<uint64_t>& v) {
        return static_cast<unsigned long long>(v.load());
    };
    std::printf(
        "soak: %llu calls: %llu answered, %llu dead-object, %llu other errors, %llu wrong; "
        "%llu restarts, %llu reconnects (%llu lookups lost to a kill), %llu store files checked in "
        "%llu scans; %.1f s\n",
        n(soak.calls), n(soak.answered), n(soak.deadObject), n(soak.otherError), n(soak.wrongCount),
        n(soak.restarts), n(soak.reconnects), n(soak.lookupsLost), n(soak.filesChecked),
        n(soak.scans), seconds);
    std::printf(
        "soak: probe service: %llu restarts, %llu callbacks registered, %llu nested and %llu "
        "pool-served echoes, %llu one-way calls arrived, %llu objects taken, "
        "%llu death notices "
        "checked, %llu calls in doubt; %d descriptors at the end, %d at the start\n",
        n(soak.probeRestarts), n(soak.registrations), n(soak.nestedServed), n(soak.poolServed),
        n(soak.notesArrived), n(soak.objectsTaken), n(soak.deathNotices), n(soak.probeInDoubt),
        descriptors, descriptorsAtStart);
    for (const auto& [status, count] : soak.otherByStatus)
        std::printf("soak:   other error status %d: %llu\n", status,
                    static_cast<unsigned long long>(count));
    std::fflush(stdout);

    EXPECT_EQ(soak.calls.load(), static_cast<uint64_t>(threads) * callsPerThread);
    EXPECT_EQ(soak.calls.load(), soak.answered.load() + soak.deadObject.load() +
                                     soak.otherError.load() + soak.wrongCount.load());
    EXPECT_EQ(soak.wrongCount.load(), 0u);
    EXPECT_GT(soak.restarts.load(), 0u);
    EXPECT_GT(soak.probeRestarts.load(), 0u);
    EXPECT_GT(soak.answered.load(), 0u);

    if (!::testing::Test::HasFailure()) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    } else {
        std::fprintf(stderr, "soak: left %s for inspection\n", dir.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    static std::string path;
    if (const char* env = std::getenv("QUELT_SOAK_SERVICE")) path = env;
    if (path.empty() && argc > 1) path = argv[1];
    if (!path.empty()) gServicePath = &path;
    static std::string probePath = QUELT_IPC_TEST_SERVER;
    if (const char* env = std::getenv("QUELT_SOAK_PROBE"); env != nullptr && *env != '\0')
        probePath = env;
    gProbePath = &probePath;
    return RUN_ALL_TESTS();
}
