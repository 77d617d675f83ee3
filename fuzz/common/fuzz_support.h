// Shared pieces of the fuzz targets: the abort-on-violation check, a reader that splits one
// fuzzer input into the values a target needs, and the seed hook.
//
// Every target is built twice: as a libFuzzer binary (fuzz/) and with a plain main that
// replays its corpus and the saved regressions (tests/fuzz-replay/), so nothing here may
// depend on libFuzzer itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace quelt_fuzz {

// A broken invariant must stop the process even in a release build, so that libFuzzer keeps
// the input as a finding and a replay fails, rather than the check vanishing with NDEBUG.
[[noreturn]] inline void fail(const char* file, int line, const char* what, const char* detail) {
    std::fprintf(stderr, "%s:%d: invariant violated: %s%s%s\n", file, line, what,
                 detail[0] != '\0' ? ": " : "", detail);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quelt_fuzz

#define FUZZ_CHECK(cond)                                              \
    do {                                                              \
        if (!(cond)) quelt_fuzz::fail(__FILE__, __LINE__, #cond, ""); \
    } while (0)

// As FUZZ_CHECK, with a printf-style explanation of the values involved.
#define FUZZ_CHECK_MSG(cond, ...)                                                      \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            char quelt_fuzz_detail_[512];                                              \
            std::snprintf(quelt_fuzz_detail_, sizeof quelt_fuzz_detail_, __VA_ARGS__); \
            quelt_fuzz::fail(__FILE__, __LINE__, #cond, quelt_fuzz_detail_);           \
        }                                                                              \
    } while (0)

namespace quelt_fuzz {

using Bytes = std::vector<uint8_t>;

// Valid inputs that the target builds with the library's own writers, so that the fuzzer
// starts from well-formed requests and replies whatever the runtime's wire format is.
// Each target defines it; the seed writer and the replay run them.
std::vector<Bytes> seeds();

// Takes values off the front of the input; past its end every value is zero and every byte
// run is empty, so a short input is as valid as a long one.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t u8() {
        if (size_ == 0) return 0;
        uint8_t v = data_[0];
        ++data_;
        --size_;
        return v;
    }

    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
        return v;
    }

    int32_t i32() { return static_cast<int32_t>(u32()); }

    // Up to `n` bytes, fewer when the input runs out.
    Bytes bytes(size_t n) {
        if (n > size_) n = size_;
        Bytes out(data_, data_ + n);
        data_ += n;
        size_ -= n;
        return out;
    }

    Bytes rest() { return bytes(size_); }
    size_t remaining() const { return size_; }

  private:
    const uint8_t* data_;
    size_t size_;
};

// Appends `v` little-endian: seeds are built from the same fields the target reads off.
inline void put32(Bytes* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void append(Bytes* out, const Bytes& more) {
    out->insert(out->end(), more.begin(), more.end());
}

}  // namespace quelt_fuzz
