// Arguments written into a byte buffer and read back by hand: what carrying a call would
// cost with no runtime at all. The encoding is the parcel's (little-endian 32-bit words,
// strings as a count, the bytes, a terminator and padding to 4), so both sides move the
// same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qbench {

class HandBuffer {
  public:
    HandBuffer() { data_.reserve(8192); }

    void clear() {
        data_.clear();
        pos_ = 0;
    }
    void rewind() { pos_ = 0; }

    void putInt32(int32_t v) { put(&v, sizeof v); }
    void putInt64(int64_t v) { put(&v, sizeof v); }
    void putString(const std::string& s) {
        putInt32(static_cast<int32_t>(s.size()));
        size_t end = data_.size() + ((s.size() + 1 + 3) & ~size_t{3});
        data_.insert(data_.end(), s.begin(), s.end());
        data_.resize(end, 0);  // the terminator and the padding
    }

    int32_t getInt32() {
        int32_t v;
        get(&v, sizeof v);
        return v;
    }
    int64_t getInt64() {
        int64_t v;
        get(&v, sizeof v);
        return v;
    }
    void getString(std::string* s) {
        size_t n = static_cast<size_t>(getInt32());
        s->assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
        pos_ += (n + 1 + 3) & ~size_t{3};
    }

  private:
    void put(const void* p, size_t n) {
        size_t at = data_.size();
        data_.resize(at + n);
        std::memcpy(data_.data() + at, p, n);
    }
    void get(void* p, size_t n) {
        std::memcpy(p, data_.data() + pos_, n);
        pos_ += n;
    }

    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

}  // namespace qbench
