// Runs a fuzz target without libFuzzer over its generated seeds and over every file in the
// directories (or files) named on the command line: the committed corpus and the saved
// regressions. Any broken invariant aborts, which fails the test.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

// Targets that need process-wide set-up define it, as libFuzzer would call it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void collect(const std::string& path, std::vector<std::string>* files) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;  // a target may have no regressions yet
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> found;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name == "README.md") continue;
        found.push_back(path + "/" + name);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    for (const std::string& f : found) collect(f, files);
}

void run(const quelt_fuzz::Bytes& input) {
    // A copy of exactly the input's size, so that ASan sees a read past its end.
    // libFuzzer never passes null, not even for an empty input.
    static const uint8_t kNothing = 0;
    std::vector<uint8_t> copy(input);
    LLVMFuzzerTestOneInput(copy.empty() ? &kNothing : copy.data(), copy.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

    const std::vector<quelt_fuzz::Bytes> generated = quelt_fuzz::seeds();
    for (size_t i = 0; i < generated.size(); ++i) {
        std::fprintf(stderr, "replay generated seed %zu\n", i);
        run(generated[i]);
    }

    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], &files);
    for (const std::string& f : files) {
        std::fprintf(stderr, "replay %s\n", f.c_str());
        quelt_fuzz::Bytes bytes;
        {
            // Closed before the run: targets count this process's descriptors.
            std::ifstream in(f, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        run(bytes);
    }
    std::printf("replayed %zu generated seeds and %zu files\n", generated.size(), files.size());
    return 0;
}
