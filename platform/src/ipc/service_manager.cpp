// The service manager of a host: the runtime directory is the registry. A served instance is
// a listening socket there, plus a lock its process holds for as long as it lives.
//
// Only addService creates the directory. Lookups of a directory that does not exist find
// nothing and leave no trace, so a client started with the wrong environment does not make
// a second, empty registry appear.
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "ipc/client.h"
#include "ipc/limits.h"
#include "ipc/runtime_dir.h"
#include "ipc/server.h"
#include "ipc/socket_io.h"

using namespace binder_host::ipc;

namespace {

enum class Located {
    kFound,    // *dir and *paths are set and the directory can be used
    kMissing,  // *dir and *paths are set; the directory does not exist (yet)
    kRefused,  // a bad name or an unusable directory, reported on stderr
};

Located locate(const char* instance, RuntimeDir* dir, InstancePaths* paths) {
    if (instance == nullptr) return Located::kRefused;
    *dir = resolveRuntimeDir();
    const PathResult named = instancePaths(dir->path, instance, paths);
    if (named != PathResult::kOk) {
        reportBadInstance(instance, named, dir->path);
        return Located::kRefused;
    }
    switch (inspectRuntimeDir(*dir)) {
        case DirState::kUsable:
            return Located::kFound;
        case DirState::kMissing:
            return Located::kMissing;
        case DirState::kRefused:
            break;
    }
    return Located::kRefused;
}

AIBinder* lookUp(const InstancePaths& paths) {
    if (AIBinder* local = findLocalService(paths.socket)) return local;
    return connectService(paths.socket);
}

void pauseMillis(int millis) {
    const timespec pause{millis / 1000, (millis % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// The files of the instances this process published, so that they can be removed before it
// exits. Never destroyed: a pool thread may still publish while the process exits.
std::mutex publishedMu;
std::vector<InstancePaths>& publishedFiles() {
    static auto* const files = new std::vector<InstancePaths>;
    return *files;
}

}  // namespace

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    const binder_exception_t published = publishService(binder, instance);
    if (published != EX_NONE) return published;
    InstancePaths paths;
    if (instancePaths(resolveRuntimeDir().path, instance, &paths) == PathResult::kOk) {
        std::lock_guard<std::mutex> held(publishedMu);
        publishedFiles().push_back(std::move(paths));
    }
    return EX_NONE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    RuntimeDir dir;
    InstancePaths paths;
    if (locate(instance, &dir, &paths) != Located::kFound) return nullptr;
    return lookUp(paths);
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    RuntimeDir dir;
    InstancePaths paths;
    Located where;
    // A directory that is not there yet is one no service has published in: wait for the
    // first addService to create it, then check it like any other.
    while ((where = locate(instance, &dir, &paths)) == Located::kMissing) {
        pauseMillis(kWaitFallbackMillis);
    }
    if (where != Located::kFound) return nullptr;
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
            pauseMillis(kWaitFallbackMillis);
        }
    }
}

bool AServiceManager_isDeclared(const char* instance) {
    RuntimeDir dir;
    InstancePaths paths;
    if (locate(instance, &dir, &paths) != Located::kFound) return false;
    if (AIBinder* local = findLocalService(paths.socket)) {
        AIBinder_decStrong(local);
        return true;
    }
    return probeService(paths.socket);
}

extern "C" {

char* ABinderHost_getRuntimeDir(ABinderHost_RuntimeDirSource* source) {
    if (source == nullptr) return nullptr;
    const RuntimeDir dir = resolveRuntimeDir();
    char* path = strdup(dir.path.c_str());
    if (path == nullptr) return nullptr;
    switch (dir.source) {
        case RuntimeDirSource::kVariable:
            *source = ABINDER_HOST_RUNTIME_DIR_FROM_VARIABLE;
            break;
        case RuntimeDirSource::kXdgRuntimeDir:
            *source = ABINDER_HOST_RUNTIME_DIR_FROM_XDG;
            break;
        case RuntimeDirSource::kFallback:
            *source = ABINDER_HOST_RUNTIME_DIR_FALLBACK;
            break;
    }
    return path;
}

binder_status_t ABinderHost_withdrawServicesForExit(void) {
    std::lock_guard<std::mutex> held(publishedMu);
    binder_status_t result = STATUS_OK;
    for (const InstancePaths& paths : publishedFiles()) {
        if (!removeInstanceFiles(paths)) result = STATUS_UNKNOWN_ERROR;
    }
    publishedFiles().clear();
    return result;
}

}  // extern "C"
