// The Windows side of Platform.h: UTF-8 inside, UTF-16 at every system call.
#include "Platform.h"

#include "Recovery.h"
#include "VariableTable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include <windows.h>

#include <aclapi.h>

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
    // Lets go of it without closing it.
    void release() { h_ = INVALID_HANDLE_VALUE; }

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

// A name no other export will pick: the time, the process and a counter.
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

// folder\.name.tavilon-export-XXXXXX (the name cut to fit).
std::wstring taggedPath(const std::wstring& target, std::string_view tag, unsigned attempt)
{
    const std::size_t slash = target.find_last_of(L"\\/");
    std::wstring tagged = wide(TaggedName(".", narrow(target.substr(slash + 1)), tag));
    tagged.replace(tagged.size() - 6, 6, uniqueSuffix(attempt));
    return target.substr(0, slash + 1) + tagged;
}

// ---- console events held while a save runs ----------------------------------

// Holds in force, or Exiting once an event has decided to end the program:
// one atomic, so that an event and the start of a hold cannot both think
// the other came first.
constexpr int Exiting = -1;
constexpr DWORD NoEvent = ~DWORD{0};
std::atomic<int> holdDepth{0};
std::atomic<DWORD> heldEvent{NoEvent};
DWORD deferredEvent = NoEvent;

BOOL WINAPI holdConsoleEvent(DWORD event)
{
    // Recorded first: a hold that ends after this looks and acts on it.
    DWORD none = NoEvent;
    heldEvent.compare_exchange_strong(none, event);
    const bool stop = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    int free = 0;
    if (holdDepth.compare_exchange_strong(free, Exiting)) {
        // Nobody holds it, and no hold can start now. What Windows does
        // anyway; wine 8 would end the program with 0, as though the
        // stopped command had succeeded.
        if (stop)
            ::ExitProcess(STATUS_CONTROL_C_EXIT);
        return FALSE;
    }
    if (stop)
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

// Not mapped here: the caller reads the file instead.
TMappedFile::~TMappedFile() = default;
TMappedFile::TMappedFile(TMappedFile&&) noexcept = default;
TMappedFile& TMappedFile::operator=(TMappedFile&&) noexcept = default;
TMappedFile TMappedFile::Map(const std::string&)
{
    return {};
}

std::size_t TMappedFile::Read(std::size_t, uint8_t*, std::size_t) const
{
    return 0; // never mapped here
}

TFileBytes ReadWholeFile(const std::string& path, TPipeWait,
                         const std::function<void(const os::TFile&)>& beforeReading)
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
    if (disk && beforeReading) {
        // The lock it takes goes with `h`.
        os::WithBorrowed(reinterpret_cast<os::TNativeHandle>(h.get()), beforeReading);
    }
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

// ---- files, as a save uses them ----------------------------------------------
//
// Windows has no openat: "in a folder" is the folder's final path (the open
// folder handle, shared without delete, cannot be renamed away meanwhile)
// and the name, opened without following a link, and checked to lie in that
// folder afterwards.

namespace {

HANDLE handleOf(const os::TFile& f)
{
    return reinterpret_cast<HANDLE>(f.native());
}

os::TFile fileOf(HANDLE h)
{
    return os::TFile(h == nullptr || h == INVALID_HANDLE_VALUE ? os::TFile::Invalid : reinterpret_cast<intptr_t>(h));
}

// Some calls below clean up before they return; the error they return is the one that failed.
class KeepError {
public:
    KeepError() : err_(::GetLastError()) {}
    ~KeepError() { ::SetLastError(err_); }
    KeepError(const KeepError&) = delete;
    KeepError& operator=(const KeepError&) = delete;

private:
    DWORD err_;
};

bool failWith(DWORD err)
{
    ::SetLastError(err);
    return false;
}

os::TFile invalidWith(DWORD err)
{
    ::SetLastError(err);
    return os::TFile();
}

bool startsWith(std::wstring_view s, std::wstring_view prefix)
{
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool sameText(std::wstring_view a, std::wstring_view b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// A full path as the system opens it whatever its length: \\?\C:\..., \\?\UNC\server\share\...
std::wstring longForm(const std::wstring& full)
{
    if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\"))
        return full;
    if (startsWith(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// And as people write it.
std::wstring shownForm(const std::wstring& path)
{
    if (startsWith(path, L"\\\\?\\UNC\\"))
        return L"\\\\" + path.substr(8);
    if (startsWith(path, L"\\\\?\\") && path.size() >= 6 && path[5] == L':')
        return path.substr(4);
    return path;
}

std::wstring withoutTrailingSlash(std::wstring p)
{
    if (p.size() > 1 && (p.back() == L'\\' || p.back() == L'/'))
        p.pop_back();
    return p;
}

// Where an open file or folder is now, links resolved, in the \\?\ form.
bool finalPath(HANDLE h, std::wstring& out)
{
    std::wstring buf(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
        if (n == 0)
            return false;
        if (n < buf.size()) {
            buf.resize(n);
            out = buf;
            return true;
        }
        buf.resize(n + 1);
    }
    return failWith(ERROR_FILENAME_EXCED_RANGE);
}

// The paths folders were opened by, where the system cannot name them
// (wine's GetFinalPathNameByHandleW stops at MAX_PATH); "\\\\." for the
// device namespace (\\.\NUL, \\.\COM1, \\.\pipe\x), where there is no folder
// to open and an event handle stands for it.
std::mutex folderPathsMutex;
std::vector<std::pair<HANDLE, std::wstring>> folderPaths;
const wchar_t* const DeviceNamespace = L"\\\\.";

void rememberFolder(HANDLE h, const std::wstring& path)
{
    const std::lock_guard guard(folderPathsMutex);
    folderPaths.emplace_back(h, path);
}

std::wstring rememberedFolder(HANDLE h)
{
    const std::lock_guard guard(folderPathsMutex);
    for (const auto& [folder, path] : folderPaths)
        if (folder == h)
            return path;
    return {};
}

bool isDeviceFolder(HANDLE h)
{
    return rememberedFolder(h) == DeviceNamespace;
}

// An open folder's full path, \\?\ form, no trailing separator.
bool folderPath(HANDLE h, std::wstring& out)
{
    if (finalPath(h, out)) {
        out = withoutTrailingSlash(out);
        return true;
    }
    const KeepError keep;
    out = rememberedFolder(h);
    if (out.empty() || out == DeviceNamespace)
        return false;
    out = withoutTrailingSlash(out);
    return true;
}

// A name in one folder: no separators, nothing that walks elsewhere.
bool plainName(std::wstring_view name, bool device)
{
    if (name.empty() || name == L"." || name == L".." || name.find(L'\0') != std::wstring_view::npos)
        return false;
    return device || name.find_first_of(L"\\/") == std::wstring_view::npos;
}

// The path of `name` in `folder`; `device` for the device namespace.
bool pathAt(const os::TFile& folder, const std::string& name, std::wstring& path, bool* device = nullptr)
{
    const std::wstring w = wide(name);
    const HANDLE dir = handleOf(folder);
    if (!folder.valid())
        return failWith(ERROR_INVALID_HANDLE);
    const bool dev = isDeviceFolder(dir);
    if (device)
        *device = dev;
    if (!plainName(w, dev))
        return failWith(ERROR_INVALID_NAME);
    if (dev) {
        path = L"\\\\.\\" + w;
        return true;
    }
    std::wstring base;
    if (!folderPath(dir, base))
        return false;
    path = base + L"\\" + w;
    return true;
}

// The path of an open file on its volume (\\folder\name), and the volume.
bool nameOnVolume(HANDLE h, std::wstring& name, DWORD& volume)
{
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h, &bh))
        return false;
    volume = bh.dwVolumeSerialNumber;
    std::vector<BYTE> buf(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    if (!::GetFileInformationByHandleEx(h, FileNameInfo, buf.data(), static_cast<DWORD>(buf.size())))
        return false;
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buf.data());
    name.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
    while (!name.empty() && name.back() == L'\\')
        name.pop_back();
    return true;
}

// Whether an open file lies in `folder` itself, and not somewhere a link
// on the way led to.
bool liesIn(HANDLE h, HANDLE folder)
{
    if (isDeviceFolder(folder) || ::GetFileType(h) != FILE_TYPE_DISK)
        return true;
    std::wstring mine, theirs;
    DWORD myVolume = 0, theirVolume = 0;
    if (!nameOnVolume(h, mine, myVolume) || !nameOnVolume(folder, theirs, theirVolume) || myVolume != theirVolume)
        return false;
    const std::size_t slash = mine.find_last_of(L'\\');
    return slash != std::wstring::npos && sameText(std::wstring_view(mine).substr(0, slash), theirs);
}

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD NotFollowing = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// Opens `path` asking also for READ_CONTROL (to tell its owner) where that is granted.
HANDLE openWithOwner(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    HANDLE h = ::CreateFileW(path.c_str(), access | READ_CONTROL, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
        h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    return h;
}

bool isNameSurrogate(HANDLE h, DWORD attributes)
{
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return true; // cannot tell: take it for a link, the careful side
    return (tag.ReparseTag & 0x20000000) != 0; // IsReparseTagNameSurrogate: a symbolic link, a junction
}

// ---- owners ----

constexpr uint32_t UnknownOwner = 0xFFFFFFFFu;

struct TokenSids {
    std::vector<BYTE> user, owner;
};

const TokenSids& tokenSids()
{
    static const TokenSids sids = [] {
        TokenSids s;
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
            return s;
        for (const auto cls : {TokenUser, TokenOwner}) {
            DWORD n = 0;
            ::GetTokenInformation(token, cls, nullptr, 0, &n);
            std::vector<BYTE> buf(n);
            if (n == 0 || !::GetTokenInformation(token, cls, buf.data(), n, &n))
                continue;
            const PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                              : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
            const auto* p = static_cast<const BYTE*>(sid);
            (cls == TokenUser ? s.user : s.owner).assign(p, p + ::GetLengthSid(sid));
        }
        ::CloseHandle(token);
        return s;
    }();
    return sids;
}

uint32_t hashSid(const BYTE* sid, std::size_t n)
{
    uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ sid[i]) * 16777619u;
    return h;
}

std::mutex ownerNamesMutex;
std::vector<std::pair<uint32_t, std::string>> ownerNames;

std::string accountName(PSID sid)
{
    wchar_t name[256], domain[256];
    DWORD nn = 256, dn = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &nn, domain, &dn, &use))
        return dn > 0 ? narrow(domain) + "\\" + narrow(name) : narrow(name);
    // The SID in its usual text: S-1-5-21-...
    const auto* id = ::GetSidIdentifierAuthority(sid);
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i)
        authority = authority << 8 | id->Value[i];
    std::string text = "S-1-" + std::to_string(authority);
    for (UCHAR i = 0; i < *::GetSidSubAuthorityCount(sid); ++i)
        text += "-" + std::to_string(*::GetSidSubAuthority(sid, i));
    return text;
}

// This user's number for a file's owner: UserId() for this user (or the
// owner new files get, such as Administrators when elevated), else a number
// for that account, remembered with its name for messages.
uint32_t ownerId(PSID sid)
{
    if (!sid || !::IsValidSid(sid))
        return UnknownOwner;
    const auto* p = static_cast<const BYTE*>(sid);
    const std::size_t n = ::GetLengthSid(sid);
    const TokenSids& mine = tokenSids();
    for (const std::vector<BYTE>* m : {&mine.user, &mine.owner})
        if (m->size() == n && std::equal(m->begin(), m->end(), p))
            return os::UserId();
    const uint32_t id = hashSid(p, n) | 0x80000000u;
    const std::lock_guard guard(ownerNamesMutex);
    if (std::none_of(ownerNames.begin(), ownerNames.end(), [&](const auto& e) { return e.first == id; }))
        ownerNames.emplace_back(id, accountName(sid));
    return id;
}

uint32_t ownerOf(HANDLE h)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return UnknownOwner;
    const uint32_t id = ownerId(owner);
    ::LocalFree(sd);
    return id;
}

bool infoOf(HANDLE h, os::TFileInfo& info)
{
    info = {};
    const DWORD type = ::GetFileType(h);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN) {
        info.kind = os::TFileInfo::Kind::Other; // a device, a pipe, a console
        info.owner = os::UserId();
        return true;
    }
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h, &bh))
        return false;
    info.kind = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? os::TFileInfo::Kind::Folder
                                                                  : os::TFileInfo::Kind::Regular;
    if (isNameSurrogate(h, bh.dwFileAttributes))
        info.kind = os::TFileInfo::Kind::Link;
    info.device = bh.dwVolumeSerialNumber;
    info.inode = uint64_t{bh.nFileIndexHigh} << 32 | bh.nFileIndexLow;
    info.size = static_cast<int64_t>(uint64_t{bh.nFileSizeHigh} << 32 | bh.nFileSizeLow);
    // 100 ns since 1601; only compared, so the epoch does not matter.
    info.changedNs =
        static_cast<int64_t>(uint64_t{bh.ftLastWriteTime.dwHighDateTime} << 32 | bh.ftLastWriteTime.dwLowDateTime) * 100;
    info.links = bh.nNumberOfLinks;
    info.owner = ownerOf(h);
    info.readOnly = info.kind == os::TFileInfo::Kind::Regular && (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    return true;
}

bool missing(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Opens `name` in `folder` as it is there: a link as the link itself.
// Sets `wrongFolder` when what opened lies elsewhere (a link the system
// followed without showing it as one, as wine does with a Linux link).
HANDLE openAt(const os::TFile& folder, const std::string& name, DWORD access, DWORD share, DWORD disposition,
              DWORD flags, bool* wrongFolder = nullptr)
{
    std::wstring path;
    bool device = false;
    if (!pathAt(folder, name, path, &device))
        return INVALID_HANDLE_VALUE;
    if (!device)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE h = openWithOwner(path, access, share, disposition, flags);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    const bool here = liesIn(h, handleOf(folder));
    if (wrongFolder)
        *wrongFolder = !here;
    if (!here && !wrongFolder) {
        const KeepError keep;
        ::CloseHandle(h);
        ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

HANDLE openFolderHandle(const std::wstring& longPath, DWORD flags)
{
    // Shared for reading and writing, not deleting: it stays where it is
    // while open.
    const HANDLE h = openWithOwner(longPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h, &bh) || !(bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    rememberFolder(h, longPath);
    return h;
}

// Where a symbolic link or junction points, as a full path; empty if unreadable.
std::wstring linkTarget(HANDLE link, const std::wstring& folderShown)
{
    std::vector<BYTE> buf(16 * 1024);
    DWORD got = 0;
    if (!::DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                           nullptr) ||
        got < 20)
        return {};
    struct Header {
        ULONG tag;
        USHORT length, reserved;
        USHORT substituteOffset, substituteLength, printOffset, printLength;
    };
    Header hd;
    std::memcpy(&hd, buf.data(), sizeof hd);
    std::size_t names = sizeof hd;
    bool relative = false;
    if (hd.tag == IO_REPARSE_TAG_SYMLINK) {
        ULONG flags = 0;
        std::memcpy(&flags, buf.data() + names, sizeof flags);
        relative = (flags & 1) != 0; // SYMLINK_FLAG_RELATIVE
        names += sizeof flags;
    } else if (hd.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        return {};
    }
    auto text = [&](USHORT offset, USHORT length) {
        if (names + offset + length > got)
            return std::wstring();
        std::wstring s(length / sizeof(wchar_t), L'\0');
        std::memcpy(s.data(), buf.data() + names + offset, length);
        return s;
    };
    std::wstring target = text(hd.printOffset, hd.printLength);
    if (target.empty()) {
        target = text(hd.substituteOffset, hd.substituteLength);
        if (startsWith(target, L"\\??\\"))
            target = L"\\\\?\\" + target.substr(4);
    }
    if (target.empty())
        return {};
    return fullPath(relative ? folderShown + L"\\" + target : target);
}

} // namespace

namespace os {

void TFile::close()
{
    if (h_ == Invalid)
        return;
    const KeepError keep;
    const HANDLE h = reinterpret_cast<HANDLE>(h_);
    {
        const std::lock_guard guard(folderPathsMutex);
        std::erase_if(folderPaths, [&](const auto& e) { return e.first == h; });
    }
    ::CloseHandle(h);
    h_ = Invalid;
}

int LastError()
{
    return static_cast<int>(::GetLastError());
}

std::string Describe(int err)
{
    return describe(static_cast<DWORD>(err));
}

TErr Classify(int err)
{
    switch (static_cast<DWORD>(err)) {
    case ERROR_SUCCESS: return TErr::None;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return TErr::Missing;
    case ERROR_CANT_RESOLVE_FILENAME:
    case 681: return TErr::IsLink; // ERROR_STOPPED_ON_SYMLINK
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_FILE_READ_ONLY: return TErr::Denied;
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return TErr::NoReader;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295: // ERROR_DISK_QUOTA_EXCEEDED
    case ERROR_FILE_TOO_LARGE: return TErr::NoSpace;
    default: return TErr::Other;
    }
}

uint32_t UserId()
{
    const std::vector<BYTE>& sid = tokenSids().user;
    return hashSid(sid.data(), sid.size()) & 0x7FFFFFFFu;
}

bool IsAdministrator()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    BOOL member = FALSE;
    if (::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                   &admins)) {
        if (!::CheckTokenMembership(nullptr, admins, &member))
            member = FALSE;
        ::FreeSid(admins);
    }
    return member != FALSE;
}

std::string OwnerName(uint32_t user)
{
    if (user == UserId()) {
        std::vector<BYTE> sid = tokenSids().user;
        if (!sid.empty())
            return accountName(sid.data());
    }
    const std::lock_guard guard(ownerNamesMutex);
    for (const auto& [id, name] : ownerNames)
        if (id == user)
            return name;
    return "an unknown user";
}

TPlace LookUpForSave(const std::string& path)
{
    if (path.empty())
        fail("Cannot create file", path, ERROR_PATH_NOT_FOUND);
    const std::string shown = FullPath(path);
    std::wstring full = fullPath(wide(path));
    if (startsWith(full, L"\\\\.\\")) {
        // A device: written to, never replaced; nothing to walk.
        const HANDLE stand = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!stand)
            fail("Cannot create file", path, ::GetLastError());
        rememberFolder(stand, DeviceNamespace);
        TPlace p{fileOf(stand), "\\\\.", narrow(full.substr(4)), narrow(full), shown};
        return p;
    }
    for (int hops = 0;; ++hops) {
        if (hops > 40)
            fail("Cannot create file", path, ERROR_CANT_RESOLVE_FILENAME);
        // The root (C:\, \\server\share\, \\?\Volume{...}\) and the names under it.
        const std::wstring lf = longForm(full);
        std::size_t rootEnd;
        if (startsWith(lf, L"\\\\?\\UNC\\")) {
            rootEnd = lf.find(L'\\', 8);
            rootEnd = rootEnd == std::wstring::npos ? std::wstring::npos : lf.find(L'\\', rootEnd + 1);
        } else {
            rootEnd = lf.find(L'\\', 4);
        }
        if (rootEnd == std::wstring::npos)
            fail("Cannot create file", path, ErrorIsAFolder);
        std::vector<std::wstring> parts;
        for (std::size_t at = rootEnd + 1; at <= lf.size();) {
            const std::size_t next = std::min(lf.find(L'\\', at), lf.size());
            const std::wstring part = lf.substr(at, next - at);
            if (part == L"..")
                fail("Cannot create file", path, ERROR_INVALID_NAME);
            if (!part.empty() && part != L".")
                parts.push_back(part);
            at = next + 1;
        }
        if (parts.empty())
            fail("Cannot create file", path, ErrorIsAFolder);
        TFile dir = fileOf(openFolderHandle(lf.substr(0, rootEnd + 1), 0));
        if (!dir.valid())
            fail("Cannot create file", path, ::GetLastError());
        bool restarted = false;
        for (std::size_t i = 0; i < parts.size() && !restarted; ++i) {
            const bool last = i + 1 == parts.size();
            const std::string part = narrow(parts[i]);
            std::wstring dirFinal;
            if (!folderPath(handleOf(dir), dirFinal))
                fail("Cannot create file", path, ::GetLastError());
            const std::wstring dirShown = withoutTrailingSlash(shownForm(dirFinal));
            bool elsewhere = false;
            const TFile h = fileOf(openAt(dir, part, FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, OPEN_EXISTING,
                                          NotFollowing, &elsewhere));
            if (!h.valid()) {
                const DWORD err = ::GetLastError();
                if (last && err == ERROR_FILE_NOT_FOUND)
                    return {std::move(dir), narrow(dirShown), part, narrow(dirShown + L"\\" + parts[i]), shown};
                fail("Cannot create file", path, err);
            }
            TFileInfo info;
            if (!infoOf(handleOf(h), info))
                fail("Cannot create file", path, ::GetLastError());
            const bool link = info.kind == TFileInfo::Kind::Link || elsewhere;
            std::wstring rest;
            for (std::size_t j = i + 1; j < parts.size(); ++j)
                rest += L"\\" + parts[j];
            if (link) {
                // Who made a link Windows shows as a plain file cannot be told:
                // followed only where nobody else could have planted it.
                const uint32_t linkOwner = elsewhere ? UnknownOwner : info.owner;
                uint32_t folderOwner = 0;
                const bool shared = SharedFolder(dir, folderOwner);
                if (shared && (linkOwner == UnknownOwner || (linkOwner != UserId() && linkOwner != folderOwner)))
                    throw BackupError("Cannot create file \"" + shown + "\". \"" + narrow(dirShown + L"\\" + parts[i]) +
                                      "\" is a link owned by " + OwnerName(linkOwner) + " in the shared folder \"" +
                                      narrow(dirShown) + "\", which a save does not follow; give the real path, or "
                                      "save elsewhere");
                std::wstring to;
                if (elsewhere) {
                    if (!finalPath(handleOf(h), to))
                        fail("Cannot create file", path, ::GetLastError());
                    to = shownForm(to);
                } else {
                    // Where it leads, even where that does not exist yet.
                    const TFile followed = fileOf(::CreateFileW(longForm(dirShown + L"\\" + parts[i]).c_str(),
                                                                FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                                                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
                    if (followed.valid() && finalPath(handleOf(followed), to))
                        to = shownForm(to);
                    else
                        to = linkTarget(handleOf(h), dirShown);
                    if (to.empty())
                        fail("Cannot create file", path, ERROR_CANT_RESOLVE_FILENAME);
                }
                full = fullPath(withoutTrailingSlash(to) + rest);
                restarted = true;
                break;
            }
            if (last) {
                if (info.kind == TFileInfo::Kind::Folder)
                    fail("Cannot create file", path, ErrorIsAFolder);
                // Its name as the folder holds it (not a short 8.3 form).
                std::wstring real;
                std::wstring name = parts[i];
                if (info.kind == TFileInfo::Kind::Regular && finalPath(handleOf(h), real))
                    name = real.substr(real.find_last_of(L'\\') + 1);
                return {std::move(dir), narrow(dirShown), narrow(name), narrow(dirShown + L"\\" + name), shown};
            }
            if (info.kind != TFileInfo::Kind::Folder)
                fail("Cannot create file", path, ERROR_PATH_NOT_FOUND);
            // The folder itself, held; the same one that was looked at.
            TFile next = fileOf(openFolderHandle(longForm(dirShown + L"\\" + parts[i]), FILE_FLAG_OPEN_REPARSE_POINT));
            TFileInfo nextInfo;
            if (!next.valid() || !infoOf(handleOf(next), nextInfo) || !nextInfo.sameFile(info) ||
                nextInfo.kind != TFileInfo::Kind::Folder)
                fail("Cannot create file", path, next.valid() ? ERROR_CANT_RESOLVE_FILENAME : ::GetLastError());
            dir = std::move(next);
        }
    }
}

bool InfoAt(const TFile& folder, const std::string& name, TFileInfo& info)
{
    info = {};
    bool elsewhere = false;
    const TFile h = fileOf(openAt(folder, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, OPEN_EXISTING,
                                  NotFollowing, &elsewhere));
    if (!h.valid())
        return missing(::GetLastError());
    if (!infoOf(handleOf(h), info))
        return false;
    if (elsewhere)
        info.kind = TFileInfo::Kind::Link;
    return true;
}

bool InfoOf(const TFile& file, TFileInfo& info)
{
    return infoOf(handleOf(file), info);
}

bool SharedFolder(const TFile& folder, uint32_t& folderOwner)
{
    if (isDeviceFolder(handleOf(folder)))
        return false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(handleOf(folder), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    folderOwner = ownerId(owner);
    // Everyone, Authenticated Users, Users, Interactive: others, whoever they are.
    static const WELL_KNOWN_SID_TYPE Others[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid,
                                                 WinInteractiveSid};
    bool shared = dacl == nullptr; // no list at all: everyone may do anything
    for (DWORD i = 0; dacl && !shared && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (ace->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (!(allowed->Mask & (FILE_ADD_FILE | GENERIC_WRITE | GENERIC_ALL)))
            continue;
        const PSID who = const_cast<DWORD*>(&allowed->SidStart);
        for (const WELL_KNOWN_SID_TYPE type : Others)
            if (::IsWellKnownSid(who, type))
                shared = true;
    }
    ::LocalFree(sd);
    return shared;
}

TFile OpenAt(const TFile& folder, const std::string& name, TAccess access)
{
    const DWORD rights = access == TAccess::Read    ? GENERIC_READ
                         : access == TAccess::Write ? GENERIC_WRITE
                                                    : GENERIC_READ | GENERIC_WRITE;
    TFile f = fileOf(openAt(folder, name, rights, ShareAll, OPEN_EXISTING, 0));
    if (!f.valid() || ::GetFileType(handleOf(f)) != FILE_TYPE_DISK)
        return f;
    BY_HANDLE_FILE_INFORMATION bh{};
    if (::GetFileInformationByHandle(handleOf(f), &bh) && (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // Never through a link.
        if (isNameSurrogate(handleOf(f), bh.dwFileAttributes))
            return invalidWith(ERROR_CANT_RESOLVE_FILENAME);
        // Another kind (a deduplicated file, a cloud placeholder): its
        // data comes through the system only when opened plainly.
        std::wstring path;
        if (!pathAt(folder, name, path))
            return TFile();
        TFile plain = fileOf(openWithOwner(path, rights, ShareAll, OPEN_EXISTING, 0));
        BY_HANDLE_FILE_INFORMATION pb{};
        if (!plain.valid() || !::GetFileInformationByHandle(handleOf(plain), &pb) ||
            pb.dwVolumeSerialNumber != bh.dwVolumeSerialNumber || pb.nFileIndexHigh != bh.nFileIndexHigh ||
            pb.nFileIndexLow != bh.nFileIndexLow)
            return invalidWith(ERROR_CANT_RESOLVE_FILENAME);
        f = std::move(plain);
    }
    if (access == TAccess::Read)
        return f;
    // Another program that has it open without letting it be deleted or
    // renamed is using it: leave it alone rather than change it under it.
    const HANDLE probe = ::ReOpenFile(handleOf(f), DELETE, ShareAll, 0);
    if (probe != INVALID_HANDLE_VALUE)
        ::CloseHandle(probe);
    else if (::GetLastError() == ERROR_SHARING_VIOLATION)
        return invalidWith(ERROR_SHARING_VIOLATION);
    return f;
}

TFile OpenFolder(const std::string& path)
{
    if (path.empty())
        return invalidWith(ERROR_PATH_NOT_FOUND);
    return fileOf(openFolderHandle(longForm(fullPath(wide(path))), 0));
}

TFile OpenOrCreateAt(const TFile& folder, const std::string& name, uint32_t)
{
    TFile f = fileOf(openAt(folder, name, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    TFileInfo info;
    if (f.valid() && (!infoOf(handleOf(f), info) || info.kind != TFileInfo::Kind::Regular))
        return invalidWith(ERROR_CANT_RESOLVE_FILENAME);
    return f;
}

TFile CreateAt(const TFile& folder, std::string& pattern, uint32_t)
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const auto at = pattern.rfind("XXXXXX");
    if (at == std::string::npos)
        return invalidWith(ERROR_INVALID_PARAMETER);
    static thread_local uint64_t state = 0;
    if (state == 0) {
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        state = (static_cast<uint64_t>(now.QuadPart) << 20) ^ ::GetCurrentProcessId() ^
                reinterpret_cast<uintptr_t>(&state) ^ 1;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = pattern;
        for (int i = 0; i < 6; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            name[at + static_cast<std::size_t>(i)] = Letters[state % (sizeof Letters - 1)];
        }
        // New, with the folder's inherited protection; shared so that the
        // save can rename or remove it while it is open. WRITE_DAC lets it
        // take a replaced file's access list.
        HANDLE h = openAt(folder, name, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, ShareAll, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
            h = openAt(folder, name, GENERIC_READ | GENERIC_WRITE | DELETE, ShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        if (h == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            return TFile();
        }
        TFile f = fileOf(h);
        // Locked from its first moment: a leftover sweep that finds it
        // between the two calls would take it for a stopped save's. So the
        // sweep checks the name still is this file after it locks, and so do we.
        TFileInfo mine, named;
        if (TryLock(f) != TLockResult::Held || !infoOf(h, mine) || !InfoAt(folder, name, named) || !mine.sameFile(named))
            continue;
        pattern = name;
        return f;
    }
    return invalidWith(ERROR_FILE_EXISTS);
}

bool ReadAt(const TFile& f, int64_t offset, uint8_t* into, std::size_t n, std::size_t& got)
{
    got = 0;
    while (got < n) {
        OVERLAPPED at{};
        const auto pos = static_cast<uint64_t>(offset) + got;
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        DWORD read = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - got, DWORD{1} << 30));
        if (!::ReadFile(handleOf(f), into + got, chunk, &read, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            return false;
        }
        if (read == 0)
            break;
        got += read;
    }
    return true;
}

bool WriteAt(const TFile& f, int64_t offset, std::span<const uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED at{};
        const auto pos = static_cast<uint64_t>(offset) + done;
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, DWORD{1} << 30));
        if (!::WriteFile(handleOf(f), bytes.data() + done, chunk, &wrote, &at))
            return false;
        if (wrote == 0)
            return failWith(ERROR_WRITE_FAULT);
        done += wrote;
    }
    return true;
}

bool WriteAll(const TFile& f, std::span<const uint8_t> bytes)
{
    return writeAll(handleOf(f), bytes.data(), bytes.size());
}

void StartFlush(const TFile&) {}

bool Flush(const TFile& f)
{
    // A pipe would wait here until its reader has read everything; a
    // device has nothing to flush.
    if (::GetFileType(handleOf(f)) != FILE_TYPE_DISK)
        return true;
    return ::FlushFileBuffers(handleOf(f)) != 0;
}

bool SetSize(const TFile& f, int64_t size)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return ::SetFileInformationByHandle(handleOf(f), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool Reserve(const TFile& f, int64_t size)
{
    // Extending the file allocates its clusters (a file that is not sparse),
    // as posix_fallocate does.
    LARGE_INTEGER now{};
    if (!::GetFileSizeEx(handleOf(f), &now))
        return false;
    return now.QuadPart >= size || SetSize(f, size);
}

bool RenameAt(const TFile& folder, const std::string& from, const std::string& to)
{
    std::wstring toPath;
    if (!pathAt(folder, to, toPath))
        return false;
    const TFile h = fileOf(openAt(folder, from, DELETE | SYNCHRONIZE, ShareAll, OPEN_EXISTING, NotFollowing));
    if (!h.valid())
        return false;
    // The rename info's layout for both calls: FileRenameInfoEx reads the
    // first field as flags, FileRenameInfo as "replace if it exists".
    struct RenameInfo {
        DWORD flags;
        HANDLE root;
        DWORD length;
        WCHAR name[1];
    };
    std::vector<BYTE> buf(sizeof(RenameInfo) + toPath.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInfo*>(buf.data());
    info->root = nullptr;
    info->length = static_cast<DWORD>(toPath.size() * sizeof(wchar_t));
    std::memcpy(info->name, toPath.c_str(), (toPath.size() + 1) * sizeof(wchar_t));
    // Over a target still open (shared for deleting, as ours are): only
    // with the POSIX semantics of Windows 10's NTFS.
    constexpr auto RenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    info->flags = 0x1 | 0x2; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS
    if (::SetFileInformationByHandle(handleOf(h), RenameInfoEx, buf.data(), static_cast<DWORD>(buf.size())))
        return true;
    const DWORD err = ::GetLastError();
    if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION &&
        err != ERROR_CALL_NOT_IMPLEMENTED)
        return false;
    info->flags = TRUE;
    return ::SetFileInformationByHandle(handleOf(h), FileRenameInfo, buf.data(), static_cast<DWORD>(buf.size())) != 0;
}

bool RemoveAt(const TFile& folder, const std::string& name)
{
    const TFile h = fileOf(openAt(folder, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, OPEN_EXISTING,
                                  NotFollowing));
    if (!h.valid())
        return false;
    TFileInfo info;
    if (infoOf(handleOf(h), info) && info.kind == TFileInfo::Kind::Folder)
        return failWith(ERROR_ACCESS_DENIED);
    // Gone from the folder at once where the system can (POSIX semantics),
    // else when the last handle to it closes.
    constexpr auto DispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (::SetFileInformationByHandle(handleOf(h), DispositionInfoEx, &ex, sizeof ex))
        return true;
    FILE_DISPOSITION_INFO plain{TRUE};
    return ::SetFileInformationByHandle(handleOf(h), FileDispositionInfo, &plain, sizeof plain) != 0;
}

bool MakeFolderAt(const TFile& folder, const std::string& name)
{
    std::wstring path;
    if (!pathAt(folder, name, path))
        return false;
    return ::CreateDirectoryW(path.c_str(), nullptr) != 0;
}

bool RemoveFolderAt(const TFile& folder, const std::string& name)
{
    const TFile h = fileOf(openAt(folder, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, OPEN_EXISTING,
                                  NotFollowing));
    if (!h.valid())
        return false;
    TFileInfo info;
    if (!infoOf(handleOf(h), info) || info.kind != TFileInfo::Kind::Folder)
        return failWith(ERROR_DIRECTORY);
    // Refused by the system while the folder holds anything.
    FILE_DISPOSITION_INFO plain{TRUE};
    return ::SetFileInformationByHandle(handleOf(h), FileDispositionInfo, &plain, sizeof plain) != 0;
}

bool SyncFolderOf(const TFile&)
{
    // Windows has no call that flushes a folder; its files are flushed one by one.
    return true;
}

int64_t FreeSpace(const TFile& folder)
{
    std::wstring at;
    if (isDeviceFolder(handleOf(folder)) || !folderPath(handleOf(folder), at))
        return -1;
    ULARGE_INTEGER free{};
    if (!::GetDiskFreeSpaceExW((withoutTrailingSlash(at) + L"\\").c_str(), &free, nullptr, nullptr))
        return -1;
    return static_cast<int64_t>(std::min<uint64_t>(free.QuadPart, INT64_MAX));
}

bool CarryProtection(const TFile& from, const TFileInfo&, const TFile& to)
{
    const HANDLE src = handleOf(from), dst = handleOf(to);
    // The new file can only take the old one's place while that is open
    // (our own lock holds it) with the POSIX semantics of Windows 10's NTFS;
    // elsewhere (FAT, exFAT, wine) the file is rewritten in place instead.
    DWORD fsFlags = 0;
    if (!::GetVolumeInformationByHandleW(dst, nullptr, 0, nullptr, nullptr, &fsFlags, nullptr, 0) ||
        !(fsFlags & 0x00000400)) // FILE_SUPPORTS_POSIX_UNLINK_RENAME
        return failWith(ERROR_NOT_SUPPORTED);
    // Named streams (the "downloaded from the internet" mark, among others)
    // a new file would not have.
    std::vector<BYTE> streams(64 * 1024);
    if (::GetFileInformationByHandleEx(src, FileStreamInfo, streams.data(), static_cast<DWORD>(streams.size()))) {
        const auto* first = reinterpret_cast<const FILE_STREAM_INFO*>(streams.data());
        if (first->NextEntryOffset != 0)
            return failWith(ERROR_NOT_SUPPORTED);
    } else if (::GetLastError() == ERROR_MORE_DATA) {
        return failWith(ERROR_NOT_SUPPORTED);
    }
    FILE_BASIC_INFO oldBasic{}, newBasic{};
    if (!::GetFileInformationByHandleEx(src, FileBasicInfo, &oldBasic, sizeof oldBasic) ||
        !::GetFileInformationByHandleEx(dst, FileBasicInfo, &newBasic, sizeof newBasic))
        return false;
    // Encrypted by its owner: a new file may not be.
    if ((oldBasic.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) && !(newBasic.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED))
        return failWith(ERROR_NOT_SUPPORTED);

    // The access list, inherited or protected as the old one's was.
    PSID oldOwner = nullptr, oldGroup = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD err = ::GetSecurityInfo(src, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &oldOwner, &oldGroup, &dacl, nullptr, &sd);
    if (err != ERROR_SUCCESS)
        return failWith(err);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    err = ::SetSecurityInfo(dst, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
    if (err == ERROR_SUCCESS) {
        // The owner, if the new file's differs; the group where allowed.
        PSID newOwner = nullptr, newGroup = nullptr;
        PSECURITY_DESCRIPTOR newSd = nullptr;
        if (::GetSecurityInfo(dst, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &newOwner,
                              &newGroup, nullptr, nullptr, &newSd) != ERROR_SUCCESS) {
            err = ::GetLastError();
        } else {
            const bool ownerDiffers = oldOwner && newOwner && !::EqualSid(oldOwner, newOwner);
            const bool groupDiffers = oldGroup && newGroup && !::EqualSid(oldGroup, newGroup);
            if (ownerDiffers || groupDiffers) {
                const HANDLE w = ::ReOpenFile(dst, WRITE_OWNER, ShareAll, 0);
                if (ownerDiffers && (w == INVALID_HANDLE_VALUE ||
                                     ::SetSecurityInfo(w, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, oldOwner, nullptr,
                                                       nullptr, nullptr) != ERROR_SUCCESS))
                    err = ERROR_ACCESS_DENIED;
                if (groupDiffers && w != INVALID_HANDLE_VALUE)
                    ::SetSecurityInfo(w, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, oldGroup, nullptr,
                                      nullptr);
                if (w != INVALID_HANDLE_VALUE)
                    ::CloseHandle(w);
            }
            ::LocalFree(newSd);
        }
    }
    ::LocalFree(sd);
    if (err != ERROR_SUCCESS)
        return failWith(err);
    // Its integrity label (a low-integrity file stays one), where it has one.
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR labelSd = nullptr;
    if (::GetSecurityInfo(src, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                          &labelSd) == ERROR_SUCCESS) {
        if (sacl && sacl->AceCount > 0) {
            const HANDLE w = ::ReOpenFile(dst, WRITE_OWNER, ShareAll, 0);
            err = w == INVALID_HANDLE_VALUE ? ::GetLastError()
                                            : ::SetSecurityInfo(w, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                                                                nullptr, nullptr, sacl);
            if (w != INVALID_HANDLE_VALUE)
                ::CloseHandle(w);
        }
        ::LocalFree(labelSd);
        if (err != ERROR_SUCCESS)
            return failWith(err);
    }
    // Hidden, system, not indexed and its creation time, as ReplaceFileW
    // kept them; marked for backup, since its contents change.
    FILE_BASIC_INFO carry{};
    carry.CreationTime = oldBasic.CreationTime;
    carry.FileAttributes =
        (oldBasic.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) |
        FILE_ATTRIBUTE_ARCHIVE;
    return ::SetFileInformationByHandle(dst, FileBasicInfo, &carry, sizeof carry) != 0;
}

TLockResult TryLock(const TFile& f)
{
    // One byte far past any data: the system's locks are mandatory, and
    // this one must not stop anyone reading or writing the file.
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 0x7FFFFFFF;
    if (::LockFileEx(handleOf(f), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return TLockResult::Held;
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? TLockResult::Busy : TLockResult::Failed;
}

namespace {
// Beside TryLock's byte, as far past any data.
OVERLAPPED rewriteByte()
{
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 0x7FFFFFFE;
    return at;
}
} // namespace

TLockResult TryLockRewrite(const TFile& f, bool exclusive)
{
    OVERLAPPED at = rewriteByte();
    const DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (::LockFileEx(handleOf(f), how, 0, 1, 0, &at))
        return TLockResult::Held;
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? TLockResult::Busy : TLockResult::Failed;
}

void UnlockRewrite(const TFile& f)
{
    OVERLAPPED at = rewriteByte();
    ::UnlockFileEx(handleOf(f), 0, 1, 0, &at);
}

std::string LockHolder(const TFileInfo&)
{
    return {}; // Windows does not say who holds a lock
}

std::vector<std::string> NamesIn(const TFile& folder)
{
    std::vector<std::string> names;
    std::wstring at;
    if (isDeviceFolder(handleOf(folder)) || !folderPath(handleOf(folder), at))
        return names;
    WIN32_FIND_DATAW found;
    const HANDLE h = ::FindFirstFileExW((withoutTrailingSlash(at) + L"\\*").c_str(), FindExInfoBasic, &found,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(narrow(name));
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    return names;
}

} // namespace os

std::string RecoveryFolder()
{
    if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local && *local)
        return narrow(std::wstring(local) + L"\\Tavilon");
    return {};
}

namespace os {

TInterruptHold::TInterruptHold()
{
    for (int depth = holdDepth.load();;) {
        if (depth == Exiting) {
            // An event is ending the program: start nothing.
            ::Sleep(INFINITE);
        }
        if (holdDepth.compare_exchange_weak(depth, depth + 1))
            return;
    }
}

TInterruptHold::~TInterruptHold()
{
    if (--holdDepth > 0)
        return;
    const DWORD event = heldEvent.exchange(NoEvent);
    if (event == NoEvent)
        return;
    // An error on its way out is said first (RaiseDeferredInterrupt).
    if (std::uncaught_exceptions() > 0)
        deferredEvent = event;
    else
        ::ExitProcess(STATUS_CONTROL_C_EXIT); // what Ctrl-C would have done
}

void RaiseDeferredInterrupt()
{
    if (deferredEvent != NoEvent)
        ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool InterruptPending()
{
    return heldEvent.load() != NoEvent || deferredEvent != NoEvent;
}

std::string SaveTarget(const std::string& path)
{
    try {
        return LookUpForSave(path).path;
    } catch (const BackupError&) {
        return FullPath(path);
    }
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

TFile WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, uint32_t)
{
    Handle h(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid())
        failAt("Cannot create file", path, ::GetLastError());
    if (!writeAll(h.get(), bytes.data(), bytes.size()))
        failAt("Cannot write file", path, ::GetLastError());
    os::TFile f = fileOf(h.get());
    h.release();
    return f;
}

int64_t UnwrittenBytes()
{
    return -1;
}

// Windows has no call that flushes a whole volume for an ordinary user:
// export flushes each file.
bool CanSyncFileSystem()
{
    return false;
}

bool SyncFileSystem(const std::string&)
{
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return false;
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
