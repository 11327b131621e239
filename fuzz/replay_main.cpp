// Runs a fuzz entry point without libFuzzer: on the files named on the
// command line (a directory stands for the files in it), or, without
// arguments, on a fixed stream of pseudo-random element lists, so every build
// exercises the targets under the test suite.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    if (argc > 1) {
        std::vector<std::filesystem::path> files;
        for (int i = 1; i < argc; i++) {
            if (std::filesystem::is_directory(argv[i])) {
                for (const auto &e : std::filesystem::directory_iterator(argv[i]))
                    if (e.is_regular_file())
                        files.push_back(e.path());
            } else {
                files.emplace_back(argv[i]);
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto &f : files) {
            std::ifstream in(f, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "cannot read %s\n", f.c_str());
                return 1;
            }
            std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(buf.data(), buf.size());
        }
        if (files.empty()) {
            std::fputs("no inputs\n", stderr);
            return 1;
        }
        std::printf("replayed %zu inputs\n", files.size());
        return 0;
    }
    std::mt19937 rng(20261222);
    // Element-shaped inputs: small identifiers and lengths near the remaining size.
    const uint8_t ids[] = {0, 48, 150, 221, 1, 3};
    for (int round = 0; round < 20000; round++) {
        std::vector<uint8_t> buf;
        const int n = int(rng() % 8);
        for (int e = 0; e < n; e++) {
            const uint8_t len = uint8_t(rng() % 16);
            buf.push_back(ids[rng() % sizeof ids]);
            buf.push_back(uint8_t(len + (rng() % 4 == 0 ? rng() % 4 : 0)));
            for (int k = 0; k < len; k++)
                buf.push_back(uint8_t(rng() % 4 == 0 ? rng() : (k < 4 ? "\x00\x40\x96\x18"[k] : 0)));
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::puts("replayed 20000 inputs");
    return 0;
}
