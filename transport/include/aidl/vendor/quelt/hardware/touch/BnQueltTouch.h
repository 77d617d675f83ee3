// Base class of a touch service implementation.
//
// Derive from BnQueltTouch, implement the seven touch operations, create the object with
// ndk::SharedRefBase::make<Impl>() and publish impl->asBinder(). The binder keeps the object
// alive; the object keeps only a weak reference to the binder, so a new binder is made when
// every holder of the previous one has let it go. Incoming transactions call the operations
// on the runtime's binder threads, several at once: implementations must be thread-safe.
#pragma once

// A class derived from BnQueltTouch with RTTI on needs type information for its bases, which
// the library, built without RTTI, does not have: the build would fail only at link time
// with "undefined reference to typeinfo". Said here instead, where the cause is.
#if defined(__GXX_RTTI) || defined(__cpp_rtti)
#error \
    "BnQueltTouch.h: compile code that derives from the touch library's classes with -fno-rtti, as the library is built (linking quelt::touch_service from its CMake package, or using the pkg-config flags of vendor.quelt.hardware.touch-V2-ndk-service, adds it)"
#endif

#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/quelt_touch_export.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::quelt::hardware::touch {

class QUELT_TOUCH_EXPORT BnQueltTouch : public ::ndk::BnCInterface<IQueltTouch> {
  public:
    BnQueltTouch();
    ~BnQueltTouch() override;

    // Answered by this library from its own constants (2 and IQueltTouch::hash), as remote
    // callers are answered without reaching the implementation.
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* result) final;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* result) final;

  protected:
    // A new binder of the interface's class, marked as part of the stable vendor interface,
    // whose user data holds a strong reference to this object. Called by asBinder() only,
    // under its lock.
    ::ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::quelt::hardware::touch
