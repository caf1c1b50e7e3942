// --exact on set, add, remove and apply: edits made on the file's own bytes
// (TExactEdit), which keep everything the edit does not name, saved by the
// byte-run path where the length stays (WriteExactEditSafely).
#pragma once

#include "Commands.h"
#include "Patch.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

// The --exact flag and the help's paragraph on when to use it.
void addExact(CLI::App& cmd, TOutput& o);
extern const char* const ExactRemark;

// Sets the variable (or record) to what `edit` makes of the bytes it holds;
// `edit` gives none to leave the file alone (it has said why).
using TExactSetEdit =
    std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> held, const std::string& var)>;
int exactSet(const std::string& file, const TTarget& target, const TExactSetEdit& edit, const TOutput& output);
int exactAdd(const std::string& file, const std::string& var, const TDataSource& data, const TOutput& output);
int exactRemove(const std::string& file, const TTarget& target, const TOutput& output);

// One change of a patch judged to apply, as an exact edit of the variable.
struct TExactChange {
    enum class Kind { Set, Add, Remove };
    Kind kind = Kind::Set;
    int32_t block = 0, unit = 0;
    std::vector<uint8_t> bytes; // the variable's new bytes (Set, Add)
    const TPatchChange* runs = nullptr; // a Set of byte runs: made on the bytes the file holds
};
// The changes of a patch whose every change applies.
std::vector<TExactChange> exactChanges(const TPatch& patch, const TJudgement& judged);
// Makes them on `bytes` (FILE as read under its save lock): sets, then
// removals, then additions in the patch's order, as ApplyPatch does; writes
// the result to `output` (FILE itself when `inPlace`).
void applyExactly(std::span<const uint8_t> bytes, const std::vector<TExactChange>& changes,
                  const std::string& file, const std::string& output, bool inPlace);

} // namespace cli
