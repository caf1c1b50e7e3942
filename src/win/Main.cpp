#include "Main.h"

#include "Accessible.h"
#include "Codec.h"
#include "Fonts.h"
#include "FormTexts.h"
#include "HexView.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

TVariableTable VariableTable;
bool Resetting = false;

namespace {

std::wstring wide(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(), n);
    return w;
}

std::string utf8(std::wstring_view w)
{
    if (w.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring windowText(HWND hwnd)
{
    std::wstring s(std::size_t(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    s.resize(std::size_t(GetWindowTextW(hwnd, s.data(), int(s.size()))));
    return s;
}

std::u16string_view u16(const std::wstring& s)
{
    return {reinterpret_cast<const char16_t*>(s.data()), s.size()};
}

// "0x" and the value's hex digits, at least minDigits of them.
std::u16string hexText(uint64_t v, int minDigits)
{
    char16_t buf[HexNumberMaxChars];
    return std::u16string(buf, std::size_t(FormatHexNumber(buf, v, minDigits) - buf));
}

std::u16string decimalText(int64_t v)
{
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

// The layout in client pixels at 96 DPI, as the window's description gives
// it; children of a group box are placed from the group's corner.
struct TPlace {
    int id;
    int group; // the group box's id, or 0 for the form
    int x, y, w, h;
    bool fixedSize; // a label that never grows with its text
};
constexpr TPlace kLayout[] = {
    {IdVariables, 0, 16, 8, 329, 241, true},
    {IdLabel4, 0, 64, 260, 11, 13, false},
    {IdEdit3, 0, 80, 256, 25, 21, true},
    {IdLabel5, 0, 112, 260, 11, 13, false},
    {IdEdit4, 0, 128, 256, 49, 21, true},
    {IdButton6, 0, 184, 255, 81, 21, true},
    {IdGroupBox1, 0, 368, 16, 369, 97, true},
    {IdLabel1, IdGroupBox1, 32, 24, 91, 13, false},
    {IdEdit1, IdGroupBox1, 40, 40, 257, 21, true},
    {IdButton2, IdGroupBox1, 304, 40, 25, 17, true},
    {IdButton1, IdGroupBox1, 144, 64, 73, 25, true},
    {IdGroupBox2, 0, 368, 120, 369, 49, true},
    {IdButton5, IdGroupBox2, 80, 16, 209, 25, true},
    {IdGroupBox3, 0, 368, 176, 369, 97, true},
    {IdLabel2, IdGroupBox3, 32, 24, 91, 13, false},
    {IdEdit2, IdGroupBox3, 40, 40, 257, 21, true},
    {IdButton4, IdGroupBox3, 304, 40, 25, 17, true},
    {IdButton3, IdGroupBox3, 144, 64, 73, 25, true},
    {IdHexedit, 0, 8, 280, 785, 329, true},
    {IdLabel6, 0, 16, 616, 31, 13, false},
    {IdLbloffset, 0, 56, 616, 65, 13, true},
    {IdLabel7, 0, 128, 616, 36, 13, false},
    {IdLbllen, 0, 168, 616, 65, 13, true},
    {IdLabel8, 0, 240, 616, 47, 13, false},
    {IdLblselection, 0, 296, 616, 97, 13, true},
    {IdLabel3, 0, 712, 616, 82, 13, false},
    {IdProbar, 0, 8, 632, 785, 17, true},
};
constexpr int kClientW = 801, kClientH = 657;
// No WS_CLIPCHILDREN: the group boxes leave their inside for the form to paint.
constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

const TPlace& placeOf(int id)
{
    for (const TPlace& p : kLayout)
        if (p.id == id)
            return p;
    throw std::logic_error("no place for a control");
}

// The message box's title: the program's name.
const std::wstring& appName()
{
    static const std::wstring name = wide(FormTexts::AppName);
    return name;
}

// Escape answers No in the Yes/No box: MessageBox would ignore it, having
// no Cancel button.
HHOOK g_boxHook = nullptr;

LRESULT CALLBACK noOnEscape(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR)
{
    if (msg == WM_COMMAND && LOWORD(wp) == IDCANCEL)
        return SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), LPARAM(GetDlgItem(hwnd, IDNO)));
    if (msg == WM_NCDESTROY)
        RemoveWindowSubclass(hwnd, noOnEscape, 0);
    return DefSubclassProc(hwnd, msg, wp, lp);
}

LRESULT CALLBACK boxCreated(int code, WPARAM wp, LPARAM lp)
{
    if (code == HCBT_ACTIVATE) {
        SetWindowSubclass(reinterpret_cast<HWND>(wp), noOnEscape, 0, 0);
        UnhookWindowsHookEx(g_boxHook);
        g_boxHook = nullptr;
        return 0;
    }
    return CallNextHookEx(g_boxHook, code, wp, lp);
}

// Both file dialogs open centred horizontally on the main window's screen,
// their top at a third of the height left.
UINT_PTR CALLBACK placeDialog(HWND hdlg, UINT msg, WPARAM, LPARAM lp)
{
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == CDN_INITDONE) {
        HWND dlg = GetParent(hdlg);
        const auto* ofn = reinterpret_cast<OFNOTIFYW*>(lp)->lpOFN;
        MONITORINFO mi{};
    mi.cbSize = sizeof mi;
        GetMonitorInfoW(MonitorFromWindow(ofn->hwndOwner, MONITOR_DEFAULTTONEAREST), &mi);
        RECT r{};
        GetWindowRect(dlg, &r);
        const RECT& a = mi.rcWork;
        const int w = r.right - r.left, h = r.bottom - r.top;
        SetWindowPos(dlg, nullptr, a.left + (a.right - a.left - w) / 2, a.top + (a.bottom - a.top - h) / 3, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return 0;
}

} // namespace

void ShowException(HWND owner)
{
    std::string message;
    try {
        throw;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = std::string(FormTexts::UnknownError);
    }
    MessageBoxW(owner, wide(FormTexts::ErrorText(message)).c_str(), appName().c_str(), MB_OK | MB_ICONERROR);
}

TForm1* TForm1::Create(HINSTANCE instance, int show)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = ClassName;
    if (!RegisterClassExW(&wc))
        return nullptr;
    HWND hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, ClassName, L"Tavilon v1.3", kFormStyle, CW_USEDEFAULT, 0,
                                kClientW, kClientH, nullptr, nullptr, instance, nullptr);
    if (!hwnd)
        return nullptr;
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));

    // The client area at this monitor's scale, centred on its work area.
    RECT r{0, 0, MulDiv(kClientW, int(form->dpi_), 96), MulDiv(kClientH, int(form->dpi_), 96)};
    AdjustWindowRectExForDpi(&r, kFormStyle, FALSE, WS_EX_CONTROLPARENT, form->dpi_);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &mi);
    const RECT& a = mi.rcWork;
    const int w = r.right - r.left, h = r.bottom - r.top;
    SetWindowPos(hwnd, nullptr, a.left + (a.right - a.left - w) / 2, a.top + (a.bottom - a.top - h) / 2, w, h,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(hwnd, show);
    UpdateWindow(hwnd);
    form->hexedit->Shown();
    SetFocus(form->hexedit->Handle());
    return form;
}

LRESULT CALLBACK TForm1::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NCCREATE)
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new TForm1(hwnd)));
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!form)
        return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete form;
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    // No exception crosses the system's code: each is shown where it rose.
    try {
        return form->handle(msg, wp, lp);
    } catch (...) {
        ShowException(hwnd);
        return 0;
    }
}

void TForm1::createControls()
{
    HINSTANCE inst = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd_, GWLP_HINSTANCE));
    auto make = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD exStyle = 0) {
        return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, 0, 0, 1, 1, hwnd_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
    };
    // Made in tab order: Tab walks the controls in the order they were made.
    // No button is a default one: Enter presses only the focused button.
    const DWORD button = WS_TABSTOP | BS_PUSHBUTTON;
    const DWORD edit = WS_TABSTOP | ES_AUTOHSCROLL;
    hexedit = THexView::Create(hwnd_, IdHexedit, inst);
    variables = make(WC_LISTVIEWW, L"", WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_SINGLESEL, IdVariables,
                     WS_EX_CLIENTEDGE);
    GroupBox1 = make(L"BUTTON", L"Input settings", BS_GROUPBOX, IdGroupBox1);
    Button1 = make(L"BUTTON", L"Process", button, IdButton1);
    Label1 = make(L"STATIC", L"GDFS Backup File:", SS_LEFT | SS_NOPREFIX, IdLabel1);
    Edit1 = make(L"EDIT", L"", edit, IdEdit1, WS_EX_CLIENTEDGE);
    Button2 = make(L"BUTTON", L"...", button, IdButton2);
    GroupBox2 = make(L"BUTTON", L"Working copy", BS_GROUPBOX, IdGroupBox2);
    Button5 = make(L"BUTTON", L"Save temporary modified variable", button, IdButton5);
    GroupBox3 = make(L"BUTTON", L"Output settings", BS_GROUPBOX, IdGroupBox3);
    Label2 = make(L"STATIC", L"GDFS Backup File:", SS_LEFT | SS_NOPREFIX, IdLabel2);
    Edit2 = make(L"EDIT", L"", edit, IdEdit2, WS_EX_CLIENTEDGE);
    Button3 = make(L"BUTTON", L"Save", button, IdButton3);
    Button4 = make(L"BUTTON", L"...", button, IdButton4);
    probar = make(PROGRESS_CLASSW, L"", PBS_SMOOTH, IdProbar);
    Label4 = make(L"STATIC", L"0x", SS_LEFT | SS_NOPREFIX, IdLabel4);
    Edit3 = make(L"EDIT", L"", edit, IdEdit3, WS_EX_CLIENTEDGE);
    Label5 = make(L"STATIC", L"0x", SS_LEFT | SS_NOPREFIX, IdLabel5);
    Edit4 = make(L"EDIT", L"", edit, IdEdit4, WS_EX_CLIENTEDGE);
    Button6 = make(L"BUTTON", L"Add variable", button, IdButton6);
    Label6 = make(L"STATIC", L"Offset:", SS_LEFT | SS_NOPREFIX, IdLabel6);
    lbloffset = make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, IdLbloffset);
    Label7 = make(L"STATIC", L"Length:", SS_LEFT | SS_NOPREFIX, IdLabel7);
    lbllen = make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, IdLbllen);
    Label8 = make(L"STATIC", L"Selection:", SS_LEFT | SS_NOPREFIX, IdLabel8);
    lblselection = make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, IdLblselection);
    Label3 = make(L"STATIC", L"GDFS editor", SS_LEFT | SS_NOPREFIX, IdLabel3);
    // The group boxes are drawn behind the controls placed on them.
    for (HWND g : {GroupBox1, GroupBox2, GroupBox3})
        SetWindowPos(g, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

    SendMessageW(Edit3, EM_SETLIMITTEXT, 2, 0);
    SendMessageW(Edit4, EM_SETLIMITTEXT, 4, 0);

    ListView_SetExtendedListViewStyle(variables, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    const wchar_t* captions[] = {L"Block", L"Unit", L"Size", L"Size Decimal", L"Record Offset"};
    for (int i = 0; i < 5; ++i) {
        LVCOLUMNW col{};
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        col.pszText = const_cast<wchar_t*>(captions[i]);
        col.cx = i < 3 ? 100 : 1;
        col.iSubItem = i;
        ListView_InsertColumn(variables, i, &col);
    }

    SendMessageW(probar, PBM_SETRANGE32, 0, progressMax_);
    SendMessageW(probar, PBM_SETPOS, 0, 0);

    // What a screen reader calls each control, as on Linux. The boxes are not
    // named after the captions beside them: "0x" for Block and Unit alike.
    GiveAccessibleName(variables, L"Variables");
    GiveAccessibleName(Edit1, L"Input backup file");
    GiveAccessibleName(Edit2, L"Output backup file");
    GiveAccessibleName(Button2, L"Choose input file");
    GiveAccessibleName(Button4, L"Choose output file");
    GiveAccessibleName(Edit3, L"Block, hexadecimal");
    GiveAccessibleName(Edit4, L"Unit, hexadecimal");
    GiveAccessibleName(probar, L"Loading");
    for (HWND status : {lbloffset, lbllen, lblselection})
        GiveAccessibleName(status, L"");

    hexedit->OnSelectionChanged = [this] {
        try {
            hexeditSelectionChanged();
        } catch (...) {
            ShowException(hwnd_);
        }
    };
}

// Every control at its place, scaled from 96 DPI to the window's.
void TForm1::layout()
{
    if (font_)
        DeleteObject(font_);
    font_ = FormFont(dpi_);
    auto scale = [this](int v) { return MulDiv(v, int(dpi_), 96); };
    HDC dc = GetDC(hwnd_);
    HGDIOBJ old = SelectObject(dc, font_);
    for (const TPlace& p : kLayout) {
        HWND c = GetDlgItem(hwnd_, p.id);
        int x = p.x, y = p.y;
        if (p.group) {
            const TPlace& g = placeOf(p.group);
            x += g.x;
            y += g.y;
        }
        int w = scale(p.w), h = scale(p.h);
        if (!p.fixedSize) {
            // A label grows with its text rather than cut it.
            const std::wstring text = windowText(c);
            SIZE s{};
            GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &s);
            w = std::max<int>(w, s.cx);
            h = std::max<int>(h, s.cy);
        }
        SetWindowPos(c, nullptr, scale(x), scale(y), w, h, SWP_NOZORDER | SWP_NOACTIVATE);
        if (p.id != IdHexedit)
            SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    }
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    for (int i = 0; i < 3; ++i)
        ListView_SetColumnWidth(variables, i, scale(100));
    hexedit->SetDpi(dpi_);
    InvalidateRect(hwnd_, nullptr, TRUE);
}

bool TForm1::PreTranslate(MSG& msg)
{
    if (msg.message == WM_KEYDOWN && (msg.wParam == VK_RETURN) && (msg.hwnd == hwnd_ || IsChild(hwnd_, msg.hwnd))) {
        // Enter presses the focused button, once however long it is held;
        // anywhere else it presses nothing.
        const bool held = (msg.lParam & (1 << 30)) != 0;
        wchar_t cls[16] = {};
        GetClassNameW(msg.hwnd, cls, 16);
        const bool isButton = lstrcmpiW(cls, L"Button") == 0;
        if (isButton && !held && !(GetKeyState(VK_CONTROL) & 0x8000) && !(GetKeyState(VK_MENU) & 0x8000))
            SendMessageW(msg.hwnd, BM_CLICK, 0, 0);
        return true;
    }
    return IsDialogMessageW(hwnd_, &msg) != 0;
}

LRESULT TForm1::handle(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE:
        dpi_ = GetDpiForWindow(hwnd_);
        createControls();
        layout();
        return 0;
    case WM_DPICHANGED: {
        dpi_ = HIWORD(wp);
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        layout();
        return 0;
    }
    case WM_COMMAND:
        if (HIWORD(wp) == BN_CLICKED) {
            switch (LOWORD(wp)) {
            case IdButton1: Button1Click(); return 0;
            case IdButton2: Button2Click(); return 0;
            case IdButton3: Button3Click(); return 0;
            case IdButton4: Button4Click(); return 0;
            case IdButton5: Button5Click(); return 0;
            case IdButton6: Button6Click(); return 0;
            default: break;
            }
        }
        break;
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<NMHDR*>(lp);
        if (hdr->hwndFrom == variables)
            return listNotify(hdr);
        if (hdr->hwndFrom == ListView_GetHeader(variables)) {
            // The hidden columns stay one pixel wide whatever is dragged.
            if (hdr->code == HDN_BEGINTRACKW || hdr->code == HDN_BEGINTRACKA || hdr->code == HDN_DIVIDERDBLCLICKW ||
                hdr->code == HDN_DIVIDERDBLCLICKA)
                return reinterpret_cast<NMHEADERW*>(hdr)->iItem >= 3;
            if (hdr->code == HDN_ITEMCHANGINGW || hdr->code == HDN_ITEMCHANGINGA) {
                const auto* h = reinterpret_cast<NMHEADERW*>(hdr);
                return h->iItem >= 3 && h->pitem && (h->pitem->mask & HDI_WIDTH) && h->pitem->cxy != 1;
            }
        }
        break;
    }
    case WM_CLOSE:
        DestroyWindow(hwnd_);
        return 0;
    case WM_DESTROY:
        if (font_)
            DeleteObject(font_);
        font_ = nullptr;
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

LRESULT TForm1::listNotify(NMHDR* hdr)
{
    switch (hdr->code) {
    case LVN_GETDISPINFOW: {
        auto* di = reinterpret_cast<NMLVDISPINFOW*>(hdr);
        if ((di->item.mask & LVIF_TEXT) && di->item.pszText && di->item.cchTextMax > 0) {
            const std::u16string text = di->item.iItem < rows_.count() ? rows_.field(di->item.iItem, di->item.iSubItem)
                                                                       : std::u16string();
            const std::size_t n = std::min<std::size_t>(text.size(), std::size_t(di->item.cchTextMax - 1));
            std::copy_n(reinterpret_cast<const wchar_t*>(text.data()), n, di->item.pszText);
            di->item.pszText[n] = 0;
        }
        return 0;
    }
    case LVN_ITEMCHANGED: {
        const auto* nm = reinterpret_cast<NMLISTVIEW*>(hdr);
        if (!(nm->uChanged & LVIF_STATE) || quiet_)
            return 0;
        const bool was = nm->uOldState & LVIS_SELECTED, is = nm->uNewState & LVIS_SELECTED;
        if (was == is)
            return 0;
        try {
            if (nm->iItem < 0)
                selectionChanged(is ? -2 : -1, is);
            else
                selectionChanged(nm->iItem, is);
        } catch (...) {
            ShowException(hwnd_);
        }
        return 0;
    }
    case LVN_ODSTATECHANGED: {
        const auto* nm = reinterpret_cast<NMLVODSTATECHANGE*>(hdr);
        if (quiet_ || !((nm->uOldState ^ nm->uNewState) & LVIS_SELECTED))
            return 0;
        try {
            selectionChanged(nm->uNewState & LVIS_SELECTED ? nm->iFrom : -1, nm->uNewState & LVIS_SELECTED);
        } catch (...) {
            ShowException(hwnd_);
        }
        return 0;
    }
    case LVN_ODFINDITEMW: {
        // Typing in the list goes to the next row whose block starts so.
        const auto* f = reinterpret_cast<NMLVFINDITEMW*>(hdr);
        if (!(f->lvfi.flags & (LVFI_STRING | LVFI_PARTIAL)) || !f->lvfi.psz)
            return -1;
        const std::wstring typed = f->lvfi.psz;
        const int n = rows_.count();
        for (int k = 0; k < n; ++k) {
            const int row = (std::max(0, f->iStart) + k) % n;
            const std::u16string caption = rows_.field(row, 0);
            if (caption.size() >= typed.size() &&
                CompareStringOrdinal(reinterpret_cast<const wchar_t*>(caption.data()), int(typed.size()), typed.c_str(),
                                     int(typed.size()), TRUE) == CSTR_EQUAL)
                return row;
        }
        return -1;
    }
    default:
        return 0;
    }
}

// The list told of a selection change: the logic hears each loss and each
// gain once, a loss always before the gain that follows it. row -1: the
// selection went, wherever it was; -2: all rows were selected (ignored, the
// list takes one at a time).
void TForm1::selectionChanged(int row, bool selected)
{
    if (!selected) {
        if (selected_ < 0 || (row >= 0 && row != selected_))
            return;
        const int32_t lost = selected_;
        selected_ = -1;
        variablesSelectItem(lost, false);
        return;
    }
    if (row < 0 || row == selected_)
        return;
    if (selected_ >= 0) {
        const int32_t lost = selected_;
        selected_ = -1;
        variablesSelectItem(lost, false);
    }
    selected_ = row;
    variablesSelectItem(row, true);
}

void TForm1::variablesSelectItem(int Item, bool /*Selected*/)
{
    logic_.Select(Item, *this);
}

// The list shows as many rows as the store holds; a load appends to the
// store alone, and the list learns the count once it ends, however it ends.
void TForm1::syncList()
{
    const int n = rows_.count();
    if (ListView_GetItemCount(variables) != n)
        ListView_SetItemCountEx(variables, n, LVSICF_NOSCROLL);
    InvalidateRect(variables, nullptr, FALSE);
}

void TForm1::Button1Click()
{
    struct Sync {
        TForm1* f;
        ~Sync() { f->syncList(); }
    } sync{this};
    logic_.Process(utf8(windowText(Edit1)), *this);
}

void TForm1::Button5Click()
{
    logic_.Store(*this);
}

void TForm1::Button6Click()
{
    const std::wstring block = windowText(Edit3), unit = windowText(Edit4);
    logic_.Add(u16(block), u16(unit), *this);
}

void TForm1::Button3Click()
{
    logic_.Save(utf8(windowText(Edit2)), *this);
}

bool TForm1::chooseFile(HWND box, bool save)
{
    // Room for the longest path the system takes (\\?\ and 32767 characters).
    std::wstring file(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd_;
    ofn.lpstrFilter = save ? L"GDFS Output (*.*)\0*\0" : L"GDFS Input (*.*, *.*)\0*\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = DWORD(file.size());
    ofn.lpstrTitle = save ? L"Select your GDFS Output" : L"Select your GDFS Input";
    ofn.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_ENABLEHOOK |
                (save ? OFN_OVERWRITEPROMPT : 0);
    ofn.lpfnHook = placeDialog;
    const BOOL ok = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    if (!ok)
        return false;
    file.resize(wcslen(file.c_str()));
    SetWindowTextW(box, file.c_str());
    return true;
}

void TForm1::Button2Click()
{
    chooseFile(Edit1, false);
}

void TForm1::Button4Click()
{
    chooseFile(Edit2, true);
}

void TForm1::hexeditSelectionChanged()
{
    const THexEditModel& m = hexedit->Model();
    const TStatusLine status = TFormLogic::Status(m.selStart(), m.selEnd(), m.selCount());
    setStatus(lbloffset, status.offset);
    setStatus(lbllen, status.length);
    setStatus(lblselection, status.selection);
}

// A status value reads with its caption ("Offset 0x03"); a screen reader
// hears of a change through the name, and only of a real one.
void TForm1::setStatus(HWND label, const TStatusField& field)
{
    SetWindowTextW(label, wide(field.text).c_str());
    const std::wstring name = wide(field.caption) + L" " + wide(field.text);
    GiveAccessibleName(label, name);
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, label, OBJID_CLIENT, CHILDID_SELF);
}

// ---- the face the logic drives ----
// A row's size is field 3 of the store, its record field 4, as decimal text.

int32_t TForm1::Rows()
{
    return rows_.count();
}

int32_t TForm1::RowNumber(int32_t row, TRowNumber what)
{
    const int f = what == TRowNumber::Size ? 3 : 4;
    uint32_t v = 0;
    if (rows_.decimalField(row, f, v) && v <= uint32_t(std::numeric_limits<int32_t>::max()))
        return int32_t(v);
    const std::u16string text = rows_.field(row, f);
    std::string s(text.begin(), text.end());
    try {
        std::size_t used = 0;
        const long long n = std::stoll(s, &used, 10);
        if (used == s.size() && n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
            return int32_t(n);
    } catch (const std::exception&) {
    }
    throw std::runtime_error(FormTexts::NotAnInteger(s));
}

bool TForm1::Listed(TVariableKey key)
{
    return rows_.containsPair(hexText(key >> 16 & 0xFF, 2), hexText(key & 0xFFFF, 4));
}

void TForm1::InsertRow(int32_t at, const TNumberRow& row)
{
    const std::u16string block = hexText(row.block, 2), unit = hexText(row.unit, 4);
    if (rows_.containsPair(block, unit))
        return;
    const int pos = at < 0 || at > rows_.count() ? rows_.count() : at;
    rows_.insert(pos);
    rows_.setField(pos, 0, block);
    rows_.setField(pos, 1, unit);
    rows_.setField(pos, 2, hexText(uint64_t(int64_t(int32_t(row.size))), 2));
    rows_.setField(pos, 3, decimalText(int32_t(row.size)));
    rows_.setField(pos, 4, decimalText(int32_t(row.record)));
    // The selected row moved down with the ones after it; the list keeps
    // its mark on it without the logic hearing of it.
    const int32_t was = selected_;
    quiet_ = true;
    ListView_SetItemCountEx(variables, rows_.count(), LVSICF_NOSCROLL);
    if (was >= pos) {
        ListView_SetItemState(variables, -1, 0, LVIS_SELECTED);
        ListView_SetItemState(variables, was + 1, LVIS_SELECTED, LVIS_SELECTED);
        selected_ = was + 1;
    }
    quiet_ = false;
    InvalidateRect(variables, nullptr, FALSE);
    if (at >= 0)
        ListView_EnsureVisible(variables, pos, TRUE);
}

void TForm1::AppendRows(std::span<const TNumberRow> rows)
{
    rows_.appendNumbers(rows);
}

void TForm1::SetRowSize(int32_t row, int32_t size)
{
    rows_.setField(row, 2, hexText(uint64_t(int64_t(size)), 2));
    rows_.setField(row, 3, decimalText(size));
    ListView_RedrawItems(variables, row, row);
}

int32_t TForm1::SelectedRow()
{
    return selected_;
}

void TForm1::SelectRow(int32_t row)
{
    syncList();
    ListView_SetItemState(variables, row, LVIS_SELECTED, LVIS_SELECTED);
}

void TForm1::Empty()
{
    // The selected row loses its mark while its texts can still be read.
    if (selected_ >= 0) {
        const int32_t lost = selected_;
        selected_ = -1;
        variablesSelectItem(lost, false);
    }
    quiet_ = true;
    ListView_SetItemCountEx(variables, 0, 0);
    quiet_ = false;
    rows_.clear();
    hexedit->SetDataSize(0);
}

void TForm1::LoadStarting()
{
    // The emptied list and view are drawn before the file is read.
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    recordsRead_ = 0;
}

void TForm1::LoadCounted(int32_t count, int32_t records)
{
    progressMax_ = count;
    // An empty range: a bar of one step at 0 looks the same.
    SendMessageW(probar, PBM_SETRANGE32, 0, std::max(count, 1));
    // Under 1024 steps across the bar: each one moves it by a pixel or more.
    progressStep_ = std::max<int32_t>(1, count / 1024);
    rows_.reserve(records);
}

void TForm1::setProgressPos(int32_t pos)
{
    if (pos != 0 && pos < progressMax_ && pos % progressStep_ != 0)
        return;
    SendMessageW(probar, PBM_SETPOS, WPARAM(pos), 0);
    // Drawn now, the load holding the loop, but not more often than the
    // eye sees: each paint is a trip to the display.
    const ULONGLONG now = GetTickCount64();
    if (now - lastPaint_ < 40 && pos != 0)
        return;
    lastPaint_ = now;
    UpdateWindow(probar);
    // Tells the system the window still answers while a long load runs.
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
}

void TForm1::LoadRead(int32_t read)
{
    for (int32_t i = recordsRead_ + 1; i <= read; ++i)
        setProgressPos(i);
    recordsRead_ = read;
}

void TForm1::LoadEnded()
{
    setProgressPos(0);
    syncList();
}

void TForm1::SizeBytes(int32_t size)
{
    hexedit->SetDataSize(size);
}

void TForm1::ShowBytes(const uint8_t* bytes, int32_t n)
{
    hexedit->SetBytes(0, bytes, n);
}

int32_t TForm1::ShownBytes(uint8_t* out, int32_t max)
{
    const THexEditModel& m = hexedit->Model();
    const auto n = int32_t(std::min<int64_t>(m.size(), max));
    m.getBytes(0, out, n);
    return n;
}

int64_t TForm1::ShownSize()
{
    return hexedit->Model().size();
}

void TForm1::Tell(TBox kind, const std::string& text)
{
    // The plain box stands alone, centred on the screen; a warning belongs to the window.
    if (kind == TBox::Plain)
        MessageBoxW(hwnd_, wide(text).c_str(), appName().c_str(), MB_OK);
    else
        MessageBoxW(hwnd_, wide(text).c_str(), appName().c_str(), MB_OK | MB_ICONWARNING);
}

bool TForm1::Ask(const std::string& question)
{
    g_boxHook = SetWindowsHookExW(WH_CBT, boxCreated, nullptr, GetCurrentThreadId());
    const int answer = MessageBoxW(hwnd_, wide(question).c_str(), appName().c_str(),
                                   MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    if (g_boxHook) {
        UnhookWindowsHookEx(g_boxHook);
        g_boxHook = nullptr;
    }
    return answer == IDYES;
}
