// Pieces that the touch interface's fuzz targets (dispatch, proxy, record) share: a parcel
// owned for a scope, a std::string allocator for AParcel_readString, a field-by-field record
// comparison, and a parcel's bytes for a seed.
#pragma once

#include <aidl/vendor/quelt/hardware/touch/QueltTouchInfo.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

namespace quelt_fuzz {

// Deletes its parcel at the end of the scope. Made with nullptr for a parcel that a call
// hands out through an out-parameter (`&parcel.p`), or that is created later.
struct Parcel {
    Parcel() : p(AParcel_create()) { FUZZ_CHECK(p != nullptr); }
    explicit Parcel(std::nullptr_t) : p(nullptr) {}
    ~Parcel() { AParcel_delete(p); }
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;
    AParcel* p;
};

// AParcel_readString's allocator for a std::string; `length` counts the terminator.
inline bool stringAllocator(void* data, int32_t length, char** buffer) {
    if (length < 1) return false;
    auto* s = static_cast<std::string*>(data);
    s->resize(static_cast<size_t>(length) - 1);
    *buffer = &(*s)[0];
    return true;
}

inline bool same(const aidl::vendor::quelt::hardware::touch::QueltTouchInfo& a,
                 const aidl::vendor::quelt::hardware::touch::QueltTouchInfo& b) {
    return a.strValue == b.strValue && a.longValue == b.longValue && a.intValue1 == b.intValue1 &&
           a.intValue2 == b.intValue2 && a.intValue3 == b.intValue3;
}

// Every byte of the parcel's data, as the seed of an input that carries it.
inline Bytes marshalled(const AParcel* parcel) {
    Bytes raw(static_cast<size_t>(AParcel_getDataSize(parcel)));
    if (!raw.empty()) FUZZ_CHECK(AParcel_marshal(parcel, raw.data(), 0, raw.size()) == STATUS_OK);
    return raw;
}

// The bytes that `write(AParcel*)` puts into a new parcel.
template <typename Write>
Bytes writtenBy(Write write) {
    Parcel parcel;
    write(parcel.p);
    return marshalled(parcel.p);
}

}  // namespace quelt_fuzz
