// Pieces that the touch interface's fuzz targets (dispatch, proxy, record) share: the
// interface's version and hash codes, a field-by-field record comparison and a parcel's bytes
// for a seed. Parcels themselves come
// from the shared test support (test_support/parcels.h).
#pragma once

#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/QueltTouchInfo.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>

#include <test_support/parcels.h>

#include "fuzz_support.h"

namespace quelt_fuzz {

// The interface's own queries, which a proxy answers from its cache once asked.
constexpr transaction_code_t kVersionCode =
    aidl::vendor::quelt::hardware::touch::IQueltTouch::TRANSACTION_getInterfaceVersion;
constexpr transaction_code_t kHashCode =
    aidl::vendor::quelt::hardware::touch::IQueltTouch::TRANSACTION_getInterfaceHash;

inline bool same(const aidl::vendor::quelt::hardware::touch::QueltTouchInfo& a,
                 const aidl::vendor::quelt::hardware::touch::QueltTouchInfo& b) {
    return a.strValue == b.strValue && a.longValue == b.longValue && a.intValue1 == b.intValue1 &&
           a.intValue2 == b.intValue2 && a.intValue3 == b.intValue3;
}

// The bytes that `write(AParcel*)` puts into a new parcel.
template <typename Write>
Bytes writtenBy(Write write) {
    quelt_test::ScopedParcel parcel;
    FUZZ_CHECK(parcel.get() != nullptr);
    write(parcel.get());
    Bytes bytes = quelt_test::parcelBytes(parcel.get());
    FUZZ_CHECK(bytes.size() == static_cast<size_t>(AParcel_getDataSize(parcel.get())));
    return bytes;
}

}  // namespace quelt_fuzz
