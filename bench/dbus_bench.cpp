// Group 3: the same request and reply as a D-Bus method call through a private
// dbus-daemon that this benchmark starts, against our cross-process call. A bus call goes
// client -> daemon -> service and back, two hops each way where ours makes one.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <test_support/scratch_dir.h>

#include "peer_group.h"
#include "process.h"
#include "wire.h"

#ifdef QUELT_BENCH_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace {

#ifdef QUELT_BENCH_HAVE_SDBUS
// The daemon and the service start in milliseconds; past this they are not coming.
constexpr int kStartMillis = 20000;

std::string findInPath(const char* name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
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
    while (poll(&p, 1, millis) == 1) {
        char c;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

// One client thread's own connection to the bus: an sd_bus is not for several threads.
class BusCalls : public qbench::PeerCalls {
  public:
    explicit BusCalls(sd_bus* bus) : bus_(bus) {}
    ~BusCalls() override { sd_bus_flush_close_unref(bus_); }
    BusCalls(const BusCalls&) = delete;
    BusCalls& operator=(const BusCalls&) = delete;

    // Null, with the reason in *error, when the bus at `address` cannot be had.
    static std::unique_ptr<qbench::PeerCalls> connect(const std::string& address,
                                                      std::string* error) {
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
        if (r < 0) {
            sd_bus_unref(bus);
            *error = "could not connect to the private bus";
            return nullptr;
        }
        return std::make_unique<BusCalls>(bus);
    }

    bool isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override {
        return call("IsTouchNodeSupport", "ii", result, arg1, arg2);
    }
    bool touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                            int32_t* result) override {
        return call("TouchWriteNodeFile", "iis", result, arg1, arg2, data.c_str());
    }

  private:
    // One method call and its int32 answer; false on any failure.
    template <class... Args>
    bool call(const char* member, const char* types, int32_t* answer, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int32_t got = 0;
        int r = sd_bus_call_method(bus_, qbench::kDbusName, qbench::kDbusPath,
                                   qbench::kDbusInterface, member, &error, &reply, types, args...);
        if (r >= 0) r = sd_bus_message_read(reply, "i", &got);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (r < 0) return false;
        *answer = got;
        return true;
    }

    sd_bus* bus_;
};

// The daemon and the service on it, for as long as the benchmarks run.
class PrivateBus {
  public:
    // Empty on success, else why the bus is not there.
    std::string start() {
        std::string daemonPath = findInPath("dbus-daemon");
        if (daemonPath.empty()) return "skipped: dbus-daemon is not installed";
        if (!dir_.ok()) return "no scratch directory for the bus";
        std::string config = dir_.path() + "/bus.conf";
        {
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
        close(addr[1]);
        address_ = readLine(addr[0], kStartMillis);
        close(addr[0]);
        if (address_.empty()) return "dbus-daemon did not print its address";

        std::string error;
        peer_ = qbench::spawnWhenReady({qbench::selfDir() + "/quelt-bench-peer", "dbus", address_},
                                       kStartMillis, &error);
        if (peer_.pid() <= 0) return "the D-Bus service did not come up: " + error;
        return "";
    }

    const std::string& address() const { return address_; }

  private:
    quelt_test::ScratchDir dir_{"quelt-bench"};
    std::string address_;
    qbench::Child daemon_;
    qbench::Child peer_;  // stopped before the daemon
};
#endif

}  // namespace

int main(int argc, char** argv) {
    qbench::PeerGroup group("dbus", qbench::atMost(0.25));
    group.startService();
#ifdef QUELT_BENCH_HAVE_SDBUS
    auto bus = std::make_unique<PrivateBus>();
    std::string busSkip = bus->start();
    if (busSkip.empty()) {
        const std::string address = bus->address();
        group.setPeer([address](std::string* error) { return BusCalls::connect(address, error); });
    } else {
        group.skipPeer(busSkip);
    }
#else
    group.skipPeer("skipped: built without libsystemd's sd-bus (install libsystemd-dev)");
#endif
    return group.run(argc, argv, "dbus");
}
