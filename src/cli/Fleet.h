// What the commands that read a fleet of backups share (get, grep): the
// files named, folders walked with -r, and each file's records as they lie,
// with the one rule for a file that cannot be read: its own row says so, on
// stderr too, and the next file goes on.
#pragma once

#include "Platform.h"

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct TFleetArgs {
    std::vector<std::string> files;
    bool recursive = false;
    std::vector<std::string> include;
};

// -r and --include, with the same help everywhere.
void addFleetOptions(CLI::App& cmd, TFleetArgs& a);

// One file to read, or a name that gave none: then `error` says why.
struct TFleetFile {
    std::string path;
    std::string error;
};

// Each FILE as named (also one --include leaves out); with -r each folder's
// backups, their names sorted, at any depth. Throws UsageError for two
// standard inputs.
std::vector<TFleetFile> fleetFiles(const TFleetArgs& a);

// * any run of characters, ? any one; ASCII letters in any case.
bool globMatches(std::string_view glob, std::string_view name);

// Where a record lies and what a save makes of it.
enum class TRecordPlace { Listed, Dropped, Uncounted };

struct TFleetRecord {
    int32_t index;
    uint8_t block;
    uint16_t unit;
    std::size_t data;   // offset of its data in the file
    std::size_t length; // as stored
    TRecordPlace place;
};

// A backup's bytes and its records in file order: the counted ones up to any
// damage, then the records past the header's count when the bytes after the
// last counted record are nothing but whole records.
class TFleetBackup {
public:
    // Throws what reading the file throws.
    explicit TFleetBackup(const std::string& path);

    std::span<const uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }
    // Empty for a whole file; else what is wrong, without the file's name.
    const std::string& damage() const { return damage_; }

    // Every record; `withPlaces` tells dropped duplicates from listed ones
    // (else each counted one is Listed). visit returns false to stop.
    void forEach(bool withPlaces, const std::function<bool(const TFleetRecord&)>& visit) const;

private:
    TFileBytes bytes_;
    std::string damage_;
    int32_t count_ = 0;      // counted records that are whole
    std::size_t end_ = 0;    // where they end
    bool uncounted_ = false; // whole records fill the rest of the file
};

// A file's failure on stderr as "gdfs: MESSAGE", after what stdout holds.
void complainAbout(const std::string& message);

} // namespace cli
