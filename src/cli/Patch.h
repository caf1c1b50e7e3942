// A patch: the changes that turn one backup into another, variable by
// variable, as JSON a person can read and check:
//
//   {"format": "gdfs-patch", "version": 1, "changes": [
//     {"var": "0x1A:0x9E3F", "old": "01 02 03", "new": "01 02 04"},   changed
//     {"var": "0x12:0x0A3C", "new": "AA BB"},                         added
//     {"var": "0xBD:0x2B62", "old": "07"}                             removed
//   ]}
//
// Bytes are hex text, 1 to 8192 of them: an empty variable is one a save
// leaves out, so it is written as absent rather than as "".
//
// Version 2 adds a change made of byte runs, which names only the bytes it
// changes, so that it fits every variable holding them whatever the rest
// holds:
//
//     {"var": "0x12:0x0A3C", "runs": [{"at": 4, "old": "01 00", "new": "02 00"}]}
#pragma once

#include "Args.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TWorkingCopy;

// Bytes at an offset of a variable, before and after: as many of each.
struct TByteRun {
    std::size_t at = 0;
    std::vector<uint8_t> before, after;
    std::size_t end() const { return at + before.size(); }
    bool operator==(const TByteRun&) const = default;
};

struct TPatchChange {
    TPatchChange() = default;
    TPatchChange(int32_t b, int32_t u, std::optional<std::vector<uint8_t>> old,
                 std::optional<std::vector<uint8_t>> now, std::vector<TByteRun> byteRuns = {})
        : block(b), unit(u), before(std::move(old)), after(std::move(now)), runs(std::move(byteRuns))
    {
    }
    int32_t block = 0;
    int32_t unit = 0;                           // the whole unit number
    std::optional<std::vector<uint8_t>> before; // absent: the change adds the variable
    std::optional<std::vector<uint8_t>> after;  // absent: the change removes it
    // Not empty: the change keeps the variable and replaces these bytes of
    // it, in order of offset, none overlapping; before and after are absent.
    std::vector<TByteRun> runs;
    bool byRuns() const { return !runs.empty(); }
    bool adds() const { return !byRuns() && !before; }
    bool removes() const { return !byRuns() && !after; }
    bool operator==(const TPatchChange&) const = default;
};

struct TPatch {
    std::vector<TPatchChange> changes;
    bool operator==(const TPatch&) const = default;
};

// A patch that cannot be trusted; the text names the place in it.
class PatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A variable's name other than BLOCK:UNIT (a catalogue's), or nothing when
// the text names none; may throw PatchError saying why.
using TVarNameLookup = std::function<std::optional<TVarAddress>(const std::string&)>;

// Reads a patch's text: valid JSON; exactly the fields format ("gdfs-patch"),
// version (1 or 2) and changes; each change exactly var and at least one of
// old and new, each hex text of 1 to 8192 bytes, or (version 2) var and runs,
// each run at, old and new of as many bytes, in order, none overlapping,
// within 8192 bytes; no variable named twice. Throws PatchError
// "changes[2] (0x1A:0x9E3F): ..." or "\"version\" is ...". A var that is
// no BLOCK:UNIT is given to `names`, when there is one.
TPatch ParsePatch(std::string_view text, const TVarNameLookup& names = {});

// The text ParsePatch reads back as the same patch: version 1 unless a
// change is made of runs.
std::string WritePatch(const TPatch& patch);

// The patch that undoes this one: old and new swapped.
TPatch ReversePatch(const TPatch& patch);

// Stretches of changed bytes between two variables' bytes, a gap of fewer
// than 4 unchanged bytes joining two (the way diff --bytes shows them); a
// byte on one side only counts as changed. End is past the last changed byte.
struct TChangedRun {
    std::size_t offset, end;
};
std::vector<TChangedRun> ChangedRuns(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The changes from `a` to `b`: their listed variables compared by block and
// unit, an empty one counting as absent (a save leaves it out). Changed and
// removed variables in a's list order, then added ones in b's. With
// `byteRuns`, a changed variable that keeps its length is written as its
// changed runs; one whose length changes, whole.
TPatch MakePatch(const TWorkingCopy& a, const TWorkingCopy& b, bool byteRuns = false);

// How one backup stands to a patch, change by change.
enum class TChangeState {
    Applies, // holds the bytes the change replaces (or lacks the variable it adds)
    Already, // holds the change's result already
    Differs, // anything else
};

// A change the backup does not match: what it expected and what it found.
struct TMismatch {
    std::size_t change = 0;
    int32_t expected = 0;        // bytes the change replaces; 0 when it adds the variable
                                 // (runs: the length the variable needs at least)
    int32_t found = 0;           // bytes the backup holds; 0 when it lacks the variable
    int64_t firstDifference = -1; // against the expected bytes (or, for an add, the new ones); -1 none
    bool holdsResult = false;     // holds the change's result: the patch is applied in part
    // Runs: the first run that does not hold its old bytes, and what is there
    // (as much of it as the variable holds); -1 for none.
    int64_t run = -1;
    std::vector<uint8_t> foundBytes;
    bool operator==(const TMismatch&) const = default;
};

struct TJudgement {
    std::vector<TChangeState> states; // per change
    std::vector<int32_t> rows;        // per change: the variable's row (empty ones too), or -1
    std::vector<TMismatch> mismatches;
    // Every change applies: apply them all. Every one is already made: leave
    // the backup alone. Anything else: leave it alone and report mismatches.
    bool applies() const;
    bool alreadyApplied() const;
};

// Judges every change of the patch against the backup's listed variables;
// an empty variable counts as absent. In a backup where some changes apply
// and others are already made, the made ones are mismatches too.
TJudgement JudgePatch(const TWorkingCopy& wc, const TPatch& patch);

// The judgement itself: per change, the variable's row (-1 when absent) and
// the bytes it holds (none when absent or empty).
TJudgement JudgeHeld(const TPatch& patch, std::vector<int32_t> rows,
                     const std::vector<std::optional<std::vector<uint8_t>>>& held);

// What the variable holds after the change: its new bytes, or for a change
// made of runs the held bytes with each run's new bytes put in. `held` is
// what the change was judged to apply to.
std::vector<uint8_t> ChangedBytes(const TPatchChange& change, std::span<const uint8_t> held);

// Makes every change of a patch judged to apply: new bytes stored in place,
// removed variables left out, added ones put where "Add variable" puts them
// (after the removals, in the patch's order).
void ApplyPatch(TWorkingCopy& wc, const TPatch& patch, const TJudgement& judged);
