// The service side: published binders, their listening sockets, and the loop that the
// thread pool's threads run to accept connections and serve transactions.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <sys/types.h>

#include <string>

namespace binder_host::ipc {

// Publishes `binder` under `instance` in the runtime directory; the contract of
// AServiceManager_addService.
binder_exception_t publishService(AIBinder* binder, const char* instance);

// Listens at `socketPath` for the holders of this process's objects: requests there name an
// exported object by its token, and reach nothing else. False, with errno set, when the
// socket cannot be made or watched.
bool serveEndpoint(const std::string& socketPath);

// Whether this process still serves a connection that process `pid` made (by its peer
// credentials when it connected). False in a process that serves nothing.
bool servesConnectionFrom(pid_t pid);

// A new strong reference to the binder this process publishes at `socketPath`, or null.
AIBinder* findLocalService(const std::string& socketPath);

// Serves connections of every published binder on the calling thread, for ever.
[[noreturn]] void serveForever();

}  // namespace binder_host::ipc
