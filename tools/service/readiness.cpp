/*
 * Sends a state string as one datagram to the socket named in the environment, and words the
 * failures. Each call opens its own socket and closes it before returning, so no descriptor
 * outlives a call. After a failed send the reason is in errno, which the caller must hand to
 * describeNotifyFailure before another call changes it.
 */
#include "readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace quelt::tools {

NotifyResult notifyServiceManager(const std::string& state) {
    const char* target = std::getenv("NOTIFY_SOCKET");
    if (target == nullptr || target[0] == '\0') return NotifyResult::kNoManager;
    // Zeroing the address supplies the terminator that the memcpy below leaves out; the length
    // check keeps a byte free for it.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = std::strlen(target);
    // An abstract name has no terminator and counts every byte of the name; '@' stands for
    // its leading zero byte.
    if ((target[0] != '/' && target[0] != '@') || length >= sizeof addr.sun_path) {
        return NotifyResult::kBadAddress;
    }
    std::memcpy(addr.sun_path, target, length);
    // '/run/n' gives the offset of sun_path plus 6, then 1 more for the terminator; '@abc' stays
    // at plus 4.
    socklen_t addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (target[0] == '@') {
        addr.sun_path[0] = '\0';
    } else {
        addrLength += 1;  // the terminator of a path
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return NotifyResult::kSendFailed;
    ssize_t sent;
    do {
        sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), addrLength);
    } while (sent < 0 && errno == EINTR);
    // close may overwrite errno, so the value left by sendto is put back for the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return sent == static_cast<ssize_t>(state.size()) ? NotifyResult::kSent
                                                      : NotifyResult::kSendFailed;
}

std::string describeNotifyFailure(NotifyResult result, int sysErrno) {
    switch (result) {
        case NotifyResult::kSent:
        case NotifyResult::kNoManager:
            break;
        case NotifyResult::kBadAddress:
            return "NOTIFY_SOCKET is neither an absolute path nor an abstract name ('@...') that "
                   "fits a socket address";
        case NotifyResult::kSendFailed:
            return std::string("cannot notify the service manager: ") + std::strerror(sysErrno);
    }
    return std::string();
}

}  // namespace quelt::tools
