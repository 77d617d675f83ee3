// The touch service's interface, version 2 of "vendor.quelt.hardware.touch.IQueltTouch".
//
// Clients hold an IQueltTouch through std::shared_ptr, obtained from a binder with
// fromBinder(): the service object itself when the binder was made in this process, else a
// proxy that turns each call into one synchronous transaction. Services derive from
// BnQueltTouch (BnQueltTouch.h).
//
// Every operation returns an ndk::ScopedAStatus. An out-argument is written only when that
// status is ok; after an error it keeps what it held.
//
// The library is built without RTTI, so it carries no type information for its classes:
// code that derives from them or applies typeid/dynamic_cast to them must be built with
// -fno-rtti as well. Linking quelt::touch_service (CMake) or using the pkg-config flags of
// vendor.quelt.hardware.touch-V2-ndk-service adds it; BnQueltTouch.h refuses to compile
// with RTTI on. A client that only calls the interface keeps the compiler's defaults.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <aidl/vendor/quelt/hardware/touch/QueltTouchInfo.h>
#include <aidl/vendor/quelt/hardware/touch/quelt_touch_export.h>

#include <cstdint>
#include <memory>
#include <string>

namespace aidl::vendor::quelt::hardware::touch {

class QUELT_TOUCH_EXPORT IQueltTouch : public ::ndk::ICInterface {
  public:
    // "vendor.quelt.hardware.touch.IQueltTouch": the binder class's descriptor and the name
    // a proxy compares a foreign class against.
    static const char* const descriptor;
    static constexpr int32_t version = 2;
    // The fingerprint of this version of the contract. A weak definition built once at load:
    // every module in the process that carries the same definition shares one instance.
    static inline const std::string hash = "7e3f19c4d05a82b6e1f4097c3ad85e62b1094fd7";

    // Transaction codes: the touch operations in declaration order from
    // FIRST_CALL_TRANSACTION, the version queries at the top of the call range.
    static constexpr transaction_code_t TRANSACTION_initialize = FIRST_CALL_TRANSACTION + 0;
    static constexpr transaction_code_t TRANSACTION_isTouchNodeSupport = FIRST_CALL_TRANSACTION + 1;
    static constexpr transaction_code_t TRANSACTION_touchReadNodeFile = FIRST_CALL_TRANSACTION + 2;
    static constexpr transaction_code_t TRANSACTION_touchWriteNodeFile = FIRST_CALL_TRANSACTION + 3;
    static constexpr transaction_code_t TRANSACTION_touchWriteBtInfo = FIRST_CALL_TRANSACTION + 4;
    static constexpr transaction_code_t TRANSACTION_touchWriteNodeFileOneWay =
        FIRST_CALL_TRANSACTION + 5;
    static constexpr transaction_code_t TRANSACTION_touchNotifyClient = FIRST_CALL_TRANSACTION + 6;
    static constexpr transaction_code_t TRANSACTION_getInterfaceVersion = 16777215;
    static constexpr transaction_code_t TRANSACTION_getInterfaceHash = 16777214;

    // Names of the touch operations; entry i names code FIRST_CALL_TRANSACTION + i. Lives as
    // long as the process, as the binder class keeps a pointer to it.
    static constexpr size_t kTransactionCodeNameCount = 7;
    static const char* const transactionCodeNames[kTransactionCodeNameCount];

    IQueltTouch();
    virtual ~IQueltTouch();

    // The local service object when the binder was made in this process by a BnQueltTouch; a
    // new proxy for any other binder of this interface (proxies are never shared); empty for
    // no binder or a binder of another interface.
    static std::shared_ptr<IQueltTouch> fromBinder(const ::ndk::SpAIBinder& binder);
    // Writes the reference as one strong binder (none for an empty reference or an object
    // without a binder). Returns the platform's write status.
    static binder_status_t writeToParcel(AParcel* parcel,
                                         const std::shared_ptr<IQueltTouch>& instance);
    // Reads a strong binder and stores fromBinder() of it in *instance (which must not be
    // null), also when that is empty. STATUS_OK, or the platform's read status with
    // *instance untouched.
    static binder_status_t readFromParcel(const AParcel* parcel,
                                          std::shared_ptr<IQueltTouch>* instance);

    virtual ::ndk::ScopedAStatus initialize(int32_t* result) = 0;
    virtual ::ndk::ScopedAStatus isTouchNodeSupport(int32_t arg1, int32_t arg2,
                                                    int32_t* result) = 0;
    virtual ::ndk::ScopedAStatus touchReadNodeFile(int32_t arg1, int32_t arg2,
                                                   std::string* result) = 0;
    virtual ::ndk::ScopedAStatus touchWriteNodeFile(int32_t arg1, int32_t arg2,
                                                    const std::string& data, int32_t* result) = 0;
    virtual ::ndk::ScopedAStatus touchWriteBtInfo(int32_t arg1, int32_t arg2,
                                                  const std::string& data, int32_t* result) = 0;
    // Despite its name a synchronous call like the others: it returns the service's status.
    virtual ::ndk::ScopedAStatus touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                          const std::string& data) = 0;
    virtual ::ndk::ScopedAStatus touchNotifyClient(int32_t arg1, const QueltTouchInfo& info,
                                                   int32_t* result) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceVersion(int32_t* result) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceHash(std::string* result) = 0;
};

// Answers every touch operation with STATUS_UNKNOWN_TRANSACTION, as a service that does not
// know the call would; reports version 0 and an empty hash. Has no binder.
class QUELT_TOUCH_EXPORT IQueltTouchDefault : public IQueltTouch {
  public:
    ::ndk::SpAIBinder asBinder() override;
    bool isRemote() override;

    ::ndk::ScopedAStatus initialize(int32_t* result) override;
    ::ndk::ScopedAStatus isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override;
    ::ndk::ScopedAStatus touchReadNodeFile(int32_t arg1, int32_t arg2,
                                           std::string* result) override;
    ::ndk::ScopedAStatus touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                            int32_t* result) override;
    ::ndk::ScopedAStatus touchWriteBtInfo(int32_t arg1, int32_t arg2, const std::string& data,
                                          int32_t* result) override;
    ::ndk::ScopedAStatus touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                  const std::string& data) override;
    ::ndk::ScopedAStatus touchNotifyClient(int32_t arg1, const QueltTouchInfo& info,
                                           int32_t* result) override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* result) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* result) override;
};

}  // namespace aidl::vendor::quelt::hardware::touch
