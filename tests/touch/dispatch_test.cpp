// The service side of every transaction code. Most cases hand the request straight to the
// dispatch function, as the runtime does after consuming the interface header, so that the
// reply is visible also when the transaction fails; a few go through AIBinder_transact.
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "touch_test_support.h"

namespace touch_test {
namespace {

// Sends hand-built request parcels to the service side of the touch interface and compares status,
// reply bytes and recorded calls with what is expected. DispatchTest owns a RecordingService and
// its binder; dispatch calls the class's onTransact directly, transact takes the way through the
// runtime. methodCases gives one valid request for each of the codes 1 to 7 with the call it must
// cause, and many tests run over that table. respondWith has to come before the dispatch whose
// answer it sets. The last test uses a NestingService to check data while one call runs inside
// another.
struct Outcome {
    binder_status_t status;
    Bytes reply;
    int32_t requestPosition;  // how far the request was read
};

class DispatchTest : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared, and each of these three is made from
    // the one before it, so the order must stay.
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder binder = service->asBinder();
    AIBinder_Class_onTransact onTransact =
        ABinderHost_Class_getOnTransact(AIBinder_getClass(binder.get()));

    // A null target means the fixture's own binder, so this helper cannot hand a null binder to
    // onTransact; the test that needs one calls onTransact itself. The request's final position is
    // returned to show whether a refusal came before or after any argument was read.
    Outcome dispatch(transaction_code_t code, const Bytes& request, AIBinder* target = nullptr) {
        ndk::ScopedAParcel in = parcelFromBytes(request);
        ndk::ScopedAParcel out(AParcel_create());
        const binder_status_t status =
            onTransact(target != nullptr ? target : binder.get(), code, in.get(), out.get());
        return {status, parcelBytes(out.get()), AParcel_getDataPosition(in.get())};
    }

    // Through the runtime: the request gets the interface header; the reply is null on failure.
    binder_status_t transact(transaction_code_t code, const Bytes& args,
                             ndk::ScopedAParcel* reply) {
        AParcel* in = nullptr;
        EXPECT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
        EXPECT_EQ(AParcel_unmarshal(in, args.data(), args.size()), STATUS_OK);
        AParcel* out = nullptr;
        // The runtime takes over the request parcel here, whether the call succeeds or not, so it
        // is not freed in this function. The reply is handed to the caller's ScopedAParcel, which
        // frees it.
        const binder_status_t status =
            AIBinder_transact(binder.get(), code, &in, &out, FLAG_PRIVATE_VENDOR);
        reply->set(out);
        return status;
    }
};

// A valid request of each touch operation, with the call it must produce.
struct MethodCase {
    transaction_code_t code;
    Bytes request;
    Call call;
    // Tells the tests how to read the reply: a string, an int32, or with hasResult false nothing
    // after the status header.
    bool stringResult = false;
    bool hasResult = true;
};

std::vector<MethodCase> methodCases() {
    QueltTouchInfo info;
    info.strValue = "palm";
    // 1LL << 40 does not fit in 32 bits, so a field that is cut to an int32 on the way arrives as
    // 0 and is noticed.
    info.longValue = 1LL << 40;
    info.intValue1 = 1;
    info.intValue2 = -2;
    info.intValue3 = 3;
    // The request for code 7 is arg1, then a marker that says a record is present, then the record
    // itself. Its recorded call has 0 as arg2, since the operation carries no second number.
    Bytes notify = ParcelBuilder().i32(-9).i32(1).bytes();
    const Bytes record = recordBytes(info);
    notify.insert(notify.end(), record.begin(), record.end());
    return {
        {1, {}, {"initialize"}},
        {2, ParcelBuilder().i32(3).i32(-4).bytes(), {"isTouchNodeSupport", 3, -4}},
        {3, ParcelBuilder().i32(5).i32(6).bytes(), {"touchReadNodeFile", 5, 6}, true},
        {4, ParcelBuilder().i32(7).i32(8).str("on").bytes(), {"touchWriteNodeFile", 7, 8, "on"}},
        {5, ParcelBuilder().i32(9).i32(10).str("").bytes(), {"touchWriteBtInfo", 9, 10, ""}},
        {6,
         ParcelBuilder().i32(11).i32(12).str("x").bytes(),
         {"touchWriteNodeFileOneWay", 11, 12, "x"},
         false,
         false},
        {7, notify, {"touchNotifyClient", -9, 0, {}, info}},
    };
}

void expectCall(const Call& actual, const Call& expected) {
    EXPECT_EQ(actual.method, expected.method);
    EXPECT_EQ(actual.arg1, expected.arg1);
    EXPECT_EQ(actual.arg2, expected.arg2);
    EXPECT_EQ(actual.data, expected.data);
    EXPECT_EQ(actual.info, expected.info);
}

TEST_F(DispatchTest, UnknownCodesAreRefusedUntouched) {
    const Bytes request = ParcelBuilder().i32(1).i32(2).str("abc").bytes();
    // Chosen at the edges: 0 and 8 lie on either side of the operations 1 to 7, and 0xFFFFFD and
    // 0x1000000 on either side of the hash and version codes. The large ones catch a code cut to
    // its low 24 bits: 0x80000001 would turn into 1 and 0xFFFFFFFF into the version code 0xFFFFFF.
    for (const transaction_code_t code : {0u, 8u, 9u, 16u, 0xFFFFFDu, 0x1000000u, 0x1000010u,
                                          0x7FFFFFFFu, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        const Outcome direct = dispatch(code, request);
        EXPECT_EQ(direct.status, STATUS_UNKNOWN_TRANSACTION);
        EXPECT_TRUE(direct.reply.empty());
        // Position 0 means that the code is judged before any argument is read.
        EXPECT_EQ(direct.requestPosition, 0);

        // The runtime answers codes outside the call range itself; either way the caller
        // sees -74 and no reply.
        ndk::ScopedAParcel reply;
        EXPECT_EQ(transact(code, request, &reply), STATUS_UNKNOWN_TRANSACTION);
        EXPECT_EQ(reply.get(), nullptr);
    }
    EXPECT_EQ(service->callCount(), 0u);
}

TEST_F(DispatchTest, EachCodeDecodesItsArgumentsAndRepliesWithTheResult) {
    // One answer serves both kinds of result: operations with an int32 result must reply -31, the
    // one with a string result the text.
    service->respondWith(answerWith(-31, "node\ncontent"));
    for (const MethodCase& c : methodCases()) {
        SCOPED_TRACE(c.code);
        const size_t before = service->callCount();
        const Outcome outcome = dispatch(c.code, c.request);
        ASSERT_EQ(outcome.status, STATUS_OK);
        // Stops here if no call was recorded, because the next line takes the last element of the
        // list.
        ASSERT_EQ(service->callCount(), before + 1);
        expectCall(service->calls().back(), c.call);

        // The reader goes through the reply in order: the status header has to be taken off before
        // the result can be read.
        ReplyReader reply(outcome.reply);
        EXPECT_TRUE(reply.status().isOk());
        if (c.hasResult && c.stringResult) {
            EXPECT_EQ(reply.str(), "node\ncontent");
        }
        if (c.hasResult && !c.stringResult) {
            EXPECT_EQ(reply.i32(), -31);
        }
        // Nothing may follow the result. For code 6, which has none, this shows that the header is
        // the whole reply, although the service was told to answer -31.
        EXPECT_TRUE(reply.atEnd());
    }
}

// Repeats the check through AIBinder_transact, so the interface header is really written and
// consumed before the arguments are decoded.
TEST_F(DispatchTest, TheRuntimeDeliversEachCodeToo) {
    service->respondWith(answerWith(5, "s"));
    for (const MethodCase& c : methodCases()) {
        SCOPED_TRACE(c.code);
        ndk::ScopedAParcel reply;
        ASSERT_EQ(transact(c.code, c.request, &reply), STATUS_OK);
        expectCall(service->calls().back(), c.call);
        ReplyReader reader(std::move(reply));
        EXPECT_TRUE(reader.status().isOk());
        if (c.hasResult && c.stringResult) {
            EXPECT_EQ(reader.str(), "s");
        }
        if (c.hasResult && !c.stringResult) {
            EXPECT_EQ(reader.i32(), 5);
        }
        EXPECT_TRUE(reader.atEnd());
    }
}

TEST_F(DispatchTest, AnUntouchedResultTravelsAsItsInitialValue) {
    // This answer sets no result, so the reply shows what the dispatch code had in its variable
    // before the call: 0 or an empty string, not leftover memory.
    service->respondWith(answerOk());
    for (const MethodCase& c : methodCases()) {
        if (!c.hasResult) continue;
        SCOPED_TRACE(c.code);
        const Outcome outcome = dispatch(c.code, c.request);
        ASSERT_EQ(outcome.status, STATUS_OK);
        ReplyReader reply(outcome.reply);
        EXPECT_TRUE(reply.status().isOk());
        if (c.stringResult) {
            EXPECT_EQ(reply.str(), "");
        }
        if (!c.stringResult) {
            EXPECT_EQ(reply.i32(), 0);
        }
        EXPECT_TRUE(reply.atEnd());
    }
}

TEST_F(DispatchTest, TheOneWayCodeRepliesWithTheHeaderAlone) {
    service->respondWith(answerWith(99));
    const Outcome outcome = dispatch(6, ParcelBuilder().i32(1).i32(2).str("d").bytes());
    ASSERT_EQ(outcome.status, STATUS_OK);
    EXPECT_EQ(outcome.reply, ParcelBuilder().statusHeader(ndk::ScopedAStatus::ok()).bytes());
}

TEST_F(DispatchTest, AnErrorStatusTravelsInTheHeaderWithoutTheResult) {
    // Holds functions that make a status instead of the statuses themselves: ScopedAStatus can be
    // moved but not copied, and a new one is needed for every answer and for every expected reply.
    const std::vector<std::pair<const char*, std::function<ndk::ScopedAStatus()>>> errors = {
        {"service specific",
         [] { return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(17, "busy"); }},
        {"exception", [] { return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT); }},
    };
    for (const auto& [name, make] : errors) {
        // The implementation also fills its result; only the status must travel.
        service->respondWith(answerStatus(make, 123, "ignored"));
        for (const MethodCase& c : methodCases()) {
            SCOPED_TRACE(std::string(name) + " code " + std::to_string(c.code));
            const Outcome outcome = dispatch(c.code, c.request);
            EXPECT_EQ(outcome.status, STATUS_OK);
            // Compares the whole reply, so a result of 123 or "ignored" written after the header
            // would be found. The transaction itself counts as a success, as the error travels
            // inside the reply.
            EXPECT_EQ(outcome.reply, ParcelBuilder().statusHeader(make()).bytes());
        }
    }
}

TEST_F(DispatchTest, ATransactionErrorStatusFailsTheTransaction) {
    // A status carrying a platform code has no header form: the transaction fails with it.
    for (const binder_status_t code : {STATUS_UNKNOWN_TRANSACTION, STATUS_BAD_VALUE}) {
        SCOPED_TRACE(code);
        service->respondWith(answerStatus([code] { return ndk::ScopedAStatus::fromStatus(code); }));
        for (const MethodCase& c : methodCases()) {
            SCOPED_TRACE(c.code);
            const Outcome outcome = dispatch(c.code, c.request);
            EXPECT_EQ(outcome.status, code);
            EXPECT_TRUE(outcome.reply.empty());
        }
    }
}

TEST_F(DispatchTest, UndecodableRequestsAreRefusedWithoutACall) {
    struct Case {
        const char* name;
        transaction_code_t code;
        Bytes request;
        binder_status_t expected;
    };
    // The rows cover arguments that end too early, a null where a value is required, and a record
    // with an impossible size: the size counts its own four bytes, so 3 is too small.
    const std::vector<Case> cases = {
        {"2: one int32", 2, ParcelBuilder().i32(1).bytes(), STATUS_NOT_ENOUGH_DATA},
        {"3: nothing", 3, {}, STATUS_NOT_ENOUGH_DATA},
        {"4: no string", 4, ParcelBuilder().i32(1).i32(2).bytes(), STATUS_NOT_ENOUGH_DATA},
        {"4: null string", 4, ParcelBuilder().i32(1).i32(2).nullStr().bytes(),
         STATUS_UNEXPECTED_NULL},
        {"5: null string", 5, ParcelBuilder().i32(1).i32(2).nullStr().bytes(),
         STATUS_UNEXPECTED_NULL},
        {"6: null string", 6, ParcelBuilder().i32(1).i32(2).nullStr().bytes(),
         STATUS_UNEXPECTED_NULL},
        {"6: truncated string", 6,
         [] {
             Bytes b = ParcelBuilder().i32(1).i32(2).str("abcdefgh").bytes();
             // The string's length still promises eight characters, but the last four bytes of the
             // request are gone, so the decoder must notice that the data runs out.
             b.resize(b.size() - 4);
             return b;
         }(),
         STATUS_NOT_ENOUGH_DATA},
        {"7: no marker", 7, ParcelBuilder().i32(1).bytes(), STATUS_NOT_ENOUGH_DATA},
        {"7: marker 0", 7, ParcelBuilder().i32(1).i32(0).bytes(), STATUS_UNEXPECTED_NULL},
        {"7: marker 0 before a record", 7,
         [] {
             // A complete record follows, yet the marker 0 decides: the argument counts as null
             // and the request is refused without looking further.
             Bytes b = ParcelBuilder().i32(1).i32(0).bytes();
             const Bytes r = recordBytes(QueltTouchInfo{});
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }(),
         STATUS_UNEXPECTED_NULL},
        {"7: marker but no record", 7, ParcelBuilder().i32(1).i32(1).bytes(),
         STATUS_NOT_ENOUGH_DATA},
        {"7: record size 3", 7, ParcelBuilder().i32(1).i32(1).i32(3).bytes(), STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = dispatch(c.code, c.request);
        EXPECT_EQ(outcome.status, c.expected);
        EXPECT_TRUE(outcome.reply.empty());
    }
    EXPECT_EQ(service->callCount(), 0u);
    // Pins the number that callers in other processes see: INT32_MIN + 8, which is -2147483648 +
    // 8.
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, -2147483640);
}

TEST_F(DispatchTest, AnyNonZeroMarkerMeansTheRecordFollows) {
    QueltTouchInfo info;
    info.strValue = "two";
    info.intValue3 = 3;
    // Neither value is 1, so a decoder that compares the marker with 1 instead of testing for zero
    // would refuse both requests.
    for (const int32_t marker : {2, -1}) {
        SCOPED_TRACE(marker);
        Bytes request = ParcelBuilder().i32(4).i32(marker).bytes();
        const Bytes record = recordBytes(info);
        request.insert(request.end(), record.begin(), record.end());
        ASSERT_EQ(dispatch(7, request).status, STATUS_OK);
        expectCall(service->calls().back(), {"touchNotifyClient", 4, 0, {}, info});
    }
}

TEST_F(DispatchTest, TrailingRequestDataIsIgnored) {
    service->respondWith(answerWith(1));
    // Code 2 takes two int32 values. The 3 and the string after them are left over and must
    // neither fail the call nor change its arguments.
    const Outcome outcome = dispatch(2, ParcelBuilder().i32(1).i32(2).i32(3).str("more").bytes());
    EXPECT_EQ(outcome.status, STATUS_OK);
    expectCall(service->calls().back(), {"isTouchNodeSupport", 1, 2});
}

TEST_F(DispatchTest, VersionAndHashAreAnsweredLocally) {
    // The two highest codes of the call range, 0xFFFFFF for the version and 0xFFFFFE for the hash,
    // need no arguments. They are answered without reaching the service, as the call count of 0 at
    // the end shows.
    const Outcome version = dispatch(0xFFFFFF, {});
    ASSERT_EQ(version.status, STATUS_OK);
    EXPECT_EQ(version.reply, ParcelBuilder().statusHeader(ndk::ScopedAStatus::ok()).i32(2).bytes());

    const Outcome hash = dispatch(0xFFFFFE, {});
    ASSERT_EQ(hash.status, STATUS_OK);
    EXPECT_EQ(hash.reply, ParcelBuilder()
                              .statusHeader(ndk::ScopedAStatus::ok())
                              .str("7e3f19c4d05a82b6e1f4097c3ad85e62b1094fd7")
                              .bytes());

    ndk::ScopedAParcel reply;
    ASSERT_EQ(transact(0xFFFFFF, {}, &reply), STATUS_OK);
    ReplyReader reader(std::move(reply));
    EXPECT_TRUE(reader.status().isOk());
    EXPECT_EQ(reader.i32(), 2);
    EXPECT_EQ(service->callCount(), 0u);
}

TEST_F(DispatchTest, ABinderWithoutItsObjectIsRefusedUntouched) {
    const ndk::SpAIBinder bare = newBinderWithoutUserData();
    const ndk::SpAIBinder empty = newBinderWithEmptyInterface();
    // Three ways to have no object: no binder at all, a binder without user data, and one whose
    // user data holds an empty reference. All must end in the same status, not in a null pointer
    // being used.
    const std::vector<std::pair<const char*, AIBinder*>> binders = {
        {"null binder", nullptr}, {"no user data", bare.get()}, {"empty reference", empty.get()}};
    for (const auto& [name, target] : binders) {
        SCOPED_TRACE(name);
        for (const MethodCase& c : methodCases()) {
            SCOPED_TRACE(c.code);
            ndk::ScopedAParcel in = parcelFromBytes(c.request);
            ndk::ScopedAParcel out(AParcel_create());
            EXPECT_EQ(onTransact(target, c.code, in.get(), out.get()), STATUS_UNEXPECTED_NULL);
            // The object is checked before decoding starts: the request is unread and the reply
            // has no bytes, not even a status header.
            EXPECT_EQ(AParcel_getDataPosition(in.get()), 0);
            EXPECT_EQ(AParcel_getDataSize(out.get()), 0);
        }
        // What needs no object is still answered.
        ndk::ScopedAParcel in(AParcel_create());
        ndk::ScopedAParcel out(AParcel_create());
        EXPECT_EQ(onTransact(target, 0xFFFFFF, in.get(), out.get()), STATUS_OK);
        // An unknown code is reported as unknown even without an object, so the code has to be
        // looked at before the object.
        EXPECT_EQ(onTransact(target, 8, in.get(), out.get()), STATUS_UNKNOWN_TRANSACTION);
    }
}

// Runs `inside` once, from within the next touchWriteNodeFile, and keeps what that call's
// data reads afterwards.
class NestingService : public RecordingService {
  public:
    std::function<void()> inside;
    std::string dataAfterInside;

    ndk::ScopedAStatus touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                          int32_t* result) override {
        if (inside) {
            // The function is moved out and the member cleared before it runs, because run()
            // enters this method again on the same object. With inside still set, every nested
            // call would start another one without end. The explicit nullptr is needed as a
            // moved-from std::function is left in an unspecified state.
            const std::function<void()> run = std::move(inside);
            inside = nullptr;
            run();
            // data refers to the string that the dispatch code passed in. Copying it only after
            // the nested call shows whether that call changed it.
            dataAfterInside = data;
        }
        // Recorded after the nested call has returned, so the inner call comes before the outer
        // one in calls().
        return RecordingService::touchWriteNodeFile(arg1, arg2, data, result);
    }
};

// Large data is read into a string the thread keeps from call to call: each call gets exactly
// its own bytes, whatever size came before it, and a call nested in a handler (a call back
// into the process, served on the thread that waits for it) leaves that handler's data alone.
TEST(DispatchKeptDataTest, EachNodeWriteGetsItsOwnDataNestedOrNot) {
    const auto service = ndk::SharedRefBase::make<NestingService>();
    const ndk::SpAIBinder binder = service->asBinder();
    const AIBinder_Class_onTransact onTransact =
        ABinderHost_Class_getOnTransact(AIBinder_getClass(binder.get()));
    auto write = [&](transaction_code_t code, const std::string& text) {
        ndk::ScopedAParcel in = ParcelBuilder().i32(1).i32(2).str(text).take();
        ndk::ScopedAParcel out(AParcel_create());
        return onTransact(binder.get(), code, in.get(), out.get());
    };
    auto pattern = [](size_t size, char seed) {
        std::string text(size, '\0');
        // 7 and 26 have no common factor, so the text runs through all 26 letters before it
        // repeats, and a shifted or swapped piece is noticed. With seed 1 it starts 'b', 'i', 'p',
        // from 1, 8 and 15.
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
        return text;
    };
    const transaction_code_t codes[] = {IQueltTouch::TRANSACTION_touchWriteNodeFile,
                                        IQueltTouch::TRANSACTION_touchWriteBtInfo,
                                        IQueltTouch::TRANSACTION_touchWriteNodeFileOneWay};
    for (transaction_code_t code : codes) {
        // Longer, shorter, longer again, then small data after large.
        for (size_t size : {300000, 70000, 200000, 100}) {
            SCOPED_TRACE(std::to_string(code) + ", " + std::to_string(size) + " bytes");
            const std::string text = pattern(size, static_cast<char>(size % 13));
            ASSERT_EQ(write(code, text), STATUS_OK);
            // Compared with == inside EXPECT_TRUE, as EXPECT_EQ would print both strings on a
            // failure, here up to 300000 characters each.
            EXPECT_TRUE(service->calls().back().data == text) << "the data differs";
        }
    }

    // Different seeds make the two texts differ from the first letter on, 'b' against 'c'. The
    // inner one is also longer, so reading it into the same string would replace all of the outer
    // data.
    const std::string outer = pattern(250000, 1);
    const std::string inner = pattern(260000, 2);
    // Runs during the outer write below, on the same thread, so both calls use the same per-thread
    // string if nothing keeps them apart.
    service->inside = [&] {
        EXPECT_EQ(write(IQueltTouch::TRANSACTION_touchWriteNodeFile, inner), STATUS_OK);
    };
    ASSERT_EQ(write(IQueltTouch::TRANSACTION_touchWriteNodeFile, outer), STATUS_OK);
    EXPECT_TRUE(service->dataAfterInside == outer) << "the nested call overwrote the data";
    const std::vector<Call> calls = service->calls();
    // Guards the index size() - 2 below, which would wrap round to a huge number if fewer than two
    // calls had been recorded.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_TRUE(calls[calls.size() - 2].data == inner);
    EXPECT_TRUE(calls.back().data == outer);
}

}  // namespace
}  // namespace touch_test
