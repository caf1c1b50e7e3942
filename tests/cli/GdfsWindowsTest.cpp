// gdfs.exe run as a Windows program (under wine here): bytes through stdin
// and stdout unchanged, Unicode folder names, failed saves that leave the old
// file whole. gdfs.exe lies beside this test program.
#include "BackupGen.h"
#include "WorkingCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using backupgen::backupBytes;
using backupgen::Rec;

Bytes slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string slurpText(const fs::path& p)
{
    const Bytes b = slurp(p);
    return std::string(b.begin(), b.end());
}

void put(const fs::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string utf8(const std::wstring& w)
{
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg)
{
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

fs::path gdfsExe()
{
    std::wstring self(MAX_PATH, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path() / L"gdfs.exe";
}

struct RunResult {
    DWORD status = 999;
    Bytes out;
    std::string err;
};

// Bytes that text-mode input or output would change.
const Rec Var{0x12, 0x0A3C, {0x0A, 0x1A, 0x0D, 0x0A, 0x00, 0x0D, 0xFF, 0x1A, 0x0A}};
const Rec Other{0x01, 0x0002, {0xAA, 0xBB}};

class GdfsWindows : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        dir = fs::temp_directory_path() / (L"gdfs-windows-" + std::to_wstring(rd()));
        fs::create_directory(dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(dir, ec);
    }

    // Runs gdfs.exe with stdin, stdout and stderr on files in the scratch folder.
    // With `breakAfterMs`, the console's Ctrl-Break reaches it that long after
    // its start (`broke` says whether it could be sent).
    RunResult run(const std::vector<std::wstring>& args, const Bytes& input = {}, int breakAfterMs = -1,
                  bool* broke = nullptr) const
    {
        const fs::path in = dir / L".stdin", out = dir / L".stdout", err = dir / L".stderr";
        put(in, input);
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        HANDLE hin = ::CreateFileW(in.c_str(), GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr);
        HANDLE hout = ::CreateFileW(out.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        HANDLE herr = ::CreateFileW(err.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        std::wstring line = quoted(gdfsExe().native());
        for (const std::wstring& a : args)
            line += L" " + quoted(a);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = hin;
        si.hStdOutput = hout;
        si.hStdError = herr;
        PROCESS_INFORMATION pi{};
        RunResult r;
        const DWORD flags = breakAfterMs >= 0 ? CREATE_NEW_PROCESS_GROUP : 0;
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, dir.c_str(), &si, &pi)) {
            if (breakAfterMs >= 0 &&
                ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(breakAfterMs)) == WAIT_TIMEOUT && broke)
                *broke = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId) != 0;
            ::WaitForSingleObject(pi.hProcess, INFINITE);
            ::GetExitCodeProcess(pi.hProcess, &r.status);
            ::CloseHandle(pi.hProcess);
            ::CloseHandle(pi.hThread);
        } else {
            ADD_FAILURE() << "cannot start " << utf8(gdfsExe().native());
        }
        ::CloseHandle(hin);
        ::CloseHandle(hout);
        ::CloseHandle(herr);
        r.out = slurp(out);
        r.err = slurpText(err);
        fs::remove(in);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    std::set<std::wstring> names(const fs::path& folder) const
    {
        std::set<std::wstring> out;
        for (const auto& e : fs::directory_iterator(folder))
            out.insert(e.path().filename().native());
        return out;
    }

    fs::path dir;
};

TEST_F(GdfsWindows, RawBytesPassThroughStdinAndStdoutUnchanged)
{
    const fs::path in = dir / L"in.gdfs";
    put(in, backupBytes({Other, {Var.block, Var.unit, {0x00}}}));

    // 0x0A, 0x0D and 0x1A are what text mode would turn into something else.
    const RunResult set = run({L"set", in.native(), L"12:0A3C", L"--from", L"-", L"-o", L"out.gdfs"}, Var.data);
    ASSERT_EQ(set.status, 0u) << set.err;
    EXPECT_EQ(slurp(dir / L"out.gdfs"), backupBytes({Other, Var}));

    const RunResult dump = run({L"dump", L"out.gdfs", L"12:0A3C", L"--raw"});
    ASSERT_EQ(dump.status, 0u) << dump.err;
    EXPECT_EQ(dump.out, Var.data);

    // Text stays text: a file gets Windows line ends.
    const RunResult list = run({L"list", L"out.gdfs"});
    ASSERT_EQ(list.status, 0u) << list.err;
    const std::string text(list.out.begin(), list.out.end());
    EXPECT_NE(text.find("0x0A3C"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(GdfsWindows, UnicodeFolderNamesWorkEndToEnd)
{
    const fs::path folder = dir / L"S\u00E4kerhetskopior" / L"\u30D0\u30C3\u30AF\u30A2\u30C3\u30D7";
    fs::create_directories(folder);
    put(folder / L"in.gdfs", backupBytes({Other, Var}));

    const RunResult list = run({L"list", (folder / L"in.gdfs").native()});
    EXPECT_EQ(list.status, 0u) << list.err;
    const RunResult set =
        run({L"set", (folder / L"in.gdfs").native(), L"01:0002", L"--hex", L"01 02", L"-o", (folder / L"ut.gdfs").native()});
    ASSERT_EQ(set.status, 0u) << set.err;
    EXPECT_EQ(slurp(folder / L"ut.gdfs"), backupBytes({{Other.block, Other.unit, {0x01, 0x02}}, Var}));

    const fs::path exported = folder / L"variabler";
    ASSERT_EQ(run({L"export", (folder / L"ut.gdfs").native(), exported.native()}).status, 0u);
    const RunResult imp = run({L"import", exported.native(), L"-o", (folder / L"igen.gdfs").native()});
    ASSERT_EQ(imp.status, 0u) << imp.err;
    EXPECT_EQ(slurp(folder / L"igen.gdfs"), slurp(folder / L"ut.gdfs"));

    // Errors name the folder in UTF-8, as given.
    const RunResult missing = run({L"list", (folder / L"saknas.gdfs").native()});
    EXPECT_EQ(missing.status, 2u);
    EXPECT_EQ(missing.err.rfind("gdfs: Cannot open file \"" + utf8((folder / L"saknas.gdfs").native()) + "\". ", 0), 0u)
        << missing.err;
    EXPECT_EQ(names(folder), (std::set<std::wstring>{L"in.gdfs", L"ut.gdfs", L"variabler", L"igen.gdfs"}));
}

// A save gdfs cannot make leaves the old file whole and nothing beside it.
// Ctrl-Break while a save or an export runs: the old file, or the whole new
// one, and nothing of ours beside it.
TEST_F(GdfsWindows, CtrlBreakDuringASaveOrAnExportLeavesNothingHalfMade)
{
    std::vector<Rec> recs;
    // Enough that a save or an export is still running when the event comes.
    for (int i = 0; i < 4000; ++i)
        recs.push_back(Rec{static_cast<uint8_t>(i >> 8), static_cast<uint16_t>(i & 0xFF), Bytes(2000, uint8_t(i))});
    const Bytes old = backupBytes(recs);
    TWorkingCopy wc;
    wc.Load(std::span<const uint8_t>(old));
    wc.Store(0, Bytes{0x01, 0x02});
    const Bytes fresh = wc.Save();
    put(dir / L"a.gdfs", old);
    int interrupted = 0, sent = 0;
    for (const int ms : {200, 600, 1200}) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        bool broke = false;
        const RunResult save = run({L"set", L"a.gdfs", L"--record", L"0", L"--hex", L"01 02", L"--in-place"}, {}, ms,
                                   &broke);
        sent += broke;
        const Bytes now = slurp(dir / L"a.gdfs");
        if (save.status == STATUS_CONTROL_C_EXIT)
            ++interrupted;
        else
            EXPECT_EQ(save.status, 0u) << save.err;
        EXPECT_TRUE(save.status == 0 ? now == fresh : now == old || now == fresh) << "torn";

        broke = false;
        const RunResult exp = run({L"export", L"a.gdfs", L"vars"}, {}, ms, &broke);
        sent += broke;
        if (exp.status == STATUS_CONTROL_C_EXIT)
            ++interrupted;
        else
            EXPECT_EQ(exp.status, 0u) << exp.err;
        // Published whole, or not at all.
        if (fs::exists(dir / L"vars"))
            EXPECT_TRUE(fs::exists(dir / L"vars" / L"manifest.json"));
        for (const std::wstring& n : names(dir))
            EXPECT_EQ(n.find(L"tavilon"), std::wstring::npos) << utf8(n);
        std::error_code ec;
        fs::remove_all(dir / L"vars", ec);
        put(dir / L"a.gdfs", old);
    }
    std::cout << "[ ctrl-break ] sent " << sent << ", stopped a run " << interrupted << " times\n";
    if (sent == 0)
        GTEST_SKIP() << "console events cannot be sent here";
}

struct Refusal {
    const char* name;
    const wchar_t* out;
    bool readOnly; // `out` exists with the read-only attribute
};

class GdfsWindowsRefusal : public GdfsWindows, public testing::WithParamInterface<Refusal> {};

TEST_P(GdfsWindowsRefusal, LeavesTheOldFileAndNoTemporaryFile)
{
    const Bytes before = backupBytes({Other});
    put(dir / L"in.gdfs", backupBytes({Other, Var}));
    const fs::path out = dir / GetParam().out;
    if (GetParam().readOnly) {
        put(out, before);
        ASSERT_TRUE(::SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    const std::set<std::wstring> files = names(dir);

    const RunResult r = run({L"remove", L"in.gdfs", L"01:0002", L"-o", out.native()});
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.err.rfind("gdfs: Cannot create file \"" + utf8(out.native()) + "\". ", 0), 0u) << r.err;
    EXPECT_EQ(names(dir), files);
    if (GetParam().readOnly) {
        EXPECT_EQ(slurp(out), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, GdfsWindowsRefusal,
                         testing::Values(Refusal{"ReadOnlyFile", L"kept.gdfs", true},
                                         Refusal{"MissingFolder", L"saknas\\ut.gdfs", false}),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

} // namespace
