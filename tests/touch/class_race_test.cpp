// The binder class is defined once per process, also when the first service binder and the
// first fromBinder race for it. Its own executable, so that the class is not yet defined when
// the test starts.
#include <gtest/gtest.h>

#include <thread>

#include "touch_test_support.h"

namespace touch_test {
namespace {

TEST(BinderClass, IsDefinedOnceWhenCreateBinderAndFromBinderRace) {
    constexpr int kPairs = 8;
    std::vector<std::shared_ptr<RecordingService>> services;
    for (int i = 0; i < kPairs; ++i)
        services.push_back(ndk::SharedRefBase::make<RecordingService>());
    std::vector<ndk::SpAIBinder> binders(kPairs);

    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPairs; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < 2 * kPairs) std::this_thread::yield();
            binders[i] = services[i]->asBinder();
        });
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < 2 * kPairs) std::this_thread::yield();
            // Defines the class first if it is not yet, before looking at the (absent) binder.
            EXPECT_EQ(IQueltTouch::fromBinder(ndk::SpAIBinder()), nullptr);
        });
    }
    for (std::thread& t : threads) t.join();

    // A second definition would give binders of another class object, which fromBinder
    // would take for foreign and wrap in a proxy.
    const AIBinder_Class* clazz = AIBinder_getClass(binders[0].get());
    ASSERT_NE(clazz, nullptr);
    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(AIBinder_getClass(binders[i].get()), clazz);
        EXPECT_EQ(IQueltTouch::fromBinder(binders[i]).get(), services[i].get());
    }
}

}  // namespace
}  // namespace touch_test
