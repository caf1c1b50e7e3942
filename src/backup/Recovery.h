// What a save leaves behind when it is stopped, and how to find it again.
//
// A file rewritten in place first gets a flushed copy of its old contents
// (beside it, or in the state folder when its folder takes no new file) with
// a small note saying whose contents they are. The save removes both once the
// new contents are on disk; if the program dies before, they stay, and every
// command that touches the file says so until `gdfs recover` puts them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Name parts that mark a file or folder as one of ours.
inline constexpr std::string_view NewTag = ".tavilon-new-";       // a save's temporary file
inline constexpr std::string_view OldTag = ".tavilon-old-";       // a recovery copy
inline constexpr std::string_view InfoTag = ".tavilon-info-";     // the note beside it
inline constexpr std::string_view ExportTag = ".tavilon-export-"; // an export not yet published

struct TRecoveryCopy {
    std::string file; // the file whose old contents these are (full path)
    std::string copy; // the copy of those contents
    std::string info; // the note that ties the two
    int64_t size = 0;
};

// Something of ours left behind by a stopped save or export.
struct TLeftover {
    enum class Kind { NewContents, PartialCopy, Export };
    std::string path;
    std::string owner; // the file or folder it was made for
    Kind kind = Kind::NewContents;
};

// `prefix` + as much of `name` as fits + `tag` + "XXXXXX" + `tail` within a
// file name's 255 bytes, cut on a character boundary.
std::string TaggedName(std::string_view prefix, std::string_view name, std::string_view tag,
                       std::string_view tail = {});

// The note's text, and the note read back (nullopt unless whole and ours).
std::string RecoveryInfoText(const TRecoveryCopy& r);
std::optional<TRecoveryCopy> ParseRecoveryInfo(std::string_view text, const std::string& infoPath);

// Where copies go when the file's folder takes none: $XDG_STATE_HOME/tavilon
// or ~/.local/state/tavilon (on Windows %LOCALAPPDATA%\Tavilon); empty if
// neither can be named. The platform's part.
std::string RecoveryFolder();

// Pending copies of the file a save of `path` would write (links followed),
// oldest first. A note without its whole copy is no pending copy.
std::vector<TRecoveryCopy> PendingRecoveries(const std::string& path);
// Every pending copy in the state folder and in `folders`.
std::vector<TRecoveryCopy> AllPendingRecoveries(const std::vector<std::string>& folders);
// Temporary files, copies cut short before their note and unfinished
// exports of ours in `folder`.
std::vector<TLeftover> Leftovers(const std::string& folder);
// The note that goes with a copy.
std::string NoteOf(const std::string& copyPath);
// Whether `l` was made for `target` (names cut to fit compare as cut).
bool LeftoverOf(const TLeftover& l, const std::string& target, std::string_view tag);

// One line for a person: which file, where its previous contents are, and
// how to put them back.
std::string RecoveryNotice(const TRecoveryCopy& r);

// Puts a copy's contents back through the safe write, then removes it.
void RestoreRecovery(const TRecoveryCopy& r);
// Removes a copy and its note, keeping the file as it is.
void DiscardRecovery(const TRecoveryCopy& r);
