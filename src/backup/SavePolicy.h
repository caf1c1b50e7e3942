// How a file is saved, whatever the system: one save of a file at a time,
// which way its bytes reach the disk, and what is kept so that an
// interrupted save can be undone. Platform.h says how each step is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform.h"

// Writes `bytes` to `path` so that a failure never leaves a half-written
// file behind, and keeps what protects the file. Throws BackupError
// "Cannot create file "<full path>". <reason>" or "Cannot write file ...".
// - Takes the file's save lock (TSaveLock) unless this program holds it.
// - A link is followed only where the kernel would follow it in a shared
//   folder; in a sticky folder others may write, a file owned by neither the
//   user nor the folder's owner is refused.
// - A file the user may not write, or read-only for everyone, is refused.
// - A new file, or one of the user's own with one link whose folder takes a
//   new file and whose protection can be carried over, is written to a
//   temporary file beside it, flushed and renamed over it.
// - Any other regular file is rewritten in place: a flushed copy of the
//   range about to change is kept first (see Recovery.h), its new size is
//   reserved, and a failure puts the old bytes back. No copy, no save.
// - A pipe or a device gets the bytes written straight to it, with
//   interrupting signals left alone: there is nothing to tear.
// Interrupting signals are held while a regular file is being changed;
// one that came says so (SetInterruptReporter) before it takes effect.
void WriteFileSafely(const std::string& path, std::span<const uint8_t> bytes);

// A run of bytes an exact edit changes: where it lies, what is there now,
// and what goes there (as long).
struct TFileRun {
    int64_t offset = 0;
    std::vector<uint8_t> before, after;
    bool operator==(const TFileRun&) const = default;
};

// Saves an exact edit of `path`, made from its `oldSize` bytes read under
// its save lock, taking the third path beside rename and in-place:
// - An edit that keeps the length of a regular file that still has it
//   writes only its runs (`runs()`), in place, whoever owns the file and
//   however many names it has: under the save lock, readers held off, a
//   flushed copy of just the runs' old bytes kept first with a note of their
//   offsets (Recovery.h), interrupting signals held. Bytes that are no
//   longer what the runs say were read are refused, nothing written.
// - Any other edit (a new length, a new file, a pipe or device, more runs
//   than a note holds) is a whole save of `whole()` by WriteFileSafely.
void WriteExactEditSafely(const std::string& path, int64_t oldSize, int64_t newSize,
                          const std::function<std::vector<TFileRun>()>& runs,
                          const std::function<std::vector<uint8_t>()>& whole);

// Makes `folder` and the folders `below` names inside it, each missing one
// made as any new folder is (the umask narrows it) in a folder reached as a
// save reaches its file: through no link a save would not follow. The folder
// holding `folder` must exist. Throws BackupError "Cannot create folder
// "<full path>". <reason>".
void MakeFoldersSafely(const std::string& folder, const std::string& below);

// What a save writes when it is made a piece at a time, in order from the
// start: a new file or a replacement is written as it is made; only a
// rewrite in place (which compares old and new) or a device gets it whole.
// What only the end can tell (a count) is put at the start afterwards.
class TByteSource {
public:
    virtual ~TByteSource() = default;
    // The next bytes into `into` (at least `MinPiece` long); 0 at the end.
    virtual std::size_t next(std::span<uint8_t> into) = 0;
    // Once the last piece is made: the file's first bytes as they must be.
    virtual std::span<const uint8_t> head() const = 0;
    static constexpr std::size_t MinPiece = 64 * 1024;
};
void WriteFileSafely(const std::string& path, TByteSource& source);

// Reads a whole file as ReadWholeFile does, but never while a save is
// rewriting it in place (its bytes are torn until that ends): waits up to
// `rewriteWait` for the save, then throws BackupError "Cannot read file
// "F". A save (gdfs, process 4242) is rewriting it in place...".
TFileBytes ReadFileSafely(const std::string& path, TPipeWait wait, std::chrono::milliseconds rewriteWait);

// The lock that lets one save of a file run at a time. It covers the file
// by whatever name it is reached (it is taken on the file itself) and, for
// a file that does not exist yet, its full path (a lock file in the state
// folder). The system drops it when the holder dies; this program may take
// it again while it holds it.
class TSaveLock {
public:
    TSaveLock();
    ~TSaveLock();
    TSaveLock(TSaveLock&&) noexcept;
    TSaveLock& operator=(TSaveLock&&) noexcept;

    // Waits up to `wait` for another save of the file a save of `path`
    // would write; then throws BackupError "another save of "F" is running
    // (gdfs, process 4242)".
    static TSaveLock Take(const std::string& path, std::chrono::milliseconds wait);
    // How long a command waits: GDFS_LOCK_WAIT seconds, else 10 s.
    static std::chrono::milliseconds DefaultWait();
    bool held() const;

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

// What a window remembers of a file it read or wrote, to tell whether
// something else has changed it since.
struct TFileStamp {
    bool known = false;
    uint64_t device = 0, inode = 0;
    int64_t size = 0, changedNs = 0;
    bool operator==(const TFileStamp&) const = default;
};
// The stamp of the file a save of `path` would write; unknown if it does
// not exist or cannot be looked at.
TFileStamp StampOf(const std::string& path);

// Where a save says that an interrupting signal came while it ran, just
// before the signal takes effect ("the save finished first" or "it is as it
// was"). By default a line on standard error.
void SetInterruptReporter(std::function<void(const std::string&)> report);
void ReportInterrupt(const std::string& line);
