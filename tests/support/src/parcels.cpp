/*
 * Copies a parcel's data out to a byte vector and back into a new parcel, and echoes an int32 and
 * a string from one parcel to another.
 */
#include <test_support/parcels.h>

#include <android/binder_parcel_utils.h>

#include <string>

namespace quelt_test {

Bytes parcelBytes(const AParcel* parcel, size_t from) {
    const int32_t size = AParcel_getDataSize(parcel);
    // Zero and negative sizes leave here, before the casts, so the subtraction below cannot wrap:
    // size 12 with from 8 copies 4 bytes.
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

binder_status_t echoValueAndText(const AParcel* in, AParcel* out) {
    int32_t value = 0;
    std::string text;
    // STATUS_OK is 0, so a failed read returns before `out` is touched.
    if (binder_status_t st = AParcel_readInt32(in, &value)) return st;
    if (binder_status_t st = ndk::AParcel_readData(in, &text)) return st;
    if (binder_status_t st = AParcel_writeInt32(out, value)) return st;
    return ndk::AParcel_writeData(out, text);
}

}  // namespace quelt_test
