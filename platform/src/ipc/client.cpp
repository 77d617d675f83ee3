// A remote binder talks to its service over connections of its own: one kept open only to
// learn of the service's death, and call connections, each carrying one call at a time.
// A calling thread takes an idle call connection or opens a new one, so that calls from many
// threads run side by side without any lock held across a call.
#include "ipc/client.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "binder_internal.h"
#include "ipc/frame.h"
#include "ipc/limits.h"
#include "ipc/socket_io.h"
#include "remote.h"

namespace binder_host::ipc {
namespace {

class RemoteState;

// One thread for the whole process that waits on the watch connection of every remote
// binder and reports the death of their services.
class Watcher {
  public:
    static Watcher& get() {
        // Never destroyed: its thread runs until the process exits.
        static Watcher* const watcher = new Watcher;
        return *watcher;
    }

    // Watches `fd` for `state`; *id names the registration. False when no thread or epoll
    // instance can be had.
    bool add(const std::shared_ptr<RemoteState>& state, int fd, uint64_t* id);
    void remove(uint64_t id, int fd);

  private:
    Watcher() = default;
    static void* threadMain(void* self);
    [[noreturn]] void run();

    std::mutex mu_;
    int epfd_ = -1;
    bool started_ = false;
    uint64_t nextId_ = 1;
    std::map<uint64_t, std::weak_ptr<RemoteState>> watched_;
};

// What one remote binder knows of its service; shared by its handle and the watcher.
class RemoteState : public std::enable_shared_from_this<RemoteState> {
  public:
    RemoteState(std::string path, pid_t pid, UniqueFd watch)
        : path_(std::move(path)), pid_(pid), watch_(std::move(watch)) {}
    ~RemoteState();

    bool alive() const { return alive_.load(std::memory_order_acquire); }

    // A call connection for one call: *fd is the caller's until release() or broken().
    binder_status_t acquire(int* fd);
    // Sends a one-way request frame. One-way calls share one connection of their own, so
    // that they reach the service in the order they were made and never queue a two-way
    // call behind one that is still running.
    binder_status_t sendOneway(const uint8_t* head, size_t headLen, const uint8_t* body,
                               size_t bodyLen);
    // Gives a call connection back after a complete call.
    void release(int fd, bool reusable);
    // The connection failed mid-call: closes it, takes the service for gone, and returns
    // STATUS_DEAD_OBJECT for the call.
    binder_status_t broken(int fd);
    // The service is gone: every later call fails, calls in flight are woken, and the death
    // notifier runs once.
    void peerGone();

    void setNotifier(std::function<void()> notifier);
    // The handle is being destroyed: no notifier call starts from now on, and one running on
    // another thread is waited for.
    void detach();

  private:
    binder_status_t openConnection(UniqueFd* out);

    const std::string path_;
    const pid_t pid_;
    const UniqueFd watch_;
    std::atomic<bool> alive_{true};

    std::mutex mu_;
    std::condition_variable notified_;
    std::vector<int> idle_;
    std::vector<int> busy_;
    std::mutex onewayMu_;  // held across a one-way send, which keeps their order
    int onewayFd_ = -1;    // changed under both locks
    std::function<void()> notifier_;
    bool watched_ = false;
    uint64_t watchId_ = 0;
    bool detached_ = false;
    bool notifying_ = false;
    pthread_t notifyingThread_{};
};

class SocketRemoteHandle final : public RemoteHandle {
  public:
    explicit SocketRemoteHandle(std::shared_ptr<RemoteState> state) : state_(std::move(state)) {}
    ~SocketRemoteHandle() override { state_->detach(); }

    binder_status_t transact(transaction_code_t code, const AParcel* in, AParcel** out,
                             binder_flags_t flags) override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    bool isAlive() const override { return state_->alive(); }
    void setDeathNotifier(std::function<void()> died) override {
        state_->setNotifier(std::move(died));
    }

  private:
    binder_status_t roundTrip(uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen,
                              bool oneway, bool clear, int passFd, AParcel** out);

    const std::shared_ptr<RemoteState> state_;
};

bool Watcher::add(const std::shared_ptr<RemoteState>& state, int fd, uint64_t* id) {
    std::lock_guard<std::mutex> held(mu_);
    if (!started_) {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epfd_ < 0) return false;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, &Watcher::threadMain, this);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            close(epfd_);
            epfd_ = -1;
            return false;
        }
        started_ = true;
    }
    const uint64_t assigned = nextId_++;
    epoll_event ev{};
    // One-shot: the first sign of the peer's end is all there is to learn.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = assigned;
    watched_[assigned] = state;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        watched_.erase(assigned);
        return false;
    }
    *id = assigned;
    return true;
}

void Watcher::remove(uint64_t id, int fd) {
    std::lock_guard<std::mutex> held(mu_);
    watched_.erase(id);
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void* Watcher::threadMain(void* self) {
    static_cast<Watcher*>(self)->run();
}

void Watcher::run() {
    for (;;) {
        epoll_event events[kWatchEventsPerWait];
        const int n = epoll_wait(epfd_, events, kWatchEventsPerWait, -1);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;  // copied: epoll_event is packed
            std::shared_ptr<RemoteState> state;
            {
                std::lock_guard<std::mutex> held(mu_);
                auto it = watched_.find(id);
                if (it == watched_.end()) continue;  // its binder went meanwhile
                state = it->second.lock();
                watched_.erase(it);
            }
            // The service never writes on a watch connection: readable means its end closed.
            if (state) state->peerGone();
        }
    }
}

RemoteState::~RemoteState() {
    for (int fd : idle_) close(fd);
    if (onewayFd_ >= 0) close(onewayFd_);
    if (watched_) Watcher::get().remove(watchId_, watch_.get());
}

binder_status_t RemoteState::acquire(int* fd) {
    {
        std::lock_guard<std::mutex> held(mu_);
        if (!alive()) return STATUS_DEAD_OBJECT;
        if (!idle_.empty()) {
            *fd = idle_.back();
            idle_.pop_back();
            busy_.push_back(*fd);
            return STATUS_OK;
        }
    }
    UniqueFd conn;
    if (binder_status_t st = openConnection(&conn)) {
        if (st == STATUS_DEAD_OBJECT) peerGone();
        return st;
    }
    std::lock_guard<std::mutex> held(mu_);
    if (!alive()) return STATUS_DEAD_OBJECT;
    *fd = conn.release();
    busy_.push_back(*fd);
    return STATUS_OK;
}

// A new connection to our service. On STATUS_DEAD_OBJECT the service cannot be reached any
// more, and the caller, holding no lock, must call peerGone().
binder_status_t RemoteState::openConnection(UniqueFd* out) {
    UniqueFd conn(connectUnix(path_));
    if (!conn.ok()) {
        const bool exhausted =
            errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS;
        return exhausted ? STATUS_NO_MEMORY : STATUS_DEAD_OBJECT;
    }
    // While the watch connection is open the service's process lives, so its pid names it:
    // a listener with another pid is a new service under the same name, not ours.
    ucred peer{};
    if (!peerCredentials(conn.get(), &peer) || peer.pid != pid_) return STATUS_DEAD_OBJECT;
    *out = std::move(conn);
    return STATUS_OK;
}

binder_status_t RemoteState::sendOneway(const uint8_t* head, size_t headLen, const uint8_t* body,
                                        size_t bodyLen) {
    binder_status_t status = STATUS_OK;
    {
        std::lock_guard<std::mutex> sending(onewayMu_);
        if (!alive()) return STATUS_DEAD_OBJECT;
        if (onewayFd_ < 0) {
            UniqueFd conn;
            status = openConnection(&conn);
            if (status == STATUS_OK) {
                std::lock_guard<std::mutex> held(mu_);
                if (!alive()) return STATUS_DEAD_OBJECT;
                onewayFd_ = conn.release();
            }
        }
        if (status == STATUS_OK && !sendAll2(onewayFd_, head, headLen, body, bodyLen)) {
            std::lock_guard<std::mutex> held(mu_);
            close(onewayFd_);
            onewayFd_ = -1;
            status = STATUS_DEAD_OBJECT;
        }
    }
    // Outside the one-way lock: a death recipient may well make a one-way call.
    if (status == STATUS_DEAD_OBJECT) peerGone();
    return status;
}

void RemoteState::release(int fd, bool reusable) {
    std::lock_guard<std::mutex> held(mu_);
    busy_.erase(std::find(busy_.begin(), busy_.end(), fd));
    if (reusable && alive() && idle_.size() < kMaxIdleConnections) {
        idle_.push_back(fd);
    } else {
        close(fd);
    }
}

// A service never drops a connection of a well-behaved client while it lives (short of
// running out of connections), and a call whose connection broke may or may not have run:
// the binder is dead to us either way, so that STATUS_DEAD_OBJECT always means a dead binder.
binder_status_t RemoteState::broken(int fd) {
    release(fd, false);
    peerGone();
    return STATUS_DEAD_OBJECT;
}

void RemoteState::peerGone() {
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> held(mu_);
        if (!alive()) return;
        alive_.store(false, std::memory_order_release);
        // Calls in flight wake with an end of file; their threads close their connections.
        for (int fd : busy_) shutdown(fd, SHUT_RDWR);
        if (onewayFd_ >= 0) shutdown(onewayFd_, SHUT_RDWR);
        for (int fd : idle_) close(fd);
        idle_.clear();
        if (!detached_ && notifier_) {
            notify = std::move(notifier_);
            notifier_ = nullptr;
            notifying_ = true;
            notifyingThread_ = pthread_self();
        }
    }
    if (!notify) return;
    notify();
    std::lock_guard<std::mutex> held(mu_);
    notifying_ = false;
    notified_.notify_all();
}

void RemoteState::setNotifier(std::function<void()> notifier) {
    bool watch = false;
    {
        std::lock_guard<std::mutex> held(mu_);
        notifier_ = std::move(notifier);
        watch = !watched_ && alive();
    }
    // Watching starts only with a notifier in place, so that a death seen by the watcher is
    // always reported.
    if (!watch) return;
    uint64_t id = 0;
    if (!Watcher::get().add(shared_from_this(), watch_.get(), &id)) return;
    std::lock_guard<std::mutex> held(mu_);
    watched_ = true;
    watchId_ = id;
}

void RemoteState::detach() {
    std::unique_lock<std::mutex> held(mu_);
    detached_ = true;
    std::function<void()> dropped = std::move(notifier_);
    notifier_ = nullptr;
    // A notifier that releases the binder's last reference ends up here on its own thread,
    // which must not wait for itself.
    notified_.wait(
        held, [this] { return !notifying_ || pthread_equal(notifyingThread_, pthread_self()); });
}

binder_status_t SocketRemoteHandle::transact(transaction_code_t code, const AParcel* in,
                                             AParcel** out, binder_flags_t flags) {
    if (!state_->alive()) return STATUS_DEAD_OBJECT;
    if (in == nullptr) return STATUS_UNEXPECTED_NULL;
    const int32_t size = AParcel_getDataSize(in);
    if (size < 0) return STATUS_BAD_VALUE;
    if (static_cast<size_t>(size) > kMaxParcelBytes) return STATUS_FAILED_TRANSACTION;
    // Only plain data crosses processes.
    if (!in->objects.empty()) return STATUS_INVALID_OPERATION;
    // The parcel's bytes go out from the parcel itself, behind a header of their own.
    uint8_t head[kFrameHeaderSize + kTransactionPrefixSize];
    encodeHeader(head, FrameKind::kTransaction,
                 static_cast<uint32_t>(kTransactionPrefixSize + static_cast<size_t>(size)));
    putU32(head + kFrameHeaderSize, code);
    putU32(head + kFrameHeaderSize + 4, flags);
    return roundTrip(head, sizeof head, in->data, static_cast<size_t>(size),
                     (flags & FLAG_ONEWAY) != 0, (flags & FLAG_CLEAR_BUF) != 0, -1, out);
}

binder_status_t SocketRemoteHandle::dump(int fd, const char** args, uint32_t numArgs) {
    if (!state_->alive()) return STATUS_DEAD_OBJECT;
    if (fd < 0) return STATUS_BAD_VALUE;
    if (numArgs > 0 && args == nullptr) return STATUS_UNEXPECTED_NULL;
    if (numArgs > kMaxDumpArgs) return STATUS_FAILED_TRANSACTION;
    size_t total = 4;
    for (uint32_t i = 0; i < numArgs; ++i) {
        if (args[i] == nullptr) return STATUS_UNEXPECTED_NULL;
        total += 4 + strlen(args[i]);
        if (total > kMaxParcelBytes) return STATUS_FAILED_TRANSACTION;
    }
    const std::vector<uint8_t> payload = encodeDumpArgs(args, numArgs);
    std::vector<uint8_t> frame(kFrameHeaderSize);
    encodeHeader(frame.data(), FrameKind::kDump, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return roundTrip(frame.data(), frame.size(), nullptr, 0, false, false, fd, nullptr);
}

// Sends one request frame and, unless it is one-way, reads its reply. With `out`, a reply
// of STATUS_OK becomes a new parcel at position 0 in *out.
binder_status_t SocketRemoteHandle::roundTrip(uint8_t* head, size_t headLen, const uint8_t* body,
                                              size_t bodyLen, bool oneway, bool clear, int passFd,
                                              AParcel** out) {
    if (oneway) {
        const binder_status_t st = state_->sendOneway(head, headLen, body, bodyLen);
        if (clear) explicit_bzero(head, headLen);
        return st;
    }
    int fd = -1;
    const binder_status_t acquired = state_->acquire(&fd);
    if (acquired != STATUS_OK) return acquired;
    const bool sent = sendAll2(fd, head, headLen, body, bodyLen, passFd);
    if (clear) explicit_bzero(head, headLen);
    if (!sent) return state_->broken(fd);
    // A small reply comes whole with its header in one read. Only this call's reply can be
    // on the connection, so nothing read here belongs to another.
    uint8_t first[kReplyFirstRead];
    size_t have = 0;
    if (recvAtLeast(fd, first, kFrameHeaderSize, sizeof first, &have) != RecvResult::kOk) {
        return state_->broken(fd);
    }
    FrameHeader header;
    const size_t extra = have - kFrameHeaderSize;
    if (decodeHeader(first, &header) != HeaderError::kNone || header.kind != FrameKind::kReply ||
        header.length < kReplyPrefixSize || extra > header.length) {
        // Not a reply of this protocol: the connection cannot be trusted for another call.
        state_->release(fd, false);
        return STATUS_FAILED_TRANSACTION;
    }
    if (extra < kReplyPrefixSize &&
        recvExact(fd, first + have, kFrameHeaderSize + kReplyPrefixSize - have) !=
            RecvResult::kOk) {
        return state_->broken(fd);
    }
    const auto status = static_cast<binder_status_t>(getU32(first + kFrameHeaderSize));
    const uint8_t* early = first + kFrameHeaderSize + kReplyPrefixSize;
    const size_t earlyLen = extra > kReplyPrefixSize ? extra - kReplyPrefixSize : 0;
    const size_t bodyBytes = header.length - kReplyPrefixSize;
    // The reply's parcel bytes are read straight into the parcel the caller gets; bytes
    // nobody takes are still read, so that the connection stays in step.
    binder_status_t result = status;
    AParcel* reply = nullptr;
    uint8_t* into = nullptr;
    if (status == STATUS_OK && out != nullptr) {
        reply = AParcel_create();
        result = reply == nullptr ? STATUS_NO_MEMORY : STATUS_OK;
        if (result == STATUS_OK && bodyBytes > 0) {
            into = binder_host::unmarshalInPlace(reply, bodyBytes, &result);
        }
    }
    std::vector<uint8_t> unwanted;
    if (into == nullptr && bodyBytes > 0) {
        unwanted.resize(bodyBytes);
        into = unwanted.data();
    }
    if (bodyBytes > 0) {
        memcpy(into, early, earlyLen);
        if (recvExact(fd, into + earlyLen, bodyBytes - earlyLen) != RecvResult::kOk) {
            AParcel_delete(reply);
            if (clear) explicit_bzero(first, sizeof first);
            return state_->broken(fd);
        }
    }
    state_->release(fd, true);
    if (result == STATUS_OK && reply != nullptr) result = AParcel_setDataPosition(reply, 0);
    if (result == STATUS_OK && reply != nullptr) {
        *out = reply;
    } else {
        AParcel_delete(reply);
    }
    if (clear) {
        explicit_bzero(first, sizeof first);
        if (!unwanted.empty()) explicit_bzero(unwanted.data(), unwanted.size());
    }
    return result;
}

}  // namespace

AIBinder* connectService(const std::string& socketPath) {
    UniqueFd watch(connectUnix(socketPath));
    ucred peer{};
    if (!watch.ok() || !peerCredentials(watch.get(), &peer)) return nullptr;
    auto state = std::make_shared<RemoteState>(socketPath, peer.pid, std::move(watch));
    std::unique_ptr<RemoteHandle> handle(new (std::nothrow) SocketRemoteHandle(std::move(state)));
    if (!handle) return nullptr;
    return newRemoteBinder(std::move(handle));
}

bool probeService(const std::string& socketPath) {
    UniqueFd fd(connectUnix(socketPath));
    return fd.ok();
}

}  // namespace binder_host::ipc

namespace binder_host::ipc {
AIBinder* makeRemoteObject(const std::string&, uint64_t, pid_t) {
    return nullptr;
}
}  // namespace binder_host::ipc
