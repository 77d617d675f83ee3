// The service object: its binder, the binder class, local answers, and lifetimes.
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "touch_test_support.h"

namespace touch_test {
namespace {

// Expected text of the library's interface hash, 40 characters long.
const char* const kHash = "7e3f19c4d05a82b6e1f4097c3ad85e62b1094fd7";

// A call through the runtime on `binder`; the reply's status must be ok.
int32_t callInitialize(AIBinder* binder) {
    AParcel* in = nullptr;
    EXPECT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
    AParcel* out = nullptr;
    // The transact call takes ownership of `in`, so nothing here frees it. The reply in `out`
    // belongs to the caller, and the handle given to the reader deletes it.
    EXPECT_EQ(AIBinder_transact(binder, 1, &in, &out, FLAG_PRIVATE_VENDOR), STATUS_OK);
    ReplyReader reply{ndk::ScopedAParcel(out)};
    EXPECT_TRUE(reply.status().isOk());
    return reply.i32();
}

// The object must not keep its own binder alive: asBinder() repeats the same binder only while
// someone holds a strong reference, and makes another afterwards.
TEST(ServiceBinder, IsTheSameWhileHeldAndNewAfterRelease) {
    const auto service = ndk::SharedRefBase::make<RecordingService>();
    service->respondWith(answerWith(6));
    ndk::SpAIBinder first = service->asBinder();
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(service->asBinder(), first);

    // The weak reference keeps the old binder's memory, so a new binder cannot reuse it.
    const AIBinder* oldAddress = first.get();
    ndk::ScopedAIBinder_Weak old(AIBinder_Weak_new(first.get()));
    // This drops the last strong reference, since the temporary from the comparison above is
    // already gone. If one were left, the promotion below would succeed.
    first.reset();
    EXPECT_EQ(old.promote().get(), nullptr);

    const ndk::SpAIBinder second = service->asBinder();
    ASSERT_NE(second.get(), nullptr);
    EXPECT_NE(second.get(), oldAddress);
    EXPECT_EQ(service->asBinder(), second);
    // The new binder must reach the same object: the 6 set through answerWith comes back as the
    // reply's int32.
    EXPECT_EQ(callInitialize(second.get()), 6);
    EXPECT_EQ(IQueltTouch::fromBinder(second).get(), service.get());
}

TEST(ServiceBinder, ConcurrentFirstCallsGetOneBinder) {
    const auto service = ndk::SharedRefBase::make<RecordingService>();
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes its own slot without a lock or a
    // reallocation. The slots also hold strong references, so an early binder cannot die and be
    // replaced before a slower thread asks.
    std::vector<ndk::SpAIBinder> binders(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            binders[t] = service->asBinder();
        });
    }
    for (std::thread& t : threads) t.join();
    // Checked first, because eight null binders would also compare equal below.
    ASSERT_NE(binders[0].get(), nullptr);
    for (const ndk::SpAIBinder& b : binders) EXPECT_EQ(b, binders[0]);
}

TEST(ServiceBinder, CarriesTheClassTheVintfMarkAndTheObject) {
    const auto service = ndk::SharedRefBase::make<RecordingService>();
    const auto other = ndk::SharedRefBase::make<RecordingService>();
    const ndk::SpAIBinder binder = service->asBinder();
    const ndk::SpAIBinder otherBinder = other->asBinder();

    EXPECT_TRUE(ABinderHost_isVintfStable(binder.get()));
    EXPECT_FALSE(AIBinder_isRemote(binder.get()));
    // The binder's user data is the record whose shared pointer keeps the service alive.
    const auto* data =
        static_cast<ndk::ICInterface::ICInterfaceData*>(AIBinder_getUserData(binder.get()));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->interface.get(), service.get());

    // One class for every service object, registered with its name table.
    const AIBinder_Class* clazz = AIBinder_getClass(binder.get());
    ASSERT_NE(clazz, nullptr);
    EXPECT_EQ(AIBinder_getClass(otherBinder.get()), clazz);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), "vendor.quelt.hardware.touch.IQueltTouch");
    auto* mutableClass = const_cast<AIBinder_Class*>(clazz);
    const char* const names[] = {
        "initialize",       "isTouchNodeSupport",       "touchReadNodeFile", "touchWriteNodeFile",
        "touchWriteBtInfo", "touchWriteNodeFileOneWay", "touchNotifyClient"};
    // Codes start at 1 and the table at 0: code 1 is names[0], "initialize", and code 7 is
    // names[6], "touchNotifyClient".
    for (transaction_code_t code = 1; code <= 7; ++code) {
        EXPECT_STREQ(AIBinder_Class_getFunctionName(mutableClass, code), names[code - 1]);
    }
    // Codes just past the table and far past it must give null, not a read beyond the seven names.
    EXPECT_EQ(AIBinder_Class_getFunctionName(mutableClass, 8), nullptr);
    EXPECT_EQ(AIBinder_Class_getFunctionName(mutableClass, 0xFFFFFF), nullptr);
}

TEST(ServiceObject, AnswersVersionAndHashItselfAndHasNoRemoteSide) {
    const auto service = ndk::SharedRefBase::make<RecordingService>();
    int32_t version = -9;
    EXPECT_TRUE(service->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 2);
    // At 45 characters against the hash's 40, any tail left by a partial overwrite would fail the
    // comparison.
    std::string hash = "previous content, longer than the hash itself";
    EXPECT_TRUE(service->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, kHash);
    // Both answers came from the base class; a call that reached an override would have been
    // recorded.
    EXPECT_EQ(service->callCount(), 0u);

    EXPECT_FALSE(service->isRemote());
    EXPECT_EQ(service->dump(1, nullptr, 0), STATUS_OK);
    EXPECT_EQ(service->handleShellCommand(0, 1, 2, nullptr, 0), STATUS_OK);
    const ndk::SpAIBinder binder = service->asBinder();
    EXPECT_EQ(AIBinder_dump(binder.get(), 1, nullptr, 0), STATUS_OK);
}

TEST(ServiceLifetime, TheBinderKeepsTheObjectAlive) {
    std::atomic<bool> destroyed{false};
    auto service = ndk::SharedRefBase::make<RecordingService>();
    service->watchDestruction(&destroyed);
    ndk::SpAIBinder binder = service->asBinder();
    service.reset();
    EXPECT_FALSE(destroyed);
    // The default responder leaves the result untouched, so 0 is the value it held before the
    // call.
    EXPECT_EQ(callInitialize(binder.get()), 0);
    binder.reset();
    EXPECT_TRUE(destroyed);
}

TEST(ServiceLifetime, AnObjectWithoutABinderIsDestroyedCleanly) {
    std::atomic<bool> destroyed{false};
    auto service = ndk::SharedRefBase::make<RecordingService>();
    service->watchDestruction(&destroyed);
    service.reset();
    EXPECT_TRUE(destroyed);
}

// Only a reference taken by the dispatch function itself can keep the object alive here, because
// the responder drops the others in the middle of the call.
TEST(ServiceLifetime, AnObjectOutlivesACallWhoseOtherReferencesGoMeanwhile) {
    std::atomic<bool> destroyed{false};
    auto service = ndk::SharedRefBase::make<RecordingService>();
    service->watchDestruction(&destroyed);
    ndk::SpAIBinder binder = service->asBinder();
    const AIBinder_Class_onTransact onTransact =
        ABinderHost_Class_getOnTransact(AIBinder_getClass(binder.get()));
    // Copied out beforehand because the responder resets `binder`. After that reset the pointer
    // may dangle, so the test uses it only as the argument of the call.
    AIBinder* raw = binder.get();
    service->respondWith([&](const Call&, int32_t* result, std::string*) {
        // The last references outside the call: the caller's and the binder's user data.
        service.reset();
        binder.reset();
        EXPECT_FALSE(destroyed);
        *result = 31;
        return ndk::ScopedAStatus::ok();
    });

    // Dispatch is called directly, so no interface header is written, and initialize has no
    // arguments: an empty parcel is enough.
    ndk::ScopedAParcel in(AParcel_create());
    ndk::ScopedAParcel out(AParcel_create());
    ASSERT_EQ(onTransact(raw, 1, in.get(), out.get()), STATUS_OK);
    // The dispatch function's own reference ended with the call, so the object must be gone by
    // now.
    EXPECT_TRUE(destroyed);
    // Dispatch leaves `out` positioned after what it wrote, so the reply is read from a new parcel
    // made of its bytes.
    ReplyReader reply(parcelBytes(out.get()));
    EXPECT_TRUE(reply.status().isOk());
    EXPECT_EQ(reply.i32(), 31);
}

}  // namespace
}  // namespace touch_test
