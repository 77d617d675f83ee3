// Small owners and a recording binder class shared by the runtime's tests.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <test_support/parcels.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct ParcelDeleter {
    void operator()(AParcel* p) const { AParcel_delete(p); }
};
struct StatusDeleter {
    void operator()(AStatus* s) const { AStatus_delete(s); }
};
struct BinderDeleter {
    void operator()(AIBinder* b) const { AIBinder_decStrong(b); }
};
struct WeakDeleter {
    void operator()(AIBinder_Weak* w) const { AIBinder_Weak_delete(w); }
};
using Parcel = std::unique_ptr<AParcel, ParcelDeleter>;
using Status = std::unique_ptr<AStatus, StatusDeleter>;
using Binder = std::unique_ptr<AIBinder, BinderDeleter>;
using Weak = std::unique_ptr<AIBinder_Weak, WeakDeleter>;

inline Parcel newParcel() {
    return Parcel(AParcel_create());
}

// Little-endian words, for building parcels by hand.
inline void appendWord(std::vector<uint8_t>* bytes, int32_t word) {
    const uint32_t v = static_cast<uint32_t>(word);
    for (int shift = 0; shift < 32; shift += 8) bytes->push_back(static_cast<uint8_t>(v >> shift));
}
inline std::vector<uint8_t> words(std::initializer_list<int32_t> list) {
    std::vector<uint8_t> bytes;
    for (int32_t w : list) appendWord(&bytes, w);
    return bytes;
}

// A string allocator into std::optional<std::string>: nullopt for a null string.
inline bool optionalStringAllocator(void* data, int32_t length, char** buffer) {
    auto* out = static_cast<std::optional<std::string>*>(data);
    if (length < 0) {
        out->reset();
        return true;
    }
    out->emplace(static_cast<size_t>(length), '\0');
    *buffer = &(**out)[0];
    return true;
}

// Reads a string; the value without its terminator, or nullopt for a null string.
inline binder_status_t readString(const AParcel* p, std::optional<std::string>* out) {
    std::optional<std::string> value;
    binder_status_t status = AParcel_readString(p, &value, optionalStringAllocator);
    if (status == STATUS_OK) {
        if (value) value->pop_back();
        *out = std::move(value);
    }
    return status;
}

inline binder_status_t writeString(AParcel* p, const std::string& s) {
    return AParcel_writeString(p, s.data(), static_cast<int32_t>(s.size()));
}

// What a binder of a RecordingClass does and what happened to it. Handed to AIBinder_new as
// args; onCreate returns it as the user data.
struct BinderState {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> transactions{0};
    std::function<binder_status_t(AIBinder*, transaction_code_t, const AParcel*, AParcel*)>
        transact;
    std::function<binder_status_t(AIBinder*, int, const char**, uint32_t)> dump;
};

inline void* recordingOnCreate(void* args) {
    static_cast<BinderState*>(args)->created++;
    return args;
}
inline void recordingOnDestroy(void* userData) {
    static_cast<BinderState*>(userData)->destroyed++;
}
inline binder_status_t recordingOnTransact(AIBinder* binder, transaction_code_t code,
                                           const AParcel* in, AParcel* out) {
    auto* state = static_cast<BinderState*>(AIBinder_getUserData(binder));
    state->transactions++;
    return state->transact ? state->transact(binder, code, in, out) : STATUS_OK;
}
inline binder_status_t recordingOnDump(AIBinder* binder, int fd, const char** args,
                                       uint32_t numArgs) {
    auto* state = static_cast<BinderState*>(AIBinder_getUserData(binder));
    return state->dump ? state->dump(binder, fd, args, numArgs) : STATUS_OK;
}

// A new class (classes are never freed; tests define a handful).
inline AIBinder_Class* defineRecordingClass(const char* descriptor) {
    AIBinder_Class* clazz = AIBinder_Class_define(descriptor, recordingOnCreate, recordingOnDestroy,
                                                  recordingOnTransact);
    AIBinder_Class_setOnDump(clazz, recordingOnDump);
    return clazz;
}

constexpr const char* kDescriptor = "test.platform.IRecorder";

// One class per descriptor for the whole test program.
inline AIBinder_Class* recordingClass() {
    static AIBinder_Class* clazz = defineRecordingClass(kDescriptor);
    return clazz;
}

}  // namespace test
