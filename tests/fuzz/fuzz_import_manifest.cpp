// libFuzzer target for the manifest check of gdfs import: any text must either
// pass or be refused with a ManifestError, and what passes must keep the
// promises import relies on (sizes within a variable, each block and unit
// once, file names that stay in the folder) and read back the same after
// export writes it again.
#include "Manifest.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <string_view>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool staysInside(const std::string& file)
{
    if (file.empty() || file.front() == '/' || file.front() == '\\' || file.find('\0') != std::string::npos)
        return false;
    if (file.size() >= 2 && file[1] == ':' && std::isalpha(static_cast<unsigned char>(file[0])))
        return false;
    std::size_t start = 0;
    while (start <= file.size()) {
        std::size_t end = file.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = file.size();
        if (file.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<TManifestEntry> entries;
    try {
        entries = ParseManifest(text);
    } catch (const ManifestError& e) {
        check(std::string_view(e.what()).starts_with("manifest.json: "));
        return 0;
    }
    std::set<int32_t> keys;
    for (const TManifestEntry& e : entries) {
        check(e.block >= 0 && e.block <= 0xFF);
        check(e.unit >= 0 && e.unit <= 0xFFFF);
        check(e.size >= 0 && e.size <= 8192);
        check(staysInside(e.file));
        check(keys.insert(e.block << 16 | e.unit).second);
    }
    check(ParseManifest(WriteManifest(entries)) == entries);
    return 0;
}
