// The client side: remote binders for services in other processes.
#pragma once

#include <android/binder_ibinder.h>

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "ipc/sides.h"  // makeRemoteObject

namespace binder_host::ipc {

// A new remote binder (one strong reference for the caller) for the service that listens at
// `socketPath`, or null when no live process accepts connections there.
AIBinder* connectService(const std::string& socketPath);

// True when a live process accepts connections at `socketPath`.
bool probeService(const std::string& socketPath);

}  // namespace binder_host::ipc
