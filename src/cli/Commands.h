// gdfs's commands, each given its already split arguments. They print to
// stdout, throw UsageError or BackupError (or CommandError) on failure, and
// return the exit status of a finished run. None creates or changes a file
// unless it succeeds, except export of a damaged backup, which writes what was
// readable and then reports the damage.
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
};

// DATA: --hex BYTES or --from FILE ("-" for stdin), exactly one.
struct TDataSource {
    std::optional<std::string> hex;
    std::optional<std::string> from;
};

// What `list` prints. `keys`: only the listed variables' names, one line per
// block in order: "1A 2 0A3C 9E3F" (block, how many, the units); `blocks`:
// only "1A 2". Both for scripts and completion, which on a big backup asks
// for the blocks first and one block's units once it is typed. `onlyBlocks`
// (as typed, --block): keeps to those blocks, in every form.
struct TListShape {
    bool all = false;
    bool json = false;
    bool keys = false;
    bool blocks = false;
    std::vector<std::string> onlyBlocks;
};
int ListCommand(const std::string& file, const TListShape& shape);
int DumpCommand(const std::string& file, const TTarget& target, bool raw, const std::optional<std::string>& out);
// Each file in turn; the exit status is the worst of them. With --json one
// line of JSON per file.
int CheckCommand(const std::vector<std::string>& files, bool all, bool asJson);
// Variable by variable as the window lists them; `all`: record by record in
// file order, as the bytes lie.
int DiffCommand(const std::string& a, const std::string& b, bool all, bool asJson);
int SetCommand(const std::string& file, const TTarget& target, const TDataSource& data, const TOutput& output);
int AddCommand(const std::string& file, const std::string& var, const TDataSource& data, const TOutput& output);
int RemoveCommand(const std::string& file, const TTarget& target, const TOutput& output);
// Writes exactly what the window saves after loading FILE.
int NormalizeCommand(const std::string& file, const TOutput& output);
int ExportCommand(const std::string& file, const std::string& dir);
int ImportCommand(const std::string& dir, const std::string& out);
int RecoverCommand(const std::vector<std::string>& paths, bool list, const std::optional<std::string>& copy,
                   bool discard, bool force = false);

// One line on stderr for each pending copy of `path`'s previous contents
// left by an interrupted save: what happened and how to undo it.
void NoteRecoveries(const std::string& path);

// Writes what is still buffered for stdout; false (with the system's reason
// in `reason`) if it could not be written.
bool FlushStdout(std::string* reason = nullptr);
