/*
 * Tests the shared ownership base, the interface callbacks, and the local and proxy base classes
 * on top of the runtime. A service is owned by shared pointers, and the user data of its binder is
 * a record holding one more of them, made in onCreate and given back in onDestroy. The tests
 * follow that cycle from asBinder through the callbacks and asInterface to the release of the last
 * binder, counting binders created and references held. Two tests use runTogether to race the
 * first ref() and the first asBinder() across threads.
 */
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_binders.h"

namespace {

using ndk::ICInterface;
using ndk::SharedRefBase;
using ndk::SpAIBinder;
using wrappers_test::ITestIface;
using wrappers_test::Lifetime;
using wrappers_test::testClass;
using wrappers_test::TestProxy;
using wrappers_test::TestService;

// Counts its destruction through a pointer into the test, so the number can be read once the
// object is gone. The int has to outlive the object.
class Counted : public SharedRefBase {
  public:
    Counted(int* destructions, std::string label)
        : label_(std::move(label)), destructions_(destructions) {}
    ~Counted() override { ++*destructions_; }
    const std::string& label() const { return label_; }

  private:
    std::string label_;
    int* destructions_;
};

// Compares owners, not addresses. Two shared pointers built separately from one raw pointer have
// equal get() but different owners, and would delete the object twice.
template <typename A, typename B>
bool sameOwner(const std::shared_ptr<A>& a, const std::shared_ptr<B>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Runs `body` on `count` threads released at the same moment.
template <typename Body>
void runTogether(int count, Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // Threads wait for go, so the time taken to create them does not spread out their starts.
        // body can be captured by reference because all threads are joined before the function
        // returns; i is copied because the loop changes it.
        threads.emplace_back([&go, &body, i] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            body(i);
        });
    }
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();
}

TEST(SharedRefBaseTest, MakeGivesTheOnlyOwnerAndRefShares) {
    int destructions = 0;
    std::shared_ptr<Counted> object = SharedRefBase::make<Counted>(&destructions, "made");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->label(), "made");
    // A second owner left behind by make would keep the object alive for ever. Weak references do
    // not show in use_count.
    EXPECT_EQ(object.use_count(), 1);

    std::shared_ptr<SharedRefBase> base = object->ref();
    std::shared_ptr<Counted> typed = object->ref<Counted>();
    EXPECT_EQ(base.get(), object.get());
    EXPECT_EQ(typed.get(), object.get());
    EXPECT_TRUE(sameOwner(base, object));
    // object, base and typed are one owner each.
    EXPECT_EQ(object.use_count(), 3);

    object.reset();
    base.reset();
    EXPECT_EQ(destructions, 0);
    // Whichever owner goes last destroys the object, even though another one was typed as the
    // base.
    typed.reset();
    EXPECT_EQ(destructions, 1);
}

TEST(SharedRefBaseTest, ConcurrentFirstRefMakesOneOwner) {
    constexpr int kThreads = 8;
    int destructions = 0;
    // The object starts without an owner, so the first ref() has to create it, and eight threads
    // race to do so. Two winners would mean two owners and a double deletion.
    Counted* raw = new Counted(&destructions, "raw");
    std::vector<std::shared_ptr<SharedRefBase>> refs(kThreads);
    // Each thread writes its own slot of a vector sized beforehand, so the writes need no lock.
    runTogether(kThreads, [&](int i) { refs[i] = raw->ref(); });

    for (const auto& ref : refs) {
        ASSERT_EQ(ref.get(), raw);
        EXPECT_TRUE(sameOwner(ref, refs[0]));
    }
    EXPECT_EQ(refs[0].use_count(), kThreads);
    refs.clear();
    EXPECT_EQ(destructions, 1);
}

// A class without onCreate or onDestroy: its binders' user data is whatever AIBinder_new got.
AIBinder_Class* bareClass() {
    // The static is initialised on the first call, so later callers get the same class.
    static AIBinder_Class* const clazz =
        AIBinder_Class_define("wrappers.test.IBare", nullptr, nullptr,
                              [](AIBinder*, transaction_code_t, const AParcel*,
                                 AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

TEST(ICInterfaceTest, OnCreateHoldsTheObjectUntilOnDestroy) {
    std::shared_ptr<TestService> service = SharedRefBase::make<TestService>();
    const std::weak_ptr<TestService> watch = service;

    // The callback takes an untyped pointer, so the service is converted to ICInterface* first;
    // casting back from void* is valid only for the type that went in.
    void* userData =
        ICInterface::ICInterfaceData::onCreate(static_cast<ICInterface*>(service.get()));
    ASSERT_NE(userData, nullptr);
    EXPECT_EQ(static_cast<ICInterface::ICInterfaceData*>(userData)->interface.get(), service.get());
    // The record now holds the only owner, so the object stays until onDestroy gives the record
    // back.
    service.reset();
    EXPECT_FALSE(watch.expired());

    ICInterface::ICInterfaceData::onDestroy(userData);
    EXPECT_TRUE(watch.expired());

    // Null is accepted on both sides: nothing to destroy, and no record for no object.
    ICInterface::ICInterfaceData::onDestroy(nullptr);
    EXPECT_EQ(ICInterface::ICInterfaceData::onCreate(nullptr), nullptr);
}

TEST(ICInterfaceTest, CallbacksWithoutAnObjectGiveDeadObject) {
    // Lives on the stack and is declared before the binders that point to it. bareClass has no
    // onDestroy, so the runtime never tries to free it.
    ICInterface::ICInterfaceData emptyRecord;
    const SpAIBinder noUserData(AIBinder_new(bareClass(), nullptr));
    const SpAIBinder emptyReference(AIBinder_new(bareClass(), &emptyRecord));
    struct Case {
        const char* name;
        AIBinder* binder;
    };
    const Case cases[] = {
        {"null binder", nullptr},
        {"no user data", noUserData.get()},
        {"empty reference", emptyReference.get()},
    };
    const char* args[] = {"a"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ICInterface::ICInterfaceData::onDump(c.binder, 1, args, 1), STATUS_DEAD_OBJECT);
        EXPECT_EQ(ICInterface::ICInterfaceData::handleShellCommand(c.binder, 0, 1, 2, args, 1),
                  STATUS_DEAD_OBJECT);
        EXPECT_EQ(ICInterface::asInterface(c.binder), nullptr);
    }
}

TEST(ICInterfaceTest, CallbacksReachTheObject) {
    std::shared_ptr<TestService> service = SharedRefBase::make<TestService>();
    const SpAIBinder binder = service->asBinder();
    // Two different failure codes show that each result comes from its own override and not from a
    // default of STATUS_OK.
    service->dumpResult = STATUS_BAD_INDEX;
    service->shellResult = STATUS_NO_INIT;
    const char* args[] = {"--all", "-v"};

    EXPECT_EQ(ICInterface::ICInterfaceData::onDump(binder.get(), 9, args, 2), STATUS_BAD_INDEX);
    EXPECT_EQ(service->dumpFd, 9);
    EXPECT_EQ(service->dumpArgs, (std::vector<std::string>{"--all", "-v"}));

    // The count is 1 although the array has two entries, so only the first argument may arrive.
    EXPECT_EQ(ICInterface::ICInterfaceData::handleShellCommand(binder.get(), 3, 4, 5, args, 1),
              STATUS_NO_INIT);
    EXPECT_EQ(service->shellFds, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(service->shellArgs, (std::vector<std::string>{"--all"}));

    // The class registered the dump callback with the runtime.
    service->dumpResult = STATUS_TIMED_OUT;
    EXPECT_EQ(AIBinder_dump(binder.get(), 11, args, 1), STATUS_TIMED_OUT);
    EXPECT_EQ(service->dumpFd, 11);

    EXPECT_EQ(ICInterface::asInterface(binder.get()), service);
}

// Overrides neither dump nor handleShellCommand, so the calls reach the base versions.
// createBinder is needed to make the class concrete and is not called by the test.
class DefaultsOnly : public ndk::BnCInterface<ITestIface> {
  public:
    int32_t answer() override { return 0; }

  protected:
    SpAIBinder createBinder() override { return SpAIBinder(); }
};

TEST(ICInterfaceTest, DumpAndShellCommandDefaultToOk) {
    std::shared_ptr<ICInterface> object = SharedRefBase::make<DefaultsOnly>();
    EXPECT_EQ(object->dump(1, nullptr, 0), STATUS_OK);
    EXPECT_EQ(object->handleShellCommand(0, 1, 2, nullptr, 0), STATUS_OK);
}

TEST(ICInterfaceTest, DefineClassRegistersDescriptorAndNames) {
    AIBinder_Class* clazz = testClass();
    ASSERT_NE(clazz, nullptr);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), "wrappers.test.ITestIface");
    // Names are looked up by distance from FIRST_CALL_TRANSACTION. Offsets 0 and 1 have one;
    // offset 2 is past the table and must give null.
    EXPECT_STREQ(AIBinder_Class_getFunctionName(clazz, FIRST_CALL_TRANSACTION), "answer");
    EXPECT_STREQ(AIBinder_Class_getFunctionName(clazz, FIRST_CALL_TRANSACTION + 1), "other");
    EXPECT_EQ(AIBinder_Class_getFunctionName(clazz, FIRST_CALL_TRANSACTION + 2), nullptr);

    const auto onTransact = [](AIBinder*, transaction_code_t, const AParcel*,
                               AParcel*) -> binder_status_t { return STATUS_OK; };
    // A descriptor and a transaction callback are both required, so leaving out either one yields
    // no class.
    EXPECT_EQ(ICInterface::defineClass(nullptr, onTransact, nullptr, 0), nullptr);
    EXPECT_EQ(ICInterface::defineClass("wrappers.test.INoTransact", nullptr, nullptr, 0), nullptr);
}

TEST(BnCInterfaceTest, SameBinderWhileHeldNewOneAfterRelease) {
    std::shared_ptr<TestService> service = SharedRefBase::make<TestService>();
    EXPECT_FALSE(service->isRemote());

    SpAIBinder first = service->asBinder();
    ASSERT_NE(first.get(), nullptr);
    SpAIBinder again = service->asBinder();
    EXPECT_EQ(again, first);
    // first and again hold one reference each; the service remembers its binder only weakly, which
    // adds nothing to the strong count.
    EXPECT_EQ(AIBinder_debugGetRefCount(first.get()), 2);
    EXPECT_EQ(service->bindersCreated, 1);
    EXPECT_EQ(AIBinder_getClass(first.get()), testClass());
    EXPECT_EQ(ICInterface::asInterface(first.get()), service);

    // Shows that the old binder is really gone. Comparing addresses would not do, since a new
    // binder may be given the same one.
    const ndk::ScopedAIBinder_Weak oldWeak(AIBinder_Weak_new(first.get()));
    first.reset();
    again.reset();
    EXPECT_EQ(oldWeak.promote().get(), nullptr);

    // The remembered binder can no longer be promoted, so a second one is created. The later call
    // finds this one alive and leaves bindersCreated at 2.
    const SpAIBinder second = service->asBinder();
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(service->bindersCreated, 2);
    EXPECT_EQ(AIBinder_debugGetRefCount(second.get()), 1);
    EXPECT_EQ(ICInterface::asInterface(second.get()), service);
    EXPECT_EQ(service->asBinder(), second);
    EXPECT_EQ(service->bindersCreated, 2);
}

TEST(BnCInterfaceTest, ObjectOutlivesItsBinder) {
    std::shared_ptr<TestService> service = SharedRefBase::make<TestService>();
    const std::weak_ptr<TestService> watch = service;
    SpAIBinder binder = service->asBinder();

    service.reset();
    // The binder's user data still owns the object after the last outside pointer has gone.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(ICInterface::asInterface(binder.get()).get(), watch.lock().get());
    // Releasing the last reference destroys the binder, and its onDestroy drops the last owner of
    // the object.
    binder.reset();
    EXPECT_TRUE(watch.expired());

    // An object that never made a binder has a null weak reference to give back.
    std::shared_ptr<TestService> idle = SharedRefBase::make<TestService>();
    idle.reset();
}

TEST(BnCInterfaceTest, ConcurrentFirstAsBinderMakesOneBinder) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;  // the race is narrow: give it several fresh objects
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Only the first asBinder() on an object has no binder to reuse, so each round needs a new
        // service.
        std::shared_ptr<TestService> service = SharedRefBase::make<TestService>();
        std::vector<SpAIBinder> binders(kThreads);
        runTogether(kThreads, [&](int i) { binders[i] = service->asBinder(); });

        EXPECT_EQ(service->bindersCreated, 1);
        for (const SpAIBinder& binder : binders) EXPECT_EQ(binder, binders[0]);
        // Each of the eight handles holds one reference. A different count would mean that the
        // race lost or leaked one.
        EXPECT_EQ(AIBinder_debugGetRefCount(binders[0].get()), kThreads);
    }
}

TEST(BpCInterfaceTest, HoldsItsOwnReferenceToTheBinder) {
    Lifetime life;
    SpAIBinder binder(wrappers_test::newPlainBinder(&life));
    std::shared_ptr<TestProxy> proxy = SharedRefBase::make<TestProxy>(binder);
    EXPECT_EQ(proxy->heldBinder(), binder.get());
    // One reference is held by binder and one by the proxy; the temporary from asBinder() below
    // raises this to 3 for its scope.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 2);

    {
        const SpAIBinder fromProxy = proxy->asBinder();
        EXPECT_EQ(fromProxy, binder);
        EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 3);
    }
    // The proxy can wrap a local binder, so the expected value is taken from the runtime and not
    // fixed to true.
    EXPECT_EQ(proxy->isRemote(), AIBinder_isRemote(binder.get()));

    binder.reset();
    EXPECT_EQ(life.destroyed, 0);
    proxy.reset();
    EXPECT_EQ(life.destroyed, 1);
}

TEST(BpCInterfaceTest, DumpPassesTheRuntimeStatusThrough) {
    std::shared_ptr<TestService> service = SharedRefBase::make<TestService>();
    const SpAIBinder binder = service->asBinder();
    std::shared_ptr<TestProxy> proxy = SharedRefBase::make<TestProxy>(binder);
    service->dumpResult = STATUS_BAD_INDEX;
    const char* args[] = {"x", "y", "z"};

    // The proxy wraps the service's own binder, so the call ends in the service, whose status must
    // come back unchanged.
    EXPECT_EQ(proxy->dump(6, args, 3), STATUS_BAD_INDEX);
    EXPECT_EQ(service->dumpFd, 6);
    EXPECT_EQ(service->dumpArgs, (std::vector<std::string>{"x", "y", "z"}));
    // Only binder and the proxy hold references, so dump must not leave one behind.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 2);
}

TEST(BpCInterfaceTest, WithoutABinder) {
    std::shared_ptr<TestProxy> proxy = SharedRefBase::make<TestProxy>(SpAIBinder());
    EXPECT_EQ(proxy->asBinder().get(), nullptr);
    EXPECT_FALSE(proxy->isRemote());
    // The proxy only has to agree with whatever the runtime answers for a null binder, so no fixed
    // status is written here.
    EXPECT_EQ(proxy->dump(1, nullptr, 0), AIBinder_dump(nullptr, 1, nullptr, 0));
}

}  // namespace
