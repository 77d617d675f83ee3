// Running store code that must not block on a FIFO, without letting a regression hang the
// test run.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace quelt_test {

// How long `body` may take before it counts as blocked: far beyond any real store operation.
constexpr auto kBlockedAfter = std::chrono::seconds(20);

// Runs body on another thread. Should it still run after kBlockedAfter, the test fails and
// the FIFO at `fifo` is opened for writing, again and again, until body returns: each open
// lets a reader blocked in open(2) go on, and each close hands it end of file.
template <typename Body>
void runReleasingFifo(const std::string& fifo, Body body) {
    std::future<void> done = std::async(std::launch::async, body);
    if (done.wait_for(kBlockedAfter) == std::future_status::ready) return;
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }
}

}  // namespace quelt_test
