/*
 * A custom Win32 control that draws and edits a THexEditModel: offsets on the left, a column ruler
 * on top, hex digits and characters side by side. WndProc creates the THexView on WM_NCCREATE,
 * keeps it in the window's user data, and deletes it on WM_NCDESTROY. handle() turns keys and
 * mouse input into model calls and passes each result to applied(), which scrolls, repaints,
 * raises value-change events and posts one coalesced selection notification. Every pixel position
 * comes from the cell sizes updateLayout measures. That is why WM_CREATE calls SetDpi, which makes
 * the font and the layout before any painting or hit testing.
 */
#include "HexView.h"

#include "Accessible.h"
#include "Codec.h"
#include "Fonts.h"

#include <windowsx.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

namespace {

// A private message the view posts to itself. The WM_APP range keeps it clear of system messages.
constexpr UINT WM_NOTIFY_SELECTION = WM_APP + 1;
// Indexed by a nibble, 0 to 15. Its sixteen digits are also the glyphs whose widest one sets the
// cell width.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The colours the window's description gives the view.
struct TColors {
    // The system colours are read when a TColors is built. paint builds a new one on every call,
    // so a change of system colours shows at the next repaint.
    COLORREF background = GetSysColor(COLOR_WINDOW);
    COLORREF changedBackground = RGB(255, 255, 168);
    COLORREF changedText = RGB(0x80, 0, 0);
    COLORREF oddColumn = RGB(0, 0, 0xFF);
    COLORREF evenColumn = RGB(0, 0, 0x80);
    COLORREF offset = RGB(0, 0, 0);
    COLORREF offsetBackground = GetSysColor(COLOR_BTNFACE);
    COLORREF currentOffset = GetSysColor(COLOR_BTNHIGHLIGHT);
    COLORREF currentOffsetBackground = GetSysColor(COLOR_BTNSHADOW);
    COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
    COLORREF selBackground = GetSysColor(COLOR_HIGHLIGHT);
    COLORREF selText = GetSysColor(COLOR_HIGHLIGHTTEXT);
    COLORREF unfocusedCaret = GetSysColor(COLOR_BTNSHADOW);
};

// ExtTextOutW with ETO_OPAQUE and no text just paints the rectangle in the background colour. This
// leaves the DC's background colour set to c.
void fill(HDC dc, int x, int y, int w, int h, COLORREF c)
{
    const RECT r{x, y, x + w, y + h};
    SetBkColor(dc, c);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
}

// Keys with no mapping give nullopt, so WM_KEYDOWN passes them on to DefWindowProc.
std::optional<THexKey> modelKey(WPARAM vk)
{
    switch (vk) {
    case VK_LEFT: return THexKey::Left;
    case VK_RIGHT: return THexKey::Right;
    case VK_UP: return THexKey::Up;
    case VK_DOWN: return THexKey::Down;
    case VK_HOME: return THexKey::Home;
    case VK_END: return THexKey::End;
    case VK_PRIOR: return THexKey::PageUp;
    case VK_NEXT: return THexKey::PageDown;
    case VK_TAB: return THexKey::Tab;
    case VK_INSERT: return THexKey::Insert;
    case VK_DELETE: return THexKey::Delete;
    case VK_BACK: return THexKey::Backspace;
    default: return std::nullopt;
    }
}

} // namespace

THexView* THexView::Create(HWND parent, int id, HINSTANCE instance)
{
    // The class is registered once per process, using the instance from the first call. If
    // registration fails, this and every later call return null.
    static const bool registered = [instance] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = WndProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
        wc.lpszClassName = ClassName;
        return RegisterClassExW(&wc) != 0;
    }();
    if (!registered)
        return nullptr;
    HWND hwnd = CreateWindowExW(WS_EX_CLIENTEDGE, ClassName, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL |
                                    WS_HSCROLL | WS_CLIPSIBLINGS,
                                0, 0, 10, 10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance,
                                nullptr);
    // The THexView itself was made during WM_NCCREATE; here it is only read back from the user
    // data.
    return hwnd ? reinterpret_cast<THexView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) : nullptr;
}

LRESULT CALLBACK THexView::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NCCREATE) {
        auto* view = new THexView(hwnd);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    }
    // Any message that arrives before WM_NCCREATE finds no view and goes to DefWindowProc.
    auto* view = reinterpret_cast<THexView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!view)
        return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == WM_NCDESTROY) {
        // The user data is cleared before the delete, so THexViewAccessible::view() and any late
        // message see null instead of a freed view.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        if (view->font_)
            DeleteObject(view->font_);
        delete view;
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    return view->handle(msg, wp, lp);
}

void THexView::SetDpi(UINT dpi)
{
    // The old font is deleted before the new one is made. The layout is then measured again,
    // because every position depends on the font's cells.
    dpi_ = dpi;
    if (font_)
        DeleteObject(font_);
    font_ = HexViewFont(dpi);
    updateLayout();
}

void THexView::SetDataSize(int64_t n)
{
    // The layout is recomputed because the width of the offset column depends on the largest
    // offset shown, which changes with the size.
    model_.resize(n);
    updateLayout();
    ensureCaretVisible();
    NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, hwnd_, OBJID_CLIENT, CHILDID_SELF);
}

void THexView::SetBytes(int64_t index, const uint8_t* src, int64_t count)
{
    model_.setBytes(index, src, count);
    // With a zero count the model is still called, but nothing is repainted and no events are
    // raised.
    if (count == 0)
        return;
    InvalidateRect(hwnd_, nullptr, FALSE);
    scheduleNotify();
    NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, hwnd_, OBJID_CLIENT, CHILDID_SELF);
}

// The first notification reports the empty view once the window is up.
void THexView::Shown()
{
    scheduleNotify();
}

// "-!10:0x|": as many digits as the largest offset shown needs, "0x" before.
std::wstring THexView::offsetText(int64_t offset) const
{
    // The start offset of the last row sets the digit count, and every row is padded to it. For
    // example, 16 bytes per row and 100 lines give 99*16 = 1584 = 0x630, which is three digits, so
    // offset 16 prints as "0x010".
    const int64_t largest = (model_.lineCount() - 1) * model_.bytesPerRow();
    int digits = 1;
    // Shifting once before the loop makes values 0 to 15 count as one digit. Each further shift
    // adds a digit.
    for (uint64_t v = uint64_t(largest) >> 4; v; v >>= 4)
        ++digits;
    std::wstring s = L"0x";
    for (int d = digits - 1; d >= 0; --d)
        s += wchar_t(kHexDigits[(uint64_t(offset) >> (4 * d)) & 0xF]);
    return s;
}

// Every position on screen comes from here: the cell of the font's widest
// hex digit.
void THexView::updateLayout()
{
    HDC dc = GetDC(hwnd_);
    // Without a font of its own the view measures with the stock fixed font. paint makes the same
    // choice, so measuring and drawing match.
    HGDIOBJ old = SelectObject(dc, font_ ? font_ : GetStockObject(SYSTEM_FIXED_FONT));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    cw_ = 1;
    for (const char* d = kHexDigits; *d; ++d) {
        SIZE s{};
        const wchar_t c = wchar_t(*d);
        GetTextExtentPoint32W(dc, &c, 1, &s);
        // The widest of the sixteen digits, and at least 1, so that no digit overflows its cell
        // and positions never collapse.
        cw_ = std::max<int>(cw_, s.cx);
    }
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    // Rows are two pixels taller than the font. The baseline is one pixel lower, leaving a pixel
    // of space above each glyph.
    lineH_ = tm.tmHeight + 2;
    ascent_ = tm.tmAscent + 1;
    // pad_ is the quarter cell that highlights and frames add on each side of a hex pair.
    pad_ = cw_ / 4;

    const int bpr = model_.bytesPerRow();
    offsetChars_ = int(offsetText(0).size());
    // The offset text plus one cell of margin on each side; paint draws it at xo + cw_. For
    // example, with cw_ 8, bpr 16 and five offset chars: offsetW_ 56, hexX_ 64, hexW_ 376,
    // charPaneX_ 456, contentW_ 592.
    offsetW_ = (offsetChars_ + 2) * cw_;
    hexX_ = offsetW_ + cw_;
    // Each byte takes three cells, two digits and a space, except the last, which has no space
    // after it.
    hexW_ = (3 * bpr - 1) * cw_;
    charPaneX_ = hexX_ + hexW_ + 2 * cw_;
    contentW_ = charPaneX_ + bpr * cw_ + cw_;
    rulerH_ = lineH_ + 1;
    updateScrollBars();
    placeSystemCaret();
    InvalidateRect(hwnd_, nullptr, FALSE);
}

int THexView::visibleLines() const
{
    RECT r{};
    GetClientRect(hwnd_, &r);
    // Counts only rows that fit completely below the ruler, and never fewer than 1. For example, a
    // client height of 300 with rulerH_ 19 and lineH_ 18 gives 281/18 = 15.
    return std::max(1, int((r.bottom - rulerH_) / lineH_));
}

void THexView::updateScrollBars()
{
    RECT r{};
    GetClientRect(hwnd_, &r);
    const int vis = visibleLines();
    const int64_t maxFirst = std::max<int64_t>(0, model_.lineCount() - vis);
    // firstLine_ and xOffset_ are clamped here, so scrollTo and its callers may pass values
    // outside the range.
    firstLine_ = std::clamp<int64_t>(firstLine_, 0, maxFirst);
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    si.nMin = 0;
    // The vertical bar counts lines and is capped at INT_MAX because scroll bars take ints.
    // SIF_DISABLENOSCROLL keeps the bar shown, but disabled, when every line fits.
    si.nMax = int(std::min<int64_t>(model_.lineCount() - 1, INT_MAX));
    si.nPage = UINT(vis);
    si.nPos = int(firstLine_);
    SetScrollInfo(hwnd_, SB_VERT, &si, TRUE);
    const int maxX = std::max(0, contentW_ - int(r.right));
    xOffset_ = std::clamp(xOffset_, 0, maxX);
    SCROLLINFO sh{};
    sh.cbSize = sizeof sh;
    sh.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    sh.nMin = 0;
    sh.nMax = contentW_ - 1;
    // The horizontal bar counts pixels, and its page is the client width, at least 1.
    sh.nPage = UINT(std::max<LONG>(1, r.right));
    sh.nPos = xOffset_;
    SetScrollInfo(hwnd_, SB_HORZ, &sh, TRUE);
}

void THexView::scrollTo(int64_t firstLine, int xOffset)
{
    // Stored unclamped; updateScrollBars clamps them. The system caret is then moved because its
    // position depends on both values.
    firstLine_ = firstLine;
    xOffset_ = xOffset;
    updateScrollBars();
    placeSystemCaret();
    InvalidateRect(hwnd_, nullptr, FALSE);
}

void THexView::ensureCaretVisible()
{
    const int bpr = model_.bytesPerRow();
    const int64_t line = model_.caret() / bpr;
    const int vis = visibleLines();
    int64_t first = firstLine_;
    if (line < first)
        first = line;
    else if (line >= first + vis)
        first = line - vis + 1;
    RECT r{};
    GetClientRect(hwnd_, &r);
    const int col = int(model_.caret() % bpr);
    const int left = model_.charPane() ? charX(col) : byteX(col);
    // In the hex pane the caret cell is two digits wide, in the character pane one. The view keeps
    // one cell of margin on either side of it.
    const int right = left + (model_.charPane() ? cw_ : 2 * cw_);
    int x = xOffset_;
    if (left - cw_ < x)
        x = left - cw_;
    else if (right + cw_ > x + r.right)
        x = right + cw_ - r.right;
    scrollTo(first, x);
}

// Where the system caret stands: magnifiers and screen readers follow it.
// It is never shown; the view draws its own.
void THexView::placeSystemCaret()
{
    // Only while the view has focus, because WM_SETFOCUS creates the caret and WM_KILLFOCUS
    // destroys it.
    if (!hasCaret_)
        return;
    const int bpr = model_.bytesPerRow();
    const int64_t caret = model_.caret();
    const int col = int(caret % bpr);
    // In the hex pane the low nibble moves the caret one cell to the right, onto the second digit.
    const int x = (model_.charPane() ? charX(col) : byteX(col) + (model_.lowNibble() ? cw_ : 0)) - xOffset_;
    const int y = rulerH_ + int(caret / bpr - firstLine_) * lineH_;
    SetCaretPos(x, y);
}

void THexView::scheduleNotify()
{
    // Posted and coalesced: the handler sees the state after the whole burst.
    if (notifyPending_)
        return;
    // Cleared when WM_NOTIFY_SELECTION is handled, so the next change after that posts a new
    // message.
    notifyPending_ = true;
    PostMessageW(hwnd_, WM_NOTIFY_SELECTION, 0, 0);
}

void THexView::applied(THexEditResult r)
{
    // Reacts to what the model reports. Nothing returns at once; every other result ends with a
    // repaint and a value-change event for screen readers.
    switch (r) {
    case THexEditResult::Nothing:
        return;
    case THexEditResult::CaretKept:
    case THexEditResult::CaretMoved:
    case THexEditResult::PaneSwitched:
        ensureCaretVisible();
        // Only a real caret move posts the selection notification, and only when there are bytes.
        // A kept caret or a pane switch just scrolls.
        if (r == THexEditResult::CaretMoved && model_.size() > 0)
            scheduleNotify();
        break;
    case THexEditResult::ModeSwitched:
        InvalidateRect(hwnd_, nullptr, FALSE);
        break;
    case THexEditResult::DataEdited:
        // An edit that adds a hex digit to the largest offset, say row offsets growing from 0xF0
        // to 0x100, widens the offset column and needs the full layout. Otherwise only the line
        // count, and with it the scroll bars, changes.
        if (int(offsetText(0).size()) != offsetChars_)
            updateLayout();
        else
            updateScrollBars();
        ensureCaretVisible();
        scheduleNotify();
        break;
    }
    InvalidateRect(hwnd_, nullptr, FALSE);
    NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, hwnd_, OBJID_CLIENT, CHILDID_SELF);
}

int64_t THexView::hitTest(int px, int py, bool* charPane) const
{
    const int bpr = model_.bytesPerRow();
    const int x = px + xOffset_;
    const int dy = py - rulerH_;
    // Rounds toward minus infinity, so points above the ruler give negative rows: dy -1 gives -1,
    // and dy -lineH_-1 gives -2. The line is then clamped, so a drag outside the rows still lands
    // on a real line.
    const int64_t rel = dy >= 0 ? dy / lineH_ : -1 - (-dy - 1) / lineH_;
    const int64_t line = std::clamp<int64_t>(firstLine_ + rel, 0, model_.lineCount() - 1);
    // The panes meet in the middle of the space between them.
    const bool inChars = x >= charPaneX_ - cw_;
    int col = 0;
    if (inChars)
        col = x > charPaneX_ ? (x - charPaneX_) / cw_ : 0;
    else if (x > hexX_)
        col = (x - hexX_) / (3 * cw_);
    col = std::min(col, bpr - 1);
    if (charPane)
        *charPane = inChars;
    // Capped at size, so a click past the last byte puts the caret at the end, one past the last
    // index.
    return std::min(line * bpr + col, model_.size());
}

std::wstring THexView::AccessibleValue() const
{
    const int64_t caret = model_.caret();
    const std::string at = HexText(uint64_t(caret));
    std::string s;
    // Three forms: "empty" with no data, "end, offset ..." at the end, otherwise the byte and its
    // offset, in HexText form. The selected count is appended if there is a selection.
    if (model_.size() == 0)
        s = "empty";
    else if (caret >= model_.size())
        s = "end, offset " + at;
    else
        s = HexText(model_.at(caret)) + " at offset " + at;
    if (model_.hasSelection())
        s += ", " + HexText(uint64_t(model_.selCount())) + " bytes selected";
    // Widened char by char, which leaves ASCII text unchanged.
    return std::wstring(s.begin(), s.end());
}

LRESULT THexView::handle(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE:
        // Makes the first font and layout. A later SetDpi call from the owner replaces them.
        SetDpi(96);
        return 0;
    case WM_GETDLGCODE: {
        // Tab switches panes; Ctrl+Tab leaves the view for the next control.
        const auto* m = reinterpret_cast<const MSG*>(lp);
        if (m && m->message == WM_KEYDOWN && m->wParam == VK_TAB && (GetKeyState(VK_CONTROL) & 0x8000))
            return DLGC_WANTARROWS | DLGC_WANTCHARS;
        return DLGC_WANTARROWS | DLGC_WANTCHARS | DLGC_WANTTAB;
    }
    case WM_NOTIFY_SELECTION:
        // The flag is cleared before the callback, so a change the callback causes posts a new
        // message instead of being lost.
        notifyPending_ = false;
        if (OnSelectionChanged)
            OnSelectionChanged();
        return 0;
    case WM_SIZE:
        // A new size changes the visible lines and the client width, so both scroll ranges and
        // offsets are clamped again.
        updateScrollBars();
        InvalidateRect(hwnd_, nullptr, FALSE);
        return 0;
    case WM_SETFOCUS:
        // A caret 2 pixels wide and one line tall. It is positioned for tools that follow it, but
        // never shown.
        CreateCaret(hwnd_, nullptr, 2, lineH_);
        hasCaret_ = true;
        placeSystemCaret();
        InvalidateRect(hwnd_, nullptr, FALSE);
        return 0;
    case WM_KILLFOCUS:
        // Cleared first, so placeSystemCaret no longer moves the caret that is destroyed here.
        hasCaret_ = false;
        DestroyCaret();
        InvalidateRect(hwnd_, nullptr, FALSE);
        return 0;
    case WM_KEYDOWN:
        if (const std::optional<THexKey> key = modelKey(wp)) {
            // Shift and Ctrl are read as they stand while the message is handled. The page size is
            // the number of fully visible lines.
            const THexKeyMods mods{(GetKeyState(VK_SHIFT) & 0x8000) != 0, (GetKeyState(VK_CONTROL) & 0x8000) != 0};
            const int page = visibleLines();
            // The view scrolls by the page as well as the caret moving by it.
            if (*key == THexKey::PageUp || *key == THexKey::PageDown)
                scrollTo(std::max<int64_t>(0, firstLine_ + (*key == THexKey::PageUp ? -page : page)), xOffset_);
            applied(model_.pressKey(*key, mods, page));
            return 0;
        }
        break;
    case WM_CHAR:
        // Tab and Backspace come as keys; control codes type nothing.
        if (wp >= 0x20)
            applied(model_.typeChar(char16_t(wp)));
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        // Capture keeps mouse moves coming during a drag outside the window. A double click is
        // handled as a single press.
        SetFocus(hwnd_);
        SetCapture(hwnd_);
        bool charPane = false;
        const int64_t index = hitTest(GET_X_LPARAM(lp), GET_Y_LPARAM(lp), &charPane);
        applied(model_.pressAt(index, charPane, (wp & MK_SHIFT) != 0));
        return 0;
    }
    case WM_MOUSEMOVE:
        if (model_.dragging()) {
            RECT r{};
            GetClientRect(hwnd_, &r);
            const int y = GET_Y_LPARAM(lp);
            // Drags one line per mouse move while the pointer is above the ruler or below the
            // client area. Scrolling past the end at the bottom is clamped in updateScrollBars.
            if (y < rulerH_ && firstLine_ > 0)
                scrollTo(firstLine_ - 1, xOffset_);
            else if (y >= r.bottom)
                scrollTo(firstLine_ + 1, xOffset_);
            applied(model_.dragTo(hitTest(GET_X_LPARAM(lp), y, nullptr)));
        }
        return 0;
    case WM_LBUTTONUP:
        model_.release();
        // ReleaseCapture itself sends WM_CAPTURECHANGED, so release runs again there. A capture
        // lost to another window ends the drag the same way.
        ReleaseCapture();
        return 0;
    case WM_CAPTURECHANGED:
        model_.release();
        return 0;
    case WM_VSCROLL: {
        SCROLLINFO si{};
    si.cbSize = sizeof si;
    // SIF_ALL includes nTrackPos, the thumb's position during a drag.
    si.fMask = SIF_ALL;
        GetScrollInfo(hwnd_, SB_VERT, &si);
        int64_t first = firstLine_;
        switch (LOWORD(wp)) {
        case SB_LINEUP: first -= 1; break;
        case SB_LINEDOWN: first += 1; break;
        case SB_PAGEUP: first -= si.nPage; break;
        case SB_PAGEDOWN: first += si.nPage; break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: first = si.nTrackPos; break;
        case SB_TOP: first = 0; break;
        // Points past the last line. updateScrollBars clamps this to the last full page.
        case SB_BOTTOM: first = model_.lineCount(); break;
        default: return 0;
        }
        scrollTo(first, xOffset_);
        return 0;
    }
    case WM_HSCROLL: {
        SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
        GetScrollInfo(hwnd_, SB_HORZ, &si);
        int x = xOffset_;
        switch (LOWORD(wp)) {
        // Horizontal positions are in pixels: an arrow moves one cell, a page one client width.
        case SB_LINELEFT: x -= cw_; break;
        case SB_LINERIGHT: x += cw_; break;
        case SB_PAGELEFT: x -= int(si.nPage); break;
        case SB_PAGERIGHT: x += int(si.nPage); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: x = si.nTrackPos; break;
        default: return 0;
        }
        scrollTo(firstLine_, x);
        return 0;
    }
    case WM_MOUSEWHEEL: {
        // One notch, WHEEL_DELTA, toward the user gives -(-120)*3/120 = 3 lines down, and one away
        // gives 3 lines up. The top is bounded here, the bottom by the clamp.
        const int lines = -GET_WHEEL_DELTA_WPARAM(wp) * 3 / WHEEL_DELTA;
        scrollTo(std::max<int64_t>(0, firstLine_ + lines), xOffset_);
        return 0;
    }
    case WM_ERASEBKGND:
        // paint covers the whole client area itself, so skipping the erase avoids a flash of
        // background.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd_, &ps);
        RECT client{};
        GetClientRect(hwnd_, &client);
        // Drawn off screen and copied in one go: no flicker while typing.
        HDC mem = CreateCompatibleDC(dc);
        // At least 1 by 1, so a client area of zero size still yields a valid bitmap.
        HBITMAP bmp = CreateCompatibleBitmap(dc, std::max<LONG>(1, client.right), std::max<LONG>(1, client.bottom));
        HGDIOBJ oldBmp = SelectObject(mem, bmp);
        paint(mem, client);
        BitBlt(dc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
        SelectObject(mem, oldBmp);
        DeleteObject(bmp);
        DeleteDC(mem);
        EndPaint(hwnd_, &ps);
        return 0;
    }
    case WM_GETOBJECT:
        if (LONG(lp) == OBJID_CLIENT)
            return HexViewAccessibleObject(this, wp, lp);
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

void THexView::paint(HDC dc, const RECT& client)
{
    // Draws in layers: background, offset column, rows, then the ruler over the top band, the
    // separator lines, and last the caret over everything.
    const TColors c;
    HGDIOBJ oldFont = SelectObject(dc, font_ ? font_ : GetStockObject(SYSTEM_FIXED_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextAlign(dc, TA_LEFT | TA_BASELINE);
    const int W = client.right, H = client.bottom;
    const int xo = -xOffset_;
    const int64_t size = model_.size();
    const int bpr = model_.bytesPerRow();
    const auto data = model_.bytes();
    const int64_t caret = model_.caret();
    const bool charPane = model_.charPane();
    const int64_t lo = model_.selLow(), hi = model_.selHigh();
    const int64_t caretLine = caret / bpr;
    const int caretCol = int(caret % bpr);
    const bool focused = GetFocus() == hwnd_;

    fill(dc, 0, 0, W, H, c.background);
    // The offset column shifts with xo, so it scrolls sideways with the bytes.
    fill(dc, xo, 0, offsetW_, H, c.offsetBackground);

    // Each glyph in its own cell, clipped to it: no byte can push or cover
    // its neighbours, whatever the font's widths.
    auto cellText = [&](int x, int y, wchar_t ch, COLORREF colour) {
        SetTextColor(dc, colour);
        const RECT cell{x, y, x + cw_, y + lineH_};
        ExtTextOutW(dc, x, y + ascent_, ETO_CLIPPED, &cell, &ch, 1, nullptr);
    };
    auto runText = [&](int x, int y, const std::wstring& s, COLORREF colour) {
        SetTextColor(dc, colour);
        for (std::size_t k = 0; k < s.size(); ++k) {
            const RECT cell{x + int(k) * cw_, y, x + int(k + 1) * cw_, y + lineH_};
            ExtTextOutW(dc, cell.left, y + ascent_, ETO_CLIPPED, &cell, &s[k], 1, nullptr);
        }
    };

    const int64_t lines = model_.lineCount();
    for (int k = 0;; ++k) {
        const int64_t line = firstLine_ + k;
        const int y = rulerH_ + k * lineH_;
        // Stops after the last line or once a row would start below the client area. A partly
        // visible bottom row is still drawn.
        if (line >= lines || y >= H)
            break;
        const int64_t start = line * bpr;
        // Bytes in this row. For example, with size 20 and 16 bytes per row, row 1 starts at 16
        // and has 4. A row starting at size has 0 and shows only its offset.
        const int n = int(std::clamp<int64_t>(size - start, 0, bpr));
        const bool current = line == caretLine;
        if (current)
            fill(dc, xo, y, offsetW_, lineH_, c.currentOffsetBackground);
        runText(xo + cw_, y, offsetText(start), current ? c.currentOffset : c.offset);

        for (int col = 0; col < n; ++col) {
            const int64_t i = start + col;
            const uint8_t b = data[size_t(i)];
            // The selection is half-open, from lo up to but not including hi.
            const bool sel = i >= lo && i < hi;
            // Changed bytes are highlighted only when not selected.
            const bool chg = !sel && model_.isChanged(i);
            const int hx = xo + byteX(col);
            const int cx = xo + charX(col);
            if (sel) {
                // Bridge the gap to the next selected byte so the selection reads as one block.
                const bool bridge = col + 1 < n && i + 1 < hi;
                const bool joined = col > 0 && i > lo;
                const int w = bridge ? 3 * cw_ : 2 * cw_ + pad_;
                // A byte whose left neighbour is selected starts at hx, where that neighbour's
                // bridge ended; otherwise it starts pad_ to the left. With cw_ 8 and pad_ 2, a
                // lone selected byte fills from hx-2 to hx+18.
                fill(dc, joined ? hx : hx - pad_, y, joined ? w : w + pad_, lineH_, c.selBackground);
                fill(dc, cx, y, cw_, lineH_, c.selBackground);
            } else if (chg) {
                fill(dc, hx - pad_, y, 2 * cw_ + 2 * pad_, lineH_, c.changedBackground);
                fill(dc, cx, y, cw_, lineH_, c.changedBackground);
            }
            // Columns alternate in colour; index 0, 2 and so on get oddColumn.
            const COLORREF hexPen = sel ? c.selText : chg ? c.changedText : (col % 2 == 0 ? c.oddColumn : c.evenColumn);
            cellText(hx, y, wchar_t(kHexDigits[b >> 4]), hexPen);
            cellText(hx + cw_, y, wchar_t(kHexDigits[b & 0xF]), hexPen);
            cellText(cx, y, wchar_t(THexEditModel::glyphOf(b)), sel ? c.selText : chg ? c.changedText : c.text);
        }
    }

    // The ruler numbers the byte columns; the caret's column is marked.
    fill(dc, 0, 0, W, rulerH_ - 1, c.offsetBackground);
    // The hex pane shows a two-digit column number, the character pane only its low digit: column
    // 17 is "11" over the hex and "1" over the characters.
    for (int col = 0; col < bpr; ++col) {
        const bool current = col == caretCol;
        const int hx = xo + byteX(col);
        const int cx = xo + charX(col);
        if (current) {
            fill(dc, hx - pad_, 0, 2 * cw_ + 2 * pad_, rulerH_ - 1, c.currentOffsetBackground);
            fill(dc, cx, 0, cw_, rulerH_ - 1, c.currentOffsetBackground);
        }
        const COLORREF pen = current ? c.currentOffset : c.offset;
        cellText(hx, 0, wchar_t(kHexDigits[(col >> 4) & 0xF]), pen);
        cellText(hx + cw_, 0, wchar_t(kHexDigits[col & 0xF]), pen);
        cellText(cx, 0, wchar_t(kHexDigits[col & 0xF]), pen);
    }
    fill(dc, 0, rulerH_ - 1, W, 1, c.currentOffsetBackground);
    fill(dc, xo + offsetW_ - 1, 0, 1, H, c.currentOffsetBackground);

    // The caret: a bar in insert mode, a block over the digit or character
    // about to be replaced in overwrite mode; the other pane's cell framed.
    if (caretLine >= firstLine_ && caretLine - firstLine_ <= (H - rulerH_) / lineH_) {
        const int y = rulerH_ + int(caretLine - firstLine_) * lineH_;
        const RECT hexCell{xo + byteX(caretCol) - pad_, y, xo + byteX(caretCol) + 2 * cw_ + pad_, y + lineH_};
        const RECT charCell{xo + charX(caretCol), y, xo + charX(caretCol) + cw_, y + lineH_};
        const RECT other = charPane ? hexCell : charCell;
        const COLORREF caretColour = focused ? c.text : c.unfocusedCaret;
        HBRUSH frame = CreateSolidBrush(caretColour);
        FrameRect(dc, &other, frame);
        const int cellX = charPane ? charCell.left : hexCell.left + pad_ + (model_.lowNibble() ? cw_ : 0);
        // A bar when inserting, or at the end where there is no byte to cover. In overwrite mode a
        // focused view shows a solid block with the glyph in the background colour, and an
        // unfocused one shows an outline.
        if (model_.insertMode() || caret >= size) {
            fill(dc, cellX - 1, y + 1, 2, lineH_ - 2, caretColour);
        } else if (focused) {
            fill(dc, cellX, y, cw_, lineH_, caretColour);
            const uint8_t b = data[size_t(caret)];
            const wchar_t ch = charPane ? wchar_t(THexEditModel::glyphOf(b))
                                        : wchar_t(kHexDigits[model_.lowNibble() ? (b & 0xF) : (b >> 4)]);
            cellText(cellX, y, ch, c.background);
        } else {
            const RECT cell{cellX, y, cellX + cw_, y + lineH_};
            FrameRect(dc, &cell, frame);
        }
        // The brush made for the frames is deleted here, after both uses.
        DeleteObject(frame);
    }
    // The DC's original font is put back before it is handed back.
    SelectObject(dc, oldFont);
}
