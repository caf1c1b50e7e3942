/*
 * Drives the program from outside: the constructor starts it and finds its main form by window
 * class among the process's visible top-level windows. Input methods build mouse and keyboard
 * events for SendInput and then call Settle. Most read methods query controls with messages. The
 * list view messages that carry pointers are answered through a buffer allocated inside the
 * program's process, because a pointer into this process means nothing there. WaitUntil polls for
 * states the window reaches only after handling input. The destructor closes the remaining boxes
 * before the form and ends the process if it stays open.
 */
#include "WindowDriver.h"

#include "Main.h" // the control ids

#include <commctrl.h>

#include <stdexcept>

bool WaitUntil(const std::function<bool()>& done, DWORD limitMs)
{
    // The condition is tested before the deadline, so one already met returns true even with a
    // limit of 0. With the default 20000 ms and 20 ms sleeps, that is roughly a thousand polls.
    const ULONGLONG end = GetTickCount64() + limitMs;
    for (;;) {
        if (done())
            return true;
        if (GetTickCount64() > end)
            return false;
        Sleep(20);
    }
}

namespace {

std::wstring programFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    // Keeps everything up to and including the last separator, so "dir\tests.exe" gives "dir\".
    // With no separator, npos + 1 wraps to 0 and the result is empty.
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

void send(std::vector<INPUT> inputs)
{
    // One call inserts all the events in sequence, so a modifier press, key and release are not
    // interleaved with other input.
    SendInput(UINT(inputs.size()), inputs.data(), sizeof(INPUT));
}

INPUT keyInput(WORD vk, bool up)
{
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    // The scan code is filled in too, for code that reads it rather than the virtual key.
    in.ki.wScan = WORD(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    switch (vk) {
    case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN: case VK_HOME: case VK_END:
    case VK_PRIOR: case VK_NEXT: case VK_INSERT: case VK_DELETE:
        // Marks these as the dedicated navigation keys rather than their numeric keypad twins.
        in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
        break;
    default:
        break;
    }
    return in;
}

struct FindData {
    DWORD pid;
    std::vector<HWND> found;
};

// Returns TRUE so EnumWindows visits every top-level window, keeping only the visible ones of the
// program's process.
BOOL CALLBACK collect(HWND hwnd, LPARAM p)
{
    auto* d = reinterpret_cast<FindData*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == d->pid && IsWindowVisible(hwnd))
        d->found.push_back(hwnd);
    return TRUE;
}

std::wstring textOf(HWND hwnd)
{
    wchar_t buf[4096];
    // The system copies WM_GETTEXT across processes, so a local buffer works here. The result is
    // the count copied without the terminator, so longer text is cut to 4095 characters.
    const int n = int(SendMessageW(hwnd, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buf)));
    return std::wstring(buf, std::size_t(n));
}

} // namespace

TWindowDriver::TWindowDriver()
{
    const std::wstring exe = programFolder() + L"tavilon.exe";
    STARTUPINFOW si{sizeof si};
    // The path is quoted so one with spaces stays a single argument. CreateProcessW may write into
    // this buffer, which is why it gets a mutable string.
    std::wstring cmd = L"\"" + exe + L"\"";
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_))
        throw std::runtime_error("cannot start tavilon.exe");
    WaitForInputIdle(pi_.hProcess, 20000);
    // form_ is cleared on each poll and the last window of the form's class wins.
    WaitUntil([this] {
        form_ = nullptr;
        for (HWND h : OtherWindows()) {
            wchar_t cls[64] = {};
            GetClassNameW(h, cls, 64);
            if (std::wstring(cls) == TForm1::ClassName)
                form_ = h;
        }
        return form_ != nullptr;
    });
    if (!form_)
        throw std::runtime_error("tavilon.exe shows no window");
    SetForegroundWindow(form_);
    // The first notification of the empty view fills the status line.
    WaitUntil([this] { return !Text(IdLbloffset).empty(); });
}

TWindowDriver::~TWindowDriver()
{
    // Boxes left open first, so that the window can close.
    for (int round = 0; round < 5 && Running(); ++round) {
        // Every round posts WM_CLOSE to all other windows, then to the form. Up to 5 rounds of 2 s
        // are allowed before the process is killed.
        for (HWND h : OtherWindows())
            if (h != form_)
                PostMessageW(h, WM_CLOSE, 0, 0);
        PostMessageW(form_, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(pi_.hProcess, 2000) == WAIT_OBJECT_0)
            break;
    }
    if (Running())
        TerminateProcess(pi_.hProcess, 1);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
}

void TWindowDriver::Settle()
{
    WaitForInputIdle(pi_.hProcess, 5000);
    Sleep(50);
    // The second wait covers work the program queued while handling the first batch.
    WaitForInputIdle(pi_.hProcess, 5000);
}

void TWindowDriver::ClickAt(HWND control, int x, int y, bool shift)
{
    HWND top = GetAncestor(control, GA_ROOT);
    SetForegroundWindow(top);
    POINT p{x, y};
    // SetCursorPos takes screen coordinates, and these mouse events carry no position, so the
    // click lands wherever the cursor is.
    ClientToScreen(control, &p);
    SetCursorPos(p.x, p.y);
    std::vector<INPUT> in;
    if (shift)
        in.push_back(keyInput(VK_SHIFT, false));
    INPUT m{};
    m.type = INPUT_MOUSE;
    m.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in.push_back(m);
    m.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    in.push_back(m);
    if (shift)
        in.push_back(keyInput(VK_SHIFT, true));
    send(in);
    Settle();
}

void TWindowDriver::Click(HWND control)
{
    RECT r{};
    GetClientRect(control, &r);
    // The client centre: a 100 by 24 client area is clicked at (50, 12).
    ClickAt(control, r.right / 2, r.bottom / 2);
}

void TWindowDriver::Drag(HWND control, POINT from, POINT to)
{
    SetForegroundWindow(GetAncestor(control, GA_ROOT));
    ClientToScreen(control, &from);
    ClientToScreen(control, &to);
    SetCursorPos(from.x, from.y);
    INPUT m{};
    m.type = INPUT_MOUSE;
    m.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    // The press is sent and settled on its own, so the control has the button down before any
    // movement.
    send({m});
    Settle();
    // In steps, as a hand moves it.
    for (int k = 1; k <= 4; ++k) {
        // Multiplying before dividing gives exact quarters: from (0,0) to (100,40) the cursor
        // visits (25,10), (50,20), (75,30) and (100,40).
        SetCursorPos(from.x + (to.x - from.x) * k / 4, from.y + (to.y - from.y) * k / 4);
        INPUT mv{};
        mv.type = INPUT_MOUSE;
        mv.mi.dwFlags = MOUSEEVENTF_MOVE;
        send({mv});
        Settle();
    }
    m.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    send({m});
    Settle();
}

void TWindowDriver::Key(WORD vk, bool shift, bool ctrl)
{
    std::vector<INPUT> in;
    if (ctrl)
        in.push_back(keyInput(VK_CONTROL, false));
    if (shift)
        in.push_back(keyInput(VK_SHIFT, false));
    // Modifiers go down before the key and come up after it, in reverse order.
    in.push_back(keyInput(vk, false));
    in.push_back(keyInput(vk, true));
    if (shift)
        in.push_back(keyInput(VK_SHIFT, true));
    if (ctrl)
        in.push_back(keyInput(VK_CONTROL, true));
    send(in);
    Settle();
}

void TWindowDriver::Type(const std::wstring& text)
{
    std::vector<INPUT> in;
    for (wchar_t c : text) {
        INPUT k{};
        k.type = INPUT_KEYBOARD;
        // With KEYEVENTF_UNICODE the character travels in wScan and arrives as WM_CHAR. A
        // surrogate pair is sent as its two units in order.
        k.ki.wScan = WORD(c);
        k.ki.dwFlags = KEYEVENTF_UNICODE;
        in.push_back(k);
        k.ki.dwFlags |= KEYEVENTF_KEYUP;
        in.push_back(k);
    }
    send(in);
    Settle();
}

void TWindowDriver::TypeInto(int editId, const std::wstring& text)
{
    HWND edit = Control(editId);
    Click(edit);
    Key('A', false, true); // select all, as the edit box takes Ctrl+A
    Key(VK_DELETE);
    Type(text);
    // Waits up to 5 s for the box to show exactly the typed text.
    WaitUntil([&] { return Text(editId) == text; }, 5000);
}

template <typename T>
T TWindowDriver::remote(UINT msg, WPARAM wp, const T& in, HWND to) const
{
    // T is copied byte for byte both ways, so it must be plain data.
    void* mem = VirtualAllocEx(pi_.hProcess, nullptr, sizeof(T), MEM_COMMIT, PAGE_READWRITE);
    WriteProcessMemory(pi_.hProcess, mem, &in, sizeof(T), nullptr);
    SendMessageW(to, msg, wp, reinterpret_cast<LPARAM>(mem));
    T out{};
    ReadProcessMemory(pi_.hProcess, mem, &out, sizeof(T), nullptr);
    VirtualFreeEx(pi_.hProcess, mem, 0, MEM_RELEASE);
    return out;
}

void TWindowDriver::ClickRow(int row)
{
    HWND list = Control(IdVariables);
    SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(row), FALSE);
    RECT r{};
    // LVM_GETITEMRECT reads left as the part of the item to measure, so it is set before sending.
    r.left = LVIR_LABEL;
    r = remote(LVM_GETITEMRECT, WPARAM(row), r, list);
    ClickAt(list, r.left + 10, (r.top + r.bottom) / 2);
}

std::wstring TWindowDriver::Text(int id) const
{
    return textOf(Control(id));
}

int TWindowDriver::RowCount() const
{
    return int(SendMessageW(Control(IdVariables), LVM_GETITEMCOUNT, 0, 0));
}

int TWindowDriver::SelectedRow() const
{
    return int(SendMessageW(Control(IdVariables), LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
}

std::wstring TWindowDriver::Cell(int row, int column) const
{
    struct Block {
        LVITEMW item;
        wchar_t text[256];
    };
    void* mem = VirtualAllocEx(pi_.hProcess, nullptr, sizeof(Block), MEM_COMMIT, PAGE_READWRITE);
    Block b{};
    b.item.iSubItem = column;
    b.item.cchTextMax = 256;
    // Points at the text field of the block in the program's memory, computed from the remote base
    // without dereferencing it here.
    b.item.pszText = reinterpret_cast<Block*>(mem)->text;
    WriteProcessMemory(pi_.hProcess, mem, &b, sizeof b, nullptr);
    const auto n = SendMessageW(Control(IdVariables), LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(mem));
    ReadProcessMemory(pi_.hProcess, mem, &b, sizeof b, nullptr);
    VirtualFreeEx(pi_.hProcess, mem, 0, MEM_RELEASE);
    // The returned count is clamped to 0..255, the most the 256-character buffer can hold besides
    // its terminator.
    return std::wstring(b.text, std::size_t(std::max<LRESULT>(0, std::min<LRESULT>(n, 255))));
}

HWND TWindowDriver::Focus() const
{
    GUITHREADINFO gi{sizeof gi};
    // Asks about the program's first thread, the one CreateProcess returned, not this process's
    // focus.
    GetGUIThreadInfo(pi_.dwThreadId, &gi);
    return gi.hwndFocus;
}

std::vector<HWND> TWindowDriver::OtherWindows() const
{
    FindData d{pi_.dwProcessId, {}};
    EnumWindows(collect, reinterpret_cast<LPARAM>(&d));
    return d.found;
}

HWND TWindowDriver::FindDialog(const std::wstring& title) const
{
    for (HWND h : OtherWindows())
        if (h != form_ && textOf(h) == title)
            return h;
    return nullptr;
}

std::wstring TWindowDriver::WaitForBox(HWND* out)
{
    HWND box = nullptr;
    WaitUntil([&] { return (box = FindDialog(L"Tavilon")) != nullptr; });
    if (out)
        *out = box;
    if (!box)
        return L"(no box)";
    // The box's text is its static child that is not the icon.
    std::wstring text;
    // Walks the box's children in order and joins the text of every non-empty Static child.
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[32] = {};
        GetClassNameW(c, cls, 32);
        if (lstrcmpiW(cls, L"Static") == 0 && !textOf(c).empty())
            text += textOf(c);
    }
    return text;
}
