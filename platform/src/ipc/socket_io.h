// Small blocking socket helpers shared by the client and the service side. None of them
// raises SIGPIPE, and every descriptor they create is close-on-exec.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace binder_host::ipc {

// Owns one descriptor; move-only.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Writes all `len` bytes; with passFd >= 0 that descriptor travels with the first byte.
// False on failure with errno set (EPIPE/ECONNRESET when the peer is gone, EAGAIN when a
// send timeout expired).
[[nodiscard]] bool sendAll(int fd, const uint8_t* data, size_t len, int passFd = -1);

// Writes `headLen` bytes from `head`, then `bodyLen` from `body`, as one stream and with as
// few system calls as if they were one buffer; sendAll otherwise. A frame goes out this way
// with its payload taken from where it already lies instead of copied behind its header.
[[nodiscard]] bool sendAll2(int fd, const uint8_t* head, size_t headLen, const uint8_t* body,
                            size_t bodyLen, int passFd = -1);

// What one non-blocking receive or send came to.
enum class IoResult {
    kDone,        // some bytes moved (a receive: at least one)
    kWouldBlock,  // nothing to read, or no room to write, right now
    kEof,         // the peer closed its end (receives only)
    kError,       // errno tells
};

// Whether a receive waits for bytes (on a blocking socket: as long as its timeout lets it).
enum class ReceiveMode { kNonBlocking, kBlocking };

// One receive of at most `room` bytes, as `mode` says.
// On kDone *got is the number of bytes; the sender's credentials at the time it sent them go
// to *sender (*haveSender false, *sender untouched, when the socket does not pass them or the
// bytes carry none: those sent before the receiving end asked for them, which the kernel
// reports as pid 0 and the overflow uid), and descriptors that came with the bytes are
// appended to *fds (close-on-exec); *truncated tells that more descriptors came than
// kMaxFdsPerReceive (the kernel closed the rest). Nothing is changed on other results.
[[nodiscard]] IoResult receiveSome(int fd, uint8_t* into, size_t room, size_t* got,
                                   struct ucred* sender, bool* haveSender,
                                   std::vector<UniqueFd>* fds, bool* truncated,
                                   ReceiveMode mode = ReceiveMode::kNonBlocking);

// One receive as receiveSome's, asking for no credentials and taking no descriptors: the
// kernel closes any that came with the bytes, and the caller knows their sender otherwise.
[[nodiscard]] IoResult receivePlain(int fd, uint8_t* into, size_t room, size_t* got,
                                    ReceiveMode mode);

// One non-blocking send of the `count` buffers (never SIGPIPE). On kDone *sent is how many
// bytes went; kWouldBlock when none could.
[[nodiscard]] IoResult sendSome(int fd, const struct iovec* iov, int count, size_t* sent);

// Moves the `count` parts past the first `n` bytes they hold (at most all of them), as a
// write of `n` bytes leaves them.
inline void advanceParts(struct iovec* parts, size_t count, size_t n) {
    for (size_t i = 0; i < count && n > 0; ++i) {
        const size_t step = n < parts[i].iov_len ? n : parts[i].iov_len;
        parts[i].iov_base = static_cast<uint8_t*>(parts[i].iov_base) + step;
        parts[i].iov_len -= step;
        n -= step;
    }
}

// A connected stream socket to the Unix socket at `path`, or -1 with errno set.
int connectUnix(const std::string& path);

// The peer's credentials as the kernel recorded them when the connection was made.
[[nodiscard]] bool peerCredentials(int fd, struct ucred* out);

// A pidfd (close-on-exec, the caller's) of the process that made the peer end of the
// connection, or -1 with errno set (ENOPROTOOPT on kernels that cannot tell).
int peerPidfd(int fd);

// A pidfd (close-on-exec, the caller's) of process `pid`, or -1 with errno set (ENOSYS where
// the kernel has none).
int openPidfd(pid_t pid);

// True when `fd` turns readable (or hung up) within `millis` milliseconds; 0 only looks.
bool readableWithin(int fd, int millis);

}  // namespace binder_host::ipc
