/*
 * Makes a uniquely named directory with mkdtemp and deletes it in the destructor through
 * removeTree, an nftw walk that hands the entries to removeEntry.
 */
#include <test_support/scratch_dir.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quelt_test {

namespace {

// Open descriptors nftw may hold while it walks; the trees here are a few levels deep.
constexpr int kWalkDescriptors = 16;

int removeEntry(const char* path, const struct stat* /*st*/, int flag, struct FTW* /*ftw*/) {
    // FTW_DP marks a directory whose contents were already visited, so rmdir can find it empty. An
    // entry that is already gone counts as removed; another error returns -1, which ends the walk.
    const int rc = flag == FTW_DP ? rmdir(path) : unlink(path);
    return rc == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

ScratchDir::ScratchDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    if (!removeTree(path_)) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

bool removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return nftw(path.c_str(), removeEntry, kWalkDescriptors, FTW_DEPTH | FTW_PHYS) == 0;
}

}  // namespace quelt_test
