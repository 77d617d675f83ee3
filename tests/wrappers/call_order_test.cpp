// The order in which the wrappers call the runtime's reference-count operations. This
// executable defines those operations itself, so that the wrappers' calls reach these
// definitions first; each records the call while recording is on and forwards it to the
// runtime. It has an executable of its own so that no other test runs through them.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_binders.h"

namespace {

struct Event {
    std::string call;
    const void* target;
    int32_t strongCount;  // of the binder concerned, when the call is made

    bool operator==(const Event& other) const {
        return call == other.call && target == other.target && strongCount == other.strongCount;
    }
};

void PrintTo(const Event& e, std::ostream* os) {
    *os << e.call << "(" << e.target << ", strong " << e.strongCount << ")";
}

thread_local bool recording = false;
thread_local std::vector<Event> events;

template <typename F>
F runtimeFunction(const char* name) {
    void* function = dlsym(RTLD_NEXT, name);
    if (function == nullptr) std::abort();
    return reinterpret_cast<F>(function);
}

void record(const char* call, const void* target, AIBinder* binder) {
    if (!recording) return;
    recording = false;  // the count query below must not be recorded
    events.push_back({call, target, binder != nullptr ? AIBinder_debugGetRefCount(binder) : -1});
    recording = true;
}

// Records only what asBinder itself does: the binder's creation is left out.
class OrderService : public wrappers_test::TestService {
  protected:
    ndk::SpAIBinder createBinder() override {
        const bool was = recording;
        recording = false;
        ndk::SpAIBinder binder = TestService::createBinder();
        recording = was;
        return binder;
    }
};

TEST(WrapperCallOrder, AsBinderReleasesTheTemporaryBeforeTakingTheWeakReference) {
    const std::shared_ptr<OrderService> service = ndk::SharedRefBase::make<OrderService>();
    events.clear();
    recording = true;
    const ndk::SpAIBinder binder = service->asBinder();
    recording = false;
    ASSERT_NE(binder.get(), nullptr);

    // The copy into the result adds a reference, releasing the temporary removes it, and
    // only then is the weak reference made (the result holding the one strong reference)
    // and the previous, null, one released.
    const std::vector<Event> expected = {
        {"incStrong", binder.get(), 1},
        {"decStrong", binder.get(), 2},
        {"Weak_new", binder.get(), 1},
        {"Weak_delete", nullptr, -1},
    };
    EXPECT_EQ(events, expected);
}

}  // namespace

extern "C" {

void AIBinder_incStrong(AIBinder* binder) {
    static const auto next = runtimeFunction<void (*)(AIBinder*)>("AIBinder_incStrong");
    record("incStrong", binder, binder);
    next(binder);
}

void AIBinder_decStrong(AIBinder* binder) {
    static const auto next = runtimeFunction<void (*)(AIBinder*)>("AIBinder_decStrong");
    record("decStrong", binder, binder);
    next(binder);
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    static const auto next = runtimeFunction<AIBinder_Weak* (*)(AIBinder*)>("AIBinder_Weak_new");
    record("Weak_new", binder, binder);
    return next(binder);
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    static const auto next = runtimeFunction<void (*)(AIBinder_Weak*)>("AIBinder_Weak_delete");
    record("Weak_delete", weakBinder, nullptr);
    next(weakBinder);
}

}  // extern "C"
