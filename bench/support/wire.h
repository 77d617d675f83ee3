// What the benchmark processes agree on besides the binder interface.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace qbench {

// The raw round trip: the client sends this header and `requestBytes` bytes; the peer
// answers with `replyBytes` bytes. Nothing else: it is the floor every cross-process call pays.
struct RawHeader {
    uint32_t requestBytes;
    uint32_t replyBytes;
};

// The largest raw payload either way: the biggest binder transaction is below 1 MiB, and
// the peer's buffer is allocated once at this size.
constexpr size_t kRawMaxPayload = 2u << 20;

// The polling raw round trip: each side polls its socket this long before it blocks, the
// bound of the runtime's own polls (kMaxSpinMicros in the ipc layer's limits).
constexpr int kRawSpinMicros = 20;

// One receive of up to `n` bytes that first polls for up to `spinMicros` (non-blocking
// receives with pauses between them), then blocks: the polling floor. As recv() returns.
inline ssize_t receivePolling(int fd, void* into, size_t n, int spinMicros) {
    if (spinMicros > 0) {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        const int64_t limit = int64_t{spinMicros} * 1000;
        for (;;) {
            const ssize_t r = recv(fd, into, n, MSG_DONTWAIT);
            if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return r;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec) >= limit) {
                break;
            }
            for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
    }
    return recv(fd, into, n, 0);
}

// The D-Bus service of the comparison group.
constexpr const char* kDbusName = "vendor.quelt.bench.Touch";
constexpr const char* kDbusPath = "/vendor/quelt/bench/Touch";
constexpr const char* kDbusInterface = "vendor.quelt.bench.Touch";

// The touch service of the benchmarks: what its answers are, so that a benchmark can tell
// a right reply from a wrong one.
inline int32_t supportAnswer(int32_t arg1, int32_t arg2) {
    return static_cast<int32_t>(static_cast<uint32_t>(arg1) ^ static_cast<uint32_t>(arg2));
}

}  // namespace qbench
