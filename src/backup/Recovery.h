// What a save leaves behind when it is stopped, and how to find it again.
//
// A file rewritten in place first gets a flushed copy of the range about to
// change (beside it, or in the state folder when its folder takes no new
// file) with a small note saying whose bytes they are and what the save
// was writing. The save removes both once the new contents are on disk; if
// the program dies before, they stay, and every command that touches the
// file says so until `gdfs recover` puts them back or discards them.
//
// Only our own notes count: a note must be a regular file of this user's,
// writable by no one else, beside its copy (also this user's). Anything
// else is never opened for writing and never removed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Name parts that mark a file or folder as one of ours.
inline constexpr std::string_view NewTag = ".tavilon-new-";       // a save's temporary file
inline constexpr std::string_view OldTag = ".tavilon-old-";       // a recovery copy
inline constexpr std::string_view InfoTag = ".tavilon-info-";     // the note beside it
inline constexpr std::string_view ExportTag = ".tavilon-export-"; // an export not yet published

// The bytes a save writes in place are checked in slices of this size.
inline constexpr int64_t RecoverySlice = int64_t{1} << 20;

struct TRecoveryCopy {
    std::string file; // the file whose old bytes these are (full path)
    std::string copy; // the copy of those bytes
    std::string info; // the note that ties the two
    int64_t size = 0; // bytes in the copy
    // Notes written before these fields existed hold a whole file's copy.
    int64_t offset = 0;   // where in the file the copied range starts
    int64_t oldSize = -1; // the file's size before the save; -1: `size`
    int64_t newSize = -1; // the size the save was writing; -1: unknown
    bool identified = false;
    uint64_t device = 0, inode = 0;   // the file's identity
    uint64_t prefixHash = 0;          // of the bytes before `offset`
    uint64_t suffixHash = 0;          // of the old bytes after the range, same size only
    std::vector<uint64_t> newHashes;  // of each slice the save writes from `offset` (of each run, for runs)
    // An exact edit's runs, ascending: the copy holds each one's old bytes in
    // turn. None: the copy is of one range from `offset`.
    struct TRun {
        int64_t offset = 0, length = 0;
    };
    std::vector<TRun> runs;
    int64_t madeAt = 0;               // seconds since 1970
    int64_t supersededAt = 0;         // a later save of the file finished then

    // Filled in when found, not stored.
    enum class State { Interrupted, InProgress, Superseded, Replaced } state = State::Interrupted;
    std::string holder; // who runs the save in progress, where the system says

    int64_t fileOldSize() const { return oldSize < 0 ? size : oldSize; }
};

// A note that looks like ours but does not count, and why.
struct TForeignNote {
    std::string path;
    std::string reason;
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
// For a name made by TaggedName: what it was made for (the name as far as it
// was kept), or nullopt if it is not of that form.
std::optional<std::string> TaggedOwner(std::string_view fileName, std::string_view tag, bool hidden);

// The note's text, and the note read back (nullopt unless whole).
std::string RecoveryInfoText(const TRecoveryCopy& r);
std::optional<TRecoveryCopy> ParseRecoveryInfo(std::string_view text, const std::string& infoPath);

// A hash of bytes fed in any slices; the same bytes give the same value.
class TByteHash {
public:
    void add(const uint8_t* p, std::size_t n);
    uint64_t value() const;

private:
    uint64_t h_ = 0x9E3779B97F4A7C15ull, len_ = 0, tail_ = 0;
    unsigned tailLen_ = 0;
    void mix(uint64_t w);
};

// Where copies go when the file's folder takes none: $XDG_STATE_HOME/tavilon
// or ~/.local/state/tavilon (on Windows %LOCALAPPDATA%\Tavilon); empty if
// neither can be named. The platform's part.
std::string RecoveryFolder();
// The state folder, made (0700) if missing; empty if it cannot be.
std::string MadeRecoveryFolder();

// Pending copies of the file a save of `path` would write (links followed
// as a save follows them), found beside it, in the state folder, and by the
// file's identity through any of its names; oldest first. A note without
// its whole copy is no pending copy.
std::vector<TRecoveryCopy> PendingRecoveries(const std::string& path);
// Every pending copy in the state folder and in `folders`, and the notes
// there that do not count.
std::vector<TRecoveryCopy> AllPendingRecoveries(const std::vector<std::string>& folders,
                                                std::vector<TForeignNote>* foreign = nullptr);
// Temporary files, copies cut short before their note and unfinished
// exports of ours in `folder`.
std::vector<TLeftover> Leftovers(const std::string& folder);
// The note that goes with a copy, and the copy that goes with a note.
std::string NoteOf(const std::string& copyPath);
std::string CopyOf(const std::string& notePath);
// Whether `l` was made for `target` (names cut to fit compare as cut).
bool LeftoverOf(const TLeftover& l, const std::string& target, std::string_view tag);

// A time as notes and lists show it ("2026-12-13 14:55:47", local time);
// "an unknown time" for 0.
std::string RecoveryDateText(int64_t seconds);

// One line for a person: which file, where its previous contents are, what
// they are, and what to do.
std::string RecoveryNotice(const TRecoveryCopy& r);

// What the file now is, next to what the interrupted save left: empty if it
// is as that save left it (torn or not), else what changed since.
std::string ChangedSinceCopy(const TRecoveryCopy& r);
// Whether the bytes before the copied range are still what they were, so
// that the old file can be rebuilt from them and the copy.
bool PrefixIntact(const TRecoveryCopy& r);
// Whether the file now reads as a whole backup.
bool ReadsWhole(const std::string& file);

// Puts a copy's bytes back through the safe write under the file's save
// lock, then removes it. Refuses a copy whose save is still running, and,
// without `force`, one the file has moved on from (ChangedSinceCopy).
void RestoreRecovery(const TRecoveryCopy& r, bool force = false);
// Removes a copy and its note, keeping the file as it is. Without `force`,
// refuses while the file does not read as a whole backup: the copy is then
// the only good one.
void DiscardRecovery(const TRecoveryCopy& r, bool force = false);

// For a command that runs briefly: each folder is looked through for our
// leftovers and notes once, not once for every file in it.
void KeepFolderListings();

// For the save policy: the identity index in the state folder, which finds
// a file's notes through any of its names.
// The entry stays open so that it is removed without looking it up again.
struct TIndexEntry;
std::shared_ptr<TIndexEntry> IndexRecoveryNote(const TRecoveryCopy& r);
void UnindexRecoveryNote(std::shared_ptr<TIndexEntry>& entry);
void UnindexRecoveryNote(const TRecoveryCopy& r);
// A save of the file finished: its older copies stop being offered for
// recovery (they are kept, marked, until discarded).
void RetireRecoveries(const std::string& path, const std::string& excludeInfo = {});
