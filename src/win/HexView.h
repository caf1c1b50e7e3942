// The hex view of the Windows window: a window class of its own that paints
// the shared editing model (THexEditModel) with GDI and turns the keyboard
// and the mouse into the model's calls. Offset column, ruler, hex pane and
// character pane, one cell per byte.
#pragma once

#include "HexEditModel.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

class THexView {
public:
    // Registers the window class once and makes the window; the object lives
    // as long as the window and is its user data.
    static THexView* Create(HWND parent, int id, HINSTANCE instance);
    static constexpr const wchar_t* ClassName = L"TavilonHexView";

    HWND Handle() const { return hwnd_; }
    THexEditModel& Model() { return model_; }
    const THexEditModel& Model() const { return model_; }

    // Set data size n: keeps the first bytes, new ones 0; repaints.
    void SetDataSize(int64_t n);
    void SetBytes(int64_t index, const uint8_t* src, int64_t count);
    // The window's dots per inch changed: a new font, a new layout.
    void SetDpi(UINT dpi);

    // After the cursor, the selection or the bytes changed, once per burst,
    // from the message loop; and once after the window is first shown.
    std::function<void()> OnSelectionChanged;
    void Shown();

    // What a screen reader hears as the view's value: the byte at the caret
    // and its offset.
    std::wstring AccessibleValue() const;

private:
    explicit THexView(HWND hwnd) : hwnd_(hwnd) {}
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

    void updateLayout();
    void updateScrollBars();
    void ensureCaretVisible();
    void applied(THexEditResult r);
    void scheduleNotify();
    void placeSystemCaret();
    int visibleLines() const;
    int byteX(int col) const { return hexX_ + 3 * col * cw_; }
    int charX(int col) const { return charPaneX_ + col * cw_; }
    std::wstring offsetText(int64_t offset) const;
    int64_t hitTest(int x, int y, bool* charPane) const;
    void paint(HDC dc, const RECT& client);
    void scrollTo(int64_t firstLine, int xOffset);

    HWND hwnd_;
    THexEditModel model_;
    HFONT font_ = nullptr;
    UINT dpi_ = 96;
    int cw_ = 8, lineH_ = 16, ascent_ = 12, pad_ = 2;
    int offsetChars_ = 3, offsetW_ = 0, hexX_ = 0, hexW_ = 0, charPaneX_ = 0, contentW_ = 0, rulerH_ = 0;
    int64_t firstLine_ = 0;
    int xOffset_ = 0;
    bool notifyPending_ = false;
    bool hasCaret_ = false;
};
