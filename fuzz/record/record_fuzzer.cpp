// QueltTouchInfo::readFromParcel on arbitrary bytes from an arbitrary start position.
//
// Input: u32 start selector, u8 mode, then the parcel's bytes. The start lands anywhere in
// the data or a little past its end, or (mode bit 0) just below INT32_MAX.
//
// Invariants:
//  - an ok read leaves the position inside the parcel's data;
//  - a failed read returns a negative status;
//  - the outcome (status, every field, position) is that of the size-framed reading rules,
//    computed here separately with the parcel's primitive reads;
//  - a record read ok writes back with a size equal to its byte count and reads back equal.
#include <aidl/vendor/quelt/hardware/touch/QueltTouchInfo.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <climits>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "touch_fuzz_support.h"

using aidl::vendor::quelt::hardware::touch::QueltTouchInfo;
using quelt_fuzz::Bytes;
using quelt_fuzz::same;
using quelt_test::ScopedParcel;

namespace {

// Values no well-formed record is likely to carry, so that a field that was (or was not)
// overwritten shows.
QueltTouchInfo sentinel() {
    QueltTouchInfo info;
    info.strValue = "\x01untouched";
    info.longValue = 0x0123456789abcdefLL;
    info.intValue1 = -0x11111112;
    info.intValue2 = 0x22222223;
    info.intValue3 = -0x33333334;
    return info;
}

struct Outcome {
    binder_status_t status;
    int32_t position;
    QueltTouchInfo info;
};

// The framing rules of the record, step by step, from the parcel's own reads.
Outcome expected(const AParcel* parcel, int32_t start) {
    Outcome out{STATUS_OK, 0, sentinel()};
    AParcel_setDataPosition(parcel, start);
    int32_t size = 0;
    out.status = AParcel_readInt32(parcel, &size);
    if (out.status == STATUS_OK) {
        if (size < 4 || start > INT32_MAX - size) {
            out.status = STATUS_BAD_VALUE;
        } else {
            for (int field = 0; field < 5 && out.status == STATUS_OK; ++field) {
                if (AParcel_getDataPosition(parcel) - start >= size) break;
                switch (field) {
                    case 0:
                        out.status = AParcel_readString(parcel, &out.info.strValue,
                                                        ndk::AParcel_stdStringAllocator);
                        break;
                    case 1:
                        out.status = AParcel_readInt64(parcel, &out.info.longValue);
                        break;
                    case 2:
                        out.status = AParcel_readInt32(parcel, &out.info.intValue1);
                        break;
                    case 3:
                        out.status = AParcel_readInt32(parcel, &out.info.intValue2);
                        break;
                    default:
                        out.status = AParcel_readInt32(parcel, &out.info.intValue3);
                        break;
                }
            }
            // A record whose declared end lies past the data is cut off.
            if (out.status == STATUS_OK && size > AParcel_getDataSize(parcel) - start)
                out.status = STATUS_NOT_ENOUGH_DATA;
            if (out.status == STATUS_OK) AParcel_setDataPosition(parcel, start + size);
        }
    }
    out.position = AParcel_getDataPosition(parcel);
    return out;
}

void checkRoundTrip(const QueltTouchInfo& info) {
    ScopedParcel parcel;
    FUZZ_CHECK(AParcel_writeInt32(parcel.get(), 0x5eed) ==
               STATUS_OK);  // the record need not start at 0
    const int32_t start = AParcel_getDataPosition(parcel.get());
    const binder_status_t written = info.writeToParcel(parcel.get());
    // Reading may accept bytes that the writer refuses as text (invalid UTF-8); that is a
    // refusal, not a corruption.
    if (written != STATUS_OK) {
        FUZZ_CHECK_MSG(written == STATUS_BAD_VALUE, "write status %d", written);
        return;
    }
    const int32_t end = AParcel_getDataPosition(parcel.get());
    FUZZ_CHECK(end == AParcel_getDataSize(parcel.get()));

    AParcel_setDataPosition(parcel.get(), start);
    int32_t size = 0;
    FUZZ_CHECK(AParcel_readInt32(parcel.get(), &size) == STATUS_OK);
    FUZZ_CHECK_MSG(size == end - start, "size %d, record bytes %d", size, end - start);

    AParcel_setDataPosition(parcel.get(), start);
    QueltTouchInfo back;
    FUZZ_CHECK(back.readFromParcel(parcel.get()) == STATUS_OK);
    FUZZ_CHECK(same(back, info));
    FUZZ_CHECK(AParcel_getDataPosition(parcel.get()) == end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelt_fuzz::Input in(data, size);
    const uint32_t selector = in.u32();
    const uint8_t mode = in.u8();
    const Bytes bytes = in.rest();

    ScopedParcel parcel;
    FUZZ_CHECK(AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()) == STATUS_OK);
    const int32_t dataSize = AParcel_getDataSize(parcel.get());
    FUZZ_CHECK(dataSize == static_cast<int32_t>(bytes.size()));

    const int32_t start =
        (mode & 1) != 0 ? INT32_MAX - static_cast<int32_t>(selector % 64)
                        : static_cast<int32_t>(selector % (static_cast<uint32_t>(dataSize) + 9));

    const Outcome want = expected(parcel.get(), start);

    FUZZ_CHECK(AParcel_setDataPosition(parcel.get(), start) == STATUS_OK);
    QueltTouchInfo info = sentinel();
    const binder_status_t status = info.readFromParcel(parcel.get());
    const int32_t position = AParcel_getDataPosition(parcel.get());

    FUZZ_CHECK_MSG(status <= STATUS_OK, "status %d", status);
    FUZZ_CHECK_MSG(status != STATUS_OK || (position >= 0 && position <= dataSize),
                   "ok read left the position at %d of %d bytes (start %d)", position, dataSize,
                   start);
    FUZZ_CHECK_MSG(status == want.status, "status %d, framing rules give %d", status, want.status);
    FUZZ_CHECK_MSG(position == want.position, "position %d, framing rules give %d", position,
                   want.position);
    FUZZ_CHECK(same(info, want.info));

    if (status == STATUS_OK) checkRoundTrip(info);
    return 0;
}

namespace quelt_fuzz {

std::vector<Bytes> seeds() {
    // Record bytes marshalled from a parcel; `fields` of the five are written, then `extra`
    // int32 values that a newer writer might add, with the size patched to cover them all.
    auto record = [](const QueltTouchInfo& info, int fields, int extra, int32_t prefix) {
        ScopedParcel parcel;
        for (int32_t i = 0; i < prefix; ++i) AParcel_writeInt32(parcel.get(), i);
        const int32_t start = AParcel_getDataPosition(parcel.get());
        if (fields == 5 && extra == 0) {
            FUZZ_CHECK(info.writeToParcel(parcel.get()) == STATUS_OK);
        } else {
            AParcel_writeInt32(parcel.get(), 0);
            if (fields > 0)
                AParcel_writeString(parcel.get(), info.strValue.data(),
                                    static_cast<int32_t>(info.strValue.size()));
            if (fields > 1) AParcel_writeInt64(parcel.get(), info.longValue);
            if (fields > 2) AParcel_writeInt32(parcel.get(), info.intValue1);
            if (fields > 3) AParcel_writeInt32(parcel.get(), info.intValue2);
            if (fields > 4) AParcel_writeInt32(parcel.get(), info.intValue3);
            for (int i = 0; i < extra; ++i) AParcel_writeInt32(parcel.get(), 0x7000 + i);
            const int32_t end = AParcel_getDataPosition(parcel.get());
            AParcel_setDataPosition(parcel.get(), start);
            AParcel_writeInt32(parcel.get(), end - start);
        }
        const Bytes raw = quelt_test::parcelBytes(parcel.get());
        Bytes input;
        put32(&input, static_cast<uint32_t>(start));
        input.push_back(0);
        append(&input, raw);
        return input;
    };

    QueltTouchInfo full;
    full.strValue = "touch panel \xc3\xa9";
    full.longValue = -5;
    full.intValue1 = 1;
    full.intValue2 = -2;
    full.intValue3 = 0x7fffffff;

    std::vector<Bytes> out;
    out.push_back(record(QueltTouchInfo{}, 5, 0, 0));
    out.push_back(record(full, 5, 0, 0));
    out.push_back(record(full, 5, 0, 3));
    out.push_back(record(full, 0, 0, 0));  // size 4: no fields
    out.push_back(record(full, 2, 0, 0));  // an older writer
    out.push_back(record(full, 5, 3, 1));  // a newer writer
    return out;
}

}  // namespace quelt_fuzz
