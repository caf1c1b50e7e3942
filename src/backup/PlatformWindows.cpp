// The Windows side of Platform.h: UTF-8 inside, UTF-16 at every system call.
#include "Platform.h"

#include "Recovery.h"
#include "VariableTable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace fs = std::filesystem;

namespace {

// "An operation is not supported on a directory"; older headers lack the name.
constexpr DWORD ErrorIsAFolder = 336;

std::wstring wide(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view utf16)
{
    if (utf16.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The system's own words for an error, without the full stop and line break
// FormatMessage ends them with.
std::string describe(DWORD err)
{
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n != 0 && buf ? narrow(std::wstring_view(buf, n)) : std::string();
    ::LocalFree(buf);
    while (!text.empty() && std::strchr(". \r\n", text.back()))
        text.pop_back();
    if (text.empty() && err == ErrorIsAFolder) // wine has no text for it
        text = "An operation is not supported on a directory";
    if (text.empty())
        text = "System error " + std::to_string(err);
    return text;
}

[[noreturn]] void fail(const char* what, const std::string& path, DWORD err)
{
    throw BackupError(std::string(what) + " \"" + FullPath(path) + "\". " + describe(err));
}

[[noreturn]] void failAt(const char* what, const std::string& path, DWORD err, const std::string& reason = {})
{
    throw BackupError(std::string(what) + " \"" + path + "\". " + (reason.empty() ? describe(err) : reason));
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle()
    {
        if (valid())
            ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    // Closes now, so the file can be renamed; false if closing failed.
    bool close()
    {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(h) != 0;
    }

private:
    HANDLE h_;
};

bool writeAll(HANDLE h, const void* bytes, std::size_t n)
{
    auto data = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
        DWORD wrote = 0;
        if (!::WriteFile(h, data, chunk, &wrote, nullptr))
            return false;
        data += wrote;
        n -= wrote;
    }
    return true;
}

std::wstring fullPath(const std::wstring& path)
{
    DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    for (;;) {
        if (size == 0)
            return path;
        std::wstring full(size, L'\0');
        const DWORD got = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
        if (got < size) {
            full.resize(got);
            return full;
        }
        size = got; // the name changed under us; ask again
    }
}

// A symbolic link is followed to the file it names, so the save changes that
// file and the link stays a link. Asked of every path, not only those marked
// as links: wine shows a Linux link as a plain file.
std::wstring resolveLinks(const std::wstring& path)
{
    Handle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid())
        return path;
    std::wstring real(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), real.data(), static_cast<DWORD>(real.size()), 0);
    if (n >= real.size()) {
        real.resize(n);
        n = ::GetFinalPathNameByHandleW(h.get(), real.data(), static_cast<DWORD>(real.size()), 0);
    }
    if (n == 0 || n >= real.size())
        return path;
    real.resize(n);
    if (real.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\\\" + real.substr(8);
    if (real.rfind(L"\\\\?\\", 0) == 0)
        return real.substr(4);
    return real;
}

// A name no other save will pick: the time, the process and a counter.
std::wstring uniqueSuffix(unsigned attempt)
{
    static unsigned counter = 0;
    uint64_t x = ::GetTickCount64() ^ (uint64_t{::GetCurrentProcessId()} << 32) ^ (uint64_t{++counter} << 20) ^ attempt;
    x *= 0x9E3779B97F4A7C15ull;
    static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::wstring s;
    for (int i = 0; i < 6; ++i) {
        s += digits[x % 36];
        x /= 36;
    }
    return s;
}

// folder\.name.tavilon-new-XXXXXX (the name cut to fit), created new.
// `tail` is room kept for what is added later (the replaced file's ".old").
std::wstring taggedPath(const std::wstring& target, std::string_view tag, unsigned attempt, std::string_view tail = {})
{
    const std::size_t slash = target.find_last_of(L"\\/");
    std::wstring tagged = wide(TaggedName(".", narrow(target.substr(slash + 1)), tag, tail));
    tagged.resize(tagged.size() - wide(tail).size());
    tagged.replace(tagged.size() - 6, 6, uniqueSuffix(attempt));
    return target.substr(0, slash + 1) + tagged;
}

Handle createTemporary(const std::wstring& target, std::wstring& tmp)
{
    for (unsigned attempt = 0;; ++attempt) {
        tmp = taggedPath(target, NewTag, attempt, ".old");
        HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS || attempt > 100)
            return Handle(h);
    }
}

// A device (NUL, CON, COM1, a named pipe) takes the bytes as they are; there
// is no file to replace.
void writeToDevice(const std::string& path, const std::wstring& target, std::span<const uint8_t> bytes)
{
    Handle h(::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr));
    if (!h.valid())
        fail("Cannot create file", path, ::GetLastError());
    if (!writeAll(h.get(), bytes.data(), bytes.size()))
        fail("Cannot write file", path, ::GetLastError());
}

// Temporary files that stopped saves of this file left behind; one still in
// use by another save cannot be deleted (it is open without delete sharing).
void removeLeftovers(const std::wstring& target)
{
    for (const TLeftover& l : Leftovers(narrow(target.substr(0, target.find_last_of(L"\\/") + 1))))
        if (l.kind == TLeftover::Kind::NewContents && LeftoverOf(l, narrow(target), NewTag))
            ::DeleteFileW(wide(l.path).c_str());
}

// ---- console events held while a save runs ----------------------------------

std::atomic<int> holdDepth{0};
std::atomic<DWORD> heldEvent{~DWORD{0}};

BOOL WINAPI holdConsoleEvent(DWORD event)
{
    if (holdDepth.load() == 0) {
        // What Windows does anyway; wine 8 would end the program with 0, as
        // though the stopped command had succeeded.
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
            ::ExitProcess(STATUS_CONTROL_C_EXIT);
        return FALSE;
    }
    DWORD none = ~DWORD{0};
    heldEvent.compare_exchange_strong(none, event);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closing the console ends the program when this returns: wait (the
    // system gives a few seconds) for the save to finish first.
    for (int i = 0; i < 450 && holdDepth.load() > 0; ++i)
        ::Sleep(10);
    return FALSE;
}

// In place from the start, so that an event outside a save ends the program
// with the status above too.
[[maybe_unused]] const bool consoleEventsHandled = ::SetConsoleCtrlHandler(holdConsoleEvent, TRUE) != 0;

} // namespace

std::string FullPath(const std::string& path)
{
    if (path.empty())
        return {};
    return narrow(fullPath(wide(path)));
}

TFileBytes ReadWholeFile(const std::string& path, TPipeWait)
{
    if (path.empty())
        fail("Cannot open file", path, ERROR_FILE_NOT_FOUND);
    const std::wstring name = wide(path);
    Handle h(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h.valid()) {
        DWORD err = ::GetLastError();
        const DWORD attrs = ::GetFileAttributesW(name.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            err = ErrorIsAFolder; // not "Access is denied"
        fail("Cannot open file", path, err);
    }

    const bool disk = ::GetFileType(h.get()) == FILE_TYPE_DISK;
    LARGE_INTEGER size{};
    if (disk && !::GetFileSizeEx(h.get(), &size))
        fail("Cannot open file", path, ::GetLastError());

    TFileBytes bytes;
    std::size_t got = 0;
    try {
        bytes.resize(disk ? static_cast<std::size_t>(size.QuadPart) : std::size_t{65536});
        for (;;) {
            if (got == bytes.size()) {
                if (disk)
                    break; // grew while we read: keep what was there at the start
                bytes.resize(bytes.size() * 2);
            }
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, DWORD{1} << 30));
            DWORD read = 0;
            if (!::ReadFile(h.get(), bytes.data() + got, chunk, &read, nullptr)) {
                const DWORD err = ::GetLastError();
                if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF)
                    break;
                fail("Cannot read file", path, err);
            }
            if (read == 0)
                break; // shrank while we read
            got += read;
        }
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    } catch (const std::length_error&) {
        throw OutOfMemoryError();
    }
    bytes.resize(got);
    return bytes;
}

void WriteFileSafely(const std::string& path, std::span<const uint8_t> bytes)
{
    if (path.empty())
        fail("Cannot create file", path, ERROR_PATH_NOT_FOUND);
    const os::TInterruptHold hold;
    const std::wstring full = fullPath(wide(path));
    if (full.rfind(L"\\\\.\\", 0) == 0) {
        writeToDevice(path, full, bytes);
        return;
    }
    const std::wstring target = resolveLinks(full);

    const DWORD attrs = ::GetFileAttributesW(target.c_str());
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (!exists && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        fail("Cannot create file", path, ::GetLastError()); // a missing folder, a bad name
    if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        fail("Cannot create file", path, ErrorIsAFolder);
    // The read-only attribute is how people keep a known-good backup.
    if (exists && (attrs & FILE_ATTRIBUTE_READONLY))
        fail("Cannot create file", path, ERROR_ACCESS_DENIED);

    removeLeftovers(target);
    std::wstring tmp;
    Handle h = createTemporary(target, tmp);
    if (!h.valid())
        fail("Cannot create file", path, ::GetLastError());
    auto abandon = [&](DWORD err) {
        if (h.valid())
            h.close();
        ::DeleteFileW(tmp.c_str());
        fail("Cannot write file", path, err);
    };
    constexpr std::size_t Slice = 8u << 20;
    for (std::size_t at = 0; at < bytes.size(); at += Slice) {
        if (os::InterruptPending()) {
            h.close();
            ::DeleteFileW(tmp.c_str());
            throw InterruptedError("Cannot write file \"" + FullPath(path) + "\". Interrupted; it is as it was");
        }
        if (!writeAll(h.get(), bytes.data() + at, std::min(Slice, bytes.size() - at)))
            abandon(::GetLastError());
    }
    if (!::FlushFileBuffers(h.get()))
        abandon(::GetLastError());
    if (!h.close())
        abandon(::GetLastError());

    if (!exists) {
        if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            abandon(::GetLastError());
        return;
    }

    // ReplaceFileW gives the new file the old one's security and creation
    // time, and on NTFS its attributes; set them first so that holds on any
    // file system (wine's ReplaceFileW, for one, drops them).
    const DWORD keep = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE;
    if ((attrs & keep) && !::SetFileAttributesW(tmp.c_str(), attrs & keep))
        abandon(::GetLastError());
    // The old file goes to a backup name first: without one, a failure after
    // the old file is gone would lose it.
    const std::wstring backup = tmp + L".old";
    if (::ReplaceFileW(target.c_str(), tmp.c_str(), backup.c_str(), REPLACEFILE_WRITE_THROUGH, nullptr, nullptr)) {
        ::DeleteFileW(backup.c_str());
        return;
    }
    const DWORD err = ::GetLastError();
    // Here the old file already sits under the backup name: put it back, or
    // at least say where it is.
    if (err == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 &&
        !::MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        ::DeleteFileW(tmp.c_str());
        throw BackupError("Cannot write file \"" + FullPath(path) + "\". " + describe(err) +
                          "; the old file is kept as \"" + narrow(backup) + "\"");
    }
    abandon(err);
}

std::string RecoveryFolder()
{
    if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local && *local)
        return narrow(std::wstring(local) + L"\\Tavilon");
    return {};
}

namespace os {

TInterruptHold::TInterruptHold()
{
    if (holdDepth++ == 0)
        heldEvent = ~DWORD{0};
}

TInterruptHold::~TInterruptHold()
{
    if (--holdDepth > 0)
        return;
    // What Ctrl-C would have done: stop with the console's own status.
    if (heldEvent.load() != ~DWORD{0})
        ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool InterruptPending()
{
    return heldEvent.load() != ~DWORD{0};
}

std::string SaveTarget(const std::string& path)
{
    return narrow(resolveLinks(fullPath(wide(path))));
}

void SyncFolder(const std::string&)
{
    // Windows has no call that flushes a folder; its files are flushed one by one.
}

std::vector<std::string> RemoveStaleExports(const std::string& target)
{
    std::vector<std::string> removed;
    const std::wstring t = fullPath(wide(target));
    for (const TLeftover& l : Leftovers(narrow(t.substr(0, t.find_last_of(L"\\/") + 1)))) {
        if (l.kind != TLeftover::Kind::Export || !LeftoverOf(l, narrow(t), ExportTag))
            continue;
        // A folder another export still holds open cannot be opened without sharing.
        Handle probe(::CreateFileW(wide(l.path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!probe.valid())
            continue;
        probe.close();
        std::error_code ec;
        fs::remove_all(os::PathOf(l.path), ec);
        if (!ec)
            removed.push_back(l.path);
    }
    return removed;
}

void* MapBulk(std::size_t bytes)
{
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapBulk(void* p, std::size_t)
{
    ::VirtualFree(p, 0, MEM_RELEASE);
}

// gdfs.exe keeps a file's pages until it has read the whole file.
void DiscardBulk(void*, std::size_t) {}

fs::path PathOf(std::string_view utf8)
{
    return fs::path(wide(utf8));
}

std::string TextOf(const fs::path& path)
{
    return narrow(path.native());
}

std::vector<std::string> Arguments(int argc, char** argv)
{
    int n = 0;
    wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!w)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i)
        args.push_back(narrow(w[i]));
    ::LocalFree(w);
    return args;
}

std::vector<std::string> MatchingFiles(const std::string& name)
{
    // \\?\ and \\.\ open a path as it is; their ? is no wildcard.
    const std::size_t from = name.rfind("\\\\?\\", 0) == 0 || name.rfind("\\\\.\\", 0) == 0 ? 4 : 0;
    if (name.find_first_of("*?", from) == std::string::npos)
        return {name};
    const std::size_t cut = name.find_last_of("\\/:");
    const std::string folder = cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
    std::vector<std::string> files;
    WIN32_FIND_DATAW found;
    const HANDLE h = ::FindFirstFileW(wide(name).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return files; // no match, or a folder part that is not there
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.push_back(folder + narrow(found.cFileName));
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    std::sort(files.begin(), files.end());
    return files;
}

bool IsWindows()
{
    return true;
}

namespace {
bool onConsole(DWORD stdHandle)
{
    const HANDLE h = ::GetStdHandle(stdHandle);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode);
}
} // namespace

// A prompt (cmd, PowerShell, a terminal's shell) shares its console with what
// it starts, so the console's list holds it too; Explorer gives a new one. A
// console with no window (CREATE_NO_WINDOW) has nobody to press a key.
bool ConsoleOfItsOwn()
{
    DWORD processes[2];
    return ::GetConsoleProcessList(processes, 2) == 1 && ::GetConsoleWindow() != nullptr &&
           onConsole(STD_INPUT_HANDLE) && onConsole(STD_OUTPUT_HANDLE);
}

void WaitForKey()
{
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        INPUT_RECORD event;
        DWORD got = 0;
        if (!::ReadConsoleInputW(in, &event, 1, &got) || got == 0)
            return; // the console is gone
        // A key going down; not the release of the Enter that started us, nor
        // Shift or Ctrl on their own.
        if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown)
            continue;
        switch (event.Event.KeyEvent.wVirtualKeyCode) {
        case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LWIN: case VK_RWIN:
        case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
            continue;
        default:
            return;
        }
    }
}

std::string ProgramFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.rfind(L"\\\\?\\UNC\\", 0) != 0)
        path.erase(0, 4); // cd takes no \\?\ path
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return {};
    path.erase(slash);
    if (!path.empty() && path.back() == L':')
        path += L'\\'; // C: alone is the drive's current folder, not its root
    return narrow(path);
}

namespace {
bool g_binaryOutput = false;

// The reader of our pipe has gone (gdfs list big.gdfs | more, then q): stop
// without a word, as the Linux build stops on SIGPIPE; the status says the
// output is not complete.
[[noreturn]] void endAsReaderLeft()
{
    ::ExitProcess(2);
}
} // namespace

bool Write(TStream stream, std::string_view text, std::string& reason)
{
    const HANDLE h = ::GetStdHandle(stream == TStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    const bool console = h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode);
    if (console && !(stream == TStream::Out && g_binaryOutput)) {
        // Characters, not bytes: right whatever the console's code page.
        std::wstring w = wide(text);
        std::size_t done = 0;
        while (done < w.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - done, 16384));
            DWORD wrote = 0;
            if (!::WriteConsoleW(h, w.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
                reason = describe(::GetLastError());
                return false;
            }
            done += wrote;
        }
        return true;
    }
    // Through the C runtime, so text mode gives a file or pipe Windows line
    // ends and binary mode leaves the bytes alone.
    const int fd = stream == TStream::Out ? 1 : 2;
    while (!text.empty()) {
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 30));
        _doserrno = 0;
        const int w = ::_write(fd, text.data(), chunk);
        if (w < 0) {
            // The C runtime's errno says "Invalid argument" for a closed pipe
            // and "Bad file descriptor" for a full disk; the system's code says
            // what happened.
            const DWORD err = _doserrno != 0 ? static_cast<DWORD>(_doserrno) : ::GetLastError();
            if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE)
                endAsReaderLeft();
            reason = err != 0 ? describe(err) : std::strerror(errno);
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

void UseBinaryOutput()
{
    ::_setmode(1, _O_BINARY);
    g_binaryOutput = true;
}

std::vector<uint8_t> ReadStandardInput()
{
    ::_setmode(0, _O_BINARY); // text mode would drop every 0x0D before 0x0A and stop at 0x1A
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        const int r = ::_read(0, buf, sizeof buf);
        if (r < 0)
            throw BackupError(std::string("Cannot read standard input. ") + std::strerror(errno));
        if (r == 0)
            break;
        bytes.insert(bytes.end(), buf, buf + r);
    }
    return bytes;
}

std::string MakeTemporaryFolder(const std::string& target)
{
    const std::wstring t = fullPath(wide(target));
    for (unsigned attempt = 0;; ++attempt) {
        const std::wstring tmp = taggedPath(t, ExportTag, attempt);
        if (::CreateDirectoryW(tmp.c_str(), nullptr)) {
            // Held open while this program lives: a later export, which opens
            // it unshared to tell a stopped export's folder, leaves it alone.
            // Shared for deleting, so that publishing can rename it.
            ::CreateFileW(tmp.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            return narrow(tmp);
        }
        const DWORD err = ::GetLastError();
        if (err != ERROR_ALREADY_EXISTS || attempt > 100)
            failAt("Cannot create folder", target, err);
    }
}

void WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, uint32_t)
{
    Handle h(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid())
        failAt("Cannot create file", path, ::GetLastError());
    // Flushed one by one: Windows has no call that flushes a whole folder.
    if (!writeAll(h.get(), bytes.data(), bytes.size()) || !::FlushFileBuffers(h.get()) || !h.close())
        failAt("Cannot write file", path, ::GetLastError());
}

// The folder inherits its permissions from where it lies, as any new one does.
void PublishFolder(const std::string& folder, const std::string& target, const std::string& notEmptyReason,
                   uint32_t)
{
    const std::wstring to = wide(target);
    // A folder cannot be renamed over another, even an empty one.
    if (!::RemoveDirectoryW(to.c_str())) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_DIR_NOT_EMPTY)
            failAt("Cannot create folder", target, err, notEmptyReason);
    }
    if (!::MoveFileExW(wide(folder).c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        failAt("Cannot create folder", target, err,
               err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS ? notEmptyReason : "");
    }
}

} // namespace os

// ---- export and import ----

namespace {

// "\\?\C:\folder\file" for an open file or folder, as the system resolved
// it; empty if it cannot say.
std::wstring finalPathOf(HANDLE h)
{
    std::wstring path(MAX_PATH, L'\0');
    for (int tries = 0; tries < 4; ++tries) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n + 1);
    }
    return {};
}

bool sameName(const std::wstring& a, const std::wstring& b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool beneath(const std::wstring& root, const std::wstring& path)
{
    return path.size() > root.size() + 1 && sameName(root, path.substr(0, root.size())) &&
           path[root.size()] == L'\\';
}

// Without the "\\?\" the system's own calls need for long names.
std::string shown(const std::wstring& path)
{
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return narrow(L"\\\\" + path.substr(8));
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return narrow(path.substr(4));
    return narrow(path);
}

} // namespace

namespace os {

TExportModes ExportModes(const std::string&)
{
    return {};
}

TFolderReader::TFolderReader(const std::string& folder) : folder_(folder)
{
    if (folder.empty())
        fail("Cannot open folder", folder, ERROR_PATH_NOT_FOUND);
    // Not shared for deleting: the folder cannot be renamed away and another
    // put in its place while its files are read.
    Handle h(::CreateFileW(wide(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr));
    if (!h.valid())
        fail("Cannot open folder", folder, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info))
        fail("Cannot open folder", folder, ::GetLastError());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        fail("Cannot open folder", folder, ERROR_DIRECTORY);
    const std::wstring root = finalPathOf(h.get());
    if (root.empty())
        fail("Cannot open folder", folder, ::GetLastError());
    root_ = narrow(root);
    // Kept open until the reader goes (a copy: `h` closes its own).
    HANDLE kept = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h.get(), ::GetCurrentProcess(), &kept, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        fail("Cannot open folder", folder, ::GetLastError());
    handle_ = reinterpret_cast<intptr_t>(kept);
}

TFolderReader::~TFolderReader()
{
    if (handle_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

TFileBytes TFolderReader::Read(const std::string& name, std::size_t limit, int64_t& size) const
{
    std::wstring rel;
    {
        const std::wstring w = wide(name);
        std::size_t start = 0;
        while (start <= w.size()) {
            std::size_t end = w.find_first_of(L"\\/", start);
            if (end == std::wstring::npos)
                end = w.size();
            const std::wstring part = w.substr(start, end - start);
            if (part == L"..")
                failAt("Cannot open file", FullPath(folder_) + "\\" + name, 0, "Its name leaves the folder with \"..\"");
            if (!part.empty() && part != L".")
                rel += (rel.empty() ? L"" : L"\\") + part;
            start = end + 1;
        }
    }
    const std::wstring root = wide(root_);
    const std::wstring expected = root + L"\\" + rel;
    const std::string full = FullPath(folder_) + "\\" + narrow(rel);
    if (rel.empty())
        failAt("Cannot open file", full, ErrorIsAFolder);

    // The last part is opened as itself, never followed; the parts before
    // it are checked through the final path below.
    Handle h(::CreateFileW(expected.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h.valid()) {
        DWORD err = ::GetLastError();
        const DWORD attrs = ::GetFileAttributesW(expected.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            failAt("Cannot open file", full, 0, "It is a folder, not a regular file");
        failAt("Cannot open file", full, err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info))
        failAt("Cannot open file", full, ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        throw LinkRefusedError("Cannot open file \"" + full + "\". It is a link or another reparse point, which "
                               "import does not follow",
                               narrow(rel), {}, false);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        failAt("Cannot open file", full, 0, "It is a folder, not a regular file");
    if (::GetFileType(h.get()) != FILE_TYPE_DISK)
        failAt("Cannot open file", full, 0, "It is a device, not a regular file");
    // A junction or link on the way would show in where the file really is.
    const std::wstring real = finalPathOf(h.get());
    if (real.empty())
        failAt("Cannot open file", full, ::GetLastError());
    if (!sameName(real, expected))
        throw LinkRefusedError("Cannot open file \"" + full + "\". It is really \"" + shown(real) +
                                   "\", reached through a link or junction",
                               {}, shown(real), !beneath(root, real));

    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(h.get(), &length))
        failAt("Cannot open file", full, ::GetLastError());
    size = length.QuadPart;
    TFileBytes bytes;
    std::size_t got = 0;
    try {
        // One byte past its size tells a file that grew meanwhile.
        bytes.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(std::max<LONGLONG>(length.QuadPart, 0)) + 1));
        while (got < bytes.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, DWORD{1} << 30));
            DWORD read = 0;
            if (!::ReadFile(h.get(), bytes.data() + got, chunk, &read, nullptr)) {
                const DWORD err = ::GetLastError();
                if (err == ERROR_HANDLE_EOF)
                    break;
                failAt("Cannot read file", full, err);
            }
            if (read == 0)
                break;
            got += read;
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
