// Hostile peers against a service child, one attack per case, while a well-behaved client
// calls the same service throughout. The attack may cost that client an error status in the
// cases that exhaust the service's connection table or descriptors, but never a call that
// hangs and never a binder declared dead while the service lives; the service's memory and
// descriptors stay bounded during the attack and come back once the attackers are gone.
//
// QUELT_HOSTILE_SECONDS sets how long each attack runs (default 3, 2 under sanitizers).
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <test_support/parcels.h>

#include "ipc_test_support.h"
#include "probe_protocol.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif
#ifndef HOSTILE_SANITIZED
#define HOSTILE_SANITIZED 0
#endif

using namespace ipc_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kMiB = 1024 * 1024;

// What the service promises, restated here so that the test measures against it.
constexpr size_t kMaxTableConnections = 4096;
constexpr long kTableReservedFds = 64;  // descriptors the table leaves for everything else
constexpr auto kServiceGiveUp = std::chrono::seconds(10);  // frame deadline, reply drain

// Growth of the service's resident set allowed while an attack runs, and once its attackers
// have gone. Sanitizers triple what is live (shadow memory) and keep up to 256 MiB of freed
// memory resident (the quarantine), so the bounds are looser under them.
constexpr long kRssDuringAttack = (HOSTILE_SANITIZED ? 1200 : 400) * kMiB;
constexpr long kRssAfterAttack = (HOSTILE_SANITIZED ? 384 : 64) * kMiB;

// A good call that takes this long is a hang; the service is killed to get it back.
constexpr auto kCallWatchdog = kHangLimit;
// Bound on waiting for the service to hang up on attackers and to give back what they cost.
constexpr auto kSettleLimit = kServiceGiveUp + kHangLimit;
constexpr auto kSamplePeriod = std::chrono::milliseconds(50);

// The good client's calls: every kFreshLookupEvery-th one goes through a binder of its own
// lookup, so that new connections are made throughout the attack, not only at its start.
constexpr int kFreshLookupEvery = 8;

// Attack sizes: enough to occupy every serving thread, fill the table, or hold more memory
// than the bound above if the service kept what a peer declared.
constexpr int kPoolThreads = 4;
constexpr int kSlowReaders = 5;
constexpr int kRequestsPerSlowReader = 64;
constexpr int32_t kBigReplyBytes = 1000 * 1000;
constexpr int kDumps = 5;
constexpr size_t kDumpFillBytes = 64 * kMiB;  // far more than any pipe holds
constexpr size_t kBeyondTable = 200;
constexpr size_t kHalfHeaders = 300;
constexpr size_t kHalfHeaderBytes = 6;
constexpr size_t kHalfFrames = HOSTILE_SANITIZED ? 300 : 440;
constexpr uint32_t kHalfFrameDeclared = 1 << 20;
constexpr size_t kHalfFrameMissing = 4096;  // what each half frame leaves unsent
constexpr long kExhaustedNofile = 256;
constexpr size_t kExhaustingConnections = 1000;
constexpr int kFdsPerPass = 4;
constexpr auto kTrickleEvery = std::chrono::milliseconds(100);
constexpr size_t kTrickleBytes = 16;

std::chrono::milliseconds attackTime() {
    const char* env = getenv("QUELT_HOSTILE_SECONDS");
    const double seconds = env != nullptr ? atof(env) : (HOSTILE_SANITIZED ? 2.0 : 3.0);
    return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

size_t tableSize(long nofile) {
    return std::min<size_t>(kMaxTableConnections,
                            static_cast<size_t>(std::max(0L, (nofile - kTableReservedFds) / 2)));
}

long softNofile() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

void putU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// What an attack thread shares with the test. The attack makes trouble until `stop`, then
// keeps what it opened (behaving as before) until `release`, and closes everything when it
// returns.
struct AttackRun {
    std::string path;
    size_t table = 0;
    std::vector<uint8_t> bigReplies;  // two-way requests for large replies, back to back
    std::atomic<bool> stop{false};
    std::atomic<bool> release{false};
    std::atomic<int> opened{0};  // hostile connections made
    std::atomic<int> hungUp{0};  // of those, the ones the service closed

    bool stopping() const { return stop.load(); }
    bool released() const { return release.load(); }
};

enum class Connect { kOk, kBacklogFull, kFailed };

// A non-blocking connection to the service in *out. A full backlog is worth retrying; other
// failures (the listener is gone) are not.
Connect connectRaw(const std::string& path, Fd* out) {
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return Connect::kFailed;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        *out = std::move(fd);
        return Connect::kOk;
    }
    return errno == EAGAIN ? Connect::kBacklogFull : Connect::kFailed;
}

// Opens hostile connections until there are `count` or the attack stops; `first` runs on each
// new one and returns false when the service already hung up on it.
void openUpTo(AttackRun& run, std::vector<Fd>* conns, size_t count,
              const std::function<bool(int)>& first = nullptr) {
    while (conns->size() < count && !run.stopping()) {
        Fd fd;
        const Connect made = connectRaw(run.path, &fd);
        if (made != Connect::kOk) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (made == Connect::kFailed) return;
            continue;
        }
        ++run.opened;
        if (first && !first(fd.get())) {
            ++run.hungUp;
            continue;
        }
        conns->push_back(std::move(fd));
    }
}

// Non-blocking send, with `fds` passed beside the bytes. Bytes sent, 0 when the socket is
// full, -1 when the service hung up.
ssize_t sendSome(int fd, const uint8_t* data, size_t len, const std::vector<int>& fds = {}) {
    const ssize_t n = sendWithFds(fd, data, len, fds, MSG_DONTWAIT);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

// Keeps `conns` open until the attack is released, counting those the service hangs up on.
// `tick`, when given, runs on every open connection each kTrickleEvery and returns false
// when it finds the connection hung up.
void hold(AttackRun& run, std::vector<Fd>* conns, const std::function<bool(int)>& tick = nullptr) {
    std::vector<pollfd> polled(conns->size());
    auto nextTick = Clock::now();
    while (!run.released()) {
        for (size_t i = 0; i < conns->size(); ++i) polled[i] = {(*conns)[i].get(), POLLRDHUP, 0};
        poll(polled.data(), polled.size(), 20);
        for (size_t i = 0; i < conns->size(); ++i) {
            if (polled[i].fd >= 0 && polled[i].revents != 0) {
                (*conns)[i].reset();
                ++run.hungUp;
            }
        }
        if (tick && Clock::now() >= nextTick) {
            nextTick += kTrickleEvery;
            for (Fd& c : *conns) {
                if (c.ok() && !tick(c.get())) {
                    c.reset();
                    ++run.hungUp;
                }
            }
        }
    }
}

void attackStalledReaders(AttackRun& run) {
    std::vector<Fd> conns;
    openUpTo(run, &conns, kSlowReaders);
    for (Fd& c : conns) sendSome(c.get(), run.bigReplies.data(), run.bigReplies.size());
    hold(run, &conns);
}

void attackTricklingReaders(AttackRun& run) {
    std::vector<Fd> conns;
    openUpTo(run, &conns, kSlowReaders);
    for (Fd& c : conns) sendSome(c.get(), run.bigReplies.data(), run.bigReplies.size());
    hold(run, &conns, [](int fd) {
        uint8_t bytes[kTrickleBytes];
        const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    });
}

void attackFullDumpPipes(AttackRun& run) {
    const char* args[] = {"--fill", nullptr};
    const std::string fill = std::to_string(kDumpFillBytes);
    args[1] = fill.c_str();
    std::vector<uint8_t> payload;
    putU32(&payload, 0);  // target: the published binder
    putU32(&payload, 0);
    putU32(&payload, 2);
    for (const char* arg : args) {
        putU32(&payload, static_cast<uint32_t>(strlen(arg)));
        payload.insert(payload.end(), arg, arg + strlen(arg));
    }
    const std::vector<uint8_t> dump =
        frame(kMagic, kVersion, 3, static_cast<uint32_t>(payload.size()), payload);
    std::vector<Fd> pipes;
    {
        std::vector<Fd> conns;
        openUpTo(run, &conns, kDumps);
        for (Fd& c : conns) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) break;
            pipes.emplace_back(ends[0]);
            Fd writeEnd(ends[1]);
            sendSome(c.get(), dump.data(), dump.size(), {writeEnd.get()});
        }
        // The dumps have started, or are queued behind each other; their callers leave.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (!run.released()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void attackIdleFlood(AttackRun& run) {
    std::vector<Fd> conns;
    openUpTo(run, &conns, run.table + kBeyondTable);
    hold(run, &conns);
}

void attackHalfHeaders(AttackRun& run) {
    const std::vector<uint8_t> header = frame(kMagic, kVersion, 1, 64);
    std::vector<Fd> conns;
    openUpTo(run, &conns, kHalfHeaders,
             [&](int fd) { return sendSome(fd, header.data(), kHalfHeaderBytes) >= 0; });
    hold(run, &conns);
}

void attackHalfFrames(AttackRun& run) {
    // One buffer for every connection: the test's own memory stays that of one frame.
    std::vector<uint8_t> prefix;
    putU32(&prefix, probe::kEcho);
    putU32(&prefix, 0);  // flags
    putU32(&prefix, 0);  // target: the published binder
    putU32(&prefix, 0);
    putU32(&prefix, 0);  // no objects
    std::vector<uint8_t> payload(kHalfFrameDeclared - kHalfFrameMissing, 0x5a);
    std::copy(prefix.begin(), prefix.end(), payload.begin());
    const std::vector<uint8_t> bytes = frame(kMagic, kVersion, 1, kHalfFrameDeclared, payload);
    payload = {};
    std::vector<Fd> conns;
    openUpTo(run, &conns, kHalfFrames);
    std::vector<size_t> sent(conns.size(), 0);
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    while (!run.stopping()) {
        polled.clear();
        which.clear();
        for (size_t i = 0; i < conns.size(); ++i) {
            if (conns[i].ok() && sent[i] < bytes.size()) {
                polled.push_back({conns[i].get(), POLLOUT, 0});
                which.push_back(i);
            }
        }
        if (polled.empty()) break;
        poll(polled.data(), polled.size(), 20);
        for (size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            const size_t i = which[k];
            const ssize_t n =
                (polled[k].revents & POLLOUT) != 0
                    ? sendSome(conns[i].get(), bytes.data() + sent[i], bytes.size() - sent[i])
                    : -1;
            if (n < 0) {
                conns[i].reset();
                ++run.hungUp;
            } else {
                sent[i] += static_cast<size_t>(n);
            }
        }
    }
    hold(run, &conns);
}

void attackDescriptorExhaustion(AttackRun& run) {
    Fd passed(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::vector<int> fds(kFdsPerPass, passed.get());
    // A dump frame begun but never finished: the descriptors are the service's to hold.
    const std::vector<uint8_t> header = frame(kMagic, kVersion, 3, 64);
    std::vector<Fd> conns;
    openUpTo(run, &conns, kExhaustingConnections,
             [&](int fd) { return sendSome(fd, header.data(), kHalfHeaderBytes, fds) >= 0; });
    hold(run, &conns);
}

enum class Failures {
    kNone,  // every good call and lookup succeeds
    // The table is full: a good call on a connection the service closed to make room may
    // fail, but a new connection is never refused, so every lookup succeeds.
    kEvictions,
    // The service is out of descriptors: good calls and lookups may fail, cleanly.
    kRefusals,
};

struct HostileCase {
    const char* name;
    void (*attack)(AttackRun&);
    long nofile;  // the service's soft descriptor limit; 0 keeps this process's
    Failures failures;
    // The service hangs up on every hostile connection by itself (a frame not finished or
    // replies not drained in time) while the attacker still holds it open.
    bool hangsUp;
    bool goodDumps;  // the good client dumps too, and must be answered
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

const HostileCase kCases[] = {
    {"StalledReaders", attackStalledReaders, 0, Failures::kNone, true, false},
    {"TricklingReaders", attackTricklingReaders, 0, Failures::kNone, true, false},
    {"FullDumpPipes", attackFullDumpPipes, 0, Failures::kNone, false, true},
    {"IdleFloodBeyondTheTable", attackIdleFlood, 0, Failures::kEvictions, false, false},
    {"HalfSentHeaders", attackHalfHeaders, 0, Failures::kNone, true, false},
    {"HalfSentMebibyteFrames", attackHalfFrames, 0, Failures::kNone, true, false},
    {"DescriptorExhaustion", attackDescriptorExhaustion, kExhaustedNofile, Failures::kRefusals,
     true, false},
};

// What the good client saw.
struct GoodResults {
    int ok = 0;
    int refusedLookups = 0;
    std::map<binder_status_t, int> failures;  // by status
    int wrongReplies = 0;
    int falseDeaths = 0;  // binders of a fresh lookup found dead after their call
    int dumps = 0;        // of the calls that succeeded
    int busyDumps = 0;    // answered with STATUS_WOULD_BLOCK
    Clock::duration longest{};
};

// A well-behaved client calling the service in a loop on its own thread until stopped.
class GoodClient {
  public:
    GoodClient(AIBinder* binder, bool dumps) : binder_(binder), dumps_(dumps) {}
    ~GoodClient() { join(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() { stop_ = true; }
    bool finished() const { return finished_.load(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // How long the call in flight (with its lookup, if it has one) has been running; zero
    // between calls.
    Clock::duration inCall() const {
        const int64_t began = callBegan_.load();
        return began == 0 ? Clock::duration{}
                          : Clock::now().time_since_epoch() - Clock::duration(began);
    }
    // Only once finished.
    const GoodResults& results() const { return results_; }

  private:
    // False when the call failed.
    bool record(binder_status_t st) {
        if (st == STATUS_OK) {
            ++results_.ok;
            return true;
        }
        ++results_.failures[st];
        return false;
    }

    bool echo(AIBinder* binder, int32_t i) {
        const std::string text = "good call " + std::to_string(i);
        ndk::ScopedAParcel reply;
        const binder_status_t st = callProbe(
            binder, probe::kEcho,
            [&](AParcel* in) {
                AParcel_writeInt32(in, i);
                ndk::AParcel_writeData(in, text);
            },
            &reply);
        if (!record(st)) return false;
        int32_t value = -1;
        std::string got;
        if (AParcel_readInt32(reply.get(), &value) != STATUS_OK ||
            ndk::AParcel_readData(reply.get(), &got) != STATUS_OK || value != i || got != text) {
            ++results_.wrongReplies;
        }
        return true;
    }

    bool identity() {
        ndk::ScopedAParcel reply;
        if (!record(callProbe(binder_, probe::kIdentity, nullptr, &reply))) return false;
        int32_t uid = -1;
        int32_t pid = -1;
        if (AParcel_readInt32(reply.get(), &uid) != STATUS_OK ||
            AParcel_readInt32(reply.get(), &pid) != STATUS_OK ||
            static_cast<uid_t>(uid) != getuid() || pid != getpid()) {
            ++results_.wrongReplies;
        }
        return true;
    }

    // A lookup of its own (its class association asks the service too), then one call.
    bool freshLookup(int32_t i) {
        ndk::SpAIBinder fresh(AServiceManager_checkService(probe::kInstance));
        if (fresh.get() == nullptr || !AIBinder_associateClass(fresh.get(), probeClass())) {
            ++results_.refusedLookups;
            return false;
        }
        const bool ok = echo(fresh.get(), i);
        if (!AIBinder_isAlive(fresh.get())) ++results_.falseDeaths;
        return ok;
    }

    // One dump, answered with its text or at once with STATUS_WOULD_BLOCK while another runs.
    bool dump() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        Fd readEnd(ends[0]);
        Fd writeEnd(ends[1]);
        const binder_status_t st = AIBinder_dump(binder_, writeEnd.get(), nullptr, 0);
        if (st == STATUS_WOULD_BLOCK) {
            ++results_.busyDumps;
            return true;
        }
        if (!record(st)) return false;
        ++results_.dumps;
        writeEnd.reset();
        char text[256];
        if (read(readEnd.get(), text, sizeof text) <= 0) ++results_.wrongReplies;
        return true;
    }

    bool step(int32_t i) {
        if (i % kFreshLookupEvery == 0) return freshLookup(i);
        if (dumps_ && i % kFreshLookupEvery == kFreshLookupEvery / 2) return dump();
        return i % 2 == 0 ? echo(binder_, i) : identity();
    }

    void run() {
        for (int32_t i = 0; !stop_.load(); ++i) {
            const auto began = Clock::now();
            callBegan_ = began.time_since_epoch().count();
            const bool ok = step(i);
            callBegan_ = 0;
            results_.longest = std::max(results_.longest, Clock::now() - began);
            // A failed call must not turn into a busy loop on a binder that fails at once.
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        finished_ = true;
    }

    AIBinder* const binder_;
    const bool dumps_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int64_t> callBegan_{0};  // steady clock ticks; 0 between calls
    GoodResults results_;
};

std::atomic<int> gDeaths{0};
void onDied(void*) {
    ++gDeaths;
}

// Highest resident set and descriptor count seen of one process.
struct Peaks {
    long rss = 0;
    int fds = 0;
    void sample(pid_t pid) {
        rss = std::max(rss, residentBytes(pid));
        fds = std::max(fds, openFdCount(pid));
    }
};

std::string describe(const GoodResults& r) {
    std::string s = std::to_string(r.ok) + " ok";
    for (const auto& [status, count] : r.failures) {
        s += ", " + std::to_string(count) + " failed with " + std::to_string(status);
    }
    if (r.refusedLookups > 0) s += ", " + std::to_string(r.refusedLookups) + " lookups refused";
    if (r.wrongReplies > 0) s += ", " + std::to_string(r.wrongReplies) + " wrong replies";
    if (r.falseDeaths > 0) s += ", " + std::to_string(r.falseDeaths) + " fresh binders dead";
    if (r.dumps + r.busyDumps > 0) {
        s += " (" + std::to_string(r.dumps) + " dumps, " + std::to_string(r.busyDumps) +
             " answered busy)";
    }
    return s;
}

long toMiB(long bytes) {
    return bytes / kMiB;
}

class HostilePeerTest : public ::testing::TestWithParam<HostileCase> {
  protected:
    static void SetUpTestSuite() {
        // Attackers open thousands of connections from this process.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Requests for large replies, as the good client's own binder would send them.
    static std::vector<uint8_t> bigReplyRequests(AIBinder* binder) {
        AParcel* in = nullptr;
        EXPECT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
        EXPECT_EQ(AParcel_writeInt32(in, kBigReplyBytes), STATUS_OK);
        const quelt_test::Bytes parcel = quelt_test::parcelBytes(in);
        EXPECT_EQ(parcel.size(), static_cast<size_t>(AParcel_getDataSize(in)));
        AParcel_delete(in);
        std::vector<uint8_t> payload;
        putU32(&payload, probe::kBigReply);
        putU32(&payload, 0);  // flags
        putU32(&payload, 0);  // target: the published binder
        putU32(&payload, 0);
        putU32(&payload, 0);  // no objects
        payload.insert(payload.end(), parcel.begin(), parcel.end());
        const std::vector<uint8_t> one =
            frame(kMagic, kVersion, 1, static_cast<uint32_t>(payload.size()), payload);
        std::vector<uint8_t> all;
        for (int i = 0; i < kRequestsPerSlowReader; ++i) {
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }

    PrivateRuntimeDir dir_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_P(HostilePeerTest, GoodClientIsServedThroughout) {
    const HostileCase& c = GetParam();
    std::vector<std::string> args{"--threads", std::to_string(kPoolThreads)};
    if (c.nofile > 0) {
        args.push_back("--nofile");
        args.push_back(std::to_string(c.nofile));
    }
    const long nofile = c.nofile > 0 ? c.nofile : softNofile();
    service_ = std::make_unique<ServiceProcess>(args);
    const pid_t pid = service_->pid();

    gDeaths = 0;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onDied));
    ndk::SpAIBinder probe = waitForProbe();
    ASSERT_NE(probe.get(), nullptr);
    ASSERT_EQ(AIBinder_linkToDeath(probe.get(), recipient.get(), nullptr), STATUS_OK);
    ASSERT_EQ(callProbe(probe.get(), probe::kIdentity), STATUS_OK);

    AttackRun run;
    run.path = dir_.file(probe::kSocketFile);
    run.table = tableSize(nofile);
    run.bigReplies = bigReplyRequests(probe.get());

    const int startFds = openFdCount(pid);
    const long startRss = residentBytes(pid);
    Peaks peaks;
    peaks.sample(pid);
    bool killed = false;
    GoodClient good(probe.get(), c.goodDumps);
    // Samples the service and fails a good call that hangs; killing the service is the only
    // way to get that call back.
    auto watch = [&] {
        peaks.sample(pid);
        if (!killed && good.inCall() > kCallWatchdog) {
            ADD_FAILURE() << "a good call hung for "
                          << std::chrono::duration_cast<std::chrono::seconds>(good.inCall()).count()
                          << " s; the service is killed to end it";
            service_->kill(SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(kSamplePeriod);
    };

    good.start();
    std::thread attacker([&] { c.attack(run); });
    const auto attackEnds = Clock::now() + attackTime();
    while (!killed && Clock::now() < attackEnds) watch();
    // The good client is stopped while the attack still holds everything it took, so that a
    // call stuck behind the attackers is seen as the hang it is.
    run.stop = true;
    good.stop();
    while (!good.finished()) watch();
    good.join();
    const GoodResults& r = good.results();

    // Whether the service hangs up on the attackers by itself.
    const auto settleBy = Clock::now() + kSettleLimit;
    while (!killed && c.hangsUp && run.hungUp.load() < run.opened.load() &&
           Clock::now() < settleBy) {
        watch();
    }
    const int opened = run.opened.load();
    const int hungUp = run.hungUp.load();
    run.release = true;
    attacker.join();

    int endFds = -1;
    long endRss = -1;
    if (!killed) {
        eventually([&] { return openFdCount(pid) <= startFds; });
        eventually([&] { return residentBytes(pid) - startRss <= kRssAfterAttack; });
        endFds = openFdCount(pid);
        endRss = residentBytes(pid);
    }
    printf(
        "[ hostile  ] %s: good calls %s, longest %.1f ms; service RSS %ld MiB at start, "
        "%ld max, %ld after; descriptors %d at start, %d max, %d after (limit %ld); "
        "hostile connections %d, %d hung up by the service%s\n",
        c.name, describe(r).c_str(), std::chrono::duration<double, std::milli>(r.longest).count(),
        toMiB(startRss), toMiB(peaks.rss), toMiB(endRss), startFds, peaks.fds, endFds, nofile,
        opened, hungUp, killed ? " (killed by the watchdog)" : "");
    fflush(stdout);
    if (killed) return;

    EXPECT_EQ(r.wrongReplies, 0);
    EXPECT_EQ(r.falseDeaths, 0);
    if (c.failures == Failures::kNone) {
        EXPECT_TRUE(r.failures.empty()) << describe(r);
    }
    if (c.failures != Failures::kRefusals) {
        EXPECT_EQ(r.refusedLookups, 0);
    }
    for (const auto& [status, count] : r.failures) {
        EXPECT_EQ(status, STATUS_FAILED_TRANSACTION) << count << " calls";
    }
    EXPECT_TRUE(AIBinder_isAlive(probe.get()));
    EXPECT_EQ(gDeaths.load(), 0);
    EXPECT_LE(peaks.rss - startRss, kRssDuringAttack) << toMiB(peaks.rss) << " MiB at most";
    EXPECT_LE(peaks.fds, nofile);
    if (c.hangsUp) {
        EXPECT_EQ(hungUp, opened);
    }
    EXPECT_LE(endFds, startFds);
    EXPECT_LE(endRss - startRss, kRssAfterAttack) << toMiB(endRss) << " MiB after";

    // A call on a connection the service closed during the attack fails; the next succeeds,
    // and so does a new lookup. Run with the same watchdog as the good client's calls.
    auto after = std::async(std::launch::async, [&] {
        binder_status_t st = callProbe(probe.get(), probe::kIdentity);
        if (st != STATUS_OK && c.failures != Failures::kNone) {
            EXPECT_EQ(st, STATUS_FAILED_TRANSACTION);
            st = callProbe(probe.get(), probe::kIdentity);
        }
        EXPECT_EQ(st, STATUS_OK);
        ndk::SpAIBinder fresh(AServiceManager_checkService(probe::kInstance));
        ASSERT_NE(fresh.get(), nullptr);
        ASSERT_TRUE(AIBinder_associateClass(fresh.get(), probeClass()));
        EXPECT_EQ(callProbe(fresh.get(), probe::kIdentity), STATUS_OK);
    });
    if (after.wait_for(kCallWatchdog) != std::future_status::ready) {
        ADD_FAILURE() << "a call after the attack hung; the service is killed to end it";
        service_->kill(SIGKILL);
        return;
    }
    EXPECT_TRUE(AIBinder_isAlive(probe.get()));
    EXPECT_EQ(gDeaths.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostilePeerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
