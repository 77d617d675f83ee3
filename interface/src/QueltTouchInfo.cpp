#include <aidl/vendor/quelt/hardware/touch/QueltTouchInfo.h>

#include <android/binder_parcel_utils.h>

#include <climits>

namespace aidl::vendor::quelt::hardware::touch {

const char* const QueltTouchInfo::descriptor = "vendor.quelt.hardware.touch.QueltTouchInfo";

namespace {

// The smallest record: its size field alone.
constexpr int32_t kMinRecordSize = 4;

}  // namespace

binder_status_t QueltTouchInfo::writeToParcel(AParcel* parcel) const {
    // Refused before the size placeholder so that a record that cannot be sent leaves the
    // parcel as it was.
    if (strValue.size() > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;

    const int32_t start = AParcel_getDataPosition(parcel);
    binder_status_t status = AParcel_writeInt32(parcel, 0);
    if (status != STATUS_OK) return status;
    status = ::ndk::AParcel_writeData(parcel, strValue);
    if (status != STATUS_OK) return status;
    status = AParcel_writeInt64(parcel, longValue);
    if (status != STATUS_OK) return status;
    status = AParcel_writeInt32(parcel, intValue1);
    if (status != STATUS_OK) return status;
    status = AParcel_writeInt32(parcel, intValue2);
    if (status != STATUS_OK) return status;
    status = AParcel_writeInt32(parcel, intValue3);
    if (status != STATUS_OK) return status;

    // Rewriting an int32 inside data that already exists and moving within it cannot fail.
    const int32_t end = AParcel_getDataPosition(parcel);
    AParcel_setDataPosition(parcel, start);
    AParcel_writeInt32(parcel, end - start);
    AParcel_setDataPosition(parcel, end);
    return STATUS_OK;
}

binder_status_t QueltTouchInfo::readFromParcel(const AParcel* parcel) {
    const int32_t start = AParcel_getDataPosition(parcel);
    int32_t size = 0;
    binder_status_t status = AParcel_readInt32(parcel, &size);
    if (status != STATUS_OK) return status;
    if (size < kMinRecordSize) return STATUS_BAD_VALUE;
    if (start > INT32_MAX - size) return STATUS_BAD_VALUE;

    // The bound is tested before each field only: a field that starts inside the record is
    // read whole, and the final seek puts the position back at the declared end.
    const auto atEnd = [&] { return AParcel_getDataPosition(parcel) - start >= size; };
    do {
        if (atEnd()) break;
        status = AParcel_readString(parcel, &strValue, ::ndk::AParcel_stdStringAllocator);
        if (status != STATUS_OK) return status;
        if (atEnd()) break;
        status = AParcel_readInt64(parcel, &longValue);
        if (status != STATUS_OK) return status;
        if (atEnd()) break;
        status = AParcel_readInt32(parcel, &intValue1);
        if (status != STATUS_OK) return status;
        if (atEnd()) break;
        status = AParcel_readInt32(parcel, &intValue2);
        if (status != STATUS_OK) return status;
        if (atEnd()) break;
        status = AParcel_readInt32(parcel, &intValue3);
        if (status != STATUS_OK) return status;
    } while (false);

    // A declared end past the data is a cut-off record: what a newer writer appended is
    // missing, and success would leave the position outside the parcel.
    if (size > AParcel_getDataSize(parcel) - start) return STATUS_NOT_ENOUGH_DATA;
    // Skips whatever a newer writer appended after the fields known here.
    AParcel_setDataPosition(parcel, start + size);
    return STATUS_OK;
}

}  // namespace aidl::vendor::quelt::hardware::touch
