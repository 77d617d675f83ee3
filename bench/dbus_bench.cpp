// Group 3: the same request and reply as a D-Bus method call through a private
// dbus-daemon that this benchmark starts, against our cross-process call. A bus call goes
// client -> daemon -> service and back, two hops each way where ours makes one.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <test_support/scratch_dir.h>

#include "harness.h"
#include "latency.h"
#include "touch_rig.h"
#include "wire.h"

#ifdef QUELT_BENCH_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace {

using benchmark::State;

// Both sides of a comparison send these same two integers, so one expected answer serves the D-Bus
// row and the binder row.
constexpr int32_t kArg1 = 0x1234;
constexpr int32_t kArg2 = 0x0f0f;
constexpr size_t kStringBytes = 4096;

// The daemon and the service start in milliseconds; past this they are not coming.
constexpr int kStartMillis = 20000;

// Null when the service could not be started; `serviceError` then holds the reason and the binder
// benchmarks skip with it.
std::unique_ptr<qbench::TouchService> service;
std::string serviceError;

// Where the bus could not be had, the reason; the D-Bus benchmarks then skip with it.
std::string busSkip;

#ifdef QUELT_BENCH_HAVE_SDBUS
// Tries the entries of PATH from left to right and returns the first candidate that access()
// reports as executable, or an empty string. Empty entries, as in "/usr/bin::/bin", are passed
// over.
std::string findInPath(const char* name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        // The last entry has no colon after it, so it ends with the string; `start` then becomes
        // size + 1 and the loop stops. In "/usr/bin:/bin" the entries span 0 to 8 and 9 to 13, and
        // `start` ends at 14.
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Reads what arrives on `fd` until a newline, end of file or the time runs out.
std::string readLine(int fd, int millis) {
    std::string line;
    pollfd p{fd, POLLIN, 0};
    // Reading one byte at a time takes nothing past the newline. `millis` bounds the wait for each
    // byte, not for the whole line. If the writer closes or goes quiet, whatever came so far is
    // returned, possibly nothing.
    while (poll(&p, 1, millis) == 1) {
        char c;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

// Owns the scratch directory, the daemon, the service process and the client connection. start()
// brings them up in that order, since each relies on the one before, and it may return halfway;
// the destructor still runs then.
class PrivateBus {
  public:
    ~PrivateBus() {
        // The client goes first, while the daemon is still there to take what the flush sends.
        // `client_` is null if start() returned before creating it.
        if (client_) sd_bus_flush_close_unref(client_);
        peer_.stop();
        daemon_.stop();
    }

    // Empty on success, else why the bus is not there.
    std::string start() {
        std::string daemonPath = findInPath("dbus-daemon");
        if (daemonPath.empty()) return "skipped: dbus-daemon is not installed";
        if (!dir_.ok()) return "no scratch directory for the bus";
        std::string config = dir_.path() + "/bus.conf";
        {
            // The inner scope closes the stream and so writes out its buffer before the daemon is
            // started with this file.
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
                << dir_.path()
                << "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                   "  </policy>\n</busconfig>\n";
            if (!out) return "could not write the bus configuration";
        }
        int addr[2];
        if (pipe2(addr, O_CLOEXEC) != 0) return "no pipe";
        daemon_ =
            qbench::Child::spawn({daemonPath, "--config-file=" + config, "--nofork", "--nopidfile",
                                  "--print-address=" + std::to_string(addr[1])},
                                 {addr[1]}, /*quiet=*/true);
        // The parent's copy of the write end has to go before the read: with it open, a daemon
        // that exits without printing would cause no end of file, and readLine would wait out
        // kStartMillis.
        close(addr[1]);
        std::string address = readLine(addr[0], kStartMillis);
        close(addr[0]);
        if (address.empty()) return "dbus-daemon did not print its address";

        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return "no pipe";
        peer_ = qbench::Child::spawn(
            {qbench::selfDir() + "/quelt-bench-peer", "dbus", address, std::to_string(ready[1])},
            {ready[1]});
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char one = 0;
        // poll also returns 1 when the service exits and the pipe hangs up, but read then gives 0,
        // so it takes a byte that really arrived to count as up. The byte's value is ignored.
        bool up = poll(&p, 1, kStartMillis) == 1 && read(ready[0], &one, 1) == 1;
        close(ready[0]);
        if (!up) return "the D-Bus service did not come up";

        // A step runs only if those before it succeeded. The address and the bus-client flag have
        // to be set before sd_bus_start; the flag makes sd-bus send the Hello that a bus daemon
        // expects first.
        int r = sd_bus_new(&client_);
        if (r >= 0) r = sd_bus_set_address(client_, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(client_, 1);
        if (r >= 0) r = sd_bus_start(client_);
        if (r < 0) return "could not connect to the private bus";
        return "";
    }

    sd_bus* client() const { return client_; }

  private:
    // Declared before the children, so it is destroyed after them.
    quelt_test::ScratchDir dir_{"quelt-bench"};
    qbench::Child daemon_;
    qbench::Child peer_;
    sd_bus* client_ = nullptr;
};

std::unique_ptr<PrivateBus> bus;

// One method call and its int32 answer; false on any failure.
template <class... Args>
bool busCall(const char* member, const char* types, int32_t* answer, Args... args) {
    // `types` describes the arguments that follow as C varargs, and nothing converts them: "iis"
    // needs two int32_t and a const char*, not a std::string. The caller has to check `busSkip`
    // first, as `bus` is used here without a test.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus->client(), qbench::kDbusName, qbench::kDbusPath,
                               qbench::kDbusInterface, member, &error, &reply, types, args...);
    if (r >= 0) r = sd_bus_message_read(reply, "i", answer);
    // Both releases also run after a failed call, where `reply` may still be null; sd-bus accepts
    // that.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0;
}
#endif

// Times `call(&answer)` once an iteration; the first failed call or answer other than
// `expected` ends the run with `wrong`.
template <class Call>
void timeCalls(State& s, int32_t expected, const char* wrong, Call call) {
    qbench::Latencies lat(s);
    for (auto _ : s) {
        // Reset in every iteration, so that an earlier answer cannot pass for this one. The check
        // stays outside lat.time, which covers the call alone.
        int32_t r = 0;
        bool ok = false;
        lat.time([&] { ok = call(&r); });
        if (!ok || r != expected) return s.SkipWithError(wrong);
    }
    lat.report(s);
}

void registerAll() {
    const std::string data(kStringBytes, 'w');
    const std::string sz = "/" + std::to_string(kStringBytes);

    qbench::add("dbus/isTouchNodeSupport", [](State& s) {
#ifdef QUELT_BENCH_HAVE_SDBUS
        if (!busSkip.empty()) return s.SkipWithError(busSkip.c_str());
        timeCalls(s, qbench::supportAnswer(kArg1, kArg2), "bus call failed or answered wrong",
                  [](int32_t* r) { return busCall("IsTouchNodeSupport", "ii", r, kArg1, kArg2); });
#else
        s.SkipWithError(busSkip.c_str());
#endif
    })->UseRealTime();
    qbench::add("binder/isTouchNodeSupport", [](State& s) {
        if (!service) return s.SkipWithError(serviceError.c_str());
        timeCalls(
            s, qbench::supportAnswer(kArg1, kArg2), "call failed or answered wrong",
            [](int32_t* r) { return service->touch->isTouchNodeSupport(kArg1, kArg2, r).isOk(); });
    })->UseRealTime();
    // The target is a ratio of times: if the D-Bus call takes 40 us, the binder call may take 10
    // us.
    qbench::compare("binder/isTouchNodeSupport", "dbus/isTouchNodeSupport", qbench::Figure::kTime,
                    qbench::atMost(0.25));

    // The payload is captured by value because the benchmark runs after registerAll has returned.
    // It holds no NUL, so c_str() passes all 4096 characters and the expected answer is 4096.
    qbench::add("dbus/touchWriteNodeFile" + sz, [data](State& s) {
#ifdef QUELT_BENCH_HAVE_SDBUS
        if (!busSkip.empty()) return s.SkipWithError(busSkip.c_str());
        timeCalls(s, static_cast<int32_t>(data.size()), "bus call failed or answered wrong",
                  [&data](int32_t* r) {
                      return busCall("TouchWriteNodeFile", "iis", r, kArg1, kArg2, data.c_str());
                  });
#else
        (void)data;
        s.SkipWithError(busSkip.c_str());
#endif
    })->UseRealTime();
    qbench::add("binder/touchWriteNodeFile" + sz, [data](State& s) {
        if (!service) return s.SkipWithError(serviceError.c_str());
        timeCalls(s, static_cast<int32_t>(data.size()), "call failed or answered wrong",
                  [&data](int32_t* r) {
                      return service->touch->touchWriteNodeFile(kArg1, kArg2, data, r).isOk();
                  });
    })->UseRealTime();
    qbench::compare("binder/touchWriteNodeFile" + sz, "dbus/touchWriteNodeFile" + sz,
                    qbench::Figure::kTime, qbench::atMost(0.25));
}

}  // namespace

int main(int argc, char** argv) {
    service = qbench::startTouchService(4, &serviceError);
#ifdef QUELT_BENCH_HAVE_SDBUS
    bus = std::make_unique<PrivateBus>();
    // A failure here does not end the program: the D-Bus rows are still registered and skip with
    // this reason, while the binder rows run.
    busSkip = bus->start();
#else
    busSkip = "skipped: built without libsystemd's sd-bus (install libsystemd-dev)";
#endif
    if (!busSkip.empty()) std::fprintf(stderr, "D-Bus group: %s\n", busSkip.c_str());
    registerAll();
    int rc = qbench::runMain(argc, argv, "dbus");
#ifdef QUELT_BENCH_HAVE_SDBUS
    // The benchmarks are over by now, so nothing uses the connection any more; the bus is taken
    // down before the touch service.
    bus.reset();
#endif
    service.reset();
    return rc;
}
