// The touch operations as cross-process calls, each with what its parcels carry, shared by
// the groups that compare a call with another way of doing the same round trip.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "touch_rig.h"

namespace qbench {

struct IpcOp {
    std::string name;  // operation, and the string size where there is one: "touchReadNodeFile/64"
    size_t stringBytes = 0;                     // 0 for operations without a string
    std::function<bool(TouchService&)> call;    // one call; true when the answer is right
    std::function<void(AParcel*)> writeArgs;    // the request's arguments, as the proxy writes them
    std::function<void(AParcel*)> writeResult;  // the reply's result after an ok status
};

// Every operation, with the string operations at each size of `sizes` (touchWriteBtInfo and
// touchWriteNodeFileOneWay only at the sizes up to 4 KiB).
std::vector<IpcOp> ipcOps(const std::vector<size_t>& sizes);

// Just under the ipc layer's 1 MiB: the largest string that still fits in one request.
constexpr size_t kNearlyOneMiB = (size_t{1} << 20) - 4096;

}  // namespace qbench
