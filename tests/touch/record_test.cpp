// QueltTouchInfo's size-prefixed parcel form, as a writer and as a reader of records from
// older and newer versions of itself.
#include <gtest/gtest.h>

#include <climits>

#include "touch_test_support.h"

namespace touch_test {
namespace {

QueltTouchInfo sampleInfo() {
    QueltTouchInfo info;
    info.strValue = "pen \xc3\xa9 \xe2\x9c\x8d";  // multi-byte UTF-8 travels as bytes
    info.longValue = INT64_MIN + 7;
    info.intValue1 = -1;
    info.intValue2 = INT32_MAX;
    info.intValue3 = 42;
    return info;
}

// What a reader held before the read, so that untouched fields are visible.
QueltTouchInfo previousValues() {
    QueltTouchInfo info;
    info.strValue = "old";
    info.longValue = 11;
    info.intValue1 = 12;
    info.intValue2 = 13;
    info.intValue3 = 14;
    return info;
}

TEST(RecordWrite, WritesSizeThenFieldsAndEndsAfterTheRecord) {
    // Written after other data: the size counts from the record's own start.
    ParcelBuilder builder;
    builder.i32(77);
    ndk::ScopedAParcel parcel = builder.take();
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 4), STATUS_OK);

    ASSERT_EQ(sampleInfo().writeToParcel(parcel.get()), STATUS_OK);

    const Bytes expected = recordBytes(sampleInfo());
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4 + static_cast<int32_t>(expected.size()));
    EXPECT_EQ(parcelBytes(parcel.get(), 4), expected);
}

TEST(RecordRead, RoundTripsEveryFieldAndEndsWhereTheWriterEnded) {
    for (const QueltTouchInfo& written : {QueltTouchInfo{}, sampleInfo()}) {
        SCOPED_TRACE(written.strValue);
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(written.writeToParcel(parcel.get()), STATUS_OK);
        const int32_t end = AParcel_getDataPosition(parcel.get());
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);

        QueltTouchInfo read = previousValues();
        ASSERT_EQ(read.readFromParcel(parcel.get()), STATUS_OK);
        EXPECT_EQ(read, written);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), end);
    }
}

// Records of other versions, built by hand: each row is the reader's outcome.
TEST(RecordRead, KeepsUnsentFieldsAndSkipsUnknownOnes) {
    const QueltTouchInfo old = previousValues();
    QueltTouchInfo sizeOnly = old;
    QueltTouchInfo olderWriter = old;  // a version that ends after longValue
    olderWriter.strValue = "abc";
    olderWriter.longValue = -5;
    const QueltTouchInfo newerWriter = sampleInfo();
    QueltTouchInfo stringOverrun = old;  // size 6 ends inside the string
    stringOverrun.strValue = "abcdef";

    struct Case {
        const char* name;
        Bytes record;
        int32_t declaredSize;
        QueltTouchInfo expected;
    };
    const Bytes older = ParcelBuilder().i32(0).str("abc").i64(-5).bytes();
    const Bytes newer = ParcelBuilder()
                            .i32(0)
                            .str(newerWriter.strValue)
                            .i64(newerWriter.longValue)
                            .i32(newerWriter.intValue1)
                            .i32(newerWriter.intValue2)
                            .i32(newerWriter.intValue3)
                            .i32(901)  // fields a newer version added
                            .str("future")
                            .bytes();
    const Bytes overrun = ParcelBuilder().i32(6).str("abcdef").i64(99).bytes();
    const std::vector<Case> cases = {
        {"size field only", ParcelBuilder().i32(4).bytes(), 4, sizeOnly},
        {"older writer", patchInt32(older, 0, static_cast<int32_t>(older.size())),
         static_cast<int32_t>(older.size()), olderWriter},
        {"newer writer", patchInt32(newer, 0, static_cast<int32_t>(newer.size())),
         static_cast<int32_t>(newer.size()), newerWriter},
        {"size 6 over the string", overrun, 6, stringOverrun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Something follows the record, as in a request; the reader must end before it.
        Bytes bytes = ParcelBuilder().i32(-3).bytes();
        bytes.insert(bytes.end(), c.record.begin(), c.record.end());
        ndk::ScopedAParcel parcel = parcelFromBytes(bytes);
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 4), STATUS_OK);

        QueltTouchInfo read = old;
        ASSERT_EQ(read.readFromParcel(parcel.get()), STATUS_OK);
        EXPECT_EQ(read, c.expected);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4 + c.declaredSize);
    }
}

TEST(RecordRead, RefusesImpossibleSizesWithoutTouchingTheRecord) {
    // The record starts at 8; a size above INT32_MAX - 8 would carry its end past INT32_MAX.
    for (const int32_t size : {0, 3, -1, -4, INT32_MIN, INT32_MAX - 7, INT32_MAX}) {
        SCOPED_TRACE(size);
        ndk::ScopedAParcel parcel =
            ParcelBuilder().i32(1).i32(2).i32(size).str("x").i64(1).i32(1).i32(1).i32(1).take();
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 8), STATUS_OK);
        QueltTouchInfo read = previousValues();
        EXPECT_EQ(read.readFromParcel(parcel.get()), STATUS_BAD_VALUE);
        EXPECT_EQ(read, previousValues());
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 12);
    }
}

TEST(RecordRead, AFailingFieldReadStopsWithItsStatus) {
    const QueltTouchInfo old = previousValues();
    struct Case {
        const char* name;
        Bytes bytes;
        binder_status_t expected;
        QueltTouchInfo after;
    };
    QueltTouchInfo stringRead = old;
    stringRead.strValue = "abc";
    const std::vector<Case> cases = {
        {"no size", {}, STATUS_NOT_ENOUGH_DATA, old},
        {"size only, fields missing", ParcelBuilder().i32(40).bytes(), STATUS_NOT_ENOUGH_DATA, old},
        {"ends after the string", ParcelBuilder().i32(40).str("abc").bytes(),
         STATUS_NOT_ENOUGH_DATA, stringRead},
        {"null string", ParcelBuilder().i32(40).nullStr().i64(1).bytes(), STATUS_UNEXPECTED_NULL,
         old},
        // The largest size whose end does not overflow passes the bound, and the data runs out.
        {"largest size", ParcelBuilder().i32(INT32_MAX).bytes(), STATUS_NOT_ENOUGH_DATA, old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel = parcelFromBytes(c.bytes);
        QueltTouchInfo read = old;
        EXPECT_EQ(read.readFromParcel(parcel.get()), c.expected);
        EXPECT_EQ(read, c.after);
    }
}

TEST(RecordRead, ADeclaredEndPastTheDataIsACutOffRecord) {
    // All five fields are there, but the size claims more bytes than the parcel holds: what a
    // newer writer appended is missing, so the read fails instead of leaving the position
    // outside the data.
    const Bytes whole = recordBytes(sampleInfo());
    Bytes cut = ParcelBuilder().i32(static_cast<int32_t>(whole.size()) + 8).bytes();
    cut.insert(cut.end(), whole.begin() + 4, whole.end());
    ndk::ScopedAParcel parcel = parcelFromBytes(cut);
    QueltTouchInfo read = previousValues();
    EXPECT_EQ(read.readFromParcel(parcel.get()), STATUS_NOT_ENOUGH_DATA);
    EXPECT_LE(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
}

TEST(RecordWrite, AFailingWriteReturnsItsStatus) {
    // Invalid UTF-8 is refused by the platform's string write, after the size placeholder.
    QueltTouchInfo info = sampleInfo();
    info.strValue = "\xff\xfe";
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(info.writeToParcel(parcel.get()), STATUS_BAD_VALUE);
    EXPECT_EQ(parcelBytes(parcel.get()), ParcelBuilder().i32(0).bytes());
}

TEST(RecordInfo, DescriptorAndDefaults) {
    EXPECT_STREQ(QueltTouchInfo::descriptor, "vendor.quelt.hardware.touch.QueltTouchInfo");
    const QueltTouchInfo info;
    EXPECT_EQ(info.strValue, "");
    EXPECT_EQ(info.longValue, 0);
    EXPECT_EQ(info.intValue1, 0);
    EXPECT_EQ(info.intValue2, 0);
    EXPECT_EQ(info.intValue3, 0);
}

}  // namespace
}  // namespace touch_test
