/*
 * Runs a service in a child process and makes calls on it from a test. PrivateRuntimeDir must set
 * QUELT_BINDER_DIR before a ServiceProcess is built, because the child gets a copy of environ as
 * it stands when spawned. serve() starts the child and waits for its probe binder, and the call
 * helpers then go through callProbe(). The /proc readers and eventually() let tests watch the
 * child's descriptors and memory.
 */
#include "ipc_test_support.h"

#include <android/binder_parcel_utils.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

extern char** environ;

namespace ipc_test {

PrivateRuntimeDir::PrivateRuntimeDir() : dir_("quelt-ipc-test") {
    EXPECT_TRUE(dir_.ok());
    // The old value is copied because the setenv below may invalidate getenv's pointer. hadSaved_
    // tells an unset variable from one set to an empty string.
    if (const char* old = getenv("QUELT_BINDER_DIR")) {
        saved_ = old;
        hadSaved_ = true;
    }
    setenv("QUELT_BINDER_DIR", dir_.path().c_str(), 1);
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
    if (hadSaved_) {
        setenv("QUELT_BINDER_DIR", saved_.c_str(), 1);
    } else {
        unsetenv("QUELT_BINDER_DIR");
    }
    if (dir_.ok() && !quelt_test::removeTree(dir_.path()))
        ADD_FAILURE() << "cannot remove " << dir_.path();
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& args) {
    std::vector<std::string> all{QUELT_IPC_TEST_SERVER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must not change or go away before
    // posix_spawn returns.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns the error number rather than setting errno. With pid_ at -1, kill(),
    // wait() and the destructor leave the process alone.
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
        pid_ = -1;
    }
}

ServiceProcess::~ServiceProcess() {
    if (pid_ <= 0) return;
    // A service that ended by itself crashed, or its sanitizer stopped it.
    int status = 0;
    // WNOHANG gives 0 while the child still runs. A match has already reaped it, so the pid may be
    // reused and must not be signalled.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ADD_FAILURE() << "service " << pid_ << " ended on its own, wait status " << status;
        pid_ = -1;
        return;
    }
    kill();
}

// Blocks until the child ends, so a signal that the child survives would hang here.
void ServiceProcess::kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    wait();
}

int ServiceProcess::wait() {
    int status = 0;
    if (pid_ > 0) {
        // A signal may interrupt the wait, which is then repeated. Once pid_ is cleared, a second
        // wait() returns 0 at once.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    return status;
}

const AIBinder_Class* probeClass() {
    static const AIBinder_Class* const clazz =
        AIBinder_Class_define(probe::kDescriptor, nullptr, nullptr, neverCalled);
    return clazz;
}

ndk::SpAIBinder waitForProbe() {
    ndk::SpAIBinder binder(AServiceManager_waitForService(probe::kInstance));
    EXPECT_NE(binder.get(), nullptr);
    if (binder.get() != nullptr) {
        EXPECT_TRUE(AIBinder_associateClass(binder.get(), probeClass()));
    }
    return binder;
}

binder_status_t callProbe(AIBinder* binder, transaction_code_t code,
                          const std::function<void(AParcel*)>& write, ndk::ScopedAParcel* reply,
                          binder_flags_t flags) {
    return probe::call(
        binder, code,
        [&](AParcel* in) -> binder_status_t {
            // A failure inside `write` does not stop the call: the status returned here is
            // STATUS_OK regardless.
            if (write) write(in);
            return STATUS_OK;
        },
        reply, flags);
}

// A failed call, an unreadable reply and an answer of -1 all look the same to the caller.
int32_t probeInt(AIBinder* binder, transaction_code_t code) {
    ndk::ScopedAParcel reply;
    int32_t value = -1;
    if (callProbe(binder, code, nullptr, &reply) != STATUS_OK) return -1;
    if (AParcel_readInt32(reply.get(), &value) != STATUS_OK) return -1;
    return value;
}

// Resident set of process `pid` in bytes; -1 when it cannot be read.
long residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // strtol skips the padding and stops at the unit: "VmRSS:  2048 kB" gives 2048 * 1024 =
        // 2097152.
        if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return -1;
}

int openFdCount(pid_t pid) {
    const std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - (pid == 0 ? 1 : 0);  // our own listing descriptor
}

int settledFdCount(pid_t pid) {
    int count = -1;
    // Each round compares two counts taken 100 ms apart. If the process is gone both are -1, which
    // counts as settled; on timeout the last count is returned.
    eventually([&] {
        const int before = openFdCount(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        count = openFdCount(pid);
        return count == before;
    });
    return count;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    // The deadline is checked only after a failed try, so `done` runs at least once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ProbeServiceTest::serve(const std::vector<std::string>& args) {
    service_ = std::make_unique<ServiceProcess>(args);
    probe_ = waitForProbe();
    // This ends serve() only; the calling test goes on unless it checks for a fatal failure.
    ASSERT_NE(probe_.get(), nullptr);
}

binder_status_t ProbeServiceTest::echo(AIBinder* binder, int32_t value, const std::string& text,
                                       int32_t* gotValue, std::string* gotText) {
    ndk::ScopedAParcel reply;
    const binder_status_t st = callProbe(
        binder, probe::kEcho,
        [&](AParcel* in) {
            // ASSERT_EQ leaves only this lambda, so the transaction is still sent after a failed
            // write.
            ASSERT_EQ(AParcel_writeInt32(in, value), STATUS_OK);
            ASSERT_EQ(ndk::AParcel_writeData(in, text), STATUS_OK);
        },
        &reply);
    if (st != STATUS_OK) return st;
    EXPECT_EQ(AParcel_readInt32(reply.get(), gotValue), STATUS_OK);
    EXPECT_EQ(ndk::AParcel_readData(reply.get(), gotText), STATUS_OK);
    return st;
}

void ProbeServiceTest::expectEchoWorks(AIBinder* binder) {
    int32_t value = 0;
    std::string text;
    ASSERT_EQ(echo(binder, 12345, "still serving", &value, &text), STATUS_OK);
    EXPECT_EQ(value, 12345);
    EXPECT_EQ(text, "still serving");
}

void ProbeServiceTest::expectCallerIsThisProcess(AIBinder* binder) {
    ndk::ScopedAParcel reply;
    ASSERT_EQ(callProbe(binder, probe::kIdentity, nullptr, &reply), STATUS_OK);
    int32_t uid = -1;
    int32_t pid = -1;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &uid), STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(reply.get(), &pid), STATUS_OK);
    EXPECT_EQ(static_cast<uid_t>(uid), getuid());
    EXPECT_EQ(pid, getpid());
}

std::string ProbeServiceTest::readDump(AIBinder* binder, const char** args, uint32_t count) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    EXPECT_EQ(AIBinder_dump(binder, fds[1], args, count), STATUS_OK);
    // read() reports the end only when no write end is open, so ours must be closed before the
    // loop.
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return text;
}

}  // namespace ipc_test
