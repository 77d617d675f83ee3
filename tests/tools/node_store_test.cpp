// The node stores: names, limits, persistence, and what a crash in the middle of a write
// leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <test_support/scratch_dir.h>

#include "fifo_release.h"
#include "node_store.h"

namespace quelt::tools {
namespace {

// Drives the stores through their public calls and checks the outcome from outside with plain file
// calls, so that a store's own reading cannot hide what its writing did. The file tests work in a
// TempDir; openStore opens a store there, entriesOf lists the names in a directory and slurp
// returns a file's bytes. Tests of unusual directories or node names lay these out first and then
// expect one particular refusal. Where a test needs another account or a sudden death, a forked
// child runs the store, and the parent judges its wait status and the files left.
std::set<std::string> entriesOf(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    // A directory that is missing or cannot be opened gives the same empty set as one without
    // entries, so comparing with an empty set shows only that nothing was found there.
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
    return out;
}

// Reads past the store, straight from the file. A missing file gives the same empty string as an
// empty one; only entriesOf tells the two apart.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The store's directory for one test.
class TempDir : public quelt_test::ScratchDir {
  public:
    TempDir() : quelt_test::ScratchDir("quelt-store-test") {
        // A gtest ASSERT cannot be used in a constructor, and going on would build every path of
        // the test on a directory that is not there, so the whole run ends here.
        if (!ok()) std::abort();
    }
};

// Opens a store that the test expects to get. ASSERT works only in functions returning void, so a
// failure is merely recorded here, with the reason in words; callers must still check the pointer
// before they use it.
std::unique_ptr<NodeStore> openStore(const std::string& dir, WriteHook hook = nullptr) {
    StoreDirError err;
    auto store = openFileNodeStore(dir, &err, std::move(hook));
    EXPECT_NE(store, nullptr) << describeStoreDirError(dir, err);
    return store;
}

// Checks that key and name map one to one: the name made from a key must parse back to that key,
// and any other spelling must be refused.
TEST(NodeFileNameTest, CanonicalNamesOnly) {
    const struct {
        NodeKey key;
        const char* name;
    } names[] = {
        {{0, 0}, "node_0_0"},
        {{-1, 5}, "node_-1_5"},
        {{INT32_MIN, INT32_MIN}, "node_-2147483648_-2147483648"},
        {{INT32_MAX, INT32_MIN}, "node_2147483647_-2147483648"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nodeFileName(c.key), c.name);
        // A key that none of the rows use, so that a parse which reports success without storing
        // its result is caught by the comparison below.
        NodeKey back{7, 7};
        ASSERT_TRUE(parseNodeFileName(c.name, &back));
        EXPECT_EQ(back, c.key);
    }
    // Near misses that a lenient number parser would take. Were "node_01_2" read as {1, 2}, two
    // files could stand for one node; 2147483648 is one above INT32_MAX and must not wrap round to
    // a negative key. A refusal also has to leave the caller's key as it was, hence the {7, 7}
    // checked below.
    for (const char* bad :
         {"node_01_2", "node_+1_2", "node_1_2x", "node_1", "node__1_2", "node_1_-0",
          "node_2147483648_0", "node_1_ 2", ".tmp.1.0.node_1_2", "node_1_2.tmp", "Node_1_2", ""}) {
        SCOPED_TRACE(bad);
        NodeKey k{7, 7};
        EXPECT_FALSE(parseNodeFileName(bad, &k));
        EXPECT_EQ(k, (NodeKey{7, 7}));
    }
}

TEST(MemoryNodeStoreTest, StartsWithDefaultsAndRefusesOversize) {
    auto store = makeMemoryNodeStore();
    std::vector<Node> nodes;
    ASSERT_TRUE(store->list(&nodes).ok());
    ASSERT_EQ(nodes.size(), defaultNodes().size());
    std::string data;
    ASSERT_TRUE(store->read({0, 0}, &data).ok());
    // Reading {0, 0} and comparing with the first default relies on defaultNodes() beginning with
    // that key; a new order there breaks this test.
    EXPECT_EQ(data, defaultNodes()[0].data);

    EXPECT_EQ(store->write({0, 0}, std::string(kMaxNodeDataBytes + 1, 'x')).code,
              StoreStatus::kTooLarge);
    ASSERT_TRUE(store->read({0, 0}, &data).ok());
    EXPECT_EQ(data, defaultNodes()[0].data);
    // The limit itself is still allowed: kMaxNodeDataBytes bytes are stored, one more is refused.
    // Reading before this write shows that the refused one left the old data in place.
    EXPECT_TRUE(store->write({0, 0}, std::string(kMaxNodeDataBytes, 'x')).ok());
    EXPECT_EQ(store->read({9, 9}, &data).code, StoreStatus::kNotFound);
}

TEST(FileNodeStoreTest, HostileKeysStayInsideTheDirectory) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/nodes";
    auto store = openStore(dir);
    ASSERT_NE(store, nullptr);
    // The extremes give the longest names and the most minus signs. The integer -0 is plain 0, so
    // the last key becomes node_0_0; the four keys give four different files.
    const NodeKey keys[] = {{INT32_MIN, INT32_MIN}, {-1, -1}, {INT32_MAX, INT32_MIN}, {0, -0}};
    std::set<std::string> expected;
    for (NodeKey k : keys) {
        ASSERT_TRUE(store->write(k, "v" + std::to_string(k.arg1)).ok());
        expected.insert(nodeFileName(k));
    }
    EXPECT_EQ(entriesOf(dir), expected);
    // The parent directory is listed as well, because a name that climbed out of the store
    // directory would show up here and not in the listing above.
    EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"nodes"});
    EXPECT_EQ(slurp(dir + "/node_-2147483648_-2147483648"), "v-2147483648");
}

TEST(FileNodeStoreTest, NodesPersistAcrossOpensInKeyOrder) {
    TempDir tmp;
    {
        // The inner block destroys this store before the next one is opened, so what the second
        // store lists must come from the disk and not from memory.
        auto store = openStore(tmp.path());
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->write({2, 0}, "two").ok());
        ASSERT_TRUE(store->write({-3, 1}, "").ok());
        // The length is passed because a zero byte would otherwise end the string: three bytes go
        // in, and three must come back.
        ASSERT_TRUE(store->write({2, -1}, std::string("a\0b", 3)).ok());
        // Writes {2, 0} a second time. The new value must replace the old one, so the list below
        // has three nodes for four writes.
        ASSERT_TRUE(store->write({2, 0}, "TWO").ok());
    }
    // Files that are no nodes are not listed.
    std::ofstream(tmp.path() + "/node_02_0") << "stray";
    std::ofstream(tmp.path() + "/notes.txt") << "stray";

    auto store = openStore(tmp.path());
    ASSERT_NE(store, nullptr);
    std::vector<Node> nodes;
    ASSERT_TRUE(store->list(&nodes).ok());
    // The keys were written as {2, 0}, {-3, 1}, {2, -1} and are expected as {-3, 1}, {2, -1}, {2,
    // 0}: by arg1 first, then by arg2.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].key, (NodeKey{-3, 1}));
    EXPECT_EQ(nodes[0].data, "");
    EXPECT_EQ(nodes[1].key, (NodeKey{2, -1}));
    EXPECT_EQ(nodes[1].data, std::string("a\0b", 3));
    EXPECT_EQ(nodes[2].data, "TWO");

    bool exists = true;
    ASSERT_TRUE(store->exists({-3, 1}, &exists).ok());
    EXPECT_TRUE(exists);
    // exists still holds true from the call before, so the false expected next must have been
    // stored by this call. The empty node {-3, 1} counts as existing; having no data is not the
    // same as being absent.
    ASSERT_TRUE(store->exists({7, 7}, &exists).ok());
    EXPECT_FALSE(exists);
    std::string data;
    EXPECT_EQ(store->read({7, 7}, &data).code, StoreStatus::kNotFound);
}

TEST(FileNodeStoreTest, OversizeIsRefusedGivenOrFoundOnDisk) {
    TempDir tmp;
    auto store = openStore(tmp.path());
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->write({1, 1}, "keep").ok());

    EXPECT_EQ(store->write({1, 1}, std::string(kMaxNodeDataBytes + 1, 'x')).code,
              StoreStatus::kTooLarge);
    // Here no earlier value exists. The listing below must show neither an empty node_2_2 nor a
    // temporary file left by the refused write.
    EXPECT_EQ(store->write({2, 2}, std::string(kMaxNodeDataBytes + 1, 'x')).code,
              StoreStatus::kTooLarge);
    EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"node_1_1"});
    EXPECT_EQ(slurp(tmp.path() + "/node_1_1"), "keep");

    const std::string full(kMaxNodeDataBytes, 'f');
    ASSERT_TRUE(store->write({3, 3}, full).ok());
    std::string data;
    ASSERT_TRUE(store->read({3, 3}, &data).ok());
    EXPECT_EQ(data, full);

    // A file that grew past the limit behind the store's back is refused, not cut short.
    std::ofstream(tmp.path() + "/node_3_3", std::ios::app) << "+";
    // A known value shows that a refused read stores nothing. The file is now one byte over the
    // limit, and handing out its first kMaxNodeDataBytes bytes would pass a cut value off as a
    // whole one.
    data = "untouched";
    EXPECT_EQ(store->read({3, 3}, &data).code, StoreStatus::kTooLarge);
    EXPECT_EQ(data, "untouched");
}

// Whoever may write into the store directory decides what the service reads and serves.
TEST(FileNodeStoreTest, UnsafeOrUnusableDirectoriesAreRefused) {
    const struct {
        const char* name;
        // A plain function pointer, which the lambdas in the table convert to because they capture
        // nothing; what they need comes in through the parameter.
        void (*make)(const std::string& tmp);  // prepares tmp/store (or not)
        const char* path;                      // what is opened, under tmp
        StoreDirError::Reason reason;
        // Zero where the store itself objects to the directory; an errno value goes only with
        // kSystem, where a system call failed.
        int sysErrno;
        const char* message;  // a piece of describeStoreDirError
    } cases[] = {
        {"group-writable",
         [](const std::string& t) {
             // mkdir filters its mode through the umask, which commonly drops the group's write
             // bit. The chmod after it sets the exact mode whatever the umask is.
             mkdir((t + "/store").c_str(), 0700);
             chmod((t + "/store").c_str(), 0770);
         },
         "store", StoreDirError::kWritableByOthers, 0, "it is writable by other users (owner uid "},
        {"writable by all, sticky",
         [](const std::string& t) {
             mkdir((t + "/store").c_str(), 0700);
             chmod((t + "/store").c_str(), 01777);
         },
         "store", StoreDirError::kWritableByOthers, 0, "mode 1777;"},
        {"link to a directory of our own",
         [](const std::string& t) {
             mkdir((t + "/real").c_str(), 0700);
             symlink((t + "/real").c_str(), (t + "/store").c_str());
         },
         "store", StoreDirError::kSymlink, 0, "refusing store directory"},
        {"link, named with a trailing slash",
         [](const std::string& t) {
             // With a trailing slash, path lookup follows the link and sees the directory behind
             // it. The case expects the link to be noticed even when the path is given as
             // "store//".
             mkdir((t + "/real").c_str(), 0700);
             symlink("real", (t + "/store").c_str());
         },
         "store//", StoreDirError::kSymlink, 0, "it is a symbolic link"},
        {"dangling link", [](const std::string& t) { symlink("nowhere", (t + "/store").c_str()); },
         "store", StoreDirError::kSymlink, 0, "it is a symbolic link"},
        {"a file", [](const std::string& t) { std::ofstream(t + "/store") << "x"; }, "store",
         StoreDirError::kSystem, ENOTDIR, "cannot use store directory"},
        {"missing parent", [](const std::string&) {}, "no/store", StoreDirError::kSystem, ENOENT,
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        c.make(tmp.path());
        const std::string path = tmp.path() + "/" + c.path;
        StoreDirError err;
        // With "no/store" the parent is missing too. The expected ENOENT means that the store
        // creates at most the last directory of the path, not the ones above it.
        EXPECT_EQ(openFileNodeStore(path, &err), nullptr);
        EXPECT_EQ(err.reason, c.reason);
        EXPECT_EQ(err.sysErrno, c.sysErrno);
        const std::string text = describeStoreDirError(path, err);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find(path), std::string::npos) << text;
        // Nothing was created or followed: the link target stays empty.
        EXPECT_EQ(entriesOf(tmp.path() + "/real"), std::set<std::string>{});
    }
}

TEST(FileNodeStoreTest, ForeignOwnedDirectoryIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    TempDir tmp;
    const std::string dir = tmp.path() + "/store";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Root may enter this directory despite mode 0700, so no permission error gets in first: the
    // refusal has to come from comparing the owner with the process's own uid.
    ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
    StoreDirError err;
    EXPECT_EQ(openFileNodeStore(dir, &err), nullptr);
    EXPECT_EQ(err.reason, StoreDirError::kForeignOwner);
    EXPECT_EQ(err.ownerUid, 4242u);
    const std::string text = describeStoreDirError(dir, err);
    EXPECT_NE(text.find("it belongs to another user (owner uid 4242, mode 0700; this process "
                        "runs as uid 0)"),
              std::string::npos)
        << text;
}

TEST(FileNodeStoreTest, OnlyTheServiceManagersOwnLinkIsTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "a link of root's for another user needs root";
    // As a manager lays out a state directory for a service of its own account: a link of
    // root's in a directory of root's, to a directory of the service's.
    constexpr uid_t kService = 4242;
    // Each case starts from the same accepted layout and changes at most one thing, so the
    // expected reason can be traced to that change. A null change leaves the layout as it is.
    struct Case {
        const char* name;
        const char* listed;  // STATE_DIRECTORY, under the test's directory
        void (*change)(const std::string& lib);
        StoreDirError::Reason reason;
    };
    const Case cases[] = {
        {"the manager's link", "lib/quelt", nullptr, StoreDirError::kNone},
        {"one of several entries", "lib/other:lib/quelt", nullptr, StoreDirError::kNone},
        {"not handed over", "lib/other", nullptr, StoreDirError::kSymlink},
        {"the link is not root's", "lib/quelt",
         [](const std::string& lib) { lchown((lib + "/quelt").c_str(), kService, kService); },
         StoreDirError::kSymlink},
        {"others may write beside the link", "lib/quelt",
         [](const std::string& lib) { chmod(lib.c_str(), 01777); }, StoreDirError::kSymlink},
        {"the target is not the service's", "lib/quelt",
         [](const std::string& lib) {
             // The target goes to root but becomes readable for all. Left at 0700, the service's
             // account could not open it, and the case would end in a permission error instead of
             // kForeignOwner.
             chown((lib + "/private/quelt").c_str(), 0, 0);
             chmod((lib + "/private/quelt").c_str(), 0755);
         },
         StoreDirError::kForeignOwner},
        {"others may write to the target", "lib/quelt",
         [](const std::string& lib) { chmod((lib + "/private/quelt").c_str(), 0770); },
         StoreDirError::kWritableByOthers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The child runs under another uid and has to pass through this directory to reach lib.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        const std::string lib = tmp.path() + "/lib";
        ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((lib + "/private").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((lib + "/private/quelt").c_str(), 0700), 0);
        ASSERT_EQ(chown((lib + "/private/quelt").c_str(), kService, kService), 0);
        // The link's text is relative and is resolved from lib, where the link lies, so it leads
        // to lib/private/quelt.
        ASSERT_EQ(symlink("private/quelt", (lib + "/quelt").c_str()), 0);
        if (c.change != nullptr) c.change(lib);
        std::string listed;
        // Puts the test's directory before each entry of the colon-separated list: with /t as the
        // directory, "lib/other:lib/quelt" becomes "/t/lib/other:/t/lib/quelt". After the last
        // entry p moves by n alone and stops on the terminating zero, which ends the loop.
        for (const char* p = c.listed; *p != '\0';) {
            const char* end = std::strchr(p, ':');
            const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
            listed += (listed.empty() ? "" : ":") + tmp.path() + "/" + std::string(p, n);
            p += n + (end != nullptr ? 1 : 0);
        }
        // Opened by the service's account, as the unit runs it.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set after the fork, so that the parent and the tests that follow keep their own
            // environment.
            setenv("STATE_DIRECTORY", listed.c_str(), 1);
            // The group has to change first: once the uid is no longer root's, the process may not
            // set its gid freely. Real, effective and saved ids all change, so nothing of root's
            // is left to fall back on.
            if (setresgid(kService, kService, kService) != 0 ||
                setresuid(kService, kService, kService) != 0) {
                _exit(100);
            }
            StoreDirError err;
            auto store = openFileNodeStore(lib + "/quelt", &err);
            // The child reports through its exit status, as a gtest failure recorded in its copy
            // of memory would never reach the parent. Refusals give the reason's number, 100 a
            // failed change of account, 101 a failed write and 0 full success, which has to equal
            // kNone. _exit keeps the child from running the parent's cleanup.
            if (store == nullptr) _exit(static_cast<int>(err.reason));
            _exit(store->write({1, 2}, "kept").ok() ? 0 : 101);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.reason));
        if (c.reason == StoreDirError::kNone) {
            // Read through the real path and not the link, which shows that the accepted link led
            // the write to the service's own directory.
            EXPECT_EQ(slurp(lib + "/private/quelt/node_1_2"), "kept");
        }
    }
}

TEST(FileNodeStoreTest, MissingDirectoryIsCreatedPrivate) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/store";
    StoreDirError err;
    // Preset to a reason that does not apply here, so that a store which clears or fills err on
    // success is noticed.
    err.reason = StoreDirError::kSymlink;
    auto store = openFileNodeStore(dir, &err);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(err.reason, StoreDirError::kSymlink);  // untouched on success
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0700 and not
    // merely without access for others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A directory others may only read is fine.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_NE(openStore(dir), nullptr);
}

// The store keeps the directory it opened: a link put in place of its path later redirects
// nothing.
TEST(FileNodeStoreTest, ReplacingTheDirectoryPathRedirectsNoWrite) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/store";
    auto store = openStore(dir);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->write({1, 1}, "before").ok());
    // A rename changes only the name. A store that works from its open directory still reaches the
    // same one, while a store that builds paths from the old name would end up in "elsewhere".
    ASSERT_EQ(rename(dir.c_str(), (tmp.path() + "/moved").c_str()), 0);
    ASSERT_EQ(mkdir((tmp.path() + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink("elsewhere", dir.c_str()), 0);

    ASSERT_TRUE(store->write({2, 2}, "after").ok());
    std::string data;
    ASSERT_TRUE(store->read({1, 1}, &data).ok());
    EXPECT_EQ(data, "before");
    EXPECT_EQ(entriesOf(tmp.path() + "/moved"), (std::set<std::string>{"node_1_1", "node_2_2"}));
    EXPECT_EQ(entriesOf(tmp.path() + "/elsewhere"), std::set<std::string>{});
}

// What may sit in a node's name besides a node file. Each returns false when it cannot be
// made here.
bool plantLink(const std::string& at, const std::string& secret) {
    return symlink(secret.c_str(), at.c_str()) == 0;
}
// The unused second parameter gives all the plant functions one signature, so that a table can
// hold them as plain pointers.
bool plantDanglingLink(const std::string& at, const std::string&) {
    return symlink("nowhere", at.c_str()) == 0;
}
bool plantDeviceLink(const std::string& at, const std::string&) {
    // Following this link would never reach an end of file, as /dev/zero supplies bytes without
    // limit.
    return symlink("/dev/zero", at.c_str()) == 0;
}
bool plantFifo(const std::string& at, const std::string&) {
    // Opening a FIFO for reading blocks until a writer comes, unless O_NONBLOCK is given. That is
    // why the calls on it run under runReleasingFifo.
    return mkfifo(at.c_str(), 0600) == 0;
}
bool plantSocket(const std::string& at, const std::string&) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit in sun_path together with its terminating zero. A scratch directory with a
    // long path makes this case skip itself instead of binding a shortened name.
    if (at.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Closing the descriptor does not remove the name, so the socket file stays behind for the
    // store to find.
    if (fd >= 0) close(fd);
    return ok;
}
bool plantDirectory(const std::string& at, const std::string&) {
    // The file inside keeps the directory from being empty, so a plain rmdir could not clear it
    // out of the way either.
    return mkdir(at.c_str(), 0700) == 0 && std::ofstream(at + "/inside").good();
}
// The null device, made anew; needs root and a file system that allows it.
bool plantDevice(const std::string& at, const std::string&) {
    return mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
}

// Anything but a regular file in a node's name is an error for that node: never the content
// of another file, never a wait, and the other nodes are listed as before.
TEST(FileNodeStoreTest, OnlyRegularFilesAreRead) {
    const struct {
        const char* name;
        bool (*plant)(const std::string& at, const std::string& secret);
        bool writeReplacesIt;  // false: a write fails and leaves it
    } cases[] = {
        {"link to a secret file", plantLink, true},
        {"dangling link", plantDanglingLink, true},
        {"link to a device", plantDeviceLink, true},
        {"FIFO", plantFifo, true},
        {"socket", plantSocket, true},
        {"directory", plantDirectory, false},
        {"device", plantDevice, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string secret = tmp.path() + "/secret";
        std::ofstream(secret) << "top secret";
        const std::string dir = tmp.path() + "/store";
        auto store = openStore(dir);
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->write({2, 2}, "fine").ok());
        const std::string at = dir + "/" + nodeFileName({1, 1});
        // Some objects need rights or a file system that this run may lack. Such a case is
        // reported and passed over, and the others still run.
        if (!c.plant(at, secret)) {
            std::printf("not run here: %s (%s)\n", c.name, std::strerror(errno));
            continue;
        }

        // The path is a FIFO in only one case, but all of them share this guard against blocking.
        // The lambda may capture by reference because the helper does not return before it has
        // finished.
        quelt_test::runReleasingFifo(at, [&] {
            std::string data = "untouched";
            StoreStatus st = store->read({1, 1}, &data);
            EXPECT_EQ(st.code, StoreStatus::kNotRegular) << describeStoreStatus(st);
            EXPECT_EQ(data, "untouched");
            EXPECT_EQ(describeStoreStatus(st), "not a regular file");
            bool exists = false;
            EXPECT_EQ(store->exists({1, 1}, &exists).code, StoreStatus::kNotRegular);
            EXPECT_FALSE(exists);

            std::vector<Node> nodes;
            // An ASSERT inside this lambda leaves the lambda only; the write below still runs
            // after such a failure.
            ASSERT_TRUE(store->list(&nodes).ok());
            ASSERT_EQ(nodes.size(), 2u);
            EXPECT_EQ(nodes[0].key, (NodeKey{1, 1}));
            // The bad entry stays in the list with its own status and no data, so one planted
            // object neither hides its node nor makes the listing fail.
            EXPECT_EQ(nodes[0].status.code, StoreStatus::kNotRegular);
            EXPECT_EQ(nodes[0].data, "");
            EXPECT_TRUE(nodes[1].status.ok());
            EXPECT_EQ(nodes[1].data, "fine");

            // A second store on the directory (which clears leftovers) copes as well.
            EXPECT_NE(openStore(dir), nullptr);
        });

        StoreStatus st = store->write({1, 1}, "mine");
        if (c.writeReplacesIt) {
            ASSERT_TRUE(st.ok()) << describeStoreStatus(st);
            std::string data;
            ASSERT_TRUE(store->read({1, 1}, &data).ok());
            EXPECT_EQ(data, "mine");
        } else {
            EXPECT_EQ(st.code, StoreStatus::kNotRegular) << describeStoreStatus(st);
        }
        // Written to neither through the link nor beside the node.
        EXPECT_EQ(slurp(secret), "top secret");
        EXPECT_EQ(entriesOf(dir), (std::set<std::string>{"node_1_1", "node_2_2"}));
    }
}

TEST(FileNodeStoreTest, ConcurrentWritersLeaveOneWholeValue) {
    TempDir tmp;
    auto store = openStore(tmp.path());
    ASSERT_NE(store, nullptr);
    constexpr int kThreads = 4;
    constexpr int kWrites = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            // Thread t writes 100 + t copies of its own letter, so thread 2 writes 102 times 'c'.
            // As both length and letter differ, a mix of two writes matches none of the four
            // values.
            const std::string value(100 + t, static_cast<char>('a' + t));
            for (int i = 0; i < kWrites; ++i) {
                EXPECT_TRUE(store->write({0, 0}, value).ok());
                std::string got;
                // Another thread may have written in between, so the value need not be this
                // thread's own; it only has to be one of the complete ones.
                EXPECT_TRUE(store->read({0, 0}, &got).ok());
                bool whole = false;
                for (int w = 0; w < kThreads; ++w) {
                    whole = whole || got == std::string(100 + w, static_cast<char>('a' + w));
                }
                EXPECT_TRUE(whole) << got;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"node_0_0"});
}

// A child process writes a node and is killed at a point inside the write; the parent then
// looks at what is on disk.
class NodeFileStoreDeathTest : public ::testing::TestWithParam<WriteStage> {
  protected:
    // Returns how the child ended (its wait status).
    int writeAndDie(const std::string& dir, NodeKey key, const std::string& data) {
        pid_t pid = fork();
        if (pid == 0) {
            WriteStage stage = GetParam();
            StoreDirError err;
            // The hook is called at stages inside write. SIGKILL cannot be caught and lets no
            // destructor or cleanup run, so the files stay just as they were at that moment.
            auto store = openFileNodeStore(dir, &err, [stage](WriteStage s) {
                if (s == stage) raise(SIGKILL);
            });
            if (store) store->write(key, data);
            // Reached only if the store did not open or the chosen stage never came. The parent
            // then sees a normal exit and fails its check for SIGKILL, so a hook that is no longer
            // called cannot pass unnoticed.
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
};

TEST_P(NodeFileStoreDeathTest, NodeIsWholeOrAbsentAfterACrash) {
    TempDir tmp;
    const std::string old = "old content";
    {
        auto store = openStore(tmp.path());
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->write({1, 1}, old).ok());
    }
    const std::string fresh(kMaxNodeDataBytes, 'n');
    // The first key already has a value, which must survive; the second has none and must stay
    // absent. Either way two entries remain: node_1_1 and one temporary file.
    for (NodeKey key : {NodeKey{1, 1}, NodeKey{2, 2}}) {
        int status = writeAndDie(tmp.path(), key, fresh);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The node and the dead writer's temporary file; the earlier writer's was removed
        // when this one opened the store.
        EXPECT_EQ(entriesOf(tmp.path()).size(), 2u);
    }

    auto store = openStore(tmp.path());
    ASSERT_NE(store, nullptr);
    std::string data;
    ASSERT_TRUE(store->read({1, 1}, &data).ok());
    EXPECT_EQ(data, old);
    bool exists = true;
    ASSERT_TRUE(store->exists({2, 2}, &exists).ok());
    EXPECT_FALSE(exists);
    // Opening the store cleared what the dead writers left.
    EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"node_1_1"});

    // The store works as before.
    ASSERT_TRUE(store->write({1, 1}, fresh).ok());
    ASSERT_TRUE(store->read({1, 1}, &data).ok());
    EXPECT_EQ(data, fresh);
}

INSTANTIATE_TEST_SUITE_P(Stages, NodeFileStoreDeathTest,
                         ::testing::Values(WriteStage::kTempPartlyWritten,
                                           WriteStage::kTempComplete),
                         [](const ::testing::TestParamInfo<WriteStage>& p) {
                             // gtest needs a distinct name of letters, digits or underscores for
                             // each value. A third stage would also get "CompleteNotRenamed" here,
                             // so adding one means extending this choice.
                             return p.param == WriteStage::kTempPartlyWritten
                                        ? std::string("PartlyWritten")
                                        : std::string("CompleteNotRenamed");
                         });

}  // namespace
}  // namespace quelt::tools
