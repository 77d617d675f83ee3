#include "ipc/runtime_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

namespace binder_host::ipc {
namespace {

constexpr const char kFileSuffixSocket[] = ".sock";
constexpr const char kFileSuffixLock[] = ".lock";

// Longest path a Unix socket address holds, without its terminator.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

bool isPlain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

std::atomic<unsigned> tempCounter{0};

}  // namespace

RuntimeDir resolveRuntimeDir() {
    const char* chosen = getenv(kRuntimeDirVariable);
    if (chosen != nullptr && chosen[0] != '\0') {
        std::string path = chosen;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return RuntimeDir{path, RuntimeDirSource::kVariable};
    }
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        std::string path = xdg;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path != "/") path += '/';
        return RuntimeDir{path + "quelt-binder", RuntimeDirSource::kXdgRuntimeDir};
    }
    return RuntimeDir{"/tmp/quelt-binder-" + std::to_string(geteuid()),
                      RuntimeDirSource::kFallback};
}

const char* runtimeDirProblem(const struct stat& st, uid_t euid) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (st.st_uid != euid) return "belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by other users";
    return nullptr;
}

DirState inspectRuntimeDir(const RuntimeDir& dir) {
    struct stat st;
    const int rc = dir.mayBeSymlink() ? stat(dir.path.c_str(), &st) : lstat(dir.path.c_str(), &st);
    if (rc != 0) {
        if (errno == ENOENT) return DirState::kMissing;
        fprintf(stderr, "binder: cannot use runtime directory %s: %s\n", dir.path.c_str(),
                strerror(errno));
        return DirState::kRefused;
    }
    const uid_t euid = geteuid();
    if (const char* problem = runtimeDirProblem(st, euid)) {
        fprintf(stderr,
                "binder: refusing runtime directory %s: it %s (owner uid %u, mode %04o; this "
                "process runs as uid %u). Use a directory of your own, mode 0700, through %s.\n",
                dir.path.c_str(), problem, static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(euid),
                kRuntimeDirVariable);
        return DirState::kRefused;
    }
    return DirState::kUsable;
}

bool prepareRuntimeDir(const RuntimeDir& dir) {
    if (mkdir(dir.path.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "binder: cannot create runtime directory %s: %s\n", dir.path.c_str(),
                strerror(errno));
        return false;
    }
    switch (inspectRuntimeDir(dir)) {
        case DirState::kUsable:
            return true;
        case DirState::kMissing:
            // Removed between mkdir and the check: someone else is changing it under us.
            fprintf(stderr, "binder: runtime directory %s vanished as it was created\n",
                    dir.path.c_str());
            return false;
        case DirState::kRefused:
            return false;
    }
    return false;
}

std::string escapeInstanceName(const char* instance) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; instance[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(instance[i]);
        if (isPlain(c) && !(i == 0 && c == '.')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

PathResult instancePaths(const std::string& dir, const char* instance, InstancePaths* out) {
    if (instance == nullptr || instance[0] == '\0') return PathResult::kBadName;
    const std::string base = dir + "/" + escapeInstanceName(instance);
    char temp[64];
    snprintf(temp, sizeof temp, "/.%x-%x", static_cast<unsigned>(getpid()),
             tempCounter.fetch_add(1, std::memory_order_relaxed));
    InstancePaths paths{base + kFileSuffixSocket, base + kFileSuffixLock, dir + temp};
    if (paths.socket.size() > kMaxSocketPath || paths.tempSocket.size() > kMaxSocketPath) {
        return PathResult::kTooLong;
    }
    *out = std::move(paths);
    return PathResult::kOk;
}

void reportBadInstance(const char* instance, PathResult why, const std::string& dir) {
    if (why == PathResult::kBadName) {
        fprintf(stderr, "binder: an instance name must not be empty\n");
    } else {
        fprintf(stderr,
                "binder: instance name \"%s\" is too long for a socket in %s (at most %zu "
                "bytes of path)\n",
                instance, dir.c_str(), kMaxSocketPath);
    }
}

bool lockInstance(const char* instance, const InstancePaths& paths, UniqueFd* out) {
    UniqueFd lock(open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.ok()) {
        fprintf(stderr, "binder: cannot serve \"%s\": %s: %s\n", instance, paths.lock.c_str(),
                strerror(errno));
        return false;
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            fprintf(stderr, "binder: \"%s\" is already served by another process\n", instance);
        } else {
            fprintf(stderr, "binder: cannot serve \"%s\": lock %s: %s\n", instance,
                    paths.lock.c_str(), strerror(errno));
        }
        return false;
    }
    // A service that stopped removes its lock file; one opened just before that is locked
    // by nobody once the other has gone, and no longer the file under the lock's name, so
    // holding it would let a third process serve too.
    struct stat locked {};
    struct stat current {};
    if (fstat(lock.get(), &locked) != 0 || stat(paths.lock.c_str(), &current) != 0 ||
        locked.st_dev != current.st_dev || locked.st_ino != current.st_ino) {
        fprintf(stderr, "binder: \"%s\" changed hands while it was taken; try again\n", instance);
        return false;
    }
    *out = std::move(lock);
    return true;
}

bool removeInstanceFiles(const InstancePaths& paths) {
    bool removed = true;
    for (const std::string* file : {&paths.socket, &paths.lock}) {
        if (unlink(file->c_str()) != 0 && errno != ENOENT) {
            fprintf(stderr, "binder: cannot remove %s: %s\n", file->c_str(), strerror(errno));
            removed = false;
        }
    }
    return removed;
}

}  // namespace binder_host::ipc
