// A backup that a load followed by a save gives back byte for byte: every
// record counted by the header, each block and unit once, each holding 1 to
// 8192 bytes, nothing after the last record. The window lists such a file's
// records in file order, so a patch can be judged and applied on the bytes
// themselves, without building a working copy: most of a fleet is like this,
// and apply spends a fraction of the time on it.
#pragma once

#include "Patch.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class TCleanBackup {
public:
    // The file's records, or nothing when it is not such a file (a damaged
    // one included); `bytes` must outlive the result.
    static std::optional<TCleanBackup> Survey(std::span<const uint8_t> bytes);

    // What JudgePatch says of a working copy of this file.
    TJudgement Judge(const TPatch& patch) const;
    // What a save writes after ApplyPatch on a working copy of this file.
    std::vector<uint8_t> Apply(const TPatch& patch, const TJudgement& judged) const;

private:
    std::span<const uint8_t> bytes_;
    std::vector<std::size_t> heads_; // where each record (and row) starts
};
