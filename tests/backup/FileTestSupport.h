// Helpers of the file tests: byte files, folder listings, and children
// that run as another user or in a mount namespace of their own.
#pragma once

#include "BackupFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace filetest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uid_t Nobody = 65534;

inline Bytes slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void put(const fs::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::set<std::string> names(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

inline mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

inline std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const BackupError& e) {
        return e.what();
    }
    return "(no error)";
}

// Children report back as "key=value" lines; "skip" asks the test to skip.
using Report = std::map<std::string, std::string>;

inline std::string encode(const Report& r)
{
    std::string out;
    for (const auto& [k, v] : r)
        out += k + "=" + v + "\n";
    return out;
}

// Runs `body` in a forked child, for what must not touch this process: a
// different user, a private mount namespace.
inline Report inChild(const std::function<Report()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {{"failed", "pipe"}};
    const pid_t pid = ::fork();
    if (pid < 0)
        return {{"failed", "fork"}};
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        try {
            text = encode(body());
        } catch (const std::exception& e) {
            text = encode({{"failed", std::string("exception: ") + e.what()}});
        }
        const char* p = text.data();
        std::size_t n = text.size();
        while (n > 0) {
            const ssize_t w = ::write(fds[1], p, n);
            if (w <= 0)
                break;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(r));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {{"failed", "child did not exit cleanly"}};
    Report out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

inline std::string joined(const std::set<std::string>& s)
{
    std::string out;
    for (const auto& n : s)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

// A fresh folder under /tmp (world-writable) that other users may enter,
// removed with everything in it.
struct TempFolder {
    TempFolder()
    {
        std::string tmpl = (fs::temp_directory_path() / "tavilon-backup-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        path = tmpl;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ~TempFolder()
    {
        std::error_code ec;
        // Read-only subfolders must be opened up before they can be removed.
        for (const auto& e : fs::recursive_directory_iterator(path, ec))
            if (e.is_directory() && !e.is_symlink())
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    fs::path path;
};

} // namespace filetest
