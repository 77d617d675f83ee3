// Reading back what a child process or the service wrote into a memory file.
#pragma once

#include <unistd.h>

#include <string>

namespace quelt_test {

// Everything in the file behind `fd`, from its first byte, whatever its offset was; the
// offset is left at the end.
inline std::string readFromStart(int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace quelt_test
