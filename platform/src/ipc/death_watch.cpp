#include "ipc/death_watch.h"

#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "ipc/detached_thread.h"
#include "ipc/limits.h"

namespace binder_host::ipc {

namespace {

// The epoll tag of the wake-up; registrations are numbered from 1.
constexpr uint64_t kWakeTag = 0;

// What the watcher's thread is handed: after a fork the child's watcher gets descriptors of
// its own, and a parent's thread never sees them change.
struct ThreadFds {
    int epfd;
    int wake;
};

}  // namespace

bool DeathWatcher::startLocked() {
    if (started_) return true;
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return false;
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    auto* fds = new (std::nothrow) ThreadFds{epfd_, wake_};
    if (wake_ < 0 || fds == nullptr || epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev) != 0 ||
        startDetachedThread(&DeathWatcher::threadMain, fds) != 0) {
        delete fds;
        if (wake_ >= 0) close(wake_);
        close(epfd_);
        epfd_ = -1;
        wake_ = -1;
        return false;
    }
    started_ = true;
    return true;
}

bool DeathWatcher::add(std::weak_ptr<DeathListener> listener, int fd, uint64_t* id) {
    std::lock_guard<std::mutex> held(mu_);
    if (!startLocked()) return false;
    const uint64_t assigned = nextId_++;
    epoll_event ev{};
    // One-shot: the first sign of the process's end is all there is to learn.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = assigned;
    watched_[assigned] = std::move(listener);
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        watched_.erase(assigned);
        return false;
    }
    *id = assigned;
    return true;
}

void DeathWatcher::remove(uint64_t id, int fd) {
    std::lock_guard<std::mutex> held(mu_);
    // Registered with a watcher of an earlier process (this is a forked child): nothing here.
    if (watched_.erase(id) == 0) return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void DeathWatcher::tickWhile(bool (*tick)(), int millis) {
    std::lock_guard<std::mutex> held(mu_);
    ++tickAsks_;
    tick_ = tick;
    tickMillis_ = millis;
    if (ticking_ || !startLocked()) return;
    ticking_ = true;
    // The thread may sleep with no timeout; from now on it ticks.
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
        // EAGAIN: the counter is full of wake-ups not yet taken, which is as good.
    }
}

void DeathWatcher::resetInChild() {
    // The parent's thread did not come along. Closing this copy of its epoll descriptor
    // leaves the parent's instance and its registrations as they are.
    if (epfd_ >= 0) close(epfd_);
    if (wake_ >= 0) close(wake_);
    epfd_ = -1;
    wake_ = -1;
    started_ = false;
    ticking_ = false;
    watched_.clear();
    mu_.unlock();
}

void* DeathWatcher::threadMain(void* handed) {
    const ThreadFds fds = *static_cast<ThreadFds*>(handed);
    delete static_cast<ThreadFds*>(handed);
    DeathWatcher::get().run(fds.epfd, fds.wake);
}

void DeathWatcher::run(int epfd, int wake) {
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> held(mu_);
            if (ticking_) timeout = tickMillis_;
        }
        epoll_event events[kWatchEventsPerWait];
        const int n = epoll_wait(epfd, events, kWatchEventsPerWait, timeout);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;  // copied: epoll_event is packed
            if (id == kWakeTag) {
                uint64_t count = 0;
                if (read(wake, &count, sizeof count) < 0) {
                    // EAGAIN: taken already; the wake-up did its work.
                }
                continue;
            }
            std::shared_ptr<DeathListener> listener;
            {
                std::lock_guard<std::mutex> held(mu_);
                auto it = watched_.find(id);
                if (it == watched_.end()) continue;  // its binder went meanwhile
                listener = it->second.lock();
                watched_.erase(it);
            }
            // A pidfd turns readable when its process exited; the service never writes on a
            // watch connection, so readable there means its end closed.
            if (listener) listener->peerGone();
        }
        bool (*tick)() = nullptr;
        uint64_t asks = 0;
        {
            std::lock_guard<std::mutex> held(mu_);
            if (ticking_) {
                tick = tick_;
                asks = tickAsks_;
            }
        }
        // Without the lock: the tick takes locks that come before it (see Registry).
        if (tick != nullptr && !tick()) {
            std::lock_guard<std::mutex> held(mu_);
            if (tickAsks_ == asks) ticking_ = false;
        }
    }
}

}  // namespace binder_host::ipc
