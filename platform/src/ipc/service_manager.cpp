// The service manager of a host: the runtime directory is the registry. A served instance is
// a listening socket there, plus a lock its process holds for as long as it lives.
#include <android/binder_manager.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include "ipc/client.h"
#include "ipc/limits.h"
#include "ipc/runtime_dir.h"
#include "ipc/server.h"
#include "ipc/socket_io.h"

using namespace binder_host::ipc;

namespace {

// The paths of `instance` in a usable runtime directory; false (reported on stderr) for a
// name that cannot be served or a directory that must not be used.
bool locate(const char* instance, RuntimeDir* dir, InstancePaths* paths) {
    if (instance == nullptr) return false;
    *dir = resolveRuntimeDir();
    const PathResult named = instancePaths(dir->path, instance, paths);
    if (named != PathResult::kOk) {
        reportBadInstance(instance, named, dir->path);
        return false;
    }
    return prepareRuntimeDir(*dir);
}

AIBinder* lookUp(const InstancePaths& paths) {
    if (AIBinder* local = findLocalService(paths.socket)) return local;
    return connectService(paths.socket);
}

}  // namespace

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    return publishService(binder, instance);
}

AIBinder* AServiceManager_checkService(const char* instance) {
    RuntimeDir dir;
    InstancePaths paths;
    if (!locate(instance, &dir, &paths)) return nullptr;
    return lookUp(paths);
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    RuntimeDir dir;
    InstancePaths paths;
    if (!locate(instance, &dir, &paths)) return nullptr;
    // The watch is in place before the first look, so an instance that appears between a
    // look and the wait still wakes the wait.
    UniqueFd events(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (events.ok() && inotify_add_watch(events.get(), dir.path.c_str(),
                                         IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                             IN_MOVE_SELF) < 0) {
        events.reset();
    }
    for (;;) {
        if (AIBinder* binder = lookUp(paths)) return binder;
        if (events.ok()) {
            pollfd p{events.get(), POLLIN, 0};
            if (poll(&p, 1, kWaitRecheckMillis) > 0) {
                alignas(inotify_event) char drained[kInotifyReadBytes];
                while (read(events.get(), drained, sizeof drained) > 0) {
                }
            }
        } else {
            const timespec pause{0, kWaitFallbackMillis * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
}

bool AServiceManager_isDeclared(const char* instance) {
    RuntimeDir dir;
    InstancePaths paths;
    if (!locate(instance, &dir, &paths)) return false;
    if (AIBinder* local = findLocalService(paths.socket)) {
        AIBinder_decStrong(local);
        return true;
    }
    return probeService(paths.socket);
}
