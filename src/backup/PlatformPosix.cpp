// The POSIX side of Platform.h.
#include "Platform.h"

#include "VariableTable.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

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

// Result of trying to stand a new file in for the target.
enum class Swap { Done, NotPossible };

// Writes the bytes to a temporary file beside the target, flushes it and
// renames it over the target. For an existing target, `old` is its stat and
// the swap is only made when nobody could tell the file was replaced: when
// the folder takes no new file, or its group or mode cannot be given to the
// new one, NotPossible is returned with nothing left behind.
Swap replaceThroughTemporary(const std::string& path, const fs::path& target, std::span<const uint8_t> bytes,
                             const struct stat* old)
{
    const fs::path folder = target.parent_path();
    std::string tmpl = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0) {
        if (old)
            return Swap::NotPossible;
        fail("Cannot create file", path, errno);
    }
    const std::string tmpPath = tmpl;
    auto discard = [&] { ::unlink(tmpPath.c_str()); };
    auto abandon = [&](int err) {
        discard();
        fail("Cannot write file", path, err);
    };

    if (old) {
        struct stat made {};
        if (::fstat(fd.get(), &made) != 0)
            abandon(errno);
        const mode_t mode = old->st_mode & 07777;
        // The kernel drops set-id bits it will not grant, so check what stuck.
        if ((made.st_gid != old->st_gid && ::fchown(fd.get(), static_cast<uid_t>(-1), old->st_gid) != 0) ||
            ::fchmod(fd.get(), mode) != 0 || ::fstat(fd.get(), &made) != 0 || made.st_gid != old->st_gid ||
            (made.st_mode & 07777) != mode) {
            discard();
            return Swap::NotPossible;
        }
    } else if (::fchmod(fd.get(), 0666 & ~currentUmask()) != 0) { // mkstemp makes 0600
        abandon(errno);
    }

    if (!writeAll(fd.get(), bytes.data(), bytes.size()))
        abandon(errno);
    if (::fsync(fd.get()) != 0)
        abandon(errno);
    if (::close(fd.release()) != 0)
        abandon(errno);
    if (::rename(tmpPath.c_str(), target.c_str()) != 0)
        abandon(errno);

    // Make the rename itself durable; the data is already safe if this fails.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return Swap::Done;
}

// Some files cannot be replaced without someone noticing: another user's
// file (its owner would change), a file with more than one name (the other
// names would keep the old bytes), a file in a folder we may not write. They
// are rewritten where they lie. Space is reserved before the first old byte
// changes, so a full disk is found while the file is still whole; only a
// machine stopping in mid-write can leave it half new, as with any program
// that rewrites a file in place.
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
            fail("Cannot write file", path, errno);
        if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
            fail("Cannot write file", path, errno);
        return;
    }

    const auto oldSize = st.st_size;
    const auto newSize = static_cast<off_t>(bytes.size());
    if (newSize > oldSize) {
        if (const int err = ::posix_fallocate(fd.get(), 0, newSize); err != 0) {
            (void)!::ftruncate(fd.get(), oldSize); // undo any part of the reservation
            fail("Cannot write file", path, err);
        }
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot write file", path, errno);
        }
        done += static_cast<std::size_t>(w);
    }
    if (::ftruncate(fd.get(), newSize) != 0)
        fail("Cannot write file", path, errno);
    if (::fsync(fd.get()) != 0)
        fail("Cannot write file", path, errno);
    if (::close(fd.release()) != 0)
        fail("Cannot write file", path, errno);
}

} // namespace

void WriteFileSafely(const std::string& path, std::span<const uint8_t> bytes)
{
    if (path.empty())
        fail("Cannot create file", path, ENOENT);

    const fs::path target = resolveLinks(path);

    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) {
        if (errno != ENOENT)
            fail("Cannot create file", path, errno);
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

    const bool replaceable = S_ISREG(old.st_mode) && old.st_uid == ::geteuid() && old.st_nlink == 1;
    if (replaceable && replaceThroughTemporary(path, target, bytes, &old) == Swap::Done)
        return;
    rewriteInPlace(path, target, bytes);
}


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
    std::string tmpl = (t.parent_path() / ("." + t.filename().string() + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        failAt("Cannot create folder", target, errno);
    // mkdtemp makes it 0700; the published folder should look like any other.
    if (::chmod(tmpl.c_str(), 0777 & ~currentUmask()) != 0) {
        const int err = errno;
        ::rmdir(tmpl.c_str());
        failAt("Cannot create folder", target, err);
    }
    return tmpl;
}

void WriteNewFile(const std::string& path, std::span<const uint8_t> bytes)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        failAt("Cannot create file", path, errno);
    if (!writeAll(fd.get(), bytes.data(), bytes.size()) || ::close(fd.release()) != 0)
        failAt("Cannot write file", path, errno);
}

void PublishFolder(const std::string& folder, const std::string& target, const std::string& notEmptyReason)
{
    // Everything on disk before the folder takes its name.
    if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
        ::syncfs(dir.get());
    if (::rename(folder.c_str(), target.c_str()) != 0) {
        const int err = errno;
        failAt("Cannot create folder", target, err, err == ENOTEMPTY || err == EEXIST ? notEmptyReason : "");
    }
    const std::string parent = fs::path(target).parent_path().string();
    if (Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
        ::fsync(dir.get());
}

} // namespace os
