#include "BackupFile.h"

#include "BackupFormat.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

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

bool writeAll(int fd, const uint8_t* data, std::size_t n)
{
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

TFileBytes ReadWholeFile(const std::string& path)
{
    if (path.empty())
        fail("Cannot open file", path, ENOENT);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Cannot open file", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot open file", path, errno);
    if (S_ISDIR(st.st_mode))
        fail("Cannot open file", path, EISDIR);

    TFileBytes bytes;
    try {
        bytes.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    } catch (const std::length_error&) {
        throw OutOfMemoryError();
    }
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot read file", path, errno);
        }
        if (r == 0)
            break; // shrank while we read: keep what was there
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

void WriteFileSafely(const std::string& path, std::span<const uint8_t> bytes)
{
    if (path.empty())
        fail("Cannot create file", path, ENOENT);

    const fs::path target = resolveLinks(path);
    const fs::path folder = target.parent_path();

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode))
        fail("Cannot create file", path, EISDIR);
    if (!exists && errno != ENOENT)
        fail("Cannot create file", path, errno);

    std::string tmpl = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0)
        fail("Cannot create file", path, errno);
    const std::string tmpPath = tmpl;

    auto abandon = [&](int err) {
        ::unlink(tmpPath.c_str());
        fail("Cannot write file", path, err);
    };

    // mkstemp makes 0600; give the file the mode it would have had.
    const mode_t mode = exists ? (old.st_mode & 07777) : (0666 & ~currentUmask());
    // Best effort: without the right to give the file away it stays ours.
    if (exists)
        (void)!::fchown(fd.get(), old.st_uid, old.st_gid);
    if (::fchmod(fd.get(), mode) != 0)
        abandon(errno);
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
}

void SaveBackup(const std::string& path, const TVariableTable& table, std::span<const int32_t> order)
{
    std::vector<uint8_t> bytes;
    try {
        WriteBackup(table, order, bytes);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    WriteFileSafely(path, bytes);
}
