// This process among others as the owner of objects they hold, and as the holder of theirs.
//
// A process that hands out a local binder gets an endpoint in the runtime directory: a
// stream socket, served by the event loop like a published service, where holders call its
// objects; and a datagram socket, read by a thread of the runtime's own, where holders give
// their references back. Releases do not wait for a thread pool, so an owner that never
// starts one still lets go of what its holders dropped. The runtime's thread also watches
// every holder process and drops the references of one that goes.
//
// Endpoint names are "@obj-<pid>-<16 hex digits>"; '@' never stands unescaped in an instance
// file name, so endpoints and published instances cannot collide.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/objects.h"
#include "ipc/socket_io.h"

namespace binder_host::ipc {

// While alive on a thread, the releases the thread sends wait for the end of the scope. A
// call being served lets go of the binders that came in its request as the request parcel
// goes, before its reply is made; the caller, often their owner, should have its reply before
// the datagrams that say so wake it. Scopes nest; the outermost one sends.
class DeferredReleases {
  public:
    DeferredReleases();
    ~DeferredReleases();
    DeferredReleases(const DeferredReleases&) = delete;
    DeferredReleases& operator=(const DeferredReleases&) = delete;

    // A release held back, as it goes to its owner.
    struct Held {
        std::string name;
        uint64_t token;
        uint64_t count;
    };
    // Takes the releases held so far out of the outermost scope (none from an inner one), for
    // a reply that is not out whole yet: the caller sends them (sendHeld) once it is.
    std::vector<Held> takeHeld();
    static void sendHeld(const std::vector<Held>& held);
};

// This process's endpoint: its name and sockets, the runtime's thread that reads the releases
// holders send and watches the holders, the exports those holders reach, and the releases
// this process sends the owners of what it held.
class Endpoint {
  public:
    static Endpoint& get();

    // This process's endpoint name, set up on first use. Empty when it cannot be (no runtime
    // directory, no socket). A forked child gets an endpoint of its own, under a new name, the
    // first time it hands out a binder (see forkChild in the definition).
    std::string name();
    // The stream socket's path for an endpoint name, in the current runtime directory.
    static std::string socketPath(const std::string& name);
    // The pid an endpoint name carries; 0 for a name that is not an endpoint's.
    static pid_t pidOf(const std::string& name);

    ExportTable& exports() { return exports_; }

    // Tells the owner at `name` to drop `count` references to `token` (received, but never
    // taken into an import). Never blocks. Held back while the calling thread is in a
    // DeferredReleases scope. One that finds the owner's queue full waits in the owner's
    // backlog, which the runtime's thread sends as soon as the owner makes room (see
    // kReleaseBoundMillis); an owner that is gone has nothing left to release.
    void sendRelease(const std::string& name, ObjectToken token, uint64_t count);
    // Tells the owner at `name` that this process took (or refused) the object `token` that
    // `grantor` passed on to it (see frame.h). Never blocks; never held back by a
    // DeferredReleases scope: it must reach the owner before any release of what it settles.
    // One that finds the owner's queue full waits in the owner's backlog, whose settles go
    // out, in order, before its releases.
    void sendSettle(const std::string& name, ObjectToken token, pid_t grantor, bool taken);
    // The releases to the owner at `name` wait in its backlog until the owner has read every
    // byte now in `lane` (a descriptor of this process's one-way lane to it, the backlog's
    // from now on): a one-way call and a release travel on two sockets, read by two threads
    // of the owner, and a release read first would take away the object the call names. The
    // owner holds a call's object from the moment it has read it (see Server).
    void holdReleasesBehind(const std::string& name, UniqueFd lane);

    // The fork handlers of the runtime's process-wide state (this endpoint, the imports, the
    // service side): the locks of that state are held across a fork, and a child starts with
    // state of its own. Registered once per process.
    static void forkPrepare();
    static void forkParent();
    static void forkChild();

    // A release (or settle) on its way to an owner.
    struct PendingRelease {
        std::string name;
        ObjectToken token;
        uint64_t count;
        pid_t grantor = 0;  // a settle datagram for a grant of this grantor's, when not 0
        bool taken = false;
    };

    // What one release datagram came to.
    enum class Sent {
        kDelivered,  // in the owner's queue
        kFull,       // the owner's queue has no room now
        kNoBuffer,   // no socket or buffer on this side for it now
        kNoOwner,    // no owner at that name any more: nothing left to release
    };

  private:
    // Sends `release` (or settle) now, or adds it to its owner's backlog when one waits or
    // the owner's queue is full.
    void sendNow(const PendingRelease& release);
    friend class DeferredReleases;
    // This thread's releases held back by DeferredReleases scopes.
    static std::vector<PendingRelease>& deferred();

    Endpoint();
    // The process's endpoint; replaced only in a forked child, before it has other threads.
    static Endpoint*& current();
    // In a forked child, with mu_ held since the fork: closes the copies of the parent's
    // sockets, pidfds and epoll instance (close only; the parent goes on using them).
    void abandonInChild();
    static void onNewHolder(pid_t holder);
    void watchHolder(pid_t holder);
    bool startThread();
    static void* threadMain(void* self);
    [[noreturn]] void run();
    void takeReleases();
    // One release or settle datagram of `n` bytes at `message`, whose ancillary data `msg`
    // holds (the sender's credentials).
    void takeDatagram(const uint8_t* message, size_t n, struct msghdr* msg);
    Sent trySend(const PendingRelease& release);
    // Releases and settles that met a full queue of one owner: settles in their order, then
    // counts by token, sent from a datagram socket connected to the owner's, whose readiness
    // the owner's queue drives.
    struct Backlog {
        std::vector<PendingRelease> settles;
        std::map<ObjectToken, uint64_t> counts;
        UniqueFd socket;  // invalid when none could be made: the retry alone sends then
        bool watched = false;
        // The one-way lane to the owner while it has calls the owner has not read: the counts
        // wait for it (kLaneReadPollMillis), settles do not.
        UniqueFd lane;
    };
    // The owner's backlog, made when there is none, with a socket of its own when `connected`;
    // null when it cannot be (no thread to send it, or the owner is gone). Called with mu_
    // held.
    Backlog* backlogFor(const std::string& name, bool connected);
    // Adds to the owner's backlog, made when there is none. Called with mu_ held.
    void addToBacklog(const PendingRelease& release);
    // Sends what the owner's queue takes; the backlog goes once empty or its owner is gone.
    // Called with mu_ held.
    void sendBacklog(std::map<std::string, Backlog>::iterator it);
    // A holder process is gone: its references go once its connections to this process are
    // drained (see the definition), or at once when there are none.
    void holderDied(pid_t holder);
    void settleDeaths();
    // Takes the releases held back for frames read from their holders once those frames'
    // objects are held (servesUnresolvedFrom). On the runtime's thread.
    void takeHeldReleases();

    ExportTable exports_;

    std::mutex makeMu_;  // held while the endpoint is made, never under mu_
    std::mutex mu_;
    std::string name_;
    UniqueFd control_;  // the endpoint's datagram socket
    int epfd_ = -1;
    bool threadStarted_ = false;
    std::map<int, pid_t> holderFds_;  // pidfd -> holder
    std::map<pid_t, int> holders_;
    UniqueFd sender_;  // unbound datagram socket for releases to others
    UniqueFd wake_;    // eventfd: a backlog began while the thread may sleep without timeout
    std::map<std::string, Backlog> backlogs_;  // by owner endpoint name
    std::map<int, std::string> backlogFds_;    // backlog socket -> owner endpoint name
    bool orphanGrants_ = false;  // grants of dead grantors wait to be dropped (ExportTable)
    struct DyingHolder {
        pid_t pid;
        std::chrono::steady_clock::time_point giveUpAt;
    };
    std::vector<DyingHolder> dying_;  // holders gone whose connections are still being read
    // Releases read while their holder's connections held frames whose objects were not held
    // yet, in order; only the runtime's thread touches them.
    struct HeldRelease {
        pid_t holder;
        ObjectToken token;
        uint64_t count;
    };
    std::vector<HeldRelease> heldReleases_;
};

// The objects of other processes this process holds; their references go back to their owners
// through the endpoint's releases. A forked child starts with an empty table: what the parent
// holds was counted for the parent.
ImportTable& processImports();

// Changes in every forked child (and stays the same in the parent), so that state made
// before a fork can tell it is in a child: a remote object binder made in the parent is
// counted by its owner for the parent alone (see README.md). Cheap: read on every call.
uint32_t forkGeneration();

}  // namespace binder_host::ipc
