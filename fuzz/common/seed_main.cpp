// Writes a target's generated seeds into a directory, one file per seed, so that libFuzzer
// starts from inputs built by the current library rather than only from committed bytes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::vector<quelt_fuzz::Bytes> all = quelt_fuzz::seeds();
    for (size_t i = 0; i < all.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/gen-%03zu", i);
        const std::string path = std::string(argv[1]) + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        const bool ok = std::fwrite(all[i].data(), 1, all[i].size(), f) == all[i].size();
        if (std::fclose(f) != 0 || !ok) {
            std::fprintf(stderr, "%s: write failed\n", path.c_str());
            return 1;
        }
    }
    std::printf("%zu seeds written to %s\n", all.size(), argv[1]);
    return 0;
}
