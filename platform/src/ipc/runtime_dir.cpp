#include "ipc/runtime_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

// Spelled out as ASCII ranges, so the mapping does not vary with the locale as isalnum() can.
bool isPlain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Together with the pid, gives each call in this process its own temporary socket name, until the
// counter wraps.
std::atomic<unsigned> tempCounter{0};

// Room for what getpwnam_r and getgrnam_r keep of one entry.
constexpr size_t kAccountBufferBytes = 4096;

void trimSlashes(std::string* path) {
    while (path->size() > 1 && path->back() == '/') path->pop_back();
}

// The entry of RUNTIME_DIRECTORY (colon-separated absolute paths, one per RuntimeDirectory=
// of the unit) whose last component is quelt-binder; empty when there is none. Other entries
// belong to whatever else the unit runs, and are never taken.
std::string unitRuntimeDir() {
    const char* listed = getenv("RUNTIME_DIRECTORY");
    if (listed == nullptr) return std::string();
    const std::string all = listed;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string entry = all.substr(start, end - start);
        trimSlashes(&entry);
        static const char kTail[] = "/quelt-binder";
        const size_t tail = sizeof kTail - 1;
        if (entry.size() > tail && entry[0] == '/' &&
            entry.compare(entry.size() - tail, tail, kTail) == 0) {
            return entry;
        }
        start = end + 1;
    }
    return std::string();
}

gid_t serviceGroupGid() {
    group entry;
    group* found = nullptr;
    char buffer[kAccountBufferBytes];
    if (getgrnam_r(kServiceAccount, &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
        return static_cast<gid_t>(-1);
    }
    return found->gr_gid;
}

}  // namespace

uid_t serviceAccountUid() {
    passwd entry;
    passwd* found = nullptr;
    char buffer[kAccountBufferBytes];
    if (getpwnam_r(kServiceAccount, &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
        return static_cast<uid_t>(-1);
    }
    return found->pw_uid;
}

RuntimeDir resolveRuntimeDir() {
    const char* chosen = getenv(kRuntimeDirVariable);
    if (chosen != nullptr && chosen[0] != '\0') {
        std::string path = chosen;
        trimSlashes(&path);
        return RuntimeDir{path, RuntimeDirSource::kVariable};
    }
    std::string unit = unitRuntimeDir();
    if (!unit.empty()) return RuntimeDir{unit, RuntimeDirSource::kUnit};
    if (geteuid() == 0) return RuntimeDir{kSystemRuntimeDir, RuntimeDirSource::kSystem};
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        std::string path = xdg;
        trimSlashes(&path);
        if (path != "/") path += '/';
        return RuntimeDir{path + "quelt-binder", RuntimeDirSource::kXdgRuntimeDir};
    }
    // A system unit (the manager names every invocation; only a user's own manager sets
    // XDG_RUNTIME_DIR) that has no RuntimeDirectory=quelt-binder: a private /tmp would hide
    // the service from everyone, and /run says plainly that the unit lacks its directory.
    const char* invocation = getenv("INVOCATION_ID");
    if (invocation != nullptr && invocation[0] != '\0') {
        return RuntimeDir{kSystemRuntimeDir, RuntimeDirSource::kSystem};
    }
    return RuntimeDir{"/tmp/quelt-binder-" + std::to_string(geteuid()),
                      RuntimeDirSource::kFallback};
}

std::vector<RuntimeDir> lookupRuntimeDirs() {
    std::vector<RuntimeDir> dirs{resolveRuntimeDir()};
    if (dirs[0].source != RuntimeDirSource::kVariable && dirs[0].path != kSystemRuntimeDir) {
        dirs.push_back(RuntimeDir{kSystemRuntimeDir, RuntimeDirSource::kSystem});
    }
    return dirs;
}

namespace {

// The rules every directory of ours keeps; `ownerWhy` is the refusal for an owner the caller
// does not trust (null when it does).
const char* dirProblem(const struct stat& st, const char* ownerWhy) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (ownerWhy != nullptr) return ownerWhy;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by other users";
    return nullptr;
}

}  // namespace

const char* runtimeDirProblem(const struct stat& st, uid_t euid) {
    return dirProblem(st, st.st_uid != euid ? "belongs to another user" : nullptr);
}

const char* lookupDirProblem(const struct stat& st, uid_t euid, uid_t serviceUid) {
    const bool trustedOwner = st.st_uid == euid || st.st_uid == 0 ||
                              (serviceUid != static_cast<uid_t>(-1) && st.st_uid == serviceUid);
    return dirProblem(st, trustedOwner
                              ? nullptr
                              : "belongs to another user, neither root nor the service account");
}

namespace {

// Reads the directory's status as its rule allows; ENOENT is reported as kMissing.
DirState statDir(const RuntimeDir& dir, struct stat* st, std::string* problem) {
    const int rc = dir.mayBeSymlink() ? stat(dir.path.c_str(), st) : lstat(dir.path.c_str(), st);
    if (rc == 0) return DirState::kUsable;
    if (errno == ENOENT) return DirState::kMissing;
    if (problem != nullptr) {
        *problem = "cannot use runtime directory " + dir.path + ": " + strerror(errno);
    }
    return DirState::kRefused;
}

std::string refusal(const RuntimeDir& dir, const struct stat& st, const char* why) {
    char details[128];
    snprintf(details, sizeof details, " (owner uid %u, mode %04o; this process runs as uid %u)",
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(geteuid()));
    return "refusing runtime directory " + dir.path + ": it " + why + details +
           ". Use a directory of your own, mode 0700, through " + kRuntimeDirVariable + ".";
}

}  // namespace

DirState checkLookupDir(const RuntimeDir& dir, std::string* problem) {
    struct stat st;
    const DirState state = statDir(dir, &st, problem);
    if (state != DirState::kUsable) return state;
    const uid_t euid = geteuid();
    // The service account is asked for only when the directory is not the caller's own.
    const uid_t serviceUid =
        st.st_uid == euid || st.st_uid == 0 ? static_cast<uid_t>(-1) : serviceAccountUid();
    if (const char* why = lookupDirProblem(st, euid, serviceUid)) {
        if (problem != nullptr) *problem = refusal(dir, st, why);
        return DirState::kRefused;
    }
    // A directory that is fine but closed to this caller: its services cannot be reached, and
    // saying so beats a "not published" about an instance that may well be there.
    if (faccessat(AT_FDCWD, dir.path.c_str(), X_OK, AT_EACCESS) != 0) {
        if (problem != nullptr) {
            const std::string reason = strerror(errno);
            char details[128];
            snprintf(details, sizeof details, " (owner uid %u, group %u, mode %04o; ",
                     static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                     static_cast<unsigned>(st.st_mode & 07777));
            *problem = "cannot use runtime directory " + dir.path + ": " + reason + details +
                       "the members of its group may call its services)";
        }
        return DirState::kRefused;
    }
    return DirState::kUsable;
}

DirState inspectRuntimeDir(const RuntimeDir& dir) {
    std::string problem;
    const DirState state = checkLookupDir(dir, &problem);
    if (state == DirState::kRefused) fprintf(stderr, "binder: %s\n", problem.c_str());
    return state;
}

bool prepareRuntimeDir(const RuntimeDir& dir) {
    // Root's own /run/quelt-binder opens to the service group, as the unit's would.
    const bool system = dir.source == RuntimeDirSource::kSystem && geteuid() == 0;
    const gid_t group = system ? serviceGroupGid() : static_cast<gid_t>(-1);
    const mode_t mode = group != static_cast<gid_t>(-1) ? 0750 : 0700;
    if (mkdir(dir.path.c_str(), 0700) == 0) {
        // Opened up only once it is known to be the directory just made.
        if (group != static_cast<gid_t>(-1) &&
            (lchown(dir.path.c_str(), static_cast<uid_t>(-1), group) != 0 ||
             chmod(dir.path.c_str(), mode) != 0)) {
            fprintf(stderr, "binder: cannot give runtime directory %s to group %s: %s\n",
                    dir.path.c_str(), kServiceAccount, strerror(errno));
        }
    } else if (errno != EEXIST) {
        fprintf(stderr, "binder: cannot create runtime directory %s: %s\n", dir.path.c_str(),
                strerror(errno));
        return false;
    }
    struct stat st;
    std::string problem;
    switch (statDir(dir, &st, &problem)) {
        case DirState::kUsable:
            break;
        case DirState::kMissing:
            // Removed between mkdir and the check: someone else is changing it under us.
            fprintf(stderr, "binder: runtime directory %s vanished as it was created\n",
                    dir.path.c_str());
            return false;
        case DirState::kRefused:
            fprintf(stderr, "binder: %s\n", problem.c_str());
            return false;
    }
    if (const char* why = runtimeDirProblem(st, geteuid())) {
        fprintf(stderr, "binder: %s\n", refusal(dir, st, why).c_str());
        return false;
    }
    return true;
}

SocketAccess socketAccessIn(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXGRP) != 0) {
        return SocketAccess{0660, st.st_gid};
    }
    return SocketAccess{0600, static_cast<gid_t>(-1)};
}

// For example "a/b" becomes "a%2Fb" and ".x" becomes "%2Ex". '%' is itself escaped, as "%25",
// which keeps a literal "a%2Fb" apart from "a/b".
std::string escapeInstanceName(const char* instance) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; instance[i] != '\0'; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and index before the start
        // of kHex.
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
    // The lock path is not measured because it is opened as an ordinary file and never goes into a
    // socket address.
    if (paths.socket.size() > kMaxSocketPath || paths.tempSocket.size() > kMaxSocketPath) {
        return PathResult::kTooLong;
    }
    *out = std::move(paths);
    return PathResult::kOk;
}

// Any reason but kBadName is reported as too long, so call this only after a failure. A null name
// is never printed when instancePaths() supplied the reason, since it yields kBadName.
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
