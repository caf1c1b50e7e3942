// What the corpus makers share: the folder named on the command line, the
// files written into it, and the closing summary.
#pragma once

#include <cstdio>
#include <fstream>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corpus {

// The only argument, or empty after saying how to call the program.
inline std::string folderArgument(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return {};
    }
    return argv[1];
}

inline bool save(const std::string& folder, const std::string& name, std::string_view bytes)
{
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline bool save(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    return save(folder, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The program's exit status.
inline int finish(bool ok, int files, const std::string& folder)
{
    if (!ok) {
        std::fprintf(stderr, "cannot write the corpus into %s\n", folder.c_str());
        return 1;
    }
    std::printf("%d starting files in %s\n", files, folder.c_str());
    return 0;
}

} // namespace corpus
