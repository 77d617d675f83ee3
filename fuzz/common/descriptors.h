// Descriptors and runtime directories of the ipc targets. Counting this process's
// open descriptors serves the checks that a connection leaves none behind. Pipes are not
// counted: the sanitizers' symbolizer, which libFuzzer starts when it first names a newly
// covered function, talks through pipes, and the code under test uses none.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <test_support/scratch_dir.h>

#include "fuzz_support.h"

namespace quelt_fuzz {

// Calls `f(number, target)` for every open descriptor but pipes and the listing's own.
template <typename F>
void forEachDescriptor(F f) {
    DIR* d = opendir("/proc/self/fd");
    FUZZ_CHECK(d != nullptr);
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        if (std::string(target).rfind("pipe:", 0) == 0) continue;
        f(e->d_name, target);
    }
    closedir(d);
}

// The runtime directory of the whole run, made by the first call (whose prefix names it);
// removed at exit, when other threads may still be in calls.
inline const quelt_test::ScratchDir& runtimeDir(const char* prefix) {
    static const quelt_test::ScratchDir dir(prefix);
    return dir;
}

inline int openDescriptors() {
    int n = 0;
    forEachDescriptor([&n](const char*, const char*) { ++n; });
    return n;
}

// " 3=socket:[1234] 5=/dev/null ...", for the message of a failed count.
inline std::string describeDescriptors() {
    std::string out;
    forEachDescriptor([&out](const char* number, const char* target) {
        out += std::string(" ") + number + "=" + target;
    });
    return out;
}

}  // namespace quelt_fuzz
