// Child processes and scratch state for the cross-process benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qbench {

// A private directory removed with everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    bool ok() const { return !path_.empty(); }

  private:
    std::string path_;
};

// A child process running an executable. The child gets SIGTERM if this process dies
// first, so a crashed benchmark leaves nothing behind; stop() and the destructor end it
// with SIGTERM, then SIGKILL if it lingers, and reap it.
class Child {
  public:
    Child() = default;
    // Starts `argv[0]` with the other arguments. The descriptors in `keep` stay open in the
    // child under their numbers; every other descriptor of this process is close-on-exec
    // in our own code, so nothing else leaks in.
    // With `quiet` the child's standard error goes to /dev/null (for chatty daemons).
    static Child spawn(const std::vector<std::string>& argv, const std::vector<int>& keep = {},
                       bool quiet = false);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running();  // false once it has exited (and then it is reaped)
    void stop();

  private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// The directory of the running executable, where the helper executables are built.
std::string selfDir();

// Resident set size of a process in KiB, -1 when it cannot be read.
long residentKiB(pid_t pid);

}  // namespace qbench
