// Where services publish their sockets on a host, and how instance names become file names.
//
// All services and clients of one user meet in one runtime directory: QUELT_BINDER_DIR when
// set; else the entry of RUNTIME_DIRECTORY that ends in /quelt-binder (what a unit's
// RuntimeDirectory=quelt-binder gives); else /run/quelt-binder for root; else quelt-binder
// under XDG_RUNTIME_DIR when that is an absolute path; else /run/quelt-binder under a system
// unit (INVOCATION_ID set); else /tmp/quelt-binder-<uid>. A lookup that does not find an instance
// there looks in /run/quelt-binder too, unless QUELT_BINDER_DIR chose the directory: that is where
// a system service of another account publishes. The directory is read from the environment on
// every call, so a process (a test) may move between directories.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "ipc/socket_io.h"

namespace binder_host::ipc {

constexpr const char kRuntimeDirVariable[] = "QUELT_BINDER_DIR";
// The system runtime directory, the one a unit's RuntimeDirectory=quelt-binder makes.
constexpr const char kSystemRuntimeDir[] = "/run/quelt-binder";
// The account a system service runs under and the group whose members may call it. Lookups
// trust a directory this user owns as they trust root's.
constexpr const char kServiceAccount[] = "quelt-touch";

// Which rule chose the directory; messages about a lookup name it, since a service and a
// client that disagree usually differ in their environment.
enum class RuntimeDirSource {
    kVariable,       // QUELT_BINDER_DIR
    kXdgRuntimeDir,  // quelt-binder under XDG_RUNTIME_DIR
    kFallback,       // /tmp/quelt-binder-<uid>
    kUnit,           // the quelt-binder entry of RUNTIME_DIRECTORY
    kSystem,         // /run/quelt-binder: root's and a system unit's default, and every
                     // lookup's second place
};

struct RuntimeDir {
    std::string path;
    RuntimeDirSource source;
    // The directory named by the user may be a symbolic link; a default one may not, since
    // anyone can plant a link in /tmp.
    bool mayBeSymlink() const { return source == RuntimeDirSource::kVariable; }
};

RuntimeDir resolveRuntimeDir();

// The directories a lookup searches, in order: resolveRuntimeDir(), then /run/quelt-binder
// unless the variable chose the first or it is /run/quelt-binder already.
std::vector<RuntimeDir> lookupRuntimeDirs();

// Null when a directory with this status may hold our sockets for a process running as
// `euid`; else why not, as a phrase for an error message.
const char* runtimeDirProblem(const struct stat& st, uid_t euid);

// As runtimeDirProblem, for a directory that is only looked in: it may also belong to root or
// to `serviceUid` (the service account's uid; (uid_t)-1 when there is none), whose services
// a caller in the directory's group may call. Nobody but its owner may write to it all the
// same: a group member who could would be able to put a socket of its own under a service's
// name.
const char* lookupDirProblem(const struct stat& st, uid_t euid, uid_t serviceUid);

// The uid of kServiceAccount, or (uid_t)-1 when there is no such user.
uid_t serviceAccountUid();

enum class DirState {
    kUsable,
    kMissing,  // nothing at the path yet; not reported
    kRefused,  // unusable or unsafe; the reason is on stderr
};

// Checks the directory for a lookup without creating it: a client that looks in the wrong
// place must not leave a directory behind there. For kRefused, *problem (when not null) gets
// the reason as one line; nothing is printed.
DirState checkLookupDir(const RuntimeDir& dir, std::string* problem);

// checkLookupDir, with the reason of a refusal printed on stderr.
DirState inspectRuntimeDir(const RuntimeDir& dir);

// Creates the directory when it is missing and checks it as a directory to publish in. True
// when it can be used; otherwise prints the reason on stderr and returns false. Only
// publishing calls it. A new directory is mode 0700, except /run/quelt-binder made by root:
// mode 0750 with kServiceAccount's group when that group exists, so that its members can
// reach the sockets.
bool prepareRuntimeDir(const RuntimeDir& dir);

// Who may connect to a socket published in a directory: the directory's group, with mode
// 0660, when the directory lets its group in (S_IXGRP), else the owner alone (0600).
struct SocketAccess {
    mode_t mode;
    gid_t group;  // (gid_t)-1: leave the group as created
};
SocketAccess socketAccessIn(const std::string& dir);

// The file name an instance name maps to: letters, digits, '_', '-' and '.' (except a leading
// one) stand for themselves, every other byte is %XX. The result never contains '/', is
// never "." or "..", and never begins with '.', which leaves names beginning with '.' to the
// runtime's temporary files. Distinct names give distinct results. Empty for an empty name.
std::string escapeInstanceName(const char* instance);

enum class PathResult {
    kOk,
    kBadName,  // null or empty
    kTooLong,  // the socket path does not fit a Unix socket address
};

struct InstancePaths {
    std::string socket;      // <dir>/<escaped>.sock, where the service listens
    std::string lock;        // <dir>/<escaped>.lock, held by the process that serves it
    std::string tempSocket;  // where the socket is bound before it appears under its name
};

// The paths of an instance in `dir`; *out is filled only on kOk.
PathResult instancePaths(const std::string& dir, const char* instance, InstancePaths* out);

// Reports a refused instance name on stderr.
void reportBadInstance(const char* instance, PathResult why, const std::string& dir);

// Takes the lock that makes `instance` served by this process: the kernel drops it when the
// process goes, however it goes, and a socket file left behind is then stale. True with the
// lock in *out (held for as long as the descriptor is open); otherwise false, with the reason
// (another process serves it, or the file could not be had) on stderr and *out untouched.
bool lockInstance(const char* instance, const InstancePaths& paths, UniqueFd* out);

// Removes the files of an instance this process serves, the socket first, while the lock still
// keeps any other process from serving it: what is removed is this process's socket, never a
// successor's. False, with the reason on stderr, when a file that is there cannot be removed.
bool removeInstanceFiles(const InstancePaths& paths);

}  // namespace binder_host::ipc
