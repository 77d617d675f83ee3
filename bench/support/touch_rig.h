// The touch service in a child process, and what a raw round trip must carry to match one
// of its calls byte for byte.
#pragma once

#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <functional>
#include <memory>
#include <string>

#include "process.h"

namespace qbench {

using aidl::vendor::quelt::hardware::touch::IQueltTouch;
using aidl::vendor::quelt::hardware::touch::QueltTouchInfo;

struct TouchService {
    Child child;
    ndk::SpAIBinder binder;              // remote
    std::shared_ptr<IQueltTouch> touch;  // a proxy on `binder`
    ndk::SpAIBinder objects;  // remote, of the objects class (objects_rig.h); null unless asked
    std::string instance;     // the name the touch service is published under
};

// Starts quelt-bench-service with `threads` binder threads and connects to it, and to its
// objects service too `withObjects`. The runtime directory is private to this process and
// made on first use. Null, with the reason in *error, when the service does not come up
// within a generous bound. Without `polling` the service runs with QUELT_BINDER_NO_POLL=1.
std::unique_ptr<TouchService> startTouchService(int threads, std::string* error,
                                                bool withObjects = false, bool polling = true);

// Bytes of one call's parcels: the request as the proxy sends it (interface header
// included) and the reply with an ok status header. The ipc layer's own framing is not
// counted; the raw round trip adds its 8-byte header to the request.
struct WireSize {
    size_t request = 0;
    size_t reply = 0;
};
WireSize wireSize(AIBinder* remote, const std::function<void(AParcel*)>& writeArgs,
                  const std::function<void(AParcel*)>& writeResult);

}  // namespace qbench
