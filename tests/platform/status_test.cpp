// Status objects and the status header of replies.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using test::Parcel;
using test::Status;

// Checks how status objects are built, owned and described, and how they travel as a header at the
// front of a reply. One table of makers and expected fields drives both the constructor test and
// the round trip through a parcel, so a new row is checked in both places unless it is a
// transaction failure. The remaining tests build their own inputs for what the table can't
// express: deletion order, exact bytes, replaced characters, malformed input and null arguments.
// Statuses and parcels are held by owning pointers, except where a test deletes by hand.
struct StatusCase {
    const char* name;
    // A maker instead of a finished status, because each test that walks the table owns and
    // deletes what it gets.
    std::function<AStatus*()> make;
    bool ok;
    binder_exception_t exception;
    int32_t serviceSpecific;
    // Stays 0 (STATUS_OK) for ordinary exceptions and service-specific errors; a nonzero value
    // goes only with EX_TRANSACTION_FAILED. The round trip doesn't compare it.
    binder_status_t transactionStatus;
    // Empty stands for no message, a null message and a dropped one alike: the getter is expected
    // to give an empty string in all three cases, not null.
    std::string message;
};

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid and the tests can run in any order.
const std::vector<StatusCase>& statusCases() {
    static const std::vector<StatusCase> cases = {
        {"newOk", [] { return AStatus_newOk(); }, true, EX_NONE, 0, STATUS_OK, ""},
        {"EX_NONE", [] { return AStatus_fromExceptionCode(EX_NONE); }, true, EX_NONE, 0, 0, ""},
        {"EX_NONE drops a message",
         [] { return AStatus_fromExceptionCodeWithMessage(EX_NONE, "dropped"); }, true, EX_NONE, 0,
         0, ""},
        {"exception", [] { return AStatus_fromExceptionCode(EX_ILLEGAL_ARGUMENT); }, false,
         EX_ILLEGAL_ARGUMENT, 0, 0, ""},
        {"exception with message",
         [] { return AStatus_fromExceptionCodeWithMessage(EX_SECURITY, "denied"); }, false,
         EX_SECURITY, 0, 0, "denied"},
        {"null message",
         [] { return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, nullptr); }, false,
         EX_ILLEGAL_STATE, 0, 0, ""},
        {"service-specific", [] { return AStatus_fromServiceSpecificError(7); }, false,
         EX_SERVICE_SPECIFIC, 7, 0, ""},
        {"service-specific with message",
         [] { return AStatus_fromServiceSpecificErrorWithMessage(-2, "busy"); }, false,
         EX_SERVICE_SPECIFIC, -2, 0, "busy"},
        {"fromStatus ok", [] { return AStatus_fromStatus(STATUS_OK); }, true, EX_NONE, 0, 0, ""},
        {"fromStatus error", [] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); }, false,
         EX_TRANSACTION_FAILED, 0, STATUS_UNKNOWN_TRANSACTION, ""},
        {"fromStatus unexpected null", [] { return AStatus_fromStatus(STATUS_UNEXPECTED_NULL); },
         false, EX_TRANSACTION_FAILED, 0, STATUS_UNEXPECTED_NULL, ""},
        {"transaction failure without a code",
         [] { return AStatus_fromExceptionCode(EX_TRANSACTION_FAILED); }, false,
         EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, ""},
    };
    return cases;
}

TEST(StatusTest, ConstructorsSetEveryField) {
    for (const StatusCase& c : statusCases()) {
        SCOPED_TRACE(c.name);
        Status status(c.make());
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(AStatus_isOk(status.get()), c.ok);
        EXPECT_EQ(AStatus_getExceptionCode(status.get()), c.exception);
        EXPECT_EQ(AStatus_getServiceSpecificError(status.get()), c.serviceSpecific);
        EXPECT_EQ(AStatus_getStatus(status.get()), c.transactionStatus);
        EXPECT_EQ(std::string(AStatus_getMessage(status.get())), c.message);
    }
}

// However ok statuses are made, each stays whole until its own deletion, whatever happens to
// the others (the sanitizer build reports a use after free).
TEST(StatusTest, OkStatusesAreIndependentOfEachOther) {
    // Raw pointers, since the loop below has to choose the moment of each deletion.
    std::vector<AStatus*> oks = {AStatus_newOk(), AStatus_fromStatus(STATUS_OK),
                                 AStatus_fromExceptionCode(EX_NONE),
                                 AStatus_fromExceptionCodeWithMessage(EX_NONE, "ignored")};
    // Deletes from the front and rechecks the ones still alive: after the first deletion three are
    // checked, then two, then one, then none.
    for (size_t i = 0; i < oks.size(); ++i) {
        AStatus_delete(oks[i]);
        for (size_t j = i + 1; j < oks.size(); ++j) {
            SCOPED_TRACE(j);
            EXPECT_TRUE(AStatus_isOk(oks[j]));
            EXPECT_EQ(AStatus_getStatus(oks[j]), STATUS_OK);
            EXPECT_STREQ(AStatus_getMessage(oks[j]), "");
            const char* description = AStatus_getDescription(oks[j]);
            ASSERT_NE(description, nullptr);
            AStatus_deleteDescription(description);
        }
    }
}

TEST(StatusTest, MessageIsCopied) {
    char message[] = "original";
    Status status(AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, message));
    // The caller's buffer now reads "Xriginal", so a status that had kept the pointer would show
    // the change.
    message[0] = 'X';
    EXPECT_STREQ(AStatus_getMessage(status.get()), "original");
}

TEST(StatusTest, DescriptionNamesEveryField) {
    // The parts are searched for as substrings, which leaves their order and the text between them
    // free. The exception -1234 has no name, so its number must appear.
    struct Case {
        std::function<AStatus*()> make;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {[] { return AStatus_newOk(); }, {"EX_NONE"}},
        {[] { return AStatus_fromServiceSpecificErrorWithMessage(42, "node busy"); },
         {"EX_SERVICE_SPECIFIC", "-8", "42", "node busy"}},
        {[] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); },
         {"EX_TRANSACTION_FAILED", "STATUS_UNKNOWN_TRANSACTION", "-74"}},
        {[] { return AStatus_fromExceptionCodeWithMessage(EX_SECURITY, "no access"); },
         {"EX_SECURITY", "no access"}},
        {[] { return AStatus_fromExceptionCode(-1234); }, {"-1234"}},
    };
    for (const Case& c : cases) {
        Status status(c.make());
        const char* description = AStatus_getDescription(status.get());
        ASSERT_NE(description, nullptr);
        // Copied before the description is deleted, because the trace and the searches below still
        // need the text.
        const std::string text = description;
        AStatus_deleteDescription(description);
        SCOPED_TRACE(text);
        for (const std::string& part : c.parts) EXPECT_NE(text.find(part), std::string::npos);
    }
    // Deleting null must do nothing, for descriptions and for statuses.
    AStatus_deleteDescription(nullptr);
    AStatus_delete(nullptr);
}

TEST(StatusHeaderTest, RoundTripsEveryKindOfStatus) {
    for (const StatusCase& c : statusCases()) {
        if (c.exception == EX_TRANSACTION_FAILED) continue;  // never written; see below
        SCOPED_TRACE(c.name);
        Status written(c.make());
        Parcel parcel = test::newParcel();
        // The leading 99 puts the header at offset 4 instead of 0, and the 77 written after it
        // shows whether the reader stops exactly at the header's end. Reading a word too few or
        // too many would make the last check see something else.
        ASSERT_EQ(AParcel_writeInt32(parcel.get(), 99), STATUS_OK);
        ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), written.get()), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(parcel.get(), 77), STATUS_OK);
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 4), STATUS_OK);
        AStatus* raw = nullptr;
        ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), &raw), STATUS_OK);
        // Takes ownership only after the read has succeeded and set the pointer.
        Status read(raw);
        EXPECT_EQ(AStatus_isOk(read.get()), c.ok);
        EXPECT_EQ(AStatus_getExceptionCode(read.get()), c.exception);
        EXPECT_EQ(AStatus_getServiceSpecificError(read.get()), c.serviceSpecific);
        EXPECT_EQ(std::string(AStatus_getMessage(read.get())), c.message);
        int32_t after = 0;
        ASSERT_EQ(AParcel_readInt32(parcel.get(), &after), STATUS_OK);
        EXPECT_EQ(after, 77);
    }
}

TEST(StatusHeaderTest, OkHeaderIsOneZeroWord) {
    Status ok(AStatus_newOk());
    Parcel parcel = test::newParcel();
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), ok.get()), STATUS_OK);
    // Compares the whole parcel, so an ok status is exactly four zero bytes with no message or
    // code behind them.
    EXPECT_EQ(quelt_test::parcelBytes(parcel.get()), test::words({0}));
}

TEST(StatusHeaderTest, InvalidUtf8InMessageIsReplacedNotRefused) {
    // The literal is split because a hex escape takes in every hex digit that follows, and the b
    // would become part of \xff. The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte
    // sequence that the end of the string cuts short. Each becomes one question mark, giving
    // "a?b?".
    Status status(AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                       "a\xff"
                                                       "b\xc3"));
    Parcel parcel = test::newParcel();
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), STATUS_OK);
    // Writing left the position at the end, so go back to the header's start.
    AParcel_setDataPosition(parcel.get(), 0);
    AStatus* raw = nullptr;
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), &raw), STATUS_OK);
    Status read(raw);
    EXPECT_STREQ(AStatus_getMessage(read.get()), "a?b?");
}

// A status carrying a transaction error is not a reply: the transaction itself fails with it.
TEST(StatusHeaderTest, TransactionErrorIsReturnedNotWritten) {
    struct Case {
        std::function<AStatus*()> make;
        binder_status_t expected;
    };
    // The last row has no transaction code of its own and falls back to STATUS_FAILED_TRANSACTION.
    const Case cases[] = {
        {[] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); }, -74},
        {[] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); }, STATUS_DEAD_OBJECT},
        {[] { return AStatus_fromStatus(STATUS_BAD_VALUE); }, STATUS_BAD_VALUE},
        {[] { return AStatus_fromExceptionCode(EX_TRANSACTION_FAILED); },
         STATUS_FAILED_TRANSACTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Status status(c.make());
        Parcel parcel = test::newParcel();
        EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), c.expected);
        // Size and position both stay 0: the error must be found before the first word is written,
        // or half a header would remain.
        EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    }
}

TEST(StatusHeaderTest, MalformedHeadersAreErrors) {
    // Lays out the exception word, the message count and then the body exactly as given. It adds
    // no terminator or padding and doesn't check the count against the body, so a row can make
    // them disagree.
    auto withString = [](int32_t exception, int32_t count, std::vector<uint8_t> body) {
        std::vector<uint8_t> bytes = test::words({exception, count});
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        binder_status_t expected;
    };
    // Each row breaks one step of the read. With count 3 and body "abcd", the byte where the
    // terminator belongs is 'd'. INT32_MAX plus a terminator would overflow 32 bits, so that
    // length needs care. In the not UTF-8 row, 0x28 can't continue the sequence 0xc3 opens. The
    // last row has a complete message, but the data ends where the service-specific code should
    // follow.
    const Case cases[] = {
        {"empty", {}, STATUS_NOT_ENOUGH_DATA},
        {"short exception word", {0, 0}, STATUS_NOT_ENOUGH_DATA},
        {"transaction failure on the wire", test::words({EX_TRANSACTION_FAILED, -1}),
         STATUS_BAD_VALUE},
        {"exception without message", test::words({EX_ILLEGAL_STATE}), STATUS_NOT_ENOUGH_DATA},
        {"message count below -1", test::words({EX_ILLEGAL_STATE, -7}), STATUS_BAD_VALUE},
        {"message longer than the data", withString(EX_ILLEGAL_STATE, 100, {'a', 'b', 0, 0}),
         STATUS_NOT_ENOUGH_DATA},
        {"message of INT32_MAX bytes", withString(EX_ILLEGAL_STATE, INT32_MAX, {'a', 0, 0, 0}),
         STATUS_NOT_ENOUGH_DATA},
        {"message without terminator", withString(EX_ILLEGAL_STATE, 3, {'a', 'b', 'c', 'd'}),
         STATUS_BAD_VALUE},
        {"message not UTF-8", withString(EX_ILLEGAL_STATE, 2, {0xc3, 0x28, 0, 0}),
         STATUS_BAD_VALUE},
        {"service-specific without code", withString(EX_SERVICE_SPECIFIC, 1, {'x', 0, 0, 0}),
         STATUS_NOT_ENOUGH_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel = test::newParcel();
        // A word in front makes the header start at 4, so a failed read that went back to 0
        // instead of to its own start would be noticed.
        ASSERT_EQ(AParcel_writeInt32(parcel.get(), 5), STATUS_OK);
        ASSERT_EQ(AParcel_unmarshal(parcel.get(), c.bytes.data(), c.bytes.size()), STATUS_OK);
        AParcel_setDataPosition(parcel.get(), 4);
        // A marker that is compared but never dereferenced. Starting from null couldn't tell an
        // untouched output from one that was cleared.
        AStatus* sentinel = reinterpret_cast<AStatus*>(0x1);
        AStatus* out = sentinel;
        EXPECT_EQ(AParcel_readStatusHeader(parcel.get(), &out), c.expected);
        EXPECT_EQ(out, sentinel);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);
    }
}

TEST(StatusHeaderTest, NullArguments) {
    // Each call below passes one null beside a valid argument, so the result can only come from
    // that null.
    Status ok(AStatus_newOk());
    Parcel parcel = test::newParcel();
    AStatus* out = nullptr;
    EXPECT_EQ(AParcel_writeStatusHeader(nullptr, ok.get()), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStatusHeader(nullptr, &out), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStatusHeader(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
}

}  // namespace
