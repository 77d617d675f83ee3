// A fixture for the tests of binder objects between processes: the service child and the
// probe calls that pass objects to it and take them back (probe_protocol.h).
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc_test_support.h"
#include "probe_protocol.h"

namespace ipc_test {

// What the service saw of a binder given to it by kHold.
struct HoldResult {
    // hold() fills these in the order the reply carries them, so the order of its reads must match
    // the service's writes. When the call fails it returns before reading, and the defaults stay.
    int32_t slot = -1;
    int32_t remote = -1;
    int32_t alive = -1;
    int32_t noUserData = -1;
    int32_t sameAs = -2;
};

class ObjectsFixture : public ProbeServiceTest {
  protected:
    HoldResult hold(AIBinder* binder) {
        HoldResult got;
        ndk::ScopedAParcel reply;
        const binder_status_t st = callProbe(
            probe_.get(), probe::kHold,
            [&](AParcel* in) { ASSERT_EQ(AParcel_writeStrongBinder(in, binder), STATUS_OK); },
            &reply);
        EXPECT_EQ(st, STATUS_OK);
        // EXPECT records the failure but does not stop, so this return keeps the reads away from a
        // reply that may not exist.
        if (st != STATUS_OK) return got;
        for (int32_t* v : {&got.slot, &got.remote, &got.alive, &got.noUserData, &got.sameAs}) {
            EXPECT_EQ(AParcel_readInt32(reply.get(), v), STATUS_OK);
        }
        return got;
    }

    // The status of an echo the service made on a binder it holds, through its own thread.
    binder_status_t callHeld(int32_t slot, int32_t value, const std::string& text,
                             int32_t* gotValue, std::string* gotText) {
        ndk::ScopedAParcel reply;
        const binder_status_t st = callProbe(
            probe_.get(), probe::kCallHeld,
            [&](AParcel* in) {
                AParcel_writeInt32(in, slot);
                AParcel_writeInt32(in, value);
                ndk::AParcel_writeData(in, text);
            },
            &reply);
        // A failure of the outer call and one of the service's inner call come back through the
        // same return value; in both cases gotValue and gotText are left alone.
        if (st != STATUS_OK) return st;
        return readEchoAnswer(reply.get(), gotValue, gotText);
    }

    // Reads what kCallHeld and kCallBack answer: the inner call's status, then its echo.
    static binder_status_t readEchoAnswer(const AParcel* reply, int32_t* value, std::string* text) {
        // Starts as an error so that a status that could not be read does not pass for success.
        int32_t status = STATUS_UNKNOWN_ERROR;
        EXPECT_EQ(AParcel_readInt32(reply, &status), STATUS_OK);
        // The echo is read only after a good inner status.
        if (status != STATUS_OK) return status;
        EXPECT_EQ(AParcel_readInt32(reply, value), STATUS_OK);
        EXPECT_EQ(ndk::AParcel_readData(reply, text), STATUS_OK);
        return status;
    }

    ndk::SpAIBinder returnHeld(int32_t slot) {
        ndk::ScopedAParcel reply;
        ndk::SpAIBinder binder;
        EXPECT_EQ(callProbe(
                      probe_.get(), probe::kReturnHeld,
                      [&](AParcel* in) { AParcel_writeInt32(in, slot); }, &reply),
                  STATUS_OK);
        if (reply.get() != nullptr) {
            // getR() lets the parcel call store its result straight into the smart pointer, which
            // then owns the strong reference it was given.
            EXPECT_EQ(AParcel_readStrongBinder(reply.get(), binder.getR()), STATUS_OK);
        }
        return binder;
    }

    // The binder in the reply to `code`, associated with the probe class when asked.
    ndk::SpAIBinder objectFrom(transaction_code_t code, bool associate = true) {
        ndk::ScopedAParcel reply;
        ndk::SpAIBinder binder;
        EXPECT_EQ(callProbe(probe_.get(), code, nullptr, &reply), STATUS_OK);
        if (reply.get() == nullptr) return binder;
        EXPECT_EQ(AParcel_readStrongBinder(reply.get(), binder.getR()), STATUS_OK);
        // A remote binder needs a class before AIBinder_prepareTransaction accepts it; passing
        // false leaves the binder as it arrived. A null binder in the reply is no failure here and
        // goes back to the caller as null.
        if (associate && binder.get() != nullptr) {
            EXPECT_TRUE(AIBinder_associateClass(binder.get(), probeClass()));
        }
        return binder;
    }

    // Asks the service anew each time, so a test can poll it while releases are still on their
    // way.
    int32_t liveCounted() { return probeInt(probe_.get(), probe::kLiveCounted); }

    // Returns the status without expecting success, so a caller can also use it where the call
    // should fail; the outputs are then untouched.
    binder_status_t describe(AIBinder* binder, int32_t* remote, int32_t* noUserData) {
        ndk::ScopedAParcel reply;
        const binder_status_t st = callProbe(
            probe_.get(), probe::kDescribe,
            [&](AParcel* in) { AParcel_writeStrongBinder(in, binder); }, &reply);
        if (st != STATUS_OK) return st;
        EXPECT_EQ(AParcel_readInt32(reply.get(), remote), STATUS_OK);
        EXPECT_EQ(AParcel_readInt32(reply.get(), noUserData), STATUS_OK);
        return st;
    }
};

}  // namespace ipc_test
