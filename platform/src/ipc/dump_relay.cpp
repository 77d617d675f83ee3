#include "ipc/dump_relay.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <mutex>

namespace binder_host::ipc {

DumpEnd runDumpRelayed(int target, int, std::chrono::milliseconds,
                       const std::function<binder_status_t(int fd)>& dump,
                       binder_status_t* status) {
    static std::mutex busy;
    std::unique_lock<std::mutex> held(busy, std::try_to_lock);
    if (!held.owns_lock()) return DumpEnd::kBusy;
    sigset_t pipe, saved, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    sigpending(&pending);
    const bool was = sigismember(&pending, SIGPIPE) == 1;
    *status = dump(target);
    sigpending(&pending);
    if (!was && sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return DumpEnd::kComplete;
}

}  // namespace binder_host::ipc
