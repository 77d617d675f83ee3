// The service manager's runtime directory: where it is, what it accepts, how names map to
// sockets, and how instances appear, go stale and are replaced.
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_support.h"
#include "probe_protocol.h"

using namespace ipc_test;

namespace {

// Accepts every code and leaves the reply empty. The tests here look only at which object a lookup
// returns and make no call on these local objects, so no behaviour is needed.
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

// Defines the class once, on first use; the language makes that initialization thread-safe, and
// every local object here shares the one class. The objects carry no user data, so the create and
// destroy callbacks are null.
AIBinder_Class* localClass() {
    static AIBinder_Class* const clazz =
        AIBinder_Class_define("quelt.test.ILocal", nullptr, nullptr, onTransact);
    return clazz;
}

// Lists a directory without "." and ".." but with other hidden names. The set makes comparisons
// independent of the order readdir gives. A path that cannot be opened as a directory yields an
// empty set, so an empty result alone does not prove that the directory exists.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// Gives each test its own runtime directory, named by QUELT_BINDER_DIR, and one local object to
// publish. Members are destroyed in reverse order, so the test's reference to the object goes
// before the directory does.
class RuntimeDirTest : public ::testing::Test {
  protected:
    PrivateRuntimeDir dir_;
    ndk::SpAIBinder local_{AIBinder_new(localClass(), nullptr)};
};

TEST_F(RuntimeDirTest, MissingDirectoryIsCreatedPrivateWithPrivateSockets) {
    const std::string sub = dir_.file("nested");
    // Points the variable at a path that does not exist yet. The fixture is already built by now,
    // so the test relies on the variable being read when the service manager is called.
    setenv("QUELT_BINDER_DIR", sub.c_str(), 1);
    ASSERT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/one"), EX_NONE);
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: 040700 & 07777 is
    // 0700. Any extra bit would therefore fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The slash of the instance name is written as %2F, which keeps the whole name a single path
    // component.
    ASSERT_EQ(stat((sub + "/quelt.test.ILocal%2Fone.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // This process finds its own binder, not a remote one.
    ndk::SpAIBinder found(AServiceManager_checkService("quelt.test.ILocal/one"));
    EXPECT_EQ(found.get(), local_.get());
    EXPECT_TRUE(AServiceManager_isDeclared("quelt.test.ILocal/one"));
    EXPECT_FALSE(AServiceManager_isDeclared("quelt.test.ILocal/two"));
    EXPECT_EQ(AServiceManager_checkService("quelt.test.ILocal/two"), nullptr);
    // Once served, the instance cannot be served again.
    EXPECT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/one"), EX_ILLEGAL_STATE);
}

// Each case builds one unacceptable path, points the variable at it and expects both publishing
// and lookups to fail. The waiting lookup must also return null, since a refused directory is an
// error and not a service that has yet to appear.
TEST_F(RuntimeDirTest, UnsafeDirectoriesAreRefusedAndNothingIsServed) {
    struct Case {
        const char* name;
        // Creates the unacceptable object at the path it is given; nothing exists there
        // beforehand.
        std::function<void(const std::string&)> make;
        bool needsRoot;
    };
    // The mode is set by a separate chmod because mkdir's mode is cut down by the umask: with
    // umask 022, mkdir(p, 0777) would give 0755, which others cannot write to, and the case would
    // test nothing.
    const std::vector<Case> cases = {
        {"writable by others",
         [](const std::string& p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0777); }, false},
        {"writable by the group",
         [](const std::string& p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0770); }, false},
        {"not a directory", [](const std::string& p) { close(creat(p.c_str(), 0600)); }, false},
        {"owned by another user",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             const passwd* nobody = getpwnam("nobody");
             // A fatal assertion in this lambda returns from the lambda only. The test is marked
             // as failed, but the loop still goes on with the checks for this case.
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;  // only root can give a directory away
        const std::string path = dir_.file("case" + std::to_string(index++));
        c.make(path);
        setenv("QUELT_BINDER_DIR", path.c_str(), 1);
        // One capture spans all three calls, and gtest allows only one stderr capture at a time,
        // so it has to be collected before the next case starts. The text must name both the path
        // and the variable, so that a user can tell which setting to change.
        testing::internal::CaptureStderr();
        EXPECT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/x"),
                  EX_ILLEGAL_STATE);
        EXPECT_EQ(AServiceManager_checkService("quelt.test.ILocal/x"), nullptr);
        EXPECT_EQ(AServiceManager_waitForService("quelt.test.ILocal/x"), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find("QUELT_BINDER_DIR"), std::string::npos) << err;
        // Also holds for the case that is a plain file, because entries() gives an empty set when
        // opendir fails.
        EXPECT_TRUE(entries(path).empty());
    }
}

// Publishes names that would climb out of the directory, be absolute, be hidden or hold unusual
// bytes if they were used as file names unchanged. Each must be found again under its exact name,
// and the directory listings then show where the files really went.
TEST_F(RuntimeDirTest, InstanceNamesStayInsideTheDirectory) {
    const std::string sub = dir_.file("d");
    setenv("QUELT_BINDER_DIR", sub.c_str(), 1);
    const std::vector<std::string> names = {"../escape", "a/../../b", "/abs/path",
                                            ".",         "..",        ".hidden",
                                            "100%",      "sp ace\n",  "\xc3\xa9t\xc3\xa9"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // A fresh object for each name lets the pointer comparison below show that a name leads to
        // its own object and not to one published under another name.
        ndk::SpAIBinder binder(AIBinder_new(localClass(), nullptr));
        ASSERT_EQ(AServiceManager_addService(binder.get(), name.c_str()), EX_NONE);
        ndk::SpAIBinder found(AServiceManager_checkService(name.c_str()));
        EXPECT_EQ(found.get(), binder.get());
    }
    // One socket and one lock per name, all directly inside, none hidden.
    const std::set<std::string> inside = entries(sub);
    // Nine names give 18 entries. Two names mapped to the same file would make the count smaller.
    EXPECT_EQ(inside.size(), 2 * names.size());
    for (const std::string& e : inside) {
        EXPECT_EQ(e.find('/'), std::string::npos);
        EXPECT_NE(e[0], '.') << e;
    }
    // Looks one level up, where "../escape" would have landed had it been used as a path. Only the
    // directory that addService created may be there.
    EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"d"});
}

TEST_F(RuntimeDirTest, NamesThatDoNotFitAreRefused) {
    // A Unix socket address holds 108 bytes of path on Linux, so 120 characters cannot fit even
    // before the directory and suffix are added.
    const std::string tooLong(120, 'n');
    testing::internal::CaptureStderr();
    EXPECT_EQ(AServiceManager_addService(local_.get(), tooLong.c_str()), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_addService(local_.get(), ""), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService(tooLong.c_str()), nullptr);
    // Must return null instead of blocking: a name that cannot be published would otherwise be
    // waited for without end.
    EXPECT_EQ(AServiceManager_waitForService(tooLong.c_str()), nullptr);
    EXPECT_FALSE(AServiceManager_isDeclared(tooLong.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too long"), std::string::npos);
    // Null arguments give EX_ILLEGAL_ARGUMENT, as the bad names do, which keeps a caller's mistake
    // apart from EX_ILLEGAL_STATE, the answer for an unusable directory or an instance already
    // served.
    EXPECT_EQ(AServiceManager_addService(nullptr, "quelt.test.ILocal/x"), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_addService(local_.get(), nullptr), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService(nullptr), nullptr);
    EXPECT_TRUE(entries(dir_.path()).empty());
}

// Takes one instance through its whole life: a leftover socket, a live service in another process
// that must not be displaced, then that service killed and its name taken over by this process.
// The order matters, since each stage starts from the files the previous one left.
TEST_F(RuntimeDirTest, LiveServiceIsNotReplacedAndStaleOneIs) {
    // A socket file nobody listens on, as a killed service leaves it.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir_.file(probe::kSocketFile).c_str());
        // bind creates the socket file and close does not remove it. Without a listener, a
        // connection to it is refused, and that is how the file differs from a live service's.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    EXPECT_FALSE(AServiceManager_isDeclared(probe::kInstance));
    EXPECT_EQ(AServiceManager_checkService(probe::kInstance), nullptr);

    // The service has to start over the stale socket file made above, so this also checks that
    // another process can replace it.
    auto service = std::make_unique<ServiceProcess>(std::vector<std::string>{});
    ndk::SpAIBinder probe = waitForProbe();
    ASSERT_NE(probe.get(), nullptr);
    EXPECT_TRUE(AServiceManager_isDeclared(probe::kInstance));

    testing::internal::CaptureStderr();
    EXPECT_EQ(AServiceManager_addService(local_.get(), probe::kInstance), EX_ILLEGAL_STATE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("another process"), std::string::npos);
    // A second service process is refused the same way and exits.
    ServiceProcess second({});
    const int status = second.wait();
    // The second process must exit by itself with a failure code; death by a signal does not count
    // as being refused.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    // The first service must still answer after both attempts to take its name.
    EXPECT_EQ(AIBinder_ping(probe.get()), STATUS_OK);

    // SIGKILL cannot be handled, so the service gets no chance to remove its files. The instance
    // must stop counting as declared all the same, and its name must be free for addService.
    service->kill(SIGKILL);
    EXPECT_FALSE(AServiceManager_isDeclared(probe::kInstance));
    ASSERT_EQ(AServiceManager_addService(local_.get(), probe::kInstance), EX_NONE);
    ndk::SpAIBinder found(AServiceManager_checkService(probe::kInstance));
    EXPECT_EQ(found.get(), local_.get());
}

TEST_F(RuntimeDirTest, WaitForServiceBlocksUntilTheInstanceIsServed) {
    // launch::async gives the lookup a thread of its own. With a deferred launch it would not
    // start until get(), and wait_for would report deferred instead of timeout.
    auto waiting = std::async(std::launch::async, [] {
        return ndk::SpAIBinder(AServiceManager_waitForService(probe::kInstance));
    });
    // A timeout is the wanted result here: it shows that the lookup is still blocked while no
    // service runs.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ServiceProcess service({});
    ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
    ndk::SpAIBinder binder = waiting.get();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(binder.get()));
    EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
}

TEST_F(RuntimeDirTest, WaitForServiceSeesAnInstancePublishedInThisProcess) {
    auto waiting = std::async(std::launch::async, [] {
        return ndk::SpAIBinder(AServiceManager_waitForService("quelt.test.ILocal/later"));
    });
    // Gives the waiter time to enter its wait before the instance appears. The result does not
    // depend on it: a waiter that starts late finds the instance already published.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/later"), EX_NONE);
    ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
    // The first get() moves the holder out of the future, which works only once; the second reads
    // its raw pointer. Equality shows that the waiter received this process's own object.
    EXPECT_EQ(waiting.get().get(), local_.get());
}

TEST_F(RuntimeDirTest, LookupsNeverCreateTheDirectoryOnlyAddServiceDoes) {
    const std::string later = dir_.file("later");
    setenv("QUELT_BINDER_DIR", later.c_str(), 1);
    const char* const instance = "quelt.test.ILocal/later";
    // The capture covers both plain lookups and the first 200 ms of the waiting one, so a message
    // from any of them would show up in the comparison with the empty string.
    testing::internal::CaptureStderr();
    EXPECT_EQ(AServiceManager_checkService(instance), nullptr);
    EXPECT_FALSE(AServiceManager_isDeclared(instance));
    auto waiting = std::async(std::launch::async, [instance] {
        return ndk::SpAIBinder(AServiceManager_waitForService(instance));
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a missing directory is no error";
    EXPECT_NE(access(later.c_str(), F_OK), 0) << "a lookup created the directory";

    // Publishing creates the directory, and the waiter must notice this although there was no
    // directory to look in when it began.
    ASSERT_EQ(AServiceManager_addService(local_.get(), instance), EX_NONE);
    EXPECT_EQ(access(later.c_str(), F_OK), 0);
    ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(waiting.get().get(), local_.get());
}

TEST_F(RuntimeDirTest, WithdrawingRemovesTheSocketAndLockOfEveryPublishedInstance) {
    // The same object is published under two names. Each name gets its own socket and lock, and
    // withdrawing has to remove all four files.
    for (const char* instance : {"quelt.test.ILocal/w1", "quelt.test.ILocal/w2"}) {
        ASSERT_EQ(AServiceManager_addService(local_.get(), instance), EX_NONE);
    }
    EXPECT_EQ(
        entries(dir_.path()),
        (std::set<std::string>{"quelt.test.ILocal%2Fw1.sock", "quelt.test.ILocal%2Fw1.lock",
                               "quelt.test.ILocal%2Fw2.sock", "quelt.test.ILocal%2Fw2.lock"}));
    EXPECT_EQ(ABinderHost_withdrawServicesForExit(), STATUS_OK);
    EXPECT_TRUE(entries(dir_.path()).empty());
    // Nothing is left to withdraw, and files already gone are no failure.
    EXPECT_EQ(ABinderHost_withdrawServicesForExit(), STATUS_OK);
}

TEST_F(RuntimeDirTest, TheRuntimeDirectoryAndItsRuleAreReported) {
    // Starts at a value that is no expected source, so the check below passes only if the call
    // writes to it.
    ABinderHost_RuntimeDirSource source = -1;
    EXPECT_EQ(ABinderHost_getRuntimeDir(nullptr), nullptr);
    char* path = ABinderHost_getRuntimeDir(&source);
    ASSERT_NE(path, nullptr);
    // Compares the text, since one side is a std::string. The returned buffer belongs to the
    // caller, who releases it with free.
    EXPECT_EQ(path, dir_.path());
    EXPECT_EQ(source, ABINDER_HOST_RUNTIME_DIR_FROM_VARIABLE);
    free(path);
}

TEST_F(RuntimeDirTest, ADirectoryOpenToItsGroupGetsSocketsOfThatGroup) {
    // Root can give the directory any group; anyone else one of their own.
    const gid_t group = geteuid() == 0 ? 4242 : getegid();
    const std::string shared = dir_.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // An owner of -1 leaves the owner as it is and changes only the group. The group gets its
    // access in the chmod that follows, once the right group is set.
    ASSERT_EQ(chown(shared.c_str(), static_cast<uid_t>(-1), group), 0);
    // Mode 0750 lets the group list and enter the directory but not write to it. That is the
    // difference from 0770, which is refused in an earlier test.
    ASSERT_EQ(chmod(shared.c_str(), 0750), 0);
    setenv("QUELT_BINDER_DIR", shared.c_str(), 1);
    ASSERT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/g"), EX_NONE);
    struct stat st;
    ASSERT_EQ(stat((shared + "/quelt.test.ILocal%2Fg.sock").c_str(), &st), 0);
    // Group members need write permission on a socket to connect to it, so 0750 on the directory
    // leads to 0660 on the socket, where a 0700 directory gives 0600.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    // The lock is the service's alone: a member holding it could keep the service out.
    ASSERT_EQ(stat((shared + "/quelt.test.ILocal%2Fg.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ABinderHost_withdrawServicesForExit(), STATUS_OK);
}

// Holds copies of what the visitor callback is shown. An empty problem stands for a null one.
struct SeenDir {
    std::string path;
    ABinderHost_RuntimeDirSource source;
    int32_t state;
    std::string problem;
};

std::vector<SeenDir> seenLookupDirs() {
    std::vector<SeenDir> seen;
    // The lambda captures nothing, so it converts to the C callback type, and the vector reaches
    // it through the cookie. The check is an EXPECT because a fatal assertion cannot be used in a
    // function that returns a value. Results keep the order of the visits.
    EXPECT_EQ(ABinderHost_visitLookupDirs(
                  [](void* cookie, const ABinderHost_LookupDir* d) {
                      static_cast<std::vector<SeenDir>*>(cookie)->push_back(
                          {d->path, d->source, d->state, d->problem ? d->problem : ""});
                  },
                  &seen),
              STATUS_OK);
    return seen;
}

// Sets the environment up for each case and checks which directory is searched first, which rule
// chose it and whether the system directory follows. Three paths are prepared for the three
// states: unit is never created (missing), open is writable by everyone (refused), and xdg holds a
// private quelt-binder (usable).
TEST_F(RuntimeDirTest, LookupsSearchTheChosenDirectoryThenTheSystemOne) {
    const bool root = geteuid() == 0;
    const std::string unit = dir_.file("unit/quelt-binder");
    const std::string open = dir_.file("open");
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string xdg = dir_.file("xdg");
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((xdg + "/quelt-binder").c_str(), 0700), 0);
    struct Case {
        const char* name;
        const char* variable;  // QUELT_BINDER_DIR; null: unset
        std::string runtimeDirectory;
        std::string xdg;
        std::string first;
        ABinderHost_RuntimeDirSource source;
        // -1 means not checked: the state of /run/quelt-binder depends on the machine that runs
        // the test.
        int32_t state;
    };
    // The first case sets all three sources and the variable wins. In the second, the middle entry
    // of the colon-separated list is taken, the one ending in quelt-binder, ahead of XDG. In the
    // last, no entry matches: root goes to the system directory and ignores XDG, while another
    // user gets the quelt-binder directory under it.
    const Case cases[] = {
        {"the variable alone", open.c_str(), unit, xdg, open,
         ABINDER_HOST_RUNTIME_DIR_FROM_VARIABLE, ABINDER_HOST_DIR_REFUSED},
        {"the unit's entry", nullptr, "/run/other:" + unit + ":/run/x", xdg, unit,
         ABINDER_HOST_RUNTIME_DIR_FROM_UNIT, ABINDER_HOST_DIR_MISSING},
        {"a system unit without its directory", nullptr, "/run/other", "", "/run/quelt-binder",
         ABINDER_HOST_RUNTIME_DIR_SYSTEM, -1},
        {"no entry of ours", nullptr, "/run/other", xdg,
         root ? "/run/quelt-binder" : xdg + "/quelt-binder",
         root ? ABinderHost_RuntimeDirSource{ABINDER_HOST_RUNTIME_DIR_SYSTEM}
              : ABinderHost_RuntimeDirSource{ABINDER_HOST_RUNTIME_DIR_FROM_XDG},
         root ? -1 : ABINDER_HOST_DIR_USABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.variable ? setenv("QUELT_BINDER_DIR", c.variable, 1) : unsetenv("QUELT_BINDER_DIR");
        setenv("RUNTIME_DIRECTORY", c.runtimeDirectory.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", c.xdg.c_str(), 1);
        // Every case runs as if under a unit: only XDG_RUNTIME_DIR tells a user's from the
        // system's.
        setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
        const std::vector<SeenDir> seen = seenLookupDirs();
        // Fatal, because the checks below index the first element.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].path, c.first);
        EXPECT_EQ(seen[0].source, c.source);
        if (c.state >= 0) {
            EXPECT_EQ(seen[0].state, c.state);
        }
        // Requires a problem text exactly when the directory is refused. A missing or usable
        // directory must come without one.
        EXPECT_EQ(seen[0].problem.empty(), seen[0].state != ABINDER_HOST_DIR_REFUSED);
        if (seen[0].state == ABINDER_HOST_DIR_REFUSED) {
            EXPECT_NE(seen[0].problem.find("is writable by other users"), std::string::npos)
                << seen[0].problem;
        }
        // The system directory comes second unless the variable chose, or it is the first.
        const bool second = c.variable == nullptr && c.first != "/run/quelt-binder";
        // The variable case gives one directory and the unit case two. The third case gives one,
        // as the system directory is already first, and the last gives one for root and two for
        // anyone else. The check is fatal because seen[1] is read next.
        ASSERT_EQ(seen.size(), second ? 2u : 1u);
        if (second) {
            EXPECT_EQ(seen[1].path, "/run/quelt-binder");
            EXPECT_EQ(seen[1].source, ABINDER_HOST_RUNTIME_DIR_SYSTEM);
        }
    }
    // Looking made nothing.
    EXPECT_NE(access(unit.c_str(), F_OK), 0);
    // The environment belongs to the whole process, so values left here would steer the lookups of
    // tests that run later in it.
    unsetenv("RUNTIME_DIRECTORY");
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("INVOCATION_ID");
    setenv("QUELT_BINDER_DIR", dir_.path().c_str(), 1);
}

struct Listed {
    std::string name;
    int32_t pid;
    int32_t state;
    // Lets gtest compare whole vectors of entries; the PrintTo overload makes a mismatch readable.
    bool operator==(const Listed& o) const {
        return name == o.name && pid == o.pid && state == o.state;
    }
};

void PrintTo(const Listed& l, std::ostream* os) {
    *os << l.name << " pid " << l.pid << " state " << l.state;
}

TEST_F(RuntimeDirTest, ListingTellsLiveInstancesFromStaleOnesAndSkipsOtherFiles) {
    // The space and the slash in this name check that the listing turns a file name back into the
    // exact instance name.
    ASSERT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/live one"), EX_NONE);
    // A socket nobody listens on any more, as a killed service leaves it.
    {
        const std::string stale = dir_.file("quelt.test.ILocal%2Fstale.sock");
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The extra byte copies the terminating null along with the path.
        memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    // Files that name no instance: the runtime's own, bad escapes, anything else.
    for (const char* other : {"@obj-1-2.sock", ".5-6", "x.lock", "notes.txt", "bad%zz.sock",
                              "low%2fcase.sock", ".sock"}) {
        // These are plain empty files, of which only the name can matter. "low%2fcase.sock" must
        // be skipped although %2F is a valid escape: only upper-case digits are accepted, so an
        // instance has one spelling. ".sock" would leave an empty name.
        close(creat(dir_.file(other).c_str(), 0600));
    }
    std::vector<Listed> listed;
    ASSERT_EQ(
        ABinderHost_listInstances(
            dir_.path().c_str(),
            [](void* cookie, const ABinderHost_Instance* i) {
                static_cast<std::vector<Listed>*>(cookie)->push_back({i->name, i->pid, i->state});
            },
            &listed),
        STATUS_OK);
    // Comparing vectors checks the order too, so the live entry has to come before the stale one.
    // The live entry carries this process's pid; the stale one has no process behind it and
    // reports -1.
    EXPECT_EQ(listed, (std::vector<Listed>{
                          {"quelt.test.ILocal/live one", getpid(), ABINDER_HOST_INSTANCE_ALIVE},
                          {"quelt.test.ILocal/stale", -1, ABINDER_HOST_INSTANCE_STALE},
                      }));

    auto ignore = [](void*, const ABinderHost_Instance*) {};
    // A directory that does not exist has a status of its own, so a caller can tell it from an
    // empty directory, and from the null arguments checked next.
    EXPECT_EQ(ABinderHost_listInstances(dir_.file("missing").c_str(), ignore, nullptr),
              STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(ABinderHost_listInstances(nullptr, ignore, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(ABinderHost_listInstances(dir_.path().c_str(), nullptr, nullptr),
              STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(ABinderHost_visitLookupDirs(nullptr, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(ABinderHost_withdrawServicesForExit(), STATUS_OK);
}

}  // namespace
