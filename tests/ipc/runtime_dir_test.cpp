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

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_support.h"
#include "probe_protocol.h"

using namespace ipc_test;

namespace {

// Runs the service manager against a real directory and compares what its calls return with what
// lies on disk: a socket and a lock file for each served instance. Tests serve binders from this
// process and start a ServiceProcess child where a peer in another process is needed. The fixture
// supplies a private runtime directory. Tests that need a different one set QUELT_BINDER_DIR
// before the first service manager call that should see it. Where a message matters, stderr is
// captured around the calls and searched.
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

// The static is initialised on the first call, so the descriptor is defined once and each binder
// of these tests shares one class. The two null callbacks mean that there is no user data to
// create or destroy.
AIBinder_Class* localClass() {
    static AIBinder_Class* const clazz =
        AIBinder_Class_define("quelt.test.ILocal", nullptr, nullptr, onTransact);
    return clazz;
}

// Returns a set because readdir promises no order, so a test can compare the whole result. A path
// that cannot be opened as a directory gives an empty set, just as an empty directory does.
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

class RuntimeDirTest : public ::testing::Test {
  protected:
    // Declared before local_: members are built in this order and destroyed in reverse, so the
    // directory is there before the binder and goes after it.
    PrivateRuntimeDir dir_;
    ndk::SpAIBinder local_{AIBinder_new(localClass(), nullptr)};
};

TEST_F(RuntimeDirTest, MissingDirectoryIsCreatedPrivateWithPrivateSockets) {
    const std::string sub = dir_.file("nested");
    setenv("QUELT_BINDER_DIR", sub.c_str(), 1);
    ASSERT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/one"), EX_NONE);
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The slash is escaped as %2F, which makes the instance one file name and not a subdirectory.
    ASSERT_EQ(stat((sub + "/quelt.test.ILocal%2Fone.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // This process finds its own binder, not a remote one.
    ndk::SpAIBinder found(AServiceManager_checkService("quelt.test.ILocal/one"));
    EXPECT_EQ(found.get(), local_.get());
    EXPECT_TRUE(AServiceManager_isDeclared("quelt.test.ILocal/one"));
    EXPECT_FALSE(AServiceManager_isDeclared("quelt.test.ILocal/two"));
    // A miss returns null and leaves no reference to release, so this result needs no SpAIBinder,
    // unlike the hit above.
    EXPECT_EQ(AServiceManager_checkService("quelt.test.ILocal/two"), nullptr);
    // Once served, the instance cannot be served again.
    EXPECT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/one"), EX_ILLEGAL_STATE);
}

// Each case prepares one unacceptable path and expects publishing and both lookups to fail. The
// call to waitForService has no bound here, so it must give up on such a directory instead of
// waiting for it to improve.
TEST_F(RuntimeDirTest, UnsafeDirectoriesAreRefusedAndNothingIsServed) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        bool needsRoot;
    };
    // chmod follows mkdir because the umask cuts the mode given to mkdir. With a umask of 022,
    // asking for 0777 yields 0755, and the case would no longer be writable by others.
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
             // A failed assertion returns from this lambda only; the test is marked as failed and
             // the loop body goes on.
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;  // only root can give a directory away
        // Each case that runs gets a fresh path (case0, case1 and so on), because the earlier ones
        // are left in place.
        const std::string path = dir_.file("case" + std::to_string(index++));
        c.make(path);
        setenv("QUELT_BINDER_DIR", path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/x"),
                  EX_ILLEGAL_STATE);
        EXPECT_EQ(AServiceManager_checkService("quelt.test.ILocal/x"), nullptr);
        EXPECT_EQ(AServiceManager_waitForService("quelt.test.ILocal/x"), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find("QUELT_BINDER_DIR"), std::string::npos) << err;
        // No socket or lock may be left by the refused call. For the plain file the set is empty
        // in any case, since opendir fails on it.
        EXPECT_TRUE(entries(path).empty());
    }
}

TEST_F(RuntimeDirTest, InstanceNamesStayInsideTheDirectory) {
    const std::string sub = dir_.file("d");
    setenv("QUELT_BINDER_DIR", sub.c_str(), 1);
    // These try parent steps, an absolute path, bare dots, a leading dot, the escape character
    // itself, white space with a newline, and bytes outside ASCII.
    const std::vector<std::string> names = {"../escape", "a/../../b", "/abs/path",
                                            ".",         "..",        ".hidden",
                                            "100%",      "sp ace\n",  "\xc3\xa9t\xc3\xa9"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // A new binder for each name lets the lookup prove which registration it found; with a
        // shared one, mixed-up names would still compare equal.
        ndk::SpAIBinder binder(AIBinder_new(localClass(), nullptr));
        ASSERT_EQ(AServiceManager_addService(binder.get(), name.c_str()), EX_NONE);
        ndk::SpAIBinder found(AServiceManager_checkService(name.c_str()));
        EXPECT_EQ(found.get(), binder.get());
    }
    // One socket and one lock per name, all directly inside, none hidden.
    const std::set<std::string> inside = entries(sub);
    // Nine names must give 18 entries. Two names mapped to the same file would make it fewer.
    EXPECT_EQ(inside.size(), 2 * names.size());
    for (const std::string& e : inside) {
        EXPECT_EQ(e.find('/'), std::string::npos);
        EXPECT_NE(e[0], '.') << e;
    }
    // The parent still holds nothing but d, so a name such as ../escape made no sibling.
    EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"d"});
}

TEST_F(RuntimeDirTest, NamesThatDoNotFitAreRefused) {
    // On Linux sun_path holds 108 bytes, so 120 characters are too many even before the directory
    // and the suffix are added.
    const std::string tooLong(120, 'n');
    testing::internal::CaptureStderr();
    EXPECT_EQ(AServiceManager_addService(local_.get(), tooLong.c_str()), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_addService(local_.get(), ""), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService(tooLong.c_str()), nullptr);
    // A name that can never be served must return null at once, as waiting for it would never end.
    EXPECT_EQ(AServiceManager_waitForService(tooLong.c_str()), nullptr);
    EXPECT_FALSE(AServiceManager_isDeclared(tooLong.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too long"), std::string::npos);
    EXPECT_EQ(AServiceManager_addService(nullptr, "quelt.test.ILocal/x"), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_addService(local_.get(), nullptr), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService(nullptr), nullptr);
    EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(RuntimeDirTest, LiveServiceIsNotReplacedAndStaleOneIs) {
    // A socket file nobody listens on, as a killed service leaves it.
    {
        // bind creates the file and close does not unlink it. Nobody ever called listen, so
        // connecting to it is refused.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir_.file(probe::kSocketFile).c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    // The file exists at this point, so its presence alone must not count as a served instance.
    EXPECT_FALSE(AServiceManager_isDeclared(probe::kInstance));
    EXPECT_EQ(AServiceManager_checkService(probe::kInstance), nullptr);

    // The child finds the stale file in its way; that the probe appears shows that it replaced the
    // file.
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
    // The process has to exit by itself with a nonzero code; death by a signal does not count.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_EQ(AIBinder_ping(probe.get()), STATUS_OK);

    // SIGKILL leaves the child no chance to clean up, so the name has to be taken over from a dead
    // owner.
    service->kill(SIGKILL);
    EXPECT_FALSE(AServiceManager_isDeclared(probe::kInstance));
    ASSERT_EQ(AServiceManager_addService(local_.get(), probe::kInstance), EX_NONE);
    ndk::SpAIBinder found(AServiceManager_checkService(probe::kInstance));
    // The lookup must give the new local binder, not the proxy of the dead child that probe still
    // holds.
    EXPECT_EQ(found.get(), local_.get());
}

TEST_F(RuntimeDirTest, WaitForServiceBlocksUntilTheInstanceIsServed) {
    // The async policy forces a separate thread. Under the default policy the call could be
    // deferred, and wait_for would then report deferred, not timeout.
    auto waiting = std::async(std::launch::async, [] {
        return ndk::SpAIBinder(AServiceManager_waitForService(probe::kInstance));
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ServiceProcess service({});
    // The bounded wait comes before get(), which has no bound of its own.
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
    // Gives the waiter time to enter its wait, so that publishing has to wake it. Should it start
    // later, it finds the instance at once and the test still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(AServiceManager_addService(local_.get(), "quelt.test.ILocal/later"), EX_NONE);
    ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(waiting.get().get(), local_.get());
}

TEST_F(RuntimeDirTest, LookupsNeverCreateTheDirectoryOnlyAddServiceDoes) {
    const std::string later = dir_.file("later");
    setenv("QUELT_BINDER_DIR", later.c_str(), 1);
    const char* const instance = "quelt.test.ILocal/later";
    testing::internal::CaptureStderr();
    EXPECT_EQ(AServiceManager_checkService(instance), nullptr);
    EXPECT_FALSE(AServiceManager_isDeclared(instance));
    auto waiting = std::async(std::launch::async, [instance] {
        return ndk::SpAIBinder(AServiceManager_waitForService(instance));
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Read after the waiter has spent 200 ms without a directory, so anything it printed while
    // waiting would show up too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a missing directory is no error";
    EXPECT_NE(access(later.c_str(), F_OK), 0) << "a lookup created the directory";

    // The waiter began before the directory existed, so it has to notice an instance in a
    // directory that appears later.
    ASSERT_EQ(AServiceManager_addService(local_.get(), instance), EX_NONE);
    EXPECT_EQ(access(later.c_str(), F_OK), 0);
    ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(waiting.get().get(), local_.get());
}

TEST_F(RuntimeDirTest, WithdrawingRemovesTheSocketAndLockOfEveryPublishedInstance) {
    // One binder is served under two names, and a single withdraw call has to clear both.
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
    ABinderHost_RuntimeDirSource source = -1;
    EXPECT_EQ(ABinderHost_getRuntimeDir(nullptr), nullptr);
    char* path = ABinderHost_getRuntimeDir(&source);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path, dir_.path());
    EXPECT_EQ(source, ABINDER_HOST_RUNTIME_DIR_FROM_VARIABLE);
    // The returned string belongs to the caller, who releases it with free.
    free(path);
}

}  // namespace
