// Writing a whole buffer to a descriptor, for the node files and the service's dump.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quelt::tools {

// Writes all `n` bytes at `p`, going on after short writes and EINTR. False on any other
// failure, with errno set by write(2); some of the bytes may have been written by then.
inline bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace quelt::tools
