#include "ipc/endpoint.h"

#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cassert>

#include "ipc/debug_log.h"
#include "ipc/detached_thread.h"
#include "ipc/frame.h"
#include "ipc/limits.h"
#include "ipc/runtime_dir.h"
#include "ipc/sides.h"

namespace binder_host::ipc {
namespace {

constexpr const char kEndpointPrefix[] = "@obj-";

// The epoll tags of the control socket and the wake-up; pidfds are tagged with their
// descriptor, backlog sockets with theirs and kBacklogBit.
constexpr uint64_t kControlTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;
constexpr uint64_t kBacklogBit = uint64_t{1} << 62;

// The address of the datagram socket of the endpoint `name`; false when no such socket can
// exist (the path does not fit an address).
bool controlAddress(const std::string& name, sockaddr_un* addr) {
    const std::string path = resolveRuntimeDir().path + "/" + name + ".ctl";
    if (path.size() >= sizeof addr->sun_path) return false;
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Endpoints of processes that are gone: their sockets would otherwise pile up in the
// runtime directory, since a killed process removes nothing.
void removeStaleEndpoints(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* entry = readdir(d)) {
        const char* name = entry->d_name;
        if (strncmp(name, kEndpointPrefix, sizeof kEndpointPrefix - 1) != 0) continue;
        const long pid = strtol(name + sizeof kEndpointPrefix - 1, nullptr, 10);
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(d), name, 0);
    }
    closedir(d);
}

}  // namespace

Endpoint*& Endpoint::current() {
    // Never destroyed: its thread and exported objects live until the process exits.
    static Endpoint* endpoint = new Endpoint;
    return endpoint;
}

Endpoint& Endpoint::get() {
    return *current();
}

Endpoint::Endpoint() : exports_(&Endpoint::onNewHolder) {}

std::string Endpoint::socketPath(const std::string& name) {
    return resolveRuntimeDir().path + "/" + name + ".sock";
}

pid_t Endpoint::pidOf(const std::string& name) {
    if (name.compare(0, sizeof kEndpointPrefix - 1, kEndpointPrefix) != 0) return 0;
    const char* digits = name.c_str() + sizeof kEndpointPrefix - 1;
    char* end = nullptr;
    const long pid = strtol(digits, &end, 10);
    // Out of a pid's range would wrap to some other process's pid.
    if (end == digits || *end != '-' || pid <= 0 || pid > INT32_MAX) return 0;
    return static_cast<pid_t>(pid);
}

std::string Endpoint::name() {
    {
        std::lock_guard<std::mutex> held(mu_);
        if (!name_.empty()) return name_;
    }
    // Made by one thread at a time, without mu_ held while the service side is set up: a
    // thread serving a connection (whose lock it holds) takes mu_ to watch a holder or send
    // a release, and the service side takes connection locks under its own.
    std::lock_guard<std::mutex> making(makeMu_);
    {
        std::lock_guard<std::mutex> held(mu_);
        if (!name_.empty()) return name_;
    }
    const RuntimeDir dir = resolveRuntimeDir();
    if (!prepareRuntimeDir(dir)) return std::string();
    const ObjectToken random = drawToken();
    if (random == 0) return std::string();
    char name[64];
    snprintf(name, sizeof name, "%s%d-%016" PRIx64, kEndpointPrefix, static_cast<int>(getpid()),
             random);
    removeStaleEndpoints(dir.path);
    const std::string base = dir.path + "/" + name;
    UniqueFd control(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string controlPath = base + ".ctl";
    const int on = 1;
    if (!control.ok() || controlPath.size() >= sizeof addr.sun_path ||
        setsockopt(control.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return std::string();
    }
    memcpy(addr.sun_path, controlPath.c_str(), controlPath.size() + 1);
    fchmod(control.get(), 0600);
    if (bind(control.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        debugLog("endpoint %s: %s", controlPath.c_str(), strerror(errno));
        return std::string();
    }
    bool started = false;
    {
        std::lock_guard<std::mutex> held(mu_);
        started = startThread();
    }
    if (!started || !serveEndpoint(base + ".sock")) {
        debugLog("endpoint %s: cannot serve: %s", base.c_str(), strerror(errno));
        unlink(controlPath.c_str());
        return std::string();
    }
    std::lock_guard<std::mutex> held(mu_);
    control_ = std::move(control);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kControlTag;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, control_.get(), &ev) != 0) return std::string();
    name_ = name;
    return name_;
}

// Called with mu_ held.
bool Endpoint::startThread() {
    if (threadStarted_) return true;
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return false;
    wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (!wake_.ok() || epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_.get(), &ev) != 0 ||
        startDetachedThread(&Endpoint::threadMain, this) != 0) {
        wake_.reset();
        close(epfd_);
        epfd_ = -1;
        return false;
    }
    threadStarted_ = true;
    return true;
}

void Endpoint::onNewHolder(pid_t holder) {
    get().watchHolder(holder);
}

void Endpoint::watchHolder(pid_t holder) {
    {
        // A holder that came back after letting go of everything is watched already: its
        // pidfd stays until it dies, so that a binder sent to it again costs no descriptor.
        std::lock_guard<std::mutex> held(mu_);
        if (holders_.count(holder) != 0) return;
    }
    const int fd = openPidfd(holder);
    bool gone = fd < 0;
    if (!gone) {
        std::lock_guard<std::mutex> held(mu_);
        if (holders_.count(holder) != 0 || !startThread()) {
            close(fd);
        } else {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = static_cast<uint64_t>(fd);
            if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
                holderFds_[fd] = holder;
                holders_[holder] = fd;
            } else {
                close(fd);
                gone = true;  // unwatchable: no reference may outlive it unnoticed
            }
        }
    }
    if (gone) {
        debugLog("holder pid %d is gone or cannot be watched", static_cast<int>(holder));
        exports_.holderGone(holder);
    }
}

void* Endpoint::threadMain(void* self) {
    static_cast<Endpoint*>(self)->run();
}

void Endpoint::run() {
    auto retried = std::chrono::steady_clock::now();
    bool laneHeld = false;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> held(mu_);
            if (!backlogs_.empty() || orphanGrants_) timeout = kReleaseRetryMillis;
            if (!dying_.empty()) timeout = kDeathDrainPollMillis;
            laneHeld = false;
            for (const auto& backlog : backlogs_) laneHeld = laneHeld || backlog.second.lane.ok();
            if (laneHeld || !heldReleases_.empty()) timeout = kLaneReadPollMillis;
        }
        epoll_event events[kObjectEventsPerWait];
        const int n = epoll_wait(epfd_, events, kObjectEventsPerWait, timeout);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;  // copied: epoll_event is packed
            if (tag == kControlTag) {
                takeReleases();
                continue;
            }
            if (tag == kWakeTag) {
                uint64_t ignored = 0;
                if (read(wake_.get(), &ignored, sizeof ignored) < 0) {
                    // EAGAIN: another wake-up took it; the loop looks at the backlogs anyway.
                }
                continue;
            }
            if ((tag & kBacklogBit) != 0) {
                std::lock_guard<std::mutex> held(mu_);
                auto name = backlogFds_.find(static_cast<int>(tag & ~kBacklogBit));
                if (name == backlogFds_.end()) continue;
                auto it = backlogs_.find(name->second);
                if (it != backlogs_.end()) sendBacklog(it);
                continue;
            }
            const int fd = static_cast<int>(tag);
            pid_t holder = 0;
            {
                std::lock_guard<std::mutex> held(mu_);
                auto it = holderFds_.find(fd);
                if (it == holderFds_.end()) continue;
                holder = it->second;
                holderFds_.erase(it);
                holders_.erase(holder);
                epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
            holderDied(holder);
        }
        if (!heldReleases_.empty()) takeHeldReleases();
        settleDeaths();
        // Grants whose grantor died and whose grantee never settled go at their deadline.
        const bool orphans = exports_.dropOrphanGrants(std::chrono::steady_clock::now());
        {
            std::lock_guard<std::mutex> held(mu_);
            orphanGrants_ = orphans;
        }
        // Every backlog is tried again at this pace, whatever woke the thread, so that one
        // without a socket of its own, or whose wake-up was lost, still goes within the bound.
        const auto now = std::chrono::steady_clock::now();
        if (now - retried >=
            std::chrono::milliseconds(laneHeld ? kLaneReadPollMillis : kReleaseRetryMillis)) {
            retried = now;
            std::lock_guard<std::mutex> held(mu_);
            for (auto it = backlogs_.begin(); it != backlogs_.end();) sendBacklog(it++);
        }
    }
}

// What a holder sent before it died still arrives: one-way calls wait in its connections'
// sockets, and on a device they are delivered after the sender is gone. They name objects
// by the holder's references, so those are kept until the service has read the holder's
// connections to their end (the kernel closed them at its death, so the end comes).
void Endpoint::holderDied(pid_t holder) {
    if (!servesConnectionFrom(holder)) {
        debugLog("holder pid %d is gone; its references are dropped", static_cast<int>(holder));
        exports_.holderGone(holder);
        return;
    }
    std::lock_guard<std::mutex> held(mu_);
    dying_.push_back(DyingHolder{holder, std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(kDeathDrainLimitMillis)});
}

void Endpoint::settleDeaths() {
    std::vector<DyingHolder> dying;
    {
        std::lock_guard<std::mutex> held(mu_);
        dying.swap(dying_);
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<DyingHolder> waiting;
    for (const DyingHolder& d : dying) {
        if (servesConnectionFrom(d.pid) && now < d.giveUpAt) {
            waiting.push_back(d);
            continue;
        }
        debugLog("holder pid %d is gone; its references are dropped", static_cast<int>(d.pid));
        exports_.holderGone(d.pid);
    }
    std::lock_guard<std::mutex> held(mu_);
    dying_.insert(dying_.end(), waiting.begin(), waiting.end());
}

void Endpoint::takeReleases() {
    // One receive takes every datagram waiting, up to kReleasesPerReceive: one that brings
    // fewer has emptied the queue (the control socket is watched level-triggered, so what
    // came meanwhile wakes the thread again), and a lone release costs no receive that finds
    // nothing.
    struct Slot {
        uint8_t message[kSettleSize + 1];  // the larger datagram, and a byte to tell a longer one
        iovec iov;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    };
    Slot slots[kReleasesPerReceive];
    mmsghdr msgs[kReleasesPerReceive];
    for (;;) {
        for (size_t i = 0; i < kReleasesPerReceive; ++i) {
            slots[i].iov = iovec{slots[i].message, sizeof slots[i].message};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &slots[i].iov;
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = slots[i].control;
            msgs[i].msg_hdr.msg_controllen = sizeof slots[i].control;
        }
        const int n = recvmmsg(control_.get(), msgs, kReleasesPerReceive,
                               MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            takeDatagram(slots[i].message, msgs[i].msg_len, &msgs[i].msg_hdr);
        }
        if (static_cast<size_t>(n) < kReleasesPerReceive) return;
    }
}

void Endpoint::takeDatagram(const uint8_t* message, size_t n, msghdr* msg) {
    // Descriptors are never expected here; MSG_CTRUNC means the kernel closed them.
    ucred sender{};
    bool credentials = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            memcpy(&sender, CMSG_DATA(c), sizeof sender);
            credentials = true;
        }
    }
    Settle settle;
    if (credentials && decodeSettle(message, n, &settle)) {
        // Only grants made to the sender itself: another process's stay as they are.
        if (!exports_.settle(settle.token, sender.pid, settle.grantor, settle.taken,
                             settle.count)) {
            debugLog("settle from pid %d ignored: no such grant", static_cast<int>(sender.pid));
        }
        return;
    }
    Release release;
    if (!credentials || !decodeRelease(message, n, &release)) {
        debugLog("release datagram from pid %d ignored: malformed", static_cast<int>(sender.pid));
        return;
    }
    // A call read before this release may still be on its way to its object: the release
    // waits for it (the sender sent it only once its one-way lane was read).
    if (heldReleases_.size() < kMaxReleasesHeldForCalls && servesUnresolvedFrom(sender.pid)) {
        heldReleases_.push_back(HeldRelease{sender.pid, release.token, release.count});
        return;
    }
    // Only the sender's own references can go.
    if (!exports_.release(release.token, sender.pid, release.count)) {
        debugLog("release from pid %d ignored: it holds no such object",
                 static_cast<int>(sender.pid));
    }
}

void Endpoint::takeHeldReleases() {
    std::vector<HeldRelease> still;
    std::map<pid_t, bool> unresolved;  // each holder asked once a pass
    for (const HeldRelease& r : heldReleases_) {
        auto asked = unresolved.find(r.holder);
        if (asked == unresolved.end()) {
            asked = unresolved.emplace(r.holder, servesUnresolvedFrom(r.holder)).first;
        }
        if (asked->second) {
            still.push_back(r);
            continue;
        }
        if (!exports_.release(r.token, r.holder, r.count)) {
            debugLog("release from pid %d ignored: it holds no such object",
                     static_cast<int>(r.holder));
        }
    }
    heldReleases_ = std::move(still);
}

namespace {

// The datagram `release` stands for (a release, or a settle when it names a grantor), written
// into `message` (kSettleSize bytes); its size.
size_t encodeDatagram(const Endpoint::PendingRelease& release, uint8_t* message) {
    if (release.grantor != 0) {
        encodeSettle(message, Settle{release.token, release.grantor, release.taken, release.count});
        return kSettleSize;
    }
    encodeRelease(message, Release{release.token, release.count});
    return kReleaseSize;
}

// One datagram on `fd`, to `to` (null: the socket's own peer).
Endpoint::Sent sendDatagram(int fd, const sockaddr_un* to,
                            const Endpoint::PendingRelease& release) {
    uint8_t message[kSettleSize];
    const size_t size = encodeDatagram(release, message);
    for (;;) {
        const ssize_t n = sendto(fd, message, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(to), to ? sizeof *to : 0);
        if (n >= 0) return Endpoint::Sent::kDelivered;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Endpoint::Sent::kFull;
        if (errno == ENOBUFS || errno == ENOMEM) return Endpoint::Sent::kNoBuffer;
        // Refused, reset, no such file: the owner is gone, and its objects with it.
        return Endpoint::Sent::kNoOwner;
    }
}

}  // namespace

Endpoint::Sent Endpoint::trySend(const PendingRelease& release) {
    int fd;
    {
        std::lock_guard<std::mutex> held(mu_);
        if (!sender_.ok()) sender_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        fd = sender_.get();
    }
    if (fd < 0) return Sent::kNoBuffer;
    sockaddr_un addr{};
    if (!controlAddress(release.name, &addr)) return Sent::kNoOwner;
    return sendDatagram(fd, &addr, release);
}

// A socket connected to the owner's own: it turns writable as the owner's queue makes room
// (the kernel wakes a connected sender then), so the backlog goes out at once, not at the
// next retry. A socket per owner with a backlog: only owners that fall behind have one.
Endpoint::Backlog* Endpoint::backlogFor(const std::string& name, bool connected) {
    auto it = backlogs_.find(name);
    if (it == backlogs_.end()) {
        if (!startThread()) {
            debugLog("release to %s dropped: no thread to send it", name.c_str());
            return nullptr;
        }
        sockaddr_un addr{};
        if (!controlAddress(name, &addr)) return nullptr;
        UniqueFd socket;
        if (connected) {
            socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        }
        if (socket.ok() &&
            connect(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            if (errno == ECONNREFUSED || errno == ENOENT) return nullptr;  // the owner is gone
            socket.reset();
        }
        it = backlogs_.emplace(name, Backlog{}).first;
        if (socket.ok()) {
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLONESHOT;
            ev.data.u64 = kBacklogBit | static_cast<uint64_t>(socket.get());
            if (epoll_ctl(epfd_, EPOLL_CTL_ADD, socket.get(), &ev) == 0) {
                backlogFds_[socket.get()] = name;
                it->second.socket = std::move(socket);
            }
        }
        // The thread may sleep with no timeout; from now on it retries.
        const uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) < 0) {
            // EAGAIN: the counter is full of wake-ups not yet taken, which is as good.
        }
    }
    return &it->second;
}

void Endpoint::addToBacklog(const PendingRelease& release) {
    const std::string& name = release.name;
    Backlog* const found = backlogFor(name, true);
    if (found == nullptr) return;
    Backlog& backlog = *found;
    if (release.grantor != 0) {
        // A settle keeps its place: it goes before every release in the backlog, which is
        // all a release of what it settles can be.
        if (backlog.settles.size() < kMaxBacklogPerOwner) {
            backlog.settles.push_back(release);
        } else {
            debugLog("settle to %s dropped: %zu settles already wait for it", name.c_str(),
                     backlog.settles.size());
        }
        return;
    }
    std::map<ObjectToken, uint64_t>& counts = backlog.counts;
    auto c = counts.find(release.token);
    if (c != counts.end()) {
        c->second = release.count > UINT64_MAX - c->second ? UINT64_MAX : c->second + release.count;
    } else if (counts.size() < kMaxBacklogPerOwner) {
        counts.emplace(release.token, release.count);
    } else {
        debugLog("release to %s dropped: %zu releases already wait for it", name.c_str(),
                 counts.size());
    }
}

void Endpoint::sendBacklog(std::map<std::string, Backlog>::iterator it) {
    Backlog& backlog = it->second;
    // Counts wait while the lane holds calls the owner has not read; a lane that cannot be
    // asked holds nothing back (the owner is gone, or it was never a socket).
    bool laneUnread = false;
    if (backlog.lane.ok()) {
        int unread = 0;
        laneUnread = ioctl(backlog.lane.get(), SIOCOUTQ, &unread) == 0 && unread > 0;
        if (!laneUnread) backlog.lane.reset();
    }
    sockaddr_un addr{};
    const bool own = backlog.socket.ok();
    if (!own) {
        if (!controlAddress(it->first, &addr)) {  // no such owner
            backlog.settles.clear();
            backlog.counts.clear();
        }
        if (!sender_.ok()) sender_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!sender_.ok()) return;
    }
    size_t settled = 0;
    for (;;) {
        PendingRelease next;
        const bool settle = settled < backlog.settles.size();
        if (settle) {
            next = backlog.settles[settled];
        } else if (!backlog.counts.empty() && !laneUnread) {
            const auto first = backlog.counts.begin();
            next = PendingRelease{it->first, first->first, first->second};
        } else {
            break;
        }
        const Sent sent = own ? sendDatagram(backlog.socket.get(), nullptr, next)
                              : sendDatagram(sender_.get(), &addr, next);
        if (sent == Sent::kDelivered) {
            if (settle) {
                ++settled;
            } else {
                backlog.counts.erase(backlog.counts.begin());
            }
            continue;
        }
        if (sent == Sent::kNoOwner) {
            debugLog("owner %s is gone: %zu settles and %zu releases to it dropped",
                     it->first.c_str(), backlog.settles.size() - settled, backlog.counts.size());
            laneUnread = false;
            break;
        }
        backlog.settles.erase(backlog.settles.begin(),
                              backlog.settles.begin() + static_cast<std::ptrdiff_t>(settled));
        // A full queue wakes the socket when it has room again; a lack of buffers only the
        // retry can tell the end of.
        if (own && sent == Sent::kFull) {
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLONESHOT;
            ev.data.u64 = kBacklogBit | static_cast<uint64_t>(backlog.socket.get());
            epoll_ctl(epfd_, EPOLL_CTL_MOD, backlog.socket.get(), &ev);
        }
        return;
    }
    if (laneUnread) {
        // Kept for the releases still to come behind the lane, and retried at its pace.
        backlog.settles.erase(backlog.settles.begin(),
                              backlog.settles.begin() + static_cast<std::ptrdiff_t>(settled));
        return;
    }
    if (own) {
        epoll_ctl(epfd_, EPOLL_CTL_DEL, backlog.socket.get(), nullptr);
        backlogFds_.erase(backlog.socket.get());
    }
    backlogs_.erase(it);
}

namespace {

// How deep this thread is in DeferredReleases scopes, and whether they hold any release.
// Plain data in the initial-exec model: every served call passes here (see the parcel
// cache); the releases themselves, rare, are in a thread-local of their own
// (Endpoint::deferred).
struct Deferral {
    int depth;
    bool holding;
};
__attribute__((tls_model("initial-exec"))) thread_local Deferral tDeferral{};

}  // namespace

std::vector<Endpoint::PendingRelease>& Endpoint::deferred() {
    thread_local std::vector<PendingRelease> held;
    return held;
}

DeferredReleases::DeferredReleases() {
    ++tDeferral.depth;
}

DeferredReleases::~DeferredReleases() {
    Deferral& mine = tDeferral;
    assert(mine.depth > 0);
    if (--mine.depth > 0 || !mine.holding) return;
    mine.holding = false;
    std::vector<Endpoint::PendingRelease> held = std::move(Endpoint::deferred());
    Endpoint::deferred().clear();
    for (const Endpoint::PendingRelease& release : held) {
        Endpoint::get().sendRelease(release.name, release.token, release.count);
    }
}

std::vector<DeferredReleases::Held> DeferredReleases::takeHeld() {
    std::vector<Held> taken;
    Deferral& mine = tDeferral;
    if (mine.depth != 1 || !mine.holding) return taken;
    mine.holding = false;
    std::vector<Endpoint::PendingRelease> held = std::move(Endpoint::deferred());
    Endpoint::deferred().clear();
    taken.reserve(held.size());
    for (Endpoint::PendingRelease& r : held) {
        taken.push_back(Held{std::move(r.name), r.token, r.count});
    }
    return taken;
}

void DeferredReleases::sendHeld(const std::vector<Held>& held) {
    for (const Held& release : held) {
        Endpoint::get().sendRelease(release.name, release.token, release.count);
    }
}

void Endpoint::sendRelease(const std::string& name, ObjectToken token, uint64_t count) {
    if (count == 0) return;
    if (tDeferral.depth > 0) {
        deferred().push_back(PendingRelease{name, token, count});
        tDeferral.holding = true;
        return;
    }
    sendNow(PendingRelease{name, token, count});
}

void Endpoint::sendSettle(const std::string& name, ObjectToken token, pid_t grantor, bool taken) {
    sendNow(PendingRelease{name, token, 1, grantor, taken});
}

void Endpoint::holdReleasesBehind(const std::string& name, UniqueFd lane) {
    std::lock_guard<std::mutex> held(mu_);
    // No socket of its own: what waits for a lane goes at the lane's poll, not as the owner's
    // queue makes room, and a hold costs no socket.
    Backlog* const backlog = backlogFor(name, false);
    // The newest lane: one the owner has read leaves a backlog behind a lane replaced since.
    if (backlog != nullptr) backlog->lane = std::move(lane);
}

void Endpoint::sendNow(const PendingRelease& release) {
    {
        // Behind an owner's backlog: it joins the backlog, and goes as the owner makes room.
        std::lock_guard<std::mutex> held(mu_);
        if (!backlogs_.empty() && backlogs_.count(release.name) != 0) {
            addToBacklog(release);
            return;
        }
    }
    const Sent sent = trySend(release);
    if (sent == Sent::kDelivered || sent == Sent::kNoOwner) return;
    std::lock_guard<std::mutex> held(mu_);
    addToBacklog(release);
}

namespace {

ImportTable* newImports() {
    return new ImportTable([](const std::string& name, ObjectToken token, uint64_t count) {
        Endpoint::get().sendRelease(name, token, count);
    });
}

// Replaced only in a forked child, before it has other threads.
ImportTable*& importsSlot() {
    // Never destroyed, as the endpoint: remote binders may outlive static destruction.
    static ImportTable* imports = newImports();
    return imports;
}

// Written only in a forked child's handler, which runs before the child has other threads.
std::atomic<uint32_t> generation{0};

}  // namespace

ImportTable& processImports() {
    return *importsSlot();
}

uint32_t forkGeneration() {
    return generation.load(std::memory_order_relaxed);
}

void Endpoint::abandonInChild() {
    control_.reset();
    sender_.reset();
    wake_.reset();
    // The parent's backlogs are the parent's to send; the child keeps no copy of their sockets.
    for (auto& backlog : backlogs_) {
        backlog.second.socket.reset();
        backlog.second.lane.reset();
    }
    for (const auto& holder : holderFds_) close(holder.first);
    if (epfd_ >= 0) close(epfd_);
    epfd_ = -1;
}

// Lock order: the endpoint's, then the service side's, then the token pool's (a leaf).
void Endpoint::forkPrepare() {
    // Made now if they were not, so that the child never finds one half made.
    importsSlot();
    get().mu_.lock();
    serviceForkPrepare();
    tokenPoolForkPrepare();
}

void Endpoint::forkParent() {
    tokenPoolForkParent();
    serviceForkParent();
    get().mu_.unlock();
}

// The child has only the forking thread. The parent's endpoint, exports and imports stay
// behind as they are, never freed (their locks may be held by threads that did not come
// along, and the exported objects' references are the parent's holders'): the child gets an
// empty endpoint, which takes a name of its own when the child first hands out a binder.
void Endpoint::forkChild() {
    generation.store(generation.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    tokenPoolForkChild();
    serviceForkChild();
    Endpoint* const parent = current();
    parent->abandonInChild();
    current() = new Endpoint;
    importsSlot() = newImports();
    // Releases this thread held back are the parent's to send.
    deferred().clear();
    tDeferral.holding = false;
}

namespace {

// Every process that links the runtime: a fork may come before any binder is made.
[[maybe_unused]] const int forkHandlers =
    pthread_atfork(&Endpoint::forkPrepare, &Endpoint::forkParent, &Endpoint::forkChild);

}  // namespace

}  // namespace binder_host::ipc
