// Everything the backup layer and gdfs ask of the operating system, in one
// small interface. PlatformPosix.cpp and PlatformWindows.cpp implement it; the
// build picks one, so no other file needs to know which system it runs on.
//
// Paths and texts are UTF-8 everywhere; the Windows side converts to UTF-16
// at the system calls. Failures throw BackupError with the program's wording
// and the system's own reason: "Cannot open file "<full path>". <reason>".
#pragma once

#include "BulkAllocator.h"
#include "VariableTable.h" // BackupError

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using TFileBytes = TBulkBytes;

// The absolute, lexically normal form of a path as messages show it; empty
// for an empty path.
std::string FullPath(const std::string& path);

// What a read does with a FIFO that nobody has open for writing: the window
// must not hang on it; a shell tool waits for the writer, as cat does.
enum class TPipeWait { RefuseIdle, WaitForWriter };

// Reads a whole file into memory: a regular file at its size, anything else
// (a pipe, a FIFO, a device, /dev/stdin) until its end. Throws BackupError
// "Cannot open file "<full path>". <reason>" or "Cannot read file ...".
TFileBytes ReadWholeFile(const std::string& path, TPipeWait wait = TPipeWait::RefuseIdle);

// Writes `bytes` to `path` so that a failure never leaves a half-written
// file behind, and keeps what protects the file. Throws BackupError
// "Cannot create file "<full path>". <reason>" or "Cannot write file ...".
// A symbolic link is followed to the file it names. POSIX:
// - An existing file the user may not write is refused, left untouched.
// - A new file, or one of the user's own with one link whose folder takes a
//   new file, is written to a temporary file beside it, flushed and renamed
//   over it (mode and group carried over).
// - Any other file (someone else's, hard-linked, in a closed folder) is
//   rewritten in place: a flushed copy of its old contents is kept first
//   (see Recovery.h), then its new size is reserved and the bytes written;
//   a failure puts the old contents back. No copy, no save.
// Leftover temporary files of earlier, stopped saves of the file are removed.
// Interrupting signals are held for the whole save (TInterruptHold).
// Windows: a read-only file is refused; otherwise a flushed temporary file
// beside it takes its place in one step (ReplaceFileW, the old file kept under
// a backup name until the swap is done), keeping its attributes and security.
// Devices and pipes get the bytes written straight to them on both.
void WriteFileSafely(const std::string& path, std::span<const uint8_t> bytes);

namespace os {

// While one lives, SIGINT, SIGTERM and SIGHUP (on Windows the console's
// Ctrl-C, Ctrl-Break and close events) are held back instead of stopping the
// program in mid-write. When the last one goes, a held signal takes effect as
// it would have (the program stops with the usual status). Signals the
// program ignores stay ignored.
class TInterruptHold {
public:
    TInterruptHold();
    ~TInterruptHold();
    TInterruptHold(const TInterruptHold&) = delete;
    TInterruptHold& operator=(const TInterruptHold&) = delete;
};
// A held signal is waiting: a long job stops early and cleans up.
bool InterruptPending();

// The full path a save of `path` writes to: links followed, as WriteFileSafely does.
std::string SaveTarget(const std::string& path);
// Makes a folder's entries durable; best effort.
void SyncFolder(const std::string& folder);

// Paths from and to UTF-8 text: a std::filesystem::path built from a plain
// std::string would read it in the Windows code page, not as UTF-8.
std::filesystem::path PathOf(std::string_view utf8);
std::string TextOf(const std::filesystem::path& path);

// The program's arguments as UTF-8 (on Windows read again as UTF-16, since
// argv holds them in the code page and loses what it cannot show).
std::vector<std::string> Arguments(int argc, char** argv);
// The files a FILE argument names. On Windows, where cmd leaves * and ? to
// the program, a name with either (quoted or not: the quotes are gone by now,
// and no Windows file name holds them) gives the files it matches, sorted,
// possibly none; elsewhere the shell has expanded them, so it is {name}.
std::vector<std::string> MatchingFiles(const std::string& name);

// The Windows build: its texts say what exists only on Linux.
bool IsWindows();

// Started on a console of its own that closes when the program ends (a
// double-click in Explorer), with standard input and output on it: a user
// could not read what it prints. False when started from a prompt, with
// either redirected, and on POSIX.
bool ConsoleOfItsOwn();
// Waits for a key on that console; returns also when its input closes or
// fails. Does nothing on POSIX.
void WaitForKey();
// The folder that holds the program, as a prompt would take it; empty if unknown.
std::string ProgramFolder();

enum class TStream { Out, Err };
// Writes all of `text`; to a console, as characters rather than bytes. On
// failure returns false and puts the system's reason in `reason`.
bool Write(TStream stream, std::string_view text, std::string& reason);
// Standard output carries bytes from now on, not text (no line-end changes).
void UseBinaryOutput();
// All of standard input, read as bytes. Throws BackupError
// "Cannot read standard input. <reason>".
std::vector<uint8_t> ReadStandardInput();

// Export writes into a hidden folder beside `target` and publishes it whole.
// The folder is marked as in use while this program lives, so that a later
// export removes only folders that a stopped export left behind
// (RemoveStaleExports, which returns what it removed; on POSIX only folders
// of this user, emptied through descriptors, following no link).
// The hidden folder is open to its owner alone until it is published.
// Each throws BackupError naming `target` (or the file) with the reason.
std::string MakeTemporaryFolder(const std::string& target);
// A new file with these permissions (POSIX; see ExportModes).
void WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, uint32_t mode);
// Everything in `folder` on disk, `folder` given the permissions `mode`, then
// renamed to `target` (which may be an empty folder). A `target` that is not
// empty by then is refused with `notEmptyReason`.
void PublishFolder(const std::string& folder, const std::string& target, const std::string& notEmptyReason,
                   uint32_t mode);
std::vector<std::string> RemoveStaleExports(const std::string& target);

// ---- export and import ----

// The permissions export gives its folder and files (POSIX; ignored on
// Windows): the source's, so that what only its owner may read stays so.
// Files take the source's read and write bits, the folder those plus search
// wherever reading is allowed; the umask narrows both. An empty `source`
// (standard input) gives what the umask makes of a new folder and file; a
// source that cannot be looked at gives its owner alone.
struct TExportModes {
    uint32_t folder = 0700;
    uint32_t file = 0600;
};
TExportModes ExportModes(const std::string& source);

// A part of a name read beneath a folder is a symbolic link (on Windows any
// reparse point, or a name that resolves outside the folder).
class LinkRefusedError : public BackupError {
public:
    LinkRefusedError(const std::string& message, std::string part, std::string leadsTo, bool outside)
        : BackupError(message), part(std::move(part)), leadsTo(std::move(leadsTo)), outside(outside)
    {
    }
    std::string part;    // the name up to that part, relative to the folder
    std::string leadsTo; // what the link says, where known
    bool outside;        // it leads (or the name resolves) outside the folder
};

// An exported folder, opened once for import. Each file is then opened
// beneath that open folder, never by its full name again, one part of its
// name at a time and following no link, so that renaming things inside the
// folder meanwhile cannot lead a read outside it (Windows: the file's final
// path must lie beneath the folder's, and reparse points are refused).
// Throws BackupError "Cannot open folder "<full path>". <reason>".
class TFolderReader {
public:
    explicit TFolderReader(const std::string& folder);
    ~TFolderReader();
    TFolderReader(const TFolderReader&) = delete;
    TFolderReader& operator=(const TFolderReader&) = delete;

    // Reads the regular file `name` (parts separated by "/", on Windows also
    // "\\"; no "..") beneath the folder: at most `limit` bytes; `size` gets
    // its size on disk. Never waits: a FIFO, a device, a socket or a folder
    // is refused unread with "Cannot open file "<full path>". It is a FIFO,
    // not a regular file" and such; a link with LinkRefusedError.
    TFileBytes Read(const std::string& name, std::size_t limit, int64_t& size) const;

private:
    std::string folder_; // as given, for messages
    std::string root_;   // Windows: the folder's final path
    intptr_t handle_ = -1;
};

} // namespace os
