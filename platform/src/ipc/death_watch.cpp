#include "ipc/death_watch.h"

#include <stdint.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "ipc/detached_thread.h"
#include "ipc/limits.h"

namespace binder_host::ipc {

bool DeathWatcher::add(std::weak_ptr<DeathListener> listener, int fd, uint64_t* id) {
    std::lock_guard<std::mutex> held(mu_);
    if (!started_) {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epfd_ < 0) return false;
        // The thread is handed its epoll instance: after a fork the child's watcher gets a
        // new one, and a parent's thread never sees it change.
        if (startDetachedThread(&DeathWatcher::threadMain,
                                reinterpret_cast<void*>(static_cast<intptr_t>(epfd_))) != 0) {
            close(epfd_);
            epfd_ = -1;
            return false;
        }
        started_ = true;
    }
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

void DeathWatcher::resetInChild() {
    // The parent's thread did not come along. Closing this copy of its epoll descriptor
    // leaves the parent's instance and its registrations as they are.
    if (epfd_ >= 0) close(epfd_);
    epfd_ = -1;
    started_ = false;
    watched_.clear();
    mu_.unlock();
}

void* DeathWatcher::threadMain(void* epfd) {
    DeathWatcher::get().run(static_cast<int>(reinterpret_cast<intptr_t>(epfd)));
}

void DeathWatcher::run(int epfd) {
    for (;;) {
        epoll_event events[kWatchEventsPerWait];
        const int n = epoll_wait(epfd, events, kWatchEventsPerWait, -1);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;  // copied: epoll_event is packed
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
    }
}

}  // namespace binder_host::ipc
