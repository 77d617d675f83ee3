// A small touch service of one's own, built as the library is: code that derives from
// BnQueltTouch compiles without RTTI (quelt::touch_service adds -fno-rtti).
//
//   touch-example-service [INSTANCE]   publishes
//                                      vendor.quelt.hardware.touch.IQueltTouch/INSTANCE
//                                      (default: example) and serves it until SIGTERM or
//                                      SIGINT, then withdraws it and exits 0
#include <aidl/vendor/quelt/hardware/touch/BnQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
// Host-only: a device's service manager forgets a dead service by itself.
#if __has_include(<binder_host/binder_host_service.h>)
#include <binder_host/binder_host_service.h>
#define TOUCH_EXAMPLE_ON_HOST 1
#endif

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

using aidl::vendor::quelt::hardware::touch::BnQueltTouch;
using aidl::vendor::quelt::hardware::touch::IQueltTouch;
using aidl::vendor::quelt::hardware::touch::QueltTouchInfo;

namespace {

// Every node holds "node A B"; everything else is accepted and forgotten.
class TinyTouch : public BnQueltTouch {
  public:
    ndk::ScopedAStatus initialize(int32_t* result) override {
        *result = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isTouchNodeSupport(int32_t, int32_t, int32_t* result) override {
        *result = 1;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchReadNodeFile(int32_t arg1, int32_t arg2, std::string* result) override {
        *result = "node " + std::to_string(arg1) + " " + std::to_string(arg2);
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchWriteNodeFile(int32_t, int32_t, const std::string& data,
                                          int32_t* result) override {
        *result = static_cast<int32_t>(data.size());
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchWriteBtInfo(int32_t, int32_t, const std::string&,
                                        int32_t* result) override {
        *result = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchWriteNodeFileOneWay(int32_t, int32_t, const std::string&) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchNotifyClient(int32_t, const QueltTouchInfo&, int32_t* result) override {
        *result = 0;
        return ndk::ScopedAStatus::ok();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string name =
        std::string(IQueltTouch::descriptor) + "/" + (argc > 1 ? argv[1] : "example");

    // Blocked before the pool's threads start, so that they inherit the mask and the signals
    // wait for sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ABinderProcess_setThreadPoolMaxThreadCount(2);
    ABinderProcess_startThreadPool();
    const auto service = ndk::SharedRefBase::make<TinyTouch>();
    if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE) {
        std::fprintf(stderr, "touch-example-service: cannot publish %s\n", name.c_str());
        return 1;
    }
    std::fprintf(stderr, "touch-example-service: serving %s\n", name.c_str());

    int signal = 0;
    while (sigwait(&stop, &signal) == EINTR) {
    }
    int rc = 0;
#ifdef TOUCH_EXAMPLE_ON_HOST
    // Lookups stop finding the instance now, and its socket and lock files go.
    if (ABinderHost_withdrawServicesForExit() != STATUS_OK) rc = 1;
#endif
    std::fflush(nullptr);
    // The pool's threads may be in a call still: returning from main would destroy what
    // they use.
    _exit(rc);
}
