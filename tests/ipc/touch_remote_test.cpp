// The touch interface end to end between processes: a proxy on the binder of
// waitForService, calling the service child's implementation.
#include <aidl/vendor/quelt/hardware/touch/BpQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_support.h"
#include "touch_calls.h"

using namespace ipc_test;
namespace touch = aidl::vendor::quelt::hardware::touch;

namespace {

// Starts the service process and connects a proxy to its touch service, then checks values,
// errors, concurrent calls and the death of the service through it. SetUp leaves both the binder
// and the proxy in the fixture, because the tests need the binder itself to watch for death and to
// build a second proxy. Its assertions are fatal, so no test body runs with a null proxy.
class TouchRemoteTest : public ProbeServiceTest {
  protected:
    void SetUp() override {
        serve();  // the probe is published last: once it is there, the touch service is too
        binder_ = ndk::SpAIBinder(AServiceManager_waitForService(kInstance.c_str()));
        ASSERT_NE(binder_.get(), nullptr);
        touch_ = touch::IQueltTouch::fromBinder(binder_);
        ASSERT_NE(touch_, nullptr);
    }

    const std::string kInstance = std::string(touch::IQueltTouch::descriptor) + "/default";
    // Owns the reference that waitForService returned and drops it when the fixture goes.
    ndk::SpAIBinder binder_;
    std::shared_ptr<touch::IQueltTouch> touch_;
};

TEST_F(TouchRemoteTest, NineOperationsThroughTheProxy) {
    EXPECT_TRUE(touch_->isRemote());
    EXPECT_TRUE(AIBinder_isRemote(binder_.get()));
    EXPECT_EQ(touch_->asBinder().get(), binder_.get());

    int32_t result = 0;
    ASSERT_TRUE(touch_->initialize(&result).isOk());
    EXPECT_EQ(result, 7);
    ASSERT_TRUE(touch_->isTouchNodeSupport(3, 4, &result).isOk());
    // The answer is the first argument times 1000 plus the second: 3 * 1000 + 4.
    EXPECT_EQ(result, 3004);

    ASSERT_TRUE(touch_->touchWriteNodeFile(5, 6, "written \xc3\xa9", &result).isOk());
    // "written " takes 8 bytes and the accented letter 2 in UTF-8, so 10 bytes for 9 characters.
    EXPECT_EQ(result, 10);  // bytes, not characters
    std::string text;
    ASSERT_TRUE(touch_->touchReadNodeFile(5, 6, &text).isOk());
    EXPECT_EQ(text, "written \xc3\xa9");
    ASSERT_TRUE(touch_->touchReadNodeFile(1, 2, &text).isOk());
    EXPECT_EQ(text, "node 1/2");

    // A service-specific error travels in the reply; the out-argument keeps its value.
    result = -99;
    ndk::ScopedAStatus failed = touch_->touchWriteNodeFile(-3, 0, "x", &result);
    EXPECT_EQ(failed.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(failed.getServiceSpecificError(), 3);
    EXPECT_STREQ(failed.getMessage(), "negative node");
    EXPECT_EQ(result, -99);

    // A method answering fromStatus(-74) fails the transaction with that status.
    ndk::ScopedAStatus unknown = touch_->touchWriteBtInfo(1, 2, "bt", &result);
    EXPECT_EQ(unknown.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(unknown.getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(result, -99);

    // A one-way call gets no reply that could carry the service's exception, so this error has to
    // arise in the calling process.
    EXPECT_EQ(touch_->touchWriteNodeFileOneWay(8, 9, "").getExceptionCode(), EX_ILLEGAL_ARGUMENT);
    expectLastOperationsWork(touch_.get());
    // A failed ASSERT in the helper returns only from the helper. The helper also makes the first
    // version and hash queries, which the checks after the kill depend on.
    if (HasFatalFailure()) return;

    // The version and hash answers are cached: they come back after the service is gone,
    // calls do not.
    service_->kill(SIGKILL);
    // The death reaches this process some time after the signal, hence the wait before the calls
    // below.
    EXPECT_TRUE(eventually([&] { return !AIBinder_isAlive(binder_.get()); }));
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(touch_->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 2);
    EXPECT_TRUE(touch_->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, touch::IQueltTouch::hash);
    EXPECT_EQ(touch_->initialize(&result).getStatus(), STATUS_DEAD_OBJECT);
}

TEST_F(TouchRemoteTest, ProxiesAreNotSharedButTalkToOneService) {
    std::shared_ptr<touch::IQueltTouch> second = touch::IQueltTouch::fromBinder(binder_);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second.get(), touch_.get());
    int32_t result = 0;
    ASSERT_TRUE(touch_->touchWriteNodeFile(1, 1, "shared", &result).isOk());
    std::string text;
    // The text lives in the service, so what one proxy wrote the other reads.
    ASSERT_TRUE(second->touchReadNodeFile(1, 1, &text).isOk());
    EXPECT_EQ(text, "shared");
}

TEST_F(TouchRemoteTest, SixteenThreadsOnOneProxy) {
    constexpr int kThreads = 16;
    constexpr int kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                int32_t result = 0;
                // As i stays below 1000, each pair of t and i has its own answer (thread 3, call 7
                // gives 3007), and a reply that reached the wrong thread would show.
                if (!touch_->isTouchNodeSupport(t, i, &result).isOk() || result != t * 1000 + i) {
                    ++wrong;
                }
                const std::string data = std::to_string(t) + ":" + std::to_string(i);
                std::string text;
                // Each thread writes under its own t, so no other thread can change the text
                // between this write and the read.
                if (!touch_->touchWriteNodeFile(t, 100000 + i, data, &result).isOk() ||
                    !touch_->touchReadNodeFile(t, 100000 + i, &text).isOk() || text != data) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
