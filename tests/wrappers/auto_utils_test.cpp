/*
 * Checks the owning handles for binders, statuses, parcels, weak references, death recipients and
 * file descriptors by watching the resource behind each one. The SpAIBinder tests read two
 * signals: the strong count reported by the runtime, and the destroyed counter of a Lifetime given
 * to newPlainBinder, which has to outlive the binder that reports to it. ScopedAStatus is checked
 * through a table of factories and a round trip in a parcel. A typed suite then runs one ownership
 * scenario over five traits structs, and descriptors and weak references get further tests for
 * closing and promotion.
 */
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <utility>

#include "test_binders.h"

namespace {

using ndk::ScopedAIBinder_DeathRecipient;
using ndk::ScopedAIBinder_Weak;
using ndk::ScopedAParcel;
using ndk::ScopedAStatus;
using ndk::ScopedFileDescriptor;
using ndk::SpAIBinder;
using wrappers_test::Lifetime;
using wrappers_test::newPlainBinder;

// Reads the strong count without changing it, since get() only lends the pointer. A test can
// therefore compare the result with the exact number of handles alive.
int32_t refs(const SpAIBinder& binder) {
    return AIBinder_debugGetRefCount(binder.get());
}

TEST(SpAIBinderTest, AdoptsWithoutIncrementAndReleasesOnDestruction) {
    Lifetime life;
    {
        SpAIBinder binder(newPlainBinder(&life));
        // The constructor adopts the reference that newPlainBinder hands over. An extra increment
        // would show as 2 here, and the binder would then survive the scope.
        EXPECT_EQ(refs(binder), 1);
    }
    EXPECT_EQ(life.destroyed, 1);

    SpAIBinder empty;
    EXPECT_EQ(empty.get(), nullptr);
}

TEST(SpAIBinderTest, CopyTakesItsOwnReference) {
    Lifetime life;
    SpAIBinder original(newPlainBinder(&life));
    {
        SpAIBinder copy(original);
        EXPECT_EQ(copy.get(), original.get());
        EXPECT_EQ(refs(original), 2);

        SpAIBinder assigned;
        assigned = original;
        // original, copy and assigned hold one reference each. Leaving the scope drops the last
        // two, so the count goes from 3 back to 1.
        EXPECT_EQ(refs(original), 3);
    }
    EXPECT_EQ(refs(original), 1);
    EXPECT_EQ(life.destroyed, 0);

    const SpAIBinder empty;
    SpAIBinder copyOfEmpty(empty);
    EXPECT_EQ(copyOfEmpty.get(), nullptr);
}

TEST(SpAIBinderTest, CopyAssignmentReleasesThePreviousBinder) {
    Lifetime oldLife;
    Lifetime newLife;
    SpAIBinder target(newPlainBinder(&oldLife));
    SpAIBinder source(newPlainBinder(&newLife));

    // target is the only owner of the old binder, so the assignment itself has to destroy it, long
    // before either handle goes out of scope.
    target = source;
    EXPECT_EQ(oldLife.destroyed, 1);
    EXPECT_EQ(target.get(), source.get());
    EXPECT_EQ(refs(source), 2);

    const SpAIBinder& self = target;
    target = self;
    // Self-assignment leaves the two references of target and source. An increment without its
    // decrement would show as 3, the reverse as 1.
    EXPECT_EQ(refs(source), 2);
    EXPECT_EQ(newLife.destroyed, 0);
}

TEST(SpAIBinderTest, MoveTransfersTheReference) {
    Lifetime life;
    SpAIBinder source(newPlainBinder(&life));
    // Holds no reference; it is kept to check identity once source has been emptied.
    AIBinder* raw = source.get();

    SpAIBinder moved(std::move(source));
    EXPECT_EQ(source.get(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(refs(moved), 1);

    Lifetime otherLife;
    SpAIBinder target(newPlainBinder(&otherLife));
    // Move assignment releases what target held, then takes the pointer over without an increment,
    // so the count is still 1.
    target = std::move(moved);
    EXPECT_EQ(otherLife.destroyed, 1);
    EXPECT_EQ(target.get(), raw);
    EXPECT_EQ(refs(target), 1);

    // target is the sole owner here, so a self-move that released before transferring would
    // destroy the binder and raise life.destroyed to 1.
    SpAIBinder& alias = target;
    target = std::move(alias);
    EXPECT_EQ(target.get(), raw);
    EXPECT_EQ(life.destroyed, 0);
}

TEST(SpAIBinderTest, SetReleaseAndGetR) {
    Lifetime first;
    Lifetime second;
    SpAIBinder binder(newPlainBinder(&first));

    // set adopts just as the constructor does: the first binder loses its only reference and the
    // second keeps a count of 1.
    binder.set(newPlainBinder(&second));
    EXPECT_EQ(first.destroyed, 1);
    EXPECT_EQ(refs(binder), 1);

    // The reference now belongs to the caller. The binder lives on with its count of 1 and would
    // leak if it were not put back through getR below.
    AIBinder* released = binder.release();
    EXPECT_EQ(binder.get(), nullptr);
    EXPECT_EQ(second.destroyed, 0);
    EXPECT_EQ(AIBinder_debugGetRefCount(released), 1);

    *binder.getR() = released;
    // Writing through getR stores the pointer without touching the count, so the reset that
    // follows drops the last reference.
    EXPECT_EQ(binder.get(), released);
    binder.reset();
    EXPECT_EQ(second.destroyed, 1);
    binder.set(nullptr);
    EXPECT_EQ(binder.get(), nullptr);
}

// A destroy callback that releases other references must not trip the consistency check:
// only a change of the handle being released is a race.
TEST(SpAIBinderTest, ReleaseMayReenterOtherHandles) {
    Lifetime innerLife;
    SpAIBinder inner(newPlainBinder(&innerLife));
    Lifetime outerLife;
    // The callback runs while outer.reset() is still in progress. It captures inner by reference,
    // so inner is declared before outer and outlives it.
    outerLife.onDestroy = [&inner] { inner.reset(); };

    SpAIBinder outer(newPlainBinder(&outerLife));
    outer.reset();
    EXPECT_EQ(outerLife.destroyed, 1);
    EXPECT_EQ(innerLife.destroyed, 1);
}

TEST(SpAIBinderTest, ComparesByPointer) {
    SpAIBinder a(newPlainBinder());
    SpAIBinder b(newPlainBinder());
    SpAIBinder aCopy(a);
    // Two allocations have no fixed address order, so the pair is sorted first and the ordering
    // checks below hold whichever binder comes lower.
    const SpAIBinder& lo = a.get() < b.get() ? a : b;
    const SpAIBinder& hi = a.get() < b.get() ? b : a;

    EXPECT_TRUE(a == aCopy);
    EXPECT_FALSE(a != aCopy);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(lo < hi);
    EXPECT_TRUE(hi > lo);
    EXPECT_TRUE(lo <= hi && lo <= lo);
    EXPECT_TRUE(hi >= lo && hi >= hi);
    EXPECT_FALSE(hi < lo);
    EXPECT_TRUE(SpAIBinder() < lo);
}

TEST(ScopedAStatusTest, FactoriesAndAccessors) {
    // One factory call and what the accessors must return for it. make is a plain function
    // pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        const char* name;
        ScopedAStatus (*make)();
        bool ok;
        binder_exception_t exception;
        int32_t serviceSpecific;
        binder_status_t status;
        std::string message;
    };
    // A transport status is reported as EX_TRANSACTION_FAILED with the status kept, while an
    // exception leaves getStatus() at STATUS_OK: fromServiceSpecificError(42) reads as
    // EX_SERVICE_SPECIFIC, 42, STATUS_OK. STATUS_OK and EX_NONE both give plain success.
    const Case cases[] = {
        {"ok", [] { return ScopedAStatus::ok(); }, true, EX_NONE, 0, STATUS_OK, ""},
        {"fromStatus(OK)", [] { return ScopedAStatus::fromStatus(STATUS_OK); }, true, EX_NONE, 0,
         STATUS_OK, ""},
        {"fromStatus(-74)", [] { return ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION); },
         false, EX_TRANSACTION_FAILED, 0, STATUS_UNKNOWN_TRANSACTION, ""},
        {"fromStatus(UNEXPECTED_NULL)",
         [] { return ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL); }, false,
         EX_TRANSACTION_FAILED, 0, STATUS_UNEXPECTED_NULL, ""},
        {"fromExceptionCode", [] { return ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT); },
         false, EX_ILLEGAL_ARGUMENT, 0, STATUS_OK, ""},
        {"fromExceptionCode(NONE)", [] { return ScopedAStatus::fromExceptionCode(EX_NONE); }, true,
         EX_NONE, 0, STATUS_OK, ""},
        {"fromExceptionCodeWithMessage",
         [] { return ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, "not allowed"); },
         false, EX_SECURITY, 0, STATUS_OK, "not allowed"},
        {"fromServiceSpecificError", [] { return ScopedAStatus::fromServiceSpecificError(42); },
         false, EX_SERVICE_SPECIFIC, 42, STATUS_OK, ""},
        {"fromServiceSpecificErrorWithMessage",
         [] { return ScopedAStatus::fromServiceSpecificErrorWithMessage(-7, "node busy"); }, false,
         EX_SERVICE_SPECIFIC, -7, STATUS_OK, "node busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedAStatus status = c.make();
        // Even a successful status owns an object, because a null handle reads as a failure.
        ASSERT_NE(status.get(), nullptr);
        EXPECT_EQ(status.isOk(), c.ok);
        EXPECT_EQ(status.getExceptionCode(), c.exception);
        EXPECT_EQ(status.getServiceSpecificError(), c.serviceSpecific);
        EXPECT_EQ(status.getStatus(), c.status);
        EXPECT_EQ(std::string(status.getMessage()), c.message);
        const std::string description = status.getDescription();
        EXPECT_FALSE(description.empty());
        // An empty message would be found in any description, so the search only means something
        // when there is a message.
        if (!c.message.empty()) {
            EXPECT_NE(description.find(c.message), std::string::npos);
        }
    }
}

TEST(ScopedAStatusTest, EmptyHandleReadsAsFailure) {
    // Without a status behind it the handle must not pass for success. The message is still a
    // valid empty string, not a null pointer, so callers can print it.
    const ScopedAStatus empty;
    EXPECT_FALSE(empty.isOk());
    EXPECT_EQ(empty.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(empty.getServiceSpecificError(), 0);
    EXPECT_EQ(empty.getStatus(), STATUS_UNEXPECTED_NULL);
    EXPECT_STREQ(empty.getMessage(), "");
    EXPECT_EQ(empty.getDescription(), "");
}

TEST(ScopedAStatusTest, MoveOnlyOwnership) {
    static_assert(!std::is_copy_constructible_v<ScopedAStatus>);
    static_assert(!std::is_copy_assignable_v<ScopedAStatus>);
    static_assert(std::is_nothrow_move_constructible_v<ScopedAStatus>);

    ScopedAStatus status = ScopedAStatus::fromServiceSpecificError(3);
    ScopedAStatus moved(std::move(status));
    EXPECT_EQ(status.get(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.getServiceSpecificError(), 3);

    // status was emptied by the move above, so this also covers assigning into a null handle.
    status = std::move(moved);
    EXPECT_EQ(status.getServiceSpecificError(), 3);

    AStatus* raw = status.release();
    EXPECT_EQ(status.get(), nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(AStatus_getServiceSpecificError(raw), 3);
    // release() left the handle empty, so its destructor has nothing to free and this is the only
    // deletion.
    AStatus_delete(raw);
}

TEST(ScopedAStatusTest, GetRReceivesAStatusFromAParcel) {
    ScopedAParcel parcel(AParcel_create());
    const ScopedAStatus sent = ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "x");
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), sent.get()), STATUS_OK);
    // The write left the position behind the header; reading starts from the current position, so
    // it goes back to 0 first.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);

    ScopedAStatus received;
    // getR() exposes the handle's own pointer, so the status allocated by the read belongs to
    // received and is freed with it.
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), received.getR()), STATUS_OK);
    EXPECT_EQ(received.getExceptionCode(), EX_ILLEGAL_STATE);
    EXPECT_STREQ(received.getMessage(), "x");
}

// How to make and release one resource of each owning handle.
struct ParcelTraits {
    using Handle = ScopedAParcel;
    static AParcel* make() { return AParcel_create(); }
    static void destroy(AParcel* parcel) { AParcel_delete(parcel); }
};
struct StatusTraits {
    using Handle = ScopedAStatus;
    static AStatus* make() { return AStatus_newOk(); }
    static void destroy(AStatus* status) { AStatus_delete(status); }
};
struct WeakTraits {
    using Handle = ScopedAIBinder_Weak;
    // Each call gives a new weak reference to the same binder, which is created on the first call.
    static AIBinder_Weak* make() {
        // Kept for the whole run and never released, so that nothing runs at exit.
        static AIBinder* const target = newPlainBinder();
        return AIBinder_Weak_new(target);
    }
    static void destroy(AIBinder_Weak* weak) { AIBinder_Weak_delete(weak); }
};
struct RecipientTraits {
    using Handle = ScopedAIBinder_DeathRecipient;
    static AIBinder_DeathRecipient* make() {
        // The callback can stay empty because the recipient is never linked to a binder here.
        return AIBinder_DeathRecipient_new([](void*) {});
    }
    static void destroy(AIBinder_DeathRecipient* recipient) {
        AIBinder_DeathRecipient_delete(recipient);
    }
};
struct FdTraits {
    using Handle = ScopedFileDescriptor;
    // Gives a fresh descriptor without any file to set up. On failure open returns -1, the same as
    // the empty value, which the ASSERT_NE in the typed test catches.
    static int make() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
    static void destroy(int fd) { close(fd); }
};

// The fixture has no state: a test gets its handle type and its make and destroy calls from
// TypeParam, so a new handle is covered by adding a traits struct to the list.
template <typename Traits>
class ScopedHandleTest : public testing::Test {};
using HandleTypes =
    testing::Types<ParcelTraits, StatusTraits, WeakTraits, RecipientTraits, FdTraits>;
TYPED_TEST_SUITE(ScopedHandleTest, HandleTypes);

// Release, move and reset keep exactly one owner; sanitizers catch a double release or a
// leak, so these only check who holds the resource.
TYPED_TEST(ScopedHandleTest, OwnershipMovesAndEmptyIsSafe) {
    using Handle = typename TypeParam::Handle;
    static_assert(!std::is_copy_constructible_v<Handle>);
    static_assert(!std::is_copy_assignable_v<Handle>);

    // The empty value is a null pointer for four of the handles and -1 for the descriptor, so it
    // is taken from a default-constructed handle.
    const auto empty = Handle().get();

    Handle handle(TypeParam::make());
    const auto raw = handle.get();
    ASSERT_NE(raw, empty);

    Handle moved(std::move(handle));
    EXPECT_EQ(handle.get(), empty);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.get(), raw);

    handle = std::move(moved);
    EXPECT_EQ(handle.get(), raw);

    Handle& alias = handle;
    // The handle is the sole owner, so a self-move that released first would leave it empty or
    // pointing at a freed resource.
    handle = std::move(alias);
    EXPECT_EQ(handle.get(), raw);

    handle.reset(raw);  // its own resource: kept, not released
    EXPECT_EQ(handle.get(), raw);

    const auto released = handle.release();
    EXPECT_EQ(released, raw);
    EXPECT_EQ(handle.get(), empty);
    // Nothing owns the resource after release(), so the traits have to free it.
    TypeParam::destroy(released);

    // The handle is already empty here, so this reset must do nothing, like the second of the two
    // resets further down.
    handle.reset();
    handle.set(TypeParam::make());
    EXPECT_NE(handle.get(), empty);
    handle.set(TypeParam::make());  // releases the first
    handle.reset();
    EXPECT_EQ(handle.get(), empty);
    handle.reset();

    Handle viaR;
    *viaR.getR() = TypeParam::make();
    // viaR is left full, so its destructor does the release of a resource that came in through
    // getR().
    EXPECT_NE(viaR.get(), empty);
}

// Only EBADF means that the descriptor is closed; another error still proves that it exists.
// Closed numbers are reused, so the answer is useful only if nothing opens a descriptor between
// the close and this check.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(ScopedFileDescriptorTest, ClosesOnResetAndDestruction) {
    // The plain numbers stay in the array after the handles close them, so that they can still be
    // probed.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        ScopedFileDescriptor readEnd(fds[0]);
        ScopedFileDescriptor writeEnd(fds[1]);
        writeEnd.reset();
        EXPECT_FALSE(isOpen(fds[1]));
        EXPECT_TRUE(isOpen(fds[0]));
        EXPECT_EQ(writeEnd.get(), -1);
    }
    EXPECT_FALSE(isOpen(fds[0]));

    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        ScopedFileDescriptor kept(fds[0]);
        EXPECT_EQ(kept.release(), fds[0]);
        ScopedFileDescriptor replaced(fds[1]);
        // kept was emptied by the first release, so the second one yields -1. set must still close
        // fds[1] although it gets nothing to hold in its place.
        replaced.set(kept.release());  // -1: owns nothing now
        EXPECT_FALSE(isOpen(fds[1]));
    }
    // fds[0] left its handle through release(), so it survives the scope and is closed by hand.
    EXPECT_TRUE(isOpen(fds[0]));
    close(fds[0]);
}

TEST(ScopedAIBinderWeakTest, PromotesWhileTheBinderLives) {
    Lifetime life;
    SpAIBinder binder(newPlainBinder(&life));
    const ScopedAIBinder_Weak weak(AIBinder_Weak_new(binder.get()));

    // Promotion yields a strong reference of its own, so binder and promoted together make a count
    // of 2.
    SpAIBinder promoted = weak.promote();
    EXPECT_EQ(promoted, binder);
    EXPECT_EQ(refs(binder), 2);

    { SpAIBinder drop = std::move(binder); }
    // drop took over binder's reference and released it at the end of its scope, so promoted alone
    // keeps the binder alive.
    EXPECT_EQ(life.destroyed, 0);
    promoted.reset();
    EXPECT_EQ(life.destroyed, 1);
    // A weak handle may outlive its binder: promotion then gives an empty SpAIBinder, the same
    // answer as from a weak handle that never had a target.
    EXPECT_EQ(weak.promote().get(), nullptr);
    EXPECT_EQ(ScopedAIBinder_Weak().promote().get(), nullptr);
}

}  // namespace
