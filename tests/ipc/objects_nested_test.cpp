// Nested calls in a process that runs no thread pool: a call back into this process while
// its thread waits for a reply is served by that very thread. This binary never starts a
// pool, so a callback that only a pool could serve would hang here, not pass.
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <test_support/parcels.h>

#include "callback_object.h"
#include "ipc_test_support.h"
#include "object_calls.h"
#include "probe_protocol.h"

using namespace ipc_test;

namespace {

class NestedCallTest : public ObjectsFixture {
  protected:
    void SetUp() override {
        ASSERT_FALSE(ABinderProcess_isThreadPoolStarted());
        serve();
    }
    void TearDown() override { EXPECT_FALSE(ABinderProcess_isThreadPoolStarted()); }
};

// The calls come first in a process that has exported nothing yet, whose call connections
// then read replies without asking who sent them: plain replies and a reply holding the
// service's object are still the service's. Its first export (the callback) must not leave
// a call back into it unserved or attributed to anyone but the service.
TEST_F(NestedCallTest, CallbackRunsOnTheWaitingThread) {
    for (const std::string& text : {std::string("before"), std::string(100000, 'b')}) {
        SCOPED_TRACE(text.size());
        int32_t value = 0;
        std::string got;
        ASSERT_EQ(echo(probe_.get(), 9, text, &value, &got), STATUS_OK);
        EXPECT_EQ(value, 9);
        EXPECT_EQ(got, text);
    }
    {
        const ndk::SpAIBinder keeper = objectFrom(probe::kKeeper);
        ASSERT_NE(keeper.get(), nullptr);
        int32_t value = 0;
        std::string got;
        ASSERT_EQ(echo(keeper.get(), 4, "kept", &value, &got), STATUS_OK);
        EXPECT_EQ(value, 4);
        EXPECT_EQ(got, "kept");
    }
    Callback cb;
    struct Case {
        int32_t value;
        std::string text;
    };
    const std::vector<Case> cases = {{1, "nested"}, {-2, ""}, {3, std::string(200000, 'n')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ndk::ScopedAParcel reply;
        ASSERT_EQ(callProbe(
                      probe_.get(), probe::kCallBack,
                      [&](AParcel* in) {
                          AParcel_writeStrongBinder(in, cb.binder());
                          AParcel_writeInt32(in, c.value);
                          ndk::AParcel_writeData(in, c.text);
                      },
                      &reply),
                  STATUS_OK);
        int32_t value = 0;
        std::string text;
        ASSERT_EQ(readEchoAnswer(reply.get(), &value, &text), STATUS_OK);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(text, c.text);
    }
    const std::vector<CallbackCall> calls = cb.calls();
    ASSERT_EQ(calls.size(), cases.size());
    for (const CallbackCall& call : calls) {
        EXPECT_EQ(call.tid, currentTid());
        EXPECT_EQ(call.callingPid, service_->pid());
        EXPECT_EQ(call.callingUid, getuid());
    }
    // Outside the call this thread answers for its own process again.
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
}

// The service lets go of a callback it was passed when the call ends, and tells this process
// so once its reply is on the way: a callback this process drops too then goes.
TEST_F(NestedCallTest, ACallbackTheServiceLetGoOfGoesWhenDroppedHere) {
    ASSERT_TRUE(eventually([] { return Callback::alive() == 0; })) << Callback::alive();
    {
        Callback cb;
        for (int32_t value : {1, 2}) {
            ndk::ScopedAParcel reply;
            ASSERT_EQ(callProbe(
                          probe_.get(), probe::kCallBack,
                          [&](AParcel* in) {
                              AParcel_writeStrongBinder(in, cb.binder());
                              AParcel_writeInt32(in, value);
                              ndk::AParcel_writeData(in, std::string("released"));
                          },
                          &reply),
                      STATUS_OK);
        }
        ASSERT_EQ(cb.calls().size(), 2u);
    }
    EXPECT_TRUE(eventually([] { return Callback::alive() == 0; })) << Callback::alive();
}

// A callback that answers kCbEcho only after `delay`: the service's thread waits for it on
// the connection the call came on, past that socket's receive timeout.
binder_status_t slowEcho(AIBinder* self, transaction_code_t code, const AParcel* in, AParcel* out) {
    if (code != probe::kCbEcho) return STATUS_UNKNOWN_TRANSACTION;
    std::this_thread::sleep_for(
        *static_cast<std::chrono::milliseconds*>(AIBinder_getUserData(self)));
    return quelt_test::echoValueAndText(in, out);
}

TEST_F(NestedCallTest, ACallbackThatTakesItsTimeIsWaitedFor) {
    static const AIBinder_Class* slow = AIBinder_Class_define(
        probe::kCallbackDescriptor, [](void* args) { return args; }, [](void*) {}, slowEcho);
    for (const int millis : {0, 5, 60}) {
        SCOPED_TRACE(millis);
        std::chrono::milliseconds delay(millis);
        ndk::SpAIBinder cb(AIBinder_new(slow, &delay));
        ndk::ScopedAParcel reply;
        ASSERT_EQ(callProbe(
                      probe_.get(), probe::kCallBack,
                      [&](AParcel* in) {
                          AParcel_writeStrongBinder(in, cb.get());
                          AParcel_writeInt32(in, millis);
                          ndk::AParcel_writeData(in, std::string("slow"));
                      },
                      &reply),
                  STATUS_OK);
        int32_t value = 0;
        std::string text;
        ASSERT_EQ(readEchoAnswer(reply.get(), &value, &text), STATUS_OK);
        EXPECT_EQ(value, millis);
        EXPECT_EQ(text, "slow");
    }
}

TEST_F(NestedCallTest, DepthThreeKeepsEachCallersIdentity) {
    // This process calls the service, which calls the callback, which calls an object of the
    // service: each is served with the identity of the process that made it.
    Callback cb;
    ndk::ScopedAParcel reply;
    ASSERT_EQ(callProbe(
                  probe_.get(), probe::kCallBackNested,
                  [&](AParcel* in) { AParcel_writeStrongBinder(in, cb.binder()); }, &reply),
              STATUS_OK);
    int32_t status = STATUS_UNKNOWN_ERROR;
    int32_t callbackCaller = -1;
    int32_t innerUid = -1;
    int32_t innerPid = -1;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &status), STATUS_OK);
    ASSERT_EQ(status, STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(reply.get(), &callbackCaller), STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(reply.get(), &innerUid), STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(reply.get(), &innerPid), STATUS_OK);
    EXPECT_EQ(callbackCaller, service_->pid());
    EXPECT_EQ(innerPid, getpid());
    EXPECT_EQ(static_cast<uid_t>(innerUid), getuid());
    const std::vector<CallbackCall> calls = cb.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tid, currentTid());
}

TEST_F(NestedCallTest, ChainsEightDeepAndBack) {
    // kBounce(n) is a chain of 2 (n + 1) calls alternating between the two processes.
    Callback cb;
    for (int32_t n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        ndk::ScopedAParcel reply;
        ASSERT_EQ(callProbe(
                      probe_.get(), probe::kBounce,
                      [&](AParcel* in) {
                          AParcel_writeStrongBinder(in, cb.binder());
                          AParcel_writeInt32(in, n);
                      },
                      &reply),
                  STATUS_OK);
        int32_t hops = 0;
        ASSERT_EQ(AParcel_readInt32(reply.get(), &hops), STATUS_OK);
        EXPECT_EQ(hops, 2 * (n + 1));
    }
    const std::vector<CallbackCall> calls = cb.calls();
    EXPECT_EQ(calls.size(), 1u + 2u + 4u);
    for (const CallbackCall& call : calls) {
        EXPECT_EQ(call.tid, currentTid());
        EXPECT_EQ(call.callingPid, service_->pid());
    }
}

}  // namespace
