#include <aidl/vendor/quelt/hardware/touch/BnQueltTouch.h>

#include <android/binder_stability.h>

#include "touch_binder_class.h"

namespace aidl::vendor::quelt::hardware::touch {

const AIBinder_Class* binderClass() {
    // The platform keeps a pointer to the name table; IQueltTouch's table is constant and
    // lives for the process, and the platform only reads it.
    static AIBinder_Class* const clazz = ::ndk::ICInterface::defineClass(
        IQueltTouch::descriptor, _aidl_vendor_quelt_hardware_touch_IQueltTouch_onTransact,
        const_cast<const char**>(IQueltTouch::transactionCodeNames),
        IQueltTouch::kTransactionCodeNameCount);
    return clazz;
}

BnQueltTouch::BnQueltTouch() = default;
BnQueltTouch::~BnQueltTouch() = default;

::ndk::SpAIBinder BnQueltTouch::createBinder() {
    // The class's creation callback turns the object's address into the user data that holds
    // the object alive for as long as the binder exists.
    AIBinder* binder = AIBinder_new(binderClass(), static_cast<::ndk::ICInterface*>(this));
    if (binder != nullptr) AIBinder_markVintfStability(binder);
    return ::ndk::SpAIBinder(binder);
}

::ndk::ScopedAStatus BnQueltTouch::getInterfaceVersion(int32_t* result) {
    *result = IQueltTouch::version;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus BnQueltTouch::getInterfaceHash(std::string* result) {
    *result = IQueltTouch::hash;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

}  // namespace aidl::vendor::quelt::hardware::touch
