// The client side: remote binders for services in other processes.
#pragma once

#include <android/binder_ibinder.h>

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace binder_host::ipc {

// A new remote binder (one strong reference for the caller) for the service that listens at
// `socketPath`, or null when no live process accepts connections there.
AIBinder* connectService(const std::string& socketPath);

// A new remote binder (one strong reference for the caller) for object `token` of process
// `owner`, served at endpoint `endpoint`; null on no memory. When its last reference goes, the
// owner is told (ImportTable::importGone).
AIBinder* makeRemoteObject(const std::string& endpoint, uint64_t token, pid_t owner);

// True when a live process accepts connections at `socketPath`.
bool probeService(const std::string& socketPath);

}  // namespace binder_host::ipc
