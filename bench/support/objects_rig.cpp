#include "objects_rig.h"

#include <test_support/parcels.h>
#include <unistd.h>

#include <string>

#include "objects_protocol.h"

namespace qbench {
namespace {

binder_status_t neverCalled(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

// Echoes straight from the request into the reply, copying the string out and back as a
// generated stub would, so that the callback costs what a real one with this signature does.
binder_status_t onCallback(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    if (code != objects::kCbEcho) return STATUS_UNKNOWN_TRANSACTION;
    return quelt_test::echoValueAndText(in, out);
}

void* onCreate(void* args) {
    return args;
}

void onDestroy(void*) {}

const AIBinder_Class* callbackClass() {
    static const AIBinder_Class* const clazz =
        AIBinder_Class_define(objects::kCallbackDescriptor, onCreate, onDestroy, onCallback);
    return clazz;
}

// An object entry: u32 offset, u32 kind, u64 token.
constexpr size_t kObjectEntryBytes = 16;
// The ipc layer names a process's endpoint "@obj-<pid>-<16 hex digits>".
constexpr size_t kEndpointNameBytesBesidesPid = 5 + 1 + 16;

}  // namespace

const AIBinder_Class* objectsClass() {
    static const AIBinder_Class* const clazz =
        AIBinder_Class_define(objects::kDescriptor, nullptr, nullptr, neverCalled);
    return clazz;
}

ndk::SpAIBinder newCallback() {
    return ndk::SpAIBinder(AIBinder_new(callbackClass(), nullptr));
}

binder_status_t callObject(AIBinder* binder, transaction_code_t code,
                           const std::function<void(AParcel*)>& write, ndk::ScopedAParcel* reply) {
    AParcel* in = nullptr;
    if (binder_status_t st = AIBinder_prepareTransaction(binder, &in)) return st;
    if (write) write(in);
    AParcel* out = nullptr;
    binder_status_t st = AIBinder_transact(binder, code, &in, &out, 0);
    reply->reset(out);
    return st;
}

size_t ownObjectWireBytes() {
    return kObjectEntryBytes + 4 + kEndpointNameBytesBesidesPid + std::to_string(getpid()).size();
}

}  // namespace qbench
