// Runs the built gdfs as a child process in a scratch folder and collects its
// exit status, stdout and stderr; plus small file helpers.
#pragma once

#include "BackupGen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using backupgen::backupBytes;
using backupgen::Rec;

inline Bytes slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string slurpText(const fs::path& p)
{
    const Bytes b = slurp(p);
    return std::string(b.begin(), b.end());
}

inline void put(const fs::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void put(const fs::path& p, const std::string& s)
{
    put(p, Bytes(s.begin(), s.end()));
}

// The first line of a text.
inline std::string firstLine(const std::string& s)
{
    return s.substr(0, s.find('\n'));
}

// `args` with each "%" replaced by `out`.
inline std::vector<std::string> withOutput(std::vector<std::string> args, const std::string& out)
{
    std::replace(args.begin(), args.end(), std::string("%"), out);
    return args;
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

class GdfsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gdfs-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path path(const std::string& name) const { return dir / name; }

    // Runs gdfs with these arguments in the scratch folder.
    RunResult run(const std::vector<std::string>& args, const Bytes& input = {},
                  const char* program = GDFS_BINARY) const
    {
        const fs::path in = dir / ".stdin", out = dir / ".stdout", err = dir / ".stderr";
        put(in, input);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string cwd = fs::current_path().string();
        fs::current_path(dir);
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (std::string& a : argv)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, program, &fa, nullptr, cargs.data(), environ);
        fs::current_path(cwd);
        posix_spawn_file_actions_destroy(&fa);
        RunResult r;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return r;
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurpText(out);
        r.err = slurpText(err);
        fs::remove(in);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    // Runs a bash script in the scratch folder, gdfs on its PATH.
    RunResult runShell(const std::string& script) const
    {
        const std::string bin = fs::path(GDFS_BINARY).parent_path().string();
        return run({"-c", "PATH='" + bin + "':\"$PATH\"; " + script}, {}, "/bin/bash");
    }

    // A command's --help with its wrapped lines joined, to look for a phrase.
    std::string helpText(const std::string& command) const
    {
        std::string s = run({command, "--help"}).out;
        std::replace(s.begin(), s.end(), '\n', ' ');
        return s;
    }

    // Everything in the scratch folder, hidden files included.
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.insert(e.path().filename().string());
        return names;
    }

    // A failure: exit 2, one "gdfs: " line holding `message`.
    static void expectError(const RunResult& r, const std::string& message)
    {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("gdfs: ", 0), 0u) << r.err;
        EXPECT_NE(firstLine(r.err).find(message), std::string::npos) << r.err;
    }

    fs::path dir;
};
