// A fresh directory for one test, fuzz target or benchmark, removed with everything in it
// when the owner goes away. Removal walks the tree itself: no shell, so it also works in a
// process whose descriptors or children are being counted.
#pragma once

#include <string>

namespace quelt_test {

class ScratchDir {
  public:
    // Made under $TMPDIR (or /tmp) as `<prefix>-XXXXXX`. On failure path() is empty and ok()
    // false; nothing is removed later.
    explicit ScratchDir(const char* prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Removes `path` and everything below it, without following symbolic links. True when
// nothing of it is left (also when it did not exist).
bool removeTree(const std::string& path);

}  // namespace quelt_test
