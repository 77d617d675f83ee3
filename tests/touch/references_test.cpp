// Binder handles to interface objects (fromBinder) and interface references in parcels.
#include <gtest/gtest.h>

#include "touch_test_support.h"

namespace touch_test {
namespace {

// A proxy hands out the binder it was made over.
void expectProxyOver(const std::shared_ptr<IQueltTouch>& object, const ndk::SpAIBinder& binder) {
    // Protects the dereference below. A failure here ends this helper only, and the calling test
    // carries on.
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->asBinder().get(), binder.get());
}

TEST(FromBinder, NoBinderGivesNoInterface) {
    EXPECT_EQ(IQueltTouch::fromBinder(ndk::SpAIBinder()), nullptr);
}

// For a binder of a service in the same process no proxy is made. The lookup returns the service
// object itself, and a repeated lookup gives the same pointer.
TEST(FromBinder, TheLocalServiceBinderGivesTheServiceItself) {
    const auto service = ndk::SharedRefBase::make<RecordingService>();
    const ndk::SpAIBinder binder = service->asBinder();
    for (int i = 0; i < 2; ++i) {
        const std::shared_ptr<IQueltTouch> object = IQueltTouch::fromBinder(binder);
        EXPECT_EQ(object.get(), service.get());
        // Shared ownership with the service's own pointer, not a second owner.
        EXPECT_FALSE(object.owner_before(service) || service.owner_before(object));
    }
}

TEST(FromBinder, ABinderOfASecondClassWithTheDescriptorGivesANewProxyEachTime) {
    ScriptedRemote remote;
    const std::shared_ptr<IQueltTouch> first = IQueltTouch::fromBinder(remote.binder());
    const std::shared_ptr<IQueltTouch> second = IQueltTouch::fromBinder(remote.binder());
    expectProxyOver(first, remote.binder());
    expectProxyOver(second, remote.binder());
    // Proxies are not shared between lookups: the two objects differ although both stand over the
    // same binder. Each therefore has its own version and hash caches.
    EXPECT_NE(first.get(), second.get());

    // It speaks the contract to that binder.
    remote.expect({1, {}, reply::okInt(8)});
    int32_t result = 0;
    EXPECT_TRUE(first->initialize(&result).isOk());
    EXPECT_EQ(result, 8);
}

// One descriptor extends the real one and the other is cut short, so a comparison that only looked
// at a common prefix would wrongly accept one of them.
TEST(FromBinder, ABinderOfAnotherInterfaceGivesNoInterface) {
    ScriptedRemote other("vendor.quelt.hardware.touch.IQueltTouchOther");
    EXPECT_EQ(IQueltTouch::fromBinder(other.binder()), nullptr);
    ScriptedRemote prefix("vendor.quelt.hardware.touch");
    EXPECT_EQ(IQueltTouch::fromBinder(prefix.binder()), nullptr);
    // The refusal is decided without sending anything to either remote.
    EXPECT_EQ(other.transactions() + prefix.transactions(), 0);
}

TEST(FromBinder, ABinderOfTheClassWithoutAnObjectGivesAProxy) {
    // Made under the library's own class without an object, as a binder from another process
    // is once associated: the association succeeds and there is no local object to return.
    const auto service = ndk::SharedRefBase::make<RecordingService>();
    const ndk::SpAIBinder serviceBinder = service->asBinder();
    // The class is taken from a service's binder because the library does not export its own class
    // object.
    const AIBinder_Class* clazz = AIBinder_getClass(serviceBinder.get());
    // The null argument leaves the new binder without user data, which the check below confirms
    // before the lookups rely on it. The handle takes over the reference that AIBinder_new
    // returns.
    const ndk::SpAIBinder bare(AIBinder_new(clazz, nullptr));
    ASSERT_NE(bare.get(), nullptr);
    ASSERT_EQ(AIBinder_getUserData(bare.get()), nullptr);
    const std::shared_ptr<IQueltTouch> first = IQueltTouch::fromBinder(bare);
    const std::shared_ptr<IQueltTouch> second = IQueltTouch::fromBinder(bare);
    expectProxyOver(first, bare);
    expectProxyOver(second, bare);
    EXPECT_NE(first.get(), second.get());
}

class ParcelReferenceTest : public ::testing::Test {
  protected:
    // Writes `object` and reads it back into a reference that held `previous`.
    std::shared_ptr<IQueltTouch> roundTrip(const std::shared_ptr<IQueltTouch>& object,
                                           std::shared_ptr<IQueltTouch> previous) {
        ndk::ScopedAParcel parcel(AParcel_create());
        EXPECT_EQ(IQueltTouch::writeToParcel(parcel.get(), object), STATUS_OK);
        // Writing leaves the position behind the reference, so it is moved back before reading.
        EXPECT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        EXPECT_EQ(IQueltTouch::readFromParcel(parcel.get(), &previous), STATUS_OK);
        // The reader must consume exactly what the writer produced, or any value following the
        // reference would be misread.
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
        return previous;
    }

    // A reference that is not null, so that a test can tell a replaced value from one left alone.
    std::shared_ptr<IQueltTouch> someReference = ndk::SharedRefBase::make<IQueltTouchDefault>();
};

TEST_F(ParcelReferenceTest, EmptyAndDefaultReferencesTravelAsNoBinder) {
    // The default implementation has no binder, so in a parcel it cannot be told from an empty
    // reference, and both read back as null.
    const std::shared_ptr<IQueltTouch> defaultImpl = ndk::SharedRefBase::make<IQueltTouchDefault>();
    for (const auto& object : {std::shared_ptr<IQueltTouch>(), defaultImpl}) {
        SCOPED_TRACE(object == nullptr ? "empty" : "default");
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(IQueltTouch::writeToParcel(parcel.get(), object), STATUS_OK);
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        // A marker that is not null and is never dereferenced. It shows that the read really
        // stores a null pointer.
        AIBinder* binder = reinterpret_cast<AIBinder*>(1);
        ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), &binder), STATUS_OK);
        EXPECT_EQ(binder, nullptr);

        // Reading it replaces what the reference held.
        EXPECT_EQ(roundTrip(object, someReference), nullptr);
    }
}

TEST_F(ParcelReferenceTest, ALocalServiceComesBackAsItself) {
    const auto service = ndk::SharedRefBase::make<RecordingService>();
    // The round trip keeps object identity within one process: the reader gets the service's own
    // pointer.
    EXPECT_EQ(roundTrip(service, someReference).get(), service.get());
}

TEST_F(ParcelReferenceTest, AProxyComesBackAsAProxyOverTheSameBinder) {
    ScriptedRemote remote;
    const std::shared_ptr<IQueltTouch> proxy = remote.proxy();
    const std::shared_ptr<IQueltTouch> read = roundTrip(proxy, someReference);
    expectProxyOver(read, remote.binder());
    // The binder survives the trip but the proxy object does not, because reading builds a new one
    // over that binder.
    EXPECT_NE(read.get(), proxy.get());
}

TEST_F(ParcelReferenceTest, AFailedReadLeavesTheReferenceAlone) {
    // One parcel is empty, and the other holds plain integers where a binder is expected.
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, Bytes>>{
             {"no data", {}}, {"not a binder", ParcelBuilder().i32(12345).i32(0).bytes()}}) {
        SCOPED_TRACE(name);
        ndk::ScopedAParcel parcel = parcelFromBytes(bytes);
        std::shared_ptr<IQueltTouch> reference = someReference;
        const binder_status_t status = IQueltTouch::readFromParcel(parcel.get(), &reference);
        // The two failures need not share a code, so only success is ruled out.
        EXPECT_NE(status, STATUS_OK);
        EXPECT_EQ(reference, someReference);
    }
}

}  // namespace
}  // namespace touch_test
