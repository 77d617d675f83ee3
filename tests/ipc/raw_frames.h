// Frames written by hand, for tests that play a peer which does not follow the protocol.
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

namespace ipc_test {

constexpr uint32_t kMagic = 0x444e4251;
constexpr uint16_t kKindTransaction = 1;
constexpr uint16_t kKindReply = 2;
// The version whose frames carry an object section.
constexpr uint16_t kObjectsVersion = 2;
constexpr uint32_t kObjectSenderOwned = 1;
constexpr uint32_t kObjectReceiverOwned = 2;

// A 12-byte header declaring `length` payload bytes, then `payload`.
inline std::vector<uint8_t> frame(uint32_t magic, uint16_t version, uint16_t kind, uint32_t length,
                                  std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> out(12 + payload.size());
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, magic);
    out[4] = static_cast<uint8_t>(version);
    out[5] = static_cast<uint8_t>(version >> 8);
    out[6] = static_cast<uint8_t>(kind);
    out[7] = static_cast<uint8_t>(kind >> 8);
    put32(8, length);
    std::copy(payload.begin(), payload.end(), out.begin() + 12);
    return out;
}

inline void append32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void append64(std::vector<uint8_t>* out, uint64_t v) {
    append32(out, static_cast<uint32_t>(v));
    append32(out, static_cast<uint32_t>(v >> 32));
}

inline uint32_t read32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t read64(const uint8_t* p) {
    return uint64_t{read32(p)} | uint64_t{read32(p + 4)} << 32;
}

struct RawObject {
    uint32_t offset;
    uint32_t kind;
    uint64_t token;
};

// An object section: the count (the entries' own unless `count` overrides it), the entries,
// and the endpoint name with its length when `endpoint` is given.
inline std::vector<uint8_t> objectSection(const std::vector<RawObject>& objects,
                                          const std::string* endpoint = nullptr,
                                          int64_t count = -1) {
    std::vector<uint8_t> out;
    append32(&out,
             count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(objects.size()));
    for (const RawObject& o : objects) {
        append32(&out, o.offset);
        append32(&out, o.kind);
        append64(&out, o.token);
    }
    if (endpoint != nullptr) {
        append32(&out, static_cast<uint32_t>(endpoint->size()));
        out.insert(out.end(), endpoint->begin(), endpoint->end());
    }
    return out;
}

// A transaction frame of the objects version.
inline std::vector<uint8_t> transaction2(uint32_t code, uint32_t flags, uint64_t target,
                                         const std::vector<uint8_t>& section,
                                         const std::vector<uint8_t>& parcel) {
    std::vector<uint8_t> payload;
    append32(&payload, code);
    append32(&payload, flags);
    append64(&payload, target);
    payload.insert(payload.end(), section.begin(), section.end());
    payload.insert(payload.end(), parcel.begin(), parcel.end());
    return frame(kMagic, kObjectsVersion, kKindTransaction, static_cast<uint32_t>(payload.size()),
                 payload);
}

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
    const uint32_t n = read32(header + 8);
    if (read32(header) != kMagic || header[6] != kKindReply || n < 4 || n > capacity) {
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
