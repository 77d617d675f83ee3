// The one record of the touch interface, carried by IQueltTouch::touchNotifyClient.
//
// On the wire the record is size-prefixed: an int32 byte count (itself included) followed by
// the fields in declaration order. A reader stops at the declared end and a writer always
// sends every field, so records of versions with more or fewer trailing fields interoperate:
// fields the writer did not send keep the reader's current values, and fields the reader
// does not know are skipped.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <aidl/vendor/quelt/hardware/touch/quelt_touch_export.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::quelt::hardware::touch {

class QUELT_TOUCH_EXPORT QueltTouchInfo {
  public:
    // "vendor.quelt.hardware.touch.QueltTouchInfo"; the library itself never reads it.
    static const char* const descriptor;

    std::string strValue;  // UTF-8
    int64_t longValue = 0;
    int32_t intValue1 = 0;
    int32_t intValue2 = 0;
    int32_t intValue3 = 0;

    // Appends the record at the parcel's current position. STATUS_OK, or the status of the
    // first platform write that failed (the parcel then holds a size of 0 and whatever was
    // written before the failure). STATUS_BAD_VALUE, with nothing written, when strValue is
    // longer than INT32_MAX bytes and so cannot be counted on the wire.
    binder_status_t writeToParcel(AParcel* parcel) const;

    // Reads a record at the parcel's current position into this object, field by field.
    // STATUS_OK, with the position at the record's declared end. STATUS_BAD_VALUE for a size
    // below 4 or one that would carry the end past INT32_MAX (object unchanged, position just
    // after the size). A failing read returns its own status: the fields read before it hold
    // their new values, the rest keep theirs, and the position is where the read left it.
    binder_status_t readFromParcel(const AParcel* parcel);

    friend bool operator==(const QueltTouchInfo& a, const QueltTouchInfo& b) {
        return a.strValue == b.strValue && a.longValue == b.longValue &&
               a.intValue1 == b.intValue1 && a.intValue2 == b.intValue2 &&
               a.intValue3 == b.intValue3;
    }
    friend bool operator!=(const QueltTouchInfo& a, const QueltTouchInfo& b) { return !(a == b); }
};

}  // namespace aidl::vendor::quelt::hardware::touch
