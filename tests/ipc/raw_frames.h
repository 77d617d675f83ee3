// Frames written by hand (test_support/wire_frames.h), and a peer's socket, for tests that play
// a peer which does not follow the protocol.
// The send and receive helpers make system calls only and allocate nothing, so that a forked
// child of a threaded test process may use them.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <test_support/wire_frames.h>

namespace ipc_test {

using quelt_wire::frame;
using quelt_wire::get32;
using quelt_wire::get64;
using quelt_wire::kMagic;
using quelt_wire::kReceiverOwned;
using quelt_wire::kReply;
using quelt_wire::kSenderOwned;
using quelt_wire::kTransaction;
using quelt_wire::kVersion;
using quelt_wire::Object;
using quelt_wire::objectSection;
using quelt_wire::put32;
using quelt_wire::put64;
using quelt_wire::rawTransaction;

// A stream connection to the socket at `path`; -1 on failure.
inline int rawConnect(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Descriptors sendWithFds() passes at most in one message.
constexpr size_t kMaxPassedFds = 8;

// One sendmsg of `len` bytes with `fds` (at most kMaxPassedFds) passed beside them, with
// `flags` besides MSG_NOSIGNAL; what sendmsg returns.
inline ssize_t sendWithFds(int fd, const uint8_t* data, size_t len, const std::vector<int>& fds,
                           int flags = 0) {
    if (fds.size() > kMaxPassedFds) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
}

inline bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// What a peer got back for a frame.
enum class Answer {
    kNotRun,
    kErrorReply,  // a reply with a failed status
    kOkReply,
    kDropped,   // end of file or a reset: the service hung up
    kNoAnswer,  // nothing within the bound: a hang
    kBroken,    // a local failure, or bytes that are no reply frame
};

inline const char* answerName(Answer a) {
    switch (a) {
        case Answer::kNotRun:
            return "not run";
        case Answer::kErrorReply:
            return "error reply";
        case Answer::kOkReply:
            return "ok reply";
        case Answer::kDropped:
            return "dropped";
        case Answer::kNoAnswer:
            return "no answer";
        case Answer::kBroken:
            return "broken";
    }
    return "?";
}

// For gtest's messages.
inline void PrintTo(Answer a, std::ostream* os) {
    *os << answerName(a);
}

// Reads exactly `n` bytes, each wait bounded by `millis`. kNotRun when all arrived.
inline Answer readExactly(int fd, uint8_t* p, size_t n, int millis) {
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, millis);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Answer::kNoAnswer;
        if (ready < 0) return Answer::kBroken;
        const ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || (got < 0 && (errno == ECONNRESET || errno == EPIPE))) {
            return Answer::kDropped;
        }
        if (got < 0) return Answer::kBroken;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return Answer::kNotRun;
}

// Reads one reply frame into `buf` (its payload, *length bytes) and classifies it.
inline Answer readReply(int fd, uint8_t* buf, size_t capacity, size_t* length, int32_t* status,
                        int millis) {
    uint8_t header[12];
    Answer a = readExactly(fd, header, sizeof header, millis);
    if (a != Answer::kNotRun) return a;
    const uint32_t n = get32(header + 8);
    if (get32(header) != kMagic || header[6] != kReply || n < 4 || n > capacity) {
        return Answer::kBroken;
    }
    a = readExactly(fd, buf, n, millis);
    if (a != Answer::kNotRun) return a;
    *length = n;
    int32_t s;
    memcpy(&s, buf, 4);
    *status = s;
    return s == 0 ? Answer::kOkReply : Answer::kErrorReply;
}

}  // namespace ipc_test
