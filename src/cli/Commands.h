// What gdfs's commands share. Each command, in its own file, prints to
// stdout, throws UsageError or BackupError (or CommandError) on failure, and
// returns the exit status of a finished run. None creates or changes a file
// unless it succeeds, except export of a damaged backup, which writes what was
// readable, and dump of a variable read before the damage, which writes its
// bytes; both then report the damage.
#pragma once

#include "Args.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A failure that is not the backup layer's: carries the whole message.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Exit statuses.
inline constexpr int ExitOk = 0;
inline constexpr int ExitDiffers = 1; // check: a save would change it; diff: different
inline constexpr int ExitError = 2;

// The variable a command works on: VAR or --record N, exactly one.
struct TTarget {
    std::optional<std::string> var;
    std::optional<std::string> record;
};

// Where edited bytes go: -o OUT or --in-place, exactly one; and whether a
// save may lose what the edit does not touch (--allow-loss).
struct TOutput {
    std::optional<std::string> out;
    bool inPlace = false;
    bool allowLoss = false;
    bool exact = false; // --exact: change only the bytes the edit names
};

// DATA: --hex BYTES or --from FILE ("-" for stdin), exactly one.
struct TDataSource {
    std::optional<std::string> hex;
    std::optional<std::string> from;
};

// One line on stderr for each pending copy of `path`'s previous contents
// left by an interrupted save: what happened and how to undo it.
void NoteRecoveries(const std::string& path);

// Writes what is still buffered for stdout; false (with the system's reason
// in `reason`) if it could not be written.
bool FlushStdout(std::string* reason = nullptr);
