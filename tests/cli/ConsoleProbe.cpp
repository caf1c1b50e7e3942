// What a user does at another program's console window, done from outside
// it, for GdfsWindowsTest (whose own console must stay as it is):
//   console_probe own              exit 0 if this program got a console of its
//                                  own with a window, as a double-click gives
//   console_probe screen PID FILE  the text on PID's console into FILE (UTF-8),
//                                  lines the console wrapped joined again
//   console_probe key PID          a key pressed on PID's console
//   console_probe break PID WHEN   Ctrl-Break pressed on PID's console, or
//                                  Ctrl-C where the console sends only that
//                                  (wine 8); which one goes to standard output.
//                                  WHEN: a number of milliseconds, or a
//                                  wildcard for a file or folder that PID makes
// Exit status: 0 done; 1 no console of its own; 2 it has no window; 3 PID's
// console cannot be attached; 4 it cannot be read or written; 5 bad use;
// 6 PID ended before WHEN came.
// The reason goes to standard error.
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>

#include <windows.h>

namespace {

int failed(int status, const char* what)
{
    std::fprintf(stderr, "%s (system error %lu)\n", what, ::GetLastError());
    return status;
}

bool onConsole(DWORD stdHandle)
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(stdHandle), &mode) != 0;
}

HANDLE openConsole(const wchar_t* name)
{
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
}

int screen(const wchar_t* file)
{
    const HANDLE out = openConsole(L"CONOUT$");
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (out == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(out, &info))
        return failed(4, "cannot open the console's screen");
    std::wstring text;
    // Up to the cursor's row: what has been written so far.
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        if (!::ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read))
            return failed(4, "cannot read the console's screen");
        row.resize(read);
        // A full row goes on in the next: the console wrapped a long line.
        const bool full = !row.empty() && row.back() != L' ';
        row.erase(row.find_last_not_of(L' ') + 1);
        text += full ? row : row + L"\n";
    }
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
    FILE* f = _wfopen(file, L"wb");
    if (!f || std::fwrite(utf8.data(), 1, utf8.size(), f) != utf8.size() || std::fclose(f) != 0)
        return failed(4, "cannot write the screen's text to the file");
    return 0;
}

int key()
{
    const HANDLE in = openConsole(L"CONIN$");
    if (in == INVALID_HANDLE_VALUE)
        return failed(4, "cannot open the console's input");
    INPUT_RECORD press[2]{};
    for (int i = 0; i < 2; ++i) {
        press[i].EventType = KEY_EVENT;
        KEY_EVENT_RECORD& k = press[i].Event.KeyEvent;
        k.bKeyDown = i == 0;
        k.wRepeatCount = 1;
        k.wVirtualKeyCode = VK_SPACE;
        k.wVirtualScanCode = static_cast<WORD>(::MapVirtualKeyW(VK_SPACE, MAPVK_VK_TO_VSC));
        k.uChar.UnicodeChar = L' ';
    }
    DWORD wrote = 0;
    if (!::WriteConsoleInputW(in, press, 2, &wrote) || wrote != 2)
        return failed(4, "cannot put a key into the console's input");
    return 0;
}

bool exists(const wchar_t* pattern)
{
    WIN32_FIND_DATAW found;
    const HANDLE h = ::FindFirstFileW(pattern, &found);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    ::FindClose(h);
    return true;
}

// Whether `process` still runs when WHEN comes.
bool runsUntil(HANDLE process, const wchar_t* when)
{
    wchar_t* end = nullptr;
    const unsigned long ms = std::wcstoul(when, &end, 10);
    if (*end == L'\0')
        return ::WaitForSingleObject(process, ms) == WAIT_TIMEOUT;
    while (!exists(when))
        if (::WaitForSingleObject(process, 1) != WAIT_TIMEOUT)
            return false;
    return true;
}

// Watched from before WHEN, on the console already, so that the keys are
// pressed as soon as it comes. To every program on the console, as the keys
// do; this one ignores it.
int pressBreak(HANDLE process, const wchar_t* when)
{
    ::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
    if (!runsUntil(process, when))
        return failed(6, "the process ended first");
    for (const auto& [event, name] : {std::pair{CTRL_BREAK_EVENT, "Ctrl-Break"}, std::pair{CTRL_C_EVENT, "Ctrl-C"}})
        if (::GenerateConsoleCtrlEvent(event, 0)) {
            std::printf("%s", name);
            return 0;
        }
    return failed(4, "cannot send Ctrl-Break or Ctrl-C to the console");
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring what = argc > 1 ? argv[1] : L"";
    if (what == L"own" && argc == 2) {
        DWORD processes[2];
        if (::GetConsoleProcessList(processes, 2) != 1 || !onConsole(STD_INPUT_HANDLE) ||
            !onConsole(STD_OUTPUT_HANDLE))
            return failed(1, "no working console of its own");
        return ::GetConsoleWindow() ? 0 : failed(2, "a console without a window");
    }
    if (((what == L"screen" || what == L"break") && argc == 4) || (what == L"key" && argc == 3)) {
        ::FreeConsole();
        const DWORD pid = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
        if (what == L"break") {
            // Started with it: its console may not be there yet.
            const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
            for (int tries = 0; !process || !::AttachConsole(pid); ++tries) {
                if (process && ::WaitForSingleObject(process, 5) != WAIT_TIMEOUT)
                    return failed(6, "the process ended first");
                if (!process || tries == 1000)
                    return failed(3, "cannot attach to the process's console");
            }
            return pressBreak(process, argv[3]);
        }
        if (!::AttachConsole(pid))
            return failed(3, "cannot attach to the process's console");
        return what == L"key" ? key() : screen(argv[3]);
    }
    std::fprintf(stderr, "usage: console_probe own | screen PID FILE | key PID | break PID WHEN\n");
    return 5;
}
