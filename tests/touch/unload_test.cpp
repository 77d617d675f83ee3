// The touch library unloads: after dlclose nothing of it stays mapped, so its statics (the
// interface hash among them) are destroyed then rather than at exit. A symbol the dynamic
// loader treats as unique (g++'s default for inline statics) would pin it for good.
//
// Its own executable, not linked against the library: only then is dlclose the last
// reference.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0) {
            return true;
        }
    }
    return false;
}

TEST(UnloadTest, DlcloseUnmapsTheLibraryAfterItsHashWasBuilt) {
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(QUELT_TOUCH_LIBRARY, resolved), nullptr);
    const std::string path = resolved;
    ASSERT_FALSE(mapped(path));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        EXPECT_TRUE(mapped(path));
        // Built by the library's initialisers at load.
        const auto* hash = static_cast<const std::string*>(
            dlsym(library, "_ZN4aidl6vendor5quelt8hardware5touch11IQueltTouch4hashB5cxx11E"));
        ASSERT_NE(hash, nullptr) << dlerror();
        EXPECT_EQ(*hash, "7e3f19c4d05a82b6e1f4097c3ad85e62b1094fd7");
        ASSERT_EQ(dlclose(library), 0) << dlerror();
        EXPECT_FALSE(mapped(path)) << "still mapped after dlclose";
    }
}

}  // namespace
