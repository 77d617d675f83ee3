// The installed shape of the tools: quelt-touch-service as a child process on a private
// runtime directory, quelt-touch run against it with tables of command lines.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <test_support/scratch_dir.h>

#include "fd_text.h"

// Both spawn() and runAs() hand this to the child as it stands at that moment, so a setenv or
// unsetenv made by a test reaches the tools started after it and leaves running ones alone.
extern char** environ;

namespace {

using quelt_test::readFromStart;

// A child that has not finished by then is taken as hung and killed.
constexpr auto kChildTimeout = std::chrono::seconds(60);

// What the client's hash command has to print; CommandTable compares it in full with stdout.
const char* const kHash = "7e3f19c4d05a82b6e1f4097c3ad85e62b1094fd7";

// The result of one finished child. The exit code also stays at -1 when the child could not be
// started, because collect() then has no status to take it from.
struct Outcome {
    int exitCode = -1;  // -1: killed by a signal
    std::string out, err;
};

// Starts `path` with `args` after it and returns the pid, or -1 when the start failed. A negative
// outFd or errFd leaves the child on the test's own stream; a negative inFd gives it /dev/null.
// The descriptors remain the caller's to close. They may be close-on-exec, since the copies made
// by dup2 at 0, 1 and 2 are not.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, int outFd, int errFd,
            int inFd = -1) {
    std::vector<char*> argv;
    // The pointers borrow from `path` and `args`, which outlive the posix_spawn call. The casts
    // are there because argv is declared as char* pointers, not because anything writes through
    // them.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // A process group of its own: the kernel hangs up every process of a group orphaned while
    // one of its members is stopped, and the service stops cleanly on a hang-up, so a service
    // stopped in the test's group would be found gone whenever whatever started the run exited
    // first (a shell that left it in the background).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered after the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno, and `pid` is meaningful only
    // when it is 0.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child; kills it after kChildTimeout. Returns the wait status.
int waitChild(pid_t pid) {
    // The child is polled every 5 ms because a blocking waitpid has no time limit. After the
    // SIGKILL a blocking call is fine: it reaps the child, and the status it yields shows a
    // signal, which callers that ask for WIFEXITED then reject.
    auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "child " << pid << " hung; killed";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// What a child started with `out` and `err` as its stdout and stderr came to, once it exits:
// its exit code (-1 when it did not exit) and what it wrote (its stdout only when `out` can be
// read back). Closes both.
Outcome collect(pid_t pid, int out, int err, bool readOut = true) {
    // The output is read only after the child has ended, when all of it has been written. It has
    // to be read from the start, as the child's writes moved the offset that its descriptors share
    // with the ones held here. The pid is checked with EXPECT so that both descriptors are still
    // closed when the spawn failed.
    Outcome o;
    EXPECT_GT(pid, 0);
    if (pid > 0) {
        const int status = waitChild(pid);
        o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (readOut) o.out = readFromStart(out);
    o.err = readFromStart(err);
    close(out);
    close(err);
    return o;
}

// Output goes to memory files instead of pipes: they take any ordinary amount without a reader, so
// the child cannot block on a full pipe while collect() is waiting for it to exit.
Outcome run(const std::string& path, const std::vector<std::string>& args) {
    int out = memfd_create("out", MFD_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    return collect(spawn(path, args, out, err), out, err);
}

Outcome cli(const std::vector<std::string>& args) {
    return run(QUELT_TOUCH_CLI, args);
}

// The client with `input` on stdin, and stdout on /dev/full when `fullDisk`.
Outcome cliWith(const std::vector<std::string>& args, const std::string& input, bool fullDisk) {
    int in = memfd_create("in", MFD_CLOEXEC);
    EXPECT_EQ(write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The child shares this file offset. Without the rewind it would start at the end of what was
    // just written and see an empty stdin.
    lseek(in, 0, SEEK_SET);
    // Every write to /dev/full fails with ENOSPC. It is opened for writing only, so collect() is
    // told not to read it back and `out` stays empty.
    int out = fullDisk ? open("/dev/full", O_WRONLY | O_CLOEXEC) : memfd_create("out", MFD_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    const pid_t pid = spawn(QUELT_TOUCH_CLI, args, out, err, in);
    close(in);
    return collect(pid, out, err, !fullDisk);
}

std::string join(const std::vector<std::string>& args) {
    std::string s = "quelt-touch";
    // Long arguments are cut to 40 characters, otherwise a failure in a case with a 4097-byte
    // operand would bury its message.
    for (const std::string& a : args)
        s += " '" + (a.size() > 40 ? a.substr(0, 40) + "..." : a) + "'";
    return s;
}

// One service process on a private runtime directory for the whole test.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runDirOwner_ = std::make_unique<quelt_test::ScratchDir>("quelt-cli-test");
        runDir_ = runDirOwner_->path();
        ASSERT_FALSE(runDir_.empty());
        // Service and client both inherit this, which is how they meet in the private directory.
        // Tests that point it elsewhere for a while set it back or leave it to TearDown.
        setenv("QUELT_BINDER_DIR", runDir_.c_str(), 1);
    }
    void TearDown() override {
        // The service goes first: stopService() looks for leftover files in the directory, a check
        // that would prove nothing once the directory had been removed.
        stopService();
        runDirOwner_.reset();
        unsetenv("QUELT_BINDER_DIR");
    }

    // Starts the service and returns once a client can reach it. `instance` does not configure the
    // service; it only says what the client waits for and which files stopService() expects to be
    // gone. A test with another instance therefore passes it twice, as in
    // startService({"--instance", "files"}, "files").
    void startService(const std::vector<std::string>& args = {},
                      const std::string& instance = "default") {
        instance_ = instance;
        serviceErr_ = memfd_create("service-err", MFD_CLOEXEC);
        service_ = spawn(QUELT_TOUCH_SERVICE, args, -1, serviceErr_);
        ASSERT_GT(service_, 0);
        // The client's 30 seconds are shorter than kChildTimeout, so a service that never
        // publishes shows up as a failed wait, with the service's stderr in the message, and not
        // as a hung client that had to be killed.
        Outcome w = cli({"--instance", instance, "wait", "--timeout", "30"});
        ASSERT_EQ(w.exitCode, 0) << w.err << "\nservice: " << readFromStart(serviceErr_);
    }

    // Stops the service with `signal` and checks that it was still running, then withdrew
    // its instance and exited 0 rather than crashing or leaving its files behind.
    void stopService(int signal = SIGTERM) {
        // Lets TearDown call this in all cases: nothing happens when no service was started, when
        // the test has already stopped it, or when the test killed it and set service_ to -1.
        if (service_ <= 0) return;
        ASSERT_EQ(kill(service_, signal), 0);
        int status = waitChild(service_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "service ended with status " << status << ": " << readFromStart(serviceErr_);
        const std::string base =
            runDir_ + "/vendor.quelt.hardware.touch.IQueltTouch%2F" + escapedInstance(instance_);
        // Each instance has a socket and a lock file with the same base name; for "a/b" that name
        // ends in IQueltTouch%2Fa%2Fb.
        for (const char* suffix : {".sock", ".lock"}) {
            EXPECT_NE(access((base + suffix).c_str(), F_OK), 0) << base << suffix << " is left";
        }
        close(serviceErr_);
        service_ = -1;
    }

    // The file-name form of an instance of the touch interface, for the names used here.
    static std::string escapedInstance(const std::string& instance) {
        // Both "a/b" and the name with the interface in front come out as "a%2Fb", since the
        // prefix is dropped before the slashes are escaped. Other characters pass through
        // unchanged. An instance shorter than the prefix simply compares unequal.
        const std::string prefix = "vendor.quelt.hardware.touch.IQueltTouch/";
        std::string bare = instance.compare(0, prefix.size(), prefix) == 0
                               ? instance.substr(prefix.size())
                               : instance;
        std::string out;
        for (char c : bare) out += c == '/' ? std::string("%2F") : std::string(1, c);
        return out;
    }

    std::unique_ptr<quelt_test::ScratchDir> runDirOwner_;
    std::string runDir_;
    // The running service, or -1. A test that kills the service itself has to reap it and reset
    // this, or TearDown would demand a clean exit from it.
    pid_t service_ = -1;
    // Memory file holding the service's stderr, opened by startService() and closed by
    // stopService(), and quoted in the messages of failed checks.
    int serviceErr_ = -1;
    std::string instance_;  // as the client names it
};

struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string out;     // exact stdout
    std::string errHas;  // a piece of stderr; empty: stderr must be empty
};

// Runs the steps in order as separate client processes against the same service, so a step sees
// what earlier ones wrote. A failed step does not end the run, which means that later failures may
// only be its consequences.
void runSteps(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        SCOPED_TRACE(join(s.args));
        Outcome o = cli(s.args);
        EXPECT_EQ(o.exitCode, s.exitCode) << o.err;
        EXPECT_EQ(o.out, s.out);
        if (s.errHas.empty()) {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_NE(o.err.find(s.errHas), std::string::npos) << o.err;
        }
    }
}

// The steps build on one another and the dump afterwards counts them, so adding, removing or
// moving one changes the expected figures. The first initialize prints 3; writes to (9, 9), to the
// pair of int32 limits and to (8, 8) add three nodes, hence 6 from the later one and "nodes (6)"
// in the dump.
TEST_F(CliTest, CommandTable) {
    startService();
    // One byte more than the service's limit of 4096.
    const std::string over(4097, 'o');
    runSteps({
        {{"version"}, 0, "2\n", ""},
        {{"hash"}, 0, std::string(kHash) + "\n", ""},
        {{"initialize"}, 0, "3\n", ""},
        {{"supported", "0", "0"}, 0, "1\n", ""},
        {{"supported", "9", "9"}, 0, "0\n", ""},
        {{"read", "0", "0"}, 0, "quelt reference touch controller\n", ""},
        {{"read", "9", "9"}, 1, "", "touchReadNodeFile failed: "},
        {{"read", "9", "9"}, 1, "", "no touch node (9, 9)"},
        {{"write", "9", "9", "hello"}, 0, "5\n", ""},
        {{"supported", "9", "9"}, 0, "1\n", ""},
        {{"read", "9", "9"}, 0, "hello\n", ""},
        {{"write", "-2147483648", "+2147483647", "edge"}, 0, "4\n", ""},
        {{"read", "-2147483648", "2147483647"}, 0, "edge\n", ""},
        {{"write-oneway", "9", "9", "again\n"}, 0, "", ""},
        {{"read", "9", "9"}, 0, "again\n", ""},
        {{"write", "9", "9", ""}, 0, "0\n", ""},
        {{"read", "9", "9"}, 0, "\n", ""},
        {{"write", "8", "8", "--", "--data"}, 0, "6\n", ""},
        {{"read", "8", "8"}, 0, "--data\n", ""},
        {{"write", "9", "9", over}, 1, "", "over the limit of 4096 bytes"},
        {{"write-oneway", "9", "9", over}, 1, "", "touchWriteNodeFileOneWay failed"},
        {{"write-bt", "1", "2", "AA:BB:CC:DD:EE:FF"}, 0, "1\n", ""},
        {{"write-bt", "1", "2", over}, 1, "", "Bluetooth info of 4097 bytes"},
        {{"notify", "3", "palm", "-9223372036854775808", "1", "-2", "2147483647"}, 0, "1\n", ""},
        {{"notify", "4", "", "0", "0", "0", "0"}, 0, "2\n", ""},
        {{"--instance", "default", "initialize"}, 0, "6\n", ""},
        {{"--instance", "vendor.quelt.hardware.touch.IQueltTouch/default", "version"},
         0,
         "2\n",
         ""},
        {{"initialize", "--instance=other"}, 1, "", "IQueltTouch/other is not published in"},
    });

    // The two figures after an operation are its calls and its failures. For touchReadNodeFile
    // they are 8 and 2: eight read steps, two of them for (9, 9) before it was written. For
    // touchWriteNodeFile they are 5 and 1, the failure being the 4097-byte write. The last
    // initialize never reaches this service, so that count stays at 2.
    Outcome d = cli({"dump"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    for (const char* want : {
             "vendor.quelt.hardware.touch.IQueltTouch/default\n",
             "  store: memory\n",
             "  initialized: yes\n",
             "nodes (6):\n",
             "  (-2147483648, 2147483647) 4 bytes \"edge\"\n",
             "  (8, 8) 6 bytes \"--data\"\n",
             "  (9, 9) 0 bytes \"\"\n",
             "bt info (1 received, last 8 kept):\n  #1 (1, 2) \"AA:BB:CC:DD:EE:FF\"\n",
             "  #1 arg1=3 strValue=\"palm\" longValue=-9223372036854775808 intValue1=1 "
             "intValue2=-2 intValue3=2147483647\n",
             "  #2 arg1=4 strValue=\"\" longValue=0",
             "  initialize 2 0\n",
             "  isTouchNodeSupport 3 0\n",
             "  touchReadNodeFile 8 2\n",
             "  touchWriteNodeFile 5 1\n",
             "  touchWriteBtInfo 2 1\n",
             "  touchWriteNodeFileOneWay 2 1\n",
             "  touchNotifyClient 2 0\n",
         }) {
        // Most of the wanted pieces end in a newline, which pins the figure at the end of the
        // line: "touchReadNodeFile 8 2" alone would also match a count of 20.
        EXPECT_NE(d.out.find(want), std::string::npos) << "missing: " << want << "\n" << d.out;
    }
}

// A bad command line ends with status 2 and a hint to the help, whereas a failed call ends with 1.
// The numeric cases sit just outside the range, such as 2147483648 for an int32 and 86401 for the
// timeout. In "ok\xc3" two good bytes come before the broken one, so the message names byte 2.
TEST_F(CliTest, ArgumentErrorsCallNothing) {
    startService();
    const struct {
        std::vector<std::string> args;
        std::string errHas;
    } cases[] = {
        {{}, "no command given"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"--bogus", "version"}, "unknown option '--bogus'"},
        {{"--instance"}, "--instance needs a value"},
        {{"--instance", "", "version"}, "the instance name is empty"},
        {{"initialize", "1"}, "too many operands"},
        {{"version", "extra"}, "too many operands"},
        {{"read"}, "missing operands (2 needed, 0 given)"},
        {{"read", "1"}, "missing operands"},
        {{"read", "1", "2", "3"}, "too many operands"},
        {{"read", "x", "1"}, "ARG1: 'x' is not a decimal number"},
        {{"read", "1", "0x10"}, "ARG2: '0x10' is not a decimal number"},
        {{"read", "1.5", "0"}, "not a decimal number"},
        {{"read", "", "0"}, "ARG1: '' is not a decimal number"},
        {{"read", " 1", "0"}, "not a decimal number"},
        {{"read", "-", "0"}, "not a decimal number"},
        {{"read", "2147483648", "0"}, "ARG1: '2147483648' is out of range"},
        {{"supported", "0", "-2147483649"}, "ARG2: '-2147483649' is out of range"},
        {{"read", "99999999999999999999", "0"}, "out of range"},
        {{"write", "1", "2"}, "missing operands (3 needed, 2 given)"},
        {{"write", "1", "2", "data", "more"}, "too many operands"},
        {{"write-bt", "a", "2", "data"}, "ARG1: 'a' is not"},
        {{"write-oneway", "1", "b", "data"}, "ARG2: 'b' is not"},
        {{"write", "1", "2", "--data"}, "unknown option '--data'"},
        {{"notify", "1", "s", "1", "2", "3"}, "missing operands (6 needed, 5 given)"},
        {{"notify", "x", "s", "1", "2", "3", "4"}, "ARG1: 'x'"},
        {{"notify", "1", "s", "9223372036854775808", "2", "3", "4"},
         "LONG: '9223372036854775808' is out of range"},
        {{"notify", "1", "s", "1", "2147483648", "3", "4"}, "INT1: '2147483648' is out of range"},
        {{"notify", "1", "s", "1", "2", "three", "4"}, "INT2: 'three'"},
        {{"notify", "1", "s", "1", "2", "3", ""}, "INT3: ''"},
        {{"wait", "--timeout"}, "--timeout needs a value"},
        {{"wait", "--timeout", "-1"}, "--timeout: '-1' is out of range"},
        {{"wait", "--timeout=soon"}, "--timeout: 'soon' is not"},
        {{"read", "--timeout", "1", "1", "1", "1"}, "too many operands"},
        {{"--timeout", "x", "version"}, "--timeout: 'x' is not a decimal number"},
        {{"version", "--timeout=86401"}, "--timeout: '86401' is out of range"},
        {{"list", "extra"}, "too many operands"},
        {{"write", "1", "2", "@" + runDir_ + "/missing"},
         "DATA: cannot open " + runDir_ + "/missing: No such file or directory"},
        {{"write", "1", "2", "@" + runDir_}, "DATA: cannot read " + runDir_ + ": Is a directory"},
        {{"write", "1", "2", "\xff"}, "DATA is not UTF-8 text (byte 0 is not part of"},
        {{"write-bt", "1", "2", "ok\xc3"}, "DATA is not UTF-8 text (byte 2"},
        {{"write-oneway", "1", "2", "\xed\xa0\x80"}, "DATA is not UTF-8 text (byte 0"},
        {{"help", "bogus"}, "unknown command 'bogus'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        Outcome o = cli(c.args);
        EXPECT_EQ(o.exitCode, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("Try 'quelt-touch"), std::string::npos) << o.err;
    }

    // None of them reached the service.
    Outcome d = cli({"dump"});
    // The service is fresh and counts its calls, so "0 0" for each operation shows that no case
    // got through. The wait done by startService() is not among the counted operations.
    ASSERT_EQ(d.exitCode, 0) << d.err;
    for (const char* op :
         {"initialize", "isTouchNodeSupport", "touchReadNodeFile", "touchWriteNodeFile",
          "touchWriteBtInfo", "touchWriteNodeFileOneWay", "touchNotifyClient"}) {
        EXPECT_NE(d.out.find(std::string("  ") + op + " 0 0\n"), std::string::npos) << op << "\n"
                                                                                    << d.out;
    }
}

// No service is started and the runtime directory is empty, so a help option that tried to connect
// first would fail here. Help that was asked for goes to stdout with status 0, unlike the hint
// after a wrong command line.
TEST_F(CliTest, HelpIsPrintedWithoutAService) {
    const struct {
        std::vector<std::string> args;
        const char* outHas;
    } cases[] = {
        {{"--help"}, "usage: quelt-touch [--instance NAME] [--timeout SECONDS] COMMAND [ARGS...]"},
        {{"-h"}, "write-oneway ARG1 ARG2 DATA"},
        {{"read", "--help"},
         "usage: quelt-touch [--instance NAME] [--timeout SECONDS] read ARG1 ARG2"},
        {{"help", "write"}, "'@FILE' from FILE"},
        {{"list", "--help"}, "alive, stale"},
        {{"notify", "-h"}, "strValue STR, longValue LONG (int64)"},
        {{"help", "wait"}, "--timeout SECONDS"},
        {{"help"}, "exit status: 0 success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        Outcome o = cli(c.args);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_NE(o.out.find(c.outHas), std::string::npos) << o.out;
    }
}

// Walks through the rules that choose the runtime directory, in order of precedence:
// QUELT_BINDER_DIR, a fitting entry of RUNTIME_DIRECTORY, then the rule for root or, for others,
// XDG_RUNTIME_DIR and the fallback under /tmp. Each message has to name both the directory and the
// rule.
TEST_F(CliTest, NotPublishedSaysWhereItLookedAndCreatesNothing) {
    const std::string xdg = runDir_ + "/xdg";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    // Root has /run/quelt-binder where others have XDG_RUNTIME_DIR or the fallback; so has a
    // system unit, which this test is not.
    const bool root = geteuid() == 0;
    const char* invocation = getenv("INVOCATION_ID");
    // Copied before the variable is unset, because the pointer from getenv may not be valid
    // afterwards. Later the pointer is only compared with null, which tells a variable that was
    // set but empty from one that was not set.
    const std::string savedInvocation = invocation != nullptr ? invocation : "";
    unsetenv("INVOCATION_ID");
    const std::string fallback =
        root ? "/run/quelt-binder" : "/tmp/quelt-binder-" + std::to_string(geteuid());
    // The fallback lies outside the test's directory and may exist already on this machine; only
    // when it did not can the test demand that it is still absent at the end.
    const bool fallbackExisted = access(fallback.c_str(), F_OK) == 0;
    const std::string unitDir = runDir_ + "/unit/quelt-binder";
    // In the case with other entries, RUNTIME_DIRECTORY is a list separated by colons: the entry
    // ending in quelt-binder is picked from the middle and reported without its trailing slash.
    // "/run/other" alone has no such entry, so the choice falls to the next rule.
    const struct {
        const char* rule;
        const char* binderDir;  // under the test's directory ("": itself); null: unset
        const char* xdgDir;
        std::string unitDir;  // RUNTIME_DIRECTORY; empty: unset
        std::string lookedIn;
        std::string why;
    } cases[] = {
        {"variable", "missing", nullptr, "", runDir_ + "/missing", "chosen by QUELT_BINDER_DIR)"},
        {"variable, existing", "", nullptr, "", runDir_, "chosen by QUELT_BINDER_DIR)"},
        {"variable before the unit's", "", nullptr, unitDir, runDir_,
         "chosen by QUELT_BINDER_DIR)"},
        {"unit", nullptr, "xdg", unitDir, unitDir,
         "chosen by RUNTIME_DIRECTORY, as QUELT_BINDER_DIR is not set) nor in /run/quelt-binder"},
        {"unit, other entries", nullptr, "xdg", "/run/other:" + unitDir + "/:/run/x", unitDir,
         "chosen by RUNTIME_DIRECTORY"},
        {"xdg", nullptr, "xdg", "/run/other", root ? fallback : xdg + "/quelt-binder",
         root ? "chosen by the rule for root" : "chosen by XDG_RUNTIME_DIR"},
        {"fallback", nullptr, nullptr, "", fallback,
         root ? "chosen by the rule for root" : "chosen by the fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Each of the three variables is either set or unset in every round, since the environment
        // keeps what the previous case left in it.
        if (!c.unitDir.empty()) {
            setenv("RUNTIME_DIRECTORY", c.unitDir.c_str(), 1);
        } else {
            unsetenv("RUNTIME_DIRECTORY");
        }
        if (c.binderDir != nullptr) {
            const std::string dir = c.binderDir[0] ? runDir_ + "/" + c.binderDir : runDir_;
            setenv("QUELT_BINDER_DIR", dir.c_str(), 1);
        } else {
            unsetenv("QUELT_BINDER_DIR");
        }
        if (c.xdgDir != nullptr) {
            setenv("XDG_RUNTIME_DIR", (runDir_ + "/" + c.xdgDir).c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        // A wait with a timeout of 0 gives up at once, and must explain itself just as an ordinary
        // command does.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"version"}, {"wait", "--timeout", "0"}}) {
            SCOPED_TRACE(join(args));
            Outcome o = cli(args);
            EXPECT_EQ(o.exitCode, 1);
            EXPECT_EQ(o.out, "");
            for (const std::string& want :
                 {std::string("vendor.quelt.hardware.touch.IQueltTouch/default is not "
                              "published in ") +
                      c.lookedIn + " (" + c.why,
                  std::string("the service and its clients must see the same runtime "
                              "directory")}) {
                EXPECT_NE(o.err.find(want), std::string::npos) << want << "\n" << o.err;
            }
        }
    }
    // Looking did not make any of the directories.
    EXPECT_NE(access((runDir_ + "/missing").c_str(), F_OK), 0);
    // The directory "xdg" was made by the test; what must not appear is the quelt-binder directory
    // below it.
    EXPECT_NE(access((xdg + "/quelt-binder").c_str(), F_OK), 0);
    if (!fallbackExisted) {
        EXPECT_NE(access(fallback.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(unitDir.c_str(), F_OK), 0);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("RUNTIME_DIRECTORY");
    if (invocation != nullptr) setenv("INVOCATION_ID", savedInvocation.c_str(), 1);
}

// startService() gets the client's form of the name as its second argument, so the wait, the
// version call and the search for leftover files all go through that form, while the service is
// started with its own.
TEST_F(CliTest, BareAndFullInstanceNamesMeanTheSameServiceInBothTools) {
    const std::string full = "vendor.quelt.hardware.touch.IQueltTouch/a/b";
    const struct {
        std::string serviceName, clientName;
    } cases[] = {
        {"a/b", "a/b"},
        {"a/b", full},
        {full, "a/b"},
        {full, full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("service " + c.serviceName + ", client " + c.clientName);
        startService({"--instance", c.serviceName}, c.clientName);
        // Served under the full name once, not with the prefix doubled.
        EXPECT_EQ(
            access((runDir_ + "/vendor.quelt.hardware.touch.IQueltTouch%2Fa%2Fb.sock").c_str(),
                   F_OK),
            0);
        runSteps({{{"--instance", c.clientName, "version"}, 0, "2\n", ""}});
        // All four rounds use the same instance, so each service has to be gone before the next
        // can publish it.
        stopService();
    }
}

// Three signals, each with the default action and ignored at the start, make six runs. A service
// that found SIGTERM or SIGINT ignored must still stop on it; only an ignored SIGHUP stays
// ignored.
TEST_F(CliTest, ServiceWithdrawsAndExitsZeroOnTermIntAndHup) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // Ignored when the service starts, as a shell does for SIGINT in background jobs and
        // nohup for SIGHUP.
        for (bool ignoredAtStart : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + (ignoredAtStart ? ", ignored" : ""));
            // An ignored signal stays ignored across exec, so it is enough to set the action here,
            // in the test, before the service is spawned. It is put back right after the start so
            // that the test and the clients it runs later are not affected.
            std::signal(signal, ignoredAtStart ? SIG_IGN : SIG_DFL);
            startService();
            std::signal(signal, SIG_DFL);
            if (signal == SIGHUP && ignoredAtStart) {
                // What nohup asked for holds: the hangup passes, the service goes on.
                ASSERT_EQ(kill(service_, SIGHUP), 0);
                // An answer after the hangup shows that the service is still serving. It is then
                // ended with SIGTERM, so this round also checks a clean withdrawal.
                runSteps({{{"version"}, 0, "2\n", ""}});
                stopService(SIGTERM);
            } else {
                stopService(signal);
            }
            Outcome o = cli({"version"});
            EXPECT_EQ(o.exitCode, 1);
            EXPECT_NE(o.err.find("is not published"), std::string::npos) << o.err;
        }
    }
}

// The notification socket a service manager listens on, at a path or an abstract name.
class NotifySocket {
  public:
    // Binds a datagram socket, and ok() tells whether that worked. For an abstract name the
    // leading slash of `path` is replaced: "/tmp/u/notify" is bound as a zero byte followed by
    // "tmp/u/notify", and address() gives "@tmp/u/notify", the notation NOTIFY_SOCKET uses for it.
    NotifySocket(const std::string& path, bool abstract) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        if (abstract) {
            addr.sun_path[0] = '\0';
            address_ = "@" + path.substr(1);
        } else {
            // A path is passed with its terminating zero. An abstract name consists of exactly the
            // bytes counted, so one more would make it a different name that the service could not
            // find.
            length += 1;
            address_ = path;
        }
        bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
    }
    ~NotifySocket() { close(fd_); }
    bool ok() const { return fd_ >= 0 && bound_; }
    const std::string& address() const { return address_; }

    // The next notice, or "" when none came within kChildTimeout.
    std::string next() {
        pollfd p{fd_, POLLIN, 0};
        // kChildTimeout is in seconds and poll takes milliseconds, so this waits up to 60000.
        if (poll(&p, 1, static_cast<int>(kChildTimeout.count() * 1000)) != 1) return "";
        char notice[4096];
        // A datagram socket keeps messages apart: one recv returns one notice, even if a second is
        // already queued.
        const ssize_t n = recv(fd_, notice, sizeof notice, 0);
        return n > 0 ? std::string(notice, static_cast<size_t>(n)) : std::string();
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    std::string address_;
};

// The client run by account `uid` with exactly the supplementary groups `groups`.
Outcome runAs(uid_t uid, const std::vector<gid_t>& groups, const std::vector<std::string>& args) {
    int out = memfd_create("out", MFD_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: setgroups and the change of group need root's privileges, which
        // setresuid gives away for good. The number of the account also serves as its primary
        // group, so `groups` alone decides whether it belongs to the unit's group.
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            // _exit leaves without running the exit handlers or flushing the stdio buffers that
            // the fork copied from the test. The caller sees 120 when the identity could not be
            // changed and 121 when the client could not be executed.
            _exit(120);
        }
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(QUELT_TOUCH_CLI)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execve(QUELT_TOUCH_CLI, argv.data(), environ);
        _exit(121);
    }
    return collect(pid, out, err);
}

// The service is spawned directly and not through startService(), so service_ stays -1 and
// TearDown does nothing about it; the signal, the wait and the file checks are made here. Without
// root the test still covers the notices, the socket's mode and the store, but not other accounts.
TEST_F(CliTest, ServiceRunsAsItsUnitRunsItAndServesTheUnitsGroup) {
    const bool root = geteuid() == 0;
    // Accounts of the test's own: nothing needs to exist in the user database.
    constexpr uid_t kOtherAccount = 4242;
    constexpr gid_t kUnitGroup = 4343;
    if (root) {
        // Other accounts need search permission on this directory to get to the unit's directory
        // below it.
        ASSERT_EQ(chmod(runDir_.c_str(), 0755), 0);
    }
    int index = 0;
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract notify socket" : "notify socket at a path");
        // Each round has its own directory: the one before leaves its directories and possibly a
        // bound socket file behind, on which mkdir and bind would fail.
        const std::string unit = runDir_ + "/unit" + std::to_string(index++);
        const std::string runtime = unit + "/quelt-binder";
        const std::string state = unit + "/quelt-touch";
        ASSERT_EQ(mkdir(unit.c_str(), 0755), 0);
        // What RuntimeDirectoryMode=0750 and StateDirectory= make, the group the unit's.
        ASSERT_EQ(mkdir(runtime.c_str(), 0750), 0);
        // mkdir's mode is reduced by the umask, chmod's is not.
        ASSERT_EQ(chmod(runtime.c_str(), 0750), 0);
        if (root) {
            ASSERT_EQ(chown(runtime.c_str(), 0, kUnitGroup), 0);
        }
        ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
        // Bound before the service starts, so that the first notice has somewhere to go.
        NotifySocket manager(unit + "/notify", abstract);
        ASSERT_TRUE(manager.ok());

        // The environment the manager gives the unit's process, and nothing of the test's.
        unsetenv("QUELT_BINDER_DIR");
        setenv("RUNTIME_DIRECTORY", runtime.c_str(), 1);
        setenv("STATE_DIRECTORY", state.c_str(), 1);
        setenv("NOTIFY_SOCKET", manager.address().c_str(), 1);
        setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
        int serviceErr = memfd_create("unit-err", MFD_CLOEXEC);
        const pid_t service = spawn(QUELT_TOUCH_SERVICE, {"--store-dir", state}, -1, serviceErr);
        // The service got its own copy of these at the spawn. They are removed here so that the
        // clients run below do not pass for parts of the unit; those find the directory through
        // QUELT_BINDER_DIR instead.
        for (const char* name :
             {"RUNTIME_DIRECTORY", "STATE_DIRECTORY", "NOTIFY_SOCKET", "INVOCATION_ID"}) {
            unsetenv(name);
        }
        setenv("QUELT_BINDER_DIR", runtime.c_str(), 1);
        ASSERT_GT(service, 0);

        // Ready means published: the socket is there when the notice comes.
        const std::string ready = manager.next();
        // rfind with position 0 tests for a prefix, so further lines may follow READY=1 in the
        // notice.
        EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready << readFromStart(serviceErr);
        const std::string socketFile =
            runtime + "/vendor.quelt.hardware.touch.IQueltTouch%2Fdefault.sock";
        // Zeroed so that a failed stat leads to plain mismatches below and not to a comparison
        // with garbage.
        struct stat st {};
        EXPECT_EQ(stat(socketFile.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions. Mode 0660 is what lets
        // members of the unit's group connect.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        if (root) {
            EXPECT_EQ(st.st_gid, kUnitGroup);
        }
        runSteps({
            {{"write", "1", "2", "unit"}, 0, "4\n", ""},
            {{"read", "1", "2"}, 0, "unit\n", ""},
        });
        // The node for arguments 1 and 2 is kept as node_1_2 in the state directory, holding the
        // data without the newline that the client adds when it prints.
        std::ifstream node(state + "/node_1_2");
        std::stringstream content;
        content << node.rdbuf();
        EXPECT_EQ(content.str(), "unit");

        // The client runs from the build tree, which a checkout under a private directory
        // (mktemp -d) closes to other accounts; scripts/package.sh --apt makes the same
        // check against the installed packages.
        const bool reachable = root && runAs(kOtherAccount, {}, {"--version"}).exitCode == 0;
        if (root && !reachable) {
            std::cout << "clients of another account not checked: " << QUELT_TOUCH_CLI
                      << " is out of their reach\n";
        }
        if (reachable) {
            SCOPED_TRACE("clients of another account");
            // Both clients run as the same account and differ only in the supplementary group.
            // With it the client passes the directory of mode 0750 and may use the socket; without
            // it the client is stopped at the directory, which the message has to name.
            Outcome member = runAs(kOtherAccount, {kUnitGroup}, {"read", "1", "2"});
            EXPECT_EQ(member.exitCode, 0) << member.err;
            EXPECT_EQ(member.out, "unit\n");
            Outcome stranger = runAs(kOtherAccount, {}, {"read", "1", "2"});
            EXPECT_EQ(stranger.exitCode, 1);
            EXPECT_EQ(stranger.out, "");
            EXPECT_NE(stranger.err.find("cannot use runtime directory " + runtime +
                                        ": Permission denied"),
                      std::string::npos)
                << stranger.err;
        }

        // A hangup ends it as SIGTERM does, and the manager hears that it is stopping.
        ASSERT_EQ(kill(service, SIGHUP), 0);
        // The notice is awaited before the process is reaped. It is compared in full, unlike the
        // first one.
        EXPECT_EQ(manager.next(), "STOPPING=1");
        const int status = waitChild(service);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << readFromStart(serviceErr);
        EXPECT_NE(access(socketFile.c_str(), F_OK), 0);
        close(serviceErr);
    }
    setenv("QUELT_BINDER_DIR", runDir_.c_str(), 1);
}

TEST_F(CliTest, BothToolsPrintTheirVersions) {
    const struct {
        const char* tool;
        const char* name;
    } cases[] = {{QUELT_TOUCH_CLI, "quelt-touch"}, {QUELT_TOUCH_SERVICE, "quelt-touch-service"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.tool, {"--version"});
        EXPECT_EQ(o.exitCode, 0) << o.err;
        // The macro has to expand to a string literal, as it is joined with its neighbours before
        // anything is added at run time.
        EXPECT_EQ(o.out, std::string(c.name) + " " QUELT_PROJECT_VERSION
                                               " (vendor.quelt.hardware.touch.IQueltTouch "
                                               "version 2)\n");
        Outcome help = run(c.tool, {"--help"});
        EXPECT_NE(help.out.find("--version"), std::string::npos);
        // The line break is part of the expected text, so wrapping this help paragraph differently
        // fails the test.
        EXPECT_NE(help.out.find("is used\nas it is"), std::string::npos) << help.out;
    }
}

// Status 2 stands for a wrong command line, as with the client, and 1 for a well-formed one that
// the service cannot carry out.
TEST_F(CliTest, ServiceOptions) {
    Outcome o = run(QUELT_TOUCH_SERVICE, {"--help"});
    EXPECT_EQ(o.exitCode, 0);
    for (const char* want : {"--store-dir DIR", "touchWriteBtInfo", "touchNotifyClient",
                             "limited to 4096 bytes", "isTouchNodeSupport"}) {
        EXPECT_NE(o.out.find(want), std::string::npos) << want;
    }
    EXPECT_EQ(run(QUELT_TOUCH_SERVICE, {"--bogus"}).exitCode, 2);
    EXPECT_EQ(run(QUELT_TOUCH_SERVICE, {"--store-dir"}).exitCode, 2);
    EXPECT_EQ(run(QUELT_TOUCH_SERVICE, {"--instance", ""}).exitCode, 2);

    // Store directories the service will not use; it says why and exits before publishing.
    std::ofstream(runDir_ + "/not-a-dir") << "x";
    mkdir((runDir_ + "/shared").c_str(), 0700);
    // Set with chmod because the umask could take the group's write bit away from mkdir, and that
    // bit is what the refusal is about.
    chmod((runDir_ + "/shared").c_str(), 0775);
    mkdir((runDir_ + "/real").c_str(), 0700);
    // The target is relative and resolves beside the link. It leads to a directory of mode 0700,
    // so being a link is the only thing left to refuse.
    symlink("real", (runDir_ + "/link").c_str());
    const struct {
        const char* dir;
        const char* before;  // the message is before, the directory, after
        const char* after;
    } refused[] = {
        {"not-a-dir", "cannot use store directory ", ": Not a directory\n"},
        {"shared", "refusing store directory ", ": it is writable by other users (owner uid "},
        {"link", "refusing store directory ", ": it is a symbolic link. Use a directory of"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.dir);
        const std::string dir = runDir_ + "/" + c.dir;
        o = run(QUELT_TOUCH_SERVICE, {"--store-dir", dir});
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_NE(o.err.find(std::string("quelt-touch-service: ") + c.before + dir + c.after),
                  std::string::npos)
            << o.err;
        // The service must give up before it announces that it is serving.
        EXPECT_EQ(o.err.find("serving"), std::string::npos) << o.err;
    }
}

TEST_F(CliTest, WaitReturnsOnceTheServiceIsPublished) {
    int out = memfd_create("wait-out", MFD_CLOEXEC);
    // Started before the service so that it normally has something to wait for. It passes as well
    // if the service happens to be published first. Both streams share one memory file, which a
    // failure message then shows whole.
    pid_t waiter = spawn(QUELT_TOUCH_CLI, {"wait"}, out, out);
    ASSERT_GT(waiter, 0);
    startService();
    int status = waitChild(waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFromStart(out);
    close(out);
}

// The refused process must leave the instance to the first one; the version call afterwards would
// fail if it had taken or removed the socket on its way out.
TEST_F(CliTest, SecondServiceOnTheSameInstanceIsRefused) {
    startService();
    Outcome o = run(QUELT_TOUCH_SERVICE, {});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.err.find("cannot publish vendor.quelt.hardware.touch.IQueltTouch/default: "
                         "EX_ILLEGAL_STATE (-5)"),
              std::string::npos)
        << o.err;
    runSteps({{{"version"}, 0, "2\n", ""}});
}

// The store directory is not made beforehand. Unlike the store in memory, which starts with three
// nodes, this one starts with none, so initialize prints 0 and (0, 0) cannot be read.
TEST_F(CliTest, FileStoreKeepsNodesAcrossRestarts) {
    const std::string store = runDir_ + "/nodes";
    startService({"--store-dir", store, "--instance", "files"}, "files");
    runSteps({
        {{"--instance", "files", "initialize"}, 0, "0\n", ""},
        {{"--instance", "files", "read", "0", "0"}, 1, "", "no touch node (0, 0)"},
        {{"--instance", "files", "write", "-5", "-2147483648", "persisted"}, 0, "9\n", ""},
    });
    // Read while the service is still running: the data has to be in the file by the time the
    // write is answered, not only after a clean stop.
    std::ifstream in(store + "/node_-5_-2147483648");
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "persisted");

    stopService();
    // The same options again, this time written with '=' and in the other order, so both spellings
    // are covered.
    startService({"--instance=files", "--store-dir=" + store}, "files");
    runSteps({
        {{"--instance", "files", "read", "-5", "-2147483648"}, 0, "persisted\n", ""},
        {{"--instance", "files", "supported", "-5", "-2147483648"}, 0, "1\n", ""},
    });
    Outcome d = cli({"--instance", "files", "dump"});
    EXPECT_NE(d.out.find("  store: files in " + store + "\n"), std::string::npos) << d.out;
}

TEST_F(CliTest, DataComesFromStdinOrAFileByteForByte) {
    startService();
    // The length is needed because the literal would otherwise end at its first zero byte. The
    // data ends in a zero byte, so reading it back prints one more newline; in CommandTable
    // "again\n" already ends in one and gets none.
    const std::string withNul("a\0b\n\0", 5);
    const std::string full(4096, '\0');
    const std::string big(200 * 1024, 'x');
    const std::string nulFile = runDir_ + "/nul";
    const std::string bigFile = runDir_ + "/big";
    // The stream is a temporary that is closed at the end of the statement, so the content is
    // complete before a client opens the file.
    std::ofstream(nulFile, std::ios::binary) << full;
    std::ofstream(bigFile, std::ios::binary) << big;
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string out;
        std::string errHas;  // empty: stderr must be empty
    } cases[] = {
        {"stdin, NUL bytes kept", {"write", "1", "1", "-"}, withNul, 0, "5\n", ""},
        {"read back", {"read", "1", "1"}, "", 0, withNul + "\n", ""},
        {"empty stdin", {"write-oneway", "1", "1", "-"}, "", 0, "", ""},
        {"read back empty", {"read", "1", "1"}, "", 0, "\n", ""},
        {"a file at the service's limit", {"write", "1", "2", "@" + nulFile}, "", 0, "4096\n", ""},
        {"read back the file", {"read", "1", "2"}, "", 0, full + "\n", ""},
        {"bluetooth info from stdin", {"write-bt", "1", "2", "-"}, "AA:BB", 0, "1\n", ""},
        // Beyond the argument list's limit, it reaches the service, which refuses it.
        {"200 KB from a file",
         {"write", "1", "3", "@" + bigFile},
         "",
         1,
         "",
         "over the limit of 4096 bytes"},
        {"'--' keeps '-' a name of stdin", {"write", "1", "4", "--", "-"}, "dash", 0, "4\n", ""},
        {"any other text is itself", {"write", "1", "5", "a-@b"}, "", 0, "4\n", ""},
    };
    // The cases run in order on one service, and each one that reads back depends on the write
    // before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = cliWith(c.args, c.input, false);
        EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
        EXPECT_EQ(o.out, c.out);
        if (c.errHas.empty()) {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
        }
    }
}

// A socket file nobody listens on any more, as a killed service leaves it.
void leaveStaleSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Closing a bound socket does not remove its file, so the name stays behind while connections
    // to it are refused.
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
}

// An empty directory gives no output and status 0, so having nothing to list is not an error.
// After that the instances come sorted by name, the stale ones with "-" where a live one shows its
// pid.
TEST_F(CliTest, ListShowsEveryInstanceAliveOrStale) {
    runSteps({{{"list"}, 0, "", ""}});
    startService();
    leaveStaleSocket(runDir_ + "/vendor.quelt.hardware.touch.IQueltTouch%2Fgone.sock");
    // The escaped slash is decoded in the listing but the escaped line break is not; otherwise
    // this one instance would take up two lines.
    leaveStaleSocket(runDir_ + "/other.interface%2Fline%0Abreak.sock");
    const std::string pid = std::to_string(service_);
    runSteps(
        {{{"list"},
          0,
          "other.interface/line%0Abreak\t-\tstale\t" + runDir_ + "\n" +
              "vendor.quelt.hardware.touch.IQueltTouch/default\t" + pid + "\talive\t" + runDir_ +
              "\n" + "vendor.quelt.hardware.touch.IQueltTouch/gone\t-\tstale\t" + runDir_ + "\n",
          ""}});
    // A stopped service is still there: its socket accepts.
    ASSERT_EQ(kill(service_, SIGSTOP), 0);
    Outcome o = cli({"--timeout", "5", "list"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("IQueltTouch/default\t" + pid + "\talive\t"), std::string::npos) << o.out;
    // Has to happen before TearDown: a stopped service would not act on SIGTERM until continued,
    // and would be killed as hung after a minute.
    ASSERT_EQ(kill(service_, SIGCONT), 0);
}

// Each case provokes one failure and wants status 1, an empty stdout and exactly one line on
// stderr. The settings are applied before the client runs and undone straight after it, ahead of
// the checks, so one failed case does not spoil the next.
TEST_F(CliTest, EveryFailureIsOneLineNamingItsCause) {
    startService();
    const std::string open = runDir_ + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // Uses chmod so that the umask cannot remove the write bits that cause the refusal.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string refused = "quelt-touch: directory refused: runtime directory " + open +
                                ": it is writable by other users (owner uid ";
    enum Setting { kAsStarted, kStopped, kRefusedDir };
    const struct {
        const char* name;
        Setting setting;
        std::vector<std::string> args;
        bool fullDisk;
        std::string errStart;  // stderr is one line, starting with this
    } cases[] = {
        {"read to a full disk",
         kAsStarted,
         {"read", "0", "0"},
         true,
         "quelt-touch: write error: No space left on device"},
        {"version to a full disk", kAsStarted, {"version"}, true, "quelt-touch: write error: "},
        {"list to a full disk", kAsStarted, {"list"}, true, "quelt-touch: write error: "},
        {"dump to a full disk",
         kAsStarted,
         {"dump"},
         true,
         "quelt-touch: write error: No space left on device"},
        {"help to a full disk", kAsStarted, {"--help"}, true, "quelt-touch: write error: "},
        {"a stopped service",
         kStopped,
         {"--timeout", "1", "version"},
         false,
         "quelt-touch: getInterfaceVersion: no answer within 1 s: the service is stopped or not "
         "answering"},
        {"a stopped service, the option last",
         kStopped,
         {"read", "0", "0", "--timeout=1"},
         false,
         "quelt-touch: touchReadNodeFile: no answer within 1 s: the service is stopped"},
        {"a refused directory", kRefusedDir, {"version"}, false, refused},
        {"a refused directory, wait", kRefusedDir, {"wait", "--timeout", "0"}, false, refused},
        {"a refused directory, list", kRefusedDir, {"list"}, false, refused},
        {"not published",
         kAsStarted,
         {"--instance", "none", "version"},
         false,
         "quelt-touch: vendor.quelt.hardware.touch.IQueltTouch/none is not published in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting == kStopped) {
            ASSERT_EQ(kill(service_, SIGSTOP), 0);
        }
        if (c.setting == kRefusedDir) {
            setenv("QUELT_BINDER_DIR", open.c_str(), 1);
        }
        // The timeout of 1 second in the stopped cases belongs to the client, so these cases end
        // by themselves long before kChildTimeout.
        Outcome o = cliWith(c.args, "", c.fullDisk);
        if (c.setting == kStopped) {
            ASSERT_EQ(kill(service_, SIGCONT), 0);
        }
        setenv("QUELT_BINDER_DIR", runDir_.c_str(), 1);
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind(c.errStart, 0), 0u) << o.err;
        // Counting newlines catches a second message as well as a missing line end, neither of
        // which the prefix check would notice.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    // The service took no harm from a client that gave up on it.
    runSteps({{{"version"}, 0, "2\n", ""}});
}

// How many sockets are bound in `dir`: a service's listener, and one more for each connection
// that it has not accepted yet. The kernel names them by the path they were bound to.
size_t socketsIn(const std::string& dir) {
    std::ifstream table("/proc/net/unix");
    size_t n = 0;
    for (std::string line; std::getline(table, line);) {
        // The space in front keeps `dir` from matching as the tail of a longer path, and the slash
        // behind it from matching a directory whose name merely begins the same way.
        if (line.find(" " + dir + "/") != std::string::npos) ++n;
    }
    return n;
}

TEST_F(CliTest, AServiceKilledDuringTheLookupOrTheCallIsSaidToHaveDied) {
    // During the lookup: stopped, the service leaves the client's connection unanswered.
    startService();
    const std::string socketFile =
        runDir_ + "/vendor.quelt.hardware.touch.IQueltTouch%2Fdefault.sock";
    ASSERT_EQ(kill(service_, SIGSTOP), 0);
    int err = memfd_create("err", MFD_CLOEXEC);
    pid_t client = spawn(QUELT_TOUCH_CLI, {"version"}, -1, err);
    ASSERT_GT(client, 0);
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    // Two sockets mean the listener and the client's connection that the stopped service has not
    // accepted. Killing the service before that point would give the client a different failure: a
    // socket that refuses it.
    while (socketsIn(runDir_) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(kill(service_, SIGKILL), 0);
    waitChild(service_);
    // The service was reaped above and did not exit cleanly, so TearDown must not judge it.
    service_ = -1;
    int status = waitChild(client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(readFromStart(err),
              "quelt-touch: vendor.quelt.hardware.touch.IQueltTouch/default: the service died "
              "during the lookup\n");
    close(err);
    // A killed service leaves its files behind. They are removed by hand so that the second half
    // starts from an empty runtime directory.
    unlink(socketFile.c_str());
    unlink((runDir_ + "/vendor.quelt.hardware.touch.IQueltTouch%2Fdefault.lock").c_str());

    // During the call: a dump larger than the pipe it goes to holds the call open.
    const std::string store = runDir_ + "/nodes";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    // More than the client's own pipe and the test's hold together.
    for (int i = 0; i < 1500; ++i) {
        std::ofstream(store + "/node_0_" + std::to_string(i)) << std::string(64, 'x');
    }
    startService({"--store-dir", store});
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    // The kernel may round the size up, for instance to a whole page, and returns what it granted.
    // The wait below compares with that figure and not with 4096.
    const int room = fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(room, 0);
    err = memfd_create("err", MFD_CLOEXEC);
    client = spawn(QUELT_TOUCH_CLI, {"dump"}, pipeFds[1], err);
    ASSERT_GT(client, 0);
    // While the test held a writing end itself, the loop that drains the pipe would never see its
    // end.
    close(pipeFds[1]);
    int queued = 0;
    // Once the pipe is full the client can write no further, so the dump is still under way. The
    // time limit is the first deadline moved on by another kChildTimeout.
    while ((ioctl(pipeFds[0], FIONREAD, &queued) != 0 || queued < room) &&
           std::chrono::steady_clock::now() < deadline + kChildTimeout) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(queued, room);
    // Killed while the pipe is still full; draining it first could let the dump run to its end.
    ASSERT_EQ(kill(service_, SIGKILL), 0);
    waitChild(service_);
    service_ = -1;
    char drained[4096];
    // Reading on until the end releases the client from its blocked write, so that it can notice
    // the death and exit. Without this, waitChild() would find it hung.
    while (read(pipeFds[0], drained, sizeof drained) > 0) {
    }
    status = waitChild(client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(readFromStart(err), "quelt-touch: dump failed: the service died during the call\n");
    close(err);
    close(pipeFds[0]);
}

}  // namespace
