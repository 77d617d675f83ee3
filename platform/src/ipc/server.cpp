// The service side: published binders, their listening sockets, and the event loop that the
// thread pool's threads run over them and their connections.
//
// A serving thread never waits on a peer. Every socket is read and written without blocking;
// a reply that does not fit the socket at once waits on its connection and goes out as the
// peer reads; a connection with too much waiting is not read from until it drains. Every
// peer's claim on the process is bounded: memory by what it actually sent (and by budgets
// over all connections), time by deadlines, descriptors by a table sized from the
// descriptor limit, threads by the event loop handing each ready connection to one thread
// for one turn.
#include "ipc/server.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ipc/calls.h"
#include "ipc/debug_log.h"
#include "ipc/dump_relay.h"
#include "ipc/endpoint.h"
#include "ipc/frame.h"
#include "ipc/limits.h"
#include "ipc/link.h"
#include "ipc/runtime_dir.h"
#include "ipc/socket_io.h"
#include "ipc/spin_budget.h"
#include "remote.h"

namespace binder_host::ipc {
namespace {

// Why the service let a connection go; logged once per connection.
enum class DropReason {
    kNone,
    kPeerClosed,     // the client closed its end, all its replies delivered
    kReceiveFailed,  // the socket reported an error on receive
    kSendFailed,     // the socket reported an error on send (the client went)
    kBadFrame,       // bytes that are not this protocol
    kTooManyFds,     // descriptors beyond what the dump frames need
    kBadDump,        // a dump frame without its descriptor, or with malformed arguments
    kFrameDeadline,  // a frame did not complete in time
    kReplyDeadline,  // queued replies were not taken in time
    kFrameBudget,    // unfinished frames of all connections hold too much memory
    kQueueBudget,    // queued replies of all connections hold too much memory
    kEvicted,        // the table was full and this connection had been quiet longest
    kNoMemory,       // no memory for the connection's buffers
    kArmFailed,      // the event loop could not watch the connection any more
    kOnewayFlood,    // its process's one-way calls waiting in objects' queues passed their bound
};

const char* dropReasonName(DropReason reason) {
    switch (reason) {
        case DropReason::kNone:
            return "none";
        case DropReason::kPeerClosed:
            return "peer closed";
        case DropReason::kReceiveFailed:
            return "receive failed";
        case DropReason::kSendFailed:
            return "send failed";
        case DropReason::kBadFrame:
            return "malformed frame";
        case DropReason::kTooManyFds:
            return "too many descriptors";
        case DropReason::kBadDump:
            return "malformed dump request";
        case DropReason::kFrameDeadline:
            return "frame not completed in time";
        case DropReason::kReplyDeadline:
            return "replies not read in time";
        case DropReason::kFrameBudget:
            return "unfinished frames over budget";
        case DropReason::kQueueBudget:
            return "queued replies over budget";
        case DropReason::kEvicted:
            return "evicted from a full table";
        case DropReason::kNoMemory:
            return "no memory";
        case DropReason::kArmFailed:
            return "event loop failed";
        case DropReason::kOnewayFlood:
            return "one-way calls over their bound";
    }
    return "?";
}

// Read on every receive and send; the coarse clock (a tick, 1-4 ms) costs a fraction of the
// precise one and is fine enough for deadlines of seconds and for telling which connection
// has been quiet longest.
int64_t nowMillis() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Anything the pool's threads wait for. Registered with EPOLLONESHOT, so that exactly one
// thread handles a source until it re-arms it.
class Pollable {
  public:
    virtual ~Pollable() = default;
    virtual void onReady(uint32_t events) = 0;
};

class Server;

// Tries a woken thread makes for a connection's lock before it sleeps on it: the holder lets
// go as its epoll_ctl returns, well within this many pauses.
constexpr int kHandOffSpins = 2000;

// Spinning only pays while the holder runs on another CPU. A process confined to one CPU
// (taskset, a cpuset) would spin away the time slice its holder needs to let go, so it
// sleeps at once. Read once: the service's threads start with the mask they keep.
int handOffSpins() {
    static const int spins = [] {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1 ? kHandOffSpins
                                                                                  : 0;
    }();
    return spins;
}

// How long a lingering thread waits for its client's next request in one go: one kernel
// tick, within kLingerMicros..kMaxLingerMicros. A wait of a whole tick ends no earlier than
// the tick the CPU's timer is already set for, so arming and cancelling its timer each time
// leaves the timer hardware alone; a shorter one moves it twice a wait, which on a virtual
// machine is a trap to the host each time (some 2 us a call on one CPU, measured). The
// coarse clock's resolution is the tick. Read once.
int lingerWaitMicros() {
    static const int micros = [] {
        timespec tick{};
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &tick) != 0 || tick.tv_sec != 0) {
            return kMaxLingerMicros;
        }
        const long us = (tick.tv_nsec + 999) / 1000;
        return static_cast<int>(std::clamp<long>(us, kLingerMicros, kMaxLingerMicros));
    }();
    return micros;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One published binder (or this process's endpoint, with no binder): its listening socket and
// the lock that marks it served. Lives for the rest of the process, and so does its binder
// reference: a stopping service removes its files, but the object stays until exit.
class Publication final : public Pollable {
  public:
    Publication(Server* server, AIBinder* binder, UniqueFd listener, UniqueFd lock)
        : server_(server),
          binder_(binder),
          listener_(std::move(listener)),
          lock_(std::move(lock)) {}
    void onReady(uint32_t events) override;
    AIBinder* binder() const { return binder_; }
    int listener() const { return listener_.get(); }
    // In a forked child: the copies of the parent's sockets go (close only, which the parent's
    // listener and lock never notice).
    void closeInChild() {
        listener_.reset();
        lock_.reset();
    }
    // Orders the publication's construction before the pool thread that first accepts on it
    // (epoll's own ordering is invisible to race detectors).
    std::mutex mu;
    // Set when re-arming the listener failed; the sweep tries again.
    std::atomic<bool> disarmed{false};

  private:
    Server* const server_;
    AIBinder* const binder_;
    UniqueFd listener_;
    UniqueFd lock_;
};

// One client connection. Owned by the event loop: the thread that holds its one-shot event
// is the only one touching its buffers, and that thread deletes it when the connection ends.
// The sweep and the accepting thread look at it only through the atomics, under the
// server's table lock, and end it only by shutting its socket down, which wakes its owner.
class Connection final : public Pollable, public SocketLink {
  public:
    Connection(Server* server, AIBinder* binder, UniqueFd fd, const ucred& peer);
    ~Connection() override;
    void onReady(uint32_t events) override;

    // Has the connection end at its owner's next turn, for `reason`. False when it is already
    // ending.
    bool condemn(DropReason reason);
    // In a forked child: the copy of the parent's socket goes, close only (a shutdown would
    // end the parent's connection). One that a call was being served on may be the forking
    // thread's, which comes back to it when the call returns: its number stays taken, by
    // `placeholder` (a descriptor no send or receive works on), so that its reply fails
    // instead of going to whatever would take that number next.
    void closeInChild(int placeholder);

    // A call the serving thread makes to the caller's objects while it serves one of its
    // calls goes over this connection (see calls.h); the thread has the connection to itself
    // meanwhile, since its event is not armed. The caller, whose call is being served.
    pid_t counterpart() const override { return caller_; }
    // The process that made the connection, by its credentials when it connected.
    pid_t connectedPid() const { return peer_.pid; }
    // Replies queued before it go first.
    bool sendFrame(const iovec* parts, int count) override;
    bool serveNested(const Frame& frame) override;
    void onewayTargetHeld() override { noteIfResolved(); }

    // Read by the sweep and by eviction, written by the owner.
    std::atomic<int64_t> lastProgress;     // when bytes last moved either way
    std::atomic<int64_t> frameStarted{0};  // when the unfinished frame began; 0: none
    std::atomic<int64_t> drainStarted{0};  // when replies began to wait; 0: none
    std::atomic<bool> serving{false};      // a thread is running one of its calls
    // Frames were read whose objects are not all held yet (by the call, or a one-way queue):
    // a release from the peer read meanwhile waits (Endpoint), as it may have been sent
    // after the calls and have come on the other socket first. Set around the receive that
    // reads them (see readSome), cleared once no frame is left to serve or the last one's
    // object is held.
    std::atomic<bool> unresolved{false};
    std::atomic<DropReason> condemned{DropReason::kNone};

    // Held from creation until first armed and while a thread handles the connection.
    // Threads hand the connection on through epoll, which race detectors cannot see; the
    // lock makes that ordering visible. The next owner can be woken while the last one is
    // still in the epoll_ctl that re-armed it, so it spins briefly for the lock (onReady).
    std::mutex mu;

  private:
    // Clears `unresolved` when the reader holds no byte of a frame not yet served.
    void noteIfResolved() {
        if (reader_.pending() == 0) unresolved.store(false, std::memory_order_release);
    }
    // One turn: false when the connection must end, with *reason set.
    bool turn(uint32_t events, DropReason* reason);
    // One receive, a blocking one waiting up to kLingerMicros; *none when nothing came.
    bool readSome(DropReason* reason, bool* more, ReceiveMode mode = ReceiveMode::kNonBlocking,
                  bool* none = nullptr);
    // Serves the connection's next requests while its client keeps calling (lingerWaitMicros).
    bool linger(DropReason* reason);
    Poll pollForRequest(bool alone, DropReason* reason, bool* more, bool* failed);
    // Serves the frames read and not served yet. Inline for the turn of almost every call, in
    // which the frame just served was all the receive brought: what the loop would find.
    bool serveFrames(DropReason* reason) {
        if (!reader_.drained() || queued() > kMaxQueuedReplyBytes) return serveFramesRead(reason);
        // Condemned while the call was served: see serveFramesRead.
        if (condemned.load() != DropReason::kNone) return false;
        noteIfResolved();
        return true;
    }
    bool serveFramesRead(DropReason* reason);
    // One request frame, whichever way it was read.
    // `inPlace`: the frame lies in the serving thread's scratch, where nothing the call does
    // moves it (see servePlainCall).
    bool serveFrame(const Frame& frame, DropReason* reason, bool inPlace = false);
    bool serveTransaction(const Frame& frame, DropReason* reason, bool inPlace);
    bool serveOneway(const Frame& frame, DropReason* reason);
    bool serveDump(const Frame& frame, DropReason* reason);
    bool reply(binder_status_t status, AParcel* parcel, DropReason* reason);
    // Widens the socket's send buffer for a large reply, for the rest of the connection's
    // life, where the server's bound on widened connections allows (kMaxWideSendBuffers).
    __attribute__((noinline)) void widenSendBuffer();
    bool sendSmall(const uint8_t* frame, size_t total, DropReason* reason);
    bool halted() const override { return condemned.load() != DropReason::kNone; }
    void progressed() override { lastProgress.store(nowMillis(), std::memory_order_relaxed); }
    // Waits up to `micros` for `events` on the connection, as a thread that stays with a
    // client does: on the socket alone while another thread watches the event loop, otherwise
    // on the event loop too, giving up at its first event. False when they did not come.
    bool waitOnConnection(short events, int micros);
    bool flush(DropReason* reason);
    bool queue(const iovec* parts, int count, size_t skip, DropReason* reason);
    // Out of line: most replies go whole.
    __attribute__((noinline, cold)) void giveBack(const FrameHead& head, size_t bodySize,
                                                  DropReason* reason);
    __attribute__((noinline)) bool queueRest(const FrameHead& head, const iovec* parts, size_t sent,
                                             DropReason* reason);
    void noteFrameState();
    size_t queued() const { return out_.size() - outAt_; }

    Server* const server_;
    AIBinder* const binder_;
    // Owns the link's socket. The peer closing its sending side (ended()) lets what it sent
    // be served and answered; then the connection ends.
    UniqueFd socket_;
    const ucred peer_;
    // Reply bytes not yet taken by the peer: out_[outAt_..].
    std::vector<uint8_t> out_;
    size_t outAt_ = 0;
    // The process whose call is being served; nested calls go back to it.
    pid_t caller_;
    // Calls to the peer in progress on the serving thread: replies are then sent at once
    // and whole, ahead of the one the peer waits for.
    int nested_ = 0;
    // The current turn answered a call, so the client's next one may come at once.
    bool served_ = false;
    // Whether a large reply widened the send buffer. While the server's bound is reached
    // each large reply asks again; one the kernel refused is not asked again.
    enum class Widening : uint8_t { kNotAsked, kWidened, kGivenUp };
    Widening widening_ = Widening::kNotAsked;
    // How long a lingering thread polls for this client's next request before it waits.
    SpinBudget spin_;
    // Bytes the last receive brought.
    size_t lastGot_ = 0;
    // What the drop line adds to its reason (static text), when there is more to say.
    const char* dropDetail_ = nullptr;
    // The objects counted for the peer and the grants asked for it by queued replies, each
    // until its frame's last byte goes: a connection that ends first gives them back and
    // withdraws the grants (see undeliveredObjects).
    struct QueuedObjects {
        size_t end;  // in out_, past the frame's last byte
        pid_t peer;
        FrameObjects objects;
    };
    std::vector<QueuedObjects> queuedObjects_;
    // The releases of calls whose replies are queued, each until its reply's last byte goes
    // (or the connection ends): a release that overtook its reply would have the caller drop
    // an object the reply still names.
    struct QueuedReleases {
        size_t end;  // in out_, past the reply's last byte
        std::vector<DeferredReleases::Held> releases;
    };
    std::vector<QueuedReleases> queuedReleases_;
    // Holds what `scope` holds behind the reply just queued; none when the reply went whole.
    void holdReleasesBehindReply(DeferredReleases& scope);
    // Sends the releases of the replies now wholly taken (all of them with `all`).
    void sendReleasesTaken(bool all);
};

class Server;

// The process's service side, made on first use; replaced in a forked child (see
// serviceForkChild). Never destroyed: pool threads run until the process exits.
std::atomic<Server*> currentServer{nullptr};
std::mutex serverMade;  // held while the first one is made, and across a fork

class Server {
  public:
    static Server& get() {
        if (Server* made = currentServer.load(std::memory_order_acquire)) return *made;
        std::lock_guard<std::mutex> held(serverMade);
        Server* made = currentServer.load(std::memory_order_relaxed);
        if (made == nullptr) {
            made = new Server;
            currentServer.store(made, std::memory_order_release);
        }
        return *made;
    }

    binder_exception_t publish(AIBinder* binder, const char* instance);
    bool serveEndpoint(const std::string& socketPath);
    AIBinder* find(const std::string& socketPath);
    // Serves until this is no longer the process's service side (in a forked child).
    void serve();

    // Fork handlers (see serviceForkPrepare): the locks are held across the fork.
    void lockForFork();
    void unlockAfterFork();
    // In a forked child, with the locks held: closes the copies of the parent's descriptors.
    void abandonInChild();

    // Takes over a connection just accepted.
    void adopt(UniqueFd fd, AIBinder* binder);
    // Takes a connection off the listener's queue and closes it at once, when there is no
    // descriptor left for it: the client learns at once instead of waiting in the queue.
    void refuseOne(int listener);

    // A source's first arming adds it to the event loop; every later one re-arms it.
    enum class Arming { kAdd, kRearm };
    [[nodiscard]] bool arm(int fd, Pollable* source, uint32_t events, Arming how) {
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.ptr = source;
        return epoll_ctl(epfd_, how == Arming::kAdd ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
    }
    void forget(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }
    // Enters a new connection in the table, or takes one that ends out of it.
    enum class Tracking { kLive, kGone };
    void track(Connection* c, Tracking change);
    // Pool threads watching the event loop: in its wait, or lingering on a connection with the
    // epoll set watched too. While there is one, others may linger on their connection alone.
    std::atomic<int> watching{0};
    // The event loop's epoll set, readable while an event waits for a thread.
    int events() const { return epfd_; }
    bool servesConnectionFrom(pid_t pid);
    bool servesUnresolvedFrom(pid_t pid);
    // Over budget with unfinished frames: has the connection whose frame began first end.
    void shedOldestFrame();
    void sweep();

    std::atomic<size_t> unfinishedBytes{0};  // all connections' frame readers together
    std::atomic<size_t> queuedBytes{0};      // all connections' waiting replies together
    std::atomic<int> widenedBuffers{0};      // connections with a widened send buffer

  private:
    class Sweeper final : public Pollable {
      public:
        explicit Sweeper(Server* server) : server_(server) {}
        void onReady(uint32_t) override { server_->sweep(); }

      private:
        Server* const server_;
    };

    Server();
    size_t connectionLimit() const;
    bool startSweeper();
    // Once, before the first listener: deadlines and the table's size. False without them.
    bool startServing();

    const int epfd_;
    std::mutex mu_;
    std::map<std::string, Publication*> published_;  // by socket path; endpoints too
    // Kept open so that there is always a descriptor to take a connection with and close it,
    // when the process has run out.
    std::mutex reserveMu_;
    UniqueFd reserve_;
    UniqueFd timer_;
    Sweeper sweeper_{this};
    std::once_flag sweeperStarted_;
    // The table: every live connection. Innermost lock; the sweep and eviction read the
    // connections' atomics under it, and a connection leaves it before its socket closes.
    std::mutex tableMu_;
    std::set<Connection*> live_;
    std::map<pid_t, size_t> livePerPeer_;  // live_ by the pid that made each connection
    size_t evicting_ = 0;  // connections condemned to make room that have not gone yet
    // Set once, at the first publication, from the descriptor limit then in force.
    size_t limit_ = kMaxServedConnections;
    bool swept_ = false;
};

void Publication::onReady(uint32_t) {
    std::lock_guard<std::mutex> held(mu);
    for (;;) {
        // Blocking, for a lingering thread's wait; every other receive and send on it is
        // non-blocking by its flags.
        const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            server_->adopt(UniqueFd(fd), binder_);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
            server_->refuseOne(listener_.get());
            continue;
        }
        // EAGAIN: the queue is empty. ENOBUFS, ENOMEM: the next event tries again.
        break;
    }
    if (!server_->arm(listener_.get(), this, EPOLLIN, Server::Arming::kRearm)) {
        debugLog("listener %d: re-arm failed: %s; retried by the sweep", listener_.get(),
                 strerror(errno));
        disarmed.store(true);
    }
}

Connection::Connection(Server* server, AIBinder* binder, UniqueFd fd, const ucred& peer)
    // Replies only ever come in answer to a call nested in one being served. Receives of a
    // nested call go into the reader's own storage: this thread's scratch buffer may hold
    // frames of the turn the call is nested in. They block: the thread waits for the reply in
    // one receive (up to kLingerMicros, the socket's SO_RCVTIMEO, and then in awaitSocket),
    // not in a receive that fails first and a poll; the event loop's own receives say
    // MSG_DONTWAIT.
    : SocketLink(fd.get(), {kindBit(FrameKind::kTransaction) | kindBit(FrameKind::kDump) |
                                kindBit(FrameKind::kReply) | kindBit(FrameKind::kServiceCall),
                            &server->unfinishedBytes, Sender{peer.uid, peer.pid}, kMaxPendingFds,
                            ReceiveMode::kBlocking, nullptr, 0, kReadChunk, kReadChunk}),
      lastProgress(nowMillis()),
      server_(server),
      binder_(binder),
      socket_(std::move(fd)),
      peer_(peer),
      caller_(peer.pid) {
    server_->track(this, Server::Tracking::kLive);
}

Connection::~Connection() {
    // Replies that never went whole: their peer never read the objects in them, nor will it
    // read the replies the releases waited for.
    for (QueuedObjects& q : queuedObjects_) undeliveredObjects(std::move(q.objects), q.peer);
    sendReleasesTaken(true);
    server_->queuedBytes.fetch_sub(queued(), std::memory_order_relaxed);
    if (widening_ == Widening::kWidened) {
        server_->widenedBuffers.fetch_sub(1, std::memory_order_relaxed);
    }
    server_->track(this, Server::Tracking::kGone);
}

void Connection::closeInChild(int placeholder) {
    // The parent's to send, as the releases the forking thread held back (Endpoint::forkChild);
    // so are the give-backs and withdraws its queued replies owe.
    queuedReleases_.clear();
    for (QueuedObjects& q : queuedObjects_) q.objects.disown();
    if (serving.load(std::memory_order_relaxed) && placeholder >= 0 &&
        dup2(placeholder, fd()) == fd()) {
        return;
    }
    close(socket_.release());
}

bool Connection::condemn(DropReason reason) {
    DropReason none = DropReason::kNone;
    if (!condemned.compare_exchange_strong(none, reason)) return false;
    // Wakes the owner (or the next thread to take the connection's event), which ends it.
    shutdown(fd(), SHUT_RDWR);
    return true;
}

void Connection::onReady(uint32_t events) {
    // The thread that armed this event holds the lock until its epoll_ctl returns, and a
    // client's next request often comes at once: waiting for that by spinning saves a sleep
    // and a wake-up (a futex call on either side) on the hand-off of most calls.
    std::unique_lock<std::mutex> held(mu, std::defer_lock);
    const int spins = handOffSpins();
    for (int spin = 0; spin < spins && !held.try_lock(); ++spin) cpuRelax();
    if (!held.owns_lock()) held.lock();
    DropReason reason = DropReason::kNone;
    served_ = false;
    if (turn(events, &reason) && linger(&reason)) {
        uint32_t want = 0;
        if (queued() > 0) want |= EPOLLOUT;
        if (!ended() && queued() <= kMaxQueuedReplyBytes) want |= EPOLLIN | EPOLLRDHUP;
        if (want != 0 && server_->arm(fd(), this, want, Server::Arming::kRearm)) return;
        reason = want == 0 ? DropReason::kPeerClosed : DropReason::kArmFailed;
    }
    const DropReason marked = condemned.load();
    if (marked != DropReason::kNone && marked != reason) {
        reason = marked;
        dropDetail_ = nullptr;  // it told of another reason
    }
    if (dropDetail_ != nullptr) {
        debugLog("connection from pid %d uid %d dropped: %s (%s)", static_cast<int>(peer_.pid),
                 static_cast<int>(peer_.uid), dropReasonName(reason), dropDetail_);
    } else {
        debugLog("connection from pid %d uid %d dropped: %s", static_cast<int>(peer_.pid),
                 static_cast<int>(peer_.uid), dropReasonName(reason));
    }
    server_->forget(fd());
    held.unlock();
    delete this;
}

bool Connection::turn(uint32_t events, DropReason* reason) {
    if (condemned.load() != DropReason::kNone) return false;
    if (queued() > 0 && !flush(reason)) return false;
    // Frames read in an earlier turn and left while replies waited come before new bytes.
    if (queued() <= kMaxQueuedReplyBytes && !serveFrames(reason)) return false;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return true;
    for (int reads = 0; reads < kReadsPerTurn && !ended(); ++reads) {
        if (queued() > kMaxQueuedReplyBytes) break;
        bool more = false;
        if (!readSome(reason, &more)) return false;
        if (!more) break;
    }
    if (ended() && queued() == 0) {
        // Everything it sent has been answered; a frame it left unfinished never will be.
        *reason = DropReason::kPeerClosed;
        return false;
    }
    return true;
}

// A thread that has just answered a call waits a moment on the connection itself for the
// next one, rather than going back to the event loop, while the connection has nothing else
// pending. While another pool thread watches the event loop it waits in the receive itself;
// otherwise it watches the event loop too, and goes back to it at its first event.
// A large request's pieces are waited for the same way, while each brings at least
// kLingerPieceBytes. Waiting ends at a receive that leaves part of a frame unread with less,
// so a client trickling bytes cannot keep the thread, and after kLingerWaits receives in any
// case. Before each wait it polls, as the connection's budget allows (spin_budget.h): at most
// kMaxSpinMicros, and nothing where the thread has one CPU. A wait in the receive is bounded by
// the socket's SO_RCVTIMEO (kLingerMicros, which the kernel rounds up to its tick); one in
// ppoll() lasts lingerWaitMicros.
bool Connection::linger(DropReason* reason) {
    for (int waits = 0; waits < kLingerWaits && queued() == 0 && !ended() &&
                        (reader_.midFrame() ? lastGot_ >= kLingerPieceBytes : served_);
         ++waits) {
        served_ = false;
        const bool wait = server_->watching.load(std::memory_order_relaxed) > 0;
        bool more = false;
        bool none = false;
        bool failed = false;
        const uint32_t allowed = spin_.allowance(spinCanPay());
        SpinWait spun;
        if (allowed > 0) {
            spun = spinFor(spin_, allowed,
                           [&] { return pollForRequest(wait, reason, &more, &failed); });
        }
        if (failed) return false;
        const bool came = spun.outcome == SpinWait::Outcome::kReady;
        if (!(came && wait)) {
            // On one CPU the thread waits in ppoll() even where it is alone on the socket
            // (spinOnOneCpu says why).
            const bool blocking = wait && !spinOnOneCpu();
            if (!came && !blocking && !waitOnConnection(POLLIN, lingerWaitMicros())) {
                finishWait(spin_, spun);
                break;
            }
            const ReceiveMode mode = blocking ? ReceiveMode::kBlocking : ReceiveMode::kNonBlocking;
            if (!readSome(reason, &more, mode, &none)) return false;
            finishWait(spin_, spun);
            if (none) break;
        }
        if (more && !turn(EPOLLIN, reason)) return false;
    }
    return true;
}

// One poll of a lingering thread. Waiting in the receive (`alone`, another thread watches the
// event loop): a non-blocking receive, which serves what it brings. Otherwise a look at the
// socket and the event loop together: the receive follows once the socket has bytes, and an
// event ends the polls, so that the other connections are never left unwatched.
Poll Connection::pollForRequest(bool alone, DropReason* reason, bool* more, bool* failed) {
    if (!alone) {
        pollfd p[2] = {{fd(), POLLIN, 0}, {server_->events(), POLLIN, 0}};
        const timespec now{0, 0};
        if (ppoll(p, 2, &now, nullptr) <= 0) return Poll::kNothing;
        return (p[0].revents & POLLIN) != 0 ? Poll::kReady : Poll::kElsewhere;
    }
    bool none = false;
    if (!readSome(reason, more, ReceiveMode::kNonBlocking, &none)) {
        *failed = true;
        return Poll::kReady;
    }
    return none ? Poll::kNothing : Poll::kReady;
}

// One receive and the frames it completes. *more: the receive filled its room, so more may
// be waiting.
bool Connection::readSome(DropReason* reason, bool* more, ReceiveMode mode, bool* none) {
    // Initial-exec: read on every receive (see the parcel cache).
    __attribute__((tls_model("initial-exec"))) thread_local std::vector<uint8_t> scratch(
        kReadChunk);
    size_t room = 0;
    size_t got = 0;
    // A request that came whole in this receive is served where it lies in the scratch, with
    // no turn of the reader.
    Frame frame;
    bool whole = false;
    // Set before a receive that does not wait, so that a release the peer sends once it sees
    // these bytes read finds it set; after one that waits, so that a thread waiting on the
    // peer's connection holds none of its releases back.
    const bool waits = mode != ReceiveMode::kNonBlocking;
    if (!waits) unresolved.store(true, std::memory_order_seq_cst);
    // Credentials travel with every message, so a call carries its sender's identity at the
    // time it was sent (after a setuid, from a forked child), not the connection's.
    switch (receiveOnce(scratch.data(), scratch.size(), kReadChunk, mode, &got, &room, &frame)) {
        case Receipt::kWhole:
            whole = true;
            break;
        case Receipt::kBytes:
            break;
        case Receipt::kNoRoom:
            *reason = DropReason::kNoMemory;
            return false;
        case Receipt::kTooManyFds:
            *reason = DropReason::kTooManyFds;
            return false;
        case Receipt::kNothing:
            noteIfResolved();
            if (none != nullptr) *none = true;
            return true;
        case Receipt::kEnd:
            noteIfResolved();
            return true;
        case Receipt::kFailed:
            *reason = DropReason::kReceiveFailed;
            return false;
    }
    lastGot_ = got;
    if (waits) unresolved.store(true, std::memory_order_release);
    if (whole && (condemned.load() != DropReason::kNone || !serveFrame(frame, reason, true))) {
        return false;
    }
    if (!serveFrames(reason)) return false;
    if (reader_.endTurn() != ReadError::kNone) {
        *reason = DropReason::kNoMemory;
        return false;
    }
    noteFrameState();
    *more = got == room && queued() <= kMaxQueuedReplyBytes;
    return true;
}

// Serves the complete frames the reader holds, until replies waiting pass their bound.
bool Connection::serveFramesRead(DropReason* reason) {
    while (queued() <= kMaxQueuedReplyBytes) {
        // Condemned while a call was served (a call nested in it broke the protocol, say):
        // nothing more is served, not even frames already read.
        if (condemned.load() != DropReason::kNone) return false;
        Frame frame;
        bool got = false;
        const ReadError error = reader_.next(&frame, &got);
        if (error != ReadError::kNone) {
            dropDetail_ = readErrorName(error);
            *reason = error == ReadError::kNoMemory ? DropReason::kNoMemory : DropReason::kBadFrame;
            return false;
        }
        if (!got) {
            noteIfResolved();
            break;
        }
        if (!serveFrame(frame, reason)) return false;
    }
    return true;
}

bool Connection::serveFrame(const Frame& frame, DropReason* reason, bool inPlace) {
    if (frame.kind == FrameKind::kReply) {
        // The reader takes replies for the calls this connection's thread makes back to the
        // peer (see receiveFrame); one that arrives here answers nothing.
        dropDetail_ = "a reply to no call";
        *reason = DropReason::kBadFrame;
        return false;
    }
    if (frame.kind == FrameKind::kServiceCall) {
        // Taken only inside a call this thread makes to the peer (serveNested).
        dropDetail_ = "a service call outside a call";
        *reason = DropReason::kBadFrame;
        return false;
    }
    return frame.kind == FrameKind::kTransaction ? serveTransaction(frame, reason, inPlace)
                                                 : serveDump(frame, reason);
}

void Connection::noteFrameState() {
    if (!reader_.midFrame()) {
        frameStarted.store(0, std::memory_order_relaxed);
        return;
    }
    if (frameStarted.load(std::memory_order_relaxed) == 0) {
        frameStarted.store(nowMillis(), std::memory_order_relaxed);
    }
    if (server_->unfinishedBytes.load(std::memory_order_relaxed) > kMaxUnfinishedFrameBytes) {
        server_->shedOldestFrame();
    }
}

bool Connection::serveTransaction(const Frame& frame, DropReason* reason, bool inPlace) {
    if (frame.length < kTransactionPrefixSize) {
        *reason = DropReason::kBadFrame;
        return false;
    }
    if (frame.kind == FrameKind::kTransaction && (getU32(frame.payload + 4) & FLAG_ONEWAY) != 0) {
        return serveOneway(frame, reason);
    }
    // The caller holds the object of a call it waits on until the reply: no release of its
    // can overtake this one.
    noteIfResolved();
    AParcel* out = nullptr;
    bool oneway = false;
    DeferredReleases releasesAfterTheReply;
    const pid_t saved = caller_;
    caller_ = frame.sender.pid;
    serving.store(true, std::memory_order_relaxed);
    const binder_status_t status = isPlainCall(frame, binder_)
                                       ? servePlainCall(frame, binder_, this, &out, inPlace)
                                       : serveRequest(frame, binder_, this, &out, &oneway);
    serving.store(false, std::memory_order_relaxed);
    caller_ = saved;
    if (nested_ == 0) served_ = true;
    const bool replied = reply(status, out, reason);
    if (replied) holdReleasesBehindReply(releasesAfterTheReply);
    return replied;
}

void Connection::holdReleasesBehindReply(DeferredReleases& scope) {
    if (queued() == 0) return;
    std::vector<DeferredReleases::Held> held = scope.takeHeld();
    if (!held.empty()) queuedReleases_.push_back(QueuedReleases{out_.size(), std::move(held)});
}

void Connection::sendReleasesTaken(bool all) {
    size_t taken = 0;
    while (taken < queuedReleases_.size() && (all || queuedReleases_[taken].end <= outAt_)) {
        ++taken;
    }
    if (taken == 0) return;
    std::vector<QueuedReleases> sending(
        std::make_move_iterator(queuedReleases_.begin()),
        std::make_move_iterator(queuedReleases_.begin() + static_cast<ptrdiff_t>(taken)));
    queuedReleases_.erase(queuedReleases_.begin(),
                          queuedReleases_.begin() + static_cast<ptrdiff_t>(taken));
    for (const QueuedReleases& q : sending) DeferredReleases::sendHeld(q.releases);
}

// Outside any DeferredReleases scope: there is no reply for releases to wait for, and the
// thread may go on to run the calls queued behind this one for a while, whose releases go as
// each ends.
bool Connection::serveOneway(const Frame& frame, DropReason* reason) {
    AParcel* out = nullptr;
    bool oneway = false;
    bool refused = false;
    serving.store(true, std::memory_order_relaxed);
    (void)serveRequest(frame, binder_, this, &out, &oneway, &refused);
    serving.store(false, std::memory_order_relaxed);
    assert(oneway && out == nullptr);
    if (nested_ == 0) served_ = true;
    if (refused) {
        *reason = DropReason::kOnewayFlood;
        return false;
    }
    return true;
}

bool Connection::serveDump(const Frame& frame, DropReason* reason) {
    std::vector<std::string> args;
    if (fds_.empty() || frame.length < kDumpPrefixSize ||
        !decodeDumpArgs(frame.payload + kDumpPrefixSize, frame.length - kDumpPrefixSize, &args)) {
        *reason = DropReason::kBadDump;
        return false;
    }
    UniqueFd target = std::move(fds_.front());
    fds_.erase(fds_.begin());
    const ObjectToken token = getU64(frame.payload);
    AIBinder* binder = nullptr;
    if (token == 0) {
        if (binder_ != nullptr) AIBinder_incStrong(binder_);
        binder = binder_;
    } else {
        binder = Endpoint::get().exports().find(token, frame.sender.pid);
    }
    if (binder == nullptr) {
        target.reset();
        return reply(STATUS_DEAD_OBJECT, nullptr, reason);
    }
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    binder_status_t status = STATUS_OK;
    serving.store(true, std::memory_order_relaxed);
    const DumpEnd end = runDumpRelayed(
        target.get(), fd(), std::chrono::milliseconds(kDumpTimeLimitMillis),
        [&](int fd) {
            CallingIdentityScope identity(frame.sender.uid, frame.sender.pid);
            return AIBinder_dump(binder, fd, argv.data(), static_cast<uint32_t>(argv.size()));
        },
        &status);
    serving.store(false, std::memory_order_relaxed);
    AIBinder_decStrong(binder);
    switch (end) {
        case DumpEnd::kComplete:
            break;
        case DumpEnd::kBusy:
            status = STATUS_WOULD_BLOCK;
            break;
        case DumpEnd::kNoResources:
            status = STATUS_NO_MEMORY;
            break;
        case DumpEnd::kTimedOut:
        case DumpEnd::kTargetFailed:
            // The output did not all reach the caller, whatever the service said.
            debugLog("dump for pid %d: output not delivered (%s)",
                     static_cast<int>(frame.sender.pid),
                     end == DumpEnd::kTimedOut ? "out of time" : "descriptor failed");
            if (status == STATUS_OK) {
                status = end == DumpEnd::kTimedOut ? STATUS_TIMED_OUT : STATUS_FAILED_TRANSACTION;
            }
            break;
        case DumpEnd::kPeerClosed:
            *reason = DropReason::kPeerClosed;
            return false;
    }
    // Closed before the reply, so that a caller reading a pipe sees its end with the reply.
    target.reset();
    return reply(status, nullptr, reason);
}

// Answers one transaction and releases `parcel`. A reply that cannot cross (too large, or
// holding what cannot go to this peer) turns into a failed transaction before anything is
// sent.
bool Connection::reply(binder_status_t status, AParcel* parcel, DropReason* reason) {
    if (nested_ == 0 && queued() == 0) {
        uint8_t frame[kSmallFrameBytes];
        if (const size_t total = encodeSmallReply(status, parcel, frame)) {
            const bool ok = sendSmall(frame, total, reason);
            AParcel_delete(parcel);
            return ok;
        }
    }
    size_t size = 0;
    FrameHead head;
    encodeReply(status, parcel, caller_, &head, &size);
    const iovec parts[2] = {{head.data(), head.size()},
                            {const_cast<uint8_t*>(size > 0 ? parcelData(parcel) : nullptr), size}};
    bool ok = true;
    size_t sent = 0;
    if (nested_ > 0) {
        // The peer waits for this reply before the one it asked for: it goes now, whole.
        ok = sendFrame(parts, 2);
        if (!ok) giveBack(head, size, reason);
        sent = head.size() + size;
    } else if (queued() == 0) {
        // Most replies fit the socket at once and go out from the parcel itself. A larger one
        // goes on from there while its client takes it, and only what the client leaves is
        // queued, rather than copied and sent by the event loop piece by piece.
        iovec rest[2] = {parts[0], parts[1]};
        const size_t total = head.size() + size;
        // Only a reply of plain bytes asks: one that carries binders keeps going in parts, its
        // objects' counts and the releases behind it held until its last byte goes.
        if (total >= kWideReplyBytes && widening_ == Widening::kNotAsked &&
            !parcelHasBinders(parcel)) {
            widenSendBuffer();
        }
        for (bool more = true; ok && more && sent < total;) {
            size_t n = 0;
            switch (sendSome(fd(), rest, 2, &n)) {
                case IoResult::kDone:
                    lastProgress.store(nowMillis(), std::memory_order_relaxed);
                    sent += n;
                    advanceParts(rest, 2, n);
                    more = sent == total || waitOnConnection(POLLOUT, kReplyRoomMicros);
                    break;
                case IoResult::kWouldBlock:
                case IoResult::kEof:
                    more = false;
                    break;
                case IoResult::kError:
                    giveBack(head, size, reason);
                    ok = false;
                    break;
            }
        }
    }
    if (ok && sent < head.size() + size) ok = queueRest(head, parts, sent, reason);
    AParcel_delete(parcel);
    return ok;
}

void Connection::widenSendBuffer() {
    if (server_->widenedBuffers.fetch_add(1, std::memory_order_relaxed) >= kMaxWideSendBuffers) {
        server_->widenedBuffers.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    const int bytes = kWideSendBufferBytes;
    if (setsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        server_->widenedBuffers.fetch_sub(1, std::memory_order_relaxed);
        widening_ = Widening::kGivenUp;
        return;
    }
    widening_ = Widening::kWidened;
}

// A small reply, whole in one buffer and without objects: one send, and what the socket does
// not take is queued, as for any reply.
bool Connection::sendSmall(const uint8_t* frame, size_t total, DropReason* reason) {
    const iovec part{const_cast<uint8_t*>(frame), total};
    size_t sent = 0;
    switch (sendSome(fd(), &part, 1, &sent)) {
        case IoResult::kDone:
            lastProgress.store(nowMillis(), std::memory_order_relaxed);
            break;
        case IoResult::kWouldBlock:
        case IoResult::kEof:
            break;
        case IoResult::kError:
            *reason = DropReason::kSendFailed;
            return false;
    }
    return sent == total || queue(&part, 1, sent, reason);
}

// A reply that could not be sent whole: the connection ends, and the peer never reads the
// objects counted for it nor settles the grants asked for it.
void Connection::giveBack(const FrameHead& head, size_t bodySize, DropReason* reason) {
    *reason = DropReason::kSendFailed;
    undeliveredFrame(head.data(), head.size(), bodySize, caller_);
}

// What the peer has not taken of a reply, queued, with the objects counted for it kept until
// its last byte goes; over the queue's budget the reply is dropped, those counts given back
// and the grants asked for it withdrawn.
bool Connection::queueRest(const FrameHead& head, const iovec* parts, size_t sent,
                           DropReason* reason) {
    if (!queue(parts, 2, sent, reason)) {
        undeliveredFrame(head.data(), head.size(), parts[1].iov_len, caller_);
        return false;
    }
    FrameObjects objects = frameObjects(head.data(), head.size(), parts[1].iov_len);
    if (!objects.empty()) {
        queuedObjects_.push_back(QueuedObjects{out_.size(), caller_, std::move(objects)});
    }
    return true;
}

bool Connection::waitOnConnection(short events, int micros) {
    pollfd p[2] = {{fd(), events, 0}, {server_->events(), POLLIN, 0}};
    const bool alone = server_->watching.load(std::memory_order_relaxed) > 0;
    const timespec wait{0, static_cast<long>(micros) * 1000};
    if (!alone) server_->watching.fetch_add(1, std::memory_order_relaxed);
    const int n = ppoll(p, alone ? 1 : 2, &wait, nullptr);
    if (!alone) server_->watching.fetch_sub(1, std::memory_order_relaxed);
    return n > 0 && (p[0].revents & events) != 0;
}

bool Connection::sendFrame(const iovec* parts, int count) {
    DropReason ignored = DropReason::kNone;
    while (queued() > 0) {
        if (!flush(&ignored)) return false;
        if (queued() > 0 && !awaitSocket(POLLOUT)) return false;
    }
    return SocketLink::sendFrame(parts, count);
}

bool Connection::serveNested(const Frame& frame) {
    DropReason reason = DropReason::kBadFrame;
    bool ok = false;
    if (frame.kind == FrameKind::kDump || nestedRequestAllowed(frame)) {
        reason = DropReason::kNone;
        ++nested_;
        ok = frame.kind == FrameKind::kDump ? serveDump(frame, &reason)
                                            : serveTransaction(frame, &reason, false);
        --nested_;
    }
    if (!ok) condemn(reason == DropReason::kNone ? DropReason::kBadFrame : reason);
    return ok;
}

// Keeps the bytes of `parts` after the first `skip` for sending as the peer reads.
bool Connection::queue(const iovec* parts, int count, size_t skip, DropReason* reason) {
    size_t adding = 0;
    for (int i = 0; i < count; ++i) adding += parts[i].iov_len;
    adding -= skip;
    if (server_->queuedBytes.fetch_add(adding, std::memory_order_relaxed) + adding >
        kMaxQueuedBytesTotal) {
        server_->queuedBytes.fetch_sub(adding, std::memory_order_relaxed);
        *reason = DropReason::kQueueBudget;
        return false;
    }
    if (queued() == 0) {
        out_.clear();
        outAt_ = 0;
        queuedObjects_.clear();  // every frame queued before went whole
        drainStarted.store(nowMillis(), std::memory_order_relaxed);
    }
    for (int i = 0; i < count; ++i) {
        const auto* base = static_cast<const uint8_t*>(parts[i].iov_base);
        size_t len = parts[i].iov_len;
        const size_t cut = std::min(skip, len);
        skip -= cut;
        len -= cut;
        if (len > 0) out_.insert(out_.end(), base + cut, base + cut + len);
    }
    return true;
}

bool Connection::flush(DropReason* reason) {
    while (queued() > 0) {
        const iovec part{out_.data() + outAt_, queued()};
        size_t sent = 0;
        switch (sendSome(fd(), &part, 1, &sent)) {
            case IoResult::kDone:
                break;
            case IoResult::kWouldBlock:
            case IoResult::kEof:
                return true;
            case IoResult::kError:
                *reason = DropReason::kSendFailed;
                return false;
        }
        outAt_ += sent;
        server_->queuedBytes.fetch_sub(sent, std::memory_order_relaxed);
        lastProgress.store(nowMillis(), std::memory_order_relaxed);
        // Replies now wholly taken keep none of their objects' counts pending.
        size_t delivered = 0;
        while (delivered < queuedObjects_.size() && queuedObjects_[delivered].end <= outAt_) {
            ++delivered;
        }
        if (delivered > 0) {
            queuedObjects_.erase(queuedObjects_.begin(),
                                 queuedObjects_.begin() + static_cast<ptrdiff_t>(delivered));
        }
        if (!queuedReleases_.empty()) sendReleasesTaken(false);
    }
    // Drained: the buffer goes, so that an idle connection costs nothing.
    std::vector<uint8_t>().swap(out_);
    outAt_ = 0;
    drainStarted.store(0, std::memory_order_relaxed);
    return true;
}

Server::Server() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {
    reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// The table holds no more connections than the descriptor limit leaves room for, each with
// the one descriptor it may have passed pending.
size_t Server::connectionLimit() const {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMaxServedConnections;
    }
    const size_t usable = limit.rlim_cur > kReservedDescriptors * 2
                              ? limit.rlim_cur - kReservedDescriptors
                              : limit.rlim_cur / 2;
    return std::max<size_t>(1, std::min(kMaxServedConnections, usable / (1 + kMaxPendingFds)));
}

void Server::track(Connection* c, Tracking change) {
    std::lock_guard<std::mutex> held(tableMu_);
    if (change == Tracking::kLive) {
        live_.insert(c);
        ++livePerPeer_[c->connectedPid()];
        return;
    }
    live_.erase(c);
    auto it = livePerPeer_.find(c->connectedPid());
    assert(it != livePerPeer_.end());
    if (--it->second == 0) livePerPeer_.erase(it);
    if (c->condemned.load() == DropReason::kEvicted && evicting_ > 0) {
        --evicting_;
    }
}

bool Server::servesConnectionFrom(pid_t pid) {
    std::lock_guard<std::mutex> held(tableMu_);
    return livePerPeer_.count(pid) != 0;
}

bool Server::servesUnresolvedFrom(pid_t pid) {
    std::lock_guard<std::mutex> held(tableMu_);
    if (livePerPeer_.count(pid) == 0) return false;
    for (const Connection* c : live_) {
        if (c->connectedPid() == pid && c->unresolved.load(std::memory_order_acquire)) return true;
    }
    return false;
}

void Server::adopt(UniqueFd fd, AIBinder* binder) {
    ucred peer{};
    if (!peerCredentials(fd.get(), &peer)) return;
    // Credentials with every message, for the calling identity of each call.
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return;
    // Bounds a lingering thread's wait in the receive (see Connection::linger).
    const timeval linger{0, kLingerMicros};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger) != 0) return;
    {
        std::lock_guard<std::mutex> held(tableMu_);
        if (live_.size() - evicting_ >= limit_) {
            // Full: the connection that has been quiet longest makes room, unless a thread is
            // serving it right now.
            Connection* victim = nullptr;
            for (Connection* c : live_) {
                if (c->serving.load(std::memory_order_relaxed) ||
                    c->condemned.load() != DropReason::kNone) {
                    continue;
                }
                if (victim == nullptr || c->lastProgress.load(std::memory_order_relaxed) <
                                             victim->lastProgress.load(std::memory_order_relaxed)) {
                    victim = c;
                }
            }
            if (victim == nullptr || !victim->condemn(DropReason::kEvicted)) {
                debugLog("connection from pid %d refused: table full", static_cast<int>(peer.pid));
                return;
            }
            ++evicting_;
        }
    }
    auto* connection = new Connection(this, binder, std::move(fd), peer);
    std::unique_lock<std::mutex> held(connection->mu);
    if (arm(connection->fd(), connection, EPOLLIN | EPOLLRDHUP, Arming::kAdd)) return;
    held.unlock();
    debugLog("connection from pid %d refused: %s", static_cast<int>(peer.pid), strerror(errno));
    delete connection;
}

void Server::refuseOne(int listener) {
    std::lock_guard<std::mutex> held(reserveMu_);
    reserve_.reset();
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        debugLog("connection refused: out of descriptors");
        close(fd);
    }
    reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void Server::shedOldestFrame() {
    std::lock_guard<std::mutex> held(tableMu_);
    Connection* oldest = nullptr;
    int64_t oldestStart = 0;
    for (Connection* c : live_) {
        const int64_t started = c->frameStarted.load(std::memory_order_relaxed);
        if (started == 0 || c->condemned.load() != DropReason::kNone) continue;
        if (oldest == nullptr || started < oldestStart) {
            oldest = c;
            oldestStart = started;
        }
    }
    if (oldest != nullptr) oldest->condemn(DropReason::kFrameBudget);
}

void Server::sweep() {
    uint64_t ticks = 0;
    ssize_t ignored = read(timer_.get(), &ticks, sizeof ticks);
    (void)ignored;
    const int64_t now = nowMillis();
    {
        std::lock_guard<std::mutex> held(tableMu_);
        for (Connection* c : live_) {
            const int64_t frame = c->frameStarted.load(std::memory_order_relaxed);
            const int64_t drain = c->drainStarted.load(std::memory_order_relaxed);
            if (frame != 0 && now - frame > kFrameDeadlineMillis) {
                c->condemn(DropReason::kFrameDeadline);
            } else if (drain != 0 && now - drain > kReplyDrainMillis) {
                c->condemn(DropReason::kReplyDeadline);
            }
        }
    }
    {
        std::lock_guard<std::mutex> held(mu_);
        for (auto& entry : published_) {
            Publication* p = entry.second;
            if (p->disarmed.load() && arm(p->listener(), p, EPOLLIN, Arming::kRearm)) {
                p->disarmed.store(false);
            }
        }
    }
    if (!arm(timer_.get(), &sweeper_, EPOLLIN, Arming::kRearm)) {
        debugLog("sweep: re-arm failed: %s", strerror(errno));
    }
}

bool Server::startSweeper() {
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_.ok()) return false;
    itimerspec every{};
    every.it_interval.tv_sec = kSweepIntervalMillis / 1000;
    every.it_interval.tv_nsec = (kSweepIntervalMillis % 1000) * 1000000L;
    every.it_value = every.it_interval;
    return timerfd_settime(timer_.get(), 0, &every, nullptr) == 0 &&
           arm(timer_.get(), &sweeper_, EPOLLIN, Arming::kAdd);
}

// A listening socket at `path`, bound under `tempPath` and renamed once it listens, so that
// it appears (to waitForService's inotify too) only when connections are taken, and a stale
// socket file of a dead service is replaced in one step. Null on success; else the step that
// failed, with errno set.
const char* makeListener(const std::string& tempPath, const std::string& path,
                         const SocketAccess& access, UniqueFd* out) {
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.ok()) return "socket";
    sockaddr_un addr{};
    if (tempPath.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return "bind";
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, tempPath.c_str(), tempPath.size() + 1);
    fchmod(listener.get(), 0600);
    unlink(tempPath.c_str());
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return "bind";
    }
    const char* step = "listen";
    // The group is set before the mode opens the socket to it, and both before the socket
    // appears under its name.
    bool ok = listen(listener.get(), kListenBacklog) == 0 &&
              (access.group == static_cast<gid_t>(-1) ||
               lchown(tempPath.c_str(), static_cast<uid_t>(-1), access.group) == 0) &&
              chmod(tempPath.c_str(), access.mode) == 0;
    if (ok) {
        step = "rename";
        ok = rename(tempPath.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        const int saved = errno;
        unlink(tempPath.c_str());
        errno = saved;
        return step;
    }
    *out = std::move(listener);
    return nullptr;
}

bool Server::startServing() {
    std::call_once(sweeperStarted_, [this] {
        swept_ = startSweeper();
        limit_ = connectionLimit();
    });
    return swept_;
}

bool Server::serveEndpoint(const std::string& socketPath) {
    if (epfd_ < 0 || !startServing()) return false;
    UniqueFd listener;
    if (makeListener(socketPath + ".tmp", socketPath, SocketAccess{0600, static_cast<gid_t>(-1)},
                     &listener) != nullptr)
        return false;
    // An endpoint has no binder of its own: its requests name exported objects.
    auto* publication = new Publication(this, nullptr, std::move(listener), UniqueFd());
    bool ok;
    {
        std::lock_guard<std::mutex> setup(publication->mu);
        ok = arm(publication->listener(), publication, EPOLLIN, Arming::kAdd);
    }
    std::lock_guard<std::mutex> held(mu_);
    if (!ok) {
        const int saved = errno;
        unlink(socketPath.c_str());
        delete publication;
        errno = saved;
        return false;
    }
    published_[socketPath] = publication;
    return true;
}

binder_exception_t Server::publish(AIBinder* binder, const char* instance) {
    if (epfd_ < 0) {
        fprintf(stderr, "binder: cannot serve \"%s\": no event loop: %s\n", instance,
                strerror(errno));
        return EX_ILLEGAL_STATE;
    }
    if (!startServing()) {
        // Without deadlines a stalled peer could hold its memory for ever; refuse to serve.
        fprintf(stderr, "binder: cannot serve \"%s\": no timer: %s\n", instance, strerror(errno));
        return EX_ILLEGAL_STATE;
    }
    const RuntimeDir dir = resolveRuntimeDir();
    InstancePaths paths;
    const PathResult named = instancePaths(dir.path, instance, &paths);
    if (named != PathResult::kOk) {
        reportBadInstance(instance, named, dir.path);
        return EX_ILLEGAL_ARGUMENT;
    }
    if (!prepareRuntimeDir(dir)) return EX_ILLEGAL_STATE;

    std::unique_lock<std::mutex> held(mu_);
    if (published_.count(paths.socket) != 0) {
        fprintf(stderr, "binder: \"%s\" is already served by this process\n", instance);
        return EX_ILLEGAL_STATE;
    }
    UniqueFd lock;
    if (!lockInstance(instance, paths, &lock)) return EX_ILLEGAL_STATE;

    UniqueFd listener;
    const char* step =
        makeListener(paths.tempSocket, paths.socket, socketAccessIn(dir.path), &listener);
    if (step != nullptr) {
        fprintf(stderr, "binder: cannot serve \"%s\" at %s: %s: %s\n", instance,
                paths.socket.c_str(), step, strerror(errno));
        return EX_ILLEGAL_STATE;
    }
    bool ok = true;
    AIBinder_incStrong(binder);
    auto* publication = new Publication(this, binder, std::move(listener), std::move(lock));
    // In the table before anyone can connect (the socket file is there already, and a lookup
    // in this process must find the binder itself), and armed without the table held: a
    // thread that accepts on it goes on to serve calls, which may look services up there.
    published_[paths.socket] = publication;
    held.unlock();
    {
        std::lock_guard<std::mutex> setup(publication->mu);
        ok = arm(publication->listener(), publication, EPOLLIN, Arming::kAdd);
    }
    if (!ok) {
        fprintf(stderr, "binder: cannot serve \"%s\": epoll: %s\n", instance, strerror(errno));
        held.lock();
        published_.erase(paths.socket);
        held.unlock();
        unlink(paths.socket.c_str());
        delete publication;  // never armed, so no thread can hold it
        AIBinder_decStrong(binder);
        return EX_ILLEGAL_STATE;
    }
    return EX_NONE;
}

AIBinder* Server::find(const std::string& socketPath) {
    std::lock_guard<std::mutex> held(mu_);
    auto it = published_.find(socketPath);
    if (it == published_.end() || it->second->binder() == nullptr) return nullptr;
    AIBinder_incStrong(it->second->binder());
    return it->second->binder();
}

void Server::lockForFork() {
    mu_.lock();
    reserveMu_.lock();
    tableMu_.lock();
}

void Server::unlockAfterFork() {
    tableMu_.unlock();
    reserveMu_.unlock();
    mu_.unlock();
}

void Server::abandonInChild() {
    // Not a socket: a send, a receive or an epoll_ctl on it fails.
    UniqueFd placeholder(open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (auto& entry : published_) entry.second->closeInChild();
    for (Connection* c : live_) c->closeInChild(placeholder.get());
    timer_.reset();
    reserve_.reset();
    // The epoll set is the parent's: a registration made on it from here would hand the
    // parent a pointer into this process's memory. Its number stays taken by the placeholder,
    // so that a thread of the child that comes back to this server (one that forked while
    // serving a call) fails to re-arm its connection rather than arming it elsewhere.
    if (epfd_ >= 0 && !(placeholder.ok() && dup2(placeholder.get(), epfd_) == epfd_)) {
        close(epfd_);
    }
}

void Server::serve() {
    while (currentServer.load(std::memory_order_relaxed) == this) {
        epoll_event ev;
        // One event per wait: a thread busy with one source never sits on another's event.
        watching.fetch_add(1, std::memory_order_relaxed);
        const int n = epfd_ >= 0 ? epoll_wait(epfd_, &ev, 1, -1) : -1;
        watching.fetch_sub(1, std::memory_order_relaxed);
        if (n == 1) {
            static_cast<Pollable*>(ev.data.ptr)->onReady(ev.events);
        } else if (epfd_ < 0) {
            pause();
        }
    }
}

}  // namespace

binder_exception_t publishService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || instance == nullptr) return EX_ILLEGAL_ARGUMENT;
    // A service of ours can be called in calls nested in our own calls too.
    noteCallableBack();
    return Server::get().publish(binder, instance);
}

bool serveEndpoint(const std::string& socketPath) {
    noteCallableBack();
    return Server::get().serveEndpoint(socketPath);
}

AIBinder* findLocalService(const std::string& socketPath) {
    return Server::get().find(socketPath);
}

bool servesConnectionFrom(pid_t pid) {
    return Server::get().servesConnectionFrom(pid);
}

bool servesUnresolvedFrom(pid_t pid) {
    return Server::get().servesUnresolvedFrom(pid);
}

void serveForever() {
    noteCallableBack();
    // A thread that forked while serving a call comes back to its parent's server, then serves
    // the child's own.
    for (;;) Server::get().serve();
}

void serviceForkPrepare() {
    serverMade.lock();
    if (Server* server = currentServer.load(std::memory_order_relaxed)) server->lockForFork();
}

void serviceForkParent() {
    if (Server* server = currentServer.load(std::memory_order_relaxed)) server->unlockAfterFork();
    serverMade.unlock();
}

void serviceForkChild() {
    if (Server* server = currentServer.load(std::memory_order_relaxed)) {
        server->abandonInChild();
        server->unlockAfterFork();
        currentServer.store(nullptr, std::memory_order_relaxed);
    }
    serverMade.unlock();
}

}  // namespace binder_host::ipc
