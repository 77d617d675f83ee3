// The service side: published binders, their listening sockets, and the loop that the
// thread pool's threads run to accept connections and serve transactions.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <sys/types.h>

#include <string>

#include "ipc/sides.h"  // serveEndpoint, servesConnectionFrom, findLocalService

namespace binder_host::ipc {

// Publishes `binder` under `instance` in the runtime directory; the contract of
// AServiceManager_addService.
binder_exception_t publishService(AIBinder* binder, const char* instance);

// Serves connections of every published binder on the calling thread, for ever.
[[noreturn]] void serveForever();

}  // namespace binder_host::ipc
