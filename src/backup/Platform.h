// Everything the backup layer and gdfs ask of the operating system, in one
// small interface. PlatformPosix.cpp and PlatformWindows.cpp implement it and
// the build picks one. Files above it ask what the system can do (IsWindows),
// never which system it is.
//
// Paths and texts are UTF-8 everywhere; the Windows side converts to UTF-16
// at the system calls. Failures throw BackupError with the program's wording
// and the system's own reason: "Cannot open file "<full path>". <reason>".
#pragma once

#include "BulkAllocator.h"
#include "VariableTable.h" // BackupError

#include <cstdint>
#include <filesystem>
#include <functional>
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

namespace os {
class TFile;
}

// Reads a whole file into memory: a regular file at its size, anything else
// (a pipe, a FIFO, a device, /dev/stdin) until its end. Throws BackupError
// "Cannot open file "<full path>". <reason>" or "Cannot read file ...".
// `beforeReading`, if given, sees a regular file open before its first byte
// is read; a lock it takes on it lasts until the read ends.
TFileBytes ReadWholeFile(const std::string& path, TPipeWait wait = TPipeWait::RefuseIdle,
                         const std::function<void(const os::TFile&)>& beforeReading = {});

// A regular file's bytes mapped for reading, so that an edit of a few
// places in a big file reads only the pages it looks at. Invalid (read it
// instead) where the system or the file does not allow it, an empty file
// included. The bytes must not be relied on after the file is written.
class TMappedFile {
public:
    TMappedFile() = default;
    ~TMappedFile();
    TMappedFile(TMappedFile&& other) noexcept;
    TMappedFile& operator=(TMappedFile&& other) noexcept;
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    static TMappedFile Map(const std::string& path);
    bool valid() const { return data_ != nullptr; }
    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }
    // The same bytes read through the file, for a look at many small places
    // spread over it (each page first touched through a mapping costs more
    // than a copy, a great deal more on some virtual machines). Returns how
    // many bytes were read; 0 on a failure.
    std::size_t Read(std::size_t offset, uint8_t* into, std::size_t n) const;

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1; // where the system maps files: the file, open for Read
};

// WriteFileSafely, the save's rules, lives in SavePolicy.h over the calls
// below; this file only says how each system does them.


namespace os {

// While one lives, SIGINT, SIGTERM and SIGHUP (on Windows the console's
// Ctrl-C, Ctrl-Break and close events) are held back instead of stopping the
// program in mid-write. When the last one goes, a held signal takes effect as
// it would have (the program stops with the usual status), unless an error
// is on its way out: then the signal waits until the error has been said
// (RaiseDeferredInterrupt). Signals the program ignores stay ignored.
class TInterruptHold {
public:
    TInterruptHold();
    ~TInterruptHold();
    TInterruptHold(const TInterruptHold&) = delete;
    TInterruptHold& operator=(const TInterruptHold&) = delete;
};
// A held signal is waiting: a long job stops early and cleans up.
bool InterruptPending();
// Stops the program by a signal that came while an error was unwinding a
// save, once the error has been said; nothing if none did.
void RaiseDeferredInterrupt();

// The full path a save of `path` writes to: links followed where a save
// follows them (LookUpForSave); `path` itself if a link would be refused.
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
// A new file with these permissions (POSIX; see ExportModes), written
// whole and returned open, so that it may be flushed (Flush) before it is
// closed.
TFile WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, uint32_t mode);
// Writes everything the file system holding `folder` has pending, whoever
// wrote it (syncfs). False where the system has no such call
// (CanSyncFileSystem) or the flush failed.
bool CanSyncFileSystem();
bool SyncFileSystem(const std::string& folder);
// Bytes any program has written that are not on disk yet, across the
// system (what a file system's flush may have to wait for); -1 where the
// system does not say.
int64_t UnwrittenBytes();
// With the files in `folder` on disk already (each flushed, or the file
// system's flush): `folder` given the permissions `mode` and its entries
// flushed, then renamed to `target` (which may be an empty folder), then
// `target`'s folder flushed. A `target` that is not empty by then is
// refused with `notEmptyReason`.
void PublishFolder(const std::string& folder, const std::string& target, const std::string& notEmptyReason,
                   uint32_t mode);
std::vector<std::string> RemoveStaleExports(const std::string& target);

// ---- files, as a save uses them --------------------------------------------
// Mechanism only: which of these a save calls, and when, is SavePolicy.cpp's.
// Calls that return bool set the system's error (LastError) on failure.

using TNativeHandle = intptr_t;
// An open file or folder; closed when it goes.
class TFile {
public:
    TFile() = default;
    explicit TFile(TNativeHandle h) : h_(h) {}
    ~TFile() { close(); }
    TFile(TFile&& o) noexcept : h_(o.h_) { o.h_ = Invalid; }
    TFile& operator=(TFile&& o) noexcept
    {
        if (this != &o) {
            close();
            h_ = o.h_;
            o.h_ = Invalid;
        }
        return *this;
    }
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;
    bool valid() const { return h_ != Invalid; }
    TNativeHandle native() const { return h_; }
    // Lets go of the handle without closing it.
    TNativeHandle release()
    {
        const TNativeHandle h = h_;
        h_ = Invalid;
        return h;
    }
    void close();
    static constexpr TNativeHandle Invalid = -1;

private:
    TNativeHandle h_ = Invalid;
};

// Calls `f` with a handle that someone else owns, as a TFile that leaves it open.
inline void WithBorrowed(TNativeHandle h, const std::function<void(const TFile&)>& f)
{
    TFile view(h);
    try {
        f(view);
    } catch (...) {
        (void)view.release();
        throw;
    }
    (void)view.release();
}

int LastError();
std::string Describe(int err);
// The error codes the policy tells apart.
enum class TErr { None, Missing, IsLink, Denied, NoReader, NoSpace, Other };
TErr Classify(int err);

struct TFileInfo {
    enum class Kind { Missing, Regular, Folder, Link, Other };
    Kind kind = Kind::Missing;
    uint64_t device = 0, inode = 0;
    int64_t size = 0;
    int64_t changedNs = 0; // last modification
    uint32_t links = 0;
    uint32_t owner = 0;
    uint32_t mode = 0;      // permission bits where the system has them
    bool readOnly = false;  // read-only for everyone: a known-good copy
    bool sameFile(const TFileInfo& o) const { return device == o.device && inode == o.inode; }
};

// The user this program runs as, and whether that is the administrator.
uint32_t UserId();
bool IsAdministrator();
// A user's name for messages ("nobody", or "user 65534" if it has none).
std::string OwnerName(uint32_t user);

// A save's target as the save reaches it: its folder, open, and its name
// there. Links, on the way or at the end, are followed only where the
// kernel would follow them in a shared folder (the link is the user's, or
// the folder owner's, or the folder is not a sticky one others may write);
// any other link is refused, naming the link and its owner.
struct TPlace {
    TFile folder;
    std::string folderPath; // full, links resolved
    std::string name;
    std::string path;  // folderPath + name: the file itself
    std::string shown; // the path as given, made full: what messages name
};
TPlace LookUpForSave(const std::string& path);

// About `name` in `folder`, links not followed. False on a failure other
// than a missing name (that gives Kind::Missing).
bool InfoAt(const TFile& folder, const std::string& name, TFileInfo& info);
bool InfoOf(const TFile& file, TFileInfo& info);
// A folder others may plant files in: sticky and writable by everyone (on
// Windows: writable by others than its owner).
bool SharedFolder(const TFile& folder, uint32_t& folderOwner);

enum class TAccess { Read, Write, ReadWrite };
// Opens `name` in `folder`, never through a link and never waiting (a FIFO
// without a reader fails as NoReader). Invalid on failure.
TFile OpenAt(const TFile& folder, const std::string& name, TAccess access);
TFile OpenFolder(const std::string& path);
// Opens `name` in a folder of our own for reading and writing, making it
// (with `mode`) if it is not there; never through a link.
TFile OpenOrCreateAt(const TFile& folder, const std::string& name, uint32_t mode);
// Creates a new file in `folder` from `pattern` (its "XXXXXX" made unique;
// `pattern` returns the name made) with `mode`, exclusively, and locked
// for as long as it is open.
TFile CreateAt(const TFile& folder, std::string& pattern, uint32_t mode);

bool ReadAt(const TFile& f, int64_t offset, uint8_t* into, std::size_t n, std::size_t& got);
bool WriteAt(const TFile& f, int64_t offset, std::span<const uint8_t> bytes);
// Writes at the current position (pipes and devices).
bool WriteAll(const TFile& f, std::span<const uint8_t> bytes);
bool Flush(const TFile& f);
// Starts writing the file's bytes to disk and returns at once: a later
// Flush then mostly waits. Only a hint; nothing where the system has no
// such call.
void StartFlush(const TFile& f);
bool SetSize(const TFile& f, int64_t size);
// Makes room for `size` bytes, so a full disk is found before a byte changes.
bool Reserve(const TFile& f, int64_t size);
bool RenameAt(const TFile& folder, const std::string& from, const std::string& to);
bool RemoveAt(const TFile& folder, const std::string& name);
// Removes an empty folder in `folder`; false if it is not empty.
bool RemoveFolderAt(const TFile& folder, const std::string& name);
// Makes the folder `name` in `folder` as any new folder is made (POSIX: the
// umask narrows it; Windows: it inherits from `folder`); never through a link.
bool MakeFolderAt(const TFile& folder, const std::string& name);
bool SyncFolderOf(const TFile& folder);
// Bytes free to this user in `folder`'s file system; -1 if unknown.
int64_t FreeSpace(const TFile& folder);

// Gives `to` what protects `from` (mode, group, access lists, extended
// attributes and security labels). False, `to` as it may be, when any of it
// cannot be carried over: then the file is not to be replaced by `to`.
bool CarryProtection(const TFile& from, const TFileInfo& fromInfo, const TFile& to);

// A lock the system drops when the holder dies.
enum class TLockResult { Held, Busy, Failed };
TLockResult TryLock(const TFile& f);
// A second lock, apart from TryLock's, that readers share and a save
// rewriting the file in place holds alone: the bytes are torn meanwhile.
// Reading needs the file open for reading, exclusive for writing.
TLockResult TryLockRewrite(const TFile& f, bool exclusive);
void UnlockRewrite(const TFile& f);
// Who holds a lock on the file, "gdfs, process 4242", where the system tells.
std::string LockHolder(const TFileInfo& locked);

// Names in a folder, unsorted; links and all.
std::vector<std::string> NamesIn(const TFile& folder);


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
