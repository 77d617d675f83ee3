/*
 * Runs helper executables as children, each owned by a move-only Child through its pid, where -1
 * means it owns none. spawn() forks and execs, running() polls, and stop(), which the destructor
 * and move assignment also call, ends and reaps. Whichever of them finds the child gone resets the
 * pid to -1, so a number the kernel may reuse is not signalled later. spawnWhenReady() adds a pipe
 * to spawn() to learn when the child serves.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace qbench {

Child Child::spawn(const std::vector<std::string>& argv, const std::vector<int>& keep, bool quiet) {
    // Built before the fork because allocating in the child of a threaded process could deadlock
    // on a heap lock.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    int devnull = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    pid_t pid = fork();
    if (pid < 0) {
        if (devnull >= 0) close(devnull);
        return Child();
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the parent may have threads.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (getppid() != parent) _exit(127);
        if (devnull >= 0) dup2(devnull, STDERR_FILENO);
        for (int fd : keep) {
            int flags = fcntl(fd, F_GETFD);
            // Clears the flag in the child's own descriptor table only; the parent's copy stays
            // close-on-exec.
            if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        // A failed exec shows up as exit status 127, not as an empty Child: the caller already
        // holds a valid pid.
        execv(args[0], args.data());
        _exit(127);
    }
    if (devnull >= 0) close(devnull);
    return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() {
    stop();
}

bool Child::running() {
    if (pid_ <= 0) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;
        return false;
    }
    return true;
}

void Child::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {  // 2 s for a clean exit
        int status;
        // Nonzero is either the reaped pid or an error; both leave nothing to wait for.
        if (waitpid(pid_, &status, WNOHANG) != 0) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

Child spawnWhenReady(std::vector<std::string> argv, int millis, std::string* error) {
    const std::string name = argv.empty() ? "" : argv[0].substr(argv[0].rfind('/') + 1);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = "no pipe to hear from " + name;
        return Child();
    }
    argv.push_back(std::to_string(ready[1]));
    Child child = Child::spawn(argv, {ready[1]});
    // While this process held a write end, a dead child would give no end of file and poll would
    // run to its timeout.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char one = 0;
    int r;
    while ((r = poll(&p, 1, millis)) < 0 && errno == EINTR) {
    }
    // End of file instead of the byte: the peer exited (or failed to start) before serving.
    ssize_t got = r == 1 ? read(ready[0], &one, 1) : -1;
    close(ready[0]);
    if (got != 1) {
        *error = name + (r == 1 ? " exited before serving" : " did not come up in time");
        return Child();  // the one that started is stopped as `child` goes
    }
    return child;
}

std::string selfDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    // For "/a/b/tool" this gives "/a/b"; for "/tool" it gives an empty string, to which callers
    // can still append "/name".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace qbench
