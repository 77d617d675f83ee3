#include "ipc/socket_io.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>

#ifndef SO_PEERPIDFD
// Build headers may lack the name; whether the option works is settled by the running kernel when
// peerPidfd asks.
#define SO_PEERPIDFD 77
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

#include "ipc/limits.h"

namespace binder_host::ipc {

namespace {

// What a non-blocking send or receive that failed (not on EINTR) says of itself.
IoResult failedIo() {
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::kWouldBlock : IoResult::kError;
}

}  // namespace

bool sendAll(int fd, const uint8_t* data, size_t len, int passFd) {
    // The empty second part costs nothing: skipDone steps over it.
    return sendAll2(fd, data, len, nullptr, 0, passFd);
}

bool sendAll2(int fd, const uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen,
              int passFd) {
    iovec iov[2] = {{const_cast<uint8_t*>(head), headLen}, {const_cast<uint8_t*>(body), bodyLen}};
    if (passFd < 0 && headLen + bodyLen > 0) {
        // Most frames go out whole in one call; what a short write leaves goes the long way.
        // A frame in one buffer goes by send(), which the kernel takes in fewer steps than a
        // message; the credentials an SO_PASSCRED receiver reads come with it all the same.
        ssize_t n;
        if (bodyLen == 0) {
            n = send(fd, head, headLen, MSG_NOSIGNAL);
        } else {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = 2;
            n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        }
        if (n < 0 && errno != EINTR) return false;
        if (n > 0 && static_cast<size_t>(n) == headLen + bodyLen) return true;
        if (n > 0) advanceParts(iov, 2, static_cast<size_t>(n));
    }
    size_t first = 0;  // the first part not yet written whole
    auto skipDone = [&] {
        while (first < 2 && iov[first].iov_len == 0) ++first;
    };
    skipDone();
    bool fdPending = passFd >= 0;
    while (first < 2 || fdPending) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = 2 - first;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (fdPending) {
            memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        fdPending = false;
        advanceParts(iov + first, 2 - first, static_cast<size_t>(n));
        skipDone();
    }
    return true;
}

IoResult receiveSome(int fd, uint8_t* into, size_t room, size_t* got, struct ucred* sender,
                     bool* haveSender, std::vector<UniqueFd>* fds, bool* truncated,
                     ReceiveMode mode) {
    iovec iov{into, room};
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * kMaxFdsPerReceive)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg,
                    (mode == ReceiveMode::kBlocking ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Descriptors are taken even from a message whose bytes end the connection, so that
    // none stays open unowned.
    bool credentials = false;
    if (n >= 0 && msg.msg_controllen > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_RIGHTS) {
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int received;
                    memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    fds->emplace_back(received);
                }
            } else if (c->cmsg_type == SCM_CREDENTIALS &&
                       c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
                // Bytes a client sent right after connecting, before the accepted socket had
                // SO_PASSCRED, carry no credentials; the kernel still reports some, pid 0 and
                // the overflow uid, which name nobody. The caller's own fallback (the
                // connection's peer) is the truth for those.
                struct ucred reported;
                memcpy(&reported, CMSG_DATA(c), sizeof reported);
                if (reported.pid != 0) {
                    *sender = reported;
                    credentials = true;
                }
            }
        }
    }
    if (n < 0) return failedIo();
    if (n == 0) return IoResult::kEof;
    *got = static_cast<size_t>(n);
    *haveSender = credentials;
    *truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    return IoResult::kDone;
}

IoResult receivePlain(int fd, uint8_t* into, size_t room, size_t* got, ReceiveMode mode) {
    // recv() takes the kernel fewer steps than a message with a control buffer, and a socket
    // with SO_PASSCRED builds no credentials for a receive that has no room for them.
    ssize_t n;
    do {
        n = recv(fd, into, room, mode == ReceiveMode::kBlocking ? 0 : MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failedIo();
    if (n == 0) return IoResult::kEof;
    *got = static_cast<size_t>(n);
    return IoResult::kDone;
}

IoResult sendSome(int fd, const struct iovec* iov, int count, size_t* sent) {
    // One buffer goes by send(), as in sendAll2.
    const bool single = count == 1 || (count == 2 && iov[1].iov_len == 0);
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        n = single ? send(fd, iov[0].iov_base, iov[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL)
                   : sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failedIo();
    *sent = static_cast<size_t>(n);
    return IoResult::kDone;
}

int connectUnix(const std::string& path) {
    sockaddr_un addr{};
    // Equality is refused too, leaving room for the terminator: a 108-byte sun_path takes at most
    // 107 characters.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return -1;
    for (;;) {
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        // An interrupted connect goes on in the background; the retry reports its outcome.
        if (errno == EISCONN) break;
        if (errno != EINTR && errno != EALREADY) return -1;
    }
    // Gives the descriptor to the caller; the early returns leave it to UniqueFd to close.
    return fd.release();
}

bool peerCredentials(int fd, struct ucred* out) {
    socklen_t len = sizeof *out;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, out, &len) == 0 && len == sizeof *out;
}

int peerPidfd(int fd) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) return -1;
    if (len != sizeof pidfd || pidfd < 0) {
        if (len == sizeof pidfd && pidfd >= 0) ::close(pidfd);
        // getsockopt succeeded here and set no errno, so one is supplied for the caller.
        errno = EPROTO;
        return -1;
    }
    return pidfd;
}

int openPidfd(pid_t pid) {
    // Always close-on-exec, whatever the flags.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Poll restarts with only the time left, so repeated signals cannot stretch the wait: interrupted
// 200 ms into 500, it waits 300 more.
bool readableWithin(int fd, int millis) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int left = millis;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, left);
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and still add up: from 1.9 s to 2.1 s is 1000
        // - 800 = 200 ms.
        const long spent =
            (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (spent >= millis) return false;
        left = millis - static_cast<int>(spent);
    }
}

}  // namespace binder_host::ipc
