// Binder handles to interface objects and back, and interface references inside parcels.
#include <aidl/vendor/quelt/hardware/touch/BpQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>

#include <cstring>

#include "touch_binder_class.h"

namespace aidl::vendor::quelt::hardware::touch {

std::shared_ptr<IQueltTouch> IQueltTouch::fromBinder(const ::ndk::SpAIBinder& binder) {
    AIBinder* raw = binder.get();
    if (!AIBinder_associateClass(raw, binderClass())) {
        // Another class object with this descriptor: typically a second copy of this
        // interface's code loaded in the process. Its binders speak the same contract, so
        // they are reached through a proxy; the library has no RTTI to tell the copies apart
        // any other way.
        const AIBinder_Class* clazz = AIBinder_getClass(raw);
        if (clazz == nullptr) return nullptr;
        const char* foreign = AIBinder_Class_getDescriptor(clazz);
        if (foreign == nullptr || std::strcmp(foreign, descriptor) != 0) return nullptr;
        return ::ndk::SharedRefBase::make<BpQueltTouch>(binder);
    }
    if (raw != nullptr) {
        const auto* data =
            static_cast<const ::ndk::ICInterface::ICInterfaceData*>(AIBinder_getUserData(raw));
        if (data != nullptr) {
            std::shared_ptr<::ndk::ICInterface> local = data->interface;
            if (local != nullptr) return std::static_pointer_cast<IQueltTouch>(local);
        }
    }
    return ::ndk::SharedRefBase::make<BpQueltTouch>(binder);
}

binder_status_t IQueltTouch::writeToParcel(AParcel* parcel,
                                           const std::shared_ptr<IQueltTouch>& instance) {
    if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
    const ::ndk::SpAIBinder binder = instance->asBinder();
    return AParcel_writeStrongBinder(parcel, binder.get());
}

binder_status_t IQueltTouch::readFromParcel(const AParcel* parcel,
                                            std::shared_ptr<IQueltTouch>* instance) {
    ::ndk::SpAIBinder binder;
    const binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
    if (status != STATUS_OK) return status;
    *instance = fromBinder(binder);
    return STATUS_OK;
}

}  // namespace aidl::vendor::quelt::hardware::touch
