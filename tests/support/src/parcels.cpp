#include <test_support/parcels.h>

namespace quelt_test {

Bytes parcelBytes(const AParcel* parcel, size_t from) {
    const int32_t size = AParcel_getDataSize(parcel);
    if (size <= 0 || from >= static_cast<size_t>(size)) return {};
    Bytes bytes(static_cast<size_t>(size) - from);
    if (AParcel_marshal(parcel, bytes.data(), from, bytes.size()) != STATUS_OK) return {};
    return bytes;
}

ndk::ScopedAParcel parcelFromBytes(const Bytes& bytes) {
    ndk::ScopedAParcel parcel(AParcel_create());
    if (parcel.get() == nullptr) return parcel;
    if (AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()) != STATUS_OK ||
        AParcel_setDataPosition(parcel.get(), 0) != STATUS_OK) {
        return ndk::ScopedAParcel();
    }
    return parcel;
}

}  // namespace quelt_test
