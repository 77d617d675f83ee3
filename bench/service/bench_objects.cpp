#include "bench_objects.h"

#include <android/binder_parcel_utils.h>

#include <mutex>
#include <string>

#include "objects_protocol.h"

namespace qbench::objects {
namespace {

binder_status_t neverCalled(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

const AIBinder_Class* callbackClass() {
    static const AIBinder_Class* const clazz =
        AIBinder_Class_define(kCallbackDescriptor, nullptr, nullptr, neverCalled);
    return clazz;
}

// The callback kKeep gave, for kCallHeld. A call copies the reference out under the lock
// and calls without it, so a kForget meanwhile only ends the service's hold, not the call.
std::mutex heldMutex;
ndk::SpAIBinder held;

ndk::SpAIBinder heldCallback() {
    std::lock_guard<std::mutex> lock(heldMutex);
    return held;
}

// kCbEcho(v, s) on `cb` with the v and s that follow in `in`, its answer written to `out`.
binder_status_t echoOn(AIBinder* cb, const AParcel* in, AParcel* out) {
    if (cb == nullptr) return STATUS_UNEXPECTED_NULL;
    // The first time a process sees a callback this asks its owner for the descriptor;
    // after that the class is known and this costs nothing.
    if (!AIBinder_associateClass(cb, callbackClass())) return STATUS_BAD_TYPE;
    int32_t value = 0;
    std::string text;
    if (binder_status_t st = AParcel_readInt32(in, &value)) return st;
    if (binder_status_t st = ndk::AParcel_readData(in, &text)) return st;
    AParcel* request = nullptr;
    if (binder_status_t st = AIBinder_prepareTransaction(cb, &request)) return st;
    ndk::ScopedAParcel pending(request);
    if (binder_status_t st = AParcel_writeInt32(request, value)) return st;
    if (binder_status_t st = ndk::AParcel_writeData(request, text)) return st;
    AParcel* rawReply = nullptr;
    request = pending.release();
    if (binder_status_t st = AIBinder_transact(cb, kCbEcho, &request, &rawReply, 0)) {
        AParcel_delete(rawReply);
        return st;
    }
    ndk::ScopedAParcel reply(rawReply);
    if (binder_status_t st = AParcel_readInt32(reply.get(), &value)) return st;
    if (binder_status_t st = ndk::AParcel_readData(reply.get(), &text)) return st;
    if (binder_status_t st = AParcel_writeInt32(out, value)) return st;
    return ndk::AParcel_writeData(out, text);
}

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kTake: {
            ndk::SpAIBinder b;
            if (binder_status_t st = AParcel_readStrongBinder(in, b.getR())) return st;
            return AParcel_writeInt32(out, b.get() != nullptr ? 1 : 0);
        }
        case kKeep: {
            ndk::SpAIBinder cb;
            if (binder_status_t st = AParcel_readStrongBinder(in, cb.getR())) return st;
            if (cb.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            std::lock_guard<std::mutex> lock(heldMutex);
            held = std::move(cb);
            return STATUS_OK;
        }
        case kForget: {
            ndk::SpAIBinder gone;
            std::lock_guard<std::mutex> lock(heldMutex);
            std::swap(gone, held);
            return STATUS_OK;
        }
        case kCallBack: {
            ndk::SpAIBinder cb;
            if (binder_status_t st = AParcel_readStrongBinder(in, cb.getR())) return st;
            return echoOn(cb.get(), in, out);
        }
        case kCallHeld:
            return echoOn(heldCallback().get(), in, out);
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

void* onCreate(void* args) {
    return args;
}

void onDestroy(void*) {}

}  // namespace

ndk::SpAIBinder makeObjectsService() {
    static const AIBinder_Class* const clazz =
        AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    return ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
}

}  // namespace qbench::objects
