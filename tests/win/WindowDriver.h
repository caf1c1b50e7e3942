// Drives the real tavilon.exe from outside it, as a user would: the mouse
// and the keyboard through SendInput, and what the window shows read back
// through its controls' messages.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// Waits for a condition the window reaches once it has handled the input;
// false if it never does within a generous bound.
bool WaitUntil(const std::function<bool()>& done, DWORD limitMs = 20000);

class TWindowDriver {
public:
    // Starts tavilon.exe (beside this program) and waits for its window.
    TWindowDriver();
    // Closes the window, or ends the program if it does not close.
    ~TWindowDriver();
    TWindowDriver(const TWindowDriver&) = delete;
    TWindowDriver& operator=(const TWindowDriver&) = delete;

    HWND Form() const { return form_; }
    HWND Control(int id) const { return GetDlgItem(form_, id); }
    DWORD ProcessId() const { return pi_.dwProcessId; }
    bool Running() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

    // ---- real input ----
    void Click(HWND control);
    void ClickAt(HWND control, int x, int y, bool shift = false); // client coordinates
    void Drag(HWND control, POINT from, POINT to);
    void Key(WORD vk, bool shift = false, bool ctrl = false);
    void Type(const std::wstring& text);
    // Clicks a box, selects all it holds and types the text over it.
    void TypeInto(int editId, const std::wstring& text);
    void ClickRow(int row);

    // ---- what the window shows ----
    std::wstring Text(int id) const;
    int RowCount() const;
    int SelectedRow() const;
    std::wstring Cell(int row, int column) const;
    HWND Focus() const;
    // A message box or dialog of the program with this title, or nullptr.
    HWND FindDialog(const std::wstring& title) const;
    // Waits for a message box and gives its text.
    std::wstring WaitForBox(HWND* box = nullptr);
    // Every top-level window of the program but the form (boxes, dialogs).
    std::vector<HWND> OtherWindows() const;
    // Waits until every input sent so far has been handled.
    void Settle();

private:
    // Memory in the program's process for messages that pass pointers.
    template <typename T>
    T remote(UINT msg, WPARAM wp, const T& in, HWND to) const;

    PROCESS_INFORMATION pi_{};
    HWND form_ = nullptr;
};
