// A small user of the touch library.
//
//   touch-consumer            serves a tiny in-process touch service and calls it
//   touch-consumer INSTANCE   calls the service published as
//                             vendor.quelt.hardware.touch.IQueltTouch/INSTANCE
//
// Exits 0 when every call succeeded.
#include <aidl/vendor/quelt/hardware/touch/BnQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_manager.h>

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
    // The reply is built from the two arguments alone, so main's read of (0, 1) yields "node 0 1",
    // and an earlier write cannot change it.
    ndk::ScopedAStatus touchReadNodeFile(int32_t arg1, int32_t arg2, std::string* result) override {
        *result = "node " + std::to_string(arg1) + " " + std::to_string(arg2);
        return ndk::ScopedAStatus::ok();
    }
    // Reports the full size of the data as written, though nothing is stored: main's "consumer"
    // gives 8.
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
    // Has no result parameter, so a caller learns nothing about what became of the data.
    ndk::ScopedAStatus touchWriteNodeFileOneWay(int32_t, int32_t, const std::string&) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchNotifyClient(int32_t, const QueltTouchInfo&, int32_t* result) override {
        *result = 0;
        return ndk::ScopedAStatus::ok();
    }
};

// Returns true on success so that calls can be chained; a failure is named on stderr by `what`,
// with the status's own description.
bool check(const char* what, const ndk::ScopedAStatus& status) {
    if (status.isOk()) return true;
    std::fprintf(stderr, "touch-consumer: %s failed: %s\n", what, status.getDescription().c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::shared_ptr<IQueltTouch> touch;
    std::shared_ptr<TinyTouch> local;
    if (argc > 1) {
        // INSTANCE "default" gives vendor.quelt.hardware.touch.IQueltTouch/default; arguments
        // after the first are ignored.
        const std::string name = std::string(IQueltTouch::descriptor) + "/" + argv[1];
        // checkService looks the name up once and does not wait for the service to appear. It
        // returns a strong reference, which SpAIBinder takes over and releases.
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        touch = IQueltTouch::fromBinder(binder);
        if (!touch) {
            std::fprintf(stderr, "touch-consumer: %s is not there\n", name.c_str());
            return 1;
        }
    } else {
        // NDK binder objects are reference counted through SharedRefBase, so they must be created
        // with its make, not with std::make_shared or on the stack.
        local = ndk::SharedRefBase::make<TinyTouch>();
        touch = IQueltTouch::fromBinder(local->asBinder());
    }

    int32_t version = 0;
    std::string hash, node;
    int32_t written = 0;
    // Each call runs as an argument of its check, and || stops at the first failure, so later
    // calls are not made and nothing goes to stdout.
    if (!check("getInterfaceVersion", touch->getInterfaceVersion(&version)) ||
        !check("getInterfaceHash", touch->getInterfaceHash(&hash)) ||
        !check("touchReadNodeFile", touch->touchReadNodeFile(0, 1, &node)) ||
        !check("touchWriteNodeFile", touch->touchWriteNodeFile(7, 7, "consumer", &written))) {
        return 1;
    }
    // Reached only when all four outputs are filled in; with TinyTouch the last two lines show
    // "node 0 1" and 8 bytes.
    std::printf("version %d, hash %s\nnode (0, 1): %s\nwrote %d bytes to node (7, 7)\n", version,
                hash.c_str(), node.c_str(), written);
    return 0;
}
