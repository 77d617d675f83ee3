#include <aidl/vendor/quelt/hardware/touch/BpQueltTouch.h>

#include <android/binder_parcel_utils.h>

#include "touch_wire.h"

namespace aidl::vendor::quelt::hardware::touch {

namespace {

using ::ndk::ScopedAStatus;

// What a never-filled cache holds; a service that answers with it is asked again.
constexpr int32_t kVersionUnknown = -1;
constexpr const char kHashUnknown[] = "-1";

binder_status_t writeNoArgs(AParcel* /*request*/) {
    return STATUS_OK;
}
binder_status_t readNoResult(const AParcel* /*reply*/) {
    return STATUS_OK;
}

// One synchronous call on `binder`: the request carries the interface header and what
// `writeArgs` writes; `readResult` reads the reply's result, only after an ok status header.
// A not-ok status from the service is returned as it was read. A platform failure
// (preparing, writing, sending, reading) ends the call and comes back as a status carrying
// the platform's code; nothing is sent when an argument cannot be written. The caller's
// result is touched only by `readResult`.
template <typename WriteArgs, typename ReadResult>
ScopedAStatus transact(AIBinder* binder, transaction_code_t code, WriteArgs writeArgs,
                       ReadResult readResult) {
    AStatus* status = nullptr;
    AParcel* request = nullptr;
    AParcel* reply = nullptr;

    binder_status_t outcome = AIBinder_prepareTransaction(binder, &request);
    if (outcome == STATUS_OK) outcome = writeArgs(request);
    if (outcome == STATUS_OK) {
        // This is a vendor interface, and the flag is how a call says it comes from vendor
        // code: a device's runtime checks the target binder's stability against it and
        // refuses a call into a vendor-only binder that arrives without it. The host runtime
        // forwards the flag and checks nothing, so the same proxy works on both.
        outcome = AIBinder_transact(binder, code, &request, &reply, FLAG_PRIVATE_VENDOR);
    }
    if (outcome == STATUS_OK) outcome = AParcel_readStatusHeader(reply, &status);
    const bool serviceError = outcome == STATUS_OK && !AStatus_isOk(status);
    if (!serviceError) {
        if (outcome == STATUS_OK) outcome = readResult(reply);
        // An ok header whose result reads is the call's ok status as it is.
        if (outcome != STATUS_OK) {
            AStatus* fresh = AStatus_fromStatus(outcome);
            AStatus_delete(status);
            status = fresh;
        }
    }

    AParcel_delete(reply);
    AParcel_delete(request);
    return ScopedAStatus(status);
}

binder_status_t writeNodeArgs(AParcel* request, int32_t arg1, int32_t arg2) {
    const binder_status_t status = AParcel_writeInt32(request, arg1);
    if (status != STATUS_OK) return status;
    return AParcel_writeInt32(request, arg2);
}

// A string longer than INT32_MAX bytes cannot be counted on the wire and is refused with
// STATUS_BAD_VALUE before any of it is written.
binder_status_t writeNodeWriteArgs(AParcel* request, int32_t arg1, int32_t arg2,
                                   const std::string& data) {
    const binder_status_t status = writeNodeArgs(request, arg1, arg2);
    if (status != STATUS_OK) return status;
    return ::ndk::AParcel_writeData(request, data);
}

auto intResult(int32_t* result) {
    return [result](const AParcel* reply) { return AParcel_readInt32(reply, result); };
}

auto stringResult(std::string* result) {
    return [result](const AParcel* reply) {
        return AParcel_readString(reply, result, ::ndk::AParcel_stdStringAllocator);
    };
}

}  // namespace

BpQueltTouch::BpQueltTouch(const ::ndk::SpAIBinder& binder)
    : ::ndk::BpCInterface<IQueltTouch>(binder) {}

BpQueltTouch::~BpQueltTouch() = default;

ScopedAStatus BpQueltTouch::initialize(int32_t* result) {
    return transact(remoteBinder.get(), TRANSACTION_initialize, writeNoArgs, intResult(result));
}

ScopedAStatus BpQueltTouch::isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) {
    return transact(
        remoteBinder.get(), TRANSACTION_isTouchNodeSupport,
        [&](AParcel* request) { return writeNodeArgs(request, arg1, arg2); }, intResult(result));
}

ScopedAStatus BpQueltTouch::touchReadNodeFile(int32_t arg1, int32_t arg2, std::string* result) {
    return transact(
        remoteBinder.get(), TRANSACTION_touchReadNodeFile,
        [&](AParcel* request) { return writeNodeArgs(request, arg1, arg2); }, stringResult(result));
}

ScopedAStatus BpQueltTouch::touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                               int32_t* result) {
    return transact(
        remoteBinder.get(), TRANSACTION_touchWriteNodeFile,
        [&](AParcel* request) { return writeNodeWriteArgs(request, arg1, arg2, data); },
        intResult(result));
}

ScopedAStatus BpQueltTouch::touchWriteBtInfo(int32_t arg1, int32_t arg2, const std::string& data,
                                             int32_t* result) {
    return transact(
        remoteBinder.get(), TRANSACTION_touchWriteBtInfo,
        [&](AParcel* request) { return writeNodeWriteArgs(request, arg1, arg2, data); },
        intResult(result));
}

// Sent without FLAG_ONEWAY like every call: the caller gets the service's status.
ScopedAStatus BpQueltTouch::touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                     const std::string& data) {
    return transact(
        remoteBinder.get(), TRANSACTION_touchWriteNodeFileOneWay,
        [&](AParcel* request) { return writeNodeWriteArgs(request, arg1, arg2, data); },
        readNoResult);
}

ScopedAStatus BpQueltTouch::touchNotifyClient(int32_t arg1, const QueltTouchInfo& info,
                                              int32_t* result) {
    return transact(
        remoteBinder.get(), TRANSACTION_touchNotifyClient,
        [&](AParcel* request) {
            binder_status_t status = AParcel_writeInt32(request, arg1);
            if (status == STATUS_OK) status = AParcel_writeInt32(request, kRecordPresent);
            if (status == STATUS_OK) status = info.writeToParcel(request);
            return status;
        },
        intResult(result));
}

ScopedAStatus BpQueltTouch::getInterfaceVersion(int32_t* result) {
    const int32_t cached = cachedVersion.load(std::memory_order_relaxed);
    if (cached != kVersionUnknown) {
        *result = cached;
        return ScopedAStatus(AStatus_fromStatus(STATUS_OK));
    }
    bool answered = false;
    ScopedAStatus status = transact(remoteBinder.get(), TRANSACTION_getInterfaceVersion,
                                    writeNoArgs, [&](const AParcel* reply) {
                                        const binder_status_t read =
                                            AParcel_readInt32(reply, result);
                                        answered = read == STATUS_OK;
                                        return read;
                                    });
    // A -1 answer is stored too, which leaves the cache unfilled.
    if (answered) cachedVersion.store(*result, std::memory_order_relaxed);
    return status;
}

ScopedAStatus BpQueltTouch::getInterfaceHash(std::string* result) {
    std::lock_guard<std::mutex> lock(cachedHashMutex);
    if (cachedHash != kHashUnknown) {
        *result = cachedHash;
        return ScopedAStatus(AStatus_fromStatus(STATUS_OK));
    }
    bool answered = false;
    ScopedAStatus status = transact(
        remoteBinder.get(), TRANSACTION_getInterfaceHash, writeNoArgs, [&](const AParcel* reply) {
            const binder_status_t read =
                AParcel_readString(reply, result, ::ndk::AParcel_stdStringAllocator);
            answered = read == STATUS_OK;
            return read;
        });
    // An empty answer fills the cache for good; "-1" leaves it unfilled.
    if (answered) cachedHash = *result;
    return status;
}

}  // namespace aidl::vendor::quelt::hardware::touch
