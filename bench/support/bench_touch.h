// The touch service the benchmarks call: every answer is cheap and checkable, so what is
// measured is the cost of carrying the call, not of serving it.
#pragma once

#include <aidl/vendor/quelt/hardware/touch/BnQueltTouch.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "wire.h"

namespace qbench {

// The largest string touchReadNodeFile hands back: a reply must stay below the ipc layer's
// 1 MiB, and nothing the benchmarks ask for comes close.
constexpr int32_t kMaxReadBytes = 1 << 20;

class BenchTouch : public aidl::vendor::quelt::hardware::touch::BnQueltTouch {
  public:
    using Status = ::ndk::ScopedAStatus;
    using Info = aidl::vendor::quelt::hardware::touch::QueltTouchInfo;

    Status initialize(int32_t* result) override {
        *result = 1;
        return Status::ok();
    }
    Status isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override {
        *result = supportAnswer(arg1, arg2);
        return Status::ok();
    }
    // Answers `arg2` bytes, so one operation sweeps the reply size.
    Status touchReadNodeFile(int32_t, int32_t arg2, std::string* result) override {
        result->assign(static_cast<size_t>(std::clamp(arg2, 0, kMaxReadBytes)), 'r');
        return Status::ok();
    }
    Status touchWriteNodeFile(int32_t, int32_t, const std::string& data, int32_t* result) override {
        *result = static_cast<int32_t>(data.size());
        return Status::ok();
    }
    Status touchWriteBtInfo(int32_t, int32_t, const std::string& data, int32_t* result) override {
        *result = static_cast<int32_t>(data.size());
        return Status::ok();
    }
    Status touchWriteNodeFileOneWay(int32_t, int32_t, const std::string&) override {
        return Status::ok();
    }
    Status touchNotifyClient(int32_t arg1, const Info& info, int32_t* result) override {
        *result = arg1 + info.intValue1;
        return Status::ok();
    }
};

// The record the benchmarks send and encode: a 64-byte string and fixed numbers.
inline BenchTouch::Info sampleInfo() {
    BenchTouch::Info info;
    info.strValue.assign(64, 'i');
    info.longValue = 0x0123456789abcdefLL;
    info.intValue1 = 7;
    info.intValue2 = 8;
    info.intValue3 = 9;
    return info;
}

}  // namespace qbench
