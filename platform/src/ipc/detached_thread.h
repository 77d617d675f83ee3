// The runtime's own threads (the thread pool's, the death watcher, the endpoint's) run until
// the process exits, and nobody joins them.
#pragma once

#include <pthread.h>

namespace binder_host::ipc {

// Runs `main(arg)` on a new detached thread. 0, or the error pthread_create reported (no
// thread was started, and `arg` is still the caller's).
inline int startDetachedThread(void* (*main)(void*), void* arg) {
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr)) return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, main, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace binder_host::ipc
