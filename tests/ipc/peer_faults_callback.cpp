// The callback object of the peer-fault tests and the client side of their service.
#include <android/binder_parcel_utils.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "peer_faults_protocol.h"

namespace faults {
namespace {

std::atomic<int> gAlive{0};
std::atomic<int> gNotes{0};
std::mutex gTargetMutex;
ndk::SpAIBinder gBounceTarget;

void* onCreate(void*) {
    gAlive.fetch_add(1);
    return &gAlive;  // any non-null value: a local callback has user data
}

void onDestroy(void*) {
    gAlive.fetch_sub(1);
}

binder_status_t bounce(AIBinder* self, const AParcel* in, AParcel* out) {
    int32_t n = 0;
    int32_t via = 0;
    ndk::SpAIBinder keeper;
    if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
    if (binder_status_t st = AParcel_readInt32(in, &via)) return st;
    if (binder_status_t st = AParcel_readStrongBinder(in, keeper.getR())) return st;
    if (n <= 1) return AParcel_writeInt32(out, 1);
    ndk::SpAIBinder target = keeper;
    if (via == 0) {
        std::lock_guard<std::mutex> held(gTargetMutex);
        target = gBounceTarget;
    }
    if (target.get() == nullptr) return STATUS_UNEXPECTED_NULL;
    if (!AIBinder_associateClass(target.get(), serviceClass())) return STATUS_BAD_TYPE;
    ndk::ScopedAParcel reply;
    const binder_status_t st = call(
        target.get(), kBounce,
        [&](AParcel* p) {
            if (binder_status_t s = AParcel_writeStrongBinder(p, self)) return s;
            if (binder_status_t s = AParcel_writeInt32(p, n - 1)) return s;
            return AParcel_writeInt32(p, via);
        },
        &reply);
    if (st != STATUS_OK) return st;
    int32_t further = 0;
    if (binder_status_t s = AParcel_readInt32(reply.get(), &further)) return s;
    return AParcel_writeInt32(out, further + 1);
}

binder_status_t onTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    switch (code) {
        case kCbEcho: {
            int32_t v = 0;
            if (binder_status_t st = AParcel_readInt32(in, &v)) return st;
            if (binder_status_t st = AParcel_writeInt32(out, v)) return st;
            return AParcel_writeInt32(out, static_cast<int32_t>(getpid()));
        }
        case kCbNote:
            gNotes.fetch_add(1);
            return STATUS_OK;
        case kCbBounce:
            return bounce(self, in, out);
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

}  // namespace

const AIBinder_Class* callbackClass() {
    static const AIBinder_Class* const clazz =
        AIBinder_Class_define(kCallbackDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

const AIBinder_Class* serviceClass() {
    static const AIBinder_Class* const clazz =
        AIBinder_Class_define(kDescriptor, nullptr, nullptr, probe::neverCalled);
    return clazz;
}

ndk::SpAIBinder newCallback() {
    return ndk::SpAIBinder(AIBinder_new(callbackClass(), nullptr));
}

int callbacksAlive() {
    return gAlive.load();
}

int notesServed() {
    return gNotes.load();
}

void setBounceTarget(ndk::SpAIBinder byName) {
    std::lock_guard<std::mutex> held(gTargetMutex);
    gBounceTarget = std::move(byName);
}

}  // namespace faults
