// The death watch of remote binders: one thread for the whole process that waits on the pidfd
// (or watch connection) of every owner of remote binders held here (one registration per
// owner, however many of its binders) and reports its death.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace binder_host::ipc {

// What learns of a watched process's end.
class DeathListener {
  public:
    // The watched process is gone. Runs on the watcher's thread, once per registration.
    virtual void peerGone() = 0;

  protected:
    virtual ~DeathListener() = default;
};

// One thread for the whole process that waits on the pidfd (or watch connection) of every
// remote binder and reports the death of their services. A forked child starts its own
// when it first needs one; the parent's epoll instance is never touched there.
class DeathWatcher {
  public:
    static DeathWatcher& get() {
        // Never destroyed: its thread runs until the process exits.
        static DeathWatcher* const watcher = new DeathWatcher;
        return *watcher;
    }

    // Watches `fd` for `listener`, told once when `fd` turns readable unless it is gone by
    // then; *id names the registration. False when no thread or epoll instance can be had.
    bool add(std::weak_ptr<DeathListener> listener, int fd, uint64_t* id);
    // Ends registration `id` of `fd`, unless its death was reported already.
    void remove(uint64_t id, int fd);

    // Has the watcher's thread call `tick` about every `millis` until it returns false (the
    // same `tick` and `millis` every time). A system call only when it was not ticking.
    void tickWhile(bool (*tick)(), int millis);

    // Fork handlers, called with the client's registry of remote binders locked.
    void lockForFork() { mu_.lock(); }
    void unlockInParent() { mu_.unlock(); }
    void resetInChild();

  private:
    DeathWatcher() = default;
    static void* threadMain(void* self);
    [[noreturn]] void run(int epfd, int wake);
    // Starts the thread and its epoll instance if they are not yet; false when they cannot be.
    // Called with mu_ held.
    bool startLocked();

    std::mutex mu_;
    int epfd_ = -1;
    int wake_ = -1;  // eventfd: ticking began while the thread may sleep without timeout
    bool started_ = false;
    bool (*tick_)() = nullptr;
    int tickMillis_ = -1;
    bool ticking_ = false;
    uint64_t tickAsks_ = 0;  // tickWhile calls so far, so that one during a tick is not lost
    uint64_t nextId_ = 1;
    std::map<uint64_t, std::weak_ptr<DeathListener>> watched_;
};

}  // namespace binder_host::ipc
