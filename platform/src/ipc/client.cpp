// A remote binder talks to its service over call connections, each carrying one call at a
// time, and learns of the service's death from a pidfd of the service's process: a binder is
// dead only when that process is gone, never because a connection was refused or dropped
// (a service under load may do both). Kernels without pidfds fall back to a connection kept
// open only for its end of file.
// A calling thread takes an idle call connection or opens a new one, so that calls from many
// threads run side by side without any lock held across a call; taking an idle one and
// giving it back take no lock at all, so that they do not queue threads behind each other
// (call_pool.h). The deaths of services are watched by one thread (death_watch.h).
// Connections belong to the process that opened them: a forked child drops its copies (close
// only: a shutdown or a write would reach the parent's peer) and opens its own.
// All of that is kept once per owner, a process at one socket path (RemoteState): its pidfd,
// its death watch, its pool of call connections and its one-way lane serve every remote binder
// of that owner's objects this process holds, so that holding more of them costs memory
// only (a SocketRemoteHandle and its import), never a descriptor. Death notifiers stay with
// each binder: every binder of a dead owner with a notifier is told, once.
#include "ipc/client.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "ipc/call_pool.h"
#include "ipc/calls.h"
#include "ipc/death_watch.h"
#include "ipc/debug_log.h"
#include "ipc/endpoint.h"
#include "ipc/frame.h"
#include "ipc/limits.h"
#include "ipc/link.h"
#include "ipc/runtime_dir.h"
#include "ipc/socket_io.h"
#include "remote.h"
#include "thread_exit.h"

namespace binder_host::ipc {
namespace {

class RemoteState;

// Why a call connection was given up.
enum class Drop {
    kStale,         // a pooled idle connection the service had closed; nothing was delivered
    kRefused,       // no connection could be made, or the service closed it before the request
    kBroken,        // closed or reset while the call was under way
    kOtherProcess,  // the listener at the path is not the process this binder stands for
    kBacklogFull,   // one-way calls: the owner left its lane's buffer full (the call failed)
    kStalled,       // one-way calls: the owner took no more of a frame for kOnewaySendMillis
    kCount,
};

// The debug log's words for each Drop, in the enum's order.
constexpr const char* kDropNames[] = {
    "closed by the service while idle", "refused",
    "broken during the call",           "another process listens there",
    "its one-way backlog is full",      "it stopped reading a one-way call",
};

static_assert(sizeof kDropNames / sizeof kDropNames[0] == static_cast<size_t>(Drop::kCount),
              "one name per Drop");

const char* dropName(Drop why) {
    return kDropNames[static_cast<size_t>(why)];
}

// Why a send on a connection failed with `error`. A request frame is complete only once its
// last byte is written, so a failed send never ran a call.
Drop sendFailure(bool pooled, int error) {
    if (!pooled) return Drop::kRefused;
    return error == EPIPE || error == ECONNRESET ? Drop::kStale : Drop::kBroken;
}

// Whose link a call went over: a call connection of this binder's own, or the link of a call
// this thread is serving (which its owner goes on using).
enum class LinkOf { kOwnConnection, kServedCall };

// The outcome of opening a call connection.
enum class Open {
    kOk,
    kNoDescriptors,  // this process ran out of descriptors or memory
    kRefused,        // connect failed, or no credentials came with the connection
    kOtherProcess,   // another process listens at the path now
};

// The death notifier of one remote binder, linked into its owner's list while it has one;
// under the owner's lock.
struct DeathNote {
    std::function<void()> notifier;
    DeathNote* prev = nullptr;
    DeathNote* next = nullptr;
    bool linked = false;
};

// Every RemoteState of the process, so that fork handlers can take their locks before a fork
// and drop the parent's connections in the child, and the one a remote binder of an owner
// shares with the others of that owner. Lock order: registry, watcher, state.
class Registry {
  public:
    static Registry& get() {
        // Never destroyed: the fork handlers refer to it until the process exits.
        static Registry* const registry = [] {
            auto* made = new Registry;
            pthread_atfork(&Registry::prepare, &Registry::parent, &Registry::child);
            return made;
        }();
        return *registry;
    }

    // The state of the owner `pid` at `path` that the binders of its objects share, while it
    // lives; otherwise the one `make` returns, registered as the owner's (null when `make`
    // fails). `endpoint`: the path names one process for good (an endpoint's), so a watched
    // state is trusted to be told of its owner's death.
    template <typename Make>
    std::shared_ptr<RemoteState> obtain(const std::string& path, pid_t pid, bool endpoint,
                                        Make make);
    // The last binder of `state` (an owner of objects) went: the state stays kKeptStateMillis
    // more, so that the owner's next object costs no pidfd and no watch. At most
    // kKeptOwnerStates stay; the one let go longest ago makes room.
    void keep(const std::shared_ptr<RemoteState>& state);
    // The owner of `state` is gone: the state is no longer kept for it.
    void forget(RemoteState* state);
    // Takes `state` out and closes its connections in one step, so that a fork sees either a
    // registered state with its connections or neither.
    void remove(RemoteState* state);

    // In a child forked since the last look: death watching starts again, on a watcher of
    // the child's own, for every binder whose death is to be reported. Cheap otherwise.
    void resumeAfterFork();

  private:
    Registry() = default;
    static void prepare();
    static void parent();
    static void child();

    std::mutex mu_;
    std::set<RemoteState*> states_;
    // The state each owner's new binders share: the latest of that owner, whose earlier ones
    // (found dead) live on only as long as the binders that hold them.
    std::map<std::pair<std::string, pid_t>, RemoteState*> owners_;
    // On the death watcher's thread: lets go of the states kept longer than kKeptStateMillis;
    // whether any is still kept.
    static bool expireKept();

    // The states kept after their last binder went, by when that was, oldest first.
    struct Kept {
        std::shared_ptr<RemoteState> state;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Kept> kept_;
    std::atomic<bool> rewatch_{false};
};

// The lock and connection of one-way calls. A child may inherit the lock held by a thread
// that did not come along; it then gets a new lane and the old one is left as it is.
struct OnewayLane {
    std::mutex mu;  // held across a one-way send, which keeps their order
    int fd = -1;    // changed under both this lock and the state's
    // A lane given up in the middle of a frame, shut for writing: no new lane is opened
    // until the owner has read all it holds, so that later calls do not overtake it. As fd.
    int draining = -1;
    // The last send found no room within kOnewaySendMillis: later ones fail at once until one
    // finds room (logged once per episode).
    bool full = false;
    // Frames that went on the lane (whole or cut short), and how many had when the owner was
    // last found to have read all of it: a release waits for no lane while they are equal.
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> drained{0};
};

// How a one-way frame fared on the lane.
enum class LaneSend {
    kSent,
    kFull,     // nothing of it went: the owner has a full backlog unread
    kStalled,  // part of it went and the owner took no more within kOnewaySendMillis
    kFailed,   // the connection failed (errno tells)
};

// What this process knows of one owner (a process at one socket path); shared by the handles
// of all its binders held here and by the watcher.
class RemoteState final : public DeathListener, public std::enable_shared_from_this<RemoteState> {
  public:
    // `pidfd` is the service's process, or else `watch` a connection it never writes on;
    // `first` (may be empty) becomes the first idle call connection.
    RemoteState(std::string path, pid_t pid, UniqueFd pidfd, UniqueFd watch, UniqueFd first);
    ~RemoteState();

    bool alive() const { return alive_.load(std::memory_order_acquire); }
    pid_t pid() const { return pid_; }
    // Binders of the owner's objects (not its services) alive on this state.
    std::atomic<size_t> objectBinders{0};
    const std::string& path() const { return path_; }

    // A call connection for one call: *lease is the caller's until release() or discard().
    // With `fresh`, a new one even when idle ones wait; *pooled tells an idle one from a new
    // one. STATUS_NO_MEMORY when this process has no descriptor left, otherwise what lost()
    // says of a connection that could not be had.
    binder_status_t acquire(bool fresh, Lease* lease, bool* pooled);
    // Sends a one-way request frame. One-way calls share one connection of their own, so
    // that they reach the service in the order they were made and never queue a two-way
    // call behind one that is still running. STATUS_FAILED_TRANSACTION when the owner's unread
    // backlog stays full (kMaxOnewayBacklogBytes, kOnewaySendMillis).
    binder_status_t sendOneway(const uint8_t* head, size_t headLen, const uint8_t* body,
                               size_t bodyLen);
    // A descriptor of the one-way lane's socket while the owner has not read all that went
    // on it, so that a release can wait behind the calls there (Endpoint::holdReleasesBehind);
    // invalid once it has read it all, or when no descriptor is left for the copy. Asks the
    // socket only when a one-way call went since it was last found read.
    UniqueFd unreadLane();
    // Gives a call connection back after a complete call.
    void release(const Lease& lease, bool reusable);
    // Closes a connection that cannot carry another call.
    void discard(const Lease& lease) { release(lease, false); }
    // A connection was given up for `why`: STATUS_DEAD_OBJECT, with the binder declared dead,
    // when the service's process is gone (a dying process closes its sockets a moment before
    // it is reported exited, so that is waited for a short while); STATUS_FAILED_TRANSACTION
    // while it lives, and the next call may well succeed.
    binder_status_t lost(Drop why);
    // The one line the debug log has for a connection given up for `why`; `then` is what
    // follows from it.
    void logDrop(Drop why, const char* then) const;
    // What lost() returns, with the binder declared dead when its service is.
    binder_status_t judgeDrop(Drop why);
    // The status of a call that went over a link `of`: a lost link is a connection given up
    // (lost()). A reply that broke the protocol fails the call with its own status on a call
    // connection, which is discarded; on a served call's link, which this binder cannot
    // discard, it counts as a broken connection too.
    binder_status_t settle(const LinkCall& call, LinkOf of);
    // The service is gone: every later call fails, calls in flight are woken, and the death
    // notifier of each binder that has one runs once.
    void peerGone() override;
    // True when this state can no longer stand for its owner: declared dead, or its process
    // has exited (its pid may be reused).
    bool ownerGone() const { return !alive() || readableWithin(deathFd(), 0); }
    // As ownerGone, with the death watch trusted where one is in place: it reports the death
    // before long, and every binder made on the state meanwhile is told of it with the rest.
    bool ownerGoneUnlessWatched() const {
        return !alive() || (!watching_.load(std::memory_order_acquire) && ownerGone());
    }

    // The descriptor of the owner's object `token` as its first descriptor query answered,
    // into *out; false when none is remembered. An object's descriptor never changes, and a
    // token names one object for good, so a binder of an object received again asks no more.
    bool rememberedDescriptor(ObjectToken token, std::string* out);
    void rememberDescriptor(ObjectToken token, const std::string& descriptor);

    // Sets the death notifier of the binder of `note` (none when empty).
    void setNotifier(DeathNote* note, std::function<void()> notifier);
    // Starts death watching if a notifier waits for it and none is in place.
    void watchIfNotified();
    // The binder of `note` is being destroyed: its notifier is not called from now on, and
    // one running on another thread is waited for.
    void detach(DeathNote* note);

    // Fork handlers (see Registry): the state's lock is held across the fork.
    void lockForFork() { mu_.lock(); }
    void unlockInParent() { mu_.unlock(); }
    void resetInChild();
    // Closes every connection; the state is being destroyed.
    void closeConnections();

  private:
    Open openConnection(UniqueFd* out);
    void linkNoteLocked(DeathNote* note);
    void unlinkNoteLocked(DeathNote* note);
    // The descriptor that turns readable once the service's process is gone.
    int deathFd() const { return pidfd_.ok() ? pidfd_.get() : watch_.get(); }

    const std::string path_;
    const pid_t pid_;
    const UniqueFd pidfd_;
    const UniqueFd watch_;
    std::atomic<bool> alive_{true};

    std::mutex mu_;
    std::condition_variable notified_;
    // The call connections; its ...Locked methods run under mu_.
    CallPool pool_;
    // Replaced only in a forked child before it has other threads; owned.
    OnewayLane* lane_;
    // The binders with a notifier; each one's is taken when it is called.
    DeathNote* notes_ = nullptr;
    bool watched_ = false;
    uint64_t watchId_ = 0;
    // The death watch is in place (watched_, once its registration succeeded).
    std::atomic<bool> watching_{false};
    // Up to kRememberedDescriptors, by token.
    std::map<ObjectToken, std::string> descriptors_;
    // The binder whose notifier runs, on notifyingThread_; one at a time.
    const DeathNote* notifying_ = nullptr;
    pthread_t notifyingThread_{};
};

class SocketRemoteHandle final : public RemoteHandle {
  public:
    // `target` 0 stands for the binder published at the state's path; otherwise the token of
    // an object of the process at endpoint `endpoint`.
    SocketRemoteHandle(std::shared_ptr<RemoteState> state, ObjectToken target = 0,
                       std::string endpoint = std::string())
        : state_(std::move(state)), target_(target), endpoint_(std::move(endpoint)) {
        if (target_ != 0) state_->objectBinders.fetch_add(1, std::memory_order_relaxed);
    }
    ~SocketRemoteHandle() override {
        state_->detach(&note_);
        // The owner counted what this process received; it learns they are all gone, behind
        // the one-way calls this process made to it, which must find the object still held.
        if (target_ != 0) {
            if (!inherited()) {
                UniqueFd lane = state_->unreadLane();
                if (lane.ok()) Endpoint::get().holdReleasesBehind(endpoint_, std::move(lane));
            }
            processImports().importGone(endpoint_, target_, self_);
            if (state_->objectBinders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                Registry::get().keep(state_);
            }
        }
    }

    binder_status_t transact(transaction_code_t code, const AParcel* in, AParcel** out,
                             binder_flags_t flags) override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    bool isAlive() const override {
        Registry::get().resumeAfterFork();
        return !inherited() && state_->alive();
    }
    void setDeathNotifier(std::function<void()> died) override {
        state_->setNotifier(&note_, std::move(died));
    }
    bool describeObject(std::string* endpoint, uint64_t* token, pid_t* owner) const override {
        if (inherited()) return false;
        *endpoint = target_ == 0 ? state_->path() : endpoint_;
        *token = target_;
        *owner = state_->pid();
        return true;
    }
    // The binder this handle stands for, once made; identity only.
    void setSelf(const AIBinder* self) { self_ = self; }

  private:
    // transact for the descriptor query of an object, answered from what its owner's state
    // remembers when it can be.
    binder_status_t askDescriptor(const AParcel* in, AParcel** out);
    // transact, once the binder is known alive and `in` not null. Inline: every call goes
    // through it, a frame less on its way to the send.
    __attribute__((always_inline)) inline binder_status_t send(transaction_code_t code,
                                                               const AParcel* in, AParcel** out,
                                                               binder_flags_t flags);

    // An object of another process made before this process was forked from the one it was
    // made in: its owner counted it for that process alone, so here it is dead. A binder
    // published by name is reached by anyone and stays alive across a fork.
    bool inherited() const { return target_ != 0 && generation_ != forkGeneration(); }

    // Sends one request frame and, unless it is one-way, waits for its reply, serving the
    // calls nested in it. With `out`, a reply of STATUS_OK becomes a new parcel at position 0
    // in *out.
    binder_status_t roundTrip(uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen,
                              binder_flags_t flags, int passFd, AParcel** out);
    // Sends the request on a call connection; *lease is then the caller's. A pooled connection
    // the service had closed is replaced by a fresh one, once.
    binder_status_t sendRequest(const uint8_t* head, size_t headLen, const uint8_t* body,
                                size_t bodyLen, int passFd, Lease* lease);

    const std::shared_ptr<RemoteState> state_;
    const ObjectToken target_;
    const std::string endpoint_;
    const AIBinder* self_ = nullptr;
    const uint32_t generation_ = forkGeneration();
    DeathNote note_;
};

// The buffer a thread's calls read the start of their replies into, so that a typical reply
// costs no allocation (a 16 KiB one a call otherwise). Only the outermost call of a thread
// uses it: a call made while the thread serves a nested request reads into its own reader's
// storage, so that the outer call's bytes stay where they are. Plain data in the initial-exec
// model, as the parcel cache; freed at thread exit.
struct ReplyBuffer {
    uint8_t* bytes;
    bool busy;        // an outer call of this thread reads into it
    bool registered;  // the thread-exit cleanup knows this thread
    bool gone;        // freed at thread exit: later calls do without
};

__attribute__((tls_model("initial-exec"))) thread_local ReplyBuffer tReplyBuffer{};

void freeReplyBuffer(void* /*unused*/) {
    free(tReplyBuffer.bytes);
    tReplyBuffer.bytes = nullptr;
    tReplyBuffer.gone = true;
}

ThreadExitCleanup replyBufferCleanup(freeReplyBuffer);

// This thread's reply buffer (kReplyFirstRead bytes), taken; null when another call of the
// thread has it or it cannot be had.
uint8_t* takeReplyBuffer() {
    ReplyBuffer& mine = tReplyBuffer;
    if (mine.busy || mine.gone) return nullptr;
    if (!mine.registered) mine.registered = replyBufferCleanup.arm(&mine);
    if (!mine.registered) return nullptr;
    if (mine.bytes == nullptr) {
        mine.bytes = static_cast<uint8_t*>(malloc(kReplyFirstRead));
        if (mine.bytes == nullptr) return nullptr;
    }
    mine.busy = true;
    return mine.bytes;
}

// A call connection as the calling thread uses it while it waits for its reply: the
// service may call back into this process's objects first (calls nested in the one it
// serves), and this thread serves those itself. The connection blocks: the thread has
// nothing else to do until the reply, and polls for it first as the thread's reply budget
// allows (spin_budget.h). A service never sends descriptors.
class ClientLink final : public SocketLink {
  public:
    ClientLink(int fd, pid_t peer) : ClientLink(fd, peer, takeReplyBuffer()) {}
    ~ClientLink() override {
        if (buffer_ != nullptr) tReplyBuffer.busy = false;
    }

    pid_t counterpart() const override { return peer_; }
    bool sendFrame(const iovec* parts, int count) override {
        return !failed_ && SocketLink::sendFrame(parts, count);
    }
    bool serveNested(const Frame& frame) override;
    // Nothing of a later frame was read: the connection can carry another call.
    bool clean() const { return reader_.pending() == 0; }

  private:
    // The thread's reply buffer, when this is its outermost call; frames read into it stay
    // valid until the next read of this link, which is all awaitReply needs.
    ClientLink(int fd, pid_t peer, uint8_t* buffer)
        : SocketLink(fd, {kindBit(FrameKind::kReply) | kindBit(FrameKind::kTransaction) |
                              kindBit(FrameKind::kServiceCall),
                          nullptr, Sender{0, peer}, 0, ReceiveMode::kBlocking, buffer,
                          buffer != nullptr ? kReplyFirstRead : 0, kReplyFirstRead,
                          kMaxFramePayload, &threadReplyBudget(), true}),
          peer_(peer),
          buffer_(buffer) {}
    bool halted() const override { return failed_; }
    bool answerNested(const Frame& frame);

    const pid_t peer_;
    uint8_t* const buffer_;
    // A nested frame could not be served: the peer waits for an answer it will not get, so
    // the link carries nothing more, for the call it came in and every call that one is in.
    bool failed_ = false;
};

bool ClientLink::serveNested(const Frame& frame) {
    failed_ = !answerNested(frame);
    return !failed_;
}

bool ClientLink::answerNested(const Frame& frame) {
    if (!nestedRequestAllowed(frame)) return false;
    AParcel* reply = nullptr;
    bool oneway = false;
    const DeferredReleases releasesAfterTheReply;
    // This connection reaches no published binder of this process: only exported objects.
    const binder_status_t status = serveRequest(frame, nullptr, this, &reply, &oneway);
    size_t size = 0;
    FrameHead head;
    encodeReply(status, reply, peer_, &head, &size);
    const iovec parts[2] = {{head.data(), head.size()},
                            {const_cast<uint8_t*>(size > 0 ? parcelData(reply) : nullptr), size}};
    const bool sent = sendFrame(parts, 2);
    if (!sent) undeliveredFrame(head.data(), head.size(), size, peer_);
    AParcel_delete(reply);
    return sent;
}

template <typename Make>
std::shared_ptr<RemoteState> Registry::obtain(const std::string& path, pid_t pid, bool endpoint,
                                              Make make) {
    // Declared before the lock: a stale state whose last owner this was is destroyed after
    // it, since its destructor takes the lock.
    std::shared_ptr<RemoteState> found;
    std::lock_guard<std::mutex> held(mu_);
    const auto key = std::make_pair(path, pid);
    auto it = owners_.find(key);
    // Empty for a state whose last owner is destroying it.
    if (it != owners_.end()) found = it->second->weak_from_this().lock();
    if (found && !(endpoint ? found->ownerGoneUnlessWatched() : found->ownerGone())) return found;
    std::shared_ptr<RemoteState> made = make();
    if (!made) return nullptr;
    states_.insert(made.get());
    owners_[key] = made.get();
    return made;
}

void Registry::keep(const std::shared_ptr<RemoteState>& state) {
    std::shared_ptr<RemoteState> dropped;  // let go after the lock: its destructor takes it
    {
        std::lock_guard<std::mutex> held(mu_);
        if (!state->alive()) return;
        const auto now = std::chrono::steady_clock::now();
        auto it = std::find_if(kept_.begin(), kept_.end(),
                               [&](const Kept& k) { return k.state == state; });
        if (it != kept_.end()) {
            // Its owner keeps sending objects: kept from now on, after those kept meanwhile.
            Kept again = std::move(*it);
            kept_.erase(it);
            again.since = now;
            kept_.push_back(std::move(again));
        } else {
            if (kept_.size() >= kKeptOwnerStates) {
                dropped = std::move(kept_.front().state);
                kept_.erase(kept_.begin());
            }
            kept_.push_back(Kept{state, now});
        }
    }
    // Cheap once the watcher ticks already: no system call.
    DeathWatcher::get().tickWhile(&Registry::expireKept, kKeptStateMillis);
}

bool Registry::expireKept() {
    Registry& self = get();
    std::vector<std::shared_ptr<RemoteState>> dropped;  // let go after the lock, as in keep
    std::lock_guard<std::mutex> held(self.mu_);
    const auto before =
        std::chrono::steady_clock::now() - std::chrono::milliseconds(kKeptStateMillis);
    auto it = self.kept_.begin();
    // Oldest first: the first one kept since `before` ends those to let go.
    for (; it != self.kept_.end() && it->since < before; ++it) {
        dropped.push_back(std::move(it->state));
    }
    self.kept_.erase(self.kept_.begin(), it);
    return !self.kept_.empty();
}

void Registry::forget(RemoteState* state) {
    std::shared_ptr<RemoteState> dropped;  // let go after the lock, as in keep
    std::lock_guard<std::mutex> held(mu_);
    auto it = std::find_if(kept_.begin(), kept_.end(),
                           [&](const Kept& k) { return k.state.get() == state; });
    if (it == kept_.end()) return;
    dropped = std::move(it->state);
    kept_.erase(it);
}

void Registry::remove(RemoteState* state) {
    std::lock_guard<std::mutex> held(mu_);
    states_.erase(state);
    auto it = owners_.find(std::make_pair(state->path(), state->pid()));
    if (it != owners_.end() && it->second == state) owners_.erase(it);
    state->closeConnections();
}

void Registry::resumeAfterFork() {
    if (!rewatch_.load(std::memory_order_acquire)) return;
    std::vector<std::shared_ptr<RemoteState>> states;
    {
        std::lock_guard<std::mutex> held(mu_);
        if (!rewatch_.exchange(false, std::memory_order_acq_rel)) return;
        for (RemoteState* state : states_) {
            // Empty for a state whose last owner is destroying it.
            if (auto owned = state->weak_from_this().lock()) states.push_back(std::move(owned));
        }
    }
    for (const auto& state : states) state->watchIfNotified();
}

void Registry::prepare() {
    Registry& self = get();
    self.mu_.lock();
    DeathWatcher::get().lockForFork();
    // No state's lock is held across anything that blocks, so this waits only briefly.
    for (RemoteState* state : self.states_) state->lockForFork();
}

void Registry::parent() {
    Registry& self = get();
    for (RemoteState* state : self.states_) state->unlockInParent();
    DeathWatcher::get().unlockInParent();
    self.mu_.unlock();
}

void Registry::child() {
    Registry& self = get();
    for (RemoteState* state : self.states_) state->resetInChild();
    DeathWatcher::get().resetInChild();
    // Threads cannot be started from here; the first remote binder call does it.
    self.rewatch_.store(true, std::memory_order_release);
    self.mu_.unlock();
}

RemoteState::RemoteState(std::string path, pid_t pid, UniqueFd pidfd, UniqueFd watch,
                         UniqueFd first)
    : path_(std::move(path)),
      pid_(pid),
      pidfd_(std::move(pidfd)),
      watch_(std::move(watch)),
      pool_(first.release()),
      lane_(new OnewayLane) {}

RemoteState::~RemoteState() {
    Registry::get().remove(this);
    if (watched_) DeathWatcher::get().remove(watchId_, deathFd());
    delete lane_;
}

void RemoteState::closeConnections() {
    std::lock_guard<std::mutex> held(mu_);
    // No call runs any more (each holds the state), so every connection left is idle.
    pool_.closeLocked();
    if (lane_->fd >= 0) close(lane_->fd);
    if (lane_->draining >= 0) close(lane_->draining);
    lane_->fd = -1;
    lane_->draining = -1;
}

void RemoteState::resetInChild() {
    // Only close(): these are copies of the parent's connections, which it goes on using,
    // idle or in a call of a parent's thread that did not come along.
    pool_.closeCopiesInChild();
    const int laneFd = lane_->fd;
    const int drainingFd = lane_->draining;
    if (lane_->mu.try_lock()) {
        lane_->mu.unlock();
    } else {
        // Held by a sending thread of the parent: left locked for good, and replaced.
        lane_ = new OnewayLane;
    }
    if (laneFd >= 0) close(laneFd);
    if (drainingFd >= 0) close(drainingFd);
    lane_->fd = -1;
    lane_->draining = -1;
    lane_->full = false;
    // The watcher and any thread running the notifier stayed behind in the parent.
    watched_ = false;
    watchId_ = 0;
    watching_.store(false, std::memory_order_relaxed);
    notifying_ = nullptr;
    // A parent's thread may have been waiting on it, and a broadcast would wait for that
    // thread to wake; a fresh one has no waiters.
    new (&notified_) std::condition_variable;
    mu_.unlock();
}

binder_status_t RemoteState::acquire(bool fresh, Lease* lease, bool* pooled) {
    // A connection given back just as the service died may be taken here shut down; its
    // send then fails as a stale one's does and the fresh try finds the binder dead.
    if (!alive()) return STATUS_DEAD_OBJECT;
    if (!fresh && pool_.takeIdle(lease)) {
        *pooled = true;
        return STATUS_OK;
    }
    UniqueFd conn;
    switch (openConnection(&conn)) {
        case Open::kOk:
            break;
        case Open::kNoDescriptors:
            return STATUS_NO_MEMORY;
        case Open::kRefused:
            return lost(Drop::kRefused);
        case Open::kOtherProcess:
            return lost(Drop::kOtherProcess);
    }
    std::lock_guard<std::mutex> held(mu_);
    // Checked under the lock: a connection placed after peerGone() swept the pool would
    // escape its shutdown.
    if (!alive()) return STATUS_DEAD_OBJECT;
    pool_.enterBusyLocked(conn.release(), lease);
    *pooled = false;
    return STATUS_OK;
}

// A new connection to our service's process; any lock may be held.
Open RemoteState::openConnection(UniqueFd* out) {
    UniqueFd conn(connectUnix(path_));
    if (!conn.ok()) {
        const bool exhausted =
            errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS;
        return exhausted ? Open::kNoDescriptors : Open::kRefused;
    }
    // A listener with another pid is a new service under the same name, and one with the
    // same pid is ours only while our process has not exited (its pid may be reused).
    ucred peer{};
    if (!peerCredentials(conn.get(), &peer)) return Open::kRefused;
    if (peer.pid != pid_ || readableWithin(deathFd(), 0)) return Open::kOtherProcess;
    // Calls nested in ours come back on this connection; each carries its sender's identity.
    const int on = 1;
    if (setsockopt(conn.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return Open::kRefused;
    *out = std::move(conn);
    return Open::kOk;
}

binder_status_t RemoteState::lost(Drop why) {
    const binder_status_t status = judgeDrop(why);
    logDrop(why, status == STATUS_DEAD_OBJECT ? "the service is gone" : "the call failed");
    return status;
}

void RemoteState::logDrop(Drop why, const char* then) const {
    debugLog("connection to pid %d at %s dropped: %s; %s", static_cast<int>(pid_), path_.c_str(),
             dropName(why), then);
}

binder_status_t RemoteState::judgeDrop(Drop why) {
    if (!alive()) return STATUS_DEAD_OBJECT;
    // Only the process's end makes a dead binder, whatever happened to the connection; a
    // stale pooled connection is no sign of it at all, and a listener in this very process
    // outlives the call.
    if (why == Drop::kStale || pid_ == getpid() || !readableWithin(deathFd(), kDeathSettleMillis)) {
        return STATUS_FAILED_TRANSACTION;
    }
    peerGone();
    return STATUS_DEAD_OBJECT;
}

binder_status_t RemoteState::settle(const LinkCall& call, LinkOf of) {
    switch (call.link) {
        case LinkState::kInStep:
            return call.status;
        case LinkState::kOutOfStep:
            if (of == LinkOf::kOwnConnection) return call.status;
            break;
        case LinkState::kLost:
            break;
    }
    return lost(Drop::kBroken);
}

// Sends one frame on a one-way lane without waiting for good on an owner that does not read:
// what it has not read is bounded by the socket's buffer (kMaxOnewayBacklogBytes asked for),
// and a frame that finds no room waits for it at most kOnewaySendMillis in all; not at all
// with `room` false (the lane was found full, and has not drained since) unless part of it
// went, which the owner must get whole or cut short.
LaneSend sendOnLane(int fd, const uint8_t* head, size_t headLen, const uint8_t* body,
                    size_t bodyLen, bool room) {
    const size_t total = headLen + bodyLen;
    iovec parts[2] = {{const_cast<uint8_t*>(head), headLen}, {const_cast<uint8_t*>(body), bodyLen}};
    size_t sent = 0;
    timespec start{};
    bool started = false;
    for (;;) {
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (sent == total) return LaneSend::kSent;
            advanceParts(parts, 2, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return LaneSend::kFailed;
        if (sent == 0 && !room) return LaneSend::kFull;
        if (!started) {
            clock_gettime(CLOCK_MONOTONIC, &start);
            started = true;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= kOnewaySendMillis) return sent == 0 ? LaneSend::kFull : LaneSend::kStalled;
        pollfd writable{fd, POLLOUT, 0};
        poll(&writable, 1, static_cast<int>(kOnewaySendMillis - waited));
    }
}

binder_status_t RemoteState::sendOneway(const uint8_t* head, size_t headLen, const uint8_t* body,
                                        size_t bodyLen) {
    OnewayLane* const lane = lane_;
    Drop why = Drop::kRefused;
    {
        std::lock_guard<std::mutex> sending(lane->mu);
        if (!alive()) return STATUS_DEAD_OBJECT;
        if (lane->draining >= 0) {
            int unread = 0;
            if (ioctl(lane->draining, SIOCOUTQ, &unread) == 0 && unread > 0) {
                return STATUS_FAILED_TRANSACTION;
            }
            std::lock_guard<std::mutex> held(mu_);
            close(lane->draining);
            lane->draining = -1;
        }
        for (bool retried = false;; retried = true) {
            const bool pooled = lane->fd >= 0;
            if (!pooled) {
                UniqueFd conn;
                const Open opened = openConnection(&conn);
                if (opened == Open::kNoDescriptors) return STATUS_NO_MEMORY;
                if (opened != Open::kOk) {
                    why = opened == Open::kOtherProcess ? Drop::kOtherProcess : Drop::kRefused;
                    break;
                }
                // The backlog's bound: the kernel counts each packet's overhead too, and may
                // double what is asked or cap it (net.core.wmem_max).
                const int room = static_cast<int>(kMaxOnewayBacklogBytes);
                setsockopt(conn.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
                std::lock_guard<std::mutex> held(mu_);
                if (!alive()) return STATUS_DEAD_OBJECT;
                lane->fd = conn.release();
            }
            const LaneSend outcome =
                sendOnLane(lane->fd, head, headLen, body, bodyLen, !lane->full);
            if (outcome == LaneSend::kSent) {
                lane->full = false;
                lane->sent.fetch_add(1, std::memory_order_release);
                return STATUS_OK;
            }
            if (outcome == LaneSend::kFull) {
                // As a device's full async buffer: this call fails, the lane stays in order.
                if (!lane->full) logDrop(Drop::kBacklogFull, "one-way calls fail until it drains");
                lane->full = true;
                return STATUS_FAILED_TRANSACTION;
            }
            if (outcome == LaneSend::kStalled) {
                // The owner gets a frame cut short and drops that connection once it reads
                // it; until then nothing goes on a new one.
                logDrop(Drop::kStalled, "one-way calls fail until it drains");
                lane->sent.fetch_add(1, std::memory_order_release);
                std::lock_guard<std::mutex> held(mu_);
                shutdown(lane->fd, SHUT_WR);
                lane->draining = lane->fd;
                lane->fd = -1;
                return STATUS_FAILED_TRANSACTION;
            }
            why = sendFailure(pooled, errno);
            {
                std::lock_guard<std::mutex> held(mu_);
                close(lane->fd);
                lane->fd = -1;
            }
            // Closed by the service while idle: the one-way calls before were delivered, this
            // one was not, and a fresh connection keeps their order.
            if (why == Drop::kStale && !retried) {
                logDrop(why, "sent again on a new one");
                continue;
            }
            break;
        }
    }
    // Outside the lane's lock: lost() may wait, and a death recipient may make a one-way call.
    return lost(why);
}

UniqueFd RemoteState::unreadLane() {
    OnewayLane* const lane = lane_;
    const uint64_t sent = lane->sent.load(std::memory_order_acquire);
    if (sent == lane->drained.load(std::memory_order_relaxed)) return UniqueFd();
    // Under the state's lock, as the lane's descriptors change. A lane given up mid-frame
    // still holds the whole calls before that frame.
    std::lock_guard<std::mutex> held(mu_);
    for (const int fd : {lane->fd, lane->draining}) {
        int unread = 0;
        if (fd >= 0 && ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) {
            return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        }
    }
    // A racing thread may store an older count: that costs one more look, never a miss.
    lane->drained.store(sent, std::memory_order_relaxed);
    return UniqueFd();
}

void RemoteState::release(const Lease& lease, bool reusable) {
    if (reusable && lease.slot != Lease::kNoSlot && alive()) {
        // Sequentially consistent, as peerGone()'s store to alive_ and its look at the slot,
        // so that a dead binder keeps no connection (see CallPool::storeIdle).
        pool_.storeIdle(lease);
        if (alive_.load(std::memory_order_seq_cst)) return;
        std::lock_guard<std::mutex> held(mu_);
        pool_.reclaimLocked(lease);
        return;
    }
    std::lock_guard<std::mutex> held(mu_);
    pool_.endLocked(lease, reusable && alive());
}

void RemoteState::linkNoteLocked(DeathNote* note) {
    note->prev = nullptr;
    note->next = notes_;
    if (notes_ != nullptr) notes_->prev = note;
    notes_ = note;
    note->linked = true;
}

void RemoteState::unlinkNoteLocked(DeathNote* note) {
    if (note->prev != nullptr) {
        note->prev->next = note->next;
    } else {
        notes_ = note->next;
    }
    if (note->next != nullptr) note->next->prev = note->prev;
    note->prev = note->next = nullptr;
    note->linked = false;
}

void RemoteState::peerGone() {
    {
        std::lock_guard<std::mutex> held(mu_);
        if (!alive()) return;
        alive_.store(false, std::memory_order_seq_cst);
        // Calls in flight wake with an end of file; their threads close their connections.
        pool_.shutDownLocked();
        if (lane_->fd >= 0) shutdown(lane_->fd, SHUT_RDWR);
        if (lane_->draining >= 0) shutdown(lane_->draining, SHUT_RDWR);
    }
    // Whoever reported the death holds the state until this returns.
    Registry::get().forget(this);
    // One binder's notifier at a time, each taken out of the list under the lock: a binder
    // destroyed meanwhile (by a notifier too) is simply no longer there.
    for (;;) {
        std::function<void()> notify;
        {
            std::lock_guard<std::mutex> held(mu_);
            if (notifying_ != nullptr) {
                notifying_ = nullptr;
                notified_.notify_all();
            }
            DeathNote* note = notes_;
            if (note == nullptr) return;
            unlinkNoteLocked(note);
            notify = std::move(note->notifier);
            note->notifier = nullptr;
            notifying_ = note;
            notifyingThread_ = pthread_self();
        }
        notify();
    }
}

void RemoteState::setNotifier(DeathNote* note, std::function<void()> notifier) {
    {
        std::lock_guard<std::mutex> held(mu_);
        note->notifier = std::move(notifier);
        if (note->notifier && !note->linked) linkNoteLocked(note);
        if (!note->notifier && note->linked) unlinkNoteLocked(note);
    }
    watchIfNotified();
}

void RemoteState::watchIfNotified() {
    {
        std::lock_guard<std::mutex> held(mu_);
        // Watching starts only with a notifier in place, so that a death seen by the watcher
        // is always reported. Claimed before the lock is let go: one registration only, for
        // all the owner's binders.
        if (watched_ || !alive() || notes_ == nullptr) return;
        watched_ = true;
    }
    uint64_t id = 0;
    const bool added = DeathWatcher::get().add(shared_from_this(), deathFd(), &id);
    std::lock_guard<std::mutex> held(mu_);
    watched_ = added;
    watchId_ = id;
    watching_.store(added, std::memory_order_release);
}

void RemoteState::detach(DeathNote* note) {
    std::unique_lock<std::mutex> held(mu_);
    if (note->linked) unlinkNoteLocked(note);
    std::function<void()> dropped = std::move(note->notifier);
    note->notifier = nullptr;
    // A notifier that releases the binder's last reference ends up here on its own thread,
    // which must not wait for itself.
    notified_.wait(held, [this, note] {
        return notifying_ != note || pthread_equal(notifyingThread_, pthread_self());
    });
}

binder_status_t SocketRemoteHandle::transact(transaction_code_t code, const AParcel* in,
                                             AParcel** out, binder_flags_t flags) {
    Registry::get().resumeAfterFork();
    if (!state_->alive() || inherited()) return STATUS_DEAD_OBJECT;
    if (in == nullptr) return STATUS_UNEXPECTED_NULL;
    if (code == kDescriptorTransaction && target_ != 0 && flags == 0 && out != nullptr) {
        return askDescriptor(in, out);
    }
    return send(code, in, out, flags);
}

bool RemoteState::rememberedDescriptor(ObjectToken token, std::string* out) {
    std::lock_guard<std::mutex> held(mu_);
    auto it = descriptors_.find(token);
    if (it == descriptors_.end()) return false;
    *out = it->second;
    return true;
}

void RemoteState::rememberDescriptor(ObjectToken token, const std::string& descriptor) {
    if (descriptor.size() > kMaxRememberedDescriptorBytes) return;
    std::lock_guard<std::mutex> held(mu_);
    // Full: an arbitrary one makes room (the tokens are random); it is asked again if need be.
    if (descriptors_.size() >= kRememberedDescriptors && descriptors_.count(token) == 0) {
        descriptors_.erase(descriptors_.begin());
    }
    descriptors_[token] = descriptor;
}

binder_status_t SocketRemoteHandle::askDescriptor(const AParcel* in, AParcel** out) {
    std::string descriptor;
    if (state_->rememberedDescriptor(target_, &descriptor)) {
        AParcel* reply = AParcel_create();
        if (reply == nullptr) return STATUS_NO_MEMORY;
        if (AParcel_writeString(reply, descriptor.data(),
                                static_cast<int32_t>(descriptor.size())) != STATUS_OK) {
            AParcel_delete(reply);
            return STATUS_NO_MEMORY;
        }
        AParcel_setDataPosition(reply, 0);
        *out = reply;
        return STATUS_OK;
    }
    const binder_status_t st = send(kDescriptorTransaction, in, out, 0);
    if (st != STATUS_OK || *out == nullptr) return st;
    if (readDescriptorReply(*out, &descriptor)) state_->rememberDescriptor(target_, descriptor);
    // The caller reads the reply from its start, as it came.
    AParcel_setDataPosition(*out, 0);
    return st;
}

binder_status_t SocketRemoteHandle::send(transaction_code_t code, const AParcel* in, AParcel** out,
                                         binder_flags_t flags) {
    if ((flags & FLAG_ONEWAY) == 0) {
        // A call back into a process whose call this thread is serving goes where that
        // process's thread waits for its reply, and that thread serves it, whichever binder
        // of that process it names: an object by its token, a service by its name.
        if (FrameLink* link = linkTo(state_->pid())) {
            return state_->settle(
                target_ != 0 ? callOverLink(*link, target_, code, in, out, flags)
                             : callServiceOverLink(*link, state_->path(), code, in, out, flags),
                LinkOf::kServedCall);
        }
        // A small two-way call goes whole from one buffer, with one send; on the stack, whose
        // top is where the thread's memory is warmest.
        uint8_t frame[kSmallFrameBytes];
        if (const size_t total = encodeSmallRequest(target_, code, flags, in, frame)) {
            return roundTrip(frame, total, nullptr, 0, flags, -1, out);
        }
    }
    FrameHead head;
    if (binder_status_t st = encodeRequest(target_, code, flags, in, state_->pid(), &head)) {
        return st;
    }
    // The parcel's bytes go out from the parcel itself, behind a head of their own.
    return roundTrip(head.data(), head.size(), parcelData(in),
                     static_cast<size_t>(AParcel_getDataSize(in)), flags, -1, out);
}

binder_status_t SocketRemoteHandle::dump(int fd, const char** args, uint32_t numArgs) {
    Registry::get().resumeAfterFork();
    if (!state_->alive() || inherited()) return STATUS_DEAD_OBJECT;
    if (fd < 0) return STATUS_BAD_VALUE;
    if (numArgs > 0 && args == nullptr) return STATUS_UNEXPECTED_NULL;
    if (numArgs > kMaxDumpArgs) return STATUS_FAILED_TRANSACTION;
    size_t total = 4;
    for (uint32_t i = 0; i < numArgs; ++i) {
        if (args[i] == nullptr) return STATUS_UNEXPECTED_NULL;
        total += 4 + strlen(args[i]);
        if (total > kMaxFrameParcelBytes) return STATUS_FAILED_TRANSACTION;
    }
    const std::vector<uint8_t> payload = encodeDumpArgs(args, numArgs);
    std::vector<uint8_t> frame(kFrameHeaderSize + kDumpPrefixSize);
    encodeHeader(frame.data(), FrameKind::kDump,
                 static_cast<uint32_t>(kDumpPrefixSize + payload.size()));
    putU64(frame.data() + kFrameHeaderSize, target_);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return roundTrip(frame.data(), frame.size(), nullptr, 0, 0, fd, nullptr);
}

binder_status_t SocketRemoteHandle::sendRequest(const uint8_t* head, size_t headLen,
                                                const uint8_t* body, size_t bodyLen, int passFd,
                                                Lease* lease) {
    for (bool retried = false;; retried = true) {
        Lease conn;
        bool pooled = false;
        // A request not sent whole was never read, nor the objects counted for it.
        if (binder_status_t st = state_->acquire(retried, &conn, &pooled)) {
            undeliveredFrame(head, headLen, bodyLen, state_->pid());
            return st;
        }
        if (sendAll2(conn.fd, head, headLen, body, bodyLen, passFd)) {
            *lease = conn;
            return STATUS_OK;
        }
        const Drop why = sendFailure(pooled, errno);
        state_->discard(conn);
        // An idle connection the service closed (to make room, say) refuses the first byte:
        // nothing was delivered, and the call goes out again as if it were the first time.
        if (why == Drop::kStale && !retried) {
            state_->logDrop(why, "sent again on a new one");
            continue;
        }
        undeliveredFrame(head, headLen, bodyLen, state_->pid());
        return state_->lost(why);
    }
}

binder_status_t SocketRemoteHandle::roundTrip(uint8_t* head, size_t headLen, const uint8_t* body,
                                              size_t bodyLen, binder_flags_t flags, int passFd,
                                              AParcel** out) {
    const bool clear = (flags & FLAG_CLEAR_BUF) != 0;
    if ((flags & FLAG_ONEWAY) != 0) {
        const binder_status_t st = state_->sendOneway(head, headLen, body, bodyLen);
        // Not sent whole: the owner never reads it.
        if (st != STATUS_OK) undeliveredFrame(head, headLen, bodyLen, state_->pid());
        if (clear) explicit_bzero(head, headLen);
        return st;
    }
    Lease lease;
    const binder_status_t sent = sendRequest(head, headLen, body, bodyLen, passFd, &lease);
    if (clear) explicit_bzero(head, headLen);
    if (sent != STATUS_OK) return sent;
    ClientLink link(lease.fd, state_->pid());
    const LinkCall call = awaitReplyOn(link, flags, out);
    if (call.usable()) {
        state_->release(lease, link.clean());
    } else {
        state_->discard(lease);
    }
    return state_->settle(call, LinkOf::kOwnConnection);
}

}  // namespace

AIBinder* connectService(const std::string& socketPath) {
    UniqueFd first(connectUnix(socketPath));
    ucred peer{};
    const int on = 1;
    if (!first.ok() || !peerCredentials(first.get(), &peer) ||
        setsockopt(first.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return nullptr;
    }
    Registry::get().resumeAfterFork();
    std::shared_ptr<RemoteState> state =
        Registry::get().obtain(socketPath, peer.pid, false, [&]() -> std::shared_ptr<RemoteState> {
            // The kernel's own pidfd of the listener names exactly the process that accepted
            // us; one opened by pid right after connect names it too unless that process has
            // already exited, which its pidfd then tells.
            UniqueFd pidfd(peerPidfd(first.get()));
            if (!pidfd.ok()) pidfd.reset(openPidfd(peer.pid));
            UniqueFd watch;
            if (!pidfd.ok()) {
                watch = std::move(first);
            } else if (readableWithin(pidfd.get(), 0)) {
                return nullptr;
            }
            return std::make_shared<RemoteState>(socketPath, peer.pid, std::move(pidfd),
                                                 std::move(watch), std::move(first));
        });
    if (!state) return nullptr;
    // The same process at the same path as binders held already: their state, whose pool
    // has connections of its own; the one just made is closed.
    std::unique_ptr<RemoteHandle> handle(new (std::nothrow) SocketRemoteHandle(std::move(state)));
    if (!handle) return nullptr;
    return newRemoteBinder(std::move(handle));
}

bool probeService(const std::string& socketPath) {
    UniqueFd fd(connectUnix(socketPath));
    return fd.ok();
}

AIBinder* makeRemoteObject(const std::string& endpoint, uint64_t token, pid_t owner) {
    Registry::get().resumeAfterFork();
    // The binders of one owner's objects share its state: one pidfd, one death watch, one
    // pool and lane, however many of its objects this process holds, and kept a moment after
    // the last of them goes (Registry::keep), since an owner that sent one object tends to
    // send another.
    std::shared_ptr<RemoteState> state = Registry::get().obtain(
        Endpoint::socketPath(endpoint), owner, true,
        [owner, &endpoint]() -> std::shared_ptr<RemoteState> {
            // The owner is the process that sent the object, alive as it sent it; its pidfd
            // now names it unless it has exited since, which the pidfd then tells.
            UniqueFd pidfd(openPidfd(owner));
            if (!pidfd.ok() || readableWithin(pidfd.get(), 0)) return nullptr;
            return std::make_shared<RemoteState>(Endpoint::socketPath(endpoint), owner,
                                                 std::move(pidfd), UniqueFd(), UniqueFd());
        });
    if (!state) return nullptr;
    auto* handle = new (std::nothrow) SocketRemoteHandle(std::move(state), token, endpoint);
    if (handle == nullptr) return nullptr;
    AIBinder* binder = newRemoteBinder(std::unique_ptr<RemoteHandle>(handle));
    if (binder != nullptr) handle->setSelf(binder);
    return binder;
}

AIBinder* connectPassedService(const std::string& name, pid_t owner) {
    // Only a file name, only in this process's own lookup directories: the sender cannot
    // make it connect anywhere else.
    for (const RuntimeDir& dir : lookupRuntimeDirs()) {
        AIBinder* binder = connectService(dir.path + "/" + name);
        if (binder == nullptr) continue;
        std::string path;
        uint64_t token = 0;
        pid_t listener = 0;
        RemoteHandle* handle = remoteHandleOf(binder);
        if (handle != nullptr && handle->describeObject(&path, &token, &listener) &&
            listener == owner) {
            return binder;
        }
        AIBinder_decStrong(binder);
    }
    return nullptr;
}

}  // namespace binder_host::ipc
