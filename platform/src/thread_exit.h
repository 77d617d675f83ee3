// A cleanup that runs when a thread that asked for it exits, for per-thread state kept in
// plain initial-exec thread-locals, which run no destructors of their own. One per kind of
// state, at namespace scope (constant-initialised, so usable from any constructor).
#pragma once

#include <pthread.h>

#include <mutex>

namespace binder_host {

class ThreadExitCleanup {
  public:
    explicit constexpr ThreadExitCleanup(void (*cleanup)(void*)) : cleanup_(cleanup) {}
    ThreadExitCleanup(const ThreadExitCleanup&) = delete;
    ThreadExitCleanup& operator=(const ThreadExitCleanup&) = delete;

    // Has the cleanup called with `value` (not null: a pthread key's destructor runs only for
    // a value that is set) when the calling thread exits. False when that cannot be arranged;
    // the caller then keeps nothing for this thread.
    bool arm(void* value) {
        std::call_once(once_, [this] { made_ = pthread_key_create(&key_, cleanup_) == 0; });
        return made_ && pthread_setspecific(key_, value) == 0;
    }

  private:
    void (*const cleanup_)(void*);
    std::once_flag once_;
    pthread_key_t key_{};
    bool made_ = false;
};

}  // namespace binder_host
