// Placeholder for the dump relay: runs the dump on the caller's descriptor.
#pragma once

#include <android/binder_status.h>

#include <chrono>
#include <functional>

namespace binder_host::ipc {

enum class DumpEnd { kComplete, kTimedOut, kPeerClosed, kTargetFailed, kNoResources, kBusy };

DumpEnd runDumpRelayed(int target, int connection, std::chrono::milliseconds limit,
                       const std::function<binder_status_t(int fd)>& dump, binder_status_t* status);

}  // namespace binder_host::ipc
