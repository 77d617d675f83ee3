/*
 * Defines the constants IQueltTouch shares with its users and the whole of IQueltTouchDefault, the
 * implementation that stands in where no service answers. The touch operations all end in one
 * helper, so they fail alike and leave their out-arguments as they were. The two version queries
 * differ: they succeed and do write their result.
 */
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>

namespace aidl::vendor::quelt::hardware::touch {

const char* const IQueltTouch::descriptor = "vendor.quelt.hardware.touch.IQueltTouch";

// The header fixes the array's length, so a forgotten name still compiles: later names move down
// one code and the last entry becomes null. An eighth name is a compile error. Example: index 4,
// "touchWriteBtInfo", belongs to FIRST_CALL_TRANSACTION + 4.
const char* const IQueltTouch::transactionCodeNames[kTransactionCodeNameCount] = {
    "initialize",       "isTouchNodeSupport",       "touchReadNodeFile", "touchWriteNodeFile",
    "touchWriteBtInfo", "touchWriteNodeFileOneWay", "touchNotifyClient",
};

IQueltTouch::IQueltTouch() = default;
// Being the first virtual function that is neither pure nor inline, the destructor anchors the
// class's vtable in this source file under the Itanium C++ ABI.
IQueltTouch::~IQueltTouch() = default;

namespace {

::ndk::ScopedAStatus unknownTransaction() {
    // AStatus_fromStatus returns an owned object; the ScopedAStatus takes it over and deletes it.
    return ::ndk::ScopedAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}

}  // namespace

::ndk::SpAIBinder IQueltTouchDefault::asBinder() {
    return ::ndk::SpAIBinder();
}

bool IQueltTouchDefault::isRemote() {
    return false;
}

::ndk::ScopedAStatus IQueltTouchDefault::initialize(int32_t* /*result*/) {
    return unknownTransaction();
}

::ndk::ScopedAStatus IQueltTouchDefault::isTouchNodeSupport(int32_t /*arg1*/, int32_t /*arg2*/,
                                                            int32_t* /*result*/) {
    return unknownTransaction();
}

::ndk::ScopedAStatus IQueltTouchDefault::touchReadNodeFile(int32_t /*arg1*/, int32_t /*arg2*/,
                                                           std::string* /*result*/) {
    return unknownTransaction();
}

::ndk::ScopedAStatus IQueltTouchDefault::touchWriteNodeFile(int32_t /*arg1*/, int32_t /*arg2*/,
                                                            const std::string& /*data*/,
                                                            int32_t* /*result*/) {
    return unknownTransaction();
}

::ndk::ScopedAStatus IQueltTouchDefault::touchWriteBtInfo(int32_t /*arg1*/, int32_t /*arg2*/,
                                                          const std::string& /*data*/,
                                                          int32_t* /*result*/) {
    return unknownTransaction();
}

::ndk::ScopedAStatus IQueltTouchDefault::touchWriteNodeFileOneWay(int32_t /*arg1*/,
                                                                  int32_t /*arg2*/,
                                                                  const std::string& /*data*/) {
    // With no out-argument, the returned status is the caller's only sign that nothing was
    // written.
    return unknownTransaction();
}

::ndk::ScopedAStatus IQueltTouchDefault::touchNotifyClient(int32_t /*arg1*/,
                                                           const QueltTouchInfo& /*info*/,
                                                           int32_t* /*result*/) {
    return unknownTransaction();
}

// The default knows no version of the contract: 0 and an empty hash, not this library's.
::ndk::ScopedAStatus IQueltTouchDefault::getInterfaceVersion(int32_t* result) {
    *result = 0;
    // Unlike the touch operations, both queries dereference result, so it must not be null.
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus IQueltTouchDefault::getInterfaceHash(std::string* result) {
    // Clearing matters when the caller reuses a string that still holds another hash.
    result->clear();
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

}  // namespace aidl::vendor::quelt::hardware::touch
