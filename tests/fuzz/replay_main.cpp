// A fuzz target's entry point as a plain program: runs it once on every file
// of the folders named (and on each file named), so the seeds and the inputs
// that once found a fault are checked by ctest without clang. A failed check
// aborts, with the file's name printed just before.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER_OR_FILE...\n", argv[0]);
        return 2;
    }
    std::set<fs::path> inputs; // sorted, so a run is repeatable
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            for (const auto& e : fs::directory_iterator(argv[i], ec))
                if (e.is_regular_file())
                    inputs.insert(e.path());
        } else if (fs::is_regular_file(argv[i], ec)) {
            inputs.insert(argv[i]);
        }
        if (ec || !fs::exists(argv[i])) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no input files in the folders named\n");
        return 2;
    }
    for (const fs::path& p : inputs) {
        std::fprintf(stderr, "%s\n", p.c_str());
        std::ifstream in(p, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", p.c_str());
            return 2;
        }
        // Through a copy of its own, so reading past the end is caught under ASan.
        const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
