// Binder objects between processes: binders in requests and replies, interface references of
// the touch library, reference counts across processes, one-way order, death of an owner,
// and a binder passed on to a third process. This process runs a thread pool, as a client
// that hands out binders for calls that are not nested must; the nested calls of a process
// without one are in objects_nested_test.cpp.
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "callback_object.h"
#include "ipc_test_support.h"
#include "object_calls.h"
#include "probe_protocol.h"
#include "touch_calls.h"

using namespace ipc_test;
namespace touch = aidl::vendor::quelt::hardware::touch;

namespace {

class ObjectsRemoteTest : public ObjectsFixture {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(4));
        ABinderProcess_startThreadPool();
    }

    // Has the service make `n` one-way kCbNote(0..n-1) calls, in order, on the binder it holds
    // in `slot`; asserts that the call and each of those went out.
    void notifyHeld(int32_t slot, int32_t n) {
        ndk::ScopedAParcel reply;
        ASSERT_EQ(callProbe(
                      probe_.get(), probe::kNotifyHeld,
                      [&](AParcel* in) {
                          AParcel_writeInt32(in, slot);
                          AParcel_writeInt32(in, n);
                      },
                      &reply),
                  STATUS_OK);
        int32_t sent = -1;
        ASSERT_EQ(AParcel_readInt32(reply.get(), &sent), STATUS_OK);
        ASSERT_EQ(sent, STATUS_OK);
    }

    // 0, 1, ... n-1: the notes of a notifyHeld(n) in the order sent.
    static std::vector<int32_t> sequence(int32_t n) {
        std::vector<int32_t> v(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
        return v;
    }
};

TEST_F(ObjectsRemoteTest, LocalBinderInARequestArrivesRemote) {
    serve();
    Callback cb;
    const HoldResult first = hold(cb.binder());
    ASSERT_GE(first.slot, 0);
    EXPECT_EQ(first.remote, 1);
    EXPECT_EQ(first.alive, 1);
    EXPECT_EQ(first.noUserData, 1);
    EXPECT_EQ(first.sameAs, -1);
    // Received twice, the same remote binder in the service.
    const HoldResult second = hold(cb.binder());
    EXPECT_EQ(second.sameAs, first.slot);

    // The service calls it from a thread of its own, outside any call of ours: a thread of
    // this process's pool serves it, with the service's identity.
    struct Case {
        int32_t value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, ""}, {-7, "arguments intact"}, {INT32_MAX, std::string(70000, 'z')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        int32_t value = 0;
        std::string text;
        ASSERT_EQ(callHeld(first.slot, c.value, c.text, &value, &text), STATUS_OK);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(text, c.text);
    }
    const std::vector<CallbackCall> calls = cb.calls();
    ASSERT_EQ(calls.size(), cases.size());
    for (const CallbackCall& call : calls) {
        EXPECT_EQ(call.callingPid, service_->pid());
        EXPECT_EQ(call.callingUid, getuid());
        EXPECT_NE(call.tid, currentTid());
    }

    // Sent back to its owner, it is the original object again.
    ndk::SpAIBinder back = returnHeld(first.slot);
    EXPECT_EQ(back.get(), cb.binder());
    EXPECT_FALSE(AIBinder_isRemote(back.get()));
}

// A holder that hands its owner's binder back in a reply and lets go of it at once: its
// release reaches the owner's endpoint thread while the caller's thread may still be reading
// the reply that names the object. The reply is the owner's own object all the same, small
// or queued in parts, and the owner's counts end where they began.
TEST_F(ObjectsRemoteTest, ABinderHandedBackByAHolderThatLetsGoIsTheOwnersOwn) {
    serve();
    const int before = Callback::alive();
    {
        Callback cb;
        for (const int32_t size : {0, 4096, 600000}) {
            SCOPED_TRACE(size);
            for (int round = 0; round < (size > 4096 ? 20 : 200); ++round) {
                ndk::ScopedAParcel reply;
                ASSERT_EQ(callProbe(
                              probe_.get(), probe::kBinderBack,
                              [&](AParcel* in) {
                                  AParcel_writeStrongBinder(in, cb.binder());
                                  AParcel_writeInt32(in, size);
                              },
                              &reply),
                          STATUS_OK)
                    << "round " << round;
                ndk::SpAIBinder back;
                ASSERT_EQ(AParcel_readStrongBinder(reply.get(), back.getR()), STATUS_OK);
                ASSERT_EQ(back.get(), cb.binder()) << "round " << round;
            }
        }
    }
    // No count of the service's is left to keep the callback.
    EXPECT_TRUE(eventually([&] { return Callback::alive() == before; })) << Callback::alive();
}

TEST_F(ObjectsRemoteTest, LocalBinderInAReplyArrivesRemote) {
    serve();
    ndk::SpAIBinder keeper = objectFrom(probe::kKeeper);
    ASSERT_NE(keeper.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(keeper.get()));
    EXPECT_TRUE(AIBinder_isAlive(keeper.get()));
    EXPECT_EQ(AIBinder_getUserData(keeper.get()), nullptr);
    EXPECT_NE(keeper.get(), probe_.get());
    // Received again while held, the same pointer.
    ndk::SpAIBinder again = objectFrom(probe::kKeeper);
    EXPECT_EQ(again.get(), keeper.get());

    // Transactions, ping, dump and the descriptor query reach the object in its owner, with
    // this process's identity.
    EXPECT_EQ(AIBinder_ping(keeper.get()), STATUS_OK);
    expectEchoWorks(keeper.get());
    expectCallerIsThisProcess(keeper.get());
    EXPECT_EQ(readDump(keeper.get()), "probe dump pid " + std::to_string(service_->pid()) +
                                          " uid " + std::to_string(getuid()) + ":\n");
    static const AIBinder_Class* other =
        AIBinder_Class_define("quelt.test.IOther", nullptr, nullptr, neverCalled);
    ndk::SpAIBinder counted = objectFrom(probe::kCounted, false);
    ASSERT_NE(counted.get(), nullptr);
    EXPECT_FALSE(AIBinder_associateClass(counted.get(), other));
    EXPECT_TRUE(AIBinder_associateClass(counted.get(), probeClass()));

    // Sent back, the service finds its own object, user data and all.
    int32_t remote = -1;
    int32_t noUserData = -1;
    ASSERT_EQ(describe(counted.get(), &remote, &noUserData), STATUS_OK);
    EXPECT_EQ(remote, 0);
    EXPECT_EQ(noUserData, 0);
}

// Each time an object comes anew it is a new binder, whose class is checked by that object's
// descriptor however it is learnt: from the owner the first time, from what this process
// remembers of the object later. Two objects of one owner, of different interfaces.
TEST_F(ObjectsRemoteTest, AnObjectReceivedAgainIsCheckedByItsOwnDescriptor) {
    serve();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ndk::SpAIBinder keeper = objectFrom(probe::kKeeper, false);
        ndk::SpAIBinder touchRef = objectFrom(probe::kTouchRef, false);
        ASSERT_NE(keeper.get(), nullptr);
        ASSERT_NE(touchRef.get(), nullptr);
        EXPECT_FALSE(AIBinder_associateClass(touchRef.get(), probeClass()));
        EXPECT_TRUE(AIBinder_associateClass(keeper.get(), probeClass()));
        expectEchoWorks(keeper.get());
    }
}

TEST_F(ObjectsRemoteTest, TouchReferenceInAReply) {
    serve();
    ndk::ScopedAParcel reply;
    ASSERT_EQ(callProbe(probe_.get(), probe::kTouchRef, nullptr, &reply), STATUS_OK);
    std::shared_ptr<touch::IQueltTouch> ref;
    ASSERT_EQ(touch::IQueltTouch::readFromParcel(reply.get(), &ref), STATUS_OK);
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(ref->isRemote());

    // The nine operations reach the unpublished second service (its initialize answers 8).
    int32_t result = 0;
    ASSERT_TRUE(ref->initialize(&result).isOk());
    EXPECT_EQ(result, 8);
    ASSERT_TRUE(ref->isTouchNodeSupport(3, 4, &result).isOk());
    EXPECT_EQ(result, 3004);
    ASSERT_TRUE(ref->touchWriteNodeFile(5, 6, "by reference", &result).isOk());
    EXPECT_EQ(result, 12);
    std::string text;
    ASSERT_TRUE(ref->touchReadNodeFile(5, 6, &text).isOk());
    EXPECT_EQ(text, "by reference");
    ndk::ScopedAStatus unknown = ref->touchWriteBtInfo(1, 2, "bt", &result);
    EXPECT_EQ(unknown.getStatus(), STATUS_UNKNOWN_TRANSACTION);
    expectLastOperationsWork(ref.get());
    if (HasFatalFailure()) return;

    // Sent back, the owner's fromBinder gives that very object; the published service,
    // sent the same way, is another one.
    auto isSecond = [&](const std::shared_ptr<touch::IQueltTouch>& instance) {
        ndk::ScopedAParcel answer;
        int32_t same = -1;
        EXPECT_EQ(callProbe(
                      probe_.get(), probe::kIsSecondTouch,
                      [&](AParcel* in) {
                          ASSERT_EQ(touch::IQueltTouch::writeToParcel(in, instance), STATUS_OK);
                      },
                      &answer),
                  STATUS_OK);
        if (answer.get() != nullptr) {
            EXPECT_EQ(AParcel_readInt32(answer.get(), &same), STATUS_OK);
        }
        return same;
    };
    EXPECT_EQ(isSecond(ref), 1);
    ndk::SpAIBinder published(AServiceManager_waitForService(
        (std::string(touch::IQueltTouch::descriptor) + "/default").c_str()));
    EXPECT_EQ(isSecond(touch::IQueltTouch::fromBinder(published)), 0);
}

TEST_F(ObjectsRemoteTest, CountedObjectLivesAsLongAsARemoteHolder) {
    serve();
    ASSERT_EQ(liveCounted(), 0);
    ndk::SpAIBinder counted = objectFrom(probe::kCounted);
    ASSERT_NE(counted.get(), nullptr);
    // The service let go of its own reference when it replied: only ours keeps it.
    for (int i = 0; i < 3; ++i) expectEchoWorks(counted.get());
    EXPECT_EQ(liveCounted(), 1);
    counted = ndk::SpAIBinder();
    EXPECT_TRUE(eventually([&] { return liveCounted() == 0; })) << liveCounted();

    // A weak reference to a remote binder whose last strong reference went cannot be
    // promoted, whatever its owner does.
    ndk::SpAIBinder second = objectFrom(probe::kCounted);
    ASSERT_NE(second.get(), nullptr);
    AIBinder_Weak* weak = AIBinder_Weak_new(second.get());
    ASSERT_NE(weak, nullptr);
    AIBinder* promoted = AIBinder_Weak_promote(weak);
    EXPECT_EQ(promoted, second.get());
    AIBinder_decStrong(promoted);
    second = ndk::SpAIBinder();
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    AIBinder_Weak_delete(weak);
    EXPECT_TRUE(eventually([&] { return liveCounted() == 0; })) << liveCounted();
}

TEST_F(ObjectsRemoteTest, CountedObjectGoesWithAKilledHolder) {
    serve();
    ServiceProcess holder({"--hold-counted", probe::kInstance});
    ASSERT_TRUE(eventually([&] { return liveCounted() == 1; })) << liveCounted();
    // A counted object of this process's own is not the dead holder's to take along.
    ndk::SpAIBinder ours = objectFrom(probe::kCounted);
    ASSERT_NE(ours.get(), nullptr);
    ASSERT_EQ(liveCounted(), 2);
    holder.kill(SIGKILL);
    EXPECT_TRUE(eventually([&] { return liveCounted() == 1; })) << liveCounted();
    expectEchoWorks(ours.get());
    ours = ndk::SpAIBinder();
    EXPECT_TRUE(eventually([&] { return liveCounted() == 0; })) << liveCounted();
}

TEST_F(ObjectsRemoteTest, OnewayCallsToOneCallbackArriveInOrderOneAtATime) {
    serve();
    Callback cb;
    const HoldResult held = hold(cb.binder());
    ASSERT_GE(held.slot, 0);
    constexpr int32_t kNotes = 500;
    ASSERT_NO_FATAL_FAILURE(notifyHeld(held.slot, kNotes));
    ASSERT_TRUE(eventually([&] { return cb.notes().size() >= kNotes; })) << cb.notes().size();
    EXPECT_EQ(cb.notes(), sequence(kNotes));
    EXPECT_FALSE(cb.notesOverlapped());
}

// One-way calls already sent when their sender dies are still delivered, all and in order,
// as on a device: the sender's references to the callback outlive it until they are read.
TEST_F(ObjectsRemoteTest, OnewayCallsOfAKilledSenderAreAllDelivered) {
    serve();
    Callback cb;
    const HoldResult held = hold(cb.binder());
    ASSERT_GE(held.slot, 0);
    // Enough that most are still in the socket when the sender is killed right after.
    constexpr int32_t kNotes = 3000;
    ASSERT_NO_FATAL_FAILURE(notifyHeld(held.slot, kNotes));
    service_->kill(SIGKILL);
    EXPECT_TRUE(eventually([&] { return cb.notes().size() >= kNotes; })) << cb.notes().size();
    EXPECT_EQ(cb.notes(), sequence(kNotes));
}

// A holder that makes a one-way call and at once lets go of its last reference has the call
// delivered, as on a device: the release travels on another socket than the call and may be
// read first, yet it never takes the object away from a call made before it.
TEST_F(ObjectsRemoteTest, AOnewayCallBeforeTheHoldersReleaseIsDelivered) {
    serve();
    constexpr int32_t kObjects = 300;
    std::vector<std::unique_ptr<Callback>> callbacks;
    for (int32_t i = 0; i < kObjects; ++i) {
        callbacks.push_back(std::make_unique<Callback>());
        ASSERT_EQ(hold(callbacks.back()->binder()).slot, i);
    }
    // Its one note goes on the same one-way lane after all the others: once it has run, every
    // note before it was either delivered or dropped.
    Callback last;
    const HoldResult lastHeld = hold(last.binder());
    ASSERT_EQ(lastHeld.slot, kObjects);

    ndk::ScopedAParcel reply;
    ASSERT_EQ(callProbe(
                  probe_.get(), probe::kNoteAndDrop,
                  [&](AParcel* in) {
                      AParcel_writeInt32(in, 0);
                      AParcel_writeInt32(in, kObjects);
                  },
                  &reply),
              STATUS_OK);
    int32_t sent = -1;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &sent), STATUS_OK);
    ASSERT_EQ(sent, STATUS_OK);
    ASSERT_NO_FATAL_FAILURE(notifyHeld(lastHeld.slot, 1));
    ASSERT_TRUE(eventually([&] { return last.notes().size() == 1; }));

    int lost = 0;
    for (int32_t i = 0; i < kObjects; ++i) {
        SCOPED_TRACE(i);
        const std::vector<int32_t> notes = callbacks[static_cast<size_t>(i)]->notes();
        if (notes.empty()) {
            ++lost;
            continue;
        }
        EXPECT_EQ(notes, std::vector<int32_t>{i});
    }
    EXPECT_EQ(lost, 0) << lost << " of " << kObjects << " one-way calls were lost";

    // Every holder's count came back: with ours gone, only the last object is left.
    const int before = Callback::alive();
    callbacks.clear();
    EXPECT_TRUE(eventually([&] { return Callback::alive() == before - kObjects; }))
        << Callback::alive() << " alive, " << before << " before";
}

// Binders of one owner's objects share one watch of it, but each binder's recipients are its
// own: every binder with one is told once, the service found by name at its other path too,
// and a binder destroyed before the death is not told at all.
TEST_F(ObjectsRemoteTest, DeathOfTheOwnerReachesEveryBinderOfItOnce) {
    serve();
    constexpr int kObjects = 3;
    ndk::SpAIBinder objects[kObjects];
    DeathCount deaths[kObjects];
    DeathCount serviceDeaths;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathCount::onDied));
    for (int i = 0; i < kObjects; ++i) {
        objects[i] = objectFrom(probe::kCounted);
        ASSERT_NE(objects[i].get(), nullptr);
        ASSERT_EQ(AIBinder_linkToDeath(objects[i].get(), recipient.get(), &deaths[i]), STATUS_OK);
    }
    ASSERT_EQ(liveCounted(), kObjects);
    ASSERT_EQ(AIBinder_linkToDeath(probe_.get(), recipient.get(), &serviceDeaths), STATUS_OK);
    objects[kObjects - 1] = ndk::SpAIBinder();
    service_->kill(SIGKILL);
    EXPECT_TRUE(serviceDeaths.waitForCalls(1));
    for (int i = 0; i < kObjects - 1; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(deaths[i].waitForCalls(1));
        EXPECT_FALSE(AIBinder_isAlive(objects[i].get()));
        EXPECT_EQ(callProbe(objects[i].get(), probe::kEcho), STATUS_DEAD_OBJECT);
        EXPECT_EQ(AIBinder_ping(objects[i].get()), STATUS_DEAD_OBJECT);
        EXPECT_EQ(AIBinder_linkToDeath(objects[i].get(), recipient.get(), &deaths[i]),
                  STATUS_DEAD_OBJECT);
    }
    // Any late notification would have come with the others.
    for (int i = 0; i < kObjects - 1; ++i) EXPECT_EQ(deaths[i].count(), 1);
    EXPECT_EQ(deaths[kObjects - 1].count(), 0);
    EXPECT_EQ(serviceDeaths.count(), 1);
}

// A binder of a third process: the owner, A, is another child; the service, B, took A's
// long-lived object as it started and hands it to this process, C.
TEST_F(ObjectsRemoteTest, BinderOfAThirdProcessIsPassedOn) {
    ServiceProcess owner({"--probe", "quelt.test.IProbe/a", "--touch",
                          std::string(touch::IQueltTouch::descriptor) + "/a"});
    ndk::SpAIBinder ownerProbe(AServiceManager_waitForService("quelt.test.IProbe/a"));
    ASSERT_NE(ownerProbe.get(), nullptr);
    ASSERT_TRUE(AIBinder_associateClass(ownerProbe.get(), probeClass()));
    serve({"--fetch", "quelt.test.IProbe/a"});

    // In a reply: A's object itself, reached directly, with this process's identity.
    ndk::SpAIBinder passed = returnHeld(0);
    ASSERT_NE(passed.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(passed.get()));
    ASSERT_TRUE(AIBinder_associateClass(passed.get(), probeClass()));
    expectEchoWorks(passed.get());
    expectCallerIsThisProcess(passed.get());
    // Reached by a second route, from A itself: the same binder.
    ndk::ScopedAParcel keeper;
    ASSERT_EQ(callProbe(ownerProbe.get(), probe::kKeeper, nullptr, &keeper), STATUS_OK);
    ndk::SpAIBinder direct;
    ASSERT_EQ(AParcel_readStrongBinder(keeper.get(), direct.getR()), STATUS_OK);
    EXPECT_EQ(direct.get(), passed.get());
    // And again through B: still the same.
    EXPECT_EQ(returnHeld(0).get(), passed.get());

    // In a request B makes to a callback of this process.
    Callback cb;
    ndk::ScopedAParcel answer;
    ASSERT_EQ(callProbe(
                  probe_.get(), probe::kPassHeld,
                  [&](AParcel* in) {
                      AParcel_writeInt32(in, 0);
                      AParcel_writeStrongBinder(in, cb.binder());
                  },
                  &answer),
              STATUS_OK);
    int32_t status = -1;
    ASSERT_EQ(AParcel_readInt32(answer.get(), &status), STATUS_OK);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_TRUE(eventually([&] { return cb.taken() == 1; }));

    // Sent back to A, it is A's local binder.
    ndk::ScopedAParcel described;
    ASSERT_EQ(callProbe(
                  ownerProbe.get(), probe::kDescribe,
                  [&](AParcel* in) { AParcel_writeStrongBinder(in, passed.get()); }, &described),
              STATUS_OK);
    int32_t remote = -1;
    ASSERT_EQ(AParcel_readInt32(described.get(), &remote), STATUS_OK);
    EXPECT_EQ(remote, 0);

    // Calls never went through B: with B gone, A's object still answers.
    service_->kill();
    expectEchoWorks(passed.get());
    EXPECT_TRUE(AIBinder_isAlive(passed.get()));
}

}  // namespace
