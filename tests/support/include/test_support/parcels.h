// Parcels for tests, fuzz targets and benchmarks: one owner for a scope, and a parcel's data
// as bytes and back.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelt_test {

using Bytes = std::vector<uint8_t>;

// A parcel deleted at the end of the scope. Made at construction (null only when the runtime
// could not allocate one); made empty with nullptr for a parcel that a call hands out
// through getR().
class ScopedParcel : public ndk::ScopedAParcel {
  public:
    ScopedParcel() : ndk::ScopedAParcel(AParcel_create()) {}
    explicit ScopedParcel(std::nullptr_t) {}
};

// The parcel's data from byte `from` to its end. Empty when `from` is at or past the end, or
// when the runtime refuses to copy the data out (a parcel holding binders); callers that
// must tell the two apart compare the size with AParcel_getDataSize.
Bytes parcelBytes(const AParcel* parcel, size_t from = 0);

// A new parcel holding `bytes`, at position 0; null when the runtime refuses the bytes (over
// its size limit, or out of memory).
ndk::ScopedAParcel parcelFromBytes(const Bytes& bytes);

// Reads an int32 and a string from `in` and writes them to `out` in that order: the echo the
// test and benchmark peers answer with. The first failing status, else STATUS_OK.
binder_status_t echoValueAndText(const AParcel* in, AParcel* out);

}  // namespace quelt_test
