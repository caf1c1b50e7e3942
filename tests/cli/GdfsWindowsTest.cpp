// gdfs.exe run as a Windows program (under wine here): bytes through stdin
// and stdout unchanged, Unicode folder names, failed saves that leave the old
// file whole, a double-click that explains itself. gdfs.exe and console_probe.exe
// lie beside this test program.
#include "BackupGen.h"
#include "Platform.h"
#include "SavePolicy.h"
#include "WorkingCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <tuple>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <chrono>

#include <windows.h>

#include <tlhelp32.h>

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

fs::path besideTests(const wchar_t* name)
{
    std::wstring self(MAX_PATH, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path() / name;
}

fs::path gdfsExe()
{
    return besideTests(L"gdfs.exe");
}

// A process the test starts; ended, whatever happens to the test.
class TChild {
public:
    TChild(std::wstring line, DWORD flags, const STARTUPINFOW& si, bool inherit, const fs::path& folder)
    {
        started_ = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, folder.c_str(),
                                    const_cast<STARTUPINFOW*>(&si), &pi_) != 0;
    }
    ~TChild()
    {
        if (!started_)
            return;
        if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT)
            ::TerminateProcess(pi_.hProcess, 99);
        ::CloseHandle(pi_.hProcess);
        ::CloseHandle(pi_.hThread);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    bool started() const { return started_; }
    DWORD pid() const { return pi_.dwProcessId; }
    // Whether it has ended within `ms`; its exit status is then `status()`.
    bool endsWithin(DWORD ms) const { return started_ && ::WaitForSingleObject(pi_.hProcess, ms) == WAIT_OBJECT_0; }
    DWORD status() const
    {
        DWORD s = 999;
        ::GetExitCodeProcess(pi_.hProcess, &s);
        return s;
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION pi_{};
};

std::wstring commandLine(const fs::path& exe, const std::vector<std::wstring>& args)
{
    std::wstring line = quoted(exe.native());
    for (const std::wstring& a : args)
        line += L" " + quoted(a);
    return line;
}

STARTUPINFOW noHandles()
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return si;
}

// The host of the console `pid` was started with, a child of it; 0 if none.
DWORD consoleHost(DWORD pid)
{
    DWORD host = 0;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        const std::wstring name = entry.szExeFile;
        if (entry.th32ParentProcessID == pid && (name == L"conhost.exe" || name == L"OpenConsole.exe"))
            host = entry.th32ProcessID;
    }
    ::CloseHandle(snapshot);
    return host;
}

// An environment variable for the programs a test starts while this lives.
class TChildEnv {
public:
    TChildEnv(const wchar_t* name, const std::wstring& value) : name_(name)
    {
        wchar_t buf[32768];
        const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
        if (n > 0 && n < 32768)
            old_ = std::wstring(buf, n);
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    ~TChildEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    TChildEnv(const TChildEnv&) = delete;
    TChildEnv& operator=(const TChildEnv&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

struct Probe {
    DWORD status = 999;
    std::string out, err;
};

struct RunResult {
    DWORD status = 999;
    Bytes out;
    std::string err;
    std::optional<Probe> breakSent; // what console_probe break did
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
    // With `breakWhen` it runs on a console of its own, where Ctrl-Break is
    // pressed that many milliseconds after its start (after its console is
    // there), or once a name that wildcard matches shows up in the scratch
    // folder (`RunResult::breakSent`).
    RunResult run(const std::vector<std::wstring>& args, const Bytes& input = {},
                  const std::wstring& breakWhen = {}) const
    {
        const fs::path in = dir / L".stdin", out = dir / L".stdout", err = dir / L".stderr";
        put(in, input);
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        HANDLE hin = ::CreateFileW(in.c_str(), GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr);
        HANDLE hout = stdoutTo ? stdoutTo
                               : ::CreateFileW(out.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        HANDLE herr = ::CreateFileW(err.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW si = noHandles();
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = hin;
        si.hStdOutput = hout;
        si.hStdError = herr;
        RunResult r;
        {
            // Not a process group of its own: there Ctrl-C would be ignored.
            const TChild gdfs(commandLine(gdfsExe(), args), breakWhen.empty() ? 0 : CREATE_NEW_CONSOLE, si, TRUE, dir);
            const auto wait = [&] {
                if (gdfs.endsWithin(INFINITE))
                    r.status = gdfs.status();
            };
            if (!gdfs.started()) {
                ADD_FAILURE() << "cannot start " << utf8(gdfsExe().native());
            } else if (breakWhen.empty()) {
                wait();
            } else {
                const std::wstring when = breakWhen[0] == L'*' ? (dir / breakWhen).native() : breakWhen;
                r.breakSent = probe({L"break", std::to_wstring(gdfs.pid()), when}, wait);
                // Wine's console host holds the files gdfs.exe inherited until it ends.
                if (const HANDLE host = ::OpenProcess(SYNCHRONIZE, FALSE, consoleHost(gdfs.pid()))) {
                    ::WaitForSingleObject(host, 10000);
                    ::CloseHandle(host);
                }
            }
        }
        ::CloseHandle(hin);
        if (!stdoutTo)
            ::CloseHandle(hout);
        ::CloseHandle(herr);
        r.out = slurp(out);
        r.err = slurpText(err);
        fs::remove(in);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    // console_probe.exe with no console of its own, so it can attach to
    // another; `meanwhile` runs while it does.
    Probe probe(const std::vector<std::wstring>& args, const std::function<void()>& meanwhile = {}) const
    {
        const fs::path out = dir / L".probe-stdout", err = dir / L".probe-stderr";
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        HANDLE hout = ::CreateFileW(out.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        HANDLE herr = ::CreateFileW(err.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW si = noHandles();
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = hout;
        si.hStdError = herr;
        Probe p;
        {
            TChild child(commandLine(besideTests(L"console_probe.exe"), args), DETACHED_PROCESS, si, TRUE, dir);
            if (meanwhile)
                meanwhile();
            if (child.endsWithin(30000))
                p.status = child.status();
        }
        ::CloseHandle(hout);
        ::CloseHandle(herr);
        p.out = slurpText(out);
        p.err = slurpText(err);
        return p;
    }

    std::set<std::wstring> names(const fs::path& folder) const
    {
        std::set<std::wstring> out;
        for (const auto& e : fs::directory_iterator(folder))
            out.insert(e.path().filename().native());
        return out;
    }

    fs::path dir;
    HANDLE stdoutTo = nullptr; // inheritable; the child's stdout instead of a file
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

// Ctrl-Break while a save or an export runs: the old file, or the whole new
// one, and nothing of ours beside it; a stopped run says so in its status.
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
    std::set<std::string> events;
    std::string unsent;
    const auto count = [&](const RunResult& r) {
        const Probe pressed = r.breakSent.value_or(Probe{});
        if (pressed.status == 0) {
            ++sent;
            events.insert(pressed.out);
        } else if (pressed.status != 6) { // not because it had ended
            unsent = pressed.err;
        }
        if (r.status == STATUS_CONTROL_C_EXIT)
            ++interrupted;
        else
            EXPECT_EQ(r.status, 0u) << r.err;
    };
    std::error_code ec;
    const auto nothingOfOursLeft = [&] {
        for (const std::wstring& n : names(dir)) {
            EXPECT_EQ(n.find(L"tavilon"), std::wstring::npos) << utf8(n);
            if (n.find(L"tavilon") != std::wstring::npos) // not to be taken for the next run's
                fs::remove_all(dir / n, ec);
        }
    };
    // A state folder of this test's own: its save lock file shows up as the
    // save starts.
    const TChildEnv state(L"LOCALAPPDATA", (dir / L"state").native());
    const std::wstring start = (dir / L"state" / L"Tavilon" / L"locks" / L"*.lock").native();
    // Times after the start (at 100 ms a save is still reading the file), the
    // moment the save takes its lock (before it reads the file), and the
    // moment the save or export makes its temporary file or folder: in the
    // middle of it.
    for (const std::wstring when : {L"100", L"200", L"600", L"1200", start.c_str(), L"*tavilon*"}) {
        SCOPED_TRACE(utf8(when));
        const RunResult save = run({L"set", L"a.gdfs", L"--record", L"0", L"--hex", L"01 02", L"--in-place"}, {}, when);
        count(save);
        const Bytes now = slurp(dir / L"a.gdfs");
        EXPECT_TRUE(save.status == 0 ? now == fresh : now == old || now == fresh)
            << (now == old ? "the old file, status " + std::to_string(save.status) : std::string("torn"));
        nothingOfOursLeft();
        fs::remove_all(dir / L"state" / L"Tavilon" / L"locks", ec); // the next run's start shows up again
        if (when == start) {
            // Pressed as the save starts, long before it could end: it stops
            // the run, now or once the save is done; it is never lost.
            if (save.breakSent && save.breakSent->status == 0)
                EXPECT_EQ(save.status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << save.err;
            continue; // an export takes no lock
        }

        const RunResult exp = run({L"export", L"a.gdfs", L"vars"}, {}, when);
        count(exp);
        // Published whole, or not at all; and published if it says so.
        if (exp.status == 0 || fs::exists(dir / L"vars")) {
            EXPECT_TRUE(fs::exists(dir / L"vars" / L"manifest.json")) << "status " << exp.status;
        }
        nothingOfOursLeft();
        fs::remove_all(dir / L"vars", ec);
        put(dir / L"a.gdfs", old);
    }
    std::string what;
    for (const std::string& e : events)
        what += " " + e;
    std::cout << "[ ctrl-break ] sent" << what << " " << sent << " times, stopped a run " << interrupted
              << " times\n";
    if (sent == 0 && !unsent.empty())
        GTEST_SKIP() << "console events cannot be sent here: " << unsent;
    ASSERT_GT(sent, 0) << "every run ended before the event was due";
    EXPECT_GT(interrupted, 0) << "the event stopped no run";
}

// Removes a file or a folder whose path is over MAX_PATH, which the C++
// library's folder walk cannot take.
void removeLong(const std::wstring& path)
{
    const std::wstring p = L"\\\\?\\" + path;
    if (!(::GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) {
        ::DeleteFileW(p.c_str());
        return;
    }
    WIN32_FIND_DATAW found;
    const HANDLE h = ::FindFirstFileW((p + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring n = found.cFileName;
            if (n != L"." && n != L"..")
                removeLong(path + L"\\" + n);
        } while (::FindNextFileW(h, &found));
        ::FindClose(h);
    }
    ::RemoveDirectoryW(p.c_str());
}

// Temporary names stay within the 255-character limit of a name, however
// long the target's: a new file and an export folder.
TEST_F(GdfsWindows, NamesNearTheLimitOfTheFileSystemCanBeWritten)
{
    put(dir / L"in.gdfs", backupBytes({Other, Var}));
    for (const std::size_t length : {250u, 255u}) {
        SCOPED_TRACE(length);
        const std::wstring name = std::wstring(length - 5, L'n') + L".gdfs";
        const RunResult set = run({L"set", L"in.gdfs", L"01:0002", L"--hex", L"EE", L"-o", name});
        EXPECT_EQ(set.status, 0u) << set.err;
        EXPECT_EQ(slurp(dir / name), backupBytes({Rec{0x01, 0x0002, {0xEE}}, Var}));
        const std::wstring folder(length, L'd');
        const RunResult exported = run({L"export", name, folder});
        EXPECT_EQ(exported.status, 0u) << exported.err;
        EXPECT_EQ(names(dir), (std::set<std::wstring>{L"in.gdfs", name, folder}));
        removeLong((dir / name).native());
        removeLong((dir / folder).native());
    }
}

// Rewriting such a file: the names of the copy kept meanwhile and of its
// note are cut to fit.
TEST_F(GdfsWindows, AFileWithANameNearTheLimitCanBeReplaced)
{
    const std::wstring name = std::wstring(245, L'n') + L".gdfs";
    put(dir / name, backupBytes({Other, Var}));
    const RunResult inPlace = run({L"set", name, L"01:0002", L"--hex", L"EF", L"--in-place"});
    EXPECT_EQ(inPlace.status, 0u) << inPlace.err;
    EXPECT_EQ(slurp(dir / name), backupBytes({Rec{0x01, 0x0002, {0xEF}}, Var}));
    EXPECT_EQ(names(dir), (std::set<std::wstring>{name}));
    removeLong((dir / name).native());
}

// A backup big enough that a save of it takes a while.
Bytes bigBackup()
{
    std::vector<Rec> recs;
    for (int i = 0; i < 4000; ++i)
        recs.push_back(Rec{static_cast<uint8_t>(i >> 8), static_cast<uint16_t>(i & 0xFF), Bytes(2000, uint8_t(i))});
    return backupBytes(recs);
}

// Two saves of one file at the same time, each changing its own variable:
// the second waits for the first, so both changes land; told not to wait,
// it is refused and says why. No change is ever lost unsaid.
TEST_F(GdfsWindows, TwoSavesOfOneFileAtOnceLoseNoChange)
{
    const Bytes old = bigBackup();
    const fs::path file = dir / L"a.gdfs";
    const std::string busy = "gdfs: another save of \"" + utf8(file.native()) + "\" is running";
    const std::vector<std::wstring> first = {L"set", L"a.gdfs", L"00:0001", L"--hex", L"11 11", L"--in-place"};
    const std::vector<std::wstring> second = {L"set", L"a.gdfs", L"00:0002", L"--hex", L"22 22", L"--in-place"};
    TWorkingCopy wc;
    wc.Load(std::span<const uint8_t>(old));
    const auto rowOf = [&](uint16_t unit) { return wc.RowOf(MakeKey(0, 0, static_cast<uint8_t>(unit))); };
    // The file with the changes of the runs that said they made them.
    const auto expected = [&](bool a, bool b) {
        TWorkingCopy w;
        w.Load(std::span<const uint8_t>(old));
        if (a)
            w.Store(rowOf(1), Bytes{0x11, 0x11});
        if (b)
            w.Store(rowOf(2), Bytes{0x22, 0x22});
        return w.Save();
    };
    ASSERT_GE(rowOf(1), 0);
    ASSERT_GE(rowOf(2), 0);

    struct Started {
        std::unique_ptr<TChild> child;
        HANDLE err = INVALID_HANDLE_VALUE;
        fs::path errFile;
    };
    const auto start = [&](const std::vector<std::wstring>& args, const wchar_t* errName) {
        Started s;
        s.errFile = dir / errName;
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        s.err = ::CreateFileW(s.errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW si = noHandles();
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = si.hStdOutput = si.hStdError = s.err;
        s.child = std::make_unique<TChild>(commandLine(gdfsExe(), args), 0, si, TRUE, dir);
        return s;
    };
    // Both end first: each holds the other's inherited standard error too.
    const auto finish = [&](Started& a, Started& b) {
        std::pair<DWORD, std::string> r[2];
        Started* both[] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            r[i].first = both[i]->child->endsWithin(60000) ? both[i]->child->status() : 999;
            both[i]->child.reset();
            ::CloseHandle(both[i]->err);
        }
        for (int i = 0; i < 2; ++i) {
            r[i].second = slurpText(both[i]->errFile);
            fs::remove(both[i]->errFile);
        }
        return std::pair{r[0], r[1]};
    };

    for (const bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "waiting" : "not waiting");
        put(file, old);
        const TChildEnv lockWait(L"GDFS_LOCK_WAIT", wait ? L"30" : L"0");
        Started a = start(first, L".err-a"), b = start(second, L".err-b");
        ASSERT_TRUE(a.child->started() && b.child->started());
        const auto [resultA, resultB] = finish(a, b);
        const auto& [statusA, errA] = resultA;
        const auto& [statusB, errB] = resultB;
        for (const auto& [status, err] : {std::pair{statusA, errA}, std::pair{statusB, errB}}) {
            if (wait) {
                EXPECT_EQ(status, 0u) << err;
            } else if (status != 0) {
                EXPECT_EQ(status, 2u) << err;
                EXPECT_EQ(err.rfind(busy, 0), 0u) << err;
            }
        }
        EXPECT_TRUE(slurp(file) == expected(statusA == 0, statusB == 0)) << "a change is lost or torn";
        EXPECT_EQ(names(dir), std::set<std::wstring>{L"a.gdfs"});
    }

    // Held by a save in this program: a gdfs.exe told not to wait is refused
    // whatever the timing, and changes nothing.
    put(file, old);
    {
        const TSaveLock held = TSaveLock::Take(os::TextOf(file), std::chrono::milliseconds(0));
        const TChildEnv lockWait(L"GDFS_LOCK_WAIT", L"0");
        const RunResult r = run(first);
        EXPECT_EQ(r.status, 2u);
        EXPECT_EQ(r.err.rfind(busy, 0), 0u) << r.err;
    }
    EXPECT_TRUE(slurp(file) == old);
    const RunResult after = run(first);
    EXPECT_EQ(after.status, 0u) << after.err;
    EXPECT_TRUE(slurp(file) == expected(true, false));
}

// A file with a second name (a hard link) cannot be replaced without the
// other name keeping the old bytes: it is rewritten in place, and both
// names read the new bytes.
TEST_F(GdfsWindows, AFileWithTwoNamesKeepsThemInStep)
{
    const fs::path a = dir / L"a.gdfs", b = dir / L"b\u00E4.gdfs";
    put(a, backupBytes({Other, Var}));
    ASSERT_TRUE(::CreateHardLinkW(b.c_str(), a.c_str(), nullptr)) << ::GetLastError();
    for (const auto& [name, args, contents] :
         {std::tuple{"in place through the first name",
                     std::vector<std::wstring>{L"set", a.native(), L"01:0002", L"--hex", L"01 02 03", L"--in-place"},
                     backupBytes({{Other.block, Other.unit, {0x01, 0x02, 0x03}}, Var})},
          std::tuple{"in place through the second, shorter",
                     std::vector<std::wstring>{L"set", b.native(), L"01:0002", L"--hex", L"04", L"--in-place"},
                     backupBytes({{Other.block, Other.unit, {0x04}}, Var})}}) {
        SCOPED_TRACE(name);
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0u) << r.err;
        EXPECT_TRUE(slurp(a) == contents);
        EXPECT_TRUE(slurp(b) == contents);
        EXPECT_EQ(names(dir), (std::set<std::wstring>{L"a.gdfs", b.filename().native()}));
    }
    // Still one file with two names, not two files.
    const HANDLE h = ::CreateFileW(a.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(::GetFileInformationByHandle(h, &info));
    ::CloseHandle(h);
    EXPECT_EQ(info.nNumberOfLinks, 2u);
}

// A save gdfs cannot make leaves the old file whole and nothing beside it.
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
        EXPECT_NE(r.err.find("It is read-only"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, GdfsWindowsRefusal,
                         testing::Values(Refusal{"ReadOnlyFile", L"kept.gdfs", true},
                                         Refusal{"MissingFolder", L"saknas\\ut.gdfs", false}),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Windows users type /? first.
TEST_F(GdfsWindows, SlashQuestionAndDashQuestionShowTheSameHelpAsDashDashHelp)
{
    for (const wchar_t* cmd : {L"", L"list", L"check", L"set", L"export", L"import", L"recover"}) {
        const auto withWord = [&](const wchar_t* word) {
            return *cmd ? run({cmd, word}) : run({word});
        };
        const RunResult help = withWord(L"--help");
        ASSERT_EQ(help.status, 0u) << utf8(cmd);
        for (const wchar_t* word : {L"/?", L"-?"}) {
            const RunResult r = withWord(word);
            EXPECT_EQ(r.status, 0u) << utf8(cmd) << " " << utf8(word) << ": " << r.err;
            EXPECT_EQ(r.out, help.out) << utf8(cmd) << " " << utf8(word);
            EXPECT_EQ(r.err, "") << utf8(cmd) << " " << utf8(word);
        }
    }
}

// A listing long enough that it cannot all sit in a pipe's buffer.
Bytes manyVariables()
{
    std::vector<Rec> recs;
    for (uint16_t u = 0; u < 4000; ++u)
        recs.push_back(Rec{0x10, u, {0x01, 0x02}});
    return backupBytes(recs);
}

// The reader of a pipe has gone (| more, then q): gdfs.exe stops without a
// word, as the Linux build does on SIGPIPE.
TEST_F(GdfsWindows, ClosedPipeOnStdoutEndsQuietly)
{
    put(dir / L"big.gdfs", manyVariables());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 4096));
    ::CloseHandle(readEnd);
    stdoutTo = writeEnd;
    const RunResult r = run({L"list", L"big.gdfs"});
    stdoutTo = nullptr;
    ::CloseHandle(writeEnd);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.err, "");
}

// A full disk under stdout: the system's reason, not the C runtime's guess.
TEST_F(GdfsWindows, FullDiskOnStdoutGivesTheSystemsReason)
{
    put(dir / L"big.gdfs", manyVariables());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // wine shows the Linux root as Z:, and /dev/full is a disk that is always full.
    HANDLE full = ::CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    if (full == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "no always-full device here";
    stdoutTo = full;
    const RunResult r = run({L"list", L"big.gdfs"});
    stdoutTo = nullptr;
    ::CloseHandle(full);
    EXPECT_EQ(r.status, 2u);
    // The system's own words for a full disk ("There is not enough space on the disk" on Windows).
    wchar_t text[256] = {};
    std::wstring reason(text, ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                               ERROR_DISK_FULL, 0, text, 256, nullptr));
    while (!reason.empty() && std::wstring_view(L". \r\n").find(reason.back()) != std::wstring_view::npos)
        reason.pop_back();
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(r.err, "gdfs: Cannot write standard output. " + utf8(reason) + "\r\n");
}

std::wstring versionString(const std::vector<BYTE>& info, const wchar_t* name)
{
    void* value = nullptr;
    UINT len = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(info.data(), key.c_str(), &value, &len) || len == 0)
        return {};
    return std::wstring(static_cast<const wchar_t*>(value), len - 1);
}

// What Explorer's Properties show, read from the built file with the calls
// Explorer uses, and the manifest Windows reads at start.
TEST(GdfsExe, CarriesVersionInformationAndAManifest)
{
    const std::wstring exe = gdfsExe().native();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version information in gdfs.exe";
    std::vector<BYTE> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    const std::string fileVersion = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                    std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                    std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(fileVersion, GDFS_VERSION);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    const std::pair<const wchar_t*, std::wstring> expected[] = {
        {L"ProductName", L"Tavilon"},
        {L"FileVersion", fs::path(GDFS_VERSION).native()},
        {L"ProductVersion", fs::path(GDFS_VERSION).native()},
        {L"LegalCopyright", L"Copyright (c) 2026 The Tavilon authors"},
        {L"OriginalFilename", L"gdfs.exe"},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(utf8(versionString(info, name)), utf8(value)) << utf8(name);
    const std::wstring description = versionString(info, L"FileDescription");
    EXPECT_EQ(description.rfind(L"gdfs - ", 0), 0u) << utf8(description);
    std::cout << "[ version    ] " << fileVersion;
    for (const wchar_t* name : {L"ProductName", L"FileDescription", L"FileVersion", L"ProductVersion",
                                L"LegalCopyright", L"OriginalFilename"})
        std::cout << "\n[ version    ] " << utf8(name) << ": " << utf8(versionString(info, name));
    std::cout << "\n";

    HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    HRSRC res = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
    ASSERT_NE(res, nullptr) << "no application manifest";
    const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, res)));
    const std::string manifest(bytes, ::SizeofResource(module, res));
    ::FreeLibrary(module);
    for (const char* part : {"level=\"asInvoker\"", "<longPathAware", ">true</longPathAware>",
                             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        EXPECT_NE(manifest.find(part), std::string::npos) << part << " missing from\n" << manifest;
}

struct Wildcard {
    const char* name;
    std::vector<std::wstring> args;
    DWORD status;
    std::vector<std::string> checked; // files check --json reports, in order
    const char* err;                  // the start of standard error
};

class GdfsWindowsWildcard : public GdfsWindows, public testing::WithParamInterface<Wildcard> {};

// cmd passes * and ? on as they are. Every argument here reaches gdfs.exe in
// quotes, and gdfs.exe cannot tell (Windows names never hold * or ?), so
// quoted patterns are expanded too.
TEST_P(GdfsWindowsWildcard, FileArgumentsMatchAsCmdUsersExpect)
{
    fs::create_directory(dir / L"sub");
    for (const wchar_t* f : {L"a.gdfs", L"b.gdfs", L"sub\\c.gdfs", L"sub\\\u00e9t\u00e9.gdfs"})
        put(dir / f, backupBytes({Other, Var}));
    put(dir / L"notes.txt", {0x41});
    fs::create_directory(dir / L"folder.gdfs"); // a folder is no file to check

    const RunResult r = run(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    std::vector<std::string> checked;
    const std::string out(r.out.begin(), r.out.end());
    for (std::size_t at = 0; (at = out.find("\"file\": \"", at)) != std::string::npos;) {
        at += 9;
        checked.push_back(out.substr(at, out.find('"', at) - at));
    }
    EXPECT_EQ(checked, GetParam().checked) << out;
    EXPECT_EQ(r.err.rfind(GetParam().err, 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GdfsWindowsWildcard,
    testing::Values(
        Wildcard{"StarMatchesEveryFileSorted", {L"check", L"--json", L"*.gdfs"}, 0, {"a.gdfs", "b.gdfs"}, ""},
        Wildcard{"QuestionMarkIsOneCharacter", {L"check", L"--json", L"?.gdfs", L"notes.*"}, 2,
                 {"a.gdfs", "b.gdfs", "notes.txt"}, ""},
        Wildcard{"InASubfolderKeepsTheFolder", {L"check", L"--json", L"sub\\*.gdfs"}, 0,
                 {"sub\\\\c.gdfs", "sub\\\\\u00e9t\u00e9.gdfs"}, ""},
        // Before anything is checked, like a mistyped option.
        Wildcard{"NoMatchSaysSo", {L"check", L"--json", L"a.gdfs", L"*.bak"}, 2, {},
                 "gdfs: no file matches \"*.bak\"\r\n"},
        Wildcard{"NoMatchInAMissingFolder", {L"list", L"gone\\*.gdfs"}, 2, {},
                 "gdfs: no file matches \"gone\\*.gdfs\"\r\n"},
        Wildcard{"OneMatchForAOneFileCommand", {L"list", L"a*"}, 0, {}, ""},
        Wildcard{"ManyMatchesForAOneFileCommand", {L"list", L"*.gdfs"}, 2, {},
                 "gdfs: \"*.gdfs\" matches 2 files (\"a.gdfs\", \"b.gdfs\"); gdfs list takes one\r\n"},
        Wildcard{"BothSidesOfDiff", {L"diff", L"a.*", L"b.*"}, 0, {}, ""}),
    [](const testing::TestParamInfo<Wildcard>& info) { return std::string(info.param.name); });

// ---- a double-click: a console of its own -----------------------------------

// What Explorer does on a double-click: a new console, no handles of its own.
constexpr DWORD DoubleClick = CREATE_NEW_CONSOLE;

class GdfsConsole : public GdfsWindows {
protected:
    // The text on `child`'s console, or nothing if it cannot be read.
    std::optional<std::string> screen(const TChild& child) const
    {
        const fs::path file = dir / L".screen";
        if (probe({L"screen", std::to_wstring(child.pid()), file.native()}).status != 0)
            return std::nullopt;
        return slurpText(file);
    }

    // Waits until `text` is on `child`'s console; what is there by then.
    std::string waitForScreen(const TChild& child, const std::string& text) const
    {
        std::string seen;
        // Up to half a minute: a console of its own starts slowly under wine on a busy machine.
        for (int i = 0; i < 120 && seen.find(text) == std::string::npos; ++i) {
            if (child.endsWithin(250))
                break;
            seen = screen(child).value_or(seen);
        }
        return seen;
    }

    // Empty if a program started as by a double-click gets a console of its
    // own with a window here, else why not.
    static std::string missingConsole(const GdfsConsole& test)
    {
        static const std::string reason = [&] {
            TChild child(commandLine(besideTests(L"console_probe.exe"), {L"own"}), DoubleClick, noHandles(), FALSE,
                         test.dir);
            if (!child.endsWithin(30000))
                return std::string("console_probe own did not end");
            switch (child.status()) {
            case 0:
                return std::string();
            case 1:
                return std::string("a program started with CREATE_NEW_CONSOLE gets no working console here: under wine "
                                   "its console window needs a display (ctest sets wine's null graphics driver for it)");
            case 2:
                return std::string("a program started with CREATE_NEW_CONSOLE gets a console without a window here");
            default:
                return "console_probe own ended with " + std::to_string(child.status());
            }
        }();
        return reason;
    }
};

struct DoubleClickCase {
    const char* name;
    std::vector<std::wstring> args;
    DWORD status;                    // once a key is pressed
    std::vector<std::string> shown;  // on its console while it waits; FOLDER: gdfs.exe's
    std::vector<std::string> absent; // not there
};

void PrintTo(const DoubleClickCase& c, std::ostream* os)
{
    *os << c.name;
}

class GdfsDoubleClick : public GdfsConsole, public testing::WithParamInterface<DoubleClickCase> {};

const char* const PressAnyKey = "Press any key to close this window.";

// On a console of its own its output would vanish as it ends: it says what it
// has to say, waits until a key is pressed, and ends.
TEST_P(GdfsDoubleClick, WaitsForAKeyWithItsTextOnTheScreen)
{
    if (const std::string why = missingConsole(*this); !why.empty())
        GTEST_SKIP() << why;
    put(dir / L"site-a.gdfs", backupBytes({Other, Var}));
    std::vector<std::wstring> args = GetParam().args;
    for (std::wstring& a : args)
        if (a.rfind(L"DIR\\", 0) == 0)
            a = (dir / a.substr(4)).native();
    const TChild gdfs(commandLine(gdfsExe(), args), DoubleClick, noHandles(), FALSE, dir);
    ASSERT_TRUE(gdfs.started());

    const std::string seen = waitForScreen(gdfs, PressAnyKey);
    ASSERT_FALSE(gdfs.endsWithin(1500)) << "ended without waiting, status " << gdfs.status() << ", screen:\n" << seen;
    EXPECT_NE(seen.find(PressAnyKey), std::string::npos) << seen;
    for (std::string text : GetParam().shown) {
        if (const std::size_t at = text.find("FOLDER"); at != std::string::npos)
            text.replace(at, 6, utf8(gdfsExe().parent_path().native()));
        EXPECT_NE(seen.find(text), std::string::npos) << text << " not in:\n" << seen;
    }
    for (const std::string& text : GetParam().absent)
        EXPECT_EQ(seen.find(text), std::string::npos) << text << " in:\n" << seen;

    const Probe key = probe({L"key", std::to_wstring(gdfs.pid())});
    if (key.status == 3 || key.status == 4)
        GTEST_SKIP() << "a key cannot be typed into its console here: " << key.err;
    ASSERT_EQ(key.status, 0u) << key.err;
    ASSERT_TRUE(gdfs.endsWithin(10000)) << "a key did not end it";
    EXPECT_EQ(gdfs.status(), GetParam().status);
}

const std::string Intro = "gdfs " GDFS_VERSION " - Tavilon's command-line tool for GDFS backups";

INSTANTIATE_TEST_SUITE_P(
    Starts, GdfsDoubleClick,
    testing::Values(
        DoubleClickCase{"NoArgumentsSaysHowToRunIt", {}, 0,
                        {Intro, "It runs from a command prompt, not by a double-click", "  cd /d \"FOLDER\"\n",
                         "  gdfs.exe /?", "  gdfs.exe list site-a.gdfs"},
                        {"gdfs: "}},
        // Explorer passes a file dropped on gdfs.exe as its argument.
        DoubleClickCase{"ADroppedFileShowsTheErrorAndHowToRunIt", {L"DIR\\site-a.gdfs"}, 2,
                        {"\\site-a.gdfs\" is not a command", Intro, "  gdfs.exe /?"}, {}},
        DoubleClickCase{"AFailedCommandShowsItsError", {L"list", L"missing.gdfs"}, 2,
                        {"gdfs: Cannot open file \"", "missing.gdfs"}, {Intro}}),
    [](const testing::TestParamInfo<DoubleClickCase>& info) { return std::string(info.param.name); });

// The console goes away (its host ends): nothing is left waiting.
TEST_F(GdfsConsole, DoubleClickedItEndsWhenItsConsoleCloses)
{
    if (const std::string why = missingConsole(*this); !why.empty())
        GTEST_SKIP() << why;
    const TChild gdfs(commandLine(gdfsExe(), {}), DoubleClick, noHandles(), FALSE, dir);
    ASSERT_NE(waitForScreen(gdfs, PressAnyKey).find(PressAnyKey), std::string::npos);
    ASSERT_FALSE(gdfs.endsWithin(1000));

    const DWORD host = consoleHost(gdfs.pid());
    if (host == 0)
        GTEST_SKIP() << "no console host among gdfs.exe's child processes to end";
    const HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, host);
    ASSERT_TRUE(h && ::TerminateProcess(h, 1));
    ::CloseHandle(h);
    EXPECT_TRUE(gdfs.endsWithin(10000)) << "still waiting on a console that is gone";
}

struct NoWaitCase {
    const char* name;
    DWORD flags;
    bool fromPrompt; // started by cmd /c on that console, as typed at a prompt
    bool redirected; // stdin, stdout and stderr on files
};

void PrintTo(const NoWaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class GdfsNoWait : public GdfsConsole, public testing::WithParamInterface<NoWaitCase> {};

// Started from a prompt, with its handles redirected, or on a console nobody
// sees, it ends at once with the usual error.
TEST_P(GdfsNoWait, EndsAtOnce)
{
    if (const std::string why = missingConsole(*this); !why.empty() && (GetParam().flags & DoubleClick))
        GTEST_SKIP() << "nothing to tell apart from a double-click: " << why;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    put(dir / L".in", {});
    STARTUPINFOW si = noHandles();
    HANDLE files[3] = {};
    if (GetParam().redirected) {
        files[0] = ::CreateFileW((dir / L".in").c_str(), GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr);
        files[1] = ::CreateFileW((dir / L".out").c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        files[2] = ::CreateFileW((dir / L".err").c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = files[0];
        si.hStdOutput = files[1];
        si.hStdError = files[2];
    }
    std::wstring line = commandLine(gdfsExe(), {});
    if (GetParam().fromPrompt) {
        std::wstring system(MAX_PATH, L'\0');
        system.resize(::GetSystemDirectoryW(system.data(), MAX_PATH));
        line = quoted(system + L"\\cmd.exe") + L" /c \"" + line + L"\"";
    }
    DWORD status = 999;
    {
        const TChild child(line, GetParam().flags, si, GetParam().redirected, dir);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.endsWithin(20000)) << "waits";
        status = child.status();
    }
    for (HANDLE h : files)
        if (h)
            ::CloseHandle(h);
    EXPECT_EQ(status, 2u);
    if (GetParam().redirected) {
        EXPECT_EQ(slurpText(dir / L".out"), "");
        EXPECT_EQ(slurpText(dir / L".err").rfind("gdfs: name a command: ", 0), 0u) << slurpText(dir / L".err");
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, GdfsNoWait,
                         testing::Values(NoWaitCase{"Redirected", 0, false, true},
                                         NoWaitCase{"OwnConsoleButRedirected", DoubleClick, false, true},
                                         NoWaitCase{"FromAPromptOnItsConsole", DoubleClick, true, false},
                                         NoWaitCase{"OnAConsoleWithoutAWindow", CREATE_NO_WINDOW, false, false}),
                         [](const testing::TestParamInfo<NoWaitCase>& info) { return std::string(info.param.name); });

// Every help page of gdfs.exe says what "the window" is: tavilon.exe, in the same download.
TEST_F(GdfsWindows, HelpSaysWhatTheWindowIs)
{
    const std::string note = "\"The window\" is Tavilon, tavilon.exe beside gdfs.exe; gdfs.exe reads and saves\r\n"
                             "backups exactly as it does.\r\n";
    for (const wchar_t* cmd : {L"", L"list", L"dump", L"check", L"diff", L"set", L"add", L"remove", L"normalize",
                               L"export", L"import", L"apply", L"recover"}) {
        const RunResult help = *cmd ? run({cmd, L"/?"}) : run({L"/?"});
        const std::string text(help.out.begin(), help.out.end());
        EXPECT_EQ(help.status, 0u) << utf8(cmd);
        ASSERT_GE(text.size(), note.size()) << utf8(cmd);
        EXPECT_EQ(text.substr(text.size() - note.size()), note) << utf8(cmd) << ":\n" << text;
    }
    // A message that has no help page beside it names the program itself.
    put(dir / L"dup.gdfs", backupBytes({Other, Var, {Other.block, Other.unit, {0x05}}}));
    const RunResult check = run({L"check", L"dup.gdfs"});
    EXPECT_NE(check.out.size(), 0u);
    const std::string out(check.out.begin(), check.out.end());
    EXPECT_NE(out.find("the Tavilon desktop program lists only the first"), std::string::npos) << out;
    const RunResult set = run({L"set", L"dup.gdfs", L"--record", L"2", L"--hex", L"01", L"-o", L"x.gdfs"});
    EXPECT_NE(set.err.find("so the Tavilon desktop program drops it"), std::string::npos) << set.err;
}

} // namespace
