// The reference service under fire: client threads make a fixed number of calls of every
// operation while another thread SIGKILLs the service at random moments and starts it again.
//
// Each client owns a few nodes of the service's file-backed store and keeps, per node, what
// it may legally hold: the last value whose write was answered, plus every value whose write
// ended in DEAD_OBJECT (it may or may not have reached the file before the kill). Every
// answer is checked against that; every call ends in exactly one of: a correct answer,
// DEAD_OBJECT, or another transaction error. While the service is down the store directory
// is scanned: each node file must be one whole value that its owner tried to write.
//
// Environment (all optional): QUELT_SOAK_SEED, QUELT_SOAK_THREADS, QUELT_SOAK_CALLS (per
// thread), QUELT_SOAK_SERVICE (the service binary; else the first argument).
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace touch = aidl::vendor::quelt::hardware::touch;

namespace {

const char kInstance[] = "vendor.quelt.hardware.touch.IQueltTouch/default";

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

std::string* gServicePath = nullptr;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

using Clock = std::chrono::steady_clock;
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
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

class Soak;

class Client {
  public:
    Client(Soak* soak, int index, uint32_t seed) : soak_(soak), index_(index), rng_(seed) {}
    void run(int calls);

    std::atomic<int64_t> callStartedNs{0};  // 0 while not inside a call
    std::atomic<int> done{0};

  private:
    enum class Outcome { kAnswered, kDeadObject, kOtherError, kWrong };
    Outcome one();
    std::shared_ptr<touch::IQueltTouch> service();
    Outcome transactionError(const ndk::ScopedAStatus& st, const char* op);
    void wrong(const char* op, const std::string& why);

    Soak* soak_;
    int index_;
    std::mt19937 rng_;
    std::shared_ptr<touch::IQueltTouch> service_;
    int seq_ = 0;
};

class Soak {
  public:
    explicit Soak(std::string dir) : dir_(std::move(dir)) {}

    std::string storeDir() const { return dir_ + "/store"; }

    std::mutex stateMutex;  // guards nodes, between clients and the scans
    std::map<NodeKey, NodeState> nodes;

    std::atomic<uint64_t> calls{0}, answered{0}, deadObject{0}, otherError{0}, wrongCount{0};
    std::atomic<uint64_t> reconnects{0}, lookupsLost{0}, restarts{0}, scans{0}, filesChecked{0};
    std::mutex otherMutex;
    std::map<int32_t, uint64_t> otherByStatus;

    void failure(const std::string& what) {
        static std::atomic<int> reported{0};
        if (reported.fetch_add(1) < 20) ADD_FAILURE() << what;
    }

    // fork and exec rather than posix_spawn, for the parent-death signal: a soak that
    // aborts (a hang, a sanitizer report) must not leave a service behind.
    void startService() {
        const std::string store = storeDir();
        const std::string log = dir_ + "/service.log";
        const char* argv[] = {gServicePath->c_str(), "--store-dir", store.c_str(), nullptr};
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec: other threads held locks at the fork.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
            const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
                _exit(126);
            execv(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        if (pid < 0) failure(std::string("cannot start the service: ") + std::strerror(errno));
        pid_ = pid;
    }

    // SIGKILL, then reap, so that the store is still while it is scanned. A service that
    // exited by itself before the kill is a failure.
    void killService() {
        if (pid_ <= 0) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            failure("the service exited by itself: status " + std::to_string(status) + " (see " +
                    dir_ + "/service.log)");
        } else {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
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

    void stopService() { killService(); }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

// One call of the soak: whom it is for, what it was given and what came back.
struct Call {
    Soak& soak;
    std::mt19937& rng;
    int client;
    int* seq;  // the client's count of values written
    touch::IQueltTouch& service;
    int node;
    NodeKey key;
    int32_t number = kUntouched;     // an int32 result, as the service left it
    std::string text = "untouched";  // a string result, likewise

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

// An operation of the mix: the call it makes and how its outcome is checked.
struct Operation {
    const char* name;
    ndk::ScopedAStatus (*call)(Call& c);
    Verdict (*check)(Call& c, const ndk::ScopedAStatus& st);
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
    return withResult ? c.service.touchWriteNodeFile(c.key.arg1, c.key.arg2, *sent, &c.number)
                      : c.service.touchWriteNodeFileOneWay(c.key.arg1, c.key.arg2, *sent);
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

// The mix, each operation equally likely; a write (with or without a result) is two of ten.
const Operation kOperations[] = {
    {"initialize", [](Call& c) { return c.service.initialize(&c.number); },
     // The number of nodes: at most all the clients' nodes.
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return unanswered();
         if (c.number < 0 || static_cast<size_t>(c.number) > c.soak.nodes.size())
             return wrongBecause("result " + std::to_string(c.number));
         return right();
     }},
    {"isTouchNodeSupport",
     [](Call& c) { return c.service.isTouchNodeSupport(c.key.arg1, c.key.arg2, &c.number); },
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
     [](Call& c) { return c.service.touchReadNodeFile(c.key.arg1, c.key.arg2, &c.text); },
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
         return c.service.touchWriteNodeFile(c.key.arg1, c.key.arg2, v, &c.number);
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
         return c.service.touchWriteBtInfo(c.key.arg1, c.key.arg2, info, &c.number);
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
         return c.service.touchNotifyClient(static_cast<int32_t>(c.rng() % 100), info, &c.number);
     },
     checkSequenceNumber},
    {"getInterfaceVersion", [](Call& c) { return c.service.getInterfaceVersion(&c.number); },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return unanswered();
         if (c.number != touch::IQueltTouch::version) return wrongBecause(std::to_string(c.number));
         return right();
     }},
    {"getInterfaceHash", [](Call& c) { return c.service.getInterfaceHash(&c.text); },
     [](Call& c, const ndk::ScopedAStatus& st) {
         if (!st.isOk()) return unanswered();
         if (c.text != touch::IQueltTouch::hash) return wrongBecause(c.text);
         return right();
     }},
};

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

void Client::wrong(const char* op, const std::string& why) {
    soak_->failure("client " + std::to_string(index_) + " " + op + ": " + why);
}

Client::Outcome Client::transactionError(const ndk::ScopedAStatus& st, const char* op) {
    if (st.getExceptionCode() != EX_TRANSACTION_FAILED) {
        wrong(op, "unexpected status " + st.getDescription());
        return Outcome::kWrong;
    }
    service_.reset();  // whatever broke, ask for the service again
    if (st.getStatus() == STATUS_DEAD_OBJECT) return Outcome::kDeadObject;
    std::lock_guard<std::mutex> lock(soak_->otherMutex);
    ++soak_->otherByStatus[st.getStatus()];
    return Outcome::kOtherError;
}

Client::Outcome Client::one() {
    std::shared_ptr<touch::IQueltTouch> s = service();
    const int node = static_cast<int>(rng_() % kNodesPerClient);
    const Operation& op = kOperations[rng_() % std::size(kOperations)];
    Call c{*soak_, rng_, index_, &seq_, *s, node, keyOf(index_, node)};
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
    return transactionError(st, op.name);
}

void Client::run(int calls) {
    for (int i = 0; i < calls; ++i) {
        // Getting the service again is not part of a call: it waits for a restart.
        service();
        callStartedNs.store(nowNs());
        const Outcome o = one();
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
    service_.reset();
    done.store(1);
}

TEST(SoakTest, ServiceKilledAndRestartedUnderLoad) {
    ASSERT_NE(gServicePath, nullptr) << "pass the service binary or set QUELT_SOAK_SERVICE";
    const uint32_t seed = static_cast<uint32_t>(
        envInt("QUELT_SOAK_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    const int threads = envInt("QUELT_SOAK_THREADS", 8);
    const int callsPerThread = envInt("QUELT_SOAK_CALLS", 8000);
    std::printf("soak: seed %u (QUELT_SOAK_SEED to repeat), %d clients x %d calls\n", seed, threads,
                callsPerThread);

    char tmpl[] = "/tmp/quelt-soak-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
    setenv("QUELT_BINDER_DIR", (dir + "/run").c_str(), 1);

    Soak soak(dir);
    {
        std::lock_guard<std::mutex> lock(soak.stateMutex);
        for (int c = 0; c < threads; ++c)
            for (int n = 0; n < kNodesPerClient; ++n) soak.nodes[keyOf(c, n)];
    }
    soak.startService();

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
        soak.killService();
        soak.scanStore();
        // Sometimes stay down a while, so that clients find no service at all.
        if (rng() % 4 == 0) watch(std::chrono::milliseconds(rng() % 150));
        soak.startService();
        ++soak.restarts;
    }
    for (auto& w : workers) w.join();
    soak.stopService();
    soak.scanStore();
    soak.checkFinalStore();

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "soak: %llu calls: %llu answered, %llu dead-object, %llu other errors, %llu wrong; "
        "%llu restarts, %llu reconnects (%llu lookups lost to a kill), %llu store files checked in "
        "%llu scans; %.1f s\n",
        static_cast<unsigned long long>(soak.calls.load()),
        static_cast<unsigned long long>(soak.answered.load()),
        static_cast<unsigned long long>(soak.deadObject.load()),
        static_cast<unsigned long long>(soak.otherError.load()),
        static_cast<unsigned long long>(soak.wrongCount.load()),
        static_cast<unsigned long long>(soak.restarts.load()),
        static_cast<unsigned long long>(soak.reconnects.load()),
        static_cast<unsigned long long>(soak.lookupsLost.load()),
        static_cast<unsigned long long>(soak.filesChecked.load()),
        static_cast<unsigned long long>(soak.scans.load()), seconds);
    for (const auto& [status, count] : soak.otherByStatus)
        std::printf("soak:   other error status %d: %llu\n", status,
                    static_cast<unsigned long long>(count));
    std::fflush(stdout);

    EXPECT_EQ(soak.calls.load(), static_cast<uint64_t>(threads) * callsPerThread);
    EXPECT_EQ(soak.calls.load(), soak.answered.load() + soak.deadObject.load() +
                                     soak.otherError.load() + soak.wrongCount.load());
    EXPECT_EQ(soak.wrongCount.load(), 0u);
    EXPECT_GT(soak.restarts.load(), 0u);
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
    return RUN_ALL_TESTS();
}
