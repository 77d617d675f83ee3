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

// One directory a lookup searches, with the instance's files there.
struct Place {
    RuntimeDir dir;
    InstancePaths paths;
    DirState state;
};

// The places to search for `instance`, in order: false when the name is bad or the first
// directory is refused (reported on stderr). A refused later place is left out quietly: a
// user whose own service is not running has not asked about the system directory.
bool locate(const char* instance, std::vector<Place>* places) {
    if (instance == nullptr) return false;
    places->clear();
    for (RuntimeDir& dir : lookupRuntimeDirs()) {
        Place place{std::move(dir), InstancePaths(), DirState::kMissing};
        const PathResult named = instancePaths(place.dir.path, instance, &place.paths);
        const bool first = places->empty();
        if (named != PathResult::kOk) {
            if (!first) continue;
            reportBadInstance(instance, named, place.dir.path);
            return false;
        }
        place.state = first ? inspectRuntimeDir(place.dir) : checkLookupDir(place.dir, nullptr);
        if (place.state == DirState::kRefused) {
            if (first) return false;
            continue;
        }
        places->push_back(std::move(place));
    }
    return true;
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
    std::vector<Place> places;
    if (!locate(instance, &places)) return nullptr;
    for (const Place& place : places) {
        if (place.state != DirState::kUsable) continue;
        if (AIBinder* binder = lookUp(place.paths)) return binder;
    }
    return nullptr;
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    std::vector<Place> places;
    for (;;) {
        if (!locate(instance, &places)) return nullptr;
        // The watches are in place before the looks, so an instance that appears between a
        // look and the wait still wakes the wait. A directory that is not there yet is one
        // no service has published in: it is looked for again after a short pause.
        UniqueFd events(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        bool missing = false;
        bool watched = false;
        for (const Place& place : places) {
            if (place.state != DirState::kUsable) {
                missing = true;
            } else if (events.ok()) {
                watched = inotify_add_watch(events.get(), place.dir.path.c_str(),
                                            IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                                IN_MOVE_SELF) >= 0;
                if (!watched) events.reset();
            }
        }
        for (const Place& place : places) {
            if (place.state != DirState::kUsable) continue;
            if (AIBinder* binder = lookUp(place.paths)) return binder;
        }
        if (events.ok() && watched) {
            pollfd p{events.get(), POLLIN, 0};
            if (poll(&p, 1, missing ? kWaitFallbackMillis : kWaitRecheckMillis) > 0) {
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
    std::vector<Place> places;
    if (!locate(instance, &places)) return false;
    for (const Place& place : places) {
        if (place.state != DirState::kUsable) continue;
        if (AIBinder* local = findLocalService(place.paths.socket)) {
            AIBinder_decStrong(local);
            return true;
        }
        if (probeService(place.paths.socket)) return true;
    }
    return false;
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
        case RuntimeDirSource::kUnit:
            *source = ABINDER_HOST_RUNTIME_DIR_FROM_UNIT;
            break;
        case RuntimeDirSource::kSystem:
            *source = ABINDER_HOST_RUNTIME_DIR_SYSTEM;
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
