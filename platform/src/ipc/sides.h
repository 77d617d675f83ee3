// What the layers beneath the two sides (the endpoint and the calls) need of the service side
// and the client side, each of which defines its part. Declared apart from server.h and
// client.h so that those layers include nothing of the sides above them: a binder that crosses
// in a parcel becomes a remote binder or a published one, and an endpoint is served like a
// published service, but the sides are what know how.
#pragma once

#include <android/binder_ibinder.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace binder_host::ipc {

// Set, never cleared, before this process can first be called back: before its first object
// leaves it in a frame (ExportTable::add), its endpoint is served, a service is published or
// a thread serves. A forked child inherits it with its parent's exports. Until then only
// replies come on a client's call connection, from that connection's peer, so its receives
// ask for no credentials (SocketLink::Reading::plainReplies).
// A receive begun just before the flag was set may still return a call nested in our call,
// into an object another thread exported meanwhile: it is served, as a call from the peer.
// That is exact unless the peer shares its end of the socket with another process (a child
// it forked); such a process could as well have written the reply, and it reaches only the
// objects given to the peer, in the one window before the first export.
__attribute__((visibility("hidden"))) inline std::atomic<bool> gCallableBack{false};

// Called before the first frame that can bring a call back to this process leaves it.
inline void noteCallableBack() {
    if (!gCallableBack.load(std::memory_order_relaxed)) {
        gCallableBack.store(true, std::memory_order_release);
    }
}
inline bool callableBack() {
    return gCallableBack.load(std::memory_order_acquire);
}

// The service side (server.cpp).

// Listens at `socketPath` for the holders of this process's objects: requests there name an
// exported object by its token, and reach nothing else. False, with errno set, when the
// socket cannot be made or watched.
bool serveEndpoint(const std::string& socketPath);

// Whether this process still serves a connection that process `pid` made (by its peer
// credentials when it connected). False in a process that serves nothing.
bool servesConnectionFrom(pid_t pid);

// Whether a connection that process `pid` made holds frames this process has read but whose
// objects are not all held for their calls yet (see Connection::unresolved). False in a
// process that serves nothing.
bool servesUnresolvedFrom(pid_t pid);

// A new strong reference to the binder this process publishes at `socketPath`, or null.
AIBinder* findLocalService(const std::string& socketPath);

// The fork handlers of the service side, run by the endpoint's (see Endpoint::forkPrepare),
// with the endpoint's lock held. Prepare takes the service side's locks and parent lets them
// go. Child: the copies of the parent's listeners (published services and the endpoint), its
// connections, timer and epoll instance are closed (close only: the parent goes on serving
// them), and the child's first use of the service side starts it afresh.
void serviceForkPrepare();
void serviceForkParent();
void serviceForkChild();

// The client side (client.cpp).

// A new remote binder (one strong reference for the caller) for object `token` of process
// `owner`, served at endpoint `endpoint`; null on no memory. When its last reference goes, the
// owner is told (ImportTable::importGone).
AIBinder* makeRemoteObject(const std::string& endpoint, uint64_t token, pid_t owner);

// A new remote binder for the service that process `owner` publishes at socket file `name`
// in one of this process's lookup directories (the first where `owner` itself listens), or
// null when it listens in none of them.
AIBinder* connectPassedService(const std::string& name, pid_t owner);

}  // namespace binder_host::ipc
