// Everything the backup layer and gdfs ask of the operating system, in one
// small interface. PlatformPosix.cpp and PlatformWindows.cpp implement it; the
// build picks one, so no other file needs to know which system it runs on.
//
// Paths and texts are UTF-8 everywhere; the Windows side converts to UTF-16
// at the system calls. Failures throw BackupError with the program's wording
// and the system's own reason: "Cannot open file "<full path>". <reason>".
#pragma once

#include "BulkAllocator.h"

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
// (RemoveStaleExports, which returns what it removed).
// Each throws BackupError naming `target` (or the file) with the reason.
std::string MakeTemporaryFolder(const std::string& target);
void WriteNewFile(const std::string& path, std::span<const uint8_t> bytes);
// Everything in `folder` on disk, then `folder` renamed to `target` (which may
// be an empty folder). A `target` that is not empty by then is refused with
// `notEmptyReason`.
void PublishFolder(const std::string& folder, const std::string& target, const std::string& notEmptyReason);
std::vector<std::string> RemoveStaleExports(const std::string& target);

} // namespace os
