// Parcel layout, round trips, read errors, binder references and raw bytes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binder_internal.h"
#include "test_util.h"

namespace {

using test::Binder;
using test::Parcel;

// Each byte of the two constants is different, so a swapped or dropped byte shows in the
// comparison. The int64 starts right after the int32, at offset 4, with no padding to an
// eight-byte boundary, so the position ends at 4 + 8 = 12.
TEST(ParcelTest, FixedSizeValuesAreLittleEndian) {
    Parcel parcel = test::newParcel();
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0x01020304), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt64(parcel.get(), 0x1112131415161718LL), STATUS_OK);
    const std::vector<uint8_t> expected = {4,    3,    2,    1,    0x18, 0x17,
                                           0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(quelt_test::parcelBytes(parcel.get()), expected);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 12);
}

TEST(ParcelTest, IntegersRoundTrip) {
    const int32_t ints[] = {0, 1, -1, INT32_MIN, INT32_MAX, 0x7f00ff01};
    const int64_t longs[] = {0, -1, INT64_MIN, INT64_MAX, 0x0123456789abcdefLL};
    Parcel parcel = test::newParcel();
    for (int32_t v : ints) ASSERT_EQ(AParcel_writeInt32(parcel.get(), v), STATUS_OK);
    for (int64_t v : longs) ASSERT_EQ(AParcel_writeInt64(parcel.get(), v), STATUS_OK);
    // Six int32 and five int64 values take 24 + 40 = 64 bytes, so nothing is added between the two
    // kinds.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 6 * 4 + 5 * 8);
    // Reads and writes share one position, which the writes left at the end; without this rewind
    // the first read would find no data.
    AParcel_setDataPosition(parcel.get(), 0);
    for (int32_t v : ints) {
        int32_t read = 0;
        ASSERT_EQ(AParcel_readInt32(parcel.get(), &read), STATUS_OK);
        EXPECT_EQ(read, v);
    }
    for (int64_t v : longs) {
        int64_t read = 0;
        ASSERT_EQ(AParcel_readInt64(parcel.get(), &read), STATUS_OK);
        EXPECT_EQ(read, v);
    }
}

// A string is an int32 count, its bytes, a nul, and zeros up to a multiple of four. The count is
// of bytes without the nul, so the single two-byte character has count 2. "abcd" needs five bytes
// after its count, padded to eight, twelve in all. A null string is the count -1 alone, which
// keeps it apart from the empty string's eight bytes.
TEST(ParcelTest, StringLayout) {
    struct Case {
        std::optional<std::string> value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {std::nullopt, {0xff, 0xff, 0xff, 0xff}},
        {std::string(), {0, 0, 0, 0, 0, 0, 0, 0}},
        {std::string("abc"), {3, 0, 0, 0, 'a', 'b', 'c', 0}},
        {std::string("abcd"), {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
        {std::string("\xc3\xa9"), {2, 0, 0, 0, 0xc3, 0xa9, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<null>"));
        Parcel parcel = test::newParcel();
        if (c.value) {
            ASSERT_EQ(test::writeString(parcel.get(), *c.value), STATUS_OK);
        } else {
            // Null goes through the raw call because test::writeString takes a std::string and
            // cannot express it.
            ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), STATUS_OK);
        }
        EXPECT_EQ(quelt_test::parcelBytes(parcel.get()), c.bytes);
        // The position moves past the padding too, so whatever is written next starts on a
        // four-byte boundary.
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), static_cast<int32_t>(c.bytes.size()));
    }
}

TEST(ParcelTest, StringsRoundTrip) {
    // The lengths 0, 1, 3 and 4 cover different amounts of padding. The embedded nul needs the
    // explicit length 12 (8 + 1 + 3), since construction from a plain pointer would stop at the
    // nul. The last entry holds U+FFFF and U+10FFFF, the highest code points of three and four
    // bytes.
    const std::string values[] = {
        "",
        "a",
        "abc",
        "abcd",
        "h\xc3\xa9llo",
        "\xf0\x9f\x98\x80 four bytes",
        std::string("embedded\0nul", 12),
        std::string(10000, 'x'),
        "\xef\xbf\xbf\xf4\x8f\xbf\xbf",
    };
    Parcel parcel = test::newParcel();
    for (const std::string& v : values) ASSERT_EQ(test::writeString(parcel.get(), v), STATUS_OK);
    // A value after the last string shows that the reads consumed each string with exactly its
    // padding: one byte too few or too many and 1234 would not come back.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 1234), STATUS_OK);
    AParcel_setDataPosition(parcel.get(), 0);
    for (const std::string& v : values) {
        std::optional<std::string> read;
        ASSERT_EQ(test::readString(parcel.get(), &read), STATUS_OK);
        EXPECT_EQ(read, v);
    }
    int32_t tail = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &tail), STATUS_OK);
    EXPECT_EQ(tail, 1234);
}

TEST(ParcelTest, WriteStringRefusals) {
    // Pointer and length are kept apart, not joined in a std::string, so that a case can pair a
    // null pointer with a length or give a negative one.
    struct Case {
        const char* name;
        const char* data;
        int32_t length;
        binder_status_t expected;
    };
    // Only a null pointer with length -1 means a null string; with length 0 or 3 it is an error.
    // The literal with the bad byte is split in two because "def" are hex digits and would
    // otherwise be taken into the \xff escape.
    const Case cases[] = {
        {"lone continuation byte", "\x80", 1, STATUS_BAD_VALUE},
        {"truncated sequence", "ab\xc3", 3, STATUS_BAD_VALUE},
        {"overlong encoding", "\xc0\x80", 2, STATUS_BAD_VALUE},
        {"overlong three bytes", "\xe0\x80\xaf", 3, STATUS_BAD_VALUE},
        {"surrogate", "\xed\xa0\x80", 3, STATUS_BAD_VALUE},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 4, STATUS_BAD_VALUE},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", 5, STATUS_BAD_VALUE},
        {"bad byte in the middle",
         "abc\xff"
         "def",
         7, STATUS_BAD_VALUE},
        {"length below -1", "abc", -2, STATUS_BAD_VALUE},
        {"null text with a length", nullptr, 3, STATUS_UNEXPECTED_NULL},
        {"null text with length 0", nullptr, 0, STATUS_UNEXPECTED_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel = test::newParcel();
        EXPECT_EQ(AParcel_writeString(parcel.get(), c.data, c.length), c.expected);
        // A refusal must not leave the count behind: were it already written, the size and
        // position would be 4 here.
        EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    }
}

// Long ASCII runs are checked many bytes at a time: a bad or good sequence must be judged
// the same wherever it falls in such a run.
TEST(ParcelTest, Utf8CheckedAtEveryOffsetOfLongStrings) {
    struct Case {
        const char* name;
        std::string sequence;
        binder_status_t expected;
    };
    const Case cases[] = {
        {"two-byte", "\xc3\xa9", STATUS_OK},
        {"four-byte", "\xf0\x9f\x98\x80", STATUS_OK},
        {"stray continuation", "\x80", STATUS_BAD_VALUE},
        {"invalid byte", "\xff", STATUS_BAD_VALUE},
        {"overlong", "\xc0\xaf", STATUS_BAD_VALUE},
        {"surrogate", "\xed\xa0\x80", STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        // The run is 160 letters long, so even at offset 150 ten letters still follow the
        // sequence; the shorter string below covers a sequence with nothing after it.
        for (size_t at = 0; at <= 150; ++at) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
            std::string text(160, 'a');
            // Inserting, not overwriting, keeps the sequence whole at every offset; the text grows
            // to 160 plus the sequence's size.
            text.insert(at, c.sequence);
            Parcel parcel = test::newParcel();
            ASSERT_EQ(test::writeString(parcel.get(), text), c.expected);
            // The check is at the end of a long run too: cut the string just after it.
            Parcel shorter = test::newParcel();
            // With the two-byte sequence at offset 63 this string is 65 bytes long and ends on the
            // sequence's last byte. At offset 0 it is the sequence alone.
            EXPECT_EQ(test::writeString(shorter.get(), text.substr(0, at + c.sequence.size())),
                      c.expected);
            // A refused string left nothing in the parcel to read back.
            if (c.expected != STATUS_OK) continue;
            AParcel_setDataPosition(parcel.get(), 0);
            std::optional<std::string> read;
            ASSERT_EQ(test::readString(parcel.get(), &read), STATUS_OK);
            EXPECT_EQ(read, text);
        }
    }
    // A sequence cut short by the end of the string.
    Parcel parcel = test::newParcel();
    // The two bytes would start a three-byte character whose last byte is not there. For a whole
    // string this is an error, as no more text can follow.
    EXPECT_EQ(test::writeString(parcel.get(), std::string(32, 'a') + "\xe2\x82"), STATUS_BAD_VALUE);
}

// Long strings go through whichever wide routine the CPU runs; every one this CPU has must
// judge a sequence alike wherever it falls against their blocks (64 and 256 bytes) and the
// short tail after the last block, at either alignment, and read nothing past the end.
TEST(ParcelTest, EveryAsciiRunRoutineJudgesAlike) {
    struct Case {
        const char* name;
        std::string sequence;
        bool valid;
    };
    const Case cases[] = {
        {"two-byte", "\xc3\xa9", true},        {"four-byte", "\xf0\x9f\x98\x80", true},
        {"stray continuation", "\x80", false}, {"overlong", "\xc0\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
    };
    // 700 is a multiple of neither block size: it is 2 * 256 + 188 and also 10 * 64 + 60, so a
    // tail remains after the last block in both cases.
    constexpr size_t kLength = 700;
    const std::vector<binder_host::AsciiRunRoutine> routines = binder_host::asciiRunRoutines();
    // With an empty list the loops below would run no check and the test would pass without having
    // tested anything.
    ASSERT_FALSE(routines.empty());
    for (size_t r = 0; r < routines.size(); ++r) {
        // The text starts at the vector's first byte or one byte later, so the same content is
        // also checked from an odd address.
        for (size_t misalign : {0, 1}) {
            for (const Case& c : cases) {
                // The offsets run up to the last byte, so the final few also give sequences that
                // do not fit whole.
                for (size_t at = 0; at < kLength; ++at) {
                    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at) + ", routine " +
                                 std::to_string(r) + ", misaligned by " + std::to_string(misalign));
                    // Exactly as long as the text, so that the sanitizer sees any read beyond.
                    std::vector<char> bytes(misalign + kLength, 'a');
                    char* text = bytes.data() + misalign;
                    // Copies only what fits: the four-byte sequence at offset 698 has room for 2
                    // bytes, which makes it a cut one.
                    const size_t n = std::min(c.sequence.size(), kLength - at);
                    memcpy(text + at, c.sequence.data(), n);
                    // A sequence the end cuts short is where the valid part stops, not bad.
                    const bool cut = n < c.sequence.size();
                    bool bad = false;
                    const size_t valid =
                        binder_host::checkUtf8Using(routines[r], text, kLength, &bad);
                    // The result is the length of the valid prefix. A good sequence that fits
                    // gives 700; a bad or a cut one gives its own offset, as everything before it
                    // is plain letters.
                    EXPECT_EQ(valid, c.valid && !cut ? kLength : at);
                    // Stopping early has two causes, told apart by this flag. The four-byte
                    // sequence at 698 gives 698 with the flag false, while the stray continuation
                    // byte at 698 gives 698 with it true. Unlike here, writeString refuses a
                    // sequence cut off by the end of the string.
                    EXPECT_EQ(bad, !c.valid && !cut);
                }
            }
        }
    }
}

// A long string appended to a parcel is checked in pieces as it is copied: a sequence is
// judged the same wherever it falls against the pieces, and a refused string leaves the
// parcel as it was, inside the data or at its end.
TEST(ParcelTest, LongStringsAreJudgedAlikeAcrossTheirPieces) {
    struct Case {
        const char* name;
        std::string sequence;
        binder_status_t expected;
    };
    const Case cases[] = {
        {"four-byte", "\xf0\x9f\x98\x80", STATUS_OK},
        {"three-byte", "\xe2\x82\xac", STATUS_OK},
        {"surrogate", "\xed\xa0\x80", STATUS_BAD_VALUE},
        {"cut short", "\xf0\x9f\x98", STATUS_BAD_VALUE},
        {"stray continuation", "\x80", STATUS_BAD_VALUE},
    };
    constexpr size_t kLength = 20000;
    // Offset 19996 is the last where a four-byte sequence still fits; at 19999 only its first byte
    // does.
    std::vector<size_t> offsets = {0, kLength - 4, kLength - 1};
    for (size_t edge : {size_t{8192}, size_t{16384}}) {
        // Around the edge 8192 this gives 8188 to 8193. A four-byte sequence then ends just before
        // the edge, crosses it in each of three ways, starts on it, or starts one byte after it.
        for (size_t at = edge - 4; at <= edge + 1; ++at) offsets.push_back(at);
    }
    for (const Case& c : cases) {
        for (size_t at : offsets) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
            std::string text(kLength, 'a');
            // The whole sequence goes in even where fewer bytes are taken out, so the text can
            // outgrow kLength: at 19999 one letter gives way to four bytes, making 20003. The
            // resize below trims it back, leaving the sequence cut off by the end.
            text.replace(at, std::min(c.sequence.size(), kLength - at), c.sequence);
            text.resize(kLength);
            // Near the end, the string's end cuts even a good sequence off.
            const binder_status_t expected =
                at + c.sequence.size() > kLength ? STATUS_BAD_VALUE : c.expected;
            Parcel parcel = test::newParcel();
            // With four bytes already there, a refused string must bring the size and position
            // back to 4; in an empty parcel a plain reset to 0 would look just as right.
            ASSERT_EQ(AParcel_writeInt32(parcel.get(), 7), STATUS_OK);
            ASSERT_EQ(test::writeString(parcel.get(), text), expected);
            if (expected == STATUS_OK) {
                AParcel_setDataPosition(parcel.get(), 4);
                std::optional<std::string> read;
                ASSERT_EQ(test::readString(parcel.get(), &read), STATUS_OK);
                EXPECT_EQ(read, text);
                continue;
            }
            EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4);
            EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);
            // The parcel must stay usable after a refusal: the 8 lands directly behind the 7, with
            // no count or text of the refused string between them.
            ASSERT_EQ(AParcel_writeInt32(parcel.get(), 8), STATUS_OK);
            EXPECT_EQ(quelt_test::parcelBytes(parcel.get()), test::words({7, 8}));

            // Over data already there: refused without a byte of it changed.
            Parcel full = test::newParcel();
            // The old text is all 'b' and the refused one mostly 'a', so any piece copied before
            // the bad sequence was found would show in the comparison.
            ASSERT_EQ(test::writeString(full.get(), std::string(kLength, 'b')), STATUS_OK);
            const auto before = quelt_test::parcelBytes(full.get());
            AParcel_setDataPosition(full.get(), 0);
            EXPECT_EQ(test::writeString(full.get(), text), STATUS_BAD_VALUE);
            EXPECT_EQ(quelt_test::parcelBytes(full.get()), before);
        }
    }
}

// A thread reuses the buffers of parcels it deleted: none of their bytes may show through a
// later parcel, and a thread that exits leaves none of them behind (the leak checker of the
// sanitizer build sees that).
TEST(ParcelTest, ReusedBuffersShowNothingOfEarlierParcels) {
    // The ASSERT macros return from the function they stand in, so this lambda must return void,
    // and a failure ends only the run of the thread it happened on.
    auto scenario = [] {
        for (size_t size : {size_t{64}, size_t{4096}, size_t{1} << 20}) {
            Parcel old = test::newParcel();
            ASSERT_EQ(test::writeString(old.get(), std::string(size, 'x')), STATUS_OK);
            // The old parcel must be gone before the next is created, or its buffer could not be
            // taken up again.
            old.reset();
            Parcel fresh = test::newParcel();
            // The skipped 16 bytes are never written by the test, so they show whether the gap is
            // really zeroed: a reused buffer would otherwise show the old count and 'x' bytes
            // there.
            ASSERT_EQ(AParcel_setDataPosition(fresh.get(), 16), STATUS_OK);
            ASSERT_EQ(AParcel_writeInt32(fresh.get(), 7), STATUS_OK);
            EXPECT_EQ(quelt_test::parcelBytes(fresh.get()), test::words({0, 0, 0, 0, 7}));
        }
    };
    // Runs first on the main thread and then on four threads that end right away, since what a
    // thread keeps must go with it.
    scenario();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(scenario);
    for (std::thread& t : threads) t.join();
}

// The allocator hears the length first, -1 for null or the byte count with the terminator, and its
// answer decides the read. Refusing null means the caller does not accept null; refusing a real
// length means it has no memory. Either refusal puts the position back to the start of the string.
TEST(ParcelTest, StringAllocatorDecidesNullAndMemory) {
    // Holds the answer to give and records each length asked for, so that the test can check both
    // the length and that the allocator was called once.
    struct Recorder {
        bool answer;
        std::vector<int32_t> asked;
        std::string storage;
    };
    // Captures nothing, because only such a lambda converts to the plain function pointer the call
    // takes; its state comes in through the data pointer.
    auto allocator = [](void* data, int32_t length, char** buffer) {
        auto* r = static_cast<Recorder*>(data);
        r->asked.push_back(length);
        if (!r->answer) return false;
        if (length > 0) {
            // Filled with '?' so that a byte the read fails to write, the terminator included,
            // shows up in the final comparison.
            r->storage.assign(static_cast<size_t>(length), '?');
            *buffer = &r->storage[0];
        }
        return true;
    };
    struct Case {
        bool isNull;
        bool answer;
        binder_status_t expected;
        int32_t askedLength;
        int32_t positionAfter;
    };
    // An accepted null moves the position past the count only, to 4. An accepted "abc" moves it
    // past the count and four bytes of text and nul, to 8.
    const Case cases[] = {
        {true, true, STATUS_OK, -1, 4},
        {true, false, STATUS_UNEXPECTED_NULL, -1, 0},
        {false, true, STATUS_OK, 4, 8},
        {false, false, STATUS_NO_MEMORY, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.isNull ? "null" : "abc") +
                     (c.answer ? " accepted" : " refused"));
        Parcel parcel = test::newParcel();
        ASSERT_EQ(AParcel_writeString(parcel.get(), c.isNull ? nullptr : "abc", c.isNull ? -1 : 3),
                  STATUS_OK);
        AParcel_setDataPosition(parcel.get(), 0);
        Recorder recorder{c.answer, {}, {}};
        EXPECT_EQ(AParcel_readString(parcel.get(), &recorder, allocator), c.expected);
        EXPECT_EQ(recorder.asked, std::vector<int32_t>{c.askedLength});
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), c.positionAfter);
        if (!c.isNull && c.answer) {
            // The explicit length 4 keeps the nul in the expected value, as the read hands over
            // the terminator too.
            EXPECT_EQ(recorder.storage, std::string("abc\0", 4));
        }
    }
}

// Every read that fails leaves the position and the out-parameter as they were.
TEST(ParcelTest, ReadErrors) {
    enum Kind { kInt32, kInt64, kString, kBinder };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<uint8_t> bytes;
        int32_t position;
        binder_status_t expected;
    };
    // Puts a count in front of a body taken as it is: no terminator or padding is added, so each
    // case must spell out the ones it wants.
    auto str = [](int32_t count, std::vector<uint8_t> body) {
        std::vector<uint8_t> bytes = test::words({count});
        // Byte by byte: g++ -O3 warns wrongly about a range insert of an empty vector here.
        for (uint8_t b : body) bytes.push_back(b);
        return bytes;
    };
    // Missing bytes give NOT_ENOUGH_DATA, while bytes that are there but wrong give BAD_VALUE.
    // Count 4 needs eight bytes after it, so five are too few although text and nul are complete.
    // Count INT32_MAX plus a terminator no longer fits an int32 and must still come out as missing
    // data. The binder cases are refused because a parcel built from raw bytes never had a binder
    // written to it.
    const Case cases[] = {
        {"int32 of nothing", kInt32, {}, 0, STATUS_NOT_ENOUGH_DATA},
        {"int32 of 3 bytes", kInt32, {1, 2, 3}, 0, STATUS_NOT_ENOUGH_DATA},
        {"int32 past the end", kInt32, test::words({1}), 8, STATUS_NOT_ENOUGH_DATA},
        {"int32 straddling the end", kInt32, test::words({1}), 2, STATUS_NOT_ENOUGH_DATA},
        {"int64 of 4 bytes", kInt64, test::words({1}), 0, STATUS_NOT_ENOUGH_DATA},
        {"int64 of 7 bytes", kInt64, {1, 2, 3, 4, 5, 6, 7}, 0, STATUS_NOT_ENOUGH_DATA},
        {"string of nothing", kString, {}, 0, STATUS_NOT_ENOUGH_DATA},
        {"string count only", kString, test::words({5}), 0, STATUS_NOT_ENOUGH_DATA},
        {"string shorter than count", kString, str(5, {'a', 'b', 'c', 'd'}), 0,
         STATUS_NOT_ENOUGH_DATA},
        {"string padding missing", kString, str(4, {'a', 'b', 'c', 'd', 0}), 0,
         STATUS_NOT_ENOUGH_DATA},
        {"string count INT32_MAX", kString, str(INT32_MAX, {0, 0, 0, 0}), 0,
         STATUS_NOT_ENOUGH_DATA},
        {"string count -2", kString, str(-2, {0, 0, 0, 0}), 0, STATUS_BAD_VALUE},
        {"string count INT32_MIN", kString, str(INT32_MIN, {}), 0, STATUS_BAD_VALUE},
        {"string without terminator", kString, str(3, {'a', 'b', 'c', 'd'}), 0, STATUS_BAD_VALUE},
        {"string not UTF-8", kString, str(3, {'a', 0xff, 'c', 0}), 0, STATUS_BAD_VALUE},
        {"string past the end", kString, str(0, {0, 0, 0, 0}), 12, STATUS_NOT_ENOUGH_DATA},
        {"binder of 4 bytes", kBinder, test::words({0}), 0, STATUS_NOT_ENOUGH_DATA},
        {"binder of unknown kind", kBinder, test::words({7, 0}), 0, STATUS_BAD_VALUE},
        {"forged binder object", kBinder, test::words({0x42444e52, 0}), 0, STATUS_BAD_VALUE},
        {"forged binder, negative slot", kBinder, test::words({0x42444e52, -1}), 0,
         STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel = quelt_test::parcelFromBytes(c.bytes);
        ASSERT_NE(parcel.get(), nullptr);
        // Setting a position beyond the data succeeds, so in the cases that start past the end it
        // is the read that has to fail.
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), c.position), STATUS_OK);
        binder_status_t status = STATUS_OK;
        switch (c.kind) {
            case kInt32: {
                int32_t value = 42;
                status = AParcel_readInt32(parcel.get(), &value);
                EXPECT_EQ(value, 42);
                break;
            }
            case kInt64: {
                int64_t value = 42;
                status = AParcel_readInt64(parcel.get(), &value);
                EXPECT_EQ(value, 42);
                break;
            }
            case kString: {
                // test::readString reads into a local value and moves it out only on success, so
                // text its allocator took in before a failure does not reach this variable.
                std::optional<std::string> value = "untouched";
                status = test::readString(parcel.get(), &value);
                EXPECT_EQ(value, "untouched");
                break;
            }
            case kBinder: {
                // A non-null marker, so that a read which stores null on failure is noticed too.
                // It points to no binder and is only compared, never used.
                AIBinder* sentinel = reinterpret_cast<AIBinder*>(0x1);
                AIBinder* value = sentinel;
                status = AParcel_readStrongBinder(parcel.get(), &value);
                EXPECT_EQ(value, sentinel);
                break;
            }
        }
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), c.position);
    }
}

TEST(ParcelTest, Positions) {
    Parcel parcel = test::newParcel();
    EXPECT_EQ(AParcel_setDataPosition(parcel.get(), -1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_setDataPosition(parcel.get(), INT32_MIN), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);

    // Writing past the end zero-fills the gap.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 8), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 9), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 12);
    EXPECT_EQ(quelt_test::parcelBytes(parcel.get()), test::words({0, 0, 9}));

    // Writing inside the data overwrites it.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 4), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 5), STATUS_OK);
    EXPECT_EQ(quelt_test::parcelBytes(parcel.get()), test::words({0, 5, 9}));
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 8);

    // A position far past the end is allowed; nothing grows until a write.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), INT32_MAX), STATUS_OK);
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_NOT_ENOUGH_DATA);
    // The four bytes would end beyond INT32_MAX, which an int32 position cannot express, so the
    // write fails and the size stays 12.
    EXPECT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 12);

    // Reset also brings the position back, here from INT32_MAX to 0.
    ASSERT_EQ(AParcel_reset(parcel.get()), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    EXPECT_EQ(AParcel_reset(nullptr), STATUS_UNEXPECTED_NULL);
    AParcel_delete(nullptr);
}

TEST(ParcelTest, BinderReferencesAreHeldUntilResetOrDelete) {
    // Declared before the binder so that it is destroyed after it: the class's destroy callback
    // counts in this state when the last reference goes.
    test::BinderState state;
    Binder binder(AIBinder_new(test::recordingClass(), &state));
    Parcel parcel = test::newParcel();
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder.get()), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), nullptr), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder.get()), STATUS_OK);
    // One reference is the test's own and two are the parcel's, one per write; the null binder
    // takes none.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 3);

    AParcel_setDataPosition(parcel.get(), 4);
    AIBinder* read[3] = {};
    for (AIBinder*& r : read) ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), &r), STATUS_OK);
    EXPECT_EQ(read[0], binder.get());
    EXPECT_EQ(read[1], nullptr);
    EXPECT_EQ(read[2], binder.get());
    // Each read of a binder gives the caller a reference of its own on top of the parcel's two: 3
    // + 2 = 5. The two calls below give them back.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 5);
    AIBinder_decStrong(read[0]);
    AIBinder_decStrong(read[2]);

    // Raw bytes of a parcel holding binders have no meaning.
    uint8_t buffer[4];
    // The four bytes asked for are just the leading int32, yet the call is refused: one binder
    // anywhere in the parcel is enough.
    EXPECT_EQ(AParcel_marshal(parcel.get(), buffer, 0, 4), STATUS_INVALID_OPERATION);

    ASSERT_EQ(AParcel_reset(parcel.get()), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
    EXPECT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_OK);
    // With its binders gone after the reset, the same parcel can be marshalled again.
    EXPECT_EQ(AParcel_marshal(parcel.get(), buffer, 0, 4), STATUS_OK);

    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder.get()), STATUS_OK);
    // This is the owner's reset, which deletes the parcel, unlike AParcel_reset, which empties it
    // and keeps it. Both must drop the references held.
    parcel.reset();
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
    EXPECT_EQ(state.destroyed, 0);
}

// Bytes never turn into a binder reference: neither copied object bytes at another place
// nor bytes written over a real object.
TEST(ParcelTest, BytesNeverBecomeBinders) {
    test::BinderState state;
    Binder binder(AIBinder_new(test::recordingClass(), &state));
    Parcel source = test::newParcel();
    ASSERT_EQ(AParcel_writeStrongBinder(source.get(), binder.get()), STATUS_OK);
    // A binder takes two words, eight bytes, which is why the copy appended below is read at
    // position 8.
    const std::vector<uint8_t> object = test::words({0x42444e52, 0});

    // The same bytes again after the real object.
    ASSERT_EQ(AParcel_unmarshal(source.get(), object.data(), object.size()), STATUS_OK);
    AParcel_setDataPosition(source.get(), 8);
    AIBinder* read = nullptr;
    EXPECT_EQ(AParcel_readStrongBinder(source.get(), &read), STATUS_BAD_VALUE);

    // Bytes written over the real object; the parcel still holds its reference until reset.
    AParcel_setDataPosition(source.get(), 0);
    ASSERT_EQ(AParcel_unmarshal(source.get(), object.data(), object.size()), STATUS_OK);
    AParcel_setDataPosition(source.get(), 0);
    EXPECT_EQ(AParcel_readStrongBinder(source.get(), &read), STATUS_BAD_VALUE);
    EXPECT_EQ(read, nullptr);
    // The test's own reference and the parcel's: overwriting the object released nothing, and the
    // refused reads added nothing.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 2);

    // A partial overwrite counts too.
    Parcel partial = test::newParcel();
    ASSERT_EQ(AParcel_writeStrongBinder(partial.get(), binder.get()), STATUS_OK);
    AParcel_setDataPosition(partial.get(), 4);
    // Only the second word is written; the first stays as the binder write left it, and the object
    // still no longer counts as a binder.
    ASSERT_EQ(AParcel_writeInt32(partial.get(), 0), STATUS_OK);
    AParcel_setDataPosition(partial.get(), 0);
    EXPECT_EQ(AParcel_readStrongBinder(partial.get(), &read), STATUS_BAD_VALUE);

    // A binder written where one was is readable again.
    AParcel_setDataPosition(partial.get(), 0);
    ASSERT_EQ(AParcel_writeStrongBinder(partial.get(), binder.get()), STATUS_OK);
    AParcel_setDataPosition(partial.get(), 0);
    ASSERT_EQ(AParcel_readStrongBinder(partial.get(), &read), STATUS_OK);
    EXPECT_EQ(read, binder.get());
    AIBinder_decStrong(read);
}

TEST(ParcelTest, MarshalAndUnmarshal) {
    Parcel source = test::newParcel();
    ASSERT_EQ(AParcel_writeInt32(source.get(), 17), STATUS_OK);
    ASSERT_EQ(test::writeString(source.get(), "payload"), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt64(source.get(), -3), STATUS_OK);
    const std::vector<uint8_t> bytes = quelt_test::parcelBytes(source.get());
    // The int32 takes 4 bytes, "payload" a count of 4 plus 7 bytes and a nul, and the int64 8, so
    // the total is 24.
    ASSERT_EQ(bytes.size(), 4u + 12u + 8u);

    // Unmarshal appends at the position and moves past the bytes.
    Parcel copy = test::newParcel();
    // A value in front makes the bytes land at position 4, which tells writing at the position
    // from replacing the whole content.
    ASSERT_EQ(AParcel_writeInt32(copy.get(), 99), STATUS_OK);
    ASSERT_EQ(AParcel_unmarshal(copy.get(), bytes.data(), bytes.size()), STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(copy.get()), 4 + static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(AParcel_getDataSize(copy.get()), 4 + static_cast<int32_t>(bytes.size()));
    AParcel_setDataPosition(copy.get(), 4);
    int32_t i = 0;
    std::optional<std::string> s;
    int64_t l = 0;
    ASSERT_EQ(AParcel_readInt32(copy.get(), &i), STATUS_OK);
    ASSERT_EQ(test::readString(copy.get(), &s), STATUS_OK);
    ASSERT_EQ(AParcel_readInt64(copy.get(), &l), STATUS_OK);
    EXPECT_EQ(i, 17);
    EXPECT_EQ(s, "payload");
    EXPECT_EQ(l, -3);

    // Partial marshal and its range checks.
    std::vector<uint8_t> part(4);
    ASSERT_EQ(AParcel_marshal(source.get(), part.data(), 20, 4), STATUS_OK);
    EXPECT_EQ(part, std::vector<uint8_t>(bytes.begin() + 20, bytes.end()));
    // Offset 21 plus 4 is 25, one past the 24 bytes. An offset of 25 is refused even for no bytes,
    // while offset 24 with length 0 ends exactly at the end and is accepted.
    EXPECT_EQ(AParcel_marshal(source.get(), part.data(), 21, 4), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_marshal(source.get(), part.data(), 25, 0), STATUS_BAD_VALUE);
    // In size_t arithmetic SIZE_MAX + 4 wraps round to 3, so a check of the bare sum against 24
    // would let this and the next call through.
    EXPECT_EQ(AParcel_marshal(source.get(), part.data(), SIZE_MAX, 4), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_marshal(source.get(), part.data(), 4, SIZE_MAX), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_marshal(source.get(), part.data(), 24, 0), STATUS_OK);
    EXPECT_EQ(AParcel_marshal(source.get(), nullptr, 0, 4), STATUS_UNEXPECTED_NULL);

    // Unmarshal refuses to outgrow int32 positions, before touching the bytes.
    Parcel big = test::newParcel();
    uint8_t one = 1;
    // Only one byte exists behind the pointer, so the length must be judged before any copying.
    // The cast comes before the addition because INT32_MAX + 1 would overflow in int.
    EXPECT_EQ(AParcel_unmarshal(big.get(), &one, static_cast<size_t>(INT32_MAX) + 1),
              STATUS_BAD_VALUE);
    AParcel_setDataPosition(big.get(), INT32_MAX);
    EXPECT_EQ(AParcel_unmarshal(big.get(), &one, 1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_getDataSize(big.get()), 0);
    // The position is still INT32_MAX, where one byte was just refused with BAD_VALUE, so this
    // status shows that the null pointer is judged before the range.
    EXPECT_EQ(AParcel_unmarshal(big.get(), nullptr, 1), STATUS_UNEXPECTED_NULL);
    AParcel_setDataPosition(big.get(), 0);
    // With length 0 there is nothing to read, so a null pointer is accepted.
    EXPECT_EQ(AParcel_unmarshal(big.get(), nullptr, 0), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(big.get()), 0);
}

TEST(ParcelTest, NullParcelArguments) {
    int32_t i = 0;
    int64_t l = 0;
    AIBinder* b = nullptr;
    EXPECT_EQ(AParcel_writeInt32(nullptr, 1), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeInt64(nullptr, 1), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readInt32(nullptr, &i), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readInt64(nullptr, &l), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeString(nullptr, "a", 1), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readString(nullptr, nullptr, test::optionalStringAllocator),
              STATUS_UNEXPECTED_NULL);
    // A null binder is a legal value to write, so the error here comes from the parcel alone.
    EXPECT_EQ(AParcel_writeStrongBinder(nullptr, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStrongBinder(nullptr, &b), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_setDataPosition(nullptr, 0), STATUS_UNEXPECTED_NULL);
    Parcel parcel = test::newParcel();
    // The parcel is empty, so a read with a valid pointer would report NOT_ENOUGH_DATA; this
    // status shows that the null pointer is judged before the data. The same holds for the null
    // allocator below.
    EXPECT_EQ(AParcel_readInt32(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readString(parcel.get(), nullptr, nullptr), STATUS_UNEXPECTED_NULL);
}

}  // namespace
