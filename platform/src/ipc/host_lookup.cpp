// The host-only calls that let a tool see what lookups see: the directories they search and
// the instances published in one of them.
#include <binder_host/binder_host.h>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipc/runtime_dir.h"
#include "ipc/socket_io.h"

using namespace binder_host::ipc;

namespace {

constexpr const char kSocketSuffix[] = ".sock";

// The switch has no default, so a compiler that checks enum switches can point out a source added
// later; the return after it covers a value outside the enumerators.
ABinderHost_RuntimeDirSource sourceCode(RuntimeDirSource source) {
    switch (source) {
        case RuntimeDirSource::kVariable:
            return ABINDER_HOST_RUNTIME_DIR_FROM_VARIABLE;
        case RuntimeDirSource::kXdgRuntimeDir:
            return ABINDER_HOST_RUNTIME_DIR_FROM_XDG;
        case RuntimeDirSource::kFallback:
            return ABINDER_HOST_RUNTIME_DIR_FALLBACK;
        case RuntimeDirSource::kUnit:
            return ABINDER_HOST_RUNTIME_DIR_FROM_UNIT;
        case RuntimeDirSource::kSystem:
            return ABINDER_HOST_RUNTIME_DIR_SYSTEM;
    }
    return ABINDER_HOST_RUNTIME_DIR_FALLBACK;
}

// Accepts upper-case digits only: 'F' gives 15 while 'f' gives -1, which makes instanceOfFile
// reject the whole file name.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The instance name a socket's file name stands for; false for a file that escapeInstanceName
// would not have produced (the runtime's own files, anything else put there).
bool instanceOfFile(const std::string& file, std::string* name) {
    // sizeof counts the terminating zero, so this is 5. A file named just ".sock" is rejected by
    // the <= below, as nothing would be left for a name.
    const size_t suffix = sizeof kSocketSuffix - 1;
    if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kSocketSuffix) != 0) {
        return false;
    }
    std::string out;
    const size_t end = file.size() - suffix;
    for (size_t i = 0; i < end; ++i) {
        if (file[i] != '%') {
            out += file[i];
            continue;
        }
        // Both digits must lie before the suffix, and the second is looked at only when the first
        // is valid. For "%2F", high is 2 and low is 15, giving byte 47, a slash; a cut-off "%2" at
        // the end fails.
        const int high = i + 2 < end ? hexValue(file[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(file[i + 2]) : -1;
        if (low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Escaping the decoded name again must give back the same file name, so a second spelling of
    // an instance name is not listed as that instance.
    if (out.empty() || escapeInstanceName(out.c_str()) != file.substr(0, end)) return false;
    *name = std::move(out);
    return true;
}

}  // namespace

extern "C" {

binder_status_t ABinderHost_visitLookupDirs(ABinderHost_LookupDirVisitor visitor, void* cookie) {
    if (visitor == nullptr) return STATUS_UNEXPECTED_NULL;
    for (const RuntimeDir& dir : lookupRuntimeDirs()) {
        // The entry points into this string and into `dir`, so a visitor must copy whatever it
        // keeps after it returns.
        std::string problem;
        const DirState state = checkLookupDir(dir, &problem);
        ABinderHost_LookupDir entry{dir.path.c_str(), sourceCode(dir.source),
                                    ABINDER_HOST_DIR_USABLE, nullptr};
        // The entry starts out usable with a null problem; only a refused directory carries a
        // text.
        if (state == DirState::kMissing) entry.state = ABINDER_HOST_DIR_MISSING;
        if (state == DirState::kRefused) {
            entry.state = ABINDER_HOST_DIR_REFUSED;
            entry.problem = problem.c_str();
        }
        visitor(cookie, &entry);
    }
    return STATUS_OK;
}

binder_status_t ABinderHost_listInstances(const char* dir, ABinderHost_InstanceVisitor visitor,
                                          void* cookie) {
    if (dir == nullptr || visitor == nullptr) return STATUS_UNEXPECTED_NULL;
    DIR* d = opendir(dir);
    if (d == nullptr) {
        if (errno == ENOENT) return STATUS_NAME_NOT_FOUND;
        if (errno == EACCES || errno == EPERM) return STATUS_PERMISSION_DENIED;
        return STATUS_UNKNOWN_ERROR;
    }
    std::vector<std::pair<std::string, std::string>> found;  // instance name, file name
    errno = 0;
    while (dirent* e = readdir(d)) {
        std::string name;
        if (instanceOfFile(e->d_name, &name)) found.emplace_back(std::move(name), e->d_name);
    }
    // readdir returns null both at the end and on failure, and only errno tells them apart; it is
    // saved before closedir can change it.
    const int readError = errno;
    closedir(d);
    if (readError != 0) return STATUS_UNKNOWN_ERROR;
    // Directory order is arbitrary; sorting the pairs orders the visits by instance name. As
    // visits start only now, a failed read reports no instances at all.
    std::sort(found.begin(), found.end());
    for (const auto& [name, file] : found) {
        // Stale with pid -1 is the starting assumption, which the connection attempt below
        // corrects. A refusal for lack of permission says nothing about a listener, hence
        // unreachable; other failures leave the entry stale. An alive instance keeps pid -1 when
        // its credentials cannot be read.
        ABinderHost_Instance entry{name.c_str(), -1, ABINDER_HOST_INSTANCE_STALE};
        UniqueFd probe(connectUnix(std::string(dir) + "/" + file));
        struct ucred peer {};
        if (probe.ok()) {
            entry.state = ABINDER_HOST_INSTANCE_ALIVE;
            if (peerCredentials(probe.get(), &peer)) entry.pid = peer.pid;
        } else if (errno == EACCES || errno == EPERM) {
            entry.state = ABINDER_HOST_INSTANCE_UNREACHABLE;
        }
        visitor(cookie, &entry);
    }
    return STATUS_OK;
}

}  // extern "C"
