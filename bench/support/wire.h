// What the benchmark processes agree on besides the binder interface.
#pragma once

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
