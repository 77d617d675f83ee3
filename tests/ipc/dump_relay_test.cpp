// The dump relay against real targets: pipes, sockets, files and devices, readers that are
// slow, absent or gone, clients that hang up, and a process out of descriptors.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/dump_relay.h"
#include "ipc/limits.h"
#include "ipc/socket_io.h"

using namespace binder_host::ipc;
using namespace std::chrono_literals;

namespace {

// Long enough that a relay that returns before it is up gave up for another reason.
constexpr std::chrono::milliseconds kNoLimit = 60s;

int openFdCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // The directory's own descriptor.
}

// Bytes that show a lost, repeated or reordered piece wherever it happened.
std::string pattern(size_t size) {
    std::string out(size, '\0');
    uint32_t x = 12345;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Writes `data` in pieces of `piece` bytes, stopping at the first failed write as a dump
// callback should. The errno of that failure, or 0.
int writeInPieces(int fd, const std::string& data, size_t piece) {
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = write(fd, data.data() + at, std::min(piece, data.size() - at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        at += static_cast<size_t>(n);
    }
    return 0;
}

// Writes until a write fails; the errno of that failure.
int writeUntilFailure(int fd) {
    const std::string chunk(4096, 'x');
    for (;;) {
        if (write(fd, chunk.data(), chunk.size()) < 0 && errno != EINTR) return errno;
    }
}

// Reads `fd` to its end on a thread of its own, after an optional pause.
class Drain {
  public:
    explicit Drain(int fd, std::chrono::milliseconds pause = 0ms)
        : thread_([this, fd, pause] {
              std::this_thread::sleep_for(pause);
              char buf[8192];
              for (;;) {
                  const ssize_t n = read(fd, buf, sizeof buf);
                  if (n > 0) {
                      got_.append(buf, static_cast<size_t>(n));
                  } else if (n == 0 || errno != EINTR) {
                      return;
                  }
              }
          }) {}
    ~Drain() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the end; call once the writing end is closed.
    const std::string& wait() {
        thread_.join();
        return got_;
    }

  private:
    std::string got_;
    std::thread thread_;
};

bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipeBlocked() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// Every test must leave the process with the descriptors it began with.
class DumpRelayTest : public testing::Test {
  protected:
    void SetUp() override { fdsBefore_ = openFdCount(); }
    void TearDown() override { EXPECT_EQ(openFdCount(), fdsBefore_) << "descriptor leaked"; }

  private:
    int fdsBefore_ = 0;
};

enum class Target { kPipe, kSocket, kFile };

TEST_F(DumpRelayTest, EverythingWrittenArrivesInOrder) {
    struct Case {
        const char* name;
        Target target;
        size_t size;
        size_t piece;
        std::chrono::milliseconds readerPause;
        binder_status_t returns;
        bool keepsCopy;  // The callback breaks the rule and keeps a copy of its descriptor.
    };
    const Case cases[] = {
        {"pipe, several MiB", Target::kPipe, 3u << 20, 7000, 0ms, STATUS_OK, false},
        {"pipe read late: left in the relay's pipe when the callback returns", Target::kPipe, 40000,
         40000, 100ms, STATUS_OK, false},
        {"socket, several MiB", Target::kSocket, 3u << 20, 65536, 0ms, STATUS_BAD_VALUE, false},
        {"regular file, several MiB", Target::kFile, 3u << 20, 100000, 0ms, STATUS_OK, false},
        {"nothing written", Target::kPipe, 0, 1, 0ms, STATUS_OK, false},
        {"callback keeps a copy", Target::kPipe, 10000, 1000, 0ms, STATUS_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = pattern(c.size);
        const std::string header = "dump of 3 args\n";
        UniqueFd targetFd;
        UniqueFd readFd;
        if (c.target == Target::kFile) {
            targetFd.reset(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            ASSERT_TRUE(targetFd.ok()) << strerror(errno);
        } else {
            int ends[2];
            ASSERT_EQ(c.target == Target::kPipe
                          ? pipe2(ends, O_CLOEXEC)
                          : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends),
                      0);
            // Either way ends[1] is writable and ends[0] readable.
            readFd.reset(ends[0]);
            targetFd.reset(ends[1]);
        }
        std::optional<Drain> drain;
        if (readFd.ok()) drain.emplace(readFd.get(), c.readerPause);
        UniqueFd copy;
        int writeError = -1;
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        const DumpEnd end = runDumpRelayed(
            targetFd.get(), -1, kNoLimit,
            [&](int fd) {
                if (c.keepsCopy) copy.reset(dup(fd));
                dprintf(fd, "dump of %d args\n", 3);
                writeError = writeInPieces(fd, data, c.piece);
                return c.returns;
            },
            &status);
        EXPECT_EQ(end, DumpEnd::kComplete);
        EXPECT_EQ(status, c.returns);
        EXPECT_EQ(writeError, 0);
        std::string got;
        if (c.target == Target::kFile) {
            got.resize(header.size() + data.size() + 1);
            const ssize_t n = pread(targetFd.get(), got.data(), got.size(), 0);
            ASSERT_GE(n, 0);
            got.resize(static_cast<size_t>(n));
        } else {
            targetFd.reset();
            got = drain->wait();
        }
        ASSERT_EQ(got.size(), header.size() + data.size());
        EXPECT_EQ(got.substr(0, header.size()), header);
        EXPECT_TRUE(got.compare(header.size(), std::string::npos, data) == 0)
            << "bytes lost, repeated or out of order";
    }
}

// The relay's own writes must never block on a target whose reader stopped: the call comes
// back at the limit, and the callback's writes then fail without a signal.
TEST_F(DumpRelayTest, TargetNobodyReadsEndsAtTheLimit) {
    for (const Target target : {Target::kPipe, Target::kSocket}) {
        SCOPED_TRACE(target == Target::kPipe ? "pipe" : "socket");
        int ends[2];
        ASSERT_EQ(target == Target::kPipe
                      ? pipe2(ends, O_CLOEXEC)
                      : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends),
                  0);
        UniqueFd readFd(ends[0]);
        UniqueFd targetFd(ends[1]);
        if (target == Target::kPipe) {
            // A few bytes already there put the pipe's free room out of step with the relay's
            // pieces, so a relay that wrote more than poll() promised room for would block.
            ASSERT_EQ(write(targetFd.get(), "pre", 3), 3);
        } else {
            // Smaller than one piece of the relay: a send that waited for all of it would
            // never return.
            const int bytes = 16 * 1024;
            ASSERT_EQ(setsockopt(targetFd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
        }
        int writeError = 0;
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        const DumpEnd end = runDumpRelayed(
            targetFd.get(), -1, 200ms,
            [&](int fd) {
                writeError = writeUntilFailure(fd);
                return STATUS_OK;
            },
            &status);
        EXPECT_EQ(end, DumpEnd::kTimedOut);
        EXPECT_EQ(status, STATUS_OK);
        EXPECT_EQ(writeError, EPIPE);
        EXPECT_FALSE(sigpipePending());
        EXPECT_FALSE(sigpipeBlocked());
        // The target was filled, but its description was left as the client made it.
        EXPECT_EQ(fcntl(targetFd.get(), F_GETFL) & O_NONBLOCK, 0);
    }
}

TEST_F(DumpRelayTest, ClientHangingUpEndsTheDump) {
    struct Case {
        const char* name;
        void (*hangUp)(UniqueFd* client);
    };
    const Case cases[] = {
        {"closes its connection", [](UniqueFd* client) { client->reset(); }},
        {"shuts both sides", [](UniqueFd* client) { shutdown(client->get(), SHUT_RDWR); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int conn[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, conn), 0);
        UniqueFd served(conn[0]);
        UniqueFd client(conn[1]);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        UniqueFd readFd(ends[0]);
        UniqueFd targetFd(ends[1]);
        // Read throughout, so that only the hang-up can end a callback that never stops.
        Drain drain(readFd.get());
        int writeError = 0;
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        const DumpEnd end = runDumpRelayed(
            targetFd.get(), served.get(), kNoLimit,
            [&](int fd) {
                c.hangUp(&client);
                writeError = writeUntilFailure(fd);
                return STATUS_OK;
            },
            &status);
        EXPECT_EQ(end, DumpEnd::kPeerClosed);
        EXPECT_EQ(writeError, EPIPE);
        EXPECT_FALSE(sigpipePending());
        targetFd.reset();
        drain.wait();
    }
}

// SIGPIPE is left at its default here, so a write that raised it would end the test run.
TEST_F(DumpRelayTest, TargetThatCannotTakeTheBytesFailsWithoutASignal) {
    struct Case {
        const char* name;
        Target target;  // kFile stands for a device whose writes fail.
    };
    const Case cases[] = {
        {"pipe whose reader closed", Target::kPipe},
        {"socket whose peer closed", Target::kSocket},
        {"device that is always full", Target::kFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd targetFd;
        if (c.target == Target::kFile) {
            targetFd.reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(targetFd.ok()) << strerror(errno);
        } else {
            int ends[2];
            ASSERT_EQ(c.target == Target::kPipe
                          ? pipe2(ends, O_CLOEXEC)
                          : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends),
                      0);
            close(ends[0]);
            targetFd.reset(ends[1]);
        }
        const std::string data = pattern(1u << 20);
        int writeError = 0;
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        const DumpEnd end = runDumpRelayed(
            targetFd.get(), -1, kNoLimit,
            [&](int fd) {
                writeError = writeInPieces(fd, data, 4096);
                return writeError == 0 ? STATUS_OK : STATUS_FAILED_TRANSACTION;
            },
            &status);
        EXPECT_EQ(end, DumpEnd::kTargetFailed);
        EXPECT_EQ(writeError, EPIPE);
        EXPECT_EQ(status, STATUS_FAILED_TRANSACTION);
        EXPECT_FALSE(sigpipePending());
        EXPECT_FALSE(sigpipeBlocked());
    }
}

TEST_F(DumpRelayTest, ClosedTargetIsRefusedBeforeTheCallbackRuns) {
    bool ran = false;
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    for (const int target : {-1, 1 << 20}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(runDumpRelayed(
                      target, -1, kNoLimit,
                      [&](int) {
                          ran = true;
                          return STATUS_OK;
                      },
                      &status),
                  DumpEnd::kTargetFailed);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(status, STATUS_UNKNOWN_ERROR);
}

TEST_F(DumpRelayTest, SecondDumpIsRefusedWhileOneRuns) {
    UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(devNull.ok());
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<DumpEnd> first = std::async(std::launch::async, [&] {
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        return runDumpRelayed(
            devNull.get(), -1, kNoLimit,
            [&](int) {
                started.set_value();
                released.wait();
                return STATUS_OK;
            },
            &status);
    });
    started.get_future().wait();

    bool ran = false;
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    const auto second = [&] {
        return runDumpRelayed(
            devNull.get(), -1, kNoLimit,
            [&](int) {
                ran = true;
                return STATUS_OK;
            },
            &status);
    };
    EXPECT_EQ(second(), DumpEnd::kBusy);
    EXPECT_FALSE(ran);
    EXPECT_EQ(status, STATUS_UNKNOWN_ERROR);

    release.set_value();
    EXPECT_EQ(first.get(), DumpEnd::kComplete);
    EXPECT_EQ(second(), DumpEnd::kComplete);
    EXPECT_TRUE(ran);
}

// Leaves exactly `free` descriptors to be had, for as long as it lives.
class DescriptorsLeft {
  public:
    explicit DescriptorsLeft(int free) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0) highest = fd;
        }
        rlimit lower = saved_;
        lower.rlim_cur = static_cast<rlim_t>(highest) + 16;
        setrlimit(RLIMIT_NOFILE, &lower);
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            taken_.push_back(fd);
        }
        for (int i = 0; i < free && !taken_.empty(); ++i) {
            close(taken_.back());
            taken_.pop_back();
        }
    }
    ~DescriptorsLeft() {
        for (const int fd : taken_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_;
    std::vector<int> taken_;
};

// The relay needs three descriptors; with fewer, whatever it got is given back.
TEST_F(DumpRelayTest, TooFewDescriptorsRefusesTheDump) {
    UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(devNull.ok());
    for (const int free : {0, 1, 2, 3}) {
        SCOPED_TRACE(free);
        bool ran = false;
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        DumpEnd end;
        {
            DescriptorsLeft left(free);
            end = runDumpRelayed(
                devNull.get(), -1, kNoLimit,
                [&](int) {
                    ran = true;
                    return STATUS_OK;
                },
                &status);
        }
        if (free < 3) {
            EXPECT_EQ(end, DumpEnd::kNoResources);
            EXPECT_FALSE(ran);
            EXPECT_EQ(status, STATUS_UNKNOWN_ERROR);
        } else {
            EXPECT_EQ(end, DumpEnd::kComplete);
            EXPECT_TRUE(ran);
        }
    }
}

}  // namespace
