// The POSIX side of Platform.h.
#include "Platform.h"

#include "Recovery.h"
#include "VariableTable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include <sys/file.h>
#include <sys/mman.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string describe(int err)
{
    std::string text = std::strerror(err);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

[[noreturn]] void fail(const char* what, const std::string& path, int err)
{
    throw BackupError(std::string(what) + " \"" + FullPath(path) + "\". " + describe(err));
}

// For files gdfs names itself: already full paths.
[[noreturn]] void failAt(const char* what, const std::string& path, int err, const std::string& reason = {})
{
    throw BackupError(std::string(what) + " \"" + path + "\". " + (reason.empty() ? describe(err) : reason));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Follows symbolic links to the file that should really be replaced; the
// end of the chain need not exist yet.
fs::path resolveLinks(const fs::path& start)
{
    fs::path p = fs::absolute(start);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec)))
            return p;
        const fs::path next = fs::read_symlink(p, ec);
        if (ec)
            return p;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool writeAll(int fd, const void* bytes, std::size_t n)
{
    auto data = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

std::string FullPath(const std::string& path)
{
    if (path.empty())
        return {};
    std::error_code ec;
    const fs::path full = fs::absolute(path, ec);
    if (ec)
        return {};
    return full.lexically_normal().string();
}

TFileBytes ReadWholeFile(const std::string& path, TPipeWait wait)
{
    if (path.empty())
        fail("Cannot open file", path, ENOENT);
    // Opening a FIFO nobody writes would wait until someone does; without
    // O_NONBLOCK the open returns at once and the first read tells.
    const int idle = wait == TPipeWait::RefuseIdle ? O_NONBLOCK : 0;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | idle));
    if (fd.get() < 0)
        fail("Cannot open file", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot open file", path, errno);
    if (S_ISDIR(st.st_mode))
        fail("Cannot open file", path, EISDIR);

    TFileBytes bytes;
    std::size_t got = 0;
    // Reads into the free part of `bytes`; false at the end of the file.
    auto readSome = [&] {
        for (;;) {
            const ssize_t r = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
            if (r >= 0) {
                got += static_cast<std::size_t>(r);
                return r > 0;
            }
            if (errno != EINTR)
                fail("Cannot read file", path, errno);
        }
    };
    try {
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            bytes.resize(static_cast<std::size_t>(st.st_size));
            while (got < bytes.size() && readSome()) {
                // shrank while we read: keep what was there
            }
        } else {
            // A pipe, a device, or a file whose size says nothing (/proc):
            // read until the end, whatever it turns out to hold.
            bytes.resize(std::size_t{1} << 16);
            if (S_ISFIFO(st.st_mode) && idle) {
                const ssize_t r = ::read(fd.get(), bytes.data(), bytes.size());
                if (r == 0)
                    throw BackupError("Cannot read file \"" + FullPath(path) +
                                      "\". It is a pipe that nothing is writing to");
                if (r > 0)
                    got = static_cast<std::size_t>(r);
                else if (errno != EAGAIN && errno != EINTR)
                    fail("Cannot read file", path, errno);
            }
            // Someone writes: wait for all of it.
            if (idle && ::fcntl(fd.get(), F_SETFL, 0) != 0)
                fail("Cannot read file", path, errno);
            for (;;) {
                if (got == bytes.size())
                    bytes.resize(bytes.size() * 2);
                if (!readSome())
                    break;
            }
        }
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    } catch (const std::length_error&) {
        throw OutOfMemoryError();
    }
    bytes.resize(got);
    return bytes;
}

namespace {

// ---- interrupting signals, held while a save runs ---------------------------

constexpr int HeldSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t heldSignal = 0;
std::atomic<int> holdDepth{0};
struct sigaction previousAction[std::size(HeldSignals)];

extern "C" void holdSignal(int sig)
{
    if (heldSignal == 0)
        heldSignal = sig;
}

// ---- failures that say which step failed -------------------------------------

[[noreturn]] void failStep(const std::string& path, int err, const std::string& step)
{
    throw BackupError("Cannot write file \"" + FullPath(path) + "\". " + describe(err) + " (" + step + ")");
}

template <class Call> int again(Call call)
{
    int r;
    do
        r = call();
    while (r != 0 && errno == EINTR);
    return r;
}

int syncFd(int fd)
{
    return again([&] { return ::fsync(fd); });
}

bool syncFolderOf(const fs::path& path)
{
    Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0 && syncFd(dir.get()) == 0;
}

// A file of ours beside others: a tagged name, and a lock held as long as the
// descriptor is open, so that a later save tells a stopped save's leftover
// from one that is still being written.
int makeTagged(const fs::path& folder, const std::string& prefix, const fs::path& owner, std::string_view tag,
               std::string& made)
{
    std::string tmpl = (folder / TaggedName(prefix, owner.filename().string(), tag)).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::flock(fd, LOCK_EX | LOCK_NB);
        made = tmpl;
    }
    return fd;
}

// Whether nobody holds the lock on `path` (a file or a folder of ours).
bool abandoned(const std::string& path, int extraFlags)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Temporary files, and copies cut short before their note, that stopped
// saves of this file left behind.
void removeLeftovers(const fs::path& target)
{
    for (const TLeftover& l : Leftovers(target.parent_path().string())) {
        const bool mine = l.kind == TLeftover::Kind::NewContents ? LeftoverOf(l, target.string(), NewTag)
                          : l.kind == TLeftover::Kind::PartialCopy ? LeftoverOf(l, target.string(), OldTag)
                                                                   : false;
        if (mine && abandoned(l.path, 0)) {
            ::unlink(l.path.c_str());
            if (l.kind == TLeftover::Kind::PartialCopy)
                ::unlink(NoteOf(l.path).c_str());
        }
    }
}

// Result of trying to stand a new file in for the target.
enum class Swap { Done, NotPossible };

// Writes in slices, so that an interrupting signal is answered within one.
bool writeInterruptibly(int fd, std::span<const uint8_t> bytes, bool& interrupted)
{
    constexpr std::size_t Slice = 8u << 20;
    for (std::size_t at = 0; at < bytes.size(); at += Slice) {
        if (os::InterruptPending()) {
            interrupted = true;
            return false;
        }
        if (!writeAll(fd, bytes.data() + at, std::min(Slice, bytes.size() - at)))
            return false;
    }
    return true;
}

// Writes the bytes to a temporary file beside the target, flushes it and
// renames it over the target. For an existing target, `old` is its stat and
// the swap is only made when nobody could tell the file was replaced: when
// the folder takes no new file, or its group or mode cannot be given to the
// new one, NotPossible is returned with nothing left behind.
Swap replaceThroughTemporary(const std::string& path, const fs::path& target, std::span<const uint8_t> bytes,
                             const struct stat* old)
{
    const fs::path folder = target.parent_path();
    std::string tmpPath;
    Fd fd(makeTagged(folder, ".", target, NewTag, tmpPath));
    if (fd.get() < 0) {
        if (old)
            return Swap::NotPossible;
        fail("Cannot create file", path, errno);
    }
    auto discard = [&] { ::unlink(tmpPath.c_str()); };
    auto abandon = [&](int err, const char* step) {
        discard();
        failStep(path, err, step);
    };

    if (old) {
        struct stat made {};
        if (::fstat(fd.get(), &made) != 0)
            abandon(errno, "giving the new copy the file's permissions");
        const mode_t mode = old->st_mode & 07777;
        // The kernel drops set-id bits it will not grant, so check what stuck.
        if ((made.st_gid != old->st_gid && ::fchown(fd.get(), static_cast<uid_t>(-1), old->st_gid) != 0) ||
            ::fchmod(fd.get(), mode) != 0 || ::fstat(fd.get(), &made) != 0 || made.st_gid != old->st_gid ||
            (made.st_mode & 07777) != mode) {
            discard();
            return Swap::NotPossible;
        }
    } else if (::fchmod(fd.get(), 0666 & ~currentUmask()) != 0) { // mkstemp makes 0600
        abandon(errno, "giving the new file its permissions");
    }

    bool interrupted = false;
    if (!writeInterruptibly(fd.get(), bytes, interrupted)) {
        if (interrupted) {
            discard();
            throw InterruptedError("Cannot write file \"" + FullPath(path) + "\". Interrupted; it is as it was");
        }
        abandon(errno, "writing the new copy beside it");
    }
    if (syncFd(fd.get()) != 0)
        abandon(errno, "flushing the new copy to disk");
    if (::close(fd.release()) != 0)
        abandon(errno, "closing the new copy");
    if (::rename(tmpPath.c_str(), target.c_str()) != 0)
        abandon(errno, "putting the new copy in its place");

    // Make the rename itself durable; the data is already safe if this fails.
    syncFolderOf(target);
    return Swap::Done;
}

// ---- recovery copies ------------------------------------------------------------

struct TKept {
    TRecoveryCopy copy;
    bool live = false;
};

void dropKept(TKept& k)
{
    if (!k.live)
        return;
    // The note first: a copy without its whole note is no longer offered, and
    // the next save removes it.
    if (::unlink(k.copy.info.c_str()) != 0)
        (void)!::truncate(k.copy.info.c_str(), 0);
    ::unlink(k.copy.copy.c_str());
    syncFolderOf(k.copy.info);
    k.live = false;
}

// A flushed copy of the `size` bytes at `from`, with the note that names
// `target`, in `folder`. False with `err` set, nothing left behind, if not.
bool keepCopyIn(const fs::path& folder, bool hidden, const fs::path& target, int from, off_t size, TKept& kept,
                int& err)
{
    std::string copyPath;
    Fd out(makeTagged(folder, hidden ? "." : "", target, OldTag, copyPath));
    if (out.get() < 0) {
        err = errno;
        return false;
    }
    const std::string infoPath = NoteOf(copyPath);
    auto giveUp = [&](int e) {
        err = e;
        ::unlink(infoPath.c_str());
        ::unlink(copyPath.c_str());
        return false;
    };

    std::vector<uint8_t> buf(std::min<off_t>(size, 4 << 20));
    for (off_t done = 0; done < size;) {
        const ssize_t r = ::pread(from, buf.data(), std::min<off_t>(static_cast<off_t>(buf.size()), size - done), done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) // shorter than it was a moment ago: someone else is changing it
            return giveUp(r < 0 ? errno : EBUSY);
        if (!writeAll(out.get(), buf.data(), static_cast<std::size_t>(r)))
            return giveUp(errno);
        done += r;
    }
    // Kept open (and locked) until its note is written, so no other save
    // takes it for a leftover meanwhile.
    if (syncFd(out.get()) != 0)
        return giveUp(errno);

    const TRecoveryCopy copy{target.string(), copyPath, infoPath, static_cast<int64_t>(size)};
    const std::string text = RecoveryInfoText(copy);
    Fd note(::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (note.get() < 0 || !writeAll(note.get(), text.data(), text.size()) || syncFd(note.get()) != 0 ||
        ::close(note.release()) != 0 || !syncFolderOf(infoPath))
        return giveUp(errno);
    kept = {copy, true};
    return true;
}

// Beside the file if its folder takes one, else in the state folder.
TKept keepOldContents(const std::string& path, const fs::path& target, int from, off_t size)
{
    TKept kept;
    int err = 0;
    if (keepCopyIn(target.parent_path(), true, target, from, size, kept, err))
        return kept;
    const std::string state = RecoveryFolder();
    std::error_code ec;
    if (!state.empty()) {
        fs::create_directories(state, ec);
        if (!ec)
            ::chmod(state.c_str(), 0700);
        int stateErr = 0;
        if (!ec && keepCopyIn(state, false, target, from, size, kept, stateErr))
            return kept;
        if (stateErr != 0 && stateErr != EACCES && stateErr != EPERM && stateErr != EROFS)
            err = stateErr; // no room there either: say so rather than why the folder refused
    }
    throw BackupError("Cannot write file \"" + FullPath(path) + "\". " + describe(err) +
                      " (keeping a copy of its old contents, beside it or in " +
                      (state.empty() ? std::string("the state folder") : "\"" + state + "\"") +
                      ", before rewriting it in place; it is unchanged)");
}

// The old contents back from the copy, after a failed rewrite.
bool putBack(int fd, const TKept& kept)
{
    Fd in(::open(kept.copy.copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return false;
    std::vector<uint8_t> buf(std::min<int64_t>(kept.copy.size, 4 << 20));
    for (off_t done = 0; done < kept.copy.size;) {
        const ssize_t r = ::read(in.get(), buf.data(), buf.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        for (ssize_t put = 0; put < r;) {
            const ssize_t w = ::pwrite(fd, buf.data() + put, static_cast<std::size_t>(r - put), done + put);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            put += w;
        }
        done += r;
    }
    return again([&] { return ::ftruncate(fd, kept.copy.size); }) == 0 && syncFd(fd) == 0;
}

// Some files cannot be replaced without someone noticing: another user's
// file (its owner would change), a file with more than one name (the other
// names would keep the old bytes), a file in a folder we may not write. They
// are rewritten where they lie, after a flushed copy of the old contents is
// kept: whenever the program dies, the old bytes can be had back, and any
// failed step puts them back at once.
void rewriteInPlace(const std::string& path, const fs::path& target, std::span<const uint8_t> bytes)
{
    // Without O_NONBLOCK a pipe nobody reads would hold the save (and the
    // window) forever; with it such a pipe is refused at once.
    Fd fd(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        fail("Cannot create file", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || ::fcntl(fd.get(), F_SETFL, 0) != 0)
        fail("Cannot create file", path, errno);

    if (!S_ISREG(st.st_mode)) {
        // A device or a pipe: nothing to reserve or cut, only bytes to send.
        if (!writeAll(fd.get(), bytes.data(), bytes.size()))
            failStep(path, errno, "writing to it");
        if (syncFd(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
            failStep(path, errno, "flushing it");
        return;
    }

    const off_t oldSize = st.st_size;
    const auto newSize = static_cast<off_t>(bytes.size());
    TKept kept;
    {
        Fd from(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (from.get() < 0)
            failStep(path, errno, "reading its old contents to keep a copy; it is unchanged");
        kept = keepOldContents(path, target, from.get(), oldSize);
    }
    if (os::InterruptPending()) {
        dropKept(kept);
        throw InterruptedError("Cannot write file \"" + FullPath(path) + "\". Interrupted; it is as it was");
    }

    // From the first changed byte on, a failure puts the old bytes back.
    auto undo = [&](int err, const std::string& step) {
        if (putBack(fd.get(), kept)) {
            dropKept(kept);
            failStep(path, err, step + "; its old contents were put back");
        }
        throw BackupError("Cannot write file \"" + FullPath(path) + "\". " + describe(err) + " (" + step +
                          "); its old contents are kept in \"" + kept.copy.copy + "\": gdfs recover \"" +
                          kept.copy.file + "\" puts them back");
    };

    if (newSize > oldSize) {
        int err;
        do
            err = ::posix_fallocate(fd.get(), 0, newSize);
        while (err == EINTR);
        if (err != 0) {
            // Only the length can have changed yet.
            if (again([&] { return ::ftruncate(fd.get(), oldSize); }) == 0) {
                dropKept(kept);
                failStep(path, err, "reserving its new size; it is unchanged");
            }
            undo(err, "reserving its new size");
        }
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            undo(errno, "writing it");
        }
        done += static_cast<std::size_t>(w);
    }
    if (again([&] { return ::ftruncate(fd.get(), newSize); }) != 0)
        undo(errno, "cutting it to its new size");
    if (syncFd(fd.get()) != 0)
        undo(errno, "flushing it to disk");
    // Flushed: what close might still report cannot change what is on disk.
    ::close(fd.release());
    dropKept(kept);
}

} // namespace

void WriteFileSafely(const std::string& path, std::span<const uint8_t> bytes)
{
    if (path.empty())
        fail("Cannot create file", path, ENOENT);

    const os::TInterruptHold hold;
    const fs::path target = resolveLinks(path).lexically_normal();

    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) {
        if (errno != ENOENT)
            fail("Cannot create file", path, errno);
        removeLeftovers(target);
        replaceThroughTemporary(path, target, bytes, nullptr);
        return;
    }
    if (S_ISDIR(old.st_mode))
        fail("Cannot create file", path, EISDIR);
    // A file the user may not write is protected, whatever its folder allows.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        fail("Cannot create file", path, errno);
    // Read-only for everyone is how people keep a known-good backup; root may
    // write anything, but should not overwrite that by accident either.
    if (S_ISREG(old.st_mode) && (old.st_mode & 0222) == 0)
        fail("Cannot create file", path, EACCES);

    if (S_ISREG(old.st_mode))
        removeLeftovers(target);
    const bool replaceable = S_ISREG(old.st_mode) && old.st_uid == ::geteuid() && old.st_nlink == 1;
    if (replaceable && replaceThroughTemporary(path, target, bytes, &old) == Swap::Done)
        return;
    rewriteInPlace(path, target, bytes);
}

std::string RecoveryFolder()
{
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return (fs::path(state) / "tavilon").string();
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return (fs::path(home) / ".local" / "state" / "tavilon").string();
    return {};
}

namespace os {

TInterruptHold::TInterruptHold()
{
    if (holdDepth++ > 0)
        return;
    heldSignal = 0;
    struct sigaction act {};
    act.sa_handler = holdSignal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (const int sig : HeldSignals)
        sigaddset(&act.sa_mask, sig);
    for (std::size_t i = 0; i < std::size(HeldSignals); ++i) {
        ::sigaction(HeldSignals[i], &act, &previousAction[i]);
        if (!(previousAction[i].sa_flags & SA_SIGINFO) && previousAction[i].sa_handler == SIG_IGN)
            ::sigaction(HeldSignals[i], &previousAction[i], nullptr);
    }
}

TInterruptHold::~TInterruptHold()
{
    if (--holdDepth > 0)
        return;
    for (std::size_t i = 0; i < std::size(HeldSignals); ++i)
        ::sigaction(HeldSignals[i], &previousAction[i], nullptr);
    if (const int sig = heldSignal) {
        heldSignal = 0;
        ::raise(sig);
    }
}

bool InterruptPending()
{
    return heldSignal != 0;
}

std::string SaveTarget(const std::string& path)
{
    return resolveLinks(path).lexically_normal().string();
}

void SyncFolder(const std::string& folder)
{
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        syncFd(dir.get());
}

} // namespace os

namespace os {

void* MapBulk(std::size_t bytes)
{
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

void UnmapBulk(void* p, std::size_t bytes)
{
    ::munmap(p, bytes);
}

// Whole pages inside the range only, so any buffer may be passed.
void DiscardBulk(void* p, std::size_t bytes)
{
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t end = (start + bytes) & ~(page - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

fs::path PathOf(std::string_view utf8)
{
    return fs::path(utf8);
}

std::string TextOf(const fs::path& path)
{
    return path.string();
}

std::vector<std::string> Arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::vector<std::string> MatchingFiles(const std::string& name)
{
    return {name};
}

bool IsWindows()
{
    return false;
}

// A terminal stays open after the program ends; nothing to wait for.
bool ConsoleOfItsOwn()
{
    return false;
}

void WaitForKey() {}

std::string ProgramFolder()
{
    return {};
}

bool Write(TStream stream, std::string_view text, std::string& reason)
{
    if (writeAll(stream == TStream::Out ? STDOUT_FILENO : STDERR_FILENO, text.data(), text.size()))
        return true;
    reason = describe(errno);
    return false;
}

void UseBinaryOutput()
{
}

std::vector<uint8_t> ReadStandardInput()
{
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw BackupError("Cannot read standard input. " + describe(errno));
        }
        if (r == 0)
            break;
        bytes.insert(bytes.end(), buf, buf + r);
    }
    return bytes;
}

std::string MakeTemporaryFolder(const std::string& target)
{
    const fs::path t = target;
    std::string tmpl = (t.parent_path() / TaggedName(".", t.filename().string(), ExportTag)).string();
    // 0700 until it is published, whatever the umask: its files may hold
    // what only the owner may read. PublishFolder gives it its own mode.
    if (::mkdtemp(tmpl.data()) == nullptr)
        failAt("Cannot create folder", target, errno);
    // Locked while this program lives: a later export leaves it alone.
    if (const int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0)
        ::flock(fd, LOCK_EX | LOCK_NB);
    return tmpl;
}

// Below, with the rest of export and import.
static bool removeOwnFolder(const std::string& path);

std::vector<std::string> RemoveStaleExports(const std::string& target)
{
    std::vector<std::string> removed;
    const fs::path t = target;
    for (const TLeftover& l : Leftovers(t.parent_path().string())) {
        if (l.kind != TLeftover::Kind::Export || !LeftoverOf(l, target, ExportTag) || !abandoned(l.path, O_DIRECTORY))
            continue;
        if (removeOwnFolder(l.path))
            removed.push_back(l.path);
    }
    return removed;
}

void WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, uint32_t mode)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0)
        failAt("Cannot create file", path, errno);
    if (!writeAll(fd.get(), bytes.data(), bytes.size()) || ::close(fd.release()) != 0)
        failAt("Cannot write file", path, errno);
}

void PublishFolder(const std::string& folder, const std::string& target, const std::string& notEmptyReason,
                   uint32_t mode)
{
    // Everything on disk before the folder takes its name, and its mode
    // widened only now that all of it is in.
    {
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0 || ::fchmod(dir.get(), static_cast<mode_t>(mode)) != 0)
            failAt("Cannot create folder", target, errno);
        ::syncfs(dir.get());
    }
    if (::rename(folder.c_str(), target.c_str()) != 0) {
        const int err = errno;
        failAt("Cannot create folder", target, err, err == ENOTEMPTY || err == EEXIST ? notEmptyReason : "");
    }
    const std::string parent = fs::path(target).parent_path().string();
    if (Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
        ::fsync(dir.get());
}

} // namespace os

// ---- export and import ----

#include <dirent.h>
#include <sys/syscall.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace {

const char* kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "a file";
}

const char* const Changing = "kept changing while it was opened (something is renaming things inside the folder)";

// Whether a link's text, met `depth` folders below the root, leads out of it.
bool leadsOutside(const std::string& text, std::size_t depth)
{
    if (text.empty() || text.front() == '/')
        return true;
    auto level = static_cast<std::ptrdiff_t>(depth);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part(text.data() + start, end - start);
        if (part == "..") {
            if (--level < 0)
                return true;
        } else if (!part.empty() && part != ".") {
            ++level;
        }
        start = end + 1;
    }
    return false;
}

[[noreturn]] void refuseLink(int dir, const std::string& name, const std::string& part, std::size_t depth,
                             const std::string& full)
{
    char buf[4096];
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf - 1);
    const std::string text = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    throw os::LinkRefusedError("Cannot open file \"" + full + "\". \"" + part +
                                   "\" is a symbolic link, which import does not follow",
                               part, text, n <= 0 || leadsOutside(text, depth));
}

// Opens the folder `parts` names beneath `root`, one part at a time, no link
// followed. The last part of a file's name is not among them.
int openFolderBeneath(int root, const std::vector<std::string>& parts, const std::string& full)
{
    int current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (current < 0)
        failAt("Cannot open file", full, errno);
    std::string sofar;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        sofar += (i ? "/" : "") + parts[i];
        int next = -1;
        for (int attempt = 0;; ++attempt) {
            next = ::openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (next >= 0)
                break;
            const int err = errno;
            struct stat st {};
            const bool seen = ::fstatat(current, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            const bool swapped = seen && S_ISDIR(st.st_mode) && (err == ENOTDIR || err == ELOOP);
            // A folder again: it was swapped while it was opened.
            if (swapped && attempt < 3)
                continue;
            const Fd held(current);
            if (seen && S_ISLNK(st.st_mode))
                refuseLink(held.get(), parts[i], sofar, i, full);
            if (seen && !S_ISDIR(st.st_mode))
                failAt("Cannot open file", full, 0, "\"" + sofar + "\" is " + kindOf(st.st_mode) + ", not a folder");
            if (swapped)
                failAt("Cannot open file", full, 0, "\"" + sofar + "\" " + Changing);
            failAt("Cannot open file", full, err);
        }
        ::close(current);
        current = next;
    }
    return current;
}

// The folder part of `parts` in one step where the kernel resolves names
// beneath a descriptor itself; -1 where it cannot (older kernels) or where
// the walk should say what went wrong.
int openFolderInOneStep(int root, const std::vector<std::string>& parts)
{
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    std::string rel;
    for (const std::string& p : parts)
        rel += (rel.empty() ? "" : "/") + p;
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)root;
    (void)parts;
    return -1;
#endif
}

// Empties and removes a folder through descriptors: what is inside is
// unlinked as it is, a link as a link, so nothing swapped in meanwhile leads
// the removal elsewhere. False if anything is left.
bool emptyFolder(int dir, int depth)
{
    if (depth > 16)
        return false;
    const int listFd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return false;
    DIR* list = ::fdopendir(listFd);
    if (!list) {
        ::close(listFd);
        return false;
    }
    bool all = true;
    while (const dirent* e = ::readdir(list)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0)
            continue;
        Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        all = sub.get() >= 0 && emptyFolder(sub.get(), depth + 1) && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 &&
              all;
    }
    ::closedir(list);
    return all;
}

} // namespace

namespace os {

// A stale export folder is removed only if it is this user's own: in a
// shared folder such as /tmp, anyone may make one with a matching name.
static bool removeOwnFolder(const std::string& path)
{
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || !emptyFolder(dir.get(), 0))
        return false;
    return ::rmdir(path.c_str()) == 0;
}

TExportModes ExportModes(const std::string& source)
{
    const mode_t mask = currentUmask();
    if (source.empty())
        return {0777u & ~mask, 0666u & ~mask};
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        return {0700u & ~mask, 0600u & ~mask};
    const mode_t readable = st.st_mode & 0444;
    return {((st.st_mode & 0777) | readable >> 2) & ~mask, st.st_mode & 0666 & ~mask};
}

TFolderReader::TFolderReader(const std::string& folder) : folder_(folder)
{
    if (folder.empty())
        fail("Cannot open folder", folder, ENOENT);
    // The folder named is followed as given: it is the user's word.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail("Cannot open folder", folder, errno);
    handle_ = fd;
}

TFolderReader::~TFolderReader()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

TFileBytes TFolderReader::Read(const std::string& name, std::size_t limit, int64_t& size) const
{
    const std::string full = (fs::path(FullPath(folder_)) / name).lexically_normal().string();
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, end - start);
        if (part == "..")
            failAt("Cannot open file", full, 0, "Its name leaves the folder with \"..\"");
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    if (parts.empty())
        failAt("Cannot open file", full, EISDIR);
    const std::string base = parts.back();
    parts.pop_back();
    const int root = static_cast<int>(handle_);
    int folderFd = parts.empty() ? -1 : openFolderInOneStep(root, parts);
    if (!parts.empty() && folderFd < 0)
        folderFd = openFolderBeneath(root, parts, full);
    Fd heldFolder(folderFd);
    const int dir = parts.empty() ? root : heldFolder.get();

    // Looked at before it is opened, so that no device is ever opened; the
    // descriptor's own look below is what counts.
    const std::string relative = name;
    struct stat st {};
    int opened = -1;
    for (int attempt = 0; opened < 0; ++attempt) {
        if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            failAt("Cannot open file", full, errno);
        if (S_ISLNK(st.st_mode))
            refuseLink(dir, base, relative, parts.size(), full);
        if (!S_ISREG(st.st_mode))
            failAt("Cannot open file", full, 0, std::string("It is ") + kindOf(st.st_mode) + ", not a regular file");
        // O_NONBLOCK: a FIFO swapped in meanwhile must not hold the open.
        opened = ::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (opened < 0 && errno != ELOOP)
            failAt("Cannot open file", full, errno);
        // A link when opened, not when looked at: look again.
        if (opened < 0 && attempt >= 3)
            failAt("Cannot open file", full, 0, std::string("It ") + Changing);
    }
    Fd fd(opened);
    if (::fstat(fd.get(), &st) != 0)
        failAt("Cannot open file", full, errno);
    if (!S_ISREG(st.st_mode))
        failAt("Cannot open file", full, 0, std::string("It is ") + kindOf(st.st_mode) + ", not a regular file");
    size = st.st_size;

    TFileBytes bytes;
    std::size_t got = 0;
    try {
        // One byte past its size tells a file that grew meanwhile.
        bytes.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1));
        while (got < bytes.size()) {
            const ssize_t r = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                failAt("Cannot read file", full, errno);
            if (r == 0)
                break;
            got += static_cast<std::size_t>(r);
        }
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    } catch (const std::length_error&) {
        throw OutOfMemoryError();
    }
    bytes.resize(got);
    return bytes;
}

} // namespace os
