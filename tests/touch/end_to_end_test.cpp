// A client drives every operation through BpQueltTouch on a service's binder in the same
// process: proxy, runtime and dispatch together.
#include <gtest/gtest.h>

#include "touch_test_support.h"

namespace touch_test {
namespace {

// Calls the client object's methods as an application would and checks both ends: what the
// RecordingService recorded and what came back in the status and output arguments. Each call is
// encoded by the proxy, decoded by the dispatch function, answered by the function given to
// respondWith, and returned the same way. The service and its proxy are created anew for each
// test, so call counts start at zero.
class EndToEndTest : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    // fromBinder would hand back the service object itself; build the proxy directly.
    std::shared_ptr<IQueltTouch> client =
        ndk::SharedRefBase::make<BpQueltTouch>(service->asBinder());
};

TEST_F(EndToEndTest, EveryOperationReachesTheServiceAndReturnsItsResult) {
    // Builds the answer from the decoded arguments, so a lost or swapped value changes the result.
    // Only the output that the operation has is non-null, hence the two checks. For
    // touchWriteNodeFile(1, 2, "abc") the sum is 1 + 2 + 3 = 6; for touchNotifyClient(10, info) it
    // is 10 + 1000 = 1010.
    service->respondWith([](const Call& call, int32_t* i, std::string* s) {
        if (i != nullptr)
            *i = call.arg1 + call.arg2 + static_cast<int32_t>(call.data.size()) +
                 call.info.intValue1;
        if (s != nullptr)
            *s = "read " + std::to_string(call.arg1) + "/" + std::to_string(call.arg2);
        return ndk::ScopedAStatus::ok();
    });
    int32_t result = 0;
    std::string text;
    QueltTouchInfo info;
    info.strValue = "finger";
    // Larger than an int32 can hold, so the comparison of the recorded info also covers the full
    // 64-bit width.
    info.longValue = 123456789012LL;
    info.intValue1 = 1000;
    info.intValue2 = 2;
    info.intValue3 = 3;

    EXPECT_TRUE(client->initialize(&result).isOk());
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(client->isTouchNodeSupport(4, 5, &result).isOk());
    EXPECT_EQ(result, 9);
    EXPECT_TRUE(client->touchReadNodeFile(6, 7, &text).isOk());
    EXPECT_EQ(text, "read 6/7");
    EXPECT_TRUE(client->touchWriteNodeFile(1, 2, "abc", &result).isOk());
    EXPECT_EQ(result, 6);
    EXPECT_TRUE(client->touchWriteBtInfo(1, 1, "", &result).isOk());
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(client->touchWriteNodeFileOneWay(8, 9, "xyz").isOk());
    EXPECT_TRUE(client->touchNotifyClient(10, info, &result).isOk());
    EXPECT_EQ(result, 1010);

    // The one-way call returns no result, so its arguments can only be checked in the recording;
    // it was the sixth call, index 5.
    const std::vector<Call> calls = service->calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[5].method, "touchWriteNodeFileOneWay");
    EXPECT_EQ(calls[5].data, "xyz");
    EXPECT_EQ(calls[6].info, info);
}

TEST_F(EndToEndTest, VersionAndHashComeFromTheServiceLibraryWithoutACall) {
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(client->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(client->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(version, 2);
    EXPECT_EQ(hash, IQueltTouch::hash);
    EXPECT_EQ(service->callCount(), 0u);
}

TEST_F(EndToEndTest, TheServicesErrorsReachTheClient) {
    // The service also fills in 55, but a failed status travels without a result, so the client's
    // variable must keep its 1.
    service->respondWith(answerStatus(
        [] { return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-3, "no panel"); },
        55));
    int32_t result = 1;
    const ndk::ScopedAStatus failed = client->isTouchNodeSupport(1, 2, &result);
    EXPECT_EQ(failed.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(failed.getServiceSpecificError(), -3);
    EXPECT_STREQ(failed.getMessage(), "no panel");
    EXPECT_EQ(result, 1);

    // The service's error comes back from this call too, so the proxy waits for the reply header
    // despite the method's name.
    const ndk::ScopedAStatus oneWay = client->touchWriteNodeFileOneWay(1, 2, "x");
    EXPECT_EQ(oneWay.getServiceSpecificError(), -3);

    // A platform code answered by the service fails the transaction with it.
    service->respondWith(
        answerStatus([] { return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION); }));
    const ndk::ScopedAStatus unknown = client->initialize(&result);
    EXPECT_EQ(unknown.getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace touch_test
