/*
 * Keeps small byte strings under pairs of integers, either in a mutex-guarded map or as files in
 * one directory. The file store takes no lock: a write fills a temporary file and renames it over
 * the node, so a concurrent reader opens either the old file or the new one, whole.
 * openFileNodeStore judges the directory through its descriptor, clears leftovers and only then
 * hands out the store, which owns that descriptor. nodeFileName and parseNodeFileName are the two
 * directions of one mapping between keys and names and have to change together. Failures travel as
 * status values, with errno saved before cleanup calls can overwrite it.
 */
#include "node_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "write_all.h"

namespace quelt::tools {

std::vector<Node> defaultNodes() {
    return {
        {{0, 0}, "quelt reference touch controller", StoreStatus::Ok()},
        {{0, 1}, "2.0.0", StoreStatus::Ok()},
        {{1, 0}, "normal", StoreStatus::Ok()},
    };
}

std::string describeStoreStatus(const StoreStatus& status) {
    switch (status.code) {
        case StoreStatus::kOk:
            return "ok";
        case StoreStatus::kNotFound:
            return "no such node";
        case StoreStatus::kTooLarge:
            return "node data over " + std::to_string(kMaxNodeDataBytes) + " bytes";
        case StoreStatus::kIo:
            return std::strerror(status.sysErrno);
        case StoreStatus::kNotRegular:
            return "not a regular file";
    }
    return "unknown store error";
}

namespace {

class MemoryNodeStore : public NodeStore {
  public:
    explicit MemoryNodeStore(std::vector<Node> initial) {
        // When `initial` holds a key twice, the later entry wins. Only the data is taken over; a
        // node's status is ignored.
        for (Node& n : initial) nodes_[n.key] = std::move(n.data);
    }

    StoreStatus exists(NodeKey key, bool* exists) override {
        std::lock_guard<std::mutex> lock(mutex_);
        *exists = nodes_.count(key) != 0;
        return StoreStatus::Ok();
    }

    StoreStatus read(NodeKey key, std::string* data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = nodes_.find(key);
        if (it == nodes_.end()) return StoreStatus::Error(StoreStatus::kNotFound);
        *data = it->second;
        return StoreStatus::Ok();
    }

    StoreStatus write(NodeKey key, const std::string& data) override {
        // The limit itself is allowed: 4096 bytes pass, 4097 are refused. The check needs no lock
        // because it looks only at the argument.
        if (data.size() > kMaxNodeDataBytes) return StoreStatus::Error(StoreStatus::kTooLarge);
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_[key] = data;
        return StoreStatus::Ok();
    }

    StoreStatus list(std::vector<Node>* nodes) override {
        std::vector<Node> out;
        {
            // The copy is made under the lock, so the listing is one consistent state. The map
            // iterates by NodeKey's operator<, which already gives the key order that list()
            // promises.
            std::lock_guard<std::mutex> lock(mutex_);
            out.reserve(nodes_.size());
            for (const auto& [key, data] : nodes_) out.push_back({key, data, StoreStatus::Ok()});
        }
        *nodes = std::move(out);
        return StoreStatus::Ok();
    }

    std::string describe() const override { return "memory"; }

  private:
    std::mutex mutex_;
    std::map<NodeKey, std::string> nodes_;
};

// An array rather than a pointer, so that sizeof minus the terminating NUL gives the prefix length
// at compile time.
constexpr char kNodePrefix[] = "node_";
// Temporary files are hidden and carry the writer's pid, so that a store opened later can
// tell the leftovers of a dead process from the writes of a live one.
constexpr char kTempPrefix[] = ".tmp.";

// Parses the whole of [begin, end) as a decimal int32_t; *out is set on success only. strtoll also
// takes leading blanks, a '+' and leading zeros, so a caller that wants one exact spelling has to
// check for it, as parseNodeFileName does.
bool parseInt32(const char* begin, const char* end, int32_t* out) {
    std::string text(begin, end);
    if (text.empty()) return false;
    // strtoll reports overflow through errno and does not clear it on success, so an older value
    // would look like a failure.
    errno = 0;
    char* stop = nullptr;
    long long v = std::strtoll(text.c_str(), &stop, 10);
    // Unless the conversion ended at the terminating NUL, something was left over: "12x" stops at
    // 'x', and a lone "-" stops at its first character.
    if (errno != 0 || *stop != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

class FileNodeStore : public NodeStore {
  public:
    // Takes ownership of `dirFd`, which the destructor closes.
    FileNodeStore(std::string dir, int dirFd, WriteHook hook)
        : dir_(std::move(dir)), dirFd_(dirFd), hook_(std::move(hook)) {}
    ~FileNodeStore() override { ::close(dirFd_); }

    StoreStatus exists(NodeKey key, bool* exists) override {
        struct stat st;
        if (::fstatat(dirFd_, nodeFileName(key).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing file is an answer, not an error: kOk with *exists false. Other errno
            // values mean that the question could not be answered.
            if (errno != ENOENT) return StoreStatus::Error(StoreStatus::kIo, errno);
            *exists = false;
            return StoreStatus::Ok();
        }
        if (!S_ISREG(st.st_mode)) return StoreStatus::Error(StoreStatus::kNotRegular);
        *exists = true;
        return StoreStatus::Ok();
    }

    StoreStatus read(NodeKey key, std::string* data) override {
        return readName(nodeFileName(key), data);
    }

    StoreStatus write(NodeKey key, const std::string& data) override {
        if (data.size() > kMaxNodeDataBytes) return StoreStatus::Error(StoreStatus::kTooLarge);
        const std::string name = nodeFileName(key);
        std::string temp;
        int fd = -1;
        // With pid 1234, the first write of node {1, 0} tries ".tmp.1234.0.node_1_0". O_EXCL
        // refuses a name already in use, and the next round takes a new counter value. Attempts 0
        // to 100 may go on after EEXIST; attempt 101 gives up.
        for (int attempt = 0; fd < 0; ++attempt) {
            temp = std::string(kTempPrefix) + std::to_string(::getpid()) + "." +
                   std::to_string(tempCounter_.fetch_add(1)) + "." + name;
            fd = ::openat(dirFd_, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
            if (fd < 0 && (errno != EEXIST || attempt > 100)) {
                return StoreStatus::Error(StoreStatus::kIo, errno);
            }
        }
        // Split only to give the hook a point where the file is incomplete. Five bytes become 2
        // and 3, one byte 0 and 1; for empty data both writes succeed without doing anything.
        const size_t half = data.size() / 2;
        bool ok = writeAll(fd, data.data(), half);
        if (ok && hook_) hook_(WriteStage::kTempPartlyWritten);
        // The fsync has to come before the rename. Otherwise a crash could leave the node's name
        // on a file whose contents never reached the disk.
        ok = ok && writeAll(fd, data.data() + half, data.size() - half) && ::fsync(fd) == 0;
        // Meaningful only when a step above failed. It is saved now because close may change
        // errno.
        int err = errno;
        // Closing can report a write error that surfaced late, so it counts as a failure of the
        // write, but it does not replace an earlier error.
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && hook_) hook_(WriteStage::kTempComplete);
        // Replaces the old node in one step. Both names are relative to the same directory
        // descriptor, so the rename stays within one directory.
        if (ok && ::renameat(dirFd_, temp.c_str(), dirFd_, name.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlinkat(dirFd_, temp.c_str(), 0);
            // A file cannot be renamed over a directory.
            if (err == EISDIR) return StoreStatus::Error(StoreStatus::kNotRegular);
            return StoreStatus::Error(StoreStatus::kIo, err);
        }
        // The rename is durable only once the directory itself is on disk.
        if (::fsync(dirFd_) != 0) return StoreStatus::Error(StoreStatus::kIo, errno);
        return StoreStatus::Ok();
    }

    StoreStatus list(std::vector<Node>* nodes) override {
        std::vector<std::string> names;
        StoreStatus st = entries(&names);
        if (!st.ok()) return st;
        std::vector<Node> out;
        for (const std::string& name : names) {
            Node node;
            // Skips ".", "..", temporary files and whatever else is not a canonical node name.
            if (!parseNodeFileName(name, &node.key)) continue;
            node.status = readName(name, &node.data);
            // Removed between readdir and open.
            if (node.status.code == StoreStatus::kNotFound) continue;
            out.push_back(std::move(node));
        }
        // readdir promises no order. Keys cannot tie, because each key has exactly one accepted
        // file name.
        std::sort(out.begin(), out.end(),
                  [](const Node& a, const Node& b) { return a.key < b.key; });
        *nodes = std::move(out);
        return StoreStatus::Ok();
    }

    std::string describe() const override { return "files in " + dir_; }

    // Removes the temporary files of writers that are no longer running.
    void removeStaleTemporaries() {
        std::vector<std::string> names;
        // Cleaning up is best effort: a directory that cannot be listed does not stop the store
        // from opening.
        if (!entries(&names).ok()) return;
        for (const std::string& name : names) {
            if (name.compare(0, sizeof(kTempPrefix) - 1, kTempPrefix) != 0) continue;
            const char* pidText = name.c_str() + sizeof(kTempPrefix) - 1;
            char* stop = nullptr;
            long pid = std::strtol(pidText, &stop, 10);
            // Signal 0 delivers nothing and only tests whether the process exists; EPERM means
            // that it does, under another user. The pid > 0 test matters because kill treats zero
            // and negative values as process groups. A file with this process's own pid counts as
            // stale, since this store has not written anything yet. In ".tmp.1234.0.node_1_0" the
            // number ends at the '.' after 1234; a name without a number there gives pid 0 and is
            // removed too.
            bool alive = pid > 0 && *stop == '.' && pid != ::getpid() &&
                         (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
            if (!alive) ::unlinkat(dirFd_, name.c_str(), 0);
        }
    }

  private:
    // Opens nothing but a regular file. The look before the open keeps devices from being
    // opened at all (an open alone may have effects on one); the flags make the open itself
    // safe should the name change in between: no link is followed, a FIFO does not wait for a
    // writer, a terminal does not become the controlling one. The descriptor's own type is
    // what decides.
    StoreStatus readName(const std::string& name, std::string* data) {
        struct stat st;
        if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Kept apart from kIo so that list() can drop a node that vanished after the directory
            // was read.
            if (errno == ENOENT) return StoreStatus::Error(StoreStatus::kNotFound);
            return StoreStatus::Error(StoreStatus::kIo, errno);
        }
        if (!S_ISREG(st.st_mode)) return StoreStatus::Error(StoreStatus::kNotRegular);
        int fd = ::openat(dirFd_, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return StoreStatus::Error(StoreStatus::kNotFound);
            // ELOOP: a link; ENXIO: a socket, or a device without a driver.
            if (errno == ELOOP || errno == ENXIO) {
                return StoreStatus::Error(StoreStatus::kNotRegular);
            }
            return StoreStatus::Error(StoreStatus::kIo, errno);
        }
        // Refills `st` from the opened file, replacing what the earlier look at the name found.
        if (::fstat(fd, &st) != 0) {
            int err = errno;
            ::close(fd);
            return StoreStatus::Error(StoreStatus::kIo, err);
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            return StoreStatus::Error(StoreStatus::kNotRegular);
        }
        // Reads one byte past the limit, so a file that grew on disk is refused, not cut.
        std::string out(kMaxNodeDataBytes + 1, '\0');
        size_t got = 0;
        // The buffer holds 4097 bytes. A file of 4096 fills all but one, the next read returns 0
        // and the data is accepted; a file of 5000 fills the buffer, which ends the loop with
        // `got` over the limit.
        while (got < out.size()) {
            ssize_t r = ::read(fd, &out[got], out.size() - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                ::close(fd);
                return StoreStatus::Error(StoreStatus::kIo, err);
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        ::close(fd);
        if (got > kMaxNodeDataBytes) return StoreStatus::Error(StoreStatus::kTooLarge);
        out.resize(got);
        *data = std::move(out);
        return StoreStatus::Ok();
    }

    StoreStatus entries(std::vector<std::string>* names) {
        // Opening "." anew gives this listing its own read position. A duplicate of dirFd_ would
        // share one position among concurrent listings.
        int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return StoreStatus::Error(StoreStatus::kIo, errno);
        DIR* d = ::fdopendir(fd);
        // From a successful fdopendir on, the stream owns `fd` and closedir closes it; after a
        // failure it still has to be closed here.
        if (d == nullptr) {
            int err = errno;
            ::close(fd);
            return StoreStatus::Error(StoreStatus::kIo, err);
        }
        names->clear();
        while (struct dirent* e = ::readdir(d)) names->emplace_back(e->d_name);
        ::closedir(d);
        return StoreStatus::Ok();
    }

    // Used for describe() only; file access goes through dirFd_.
    const std::string dir_;
    const int dirFd_;
    // May be empty, so it is tested before each call.
    const WriteHook hook_;
    // Gives concurrent writes through this store different temporary names. Two stores in one
    // process both start at 0 with the same pid; O_EXCL and the retry in write() settle such
    // clashes.
    std::atomic<uint64_t> tempCounter_{0};
};

}  // namespace

std::unique_ptr<NodeStore> makeMemoryNodeStore(std::vector<Node> initial) {
    return std::make_unique<MemoryNodeStore>(std::move(initial));
}

std::string nodeFileName(NodeKey key) {
    return std::string(kNodePrefix) + std::to_string(key.arg1) + "_" + std::to_string(key.arg2);
}

// In "node_-1_7" the search for the separator starts at index 6, past the first character of the
// integer, and finds index 7, giving -1 and 7. "node__1" has no '_' from there on and is rejected,
// as is "node_1_2_3", whose second part "2_3" is no integer. *key is left alone on failure.
bool parseNodeFileName(const std::string& name, NodeKey* key) {
    const size_t prefix = sizeof(kNodePrefix) - 1;
    if (name.compare(0, prefix, kNodePrefix) != 0) return false;
    // The separator is the first '_' after the first integer, which may itself start with '-'.
    size_t sep = name.find('_', prefix + 1);
    if (sep == std::string::npos) return false;
    NodeKey k;
    if (!parseInt32(name.data() + prefix, name.data() + sep, &k.arg1) ||
        !parseInt32(name.data() + sep + 1, name.data() + name.size(), &k.arg2)) {
        return false;
    }
    // Only the canonical spelling counts: "node_01_2" or "node_+1_2" are not nodes.
    if (nodeFileName(k) != name) return false;
    *key = k;
    return true;
}

namespace {

// True when `path` is one of STATE_DIRECTORY's colon-separated entries.
bool listedByManager(const std::string& path) {
    const char* listed = std::getenv("STATE_DIRECTORY");
    if (listed == nullptr) return false;
    const std::string all = listed;
    size_t start = 0;
    // For "/a:/b/" the entries are "/a" and, once its slash is stripped, "/b"; `start` then
    // becomes 7, past the size of 6, and the loop ends. Empty entries match nothing.
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string entry = all.substr(start, end - start);
        while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
        if (!entry.empty() && entry == path) return true;
        start = end + 1;
    }
    return false;
}

// The service manager's own link to a state directory (as DynamicUser= makes it, into
// private/): handed over in STATE_DIRECTORY, itself root's, in a directory that root owns
// and nobody else may write to, so nobody but root can have put it there or can swap it now.
// Where it points is judged afterwards like any store directory.
bool isManagersLink(const std::string& path) {
    if (path.empty() || path[0] != '/' || !listedByManager(path)) return false;
    struct stat link;
    // lstat looks at the link itself; stat would report the owner and type of its target.
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != 0) {
        return false;
    }
    // The holder of "/var/lib/store" is "/var/lib"; for "/store" the slash is at 0 and the holder
    // is "/".
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat holder;
    return ::lstat(parent.c_str(), &holder) == 0 && S_ISDIR(holder.st_mode) && holder.st_uid == 0 &&
           (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::unique_ptr<NodeStore> openFileNodeStore(const std::string& dir, StoreDirError* error,
                                             WriteHook hook) {
    // Overwrites the whole of *error, so no field keeps a value from an earlier call. `error` must
    // not be null.
    auto fail = [error](StoreDirError::Reason reason, int sysErrno) {
        StoreDirError e;
        e.reason = reason;
        e.sysErrno = sysErrno;
        *error = e;
        return nullptr;
    };
    // "link/" would resolve the link despite O_NOFOLLOW.
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return fail(StoreDirError::kSystem, ENOENT);
    // An existing entry is accepted here, whatever it is; the open and the checks below decide
    // about it. Only the last path component is created.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(StoreDirError::kSystem, errno);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && isManagersLink(path)) {
        // The same open without O_NOFOLLOW, reached only for the link that isManagersLink accepts.
        // The descriptor then refers to the link's target, so the owner and mode checks below
        // apply to that directory.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(StoreDirError::kSystem, errno);
    }
    if (fd < 0) {
        const int err = errno;
        // ELOOP or ENOTDIR alone do not tell a link from other failures; its own type does.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return fail(StoreDirError::kSymlink, 0);
        }
        return fail(StoreDirError::kSystem, err);
    }
    // Checked on the descriptor, so the directory judged is the one used.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(StoreDirError::kSystem, err);
    }
    StoreDirError::Reason refusal = StoreDirError::kNone;
    // The owner is tested first, so a foreign directory that others can also write to is reported
    // as kForeignOwner. Mode 0755 passes, 0775 does not, and neither does 01777, as the sticky bit
    // makes no difference.
    if (st.st_uid != ::geteuid()) {
        refusal = StoreDirError::kForeignOwner;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = StoreDirError::kWritableByOthers;
    }
    if (refusal != StoreDirError::kNone) {
        ::close(fd);
        StoreDirError e;
        e.reason = refusal;
        e.ownerUid = st.st_uid;
        // Drops the file type bits, leaving the permissions with setuid, setgid and sticky: 040775
        // is kept as 0775.
        e.mode = st.st_mode & 07777;
        *error = e;
        return nullptr;
    }
    // The store now owns `fd`. It gets `dir` as the caller spelled it, for describe().
    auto store = std::make_unique<FileNodeStore>(dir, fd, std::move(hook));
    // Has to run before the store is returned: once writes begin, temporary files with this
    // process's pid are in use, and the cleanup would take them for stale.
    store->removeStaleTemporaries();
    return store;
}

std::string describeStoreDirError(const std::string& dir, const StoreDirError& error) {
    const char* problem = nullptr;
    switch (error.reason) {
        case StoreDirError::kNone:
            return "store directory " + dir + " is usable";
        case StoreDirError::kSystem:
            return "cannot use store directory " + dir + ": " + std::strerror(error.sysErrno);
        case StoreDirError::kSymlink:
            problem = "is a symbolic link";
            break;
        case StoreDirError::kForeignOwner:
            problem = "belongs to another user";
            break;
        case StoreDirError::kWritableByOthers:
            problem = "is writable by other users";
            break;
    }
    // Reached only with a reason outside the enum's values.
    if (problem == nullptr) return "store directory " + dir + ": unknown error";
    std::string out = "refusing store directory " + dir + ": it " + problem;
    // A symlink refusal carries no owner or mode; both fields are still zero and would read as
    // facts about the directory.
    if (error.reason != StoreDirError::kSymlink) {
        char details[128];
        std::snprintf(details, sizeof details,
                      " (owner uid %u, mode %04o; this process runs as uid %u)",
                      static_cast<unsigned>(error.ownerUid), static_cast<unsigned>(error.mode),
                      static_cast<unsigned>(::geteuid()));
        out += details;
    }
    return out +
           ". Use a directory of your own that only you can write to, or a missing one "
           "(it is created with mode 0700).";
}

}  // namespace quelt::tools
