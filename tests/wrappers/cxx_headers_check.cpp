// Every wrapper header, compiled without exceptions and RTTI, with the templates instantiated
// so that their bodies are checked as well.
#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel_utils.h>

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <memory>
#include <string>

namespace {

class ICheck : public ndk::ICInterface {
  public:
    virtual ndk::ScopedAStatus ping(int32_t value, std::string* result) = 0;
};

class BnCheck : public ndk::BnCInterface<ICheck> {
  public:
    ndk::ScopedAStatus ping(int32_t, std::string* result) override {
        *result = "pong";
        return ndk::ScopedAStatus::ok();
    }

  protected:
    // An empty binder is enough, as the class only has to compile, link and be constructible.
    ndk::SpAIBinder createBinder() override { return ndk::SpAIBinder(); }
};

class BpCheck : public ndk::BpCInterface<ICheck> {
  public:
    explicit BpCheck(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
    ndk::ScopedAStatus ping(int32_t value, std::string* result) override {
        ndk::ScopedAParcel in;
        ndk::ScopedAParcel out;
        // Each step runs only if the one before it gave STATUS_OK, so fromStatus reports the first
        // failure.
        binder_status_t status = AIBinder_prepareTransaction(remoteBinder.get(), in.getR());
        if (status == STATUS_OK) status = ndk::AParcel_writeData(in.get(), value);
        if (status == STATUS_OK) {
            // The transaction takes over the input parcel, hence getR() and not get(). The reply
            // comes back through the second getR() and is freed by out.
            status = AIBinder_transact(remoteBinder.get(), FIRST_CALL_TRANSACTION, in.getR(),
                                       out.getR(), FLAG_PRIVATE_VENDOR);
        }
        if (status == STATUS_OK) status = ndk::AParcel_readData(out.get(), result);
        return ndk::ScopedAStatus::fromStatus(status);
    }
};

}  // namespace

// Explicit instantiation compiles the member functions that nothing here calls; implicit use would
// leave their bodies unchecked.
template class ndk::BnCInterface<ICheck>;
template class ndk::BpCInterface<ICheck>;

std::shared_ptr<ndk::ICInterface> wrappersCxxHeaderCheck(const ndk::SpAIBinder& binder);
std::shared_ptr<ndk::ICInterface> wrappersCxxHeaderCheck(const ndk::SpAIBinder& binder) {
    // Either branch instantiates make for one of the two classes: a null binder gives the local
    // object, any other gives a proxy on it.
    if (binder.get() == nullptr) return ndk::SharedRefBase::make<BnCheck>();
    return ndk::SharedRefBase::make<BpCheck>(binder);
}
