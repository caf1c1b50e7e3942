// The manifest.json of an exported folder: what export writes and the check
// import runs before it trusts a single byte of the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* ManifestName = "manifest.json";
// What import reads of a manifest at most: far more than export writes for
// any real backup (some 100 bytes a variable), far less than would strain memory.
inline constexpr std::size_t MaxManifestBytes = std::size_t{256} << 20;

struct TManifestEntry {
    int32_t block = 0;
    int32_t unit = 0;
    int32_t size = 0;
    std::string file; // relative to the folder
    bool operator==(const TManifestEntry&) const = default;
};

class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks the manifest's text: valid JSON; exactly the fields format
// ("gdfs-export"), version (1) and variables; each variable exactly block
// (0-255), unit (0-65535), size (0-8192) and file (a relative name that stays
// inside the folder); no block and unit twice. Throws ManifestError naming the
// entry. The files themselves are checked by the caller.
std::vector<TManifestEntry> ParseManifest(std::string_view text);

// The manifest text export writes for these entries, in this order.
std::string WriteManifest(const std::vector<TManifestEntry>& entries);

// "12-0A3C.bin": the file export writes for a variable.
std::string ExportFileName(int32_t block, int32_t unit);
