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
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <climits>
#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Strips trailing periods from the strerror text, so the callers that append it after ". " never
// end a message with two periods.
std::string describe(int err)
{
    std::string text = std::strerror(err);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// Builds the message as the action, the quoted absolute form of `path` from FullPath, then the
// error text; for example, ENOENT on "a.txt" run from /home/u names "/home/u/a.txt".
[[noreturn]] void fail(const char* what, const std::string& path, int err)
{
    throw BackupError(std::string(what) + " \"" + FullPath(path) + "\". " + describe(err));
}

// For files gdfs names itself: already full paths.
[[noreturn]] void failAt(const char* what, const std::string& path, int err, const std::string& reason = {})
{
    // A non-empty `reason` replaces the errno text, which is why callers that give a reason pass 0
    // as `err`; `path` is quoted exactly as given.
    throw BackupError(std::string(what) + " \"" + path + "\". " + (reason.empty() ? describe(err) : reason));
}

// Owns one descriptor and closes it when destroyed unless release() handed it on first; -1 means
// it owns nothing. Copying is deleted so only one owner ever closes a given descriptor.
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
    // Closes the descriptor held now before taking the new one, so a step-by-step walk can replace
    // its current folder without leaking the old one.
    void reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The umask can only be read by setting it, so it is set to 0 and then put straight back.
mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Loops over short writes and retries EINTR; any other error, EAGAIN included, returns false with
// errno left as write set it.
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

// Empty input, or a failure to make the path absolute, gives an empty string. Otherwise the path
// is made absolute against the working folder and normalised by text alone, without following
// links: "a/../b" in /home/u gives "/home/u/b".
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

// Unmaps first and then closes the descriptor Map kept open for Read.
TMappedFile::~TMappedFile()
{
    if (data_)
        ::munmap(data_, size_);
    if (fd_ >= 0)
        ::close(fd_);
}

// Leaves the source with no mapping, size 0 and descriptor -1, so its destructor releases nothing.
TMappedFile::TMappedFile(TMappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1))
{
}

// Self-assignment is skipped; otherwise this object's own mapping and descriptor are released
// before it takes the other's.
TMappedFile& TMappedFile::operator=(TMappedFile&& other) noexcept
{
    if (this != &other) {
        if (data_)
            ::munmap(data_, size_);
        if (fd_ >= 0)
            ::close(fd_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Reads through the kept descriptor with pread rather than from the mapping, and moves no file
// offset. The count it returns falls short of `n` at the end of the file or on an error other than
// EINTR, which is retried.
std::size_t TMappedFile::Read(std::size_t offset, uint8_t* into, std::size_t n) const
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, into + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Any failure gives an empty object with no mapping: an open that fails, something that is not a
// regular file, or a file of size 0, which mmap cannot map. O_NONBLOCK keeps the open of a FIFO
// from waiting, and fstat then turns it away.
TMappedFile TMappedFile::Map(const std::string& path)
{
    TMappedFile m;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return m;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED)
        return m;
    m.data_ = p;
    m.size_ = static_cast<std::size_t>(st.st_size);
    m.fd_ = fd.release();
    return m;
}

TFileBytes ReadWholeFile(const std::string& path, TPipeWait wait,
                         const std::function<void(const os::TFile&)>& beforeReading)
{
    // An empty path is reported as a missing file, without calling open at all.
    if (path.empty())
        fail("Cannot open file", path, ENOENT);
    // Opening a FIFO nobody writes would wait until someone does; without
    // O_NONBLOCK the open returns at once and the first read tells.
    const int idle = wait == TPipeWait::RefuseIdle ? O_NONBLOCK : 0;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | idle));
    if (fd.get() < 0)
        fail("Cannot open file", path, errno);
    // The checks below use fstat on the opened descriptor, so they describe the object actually
    // read and not whatever the name points to later.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot open file", path, errno);
    if (S_ISDIR(st.st_mode))
        fail("Cannot open file", path, EISDIR);
    // The hook runs only for regular files. It gets the open descriptor lent to it as a TFile, and
    // the size is read again afterwards.
    if (S_ISREG(st.st_mode) && beforeReading) {
        // The lock it takes goes with `fd`.
        os::WithBorrowed(fd.get(), beforeReading);
        // Its size as it is once the lock is held.
        if (::fstat(fd.get(), &st) != 0)
            fail("Cannot open file", path, errno);
    }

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
    // Allocation failures from the resizes below are turned into OutOfMemoryError, and read errors
    // leave as BackupError.
    try {
        // The buffer is sized from st_size and reading stops once it is full. A file that grew
        // meanwhile contributes only its first st_size bytes, and one that shrank is trimmed by
        // the final resize.
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            bytes.resize(static_cast<std::size_t>(st.st_size));
            while (got < bytes.size() && readSome()) {
                // shrank while we read: keep what was there
            }
        } else {
            // A pipe, a device, or a file whose size says nothing (/proc):
            // read until the end, whatever it turns out to hold.
            bytes.resize(std::size_t{1} << 16);
            // With O_NONBLOCK, a first read returning 0 means no writer has the FIFO open, while
            // EAGAIN means a writer exists but has sent nothing yet. Any bytes read here are kept
            // in `got`.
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
            // Doubles the buffer whenever it is full: 64 KiB, then 128 KiB, 256 KiB, and so on,
            // until a read returns 0.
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
    // Trims the buffer to the bytes actually read; for a pipe this is usually far below the
    // doubled capacity.
    bytes.resize(got);
    return bytes;
}

namespace {

// ---- interrupting signals, held while a save runs ---------------------------

constexpr int HeldSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The first held signal caught during a hold. It is a volatile sig_atomic_t because the handler
// writes it.
volatile std::sig_atomic_t heldSignal = 0;
// A held signal whose raising waits for RaiseDeferredInterrupt, because its hold ended while an
// exception was in flight.
std::atomic<int> deferredSignal{0};
// Saves of several files may run side by side: a hold's start and end are
// taken one at a time, so none writes before the handlers are in place and
// the last to end puts them back.
std::mutex holdMutex;
// Number of live TInterruptHold objects: only the move from 0 to 1 installs the handlers, and only
// the move back to 0 restores them.
int holdDepth = 0;
// The actions in place before the hold, indexed like HeldSignals.
struct sigaction previousAction[std::size(HeldSignals)];

// Only records the signal. A second signal during the same hold is dropped, so the first one is
// what is re-raised.
extern "C" void holdSignal(int sig)
{
    if (heldSignal == 0)
        heldSignal = sig;
}

// Whether nobody holds the lock on `path` (a file or a folder of ours).
bool abandoned(const std::string& path, int extraFlags)
{
    // A non-blocking exclusive flock succeeds only when no other open description holds a lock.
    // The lock taken here is dropped again when `fd` closes on return. With O_NOFOLLOW a link at
    // `path` fails to open, and that counts as not abandoned.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

} // namespace

// ---- files, as a save uses them ----------------------------------------------

namespace {

// Repeats `call` while it fails with EINTR. It suits calls that return 0 on success and set errno
// on failure.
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

// Mode keeps the permission, set-id and sticky bits (07777). The time is the modification time in
// nanoseconds: 1 s and 5 ns give 1000000005. readOnly is set only for regular files with no write
// bit for anyone.
os::TFileInfo infoFrom(const struct stat& st)
{
    os::TFileInfo i;
    i.kind = S_ISREG(st.st_mode)   ? os::TFileInfo::Kind::Regular
             : S_ISDIR(st.st_mode) ? os::TFileInfo::Kind::Folder
             : S_ISLNK(st.st_mode) ? os::TFileInfo::Kind::Link
                                   : os::TFileInfo::Kind::Other;
    i.device = st.st_dev;
    i.inode = st.st_ino;
    i.size = st.st_size;
    i.changedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    i.links = static_cast<uint32_t>(st.st_nlink);
    i.owner = st.st_uid;
    i.mode = st.st_mode & 07777;
    i.readOnly = S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
    return i;
}

// The TFile's native handle is the POSIX descriptor itself.
int fdOf(const os::TFile& f)
{
    return static_cast<int>(f.native());
}

// When the lookup fails or finds no entry, the text falls back to "user " and the number, for
// example "user 1000".
std::string ownerName(uid_t uid)
{
    std::vector<char> buf(4096);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

// Whether the kernel's rule for links in shared folders lets this user
// follow a link owned by `linkOwner` in a folder described by `folder`.
bool mayFollow(const struct stat& folder, uid_t linkOwner)
{
    // A folder counts as shared when it is both sticky and writable by others, as /tmp with mode
    // 1777 is. Links there may be followed only if they belong to this user or to the folder's
    // owner.
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return !shared || linkOwner == ::geteuid() || linkOwner == folder.st_uid;
}

} // namespace

namespace os {

// Safe to call more than once: the handle is marked Invalid after the first close.
void TFile::close()
{
    if (h_ != Invalid)
        ::close(static_cast<int>(h_));
    h_ = Invalid;
}

int LastError()
{
    return errno;
}

std::string Describe(int err)
{
    return describe(err);
}

// Maps errno values onto the portable categories. Read-only file systems count as Denied, and
// quota and file-size limits count as NoSpace.
TErr Classify(int err)
{
    switch (err) {
    case 0: return TErr::None;
    case ENOENT: return TErr::Missing;
    case ELOOP: return TErr::IsLink;
    case EACCES:
    case EPERM:
    case EROFS: return TErr::Denied;
    case ENXIO: return TErr::NoReader;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return TErr::NoSpace;
    default: return TErr::Other;
    }
}

uint32_t UserId()
{
    return ::geteuid();
}

bool IsAdministrator()
{
    return ::geteuid() == 0;
}

// Resolves the path one part at a time from "/" using descriptors, following each link itself so
// that the link can be checked against mayFollow and counted. It returns the open final folder,
// that folder's path, the last name, the resolved full path and the path as shown. The last name
// may be missing: that is the file the save will create.
TPlace LookUpForSave(const std::string& path)
{
    if (path.empty())
        fail("Cannot create file", path, ENOENT);
    const std::string shown = FullPath(path);
    // What is left to walk, last part last; a followed link puts its own parts in front.
    std::vector<std::string> todo;
    auto push = [&](const fs::path& p) {
        std::vector<std::string> parts;
        for (const fs::path& part : p.relative_path())
            if (!part.empty() && part != ".")
                parts.push_back(part.string());
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    const fs::path start = fs::path(shown);
    push(start);
    // A path with no parts, such as "/", names a folder, not a file.
    if (todo.empty())
        fail("Cannot create file", path, EISDIR);

    Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path at = "/";
    // Counts the links followed. More than 40 ends the walk with ELOOP.
    int hops = 0;
    while (true) {
        const std::string part = todo.back();
        todo.pop_back();
        // ".." is resolved by opening the parent through the current descriptor, not by text.
        // Since FullPath has already normalised the start, ".." mostly comes from link text.
        if (part == "..") {
            Fd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (up.get() < 0)
                fail("Cannot create file", path, errno);
            dir.reset(up.release());
            at = at.parent_path();
            // A path ending in ".." names a folder.
            if (todo.empty())
                fail("Cannot create file", path, EISDIR);
            continue;
        }
        struct stat st {};
        const bool last = todo.empty();
        // AT_SYMLINK_NOFOLLOW makes a link show up as a link, so the branch below can vet it.
        if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing last part is the file about to be created; a missing part anywhere earlier
            // fails with ENOENT.
            if (errno == ENOENT && last)
                return {TFile(dir.release()), at.string(), part, (at / part).string(), shown};
            fail("Cannot create file", path, errno);
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat folder {};
            if (::fstat(dir.get(), &folder) != 0)
                fail("Cannot create file", path, errno);
            const std::string link = (at / part).string();
            if (!mayFollow(folder, st.st_uid))
                throw BackupError("Cannot create file \"" + shown + "\". \"" + link +
                                  "\" is a link owned by " + ownerName(st.st_uid) + " in the shared folder \"" +
                                  at.string() + "\", which a save does not follow; give the real path, or "
                                  "save elsewhere");
            if (++hops > 40)
                fail("Cannot create file", path, ELOOP);
            // readlinkat does not end the text with a NUL, so only the `n` bytes it reports are
            // used; the one spare byte keeps the buffer within PATH_MAX.
            std::vector<char> buf(PATH_MAX + 1);
            const ssize_t n = ::readlinkat(dir.get(), part.c_str(), buf.data(), buf.size() - 1);
            if (n < 0)
                fail("Cannot create file", path, errno);
            const fs::path to(std::string(buf.data(), static_cast<std::size_t>(n)));
            // An absolute target starts again from "/"; a relative one carries on from the link's
            // own folder. Either way, the target's parts go in front of what is left.
            if (to.is_absolute()) {
                dir.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                at = "/";
            }
            push(to);
            if (todo.empty())
                fail("Cannot create file", path, EISDIR);
            continue;
        }
        // An existing last part may be anything but a folder; the save replaces it.
        if (last) {
            if (S_ISDIR(st.st_mode))
                fail("Cannot create file", path, EISDIR);
            return {TFile(dir.release()), at.string(), part, (at / part).string(), shown};
        }
        // O_NOFOLLOW with O_DIRECTORY: an ELOOP here means the entry became a link after fstatat
        // looked at it, and it is reported as EAGAIN.
        Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            fail("Cannot create file", path, errno == ELOOP ? EAGAIN : errno);
        dir.reset(next.release());
        at /= part;
    }
}

// Returns true with `info` filled when the entry exists, and true with `info` reset when it is
// missing. It returns false on any other error, with errno still set.
bool InfoAt(const TFile& folder, const std::string& name, TFileInfo& info)
{
    struct stat st {};
    if (::fstatat(fdOf(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        info = {};
        return errno == ENOENT;
    }
    info = infoFrom(st);
    return true;
}

bool InfoOf(const TFile& file, TFileInfo& info)
{
    struct stat st {};
    if (::fstat(fdOf(file), &st) != 0)
        return false;
    info = infoFrom(st);
    return true;
}

// Uses the same shared-folder test as mayFollow, and also hands back the folder's owner.
bool SharedFolder(const TFile& folder, uint32_t& folderOwner)
{
    struct stat st {};
    if (::fstat(fdOf(folder), &st) != 0)
        return false;
    folderOwner = st.st_uid;
    return (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

// O_NONBLOCK keeps the open of a FIFO or device from waiting, and O_NOFOLLOW refuses a link. A
// failed open gives an empty TFile with errno set.
TFile OpenAt(const TFile& folder, const std::string& name, TAccess access)
{
    const int how = access == TAccess::Read ? O_RDONLY : access == TAccess::Write ? O_WRONLY : O_RDWR;
    const int fd = ::openat(fdOf(folder), name.c_str(), how | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return TFile();
    struct stat st {};
    // Regular files never wait; anything else keeps O_NONBLOCK, so no read or
    // write of it can hang.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        ::fcntl(fd, F_SETFL, 0);
    return TFile(fd);
}

// The new file gets `mode` narrowed by the umask. O_NONBLOCK stays set whatever the file is.
TFile OpenOrCreateAt(const TFile& folder, const std::string& name, uint32_t mode)
{
    return TFile(::openat(fdOf(folder), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          static_cast<mode_t>(mode)));
}

std::string OwnerName(uint32_t user)
{
    return ownerName(static_cast<uid_t>(user));
}

TFile OpenFolder(const std::string& path)
{
    return TFile(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Replaces the last "XXXXXX" in `pattern` with six letters drawn from 62, creates the file
// exclusively and locks it. On success `pattern` holds the name used. Without the placeholder it
// fails with EINVAL; after 1000 names already taken it fails with EEXIST.
TFile CreateAt(const TFile& folder, std::string& pattern, uint32_t mode)
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const auto at = pattern.rfind("XXXXXX");
    if (at == std::string::npos) {
        errno = EINVAL;
        return TFile();
    }
    // Per-thread xorshift state, seeded once from the monotonic clock, the process id and this
    // variable's own address, which differs from thread to thread.
    static thread_local uint64_t state = 0;
    if (state == 0) {
        struct timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        state = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(::getpid()) ^
                reinterpret_cast<uintptr_t>(&state);
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = pattern;
        for (int i = 0; i < 6; ++i) {
            // One 64-bit xorshift step with shifts 13, 7 and 17 for each letter; the letter is the
            // state modulo 62.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            name[at + static_cast<std::size_t>(i)] = Letters[state % (sizeof Letters - 1)];
        }
        const int fd = ::openat(fdOf(folder), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(mode));
        if (fd < 0) {
            // The name exists already: a new one is drawn.
            if (errno == EEXIST)
                continue;
            return TFile();
        }
        // Locked from its first moment: a leftover sweep that finds it
        // between the two calls would take it for a stopped save's. So the
        // sweep checks the name still is this file after it locks, and so do we.
        struct stat mine {}, named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                ::close(fd); // a sweep has it, and removes it
                continue;
            }
            ::unlinkat(fdOf(folder), name.c_str(), 0);
            ::close(fd);
            errno = err;
            return TFile();
        }
        // Compares the open file with what the name points to now, catching a sweep that removed
        // and replaced it after the lock was taken.
        if (::fstat(fd, &mine) != 0 || ::fstatat(fdOf(folder), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            ::unlinkat(fdOf(folder), name.c_str(), 0); // made a moment ago, and locked: ours
            ::close(fd);
            errno = err;
            return TFile();
        }
        // The name now belongs to another file, so it is left alone and the next name is tried.
        if (mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        pattern = name;
        return TFile(fd);
    }
    errno = EEXIST;
    return TFile();
}

// `got` always holds the bytes read, even when the call returns false. Reaching the end of the
// file early still returns true.
bool ReadAt(const TFile& f, int64_t offset, uint8_t* into, std::size_t n, std::size_t& got)
{
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fdOf(f), into + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Writes at absolute offsets with pwrite and leaves the file offset as it is. Short writes are
// continued, EINTR is retried, and any other error, EAGAIN included, returns false.
bool WriteAt(const TFile& f, int64_t offset, std::span<const uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::pwrite(fdOf(f), bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// Writes at the current file offset. On EAGAIN it blocks in poll with no timeout until the
// descriptor takes more; poll's result is not checked, since the write is simply tried again.
bool WriteAll(const TFile& f, std::span<const uint8_t> bytes)
{
    const int fd = fdOf(f);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // A pipe or device opened without waiting: wait here, where a
                // signal still stops the program.
                struct pollfd p {fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool Flush(const TFile& f)
{
    return syncFd(fdOf(f)) == 0;
}

// Offset 0 with length 0 starts writeback of the whole file without waiting for it, and errors are
// ignored. Where SYNC_FILE_RANGE_WRITE is not defined it does nothing.
void StartFlush(const TFile& f)
{
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fdOf(f), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)f;
#endif
}

bool SetSize(const TFile& f, int64_t size)
{
    return again([&] { return ::ftruncate(fdOf(f), static_cast<off_t>(size)); }) == 0;
}

// posix_fallocate returns its error instead of setting errno, so the error is copied into errno
// for LastError. The space reserved runs from offset 0 to `size`.
bool Reserve(const TFile& f, int64_t size)
{
    int err;
    do
        err = ::posix_fallocate(fdOf(f), 0, static_cast<off_t>(size));
    while (err == EINTR);
    errno = err;
    return err == 0;
}

// Both names are in the same folder; an existing `to` is replaced as one step, as rename does.
bool RenameAt(const TFile& folder, const std::string& from, const std::string& to)
{
    return ::renameat(fdOf(folder), from.c_str(), fdOf(folder), to.c_str()) == 0;
}

bool RemoveAt(const TFile& folder, const std::string& name)
{
    return ::unlinkat(fdOf(folder), name.c_str(), 0) == 0;
}

bool RemoveFolderAt(const TFile& folder, const std::string& name)
{
    return ::unlinkat(fdOf(folder), name.c_str(), AT_REMOVEDIR) == 0;
}

// Created with 0777, narrowed by the umask.
bool MakeFolderAt(const TFile& folder, const std::string& name)
{
    return ::mkdirat(fdOf(folder), name.c_str(), 0777) == 0;
}

bool SyncFolderOf(const TFile& folder)
{
    return syncFd(fdOf(folder)) == 0;
}

// Blocks free to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
// 4096000. It returns -1 when fstatvfs fails.
int64_t FreeSpace(const TFile& folder)
{
    struct statvfs st {};
    if (::fstatvfs(fdOf(folder), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Copies the group, the extended attributes and the mode from `from` onto `to`, then checks what
// actually took hold. It returns false at the first step that fails or does not match.
bool CarryProtection(const TFile& from, const TFileInfo& fromInfo, const TFile& to)
{
    const int src = fdOf(from), dst = fdOf(to);
    struct stat made {};
    if (::fstat(dst, &made) != 0)
        return false;
    // -1 as the owner argument of fchown leaves the owner unchanged, so only the group is set.
    const auto gid = static_cast<gid_t>(-1);
    struct stat old {};
    if (::fstat(src, &old) != 0)
        return false;
    if (made.st_gid != old.st_gid && ::fchown(dst, gid, old.st_gid) != 0)
        return false;
    // Extended attributes first: the access list among them would otherwise
    // be set before the mode that fchmod then narrows.
    std::vector<char> names(4096);
    ssize_t n;
    // Doubles the list buffer while it is too small. A file system without extended attributes
    // reports ENOTSUP, and then nothing is copied.
    while ((n = ::flistxattr(src, names.data(), names.size())) < 0 && errno == ERANGE)
        names.resize(names.size() * 2);
    if (n < 0 && errno != ENOTSUP)
        return false;
    // The list holds NUL-terminated names one after another; `i` steps past each name and its NUL.
    for (ssize_t i = 0; i < n;) {
        const char* name = names.data() + i;
        i += static_cast<ssize_t>(std::strlen(name)) + 1;
        std::vector<char> value(256);
        ssize_t v;
        while ((v = ::fgetxattr(src, name, value.data(), value.size())) < 0 && errno == ERANGE)
            value.resize(value.size() * 4);
        // When setting an attribute fails, the result is still accepted if `to` already holds a
        // value of the same length and the same bytes; the read buffer has one extra byte, so a
        // longer value shows up as a different length.
        if (v < 0 || ::fsetxattr(dst, name, value.data(), static_cast<std::size_t>(v), 0) != 0) {
            // The same label as the kernel gave the new file already is no loss.
            std::vector<char> mine(static_cast<std::size_t>(std::max<ssize_t>(v, 0)) + 1);
            const ssize_t m = v < 0 ? -1 : ::fgetxattr(dst, name, mine.data(), mine.size());
            if (m != v || std::memcmp(mine.data(), value.data(), static_cast<std::size_t>(std::max<ssize_t>(v, 0))) != 0)
                return false;
        }
    }
    // With an access list copied, the mode's group bits are its mask: the same.
    if (::fchmod(dst, static_cast<mode_t>(fromInfo.mode)) != 0)
        return false;
    // The kernel drops set-id bits it will not grant, so check what stuck.
    if (::fstat(dst, &made) != 0 || made.st_gid != old.st_gid || (made.st_mode & 07777) != (old.st_mode & 07777))
        return false;
    return true;
}

// Non-blocking exclusive flock: Busy means another open file holds it, and Failed covers every
// other error.
TLockResult TryLock(const TFile& f)
{
    if (::flock(fdOf(f), LOCK_EX | LOCK_NB) == 0)
        return TLockResult::Held;
    return errno == EWOULDBLOCK ? TLockResult::Busy : TLockResult::Failed;
}

namespace {
// One byte far past any data; a lock of the open file, not the process,
// so that it is apart from the save's own lock and goes when the file closes.
struct flock rewriteRange(short type)
{
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    // 2^62 as the start, far past any real file data, so this range never clashes with locks on
    // the data itself.
    l.l_start = off_t{1} << 62;
    l.l_len = 1;
    return l;
}
} // namespace

// Non-blocking OFD record lock on that one byte. Shared locks may be held by many, an exclusive
// one by one. fcntl needs the file open for reading to take a read lock and open for writing to
// take a write lock.
TLockResult TryLockRewrite(const TFile& f, bool exclusive)
{
    struct flock l = rewriteRange(exclusive ? F_WRLCK : F_RDLCK);
    if (::fcntl(fdOf(f), F_OFD_SETLK, &l) == 0)
        return TLockResult::Held;
    return errno == EAGAIN || errno == EACCES ? TLockResult::Busy : TLockResult::Failed;
}

// Releases this open file's lock on the byte; errors are ignored.
void UnlockRewrite(const TFile& f)
{
    struct flock l = rewriteRange(F_UNLCK);
    ::fcntl(fdOf(f), F_OFD_SETLK, &l);
}

// Returns "name, process N", or "process N" when the name cannot be read, for the first other
// process that holds a lock on the same device and inode. It returns empty when none is found or
// /proc/locks cannot be opened.
std::string LockHolder(const TFileInfo& locked)
{
    // /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF".
    FILE* in = std::fopen("/proc/locks", "re");
    if (!in)
        return {};
    char line[512];
    std::string holder;
    // /proc/locks prints the device as major:minor in hex, for example 08:01 for 8 and 1, so the
    // stored device is split into the same two numbers.
    const unsigned maj = major(static_cast<dev_t>(locked.device)), min = minor(static_cast<dev_t>(locked.device));
    while (std::fgets(line, sizeof line, in)) {
        char kind[16], how[16], mode[16];
        int pid = 0;
        unsigned a = 0, b = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, how, mode, &pid, &a, &b, &ino) != 7)
            continue;
        // Skips locks on other files and this process's own locks.
        if (ino != locked.inode || a != maj || b != min || pid <= 0 || pid == ::getpid())
            continue;
        std::string name;
        if (FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
            char c[64] = {};
            if (std::fgets(c, sizeof c, comm))
                name = c;
            std::fclose(comm);
            while (!name.empty() && name.back() == '\n')
                name.pop_back();
        }
        holder = (name.empty() ? std::string() : name + ", ") + "process " + std::to_string(pid);
        break;
    }
    std::fclose(in);
    return holder;
}

// Opens "." through the folder to get a second descriptor, because fdopendir takes ownership of it
// and closedir closes it, while the caller's descriptor stays open. "." and ".." are left out.
std::vector<std::string> NamesIn(const TFile& folder)
{
    std::vector<std::string> names;
    const int fd = ::openat(fdOf(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return names;
    }
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

} // namespace os

// Uses XDG_STATE_HOME when it holds an absolute path, else HOME/.local/state, each with the
// program's folder name added. It returns empty when neither is usable; relative values are
// ignored.
std::string RecoveryFolder()
{
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return (fs::path(state) / "tavilon").string();
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return (fs::path(home) / ".local" / "state" / "tavilon").string();
    return {};
}

namespace os {

// The first hold installs a handler for SIGINT, SIGTERM and SIGHUP that only records the signal;
// nested holds just count. The mask blocks all three while the handler runs, and SA_RESTART
// resumes interrupted calls. A signal that was ignored before is set back to ignored, so a hold
// never makes it take effect.
TInterruptHold::TInterruptHold()
{
    const std::lock_guard guard(holdMutex);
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

// The last hold to end restores the previous actions and then raises the recorded signal, so that
// it has its usual effect. While an exception is unwinding, the signal is kept for
// RaiseDeferredInterrupt instead.
TInterruptHold::~TInterruptHold()
{
    const std::lock_guard guard(holdMutex);
    if (--holdDepth > 0)
        return;
    for (std::size_t i = 0; i < std::size(HeldSignals); ++i)
        ::sigaction(HeldSignals[i], &previousAction[i], nullptr);
    if (const int sig = heldSignal) {
        heldSignal = 0;
        // An error on its way out is said first (RaiseDeferredInterrupt).
        if (std::uncaught_exceptions() > 0)
            deferredSignal = sig;
        else
            ::raise(sig);
    }
}

void RaiseDeferredInterrupt()
{
    if (const int sig = deferredSignal) {
        deferredSignal = 0;
        ::raise(sig);
    }
}

// True while a held signal is waiting, whether it was caught during the hold or deferred after it.
bool InterruptPending()
{
    return heldSignal != 0 || deferredSignal != 0;
}

// The path a save would actually write, with links resolved; if the lookup fails, the absolute
// form of the path as given.
std::string SaveTarget(const std::string& path)
{
    try {
        return LookUpForSave(path).path;
    } catch (const BackupError&) {
        return FullPath(path);
    }
}

// Errors are ignored, including a folder that cannot be opened.
void SyncFolder(const std::string& folder)
{
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        syncFd(dir.get());
}

} // namespace os

namespace os {

// A private, zero-filled anonymous mapping, or nullptr on failure. The huge-page request is only a
// hint, and its result is ignored.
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
    // Rounds the start up and the end down to whole pages. With 4096-byte pages, p = 0x1010 and
    // bytes = 0x3000 give first 0x2000 and end 0x4000, so two pages are dropped and read back as
    // zeros.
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

// The name is returned as given, with no wildcard expansion here.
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

// On failure, `reason` gets the text for the errno left by the failing write.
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

// Reads standard input in 64 KiB chunks until the end, retrying EINTR. Any other read error throws
// BackupError.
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

// Creates the hidden, tagged work folder beside `target`. mkdtemp needs the name to end in six X
// characters, replaces them and creates the folder with mode 0700.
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

// Among the leftovers in the target's folder, each export left for this target that no one has
// locked is removed, and only if this user owns it. It returns the paths that were removed.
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

// O_EXCL with O_NOFOLLOW fails on any existing file or link at `path`. The mode is narrowed by the
// umask, and the file is returned still open once every byte is written.
TFile WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, uint32_t mode)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0)
        failAt("Cannot create file", path, errno);
    if (!writeAll(fd.get(), bytes.data(), bytes.size()))
        failAt("Cannot write file", path, errno);
    return TFile(fd.release());
}

bool CanSyncFileSystem()
{
    return true;
}

// Adds up the "Dirty:" and "Writeback:" values: 120 and 8 kB give 128 × 1024 = 131072 bytes. It
// returns -1 if a value fails to parse or either line is missing.
int64_t UnwrittenBytes()
{
    // Linux says it in /proc/meminfo: "Dirty:" and "Writeback:", in kB.
    std::ifstream in("/proc/meminfo");
    int64_t kb = 0;
    int found = 0;
    for (std::string name; found < 2 && in >> name;) {
        int64_t value = 0;
        if (!(in >> value))
            return -1;
        if (name == "Dirty:" || name == "Writeback:") {
            kb += value;
            ++found;
        }
        // Skips the rest of the line, such as the "kB" unit.
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return found == 2 ? kb * 1024 : -1;
}

// syncfs flushes the whole file system that holds the folder. O_NOFOLLOW refuses a link as the
// folder.
bool SyncFileSystem(const std::string& folder)
{
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.get() >= 0 && ::syncfs(dir.get()) == 0;
}

void PublishFolder(const std::string& folder, const std::string& target, const std::string& notEmptyReason,
                   uint32_t mode)
{
    // Its mode widened only now that all of it is in, and its entries on
    // disk before it takes its name.
    {
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The final mode is set and the folder synced through one descriptor, before the rename
        // makes it visible.
        if (dir.get() < 0 || ::fchmod(dir.get(), static_cast<mode_t>(mode)) != 0 || syncFd(dir.get()) != 0)
            failAt("Cannot create folder", target, errno);
    }
    // A rename onto an existing folder that is not empty fails with ENOTEMPTY or EEXIST, and the
    // caller's reason is shown instead; an empty existing folder is replaced.
    if (::rename(folder.c_str(), target.c_str()) != 0) {
        const int err = errno;
        failAt("Cannot create folder", target, err, err == ENOTEMPTY || err == EEXIST ? notEmptyReason : "");
    }
    const std::string parent = fs::path(target).parent_path().string();
    // Syncing the parent makes the new name itself durable; failures here are ignored.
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
    // An empty or absolute text always counts as outside. Otherwise `level` starts at `depth`,
    // each ".." takes one away and each named part adds one. At depth 1, "../../x" goes from 1 to
    // 0 to -1, which is outside.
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
    // The link text, when readable, goes into the error together with whether it leads outside the
    // root; unreadable text counts as outside.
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
    // Works on a duplicate of `root`, so each step can close the previous descriptor without ever
    // closing the caller's root.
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
            // A folder now, but the open saw a link or a non-folder: the entry changed in between,
            // so it is tried up to three more times.
            const bool swapped = seen && S_ISDIR(st.st_mode) && (err == ENOTDIR || err == ELOOP);
            // A folder again: it was swapped while it was opened.
            if (swapped && attempt < 3)
                continue;
            // From here on every path throws; `held` closes the current descriptor as that
            // happens.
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
    // The caller owns the descriptor returned.
    return current;
}

// The folder part of `parts` in one step where the kernel resolves names
// beneath a descriptor itself; -1 where it cannot (older kernels) or where
// the walk should say what went wrong.
int openFolderInOneStep(int root, const std::vector<std::string>& parts)
{
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    // openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS leaves the kernel to refuse any escape
    // from `root` and any link. Every failure, ENOSYS included, gives -1, and the walk then runs
    // and names the cause.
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
    // Past 16 levels it gives up and leaves what is deeper.
    if (depth > 16)
        return false;
    // Lists through a duplicate, because closedir closes the descriptor given to fdopendir, and
    // `dir` must stay open for the unlinks.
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
        // Unlinking comes first: it removes anything but a folder, and a link goes as the link
        // itself. When it fails, the entry is opened as a folder without following links, emptied
        // and then removed.
        if (::unlinkat(dir, name.c_str(), 0) == 0)
            continue;
        Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Once anything fails, `all` stays false, but the other entries are still tried.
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
    // O_NOFOLLOW refuses a link at `path`. The folder must belong to the effective user and be
    // emptied through its descriptor before rmdir removes it by name.
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || !emptyFolder(dir.get(), 0))
        return false;
    return ::rmdir(path.c_str()) == 0;
}

// The first value is derived from 0777 and the second from 0666. With no source, these are
// narrowed by the umask; if stat fails, 0700 and 0600 are used instead. Otherwise the first value
// gains an execute bit wherever the source has read: 0640 under umask 022 gives 0750 and 0640.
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

// Throws when the folder is empty or cannot be opened. The descriptor is kept until destruction
// and serves as the root for every Read.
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

// Reads a regular file named by a relative path beneath the folder, refusing "..", links and
// anything but regular files. It reads at most `limit` bytes and sets `size` from the open file's
// fstat.
TFileBytes TFolderReader::Read(const std::string& name, std::size_t limit, int64_t& size) const
{
    const std::string full = (fs::path(FullPath(folder_)) / name).lexically_normal().string();
    std::vector<std::string> parts;
    // Splits on '/' and drops empty and "." parts, so "a//./b" gives [a, b] and a leading "/" is
    // ignored.
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, end - start);
        if (part == "..")
            failAt("Cannot open file", full, 0, "Its name leaves the folder with \"..\"");
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    // A name made only of slashes or dots names the folder itself.
    if (parts.empty())
        failAt("Cannot open file", full, EISDIR);
    const std::string base = parts.back();
    parts.pop_back();
    const int root = static_cast<int>(handle_);
    int folderFd = parts.empty() ? -1 : openFolderInOneStep(root, parts);
    if (!parts.empty() && folderFd < 0)
        folderFd = openFolderBeneath(root, parts, full);
    Fd heldFolder(folderFd);
    // A file directly in the folder is opened through the root descriptor.
    const int dir = parts.empty() ? root : heldFolder.get();

    // Looked at before it is opened, so that no device is ever opened; the
    // descriptor's own look below is what counts.
    const std::string relative = name;
    struct stat st {};
    int opened = -1;
    // Up to four attempts. An ELOOP from the open means a link took the file's place after the
    // check, so it is checked again; any other open error fails at once.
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
    // Trims the buffer to the bytes read; the caller can compare this with `size`.
    bytes.resize(got);
    return bytes;
}

} // namespace os
