// The peers of the reference measurements, free of any binder code:
//   quelt-bench-peer raw FD [SPIN_US]     echoes raw round trips on the connected socket FD,
//                                         polling up to SPIN_US before each blocking read
//   quelt-bench-peer dbus ADDRESS FD      serves the D-Bus methods on the bus at ADDRESS,
//                                         writes one byte to FD once its name is owned
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire.h"

#ifdef QUELT_BENCH_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace {

bool readAll(int fd, void* data, size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads as much as the socket holds with each call, so that a request that arrived whole
// costs one read: the floor this peer stands for.
int serveRaw(int fd, int spinMicros) {
    std::vector<char> buffer(sizeof(qbench::RawHeader) + qbench::kRawMaxPayload);
    size_t have = 0;
    for (;;) {
        while (have < sizeof(qbench::RawHeader)) {
            ssize_t r =
                qbench::receivePolling(fd, buffer.data() + have, buffer.size() - have, spinMicros);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return r == 0 && have == 0 ? 0 : 1;  // 0: the client closed its end
            have += static_cast<size_t>(r);
        }
        qbench::RawHeader h;
        std::memcpy(&h, buffer.data(), sizeof h);
        if (h.requestBytes > qbench::kRawMaxPayload || h.replyBytes > qbench::kRawMaxPayload) {
            return 1;
        }
        const size_t whole = sizeof h + h.requestBytes;
        if (have > whole) return 1;  // one request at a time: the client waits for each reply
        if (!readAll(fd, buffer.data() + have, whole - have)) return 1;
        have = 0;
        if (!writeAll(fd, buffer.data(), h.replyBytes)) return 1;
    }
}

#ifdef QUELT_BENCH_HAVE_SDBUS
int onIsTouchNodeSupport(sd_bus_message* m, void*, sd_bus_error*) {
    int32_t a, b;
    int r = sd_bus_message_read(m, "ii", &a, &b);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "i", qbench::supportAnswer(a, b));
}

int onTouchWriteNodeFile(sd_bus_message* m, void*, sd_bus_error*) {
    int32_t a, b;
    const char* data;
    int r = sd_bus_message_read(m, "iis", &a, &b, &data);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "i", static_cast<int32_t>(std::strlen(data)));
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("IsTouchNodeSupport", "ii", "i", onIsTouchNodeSupport,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("TouchWriteNodeFile", "iis", "i", onTouchWriteNodeFile,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int serveDbus(const char* address, int readyFd) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0) {
        r = sd_bus_add_object_vtable(bus, nullptr, qbench::kDbusPath, qbench::kDbusInterface,
                                     kVtable, nullptr);
    }
    if (r >= 0) r = sd_bus_request_name(bus, qbench::kDbusName, 0);
    if (r < 0) {
        std::fprintf(stderr, "quelt-bench-peer: bus %s: %s\n", address, std::strerror(-r));
        sd_bus_unref(bus);
        return 1;
    }
    char one = 1;
    if (write(readyFd, &one, 1) != 1) return 1;
    close(readyFd);
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;  // the bus went away: the benchmark is over
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) break;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "raw") == 0) {
        return serveRaw(std::atoi(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
    }
#ifdef QUELT_BENCH_HAVE_SDBUS
    if (argc == 4 && std::strcmp(argv[1], "dbus") == 0) {
        return serveDbus(argv[2], std::atoi(argv[3]));
    }
#endif
    std::fprintf(stderr, "usage: %s raw FD [SPIN_US] | dbus ADDRESS READY_FD\n", argv[0]);
    return 2;
}
