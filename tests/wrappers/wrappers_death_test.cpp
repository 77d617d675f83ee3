/*
 * Checks that the binder wrapper classes abort the process when their ownership rules are broken.
 * The cases are an object deleted before a shared_ptr was made for it, one deleted while a
 * shared_ptr still owns it, and a handle whose pointer changes while it is being released. Each
 * bad act runs in a child process, which must die by SIGABRT with the expected text on stderr.
 */
#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "test_binders.h"

namespace {

using ndk::SharedRefBase;
using ndk::SpAIBinder;

class Plain : public SharedRefBase {};

class WrappersDeathTest : public testing::Test {
  protected:
    // The threadsafe style runs the test binary again for the child, so locks held by other
    // threads at a fork cannot hang it.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WrappersDeathTest, DestroyedWithoutRef) {
    EXPECT_EXIT(delete new Plain, testing::KilledBySignal(SIGABRT),
                "binder_interface_utils:60: SharedRefBase: no ref created during lifetime\n");
}

TEST_F(WrappersDeathTest, DestroyedWhileStillOwned) {
    EXPECT_EXIT(
        {
            std::shared_ptr<Plain> owner = SharedRefBase::make<Plain>();
            delete owner.get();
        },
        testing::KilledBySignal(SIGABRT),
        "binder_interface_utils:64: SharedRefBase: destructed but still able to lock weak_ptr\\. "
        "Is this object double-owned\\?\n");
}

// The binder's destroy callback replaces the pointer in the very handle that is releasing it.
TEST_F(WrappersDeathTest, HandleChangedDuringRelease) {
    EXPECT_EXIT(
        {
            SpAIBinder holder;
            wrappers_test::Lifetime life;
            life.onDestroy = [&holder] { *holder.getR() = wrappers_test::newPlainBinder(); };
            holder.set(wrappers_test::newPlainBinder(&life));
            holder.reset();
        },
        testing::KilledBySignal(SIGABRT), "binder_auto_utils:98: Race detected\\.\n");
}

}  // namespace
