// A string whose byte count does not fit the wire's int32 is refused before any of it is
// written, wherever the library writes one.
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <climits>

#include "touch_test_support.h"

#if defined(__SANITIZE_THREAD__)
// Builds one string a single byte too long and sends it through the proxy's string arguments, a
// record and a service's reply, expecting STATUS_BAD_VALUE each time. The same buffer is swapped
// from owner to owner instead of being copied, so the order of the steps matters. This macro marks
// ThreadSanitizer builds, which GCC and Clang announce in different ways, so that the test can
// skip itself there.
#define TOUCH_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOUCH_TEST_TSAN 1
#endif
#endif

namespace touch_test {
namespace {

TEST(HugeString, IsRefusedWithBadValueBeforeAnyByteIsWritten) {
#ifdef TOUCH_TEST_TSAN
    GTEST_SKIP() << "the 2 GiB string needs several times its size in shadow memory";
#endif
    // 2147483647 + 1 bytes. The cast comes before the addition because the sum would overflow an
    // int.
    std::string huge(static_cast<size_t>(INT32_MAX) + 1, 'a');

    ScriptedRemote remote;
    const std::shared_ptr<IQueltTouch> proxy = remote.proxy();
    ASSERT_NE(proxy, nullptr);
    int32_t result = 17;
    EXPECT_EQ(proxy->touchWriteNodeFile(1, 2, huge, &result).getStatus(), STATUS_BAD_VALUE);
    EXPECT_EQ(proxy->touchWriteBtInfo(1, 2, huge, &result).getStatus(), STATUS_BAD_VALUE);
    EXPECT_EQ(proxy->touchWriteNodeFileOneWay(1, 2, huge).getStatus(), STATUS_BAD_VALUE);

    QueltTouchInfo info;
    // From here on the long text belongs to info, and huge no longer holds it.
    info.strValue.swap(huge);
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(info.writeToParcel(parcel.get()), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
    EXPECT_EQ(proxy->touchNotifyClient(1, info, &result).getStatus(), STATUS_BAD_VALUE);
    EXPECT_EQ(result, 17);
    // No transaction may have reached the remote: each proxy call failed while its request was
    // being written.
    EXPECT_EQ(remote.transactions(), 0);

    // A service's string result that long cannot be sent either: the transaction fails.
    const auto service = ndk::SharedRefBase::make<RecordingService>();
    service->respondWith([&](const Call&, int32_t*, std::string* text) {
        // Hands the buffer over to the result, so only the first call after this answers with the
        // long string.
        text->swap(info.strValue);
        return ndk::ScopedAStatus::ok();
    });
    const ndk::SpAIBinder binder = service->asBinder();
    ndk::ScopedAParcel in = ParcelBuilder().i32(1).i32(2).take();
    ndk::ScopedAParcel out(AParcel_create());
    EXPECT_EQ(ABinderHost_Class_getOnTransact(AIBinder_getClass(binder.get()))(binder.get(), 3,
                                                                               in.get(), out.get()),
              STATUS_BAD_VALUE);
    // The OK header is written before the result, so it is still in the reply when the string is
    // refused; the failing status is what tells the caller.
    EXPECT_EQ(parcelBytes(out.get()),
              ParcelBuilder().statusHeader(ndk::ScopedAStatus::ok()).bytes());
}

}  // namespace
}  // namespace touch_test
