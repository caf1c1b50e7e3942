// tavilon.exe end to end, under wine on a virtual display: each test starts
// the real program, drives it with the mouse and the keyboard and reads
// back what it shows and what it saves.
//
// TAVILON_TEST_DIR names a folder (run.sh fills it) holding example.gdfs,
// what the Linux gdfs writes for the same steps (insert.gdfs,
// overwrite.gdfs, add.gdfs), and edit.txt: the row the edits go to, its
// block and unit, and its size in hex.
#include "WindowDriver.h"

#include "Codec.h"
#include "Main.h"

#include <commctrl.h>
#include <oleacc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// oleacc.dll exports IID_IAccessible as data, which mingw's import library
// links as a function thunk; the header's own id is the one.
const IID kIIDAccessible = __uuidof(IAccessible);

std::wstring testDir()
{
    const wchar_t* d = _wgetenv(L"TAVILON_TEST_DIR");
    return d ? std::wstring(d) + L"\\" : std::wstring();
}

std::vector<char> bytesOf(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The variable the edits go to: the first listed row with bytes.
struct TEditRow {
    int row = -1;
    std::wstring block, unit, size;
};

TEditRow editRow()
{
    std::wifstream in((testDir() + L"edit.txt").c_str());
    TEditRow r;
    in >> r.row >> r.block >> r.unit >> r.size;
    return r;
}

std::string narrow(const std::wstring& s)
{
    return std::string(s.begin(), s.end());
}

std::wstring hex2(int v)
{
    wchar_t buf[16];
    swprintf(buf, 16, L"0x%02X", v);
    return buf;
}

class TavilonWindow : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(testDir().empty()) << "TAVILON_TEST_DIR is not set (tests/win/run.sh sets it)";
        ASSERT_TRUE(exists(testDir() + L"example.gdfs"));
        app_ = std::make_unique<TWindowDriver>();
    }
    void TearDown() override { app_.reset(); }

    // Types the path and presses Process.
    void load(const std::wstring& path)
    {
        app_->TypeInto(IdEdit1, path);
        app_->Click(app_->Control(IdButton1));
    }
    void loadExample()
    {
        load(testDir() + L"example.gdfs");
        ASSERT_TRUE(WaitUntil([&] { return app_->RowCount() > 0; })) << "no rows after Process";
    }
    void selectRow(int row)
    {
        app_->ClickRow(row);
        ASSERT_TRUE(WaitUntil([&] { return app_->SelectedRow() == row; })) << "row " << row << " not selected";
    }
    // Clicks into the hex view (on the offsets: the hex pane's first column)
    // and puts the caret before the first byte.
    void focusHexView()
    {
        HWND hex = app_->Control(IdHexedit);
        // A click that reaches wine before the window is active can be lost.
        for (int attempt = 0; attempt < 3 && app_->Focus() != hex; ++attempt) {
            app_->ClickAt(hex, 4, 30);
            WaitUntil([&] { return app_->Focus() == hex; }, 3000);
        }
        ASSERT_EQ(app_->Focus(), hex);
        app_->Key(VK_HOME, false, true);
    }
    void storeAndSave(const std::wstring& out)
    {
        app_->Click(app_->Control(IdButton5));
        DeleteFileW(out.c_str());
        app_->TypeInto(IdEdit2, out);
        app_->Click(app_->Control(IdButton3));
        ASSERT_TRUE(WaitUntil([&] { return exists(out) && !bytesOf(out).empty(); })) << "nothing saved";
        app_->Settle();
    }
    void expectSameBytes(const std::wstring& saved, const std::wstring& reference)
    {
        const std::vector<char> a = bytesOf(saved), b = bytesOf(reference);
        ASSERT_FALSE(b.empty()) << "no reference file";
        EXPECT_EQ(a.size(), b.size());
        EXPECT_TRUE(a == b) << "tavilon.exe saved other bytes than the Linux gdfs wrote for the same steps";
    }
    // Every box open now, closed by Enter after it was read.
    std::wstring takeBox()
    {
        HWND box = nullptr;
        const std::wstring text = app_->WaitForBox(&box);
        if (box) {
            SetForegroundWindow(box);
            app_->Key(VK_RETURN);
            WaitUntil([&] { return !IsWindow(box); });
        }
        return text;
    }

    std::unique_ptr<TWindowDriver> app_;
};

// ---- the form ----

// Each control where the window's layout table puts it, at 96 DPI, from
// GetWindowRect against the form's client corner. Labels that grow with
// their text may be wider, never elsewhere.
TEST_F(TavilonWindow, ControlsStandWhereTheLayoutPutsThem)
{
    struct Place {
        int id;
        int x, y, w, h;
        bool grows;
    } const table[] = {
        {IdVariables, 16, 8, 329, 241, false},  {IdLabel4, 64, 260, 11, 13, true},
        {IdEdit3, 80, 256, 25, 21, false},      {IdLabel5, 112, 260, 11, 13, true},
        {IdEdit4, 128, 256, 49, 21, false},     {IdButton6, 184, 255, 81, 21, false},
        {IdGroupBox1, 368, 16, 369, 97, false}, {IdLabel1, 368 + 32, 16 + 24, 91, 13, true},
        {IdEdit1, 368 + 40, 16 + 40, 257, 21, false}, {IdButton2, 368 + 304, 16 + 40, 25, 17, false},
        {IdButton1, 368 + 144, 16 + 64, 73, 25, false}, {IdGroupBox2, 368, 120, 369, 49, false},
        {IdButton5, 368 + 80, 120 + 16, 209, 25, false}, {IdGroupBox3, 368, 176, 369, 97, false},
        {IdLabel2, 368 + 32, 176 + 24, 91, 13, true}, {IdEdit2, 368 + 40, 176 + 40, 257, 21, false},
        {IdButton4, 368 + 304, 176 + 40, 25, 17, false}, {IdButton3, 368 + 144, 176 + 64, 73, 25, false},
        {IdHexedit, 8, 280, 785, 329, false},   {IdLabel6, 16, 616, 31, 13, true},
        {IdLbloffset, 56, 616, 65, 13, false},  {IdLabel7, 128, 616, 36, 13, true},
        {IdLbllen, 168, 616, 65, 13, false},    {IdLabel8, 240, 616, 47, 13, true},
        {IdLblselection, 296, 616, 97, 13, false}, {IdLabel3, 712, 616, 82, 13, true},
        {IdProbar, 8, 632, 785, 17, false},
    };
    RECT client{};
    GetClientRect(app_->Form(), &client);
    EXPECT_EQ(client.right, 801);
    EXPECT_EQ(client.bottom, 657);
    POINT origin{0, 0};
    ClientToScreen(app_->Form(), &origin);
    for (const Place& p : table) {
        HWND c = app_->Control(p.id);
        ASSERT_NE(c, nullptr) << "control " << p.id;
        RECT r{};
        GetWindowRect(c, &r);
        SCOPED_TRACE("control " + std::to_string(p.id));
        EXPECT_EQ(r.left - origin.x, p.x);
        EXPECT_EQ(r.top - origin.y, p.y);
        if (p.grows) {
            EXPECT_GE(r.right - r.left, p.w);
            EXPECT_LE(r.right - origin.x, 801) << "a label runs off the window";
        } else {
            EXPECT_EQ(r.right - r.left, p.w);
            EXPECT_EQ(r.bottom - r.top, p.h);
        }
    }
}

// At another DPI (run.sh's second pass sets 144, 150 %, before wine
// starts) the window and every control scale with it.
TEST(TavilonWindowDpi, ScalesWithTheDisplaysDpi)
{
    const wchar_t* want = _wgetenv(L"TAVILON_TEST_DPI");
    if (!want)
        GTEST_SKIP() << "TAVILON_TEST_DPI is not set: tests/win/run.sh runs this with the display at 144 DPI";
    const int dpi = int(std::wcstol(want, nullptr, 10));
    TWindowDriver app;
    ASSERT_EQ(int(GetDpiForWindow(app.Form())), dpi);
    const auto scaled = [dpi](int v) { return MulDiv(v, dpi, 96); };
    RECT client{};
    GetClientRect(app.Form(), &client);
    EXPECT_EQ(client.right, scaled(801));
    EXPECT_EQ(client.bottom, scaled(657));
    POINT origin{0, 0};
    ClientToScreen(app.Form(), &origin);
    struct Place {
        int id, x, y, w, h;
    } const places[] = {
        {IdButton1, 368 + 144, 16 + 64, 73, 25},
        {IdVariables, 16, 8, 329, 241},
        {IdHexedit, 8, 280, 785, 329},
        {IdProbar, 8, 632, 785, 17},
    };
    for (const Place& p : places) {
        RECT r{};
        GetWindowRect(app.Control(p.id), &r);
        EXPECT_EQ(r.left - origin.x, scaled(p.x)) << p.id;
        EXPECT_EQ(r.top - origin.y, scaled(p.y)) << p.id;
        EXPECT_EQ(r.right - r.left, scaled(p.w)) << p.id;
        EXPECT_EQ(r.bottom - r.top, scaled(p.h)) << p.id;
    }
}

TEST_F(TavilonWindow, TextsCaptionAndColumns)
{
    wchar_t title[64] = {};
    GetWindowTextW(app_->Form(), title, 64);
    EXPECT_STREQ(title, L"Tavilon v1.3");
    const std::pair<int, const wchar_t*> texts[] = {
        {IdGroupBox1, L"Input settings"}, {IdGroupBox2, L"Working copy"}, {IdGroupBox3, L"Output settings"},
        {IdButton1, L"Process"}, {IdButton2, L"..."}, {IdButton3, L"Save"}, {IdButton4, L"..."},
        {IdButton5, L"Save temporary modified variable"}, {IdButton6, L"Add variable"},
        {IdLabel1, L"GDFS Backup File:"}, {IdLabel2, L"GDFS Backup File:"}, {IdLabel4, L"0x"}, {IdLabel5, L"0x"},
        {IdLabel6, L"Offset:"}, {IdLabel7, L"Length:"}, {IdLabel8, L"Selection:"},
        {IdEdit1, L""}, {IdEdit2, L""}, {IdEdit3, L""}, {IdEdit4, L""},
        // the empty view's first notification
        {IdLbloffset, L"0x00"}, {IdLbllen, L"0x00"}, {IdLblselection, L"0x00 - 0x00"},
    };
    for (const auto& [id, text] : texts)
        EXPECT_EQ(app_->Text(id), text) << "control " << id;

    HWND header = reinterpret_cast<HWND>(SendMessageW(app_->Control(IdVariables), LVM_GETHEADER, 0, 0));
    ASSERT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 5);
    const int widths[] = {100, 100, 100, 1, 1};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(SendMessageW(app_->Control(IdVariables), LVM_GETCOLUMNWIDTH, WPARAM(i), 0), widths[i]) << i;
}

// Tab walks the controls in the window's tab order; Ctrl+Tab leaves the hex
// view, where Tab switches panes.
TEST_F(TavilonWindow, TabWalksTheControlsInOrder)
{
    HWND hex = app_->Control(IdHexedit);
    ASSERT_EQ(app_->Focus(), hex);
    app_->Key(VK_TAB);
    EXPECT_EQ(app_->Focus(), hex) << "Tab in the hex view switches panes";
    app_->Key(VK_TAB, false, true);
    const int order[] = {IdVariables, IdButton1, IdEdit1, IdButton2, IdButton5, IdEdit2,
                         IdButton3,   IdButton4, IdEdit3, IdEdit4,   IdButton6};
    for (int id : order) {
        EXPECT_EQ(app_->Focus(), app_->Control(id)) << "expected control " << id;
        app_->Key(VK_TAB);
    }
    EXPECT_EQ(app_->Focus(), hex);
}

// ---- loading ----

TEST_F(TavilonWindow, LoadsTheExampleAndListsEachVariable)
{
    loadExample();
    std::wifstream in((testDir() + L"list.txt").c_str());
    std::vector<std::vector<std::wstring>> want;
    for (std::wstring b, u, s; in >> b >> u >> s;)
        want.push_back({b, u, s});
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(app_->RowCount(), int(want.size()));
    for (int row = 0; row < app_->RowCount(); ++row) {
        EXPECT_EQ(app_->Cell(row, 0), want[row][0]) << row;
        EXPECT_EQ(app_->Cell(row, 1), want[row][1]) << row;
        EXPECT_EQ(app_->Cell(row, 2), want[row][2]) << row;
        EXPECT_EQ(app_->Cell(row, 4), std::to_wstring(row)) << "record of row " << row;
    }
    EXPECT_EQ(app_->SelectedRow(), -1) << "a load selects nothing";
    EXPECT_EQ(SendMessageW(app_->Control(IdProbar), PBM_GETPOS, 0, 0), 0);
}

// A name in any script, and a path longer than 260 characters, load and
// save as any other.
TEST_F(TavilonWindow, LoadsAndSavesFilesOfAnyNameAndLength)
{
    std::wstring longDir = testDir();
    for (int i = 0; i < 3; ++i) {
        longDir += std::wstring(90, wchar_t(L'a' + i)) + L"\\";
        CreateDirectoryW((L"\\\\?\\" + longDir).c_str(), nullptr);
    }
    const std::wstring names[] = {
        testDir() + L"S\u00e4kerhetskopia \u0444\u0430\u0439\u043b \u5099\u4efd.gdfs",
        longDir + L"example.gdfs",
    };
    const std::wstring example = testDir() + L"example.gdfs";
    for (const std::wstring& name : names) {
        SCOPED_TRACE(narrow(name));
        ASSERT_TRUE(CopyFileW(example.c_str(), (L"\\\\?\\" + name).c_str(), FALSE));
        load(name);
        ASSERT_TRUE(WaitUntil([&] { return app_->RowCount() > 0; }));
        const std::wstring saved = name + L".saved";
        app_->TypeInto(IdEdit2, saved);
        app_->Click(app_->Control(IdButton3));
        EXPECT_TRUE(WaitUntil([&] { return exists(L"\\\\?\\" + saved); })) << "not saved";
        app_->Settle();
        EXPECT_TRUE(app_->OtherWindows().size() == 1) << "a box opened";
    }
}

// A missing file and a damaged one: the error box with the reason; a damaged
// file keeps the rows read before the damage.
TEST_F(TavilonWindow, MissingAndDamagedFilesSayWhy)
{
    struct Case {
        const wchar_t* file;
        const wchar_t* says;
        bool rows;
    } const cases[] = {
        {L"no-such-file.gdfs", L"no-such-file.gdfs", false},
        {L"damaged.gdfs", L"records", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file, c.file + wcslen(c.file)));
        loadExample(); // something to lose
        load(testDir() + c.file);
        const std::wstring text = takeBox();
        EXPECT_NE(text.find(c.says), std::wstring::npos) << narrow(text);
        if (c.rows)
            EXPECT_GT(app_->RowCount(), 0);
        else
            EXPECT_EQ(app_->RowCount(), 0);
        EXPECT_TRUE(app_->Running());
    }
}

// A file a save of the list could not write back whole: after the load, a
// warning says what a save leaves out, once.
TEST_F(TavilonWindow, LoadsThatASaveWouldCutSaySo)
{
    // A record: block 0x12, unit 0x0A3C (or another), its bytes.
    const auto record = [](std::vector<uint8_t>& f, int unit, std::vector<uint8_t> data) {
        AppendRecordHead(f, 0x12, unit & 0xFF, unit >> 8, int32_t(data.size()));
        f.insert(f.end(), data.begin(), data.end());
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const wchar_t* says;
        int rows;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> f;
        AppendInt32LE(f, 3);
        record(f, 0x0A3C, {1, 2, 3});
        record(f, 0x0A3D, {4});
        record(f, 0x0A3C, {9, 9}); // the same variable again, other bytes
        cases.push_back({"duplicate", f, L"1 duplicate with bytes of its own (0x12:0x0A3C at record 2)", 2});
    }
    {
        std::vector<uint8_t> f;
        AppendInt32LE(f, 1);
        record(f, 0x0A3C, std::vector<uint8_t>(8200, 7));
        cases.push_back({"over-long", f, L"8 bytes past 8192 in 1 over-long record", 1});
    }
    {
        std::vector<uint8_t> f;
        AppendInt32LE(f, 1);
        record(f, 0x0A3C, {1, 2, 3});
        f.insert(f.end(), {0xEE, 0xEE});
        cases.push_back({"trailing", f, L"2 bytes after the last record", 1});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = testDir() + L"loss.gdfs";
        {
            std::ofstream out(file.c_str(), std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
        }
        load(file);
        const std::wstring text = takeBox();
        EXPECT_NE(text.find(L"holds more than a save of this list writes back"), std::wstring::npos) << narrow(text);
        EXPECT_NE(text.find(c.says), std::wstring::npos) << narrow(text);
        EXPECT_EQ(app_->RowCount(), c.rows);
        app_->Settle();
        EXPECT_EQ(app_->OtherWindows().size(), 1u) << "more than one box";
    }
}

// ---- the hex view and the status line ----

TEST_F(TavilonWindow, SelectingRowsAndBytesFillsTheStatusLine)
{
    loadExample();
    const TEditRow e = editRow();
    selectRow(e.row);
    focusHexView();
    struct Step {
        WORD key;
        bool shift;
        const wchar_t *offset, *length, *selection;
    } const steps[] = {
        {VK_RIGHT, false, L"0x01", L"0x00", L"0x01 - 0x01"},
        {VK_RIGHT, false, L"0x02", L"0x00", L"0x02 - 0x02"},
        {VK_RIGHT, true, L"0x02", L"0x01", L"0x02 - 0x02"},
        {VK_RIGHT, true, L"0x02", L"0x02", L"0x02 - 0x03"},
        {VK_LEFT, false, L"0x03", L"0x00", L"0x03 - 0x03"},
        {VK_LEFT, true, L"0x02", L"0x01", L"0x02 - 0x02"},
    };
    for (const Step& s : steps) {
        app_->Key(s.key, s.shift);
        EXPECT_TRUE(WaitUntil([&] { return app_->Text(IdLblselection) == s.selection; }, 5000))
            << "selection reads " << narrow(app_->Text(IdLblselection));
        EXPECT_EQ(app_->Text(IdLbloffset), s.offset);
        EXPECT_EQ(app_->Text(IdLbllen), s.length);
    }
}

// Typed in insert mode, two digits insert a byte; in overwrite mode they
// replace one. Stored, then saved: the same bytes as the Linux gdfs writes.
TEST_F(TavilonWindow, TypedBytesAreStoredAndSavedAsGdfsWritesThem)
{
    struct Case {
        const wchar_t* name;
        bool overwrite;
        int sizeChange;
    } const cases[] = {{L"insert", false, 1}, {L"overwrite", true, 0}};
    const TEditRow e = editRow();
    const int size = std::wcstol(e.size.c_str(), nullptr, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        loadExample();
        selectRow(e.row);
        focusHexView();
        if (c.overwrite)
            app_->Key(VK_INSERT);
        app_->Type(L"41");
        app_->Key(VK_TAB); // the character pane: one character a byte
        app_->Type(L"z");
        const std::wstring out = testDir() + L"win-" + c.name + L".gdfs";
        storeAndSave(out);
        EXPECT_EQ(app_->Cell(e.row, 2), hex2(size + 2 * c.sizeChange));
        expectSameBytes(out, testDir() + c.name + L".gdfs");
    }
}

// Delete and Backspace remove bytes; the row's size follows once stored.
TEST_F(TavilonWindow, DeleteAndBackspaceRemoveBytes)
{
    loadExample();
    const TEditRow e = editRow();
    const int size = std::wcstol(e.size.c_str(), nullptr, 16);
    selectRow(e.row);
    focusHexView();
    app_->Key(VK_DELETE);
    app_->Key(VK_RIGHT);
    app_->Key(VK_BACK);
    app_->Click(app_->Control(IdButton5));
    EXPECT_TRUE(WaitUntil([&] { return app_->Cell(e.row, 2) == hex2(size - 2); }))
        << narrow(app_->Cell(e.row, 2));
}

// Dragging over bytes selects them, as Shift does.
TEST_F(TavilonWindow, DraggingSelectsBytes)
{
    loadExample();
    selectRow(editRow().row);
    HWND hex = app_->Control(IdHexedit);
    // The hex pane's first line: its first cells lie right of the offsets.
    app_->Drag(hex, POINT{120, 30}, POINT{200, 30});
    EXPECT_TRUE(WaitUntil([&] { return app_->Text(IdLbllen) != L"0x00"; }, 5000));
    EXPECT_NE(app_->Text(IdLblselection).find(L" - 0x"), std::wstring::npos);
}

// ---- adding a variable ----

TEST_F(TavilonWindow, AddsAVariableAndSavesItAsGdfsAddDoes)
{
    loadExample();
    const int before = app_->RowCount();
    app_->TypeInto(IdEdit3, L"12");
    app_->TypeInto(IdEdit4, L"0A3C");
    app_->Click(app_->Control(IdButton6));
    ASSERT_TRUE(WaitUntil([&] { return app_->RowCount() == before + 1; }));
    const int row = app_->SelectedRow();
    ASSERT_GE(row, 0);
    EXPECT_EQ(app_->Cell(row, 0), L"0x12");
    EXPECT_EQ(app_->Cell(row, 1), L"0x0A3C");
    EXPECT_EQ(app_->Cell(row, 2), L"0x00");
    focusHexView();
    app_->Type(L"AABBCC");
    const std::wstring out = testDir() + L"win-add.gdfs";
    storeAndSave(out);
    EXPECT_EQ(app_->Cell(row, 2), L"0x03");
    expectSameBytes(out, testDir() + L"add.gdfs");
}

// A block and unit already listed adds no row and selects the row where it
// would have gone.
TEST_F(TavilonWindow, AddingAListedVariableSelectsItsPlace)
{
    loadExample();
    const TEditRow e = editRow();
    const int before = app_->RowCount();
    app_->TypeInto(IdEdit3, e.block.substr(2));
    app_->TypeInto(IdEdit4, e.unit.substr(2));
    app_->Click(app_->Control(IdButton6));
    ASSERT_TRUE(WaitUntil([&] { return app_->SelectedRow() >= 0; }));
    EXPECT_EQ(app_->RowCount(), before);
}

// Not hexadecimal, or a unit too short: the plain box, and no row.
TEST_F(TavilonWindow, BadBlockOrUnitSaysGrowUp)
{
    loadExample();
    const int before = app_->RowCount();
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"", L"0A3C"}, {L"zz", L"0A3C"}, {L"12", L"AB"}, {L"12", L"0A3G"}, {L"-1", L"0A3C"},
    };
    for (const auto& [block, unit] : cases) {
        SCOPED_TRACE(std::string(block, block + wcslen(block)) + " " + std::string(unit, unit + wcslen(unit)));
        app_->TypeInto(IdEdit3, block);
        app_->TypeInto(IdEdit4, unit);
        app_->Click(app_->Control(IdButton6));
        EXPECT_EQ(takeBox(), L"Grow up...\r\n...enter correct values.");
        EXPECT_EQ(app_->RowCount(), before);
    }
}

// ---- the file choosers ----

// Cancelled, either chooser leaves its box as it was; Enter on a focused
// "..." opens it.
TEST_F(TavilonWindow, CancellingAChooserChangesNothing)
{
    struct Case {
        int button, edit;
        int tabs; // from the box to its "..."
        const wchar_t* title;
    } const cases[] = {
        {IdButton2, IdEdit1, 1, L"Select your GDFS Input"},
        {IdButton4, IdEdit2, 2, L"Select your GDFS Output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.title, c.title + wcslen(c.title)));
        app_->TypeInto(c.edit, L"kept.gdfs");
        for (int i = 0; i < c.tabs; ++i)
            app_->Key(VK_TAB);
        ASSERT_EQ(app_->Focus(), app_->Control(c.button));
        app_->Key(VK_RETURN);
        HWND dlg = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (dlg = app_->FindDialog(c.title)) != nullptr; }));
        SetForegroundWindow(dlg);
        app_->Key(VK_ESCAPE);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(dlg); }));
        EXPECT_EQ(app_->Text(c.edit), L"kept.gdfs");
    }
}

// ---- the key space ----

// Every block and unit once, each with one byte: the most rows a backup
// lists. The list is virtual, so all of them load and the last one shows.
TEST_F(TavilonWindow, TheWholeKeySpaceLoads)
{
    constexpr int32_t keys = 1 << 24;
    const std::wstring file = testDir() + L"keyspace.gdfs";
    {
        std::vector<uint8_t> bytes(4 + std::size_t(keys) * 8);
        PutInt32LE(bytes.data(), keys);
        uint8_t* p = bytes.data() + 4;
        for (int32_t k = 0; k < keys; ++k, p += 8) {
            PutRecordHead(p, k >> 16, k & 0xFF, (k >> 8) & 0xFF, 1);
            p[7] = uint8_t(k);
        }
        std::ofstream out(file.c_str(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    load(file);
    ASSERT_TRUE(WaitUntil([&] { return app_->RowCount() == keys; }, 300000)) << app_->RowCount() << " rows";
    DeleteFileW(file.c_str());
    selectRow(keys - 1);
    EXPECT_EQ(app_->Cell(keys - 1, 0), L"0xFF");
    EXPECT_EQ(app_->Cell(keys - 1, 1), L"0xFFFF");
    EXPECT_EQ(app_->Cell(keys - 1, 2), L"0x01");
    EXPECT_EQ(app_->Cell(keys - 1, 4), std::to_wstring(keys - 1));
    EXPECT_EQ(SendMessageW(app_->Control(IdProbar), PBM_GETPOS, 0, 0), 0);
}

// ---- accessibility ----

std::wstring accName(HWND hwnd, IAccessible** keep = nullptr)
{
    IAccessible* acc = nullptr;
    const HRESULT hr =
        AccessibleObjectFromWindow(hwnd, DWORD(OBJID_CLIENT), kIIDAccessible, reinterpret_cast<void**>(&acc));
    if (FAILED(hr)) {
        wchar_t text[64];
        swprintf(text, 64, L"(no object: 0x%08lX)", static_cast<unsigned long>(hr));
        return text;
    }
    VARIANT self;
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    std::wstring s = SUCCEEDED(acc->get_accName(self, &name)) && name ? name : L"";
    SysFreeString(name);
    if (keep)
        *keep = acc;
    else
        acc->Release();
    return s;
}

// Every control's name as a screen reader hears it, the Linux window's names.
TEST_F(TavilonWindow, EveryControlHasItsAccessibleName)
{
    const std::pair<int, const wchar_t*> names[] = {
        {IdVariables, L"Variables"}, {IdHexedit, L"Variable bytes"},
        {IdEdit1, L"Input backup file"}, {IdEdit2, L"Output backup file"},
        {IdButton2, L"Choose input file"}, {IdButton4, L"Choose output file"},
        {IdEdit3, L"Block, hexadecimal"}, {IdEdit4, L"Unit, hexadecimal"},
        {IdProbar, L"Loading"}, {IdButton1, L"Process"}, {IdButton3, L"Save"},
        {IdButton5, L"Save temporary modified variable"}, {IdButton6, L"Add variable"},
        {IdLbloffset, L"Offset 0x00"}, {IdLbllen, L"Length 0x00"}, {IdLblselection, L"Selection 0x00 - 0x00"},
    };
    CoInitialize(nullptr);
    for (const auto& [id, name] : names)
        EXPECT_EQ(accName(app_->Control(id)), name) << "control " << id;
    CoUninitialize();
}

// The hex view: its name, an editable text's role, and the byte at the caret
// with its offset as its value.
TEST_F(TavilonWindow, HexViewSaysWhereTheCaretIs)
{
    CoInitialize(nullptr);
    loadExample();
    selectRow(editRow().row);
    focusHexView();
    app_->Type(L"41");
    app_->Key(VK_LEFT);
    IAccessible* acc = nullptr;
    ASSERT_EQ(accName(app_->Control(IdHexedit), &acc), L"Variable bytes");
    VARIANT self;
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    VARIANT role;
    VariantInit(&role);
    ASSERT_EQ(acc->get_accRole(self, &role), S_OK);
    EXPECT_EQ(role.lVal, ROLE_SYSTEM_TEXT);
    BSTR value = nullptr;
    ASSERT_EQ(acc->get_accValue(self, &value), S_OK);
    EXPECT_STREQ(value, L"0x41 at offset 0x00");
    SysFreeString(value);
    VARIANT state;
    VariantInit(&state);
    acc->get_accState(self, &state);
    EXPECT_TRUE(state.lVal & STATE_SYSTEM_FOCUSED);
    acc->Release();
    CoUninitialize();
}

} // namespace
