// Binders and interface objects shared by the wrapper tests.
#ifndef WRAPPERS_TEST_BINDERS_H
#define WRAPPERS_TEST_BINDERS_H

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace wrappers_test {

// User data of a plain binder: counts its destruction and runs `onDestroy` inside the
// runtime's destroy callback.
struct Lifetime {
    int destroyed = 0;
    std::function<void()> onDestroy;
};

// A class without onCreate: a plain binder's user data is the Lifetime* given to it (or null).
inline AIBinder_Class* plainClass() {
    static AIBinder_Class* const clazz = AIBinder_Class_define(
        "wrappers.test.IPlain", nullptr,
        [](void* userData) {
            if (userData == nullptr) return;
            Lifetime* life = static_cast<Lifetime*>(userData);
            ++life->destroyed;
            if (life->onDestroy) life->onDestroy();
        },
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
            return STATUS_OK;
        });
    return clazz;
}

// A new plain binder with one strong reference owned by the caller.
inline AIBinder* newPlainBinder(Lifetime* life = nullptr) {
    return AIBinder_new(plainClass(), life);
}

class ITestIface : public ndk::ICInterface {
  public:
    virtual int32_t answer() = 0;
};

inline const char* testMethodNames[] = {"answer", "other"};

inline AIBinder_Class* testClass() {
    static AIBinder_Class* const clazz = ndk::ICInterface::defineClass(
        "wrappers.test.ITestIface",
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
            return STATUS_OK;
        },
        testMethodNames, 2);
    return clazz;
}

// A service object whose dump and shell command record what they were given and answer
// configurable codes.
class TestService : public ndk::BnCInterface<ITestIface> {
  public:
    int32_t answer() override { return 42; }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        dumpFd = fd;
        dumpArgs.assign(args, args + numArgs);
        return dumpResult;
    }
    binder_status_t handleShellCommand(int in, int out, int err, const char** argv,
                                       uint32_t argc) override {
        shellFds = {in, out, err};
        shellArgs.assign(argv, argv + argc);
        return shellResult;
    }

    std::atomic<int> bindersCreated{0};
    binder_status_t dumpResult = STATUS_OK;
    binder_status_t shellResult = STATUS_OK;
    int dumpFd = -1;
    std::vector<std::string> dumpArgs;
    std::vector<int> shellFds;
    std::vector<std::string> shellArgs;

  protected:
    ndk::SpAIBinder createBinder() override {
        ++bindersCreated;
        return ndk::SpAIBinder(AIBinder_new(testClass(), static_cast<ndk::ICInterface*>(this)));
    }
};

class TestProxy : public ndk::BpCInterface<ITestIface> {
  public:
    explicit TestProxy(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
    int32_t answer() override { return -1; }
    AIBinder* heldBinder() const { return remoteBinder.get(); }
};

}  // namespace wrappers_test

#endif  // WRAPPERS_TEST_BINDERS_H
