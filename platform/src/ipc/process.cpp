// The thread pool. Its threads and every thread that joins it run one event loop over all
// published binders' listeners and connections; any free thread takes the next ready one.
#include <android/binder_process.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "ipc/detached_thread.h"
#include "ipc/limits.h"
#include "ipc/server.h"

namespace {

std::mutex poolMutex;
uint32_t poolMaxThreads = binder_host::ipc::kDefaultMaxThreads;
bool poolStarted = false;

void* poolThread(void*) {
    binder_host::ipc::serveForever();
}

// A forked child has none of its parent's pool threads: its own pool starts when it asks for
// one, with the parent's thread count, and serves the child's own service side.
void lockPoolForFork() {
    poolMutex.lock();
}

void unlockPoolInParent() {
    poolMutex.unlock();
}

void resetPoolInChild() {
    poolStarted = false;
    poolMutex.unlock();
}

[[maybe_unused]] const int poolForkHandlers =
    pthread_atfork(&lockPoolForFork, &unlockPoolInParent, &resetPoolInChild);

}  // namespace

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    std::lock_guard<std::mutex> held(poolMutex);
    if (poolStarted) return false;
    poolMaxThreads = numThreads;
    return true;
}

void ABinderProcess_startThreadPool(void) {
    std::lock_guard<std::mutex> held(poolMutex);
    if (poolStarted) return;
    poolStarted = true;
    const uint32_t count = poolMaxThreads < binder_host::ipc::kMaxPoolThreads
                               ? poolMaxThreads
                               : binder_host::ipc::kMaxPoolThreads;
    for (uint32_t i = 0; i < count; ++i) {
        if (const int rc = binder_host::ipc::startDetachedThread(&poolThread, nullptr)) {
            fprintf(stderr, "binder: thread pool started %u of %u threads: %s\n", i, count,
                    strerror(rc));
            break;
        }
    }
}

void ABinderProcess_joinThreadPool(void) {
    binder_host::ipc::serveForever();
}

bool ABinderProcess_isThreadPoolStarted(void) {
    std::lock_guard<std::mutex> held(poolMutex);
    return poolStarted;
}
