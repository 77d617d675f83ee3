// Child processes for the cross-process benchmarks (their scratch directories are
// quelt_test::ScratchDir).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <test_support/scratch_dir.h>

namespace qbench {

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

// Starts a peer that says it is serving by writing one byte to a pipe, and waits for that
// byte: `argv` gets the pipe's descriptor number as its last argument. Returns the child
// once the byte came; otherwise an empty Child (the one that started is stopped) and the
// reason in *error. A peer that is not up after `millis` is taken as not coming.
Child spawnWhenReady(std::vector<std::string> argv, int millis, std::string* error);

// The directory of the running executable, where the helper executables are built.
std::string selfDir();

// Resident set size of a process in KiB, -1 when it cannot be read.
long residentKiB(pid_t pid);

}  // namespace qbench
