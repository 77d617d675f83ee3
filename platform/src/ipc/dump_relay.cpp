#include "ipc/dump_relay.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "ipc/limits.h"
#include "ipc/socket_io.h"

namespace binder_host::ipc {

NoSigpipeScope::NoSigpipeScope() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

NoSigpipeScope::~NoSigpipeScope() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

namespace {

using Clock = std::chrono::steady_clock;

// Held for the whole of a dump. Process-wide, because a dump callback commonly walks state
// shared by every binder of the process, and one slow client must not gather serving threads.
std::mutex gDumpRunning;

// How a target is written without ever blocking on it.
enum class TargetKind {
    kPipe,    // At most PIPE_BUF after POLLOUT: a pipe then has that much room.
    kSocket,  // MSG_DONTWAIT, which affects this call only, not the shared file description.
    kPlain,   // Regular files and devices: poll always reports them writable.
};

struct Relay {
    int readEnd;  // Owned by the relay thread, which closes it when it stops.
    int doneFd;   // Becomes readable once the callback returned and the write end is closed.
    int target;
    int connection;
    TargetKind kind;
    Clock::time_point deadline;
    DumpEnd end = DumpEnd::kComplete;  // Read by the caller after the join.
};

// Milliseconds poll() may wait for `deadline`, rounded up so that a wake-up is never early
// enough to see the deadline not yet passed and spin.
int pollTimeout(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Writes some of `len` bytes to a target poll() reported on. The count written, 0 when the
// target would block after all, -1 when it failed.
ssize_t writeTarget(const Relay& r, const uint8_t* data, size_t len) {
    for (;;) {
        ssize_t n;
        switch (r.kind) {
            case TargetKind::kPipe:
                n = ::write(r.target, data, len < PIPE_BUF ? len : PIPE_BUF);
                break;
            case TargetKind::kSocket:
                n = ::send(r.target, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case TargetKind::kPlain:
            default:
                n = ::write(r.target, data, len);
                break;
        }
        if (n > 0) return n;
        // A zero-byte write of a nonzero count makes no progress; retrying would spin.
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        // The client may have made the description non-blocking itself.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// The relay thread's loop: moves bytes from the pipe to the target until the callback has
// returned and the pipe is empty, or a reason to give up comes. Returns how it ended.
DumpEnd relayLoop(const Relay& r) {
    uint8_t buffer[kDumpRelayChunk];
    size_t begin = 0;
    size_t end = 0;
    bool done = false;     // The callback returned: whatever it wrote is in the pipe.
    bool drained = false;  // Nothing more will come out of the pipe.
    for (;;) {
        // Taken from the pipe before waiting, so that data left behind by a finished callback
        // is found even though no new POLLIN announces it.
        if (begin == end && !drained) {
            const bool wasDone = done;
            const ssize_t n = ::read(r.readEnd, buffer, sizeof buffer);
            if (n > 0) {
                begin = 0;
                end = static_cast<size_t>(n);
            } else if (n == 0) {
                drained = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Only empty after the callback returned is final: before, more may come.
                drained = wasDone;
            } else if (errno != EINTR) {
                drained = true;
            }
        }
        // Drained before `done` only when the callback closed its descriptor itself; nothing
        // more can come then either.
        if (begin == end && drained) return DumpEnd::kComplete;

        if (Clock::now() >= r.deadline) return DumpEnd::kTimedOut;
        enum { kConnection, kTarget, kPipe, kDone, kCount };
        pollfd fds[kCount] = {
            // Hang-ups and errors only: a client that shut just its sending side still
            // waits for the reply, and its dump goes on.
            {r.connection, 0, 0},
            {begin < end ? r.target : -1, POLLOUT, 0},
            {begin == end && !drained ? r.readEnd : -1, POLLIN, 0},
            {done ? -1 : r.doneFd, POLLIN, 0},
        };
        const int ready = ::poll(fds, kCount, pollTimeout(r.deadline));
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // Otherwise poll fails only for want of kernel memory.
            return DumpEnd::kNoResources;
        }
        if (ready == 0) continue;  // The deadline is checked at the top.
        if ((fds[kConnection].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return DumpEnd::kPeerClosed;
        }
        if (fds[kDone].revents != 0) done = true;
        if (fds[kTarget].revents != 0) {
            const ssize_t n = writeTarget(r, buffer + begin, end - begin);
            if (n < 0) return DumpEnd::kTargetFailed;
            // A hang-up or error without room to write would be reported again at once.
            if (n == 0 && (fds[kTarget].revents & POLLOUT) == 0) return DumpEnd::kTargetFailed;
            begin += static_cast<size_t>(n);
        }
    }
}

void* relayMain(void* arg) {
    Relay* r = static_cast<Relay*>(arg);
    r->end = relayLoop(*r);
    // Closing the read end is what makes the callback's writes fail once the relay gave up.
    // A SIGPIPE raised by writing to a target pipe is pending on this thread only (every
    // signal is blocked here) and goes with it.
    ::close(r->readEnd);
    return nullptr;
}

// Starts the relay thread with every signal blocked, so that it neither takes a signal meant
// for the process's own threads nor dies of SIGPIPE. False when no thread could be had.
bool startRelay(Relay* relay, pthread_t* thread) {
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const int err = pthread_create(thread, nullptr, relayMain, relay);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return err == 0;
}

}  // namespace

DumpEnd runDumpRelayed(int target, int connection, std::chrono::milliseconds limit,
                       const std::function<binder_status_t(int fd)>& dump,
                       binder_status_t* status) {
    assert(dump && "runDumpRelayed without a callback");
    assert(status != nullptr && "runDumpRelayed without a status to fill");
    const Clock::time_point deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> running(gDumpRunning, std::try_to_lock);
    if (!running.owns_lock()) return DumpEnd::kBusy;

    struct stat st;
    if (target < 0 || ::fstat(target, &st) != 0) return DumpEnd::kTargetFailed;
    const TargetKind kind = S_ISFIFO(st.st_mode)   ? TargetKind::kPipe
                            : S_ISSOCK(st.st_mode) ? TargetKind::kSocket
                                                   : TargetKind::kPlain;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return DumpEnd::kNoResources;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // Only the relay's end: the callback's writes block while the relay is behind.
    const int flags = ::fcntl(readEnd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return DumpEnd::kNoResources;
    }
    UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!done.ok()) return DumpEnd::kNoResources;

    Relay relay{readEnd.get(), done.get(), target, connection, kind, deadline};
    pthread_t thread;
    if (!startRelay(&relay, &thread)) return DumpEnd::kNoResources;
    readEnd.release();  // The relay thread's now.

    {
        NoSigpipeScope noSigpipe;
        *status = dump(writeEnd.get());
    }
    // The write end goes first, so that once the relay sees `done` every byte the callback
    // wrote is already in the pipe.
    writeEnd.reset();
    const uint64_t one = 1;
    const ssize_t signalled = ::write(done.get(), &one, sizeof one);
    // An eventfd counter far from overflow always takes one increment.
    assert(signalled == static_cast<ssize_t>(sizeof one));
    (void)signalled;
    pthread_join(thread, nullptr);
    return relay.end;
}

}  // namespace binder_host::ipc
