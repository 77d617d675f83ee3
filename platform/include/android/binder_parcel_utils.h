// C++ helpers for reading and writing parcels with standard types.
//
// Strings are UTF-8 bytes in a std::string. A null string is neither written nor accepted:
// reading one fails, and an empty string is an ordinary value.
#ifndef ANDROID_BINDER_PARCEL_UTILS_H
#define ANDROID_BINDER_PARCEL_UTILS_H

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <limits>
#include <string>

namespace ndk {

// String allocator for AParcel_readString with a std::string* as `stringData`. `length`
// counts the terminator: the string is resized to length - 1 bytes (new bytes are zero) and
// its own buffer handed out, which holds length bytes with the terminator slot. A length
// below 1, which is what a null string asks for, is refused and the string left as it was.
inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
    if (length < 1) return false;
    std::string* str = static_cast<std::string*>(stringData);
    str->resize(static_cast<std::string::size_type>(length) - 1);
    *buffer = str->data();
    return true;
}

inline binder_status_t AParcel_writeData(AParcel* parcel, int32_t value) {
    return AParcel_writeInt32(parcel, value);
}

inline binder_status_t AParcel_writeData(AParcel* parcel, int64_t value) {
    return AParcel_writeInt64(parcel, value);
}

// The byte count goes on the wire as an int32, so a longer string gets STATUS_BAD_VALUE and
// nothing is written.
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::string& str) {
    if (str.size() > static_cast<std::string::size_type>(std::numeric_limits<int32_t>::max())) {
        return STATUS_BAD_VALUE;
    }
    return AParcel_writeString(parcel, str.data(), static_cast<int32_t>(str.size()));
}

inline binder_status_t AParcel_readData(const AParcel* parcel, int32_t* value) {
    return AParcel_readInt32(parcel, value);
}

inline binder_status_t AParcel_readData(const AParcel* parcel, int64_t* value) {
    return AParcel_readInt64(parcel, value);
}

// A null string on the wire fails the read and leaves *str as it was.
inline binder_status_t AParcel_readData(const AParcel* parcel, std::string* str) {
    return AParcel_readString(parcel, str, AParcel_stdStringAllocator);
}

}  // namespace ndk

#endif  // ANDROID_BINDER_PARCEL_UTILS_H
