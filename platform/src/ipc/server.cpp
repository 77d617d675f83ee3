#include "ipc/server.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "binder_internal.h"
#include "ipc/frame.h"
#include "ipc/limits.h"
#include "ipc/runtime_dir.h"
#include "ipc/socket_io.h"
#include "remote.h"

namespace binder_host::ipc {
namespace {

// Anything the pool's threads wait for. Registered with EPOLLONESHOT, so that exactly one
// thread handles a source until it re-arms it.
class Pollable {
  public:
    virtual ~Pollable() = default;
    virtual void onReady() = 0;
};

class Server;

// Keeps SIGPIPE from the calling thread while alive. A dump callback writes to a descriptor
// the client chose; a client that closed its reading end must not kill the service. The
// signal a write raises goes to the writing thread, so it stays pending while blocked and is
// taken away before the mask is restored.
class NoSigpipeScope {
  public:
    NoSigpipeScope() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~NoSigpipeScope() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{0, 0};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    NoSigpipeScope(const NoSigpipeScope&) = delete;
    NoSigpipeScope& operator=(const NoSigpipeScope&) = delete;

  private:
    sigset_t pipe_;
    sigset_t saved_;
    bool wasPending_;
};

// One published binder: its listening socket and the lock that marks it served. Lives for
// the rest of the process (a service is never withdrawn), and so does its binder reference.
class Publication final : public Pollable {
  public:
    Publication(Server* server, AIBinder* binder, UniqueFd listener, UniqueFd lock)
        : server_(server),
          binder_(binder),
          listener_(std::move(listener)),
          lock_(std::move(lock)) {}
    void onReady() override;
    AIBinder* binder() const { return binder_; }
    int listener() const { return listener_.get(); }
    // Orders the publication's construction before the pool thread that first accepts on it
    // (epoll's own ordering is invisible to race detectors).
    std::mutex mu;

  private:
    Server* const server_;
    AIBinder* const binder_;
    UniqueFd listener_;
    UniqueFd lock_;
};

// One client connection. Owned by the event loop: the thread that holds its one-shot event
// is the only one touching it, and that thread deletes it when the connection ends.
class Connection final : public Pollable {
  public:
    Connection(Server* server, AIBinder* binder, UniqueFd fd, const ucred& peer);
    ~Connection() override;
    void onReady() override;
    int fd() const { return fd_.get(); }
    // Held from creation until first armed and while a thread serves the connection. Threads
    // hand the connection on through epoll, which race detectors cannot see; the lock makes
    // that ordering visible and costs nothing, since it is never contended.
    std::mutex mu;

  private:
    bool pump();
    bool handleFrames();
    bool startBody(const uint8_t* payload, size_t buffered, size_t length);
    bool serveTransaction(uint8_t* payload, size_t length);
    bool serveParcel(transaction_code_t code, binder_flags_t flags, AParcel* in,
                     binder_status_t status);
    bool serveDump(const uint8_t* payload, size_t length);
    bool sendReply(binder_status_t status, AParcel* reply);

    Server* const server_;
    AIBinder* const binder_;
    UniqueFd fd_;
    const ucred peer_;
    std::vector<uint8_t> in_;
    std::vector<UniqueFd> fds_;
    // A large request whose parcel bytes are being read straight into its parcel: `body_`
    // has all of them reserved, the first `bodyGot_` of the `bodyLength_` at `bodyData_`
    // have come. Null otherwise.
    AParcel* body_ = nullptr;
    uint8_t* bodyData_ = nullptr;
    size_t bodyLength_ = 0;
    size_t bodyGot_ = 0;
    transaction_code_t bodyCode_ = 0;
    binder_flags_t bodyFlags_ = 0;
};

class Server {
  public:
    static Server& get() {
        // Never destroyed: pool threads run until the process exits.
        static Server* const server = new Server;
        return *server;
    }

    binder_exception_t publish(AIBinder* binder, const char* instance);
    AIBinder* find(const std::string& socketPath);
    [[noreturn]] void serve();

    void adopt(int fd, AIBinder* binder);
    bool arm(int fd, Pollable* source, bool add) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = source;
        return epoll_ctl(epfd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
    }
    void forget(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }
    std::atomic<size_t> connections{0};
    // Live connections are only referenced from the kernel's epoll set otherwise; keeping them
    // here too leaves them reachable for leak checkers at exit.
    void track(Connection* c, bool live) {
        std::lock_guard<std::mutex> held(liveMu_);
        if (live) {
            live_.insert(c);
        } else {
            live_.erase(c);
        }
    }

  private:
    Server() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {}
    const int epfd_;
    std::mutex mu_;
    std::map<std::string, Publication*> published_;  // by socket path
    std::mutex liveMu_;  // innermost: taken under a publication's or connection's lock
    std::set<Connection*> live_;
};

void Publication::onReady() {
    std::lock_guard<std::mutex> held(mu);
    for (;;) {
        const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            server_->adopt(fd, binder_);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            const timespec pause{0, kAcceptRetryMillis * 1000000L};
            nanosleep(&pause, nullptr);
        }
        break;
    }
    server_->arm(listener_.get(), this, false);
}

Connection::Connection(Server* server, AIBinder* binder, UniqueFd fd, const ucred& peer)
    : server_(server), binder_(binder), fd_(std::move(fd)), peer_(peer) {
    server_->connections.fetch_add(1, std::memory_order_relaxed);
    server_->track(this, true);
}

Connection::~Connection() {
    AParcel_delete(body_);
    server_->track(this, false);
    server_->connections.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::onReady() {
    std::unique_lock<std::mutex> held(mu);
    if (pump() && server_->arm(fd_.get(), this, false)) return;
    server_->forget(fd_.get());
    held.unlock();
    delete this;
}

// Reads what the peer has sent and serves every complete frame. False when the connection
// must end: the peer closed it, broke the protocol, or a reply could not be sent.
bool Connection::pump() {
    thread_local std::vector<uint8_t> scratch(kReadChunk);
    for (;;) {
        const bool direct = body_ != nullptr;
        uint8_t* into = direct ? bodyData_ + bodyGot_ : scratch.data();
        const size_t room = direct ? bodyLength_ - bodyGot_ : scratch.size();
        iovec iov{into, room};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerReceive)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n >= 0 && msg.msg_controllen > 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int received;
                    memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    fds_.emplace_back(received);
                }
            }
            if (fds_.size() > kMaxPendingFds || (msg.msg_flags & MSG_CTRUNC) != 0) return false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return false;
        if (direct) {
            bodyGot_ += static_cast<size_t>(n);
            if (bodyGot_ < bodyLength_) continue;
            AParcel* in = body_;
            body_ = nullptr;
            // Nothing of the next frame was read with this one: re-arming reports it.
            return serveParcel(bodyCode_, bodyFlags_, in, STATUS_OK);
        }
        in_.insert(in_.end(), scratch.data(), scratch.data() + n);
        if (!handleFrames()) return false;
        if (body_ != nullptr) continue;
        // A short read took all there was. Re-arming reports anything that came since, so
        // the extra read that would only say so is saved.
        if (static_cast<size_t>(n) < scratch.size()) return true;
    }
}

bool Connection::handleFrames() {
    size_t at = 0;
    bool ok = true;
    while (ok && in_.size() - at >= kFrameHeaderSize) {
        FrameHeader header;
        // Checked as soon as the header is in, so that a bad one is not waited on.
        if (decodeHeader(in_.data() + at, &header) != HeaderError::kNone) return false;
        if (header.kind == FrameKind::kReply) return false;  // replies only go to clients
        const size_t buffered = in_.size() - at - kFrameHeaderSize;
        if (buffered < header.length) {
            // A transaction larger than one read goes on straight into its parcel; `at` is
            // the last frame in the buffer then.
            if (header.kind == FrameKind::kTransaction && header.length > kReadChunk &&
                buffered >= kTransactionPrefixSize &&
                startBody(in_.data() + at + kFrameHeaderSize, buffered, header.length)) {
                at = in_.size();
            }
            break;
        }
        uint8_t* payload = in_.data() + at + kFrameHeaderSize;
        ok = header.kind == FrameKind::kTransaction ? serveTransaction(payload, header.length)
                                                    : serveDump(payload, header.length);
        at += kFrameHeaderSize + header.length;
    }
    if (!ok) return false;
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at));
    if (in_.empty() && in_.capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(in_);
    return true;
}

// Takes the `buffered` bytes at `payload` as the start of a transaction of `length` payload
// bytes whose rest is read into its parcel. False, with nothing changed, when the parcel
// cannot be had; the frame is then collected in the buffer as any other.
bool Connection::startBody(const uint8_t* payload, size_t buffered, size_t length) {
    AParcel* in = AParcel_create();
    if (in == nullptr) return false;
    const size_t parcelBytes = length - kTransactionPrefixSize;
    binder_status_t status = STATUS_OK;
    uint8_t* data = binder_host::unmarshalInPlace(in, parcelBytes, &status);
    if (data == nullptr) {
        AParcel_delete(in);
        return false;
    }
    bodyCode_ = getU32(payload);
    bodyFlags_ = getU32(payload + 4);
    bodyGot_ = buffered - kTransactionPrefixSize;
    memcpy(data, payload + kTransactionPrefixSize, bodyGot_);
    if ((bodyFlags_ & FLAG_CLEAR_BUF) != 0) explicit_bzero(const_cast<uint8_t*>(payload), buffered);
    body_ = in;
    bodyData_ = data;
    bodyLength_ = parcelBytes;
    return true;
}

bool Connection::serveTransaction(uint8_t* payload, size_t length) {
    if (length < kTransactionPrefixSize) return false;
    const transaction_code_t code = getU32(payload);
    const binder_flags_t flags = getU32(payload + 4);
    AParcel* in = AParcel_create();
    binder_status_t status = in == nullptr ? STATUS_NO_MEMORY : STATUS_OK;
    if (status == STATUS_OK && length > kTransactionPrefixSize) {
        status = AParcel_unmarshal(in, payload + kTransactionPrefixSize,
                                   length - kTransactionPrefixSize);
    }
    if ((flags & FLAG_CLEAR_BUF) != 0) explicit_bzero(payload, length);
    return serveParcel(code, flags, in, status);
}

// Runs one transaction on its request parcel `in` (taken over; `status` is how reading it
// went) and answers it unless it is one-way.
bool Connection::serveParcel(transaction_code_t code, binder_flags_t flags, AParcel* in,
                             binder_status_t status) {
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    AParcel* reply = nullptr;
    if (status == STATUS_OK) {
        CallingIdentityScope identity(peer_.uid, peer_.pid);
        status = AIBinder_transact(binder_, code, &in, &reply, flags);
    } else {
        AParcel_delete(in);
    }
    if (oneway) {
        AParcel_delete(reply);
        return true;
    }
    return sendReply(status, reply);
}

bool Connection::serveDump(const uint8_t* payload, size_t length) {
    if (fds_.empty()) return false;
    UniqueFd target = std::move(fds_.front());
    fds_.erase(fds_.begin());
    std::vector<std::string> args;
    if (!decodeDumpArgs(payload, length, &args)) return false;
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    binder_status_t status;
    {
        NoSigpipeScope noSigpipe;
        CallingIdentityScope identity(peer_.uid, peer_.pid);
        status =
            AIBinder_dump(binder_, target.get(), argv.data(), static_cast<uint32_t>(argv.size()));
    }
    // Closed before the reply, so that a caller reading a pipe sees its end with the reply.
    target.reset();
    return sendReply(status, nullptr);
}

// Sends the reply of one transaction and releases `reply`. A reply that cannot cross
// (too large, or holding binders) turns into a failed transaction before anything is sent.
bool Connection::sendReply(binder_status_t status, AParcel* reply) {
    size_t size = 0;
    if (status == STATUS_OK && reply != nullptr) {
        const int32_t dataSize = AParcel_getDataSize(reply);
        if (dataSize < 0 || static_cast<size_t>(dataSize) > kMaxParcelBytes) {
            status = STATUS_FAILED_TRANSACTION;
        } else {
            size = static_cast<size_t>(dataSize);
        }
    }
    // The reply's bytes go out from the parcel itself, behind a header of their own; only
    // plain data crosses processes.
    if (status == STATUS_OK && size > 0 && !reply->objects.empty()) {
        status = STATUS_INVALID_OPERATION;
        size = 0;
    }
    uint8_t head[kFrameHeaderSize + kReplyPrefixSize];
    encodeHeader(head, FrameKind::kReply, static_cast<uint32_t>(kReplyPrefixSize + size));
    putU32(head + kFrameHeaderSize, static_cast<uint32_t>(status));
    const bool sent =
        sendAll2(fd_.get(), head, sizeof head, size > 0 ? reply->data : nullptr, size);
    AParcel_delete(reply);
    return sent;
}

void Server::adopt(int fd, AIBinder* binder) {
    UniqueFd owned(fd);
    ucred peer{};
    if (connections.load(std::memory_order_relaxed) >= kMaxServedConnections ||
        !peerCredentials(fd, &peer)) {
        return;
    }
    const timeval timeout{kReplySendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto* connection = new Connection(this, binder, std::move(owned), peer);
    std::unique_lock<std::mutex> held(connection->mu);
    if (arm(connection->fd(), connection, true)) return;
    held.unlock();
    delete connection;
}

binder_exception_t Server::publish(AIBinder* binder, const char* instance) {
    if (epfd_ < 0) {
        fprintf(stderr, "binder: cannot serve \"%s\": no event loop: %s\n", instance,
                strerror(errno));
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

    std::lock_guard<std::mutex> held(mu_);
    if (published_.count(paths.socket) != 0) {
        fprintf(stderr, "binder: \"%s\" is already served by this process\n", instance);
        return EX_ILLEGAL_STATE;
    }
    // The lock is what makes an instance served: the kernel drops it when the serving
    // process goes, however it goes, and a socket file left behind is then stale.
    UniqueFd lock(open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.ok()) {
        fprintf(stderr, "binder: cannot serve \"%s\": %s: %s\n", instance, paths.lock.c_str(),
                strerror(errno));
        return EX_ILLEGAL_STATE;
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            fprintf(stderr, "binder: \"%s\" is already served by another process\n", instance);
        } else {
            fprintf(stderr, "binder: cannot serve \"%s\": lock %s: %s\n", instance,
                    paths.lock.c_str(), strerror(errno));
        }
        return EX_ILLEGAL_STATE;
    }

    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, paths.tempSocket.c_str(), paths.tempSocket.size() + 1);
    const char* step = "socket";
    bool ok = listener.ok();
    if (ok) {
        // The socket is bound under a temporary name and renamed once it listens, so that
        // it appears (to waitForService's inotify too) only when connections are taken, and
        // a stale socket file of a dead service is replaced in one step.
        fchmod(listener.get(), 0600);
        unlink(paths.tempSocket.c_str());
        step = "bind";
        ok = bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (ok) {
            step = "listen";
            ok = listen(listener.get(), kListenBacklog) == 0 &&
                 chmod(paths.tempSocket.c_str(), 0600) == 0;
            if (ok) {
                step = "rename";
                ok = rename(paths.tempSocket.c_str(), paths.socket.c_str()) == 0;
            }
            if (!ok) {
                const int saved = errno;
                unlink(paths.tempSocket.c_str());
                errno = saved;
            }
        }
    }
    if (!ok) {
        fprintf(stderr, "binder: cannot serve \"%s\" at %s: %s: %s\n", instance,
                paths.socket.c_str(), step, strerror(errno));
        return EX_ILLEGAL_STATE;
    }
    AIBinder_incStrong(binder);
    auto* publication = new Publication(this, binder, std::move(listener), std::move(lock));
    {
        std::lock_guard<std::mutex> setup(publication->mu);
        ok = arm(publication->listener(), publication, true);
    }
    if (!ok) {
        fprintf(stderr, "binder: cannot serve \"%s\": epoll: %s\n", instance, strerror(errno));
        unlink(paths.socket.c_str());
        delete publication;  // never armed, so no thread can hold it
        AIBinder_decStrong(binder);
        return EX_ILLEGAL_STATE;
    }
    published_[paths.socket] = publication;
    return EX_NONE;
}

AIBinder* Server::find(const std::string& socketPath) {
    std::lock_guard<std::mutex> held(mu_);
    auto it = published_.find(socketPath);
    if (it == published_.end()) return nullptr;
    AIBinder_incStrong(it->second->binder());
    return it->second->binder();
}

void Server::serve() {
    for (;;) {
        epoll_event ev;
        // One event per wait: a thread busy with one source never sits on another's event.
        if (epfd_ >= 0 && epoll_wait(epfd_, &ev, 1, -1) == 1) {
            static_cast<Pollable*>(ev.data.ptr)->onReady();
        } else if (epfd_ < 0) {
            pause();
        }
    }
}

}  // namespace

binder_exception_t publishService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || instance == nullptr) return EX_ILLEGAL_ARGUMENT;
    return Server::get().publish(binder, instance);
}

AIBinder* findLocalService(const std::string& socketPath) {
    return Server::get().find(socketPath);
}

void serveForever() {
    Server::get().serve();
}

}  // namespace binder_host::ipc
