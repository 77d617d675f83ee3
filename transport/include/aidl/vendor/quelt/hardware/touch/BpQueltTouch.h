// Client proxy of a touch service in another process (or of any binder of the interface
// that is not this process's own service object). Obtained from IQueltTouch::fromBinder.
//
// Each operation is one synchronous transaction on the proxy's binder. Failures of the
// platform (the request, the transaction, the reply) come back as a status carrying the
// platform's code; the service's own errors come back as the service sent them. The version
// and hash are cached after the first successful query; a service answering -1 or "-1" is
// asked again each time. A proxy may be used from any number of threads at once.
#pragma once

#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/quelt_touch_export.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace aidl::vendor::quelt::hardware::touch {

class QUELT_TOUCH_EXPORT BpQueltTouch : public ::ndk::BpCInterface<IQueltTouch> {
  public:
    explicit BpQueltTouch(const ::ndk::SpAIBinder& binder);
    ~BpQueltTouch() override;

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

  private:
    // -1 until a query succeeds with another value. Read and written without a lock:
    // concurrent first queries may each ask the service, and each stores what it got.
    std::atomic<int32_t> cachedVersion{-1};
    // "-1" until a query succeeds with another value; guarded by cachedHashMutex, which is
    // held across the query's transaction so that concurrent first queries ask once.
    std::string cachedHash{"-1"};
    std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::quelt::hardware::touch
