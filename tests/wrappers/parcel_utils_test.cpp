/*
 * Checks the helpers that move integers and strings through a parcel, and the allocator callback
 * that sizes a std::string for a read. The allocator is called directly with a table of lengths.
 * The other tests share a fixture that gives each its own parcel: they write, rewind to position 0
 * and read back. The refused cases also check that the target string or the parcel is left as it
 * was.
 */
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

namespace {

using ndk::AParcel_readData;
using ndk::AParcel_stdStringAllocator;
using ndk::AParcel_writeData;
using ndk::ScopedAParcel;

TEST(StdStringAllocatorTest, ResizesOrRefuses) {
    struct Case {
        const char* name;
        std::string before;
        int32_t length;
        bool accepted;
        std::string after;
    };
    // The length includes the terminator, so n characters are requested as n + 1: length 5 on "ab"
    // gives size 4, with two zero bytes appended. Lengths of 0 and below are refused and change
    // nothing.
    const Case cases[] = {
        {"null string", "keep", -1, false, "keep"},
        {"below -1", "keep", -5, false, "keep"},
        {"zero", "keep", 0, false, "keep"},
        {"empty", "keep", 1, true, ""},
        {"same size", "abc", 4, true, "abc"},
        {"shrink", "abcdef", 3, true, "ab"},
        {"grow", "ab", 5, true, std::string("ab\0\0", 4)},
        {"grow from empty", "", 3, true, std::string(2, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = c.before;
        // Starts as null so that a refusal can be seen to leave it unset.
        char* buffer = nullptr;
        EXPECT_EQ(AParcel_stdStringAllocator(&target, c.length, &buffer), c.accepted);
        EXPECT_EQ(target, c.after);
        if (c.accepted) {
            ASSERT_EQ(buffer, target.data());
            // The whole buffer, terminator slot included, is the caller's to write.
            buffer[c.length - 1] = '\0';
            // With length 1 the first byte is the terminator slot, so there is no character to
            // overwrite.
            if (c.length > 1) buffer[0] = 'z';
            EXPECT_EQ(target.size(), static_cast<size_t>(c.length - 1));
        } else {
            EXPECT_EQ(buffer, nullptr);
        }
    }
}

class ParcelUtilsTest : public testing::Test {
  protected:
    void rewind() { ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK); }
    ScopedAParcel parcel{AParcel_create()};
};

TEST_F(ParcelUtilsTest, IntegersRoundTrip) {
    const int32_t ints[] = {0, -1, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()};
    const int64_t longs[] = {0, -1, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max()};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(AParcel_writeData(parcel.get(), ints[i]), STATUS_OK);
        ASSERT_EQ(AParcel_writeData(parcel.get(), longs[i]), STATUS_OK);
    }
    // The values are packed without padding: four pairs of 4 and 8 bytes make 48.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4 * (4 + 8));
    rewind();
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // 7 is not among the values written, so a read that reports success without storing
        // anything is caught.
        int32_t i32 = 7;
        int64_t i64 = 7;
        ASSERT_EQ(AParcel_readData(parcel.get(), &i32), STATUS_OK);
        ASSERT_EQ(AParcel_readData(parcel.get(), &i64), STATUS_OK);
        EXPECT_EQ(i32, ints[i]);
        EXPECT_EQ(i64, longs[i]);
    }
    int32_t past = 7;
    EXPECT_EQ(AParcel_readData(parcel.get(), &past), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(past, 7);
}

TEST_F(ParcelUtilsTest, StringsRoundTripIntoAnyPreviousContent) {
    const std::string values[] = {"", "a", "touch node", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                  std::string(1000, 'x')};
    for (const std::string& value : values)
        ASSERT_EQ(AParcel_writeData(parcel.get(), value), STATUS_OK);
    rewind();
    // One string is reused for all reads, so it has to shrink to nothing and later grow to 1000
    // characters without keeping old content.
    std::string previous = "a much longer previous content than most values";
    for (const std::string& value : values) {
        SCOPED_TRACE(value.substr(0, 16));
        ASSERT_EQ(AParcel_readData(parcel.get(), &previous), STATUS_OK);
        EXPECT_EQ(previous, value);
    }
}

TEST_F(ParcelUtilsTest, NullStringIsRefused) {
    // Length -1 with a null pointer writes a null string. std::string has no such value, so the
    // read must fail and not return an empty string.
    ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), STATUS_OK);
    rewind();
    std::string target = "untouched";
    EXPECT_EQ(AParcel_readData(parcel.get(), &target), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(target, "untouched");
    // The failed read leaves the position where it began.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
}

// Reads triples of name, number and unit. If the key is missing or a line does not fit that shape,
// the loop ends and 0 is returned, which makes the caller skip its test.
int64_t availableMemoryKiB() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    int64_t value = 0;
    std::string unit;
    while (meminfo >> key >> value >> unit) {
        if (key == "MemAvailable:") return value;
    }
    return 0;
}

TEST_F(ParcelUtilsTest, StringLongerThanTheWireCountIsRefused) {
    // 2147483648, one more than an int32_t length can express. The cast comes before the addition,
    // which would otherwise overflow.
    const size_t length = static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1;
    // length / 1024 is 2097152 KiB, so three times that is 6291456 KiB, or 6 GiB.
    if (availableMemoryKiB() < 3 * static_cast<int64_t>(length / 1024)) {
        GTEST_SKIP() << "needs about 6 GiB of free memory";
    }
    // Puts 4 bytes in front, so the checks below can tell a parcel left unchanged from one that
    // was emptied.
    ASSERT_EQ(AParcel_writeData(parcel.get(), int32_t{5}), STATUS_OK);
    const std::string huge(length, 'a');
    EXPECT_EQ(AParcel_writeData(parcel.get(), huge), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);
}

}  // namespace
