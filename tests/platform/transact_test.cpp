// Transactions on local binders: request headers, codes, flags, replies and failures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote.h"
#include "test_util.h"

namespace {

using test::Binder;
using test::BinderState;
using test::Parcel;

// Drives AIBinder_transact and its relatives against binders that live in the test's own process.
// The fixture holds one binder whose class hands each accepted call to the lambda a test puts in
// state_.transact, and state_.transactions counts those calls. A test usually gets a request with
// its header from prepared(), appends arguments, transacts, and wraps the reply in a Parcel that
// frees it. Tests of refused or runtime-answered calls rely on the counter staying unchanged to
// show that the handler was not reached.
class TransactTest : public ::testing::Test {
  protected:
    // Returns a request holding just this binder's interface header, owned by the caller until a
    // transact consumes it or AParcel_delete frees it. EXPECT is used because gtest's ASSERT
    // macros cannot return from a function with a result.
    AParcel* prepared() {
        AParcel* in = nullptr;
        EXPECT_EQ(AIBinder_prepareTransaction(binder_.get(), &in), STATUS_OK);
        return in;
    }

    // Must stay declared before binder_: the binder is built with this address, and members are
    // destroyed in reverse order, so the state outlives it.
    BinderState state_;
    Binder binder_{AIBinder_new(test::recordingClass(), &state_)};
};

TEST_F(TransactTest, CallRunsOnTheCallersThreadAfterTheHeader) {
    const std::thread::id caller = std::this_thread::get_id();
    // Capturing locals by reference works because the lambda runs inside the AIBinder_transact
    // call below, on this same stack.
    state_.transact = [&](AIBinder* b, transaction_code_t code, const AParcel* in, AParcel* out) {
        EXPECT_EQ(b, binder_.get());
        EXPECT_EQ(code, 3u);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        int32_t value = 0;
        // The handler's first read yields the first argument, 21, so the runtime has already moved
        // the position past the header.
        EXPECT_EQ(AParcel_readInt32(in, &value), STATUS_OK);
        EXPECT_EQ(AParcel_writeInt32(out, value * 2), STATUS_OK);
        return test::writeString(out, "done");
    };
    AParcel* in = prepared();
    ASSERT_EQ(AParcel_writeInt32(in, 21), STATUS_OK);
    AParcel* out = nullptr;
    // The vendor flag takes no part in the result; it shows that a permitted flag bit does not
    // disturb an ordinary two-way call.
    ASSERT_EQ(AIBinder_transact(binder_.get(), 3, &in, &out, FLAG_PRIVATE_VENDOR), STATUS_OK);
    // A transact takes the request over and nulls the caller's pointer, which is why no delete
    // follows.
    EXPECT_EQ(in, nullptr);
    Parcel reply(out);
    ASSERT_NE(reply, nullptr);
    // The reply arrives rewound, so it can be read without setting the position first, in the
    // order the handler wrote it: 21 * 2 = 42, then the text.
    EXPECT_EQ(AParcel_getDataPosition(reply.get()), 0);
    int32_t doubled = 0;
    std::optional<std::string> text;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &doubled), STATUS_OK);
    ASSERT_EQ(test::readString(reply.get(), &text), STATUS_OK);
    EXPECT_EQ(doubled, 42);
    EXPECT_EQ(text, "done");
    EXPECT_EQ(state_.transactions, 1);
}

// The ipc layer hands over a request rebuilt from bytes, with its position at the end.
TEST_F(TransactTest, RequestBuiltFromBytesIsReadFromTheStart) {
    AParcel* source = prepared();
    ASSERT_EQ(AParcel_writeInt32(source, 5), STATUS_OK);
    // Copies out the header and the 5, so the parcel they came from can be deleted before the
    // request is rebuilt.
    const std::vector<uint8_t> bytes = quelt_test::parcelBytes(source);
    AParcel_delete(source);

    int32_t seen = 0;
    state_.transact = [&](AIBinder*, transaction_code_t, const AParcel* in, AParcel*) {
        return AParcel_readInt32(in, &seen);
    };
    AParcel* in = AParcel_create();
    // No rewind follows this, so the call passes only if the runtime itself goes back to the start
    // to check the header.
    ASSERT_EQ(AParcel_unmarshal(in, bytes.data(), bytes.size()), STATUS_OK);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(binder_.get(), 1, &in, &out, 0), STATUS_OK);
    AParcel_delete(out);
    EXPECT_EQ(seen, 5);
}

// A served request read where its bytes arrived: the handler reads it from the start, and one
// that writes to it (past its end, or over a binder's place) gets storage of its own, leaving
// the bytes it came in alone. The runtime's checks of the code and flags still apply.
TEST_F(TransactTest, RequestReadInPlaceIsTheRequestsBytes) {
    AParcel* source = prepared();
    ASSERT_EQ(AParcel_writeInt32(source, 5), STATUS_OK);
    const std::vector<uint8_t> bytes = quelt_test::parcelBytes(source);
    AParcel_delete(source);

    BinderState extraState;
    Binder extra(AIBinder_new(test::recordingClass(), &extraState));
    int32_t seen = 0;
    // Each step runs only if those before it succeeded, and the first failure is returned as the
    // status of the transaction.
    state_.transact = [&](AIBinder*, transaction_code_t, const AParcel* in, AParcel* out) {
        binder_status_t st = AParcel_readInt32(in, &seen);
        // Writes to a request are the handler's business; they must not reach the bytes.
        AParcel* writable = const_cast<AParcel*>(in);
        // Reading the 5 left the position at the end of the request, so this 7 is appended rather
        // than written over anything.
        if (st == STATUS_OK) st = AParcel_writeInt32(writable, 7);
        if (st == STATUS_OK) st = AParcel_writeStrongBinder(writable, extra.get());
        // Goes back to the appended 7. If the request was N bytes long, the 7 fills N to N+4 and
        // the binder N+4 to N+12, so size minus 12 is N again.
        if (st == STATUS_OK) st = AParcel_setDataPosition(in, AParcel_getDataSize(in) - 12);
        int32_t appended = 0;
        if (st == STATUS_OK) st = AParcel_readInt32(in, &appended);
        return st == STATUS_OK ? AParcel_writeInt32(out, appended) : st;
    };
    // A copy to compare with afterwards, since the handler's writes must leave the original bytes
    // as they were.
    const std::vector<uint8_t> before = bytes;
    AParcel* out = nullptr;
    ASSERT_EQ(binder_host::transactInPlace(binder_.get(), 1, bytes.data(), bytes.size(), &out, 0),
              STATUS_OK);
    Parcel reply(out);
    int32_t appended = 0;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &appended), STATUS_OK);
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(appended, 7);
    EXPECT_EQ(bytes, before);

    struct Refused {
        transaction_code_t code;
        binder_flags_t flags;
        binder_status_t status;
    };
    // Each row breaks one thing: a refused flag bit with a valid code, then a code one past the
    // call range with no flags.
    const Refused refused[] = {
        {1, 0x1000, STATUS_BAD_VALUE},
        {LAST_CALL_TRANSACTION + 1, 0, STATUS_UNKNOWN_TRANSACTION},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.code);
        // Any non-null address will do here; it is not dereferenced, and only shows that a refused
        // call stores null in the reply variable.
        out = reinterpret_cast<AParcel*>(&appended);
        EXPECT_EQ(binder_host::transactInPlace(binder_.get(), r.code, bytes.data(), bytes.size(),
                                               &out, r.flags),
                  r.status);
        EXPECT_EQ(out, nullptr);
    }
    // Still the one call from above: neither refused request ran the handler.
    EXPECT_EQ(state_.transactions, 1);
}

// Each case spoils one part of a call that would otherwise be accepted, then checks three things:
// the exact status, the request consumed, and the reply variable set to null.
TEST_F(TransactTest, ErrorsConsumeTheRequestAndGiveNoReply) {
    // A second interface, whose binder serves only to produce a header that binder_ must reject.
    AIBinder_Class* otherDescriptor = test::defineRecordingClass("test.platform.IElsewhere");
    BinderState otherState;
    Binder other(AIBinder_new(otherDescriptor, &otherState));
    // How the request of a case is built; the switch below has one branch for each.
    enum Request { kPrepared, kForeignHeader, kNoHeader, kTruncatedHeader, kNullRequest };
    struct Case {
        const char* name;
        bool nullBinder;
        Request request;
        bool nullOut;
        transaction_code_t code;
        binder_flags_t flags;
        binder_status_t expected;
    };
    const Case cases[] = {
        {"null binder", true, kPrepared, false, 1, 0, STATUS_UNEXPECTED_NULL},
        {"null request", false, kNullRequest, false, 1, 0, STATUS_UNEXPECTED_NULL},
        {"null reply variable", false, kPrepared, true, 1, 0, STATUS_UNEXPECTED_NULL},
        {"unknown flag bit", false, kPrepared, false, 1, 0x2, STATUS_BAD_VALUE},
        {"unknown high flag bit", false, kPrepared, false, 1, FLAG_PRIVATE_VENDOR | 0x80000000u,
         STATUS_BAD_VALUE},
        {"code 0", false, kPrepared, false, 0, 0, STATUS_UNKNOWN_TRANSACTION},
        {"first code above the call range", false, kPrepared, false, LAST_CALL_TRANSACTION + 1, 0,
         STATUS_UNKNOWN_TRANSACTION},
        {"unreserved code near the reserved ones", false, kPrepared, false,
         binder_host::kShellCommandTransaction + 1, 0, STATUS_UNKNOWN_TRANSACTION},
        {"largest code", false, kPrepared, false, 0xffffffffu, 0, STATUS_UNKNOWN_TRANSACTION},
        {"header of another interface", false, kForeignHeader, false, 1, 0, STATUS_BAD_TYPE},
        {"no header", false, kNoHeader, false, 1, 0, STATUS_BAD_TYPE},
        {"truncated header", false, kTruncatedHeader, false, 1, 0, STATUS_BAD_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* in = nullptr;
        switch (c.request) {
            case kPrepared:
                in = prepared();
                break;
            case kForeignHeader:
                ASSERT_EQ(AIBinder_prepareTransaction(other.get(), &in), STATUS_OK);
                break;
            case kNoHeader:
                in = AParcel_create();
                // A lone zero word stands where the header should be.
                AParcel_writeInt32(in, 0);
                break;
            case kTruncatedHeader: {
                // With no arguments added, these bytes are the header alone, so dropping the last
                // 4 cuts into the descriptor string and leaves the marker word intact.
                AParcel* full = prepared();
                std::vector<uint8_t> bytes = quelt_test::parcelBytes(full);
                AParcel_delete(full);
                in = AParcel_create();
                AParcel_unmarshal(in, bytes.data(), bytes.size() - 4);
                break;
            }
            // Here the request variable exists but holds null; the call after the loop passes no
            // variable at all.
            case kNullRequest:
                break;
        }
        // A non-null marker, not dereferenced, so that a reply variable left untouched cannot pass
        // for one set to null.
        AParcel* sentinel = reinterpret_cast<AParcel*>(0x1);
        AParcel* out = sentinel;
        EXPECT_EQ(AIBinder_transact(c.nullBinder ? nullptr : binder_.get(), c.code, &in,
                                    c.nullOut ? nullptr : &out, c.flags),
                  c.expected);
        // Holds for failures too, so callers must not delete a request after a failed transact.
        EXPECT_EQ(in, nullptr);
        if (!c.nullOut) {
            EXPECT_EQ(out, nullptr);
        }
    }
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(binder_.get(), 1, nullptr, &out, 0), STATUS_UNEXPECTED_NULL);
    // Every case was turned down before a handler ran, on this binder and on the one that lent its
    // header.
    EXPECT_EQ(state_.transactions, 0);
    EXPECT_EQ(otherState.transactions, 0);
}

// The header names an interface, not a class object: a second copy of the same interface
// (another class object with the same descriptor) speaks to this binder.
TEST_F(TransactTest, HeaderOfTheSameDescriptorFromAnotherClassIsAccepted) {
    AIBinder_Class* copy = test::defineRecordingClass(test::kDescriptor);
    BinderState copyState;
    Binder copyBinder(AIBinder_new(copy, &copyState));
    AParcel* in = nullptr;
    // The header comes from the copy's binder, but the request is then sent to binder_.
    ASSERT_EQ(AIBinder_prepareTransaction(copyBinder.get(), &in), STATUS_OK);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(binder_.get(), 1, &in, &out, 0), STATUS_OK);
    AParcel_delete(out);
    EXPECT_EQ(state_.transactions, 1);
}

TEST_F(TransactTest, CallRangeBoundsReachOnTransact) {
    std::vector<transaction_code_t> seen;
    state_.transact = [&](AIBinder*, transaction_code_t code, const AParcel*, AParcel*) {
        seen.push_back(code);
        return STATUS_OK;
    };
    // Both ends of the range are inclusive; the table of errors above covers the codes just
    // outside, 0 and LAST_CALL_TRANSACTION + 1.
    for (transaction_code_t code : {FIRST_CALL_TRANSACTION, LAST_CALL_TRANSACTION}) {
        // A new request for each code, because the previous transact consumed the last one.
        AParcel* in = prepared();
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(binder_.get(), code, &in, &out, 0), STATUS_OK);
        AParcel_delete(out);
    }
    EXPECT_EQ(seen, (std::vector<transaction_code_t>{1, LAST_CALL_TRANSACTION}));
}

// For these codes the runtime answers or refuses by itself, so the handler count must end at 0.
TEST_F(TransactTest, ReservedCodesAreAnsweredByTheRuntime) {
    struct Case {
        transaction_code_t code;
        binder_status_t expected;
    };
    const Case cases[] = {
        {binder_host::kDescriptorTransaction, STATUS_OK},
        {binder_host::kPingTransaction, STATUS_OK},
        {binder_host::kDumpTransaction, STATUS_INVALID_OPERATION},
        {binder_host::kShellCommandTransaction, STATUS_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        AParcel* in = AParcel_create();  // reserved requests carry no header
        AParcel* out = nullptr;
        ASSERT_EQ(AIBinder_transact(binder_.get(), c.code, &in, &out, 0), c.expected);
        Parcel reply(out);
        // Three outcomes: the descriptor query replies with a string, the ping succeeds with an
        // empty reply, and the two refused codes give no reply.
        if (c.code == binder_host::kDescriptorTransaction) {
            std::optional<std::string> descriptor;
            ASSERT_EQ(test::readString(reply.get(), &descriptor), STATUS_OK);
            EXPECT_EQ(descriptor, test::kDescriptor);
        } else if (c.expected == STATUS_OK) {
            EXPECT_EQ(AParcel_getDataSize(reply.get()), 0);
        } else {
            EXPECT_EQ(reply, nullptr);
        }
    }
    EXPECT_EQ(state_.transactions, 0);
}

TEST_F(TransactTest, OnewayRunsTheCallAndDropsTheReply) {
    // Writes a reply on purpose, so that a null reply variable afterwards means it was dropped,
    // not that there was none.
    state_.transact = [](AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
        return AParcel_writeInt32(out, 1);
    };
    for (binder_flags_t flags :
         {binder_flags_t(FLAG_ONEWAY),
          binder_flags_t(FLAG_ONEWAY | FLAG_PRIVATE_VENDOR | FLAG_CLEAR_BUF)}) {
        AParcel* in = prepared();
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(binder_.get(), 1, &in, &out, flags), STATUS_OK);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(in, nullptr);
    }
    // Read without waiting, so on a local binder a one-way call must have run by the time transact
    // returns.
    EXPECT_EQ(state_.transactions, 2);
}

// A service's exception is data in a successful reply, while a status made from a transaction
// error makes the transact itself fail.
TEST_F(TransactTest, ServiceStatusTravelsInTheReplyUnlessItIsATransactionError) {
    struct Case {
        // A factory rather than a status, so that the handler makes and owns a new one when it
        // runs.
        std::function<AStatus*()> make;
        binder_status_t transactStatus;
        // Compared only when transactStatus is STATUS_OK; otherwise there is no reply to read it
        // from.
        binder_exception_t readException;
    };
    const Case cases[] = {
        {[] { return AStatus_newOk(); }, STATUS_OK, EX_NONE},
        {[] { return AStatus_fromServiceSpecificErrorWithMessage(3, "busy"); }, STATUS_OK,
         EX_SERVICE_SPECIFIC},
        {[] { return AStatus_fromExceptionCode(EX_UNSUPPORTED_OPERATION); }, STATUS_OK,
         EX_UNSUPPORTED_OPERATION},
        {[] { return AStatus_fromStatus(-74); }, -74, EX_NONE},
        {[] { return AStatus_fromStatus(STATUS_BAD_VALUE); }, STATUS_BAD_VALUE, EX_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transactStatus);
        state_.transact = [&](AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
            test::Status status(c.make());
            // The result of writing the header is the handler's result: a status built from -74
            // comes back from here as -74 and becomes the transact's status.
            return AParcel_writeStatusHeader(out, status.get());
        };
        AParcel* in = prepared();
        AParcel* out = nullptr;
        ASSERT_EQ(AIBinder_transact(binder_.get(), 1, &in, &out, 0), c.transactStatus);
        Parcel reply(out);
        if (c.transactStatus != STATUS_OK) {
            EXPECT_EQ(reply, nullptr);
            continue;
        }
        AStatus* raw = nullptr;
        ASSERT_EQ(AParcel_readStatusHeader(reply.get(), &raw), STATUS_OK);
        test::Status read(raw);
        EXPECT_EQ(AStatus_getExceptionCode(read.get()), c.readException);
    }
}

TEST_F(TransactTest, BindersTravelInRequestsAndReplies) {
    BinderState passedState;
    Binder passed(AIBinder_new(test::recordingClass(), &passedState));
    state_.transact = [&](AIBinder*, transaction_code_t, const AParcel* in, AParcel* out) {
        AIBinder* received = nullptr;
        binder_status_t status = AParcel_readStrongBinder(in, &received);
        if (status != STATUS_OK) return status;
        // The same pointer, not a proxy, since sender and receiver share a process.
        EXPECT_EQ(received, passed.get());
        status = AParcel_writeStrongBinder(out, received);
        // Reading gave the handler a strong reference of its own; the reply keeps the binder alive
        // without it.
        AIBinder_decStrong(received);
        return status;
    };
    AParcel* in = prepared();
    ASSERT_EQ(AParcel_writeStrongBinder(in, passed.get()), STATUS_OK);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(binder_.get(), 1, &in, &out, 0), STATUS_OK);
    Parcel reply(out);
    AIBinder* back = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(reply.get(), &back), STATUS_OK);
    EXPECT_EQ(back, passed.get());
    AIBinder_decStrong(back);
    // The reply holds a reference to the binder written in it, so it must go before the count is
    // taken.
    reply.reset();
    // Only the reference owned by `passed` remains; a higher count would mean that the request,
    // the reply or a read leaked one.
    EXPECT_EQ(AIBinder_debugGetRefCount(passed.get()), 1);
}

TEST_F(TransactTest, PrepareTransactionChecks) {
    AParcel* in = nullptr;
    EXPECT_EQ(AIBinder_prepareTransaction(nullptr, &in), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_prepareTransaction(binder_.get(), nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(in, nullptr);
    ASSERT_EQ(AIBinder_prepareTransaction(binder_.get(), &in), STATUS_OK);
    Parcel request(in);
    EXPECT_GT(AParcel_getDataSize(request.get()), 0);
    // The position is left just after the header, so arguments can be appended straight away.
    EXPECT_EQ(AParcel_getDataPosition(request.get()), AParcel_getDataSize(request.get()));
}

// The interface header is a marker word and then the descriptor laid out as a parcel string;
// a class whose descriptor is not UTF-8 cannot write one.
TEST_F(TransactTest, InterfaceHeaderIsTheDescriptorAsAString) {
    Parcel request(prepared());
    ASSERT_NE(request.get(), nullptr);
    const std::vector<uint8_t> header = quelt_test::parcelBytes(request.get());
    // Writes the descriptor on its own through the string helper, giving the bytes expected after
    // the marker.
    Parcel expected = test::newParcel();
    ASSERT_EQ(test::writeString(expected.get(), test::kDescriptor), STATUS_OK);
    const std::vector<uint8_t> descriptor = quelt_test::parcelBytes(expected.get());
    ASSERT_EQ(header.size(), 4 + descriptor.size());
    // Skips the 4-byte marker, whose value is not checked here.
    EXPECT_EQ(std::vector<uint8_t>(header.begin() + 4, header.end()), descriptor);

    BinderState state;
    // The byte 0xff cannot occur in UTF-8. Defining the class and creating the binder still
    // succeed; the failure comes only when a header has to be written.
    Binder notUtf8(AIBinder_new(test::defineRecordingClass("test.platform.\xff"), &state));
    ASSERT_NE(notUtf8.get(), nullptr);
    AParcel* in = nullptr;
    EXPECT_EQ(AIBinder_prepareTransaction(notUtf8.get(), &in), STATUS_BAD_VALUE);
    EXPECT_EQ(in, nullptr);
}

}  // namespace
