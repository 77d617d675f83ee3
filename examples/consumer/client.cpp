// A client of the touch library, built with the compiler's defaults: RTTI stays on, and its
// own classes use it (the dynamic_cast below). Only code that derives from the library's
// classes is built without RTTI.
//
//   touch-consumer INSTANCE   calls the service published as
//                             vendor.quelt.hardware.touch.IQueltTouch/INSTANCE
//
// Exits 0 when every call succeeded.
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_manager.h>
// Not needed to call a service (fromBinder hands out the proxy as an IQueltTouch): here so
// that the proxy's header is built with RTTI on as well.
#include <aidl/vendor/quelt/hardware/touch/BpQueltTouch.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if !defined(__GXX_RTTI) && !defined(__cpp_rtti)
#error "touch-consumer is a client built with RTTI on; something turned it off"
#endif

using aidl::vendor::quelt::hardware::touch::IQueltTouch;

namespace {

// One call and what it printed. The steps that write remember how much, which the summary
// reads back through dynamic_cast.
class Step {
  public:
    virtual ~Step() = default;
    virtual const char* name() const = 0;
    virtual ndk::ScopedAStatus run(IQueltTouch& touch) = 0;
    virtual std::string text() const = 0;
};

class VersionStep : public Step {
  public:
    const char* name() const override { return "getInterfaceVersion"; }
    ndk::ScopedAStatus run(IQueltTouch& touch) override { return touch.getInterfaceVersion(&v_); }
    std::string text() const override { return "version " + std::to_string(v_); }

  private:
    int32_t v_ = 0;
};

class HashStep : public Step {
  public:
    const char* name() const override { return "getInterfaceHash"; }
    ndk::ScopedAStatus run(IQueltTouch& touch) override { return touch.getInterfaceHash(&hash_); }
    std::string text() const override { return "hash " + hash_; }

  private:
    std::string hash_;
};

class ReadStep : public Step {
  public:
    const char* name() const override { return "touchReadNodeFile"; }
    ndk::ScopedAStatus run(IQueltTouch& touch) override {
        return touch.touchReadNodeFile(0, 1, &node_);
    }
    std::string text() const override { return "node (0, 1): " + node_; }

  private:
    std::string node_;
};

class WriteStep : public Step {
  public:
    const char* name() const override { return "touchWriteNodeFile"; }
    ndk::ScopedAStatus run(IQueltTouch& touch) override {
        return touch.touchWriteNodeFile(7, 7, "consumer", &written_);
    }
    std::string text() const override {
        return "wrote " + std::to_string(written_) + " bytes to node (7, 7)";
    }
    int32_t written() const { return written_; }

  private:
    int32_t written_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: touch-consumer INSTANCE\n");
        return 2;
    }
    const std::string name = std::string(IQueltTouch::descriptor) + "/" + argv[1];
    std::shared_ptr<IQueltTouch> touch =
        IQueltTouch::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(name.c_str())));
    if (!touch) {
        std::fprintf(stderr, "touch-consumer: %s is not there\n", name.c_str());
        return 1;
    }

    std::vector<std::unique_ptr<Step>> steps;
    steps.push_back(std::make_unique<VersionStep>());
    steps.push_back(std::make_unique<HashStep>());
    steps.push_back(std::make_unique<ReadStep>());
    steps.push_back(std::make_unique<WriteStep>());
    int32_t written = 0;
    for (const std::unique_ptr<Step>& step : steps) {
        const ndk::ScopedAStatus status = step->run(*touch);
        if (!status.isOk()) {
            std::fprintf(stderr, "touch-consumer: %s failed: %s\n", step->name(),
                         status.getDescription().c_str());
            return 1;
        }
        std::printf("%s\n", step->text().c_str());
        if (const auto* write = dynamic_cast<const WriteStep*>(step.get())) {
            written += write->written();
        }
    }
    std::printf("%d bytes written in all\n", written);
    return 0;
}
