// The hex view driven through real key and mouse events, headless.
#include "TMPHexEditor.h"

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// End may lie below start: a backward selection of 0x10..0x1F reads {0x1F, 0x10, 0x10}.
struct Sel {
    qint64 start;
    qint64 end;
    qint64 count;
    bool operator==(const Sel&) const = default;
};

// Google Test prints Sel through this in failure messages, in hex to match the tables.
void PrintTo(const Sel& s, std::ostream* os)
{
    *os << std::hex << "{start 0x" << s.start << ", end 0x" << s.end << ", count 0x" << s.count << "}";
}

Sel selOf(const TMPHexEditor& w) { return {w.SelStart(), w.SelEnd(), w.SelCount()}; }

// One keystroke: either text to type or a key with modifiers.
struct Key {
    Qt::Key key = Qt::Key_unknown;
    Qt::KeyboardModifiers mods = Qt::NoModifier;
    // When text is set press() types it and ignores key and mods.
    const char* text = nullptr;
};
Key K(Qt::Key k) { return {k, Qt::NoModifier, nullptr}; }
Key Shift(Qt::Key k) { return {k, Qt::ShiftModifier, nullptr}; }
Key Ctrl(Qt::Key k, Qt::KeyboardModifiers more = Qt::NoModifier) { return {k, Qt::ControlModifier | more, nullptr}; }
Key T(const char* text) { return {Qt::Key_unknown, Qt::NoModifier, text}; }
std::vector<Key> Repeat(Key k, int n) { return std::vector<Key>(size_t(n), k); }
// Takes a by value and appends b, leaving the caller's vector untouched.
std::vector<Key> Join(std::vector<Key> a, const std::vector<Key>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray out;
    // Each value is narrowed to char, so 0xA0 is stored as the byte 0xA0.
    for (int v : values)
        out.append(char(v));
    return out;
}

const QByteArray kFour = Bytes({0xA0, 0xA1, 0xA2, 0xA3});

class HexEditorTest : public ::testing::Test {
protected:
    // Settling before connecting keeps the first-show notification (see HexEditorStartup) out of
    // senders and reported.
    void SetUp() override
    {
        w.resize(785, 329);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        w.activateWindow();
        w.setFocus();
        settle();
        QObject::connect(&w, &TMPHexEditor::OnSelectionChanged, [this](TMPHexEditor* sender) {
            senders.push_back(sender);
            reported.push_back(selOf(*sender));
        });
    }

    // Lets queued notifications arrive.
    static void settle()
    {
        // A second pass delivers notifications posted while the first pass ran.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    void load(const QByteArray& d)
    {
        // Size is set first because SetBytes writes only within the current size; forget() then
        // drops the load's own notification.
        w.setDataSize(d.size());
        w.SetBytes(0, reinterpret_cast<const quint8*>(d.constData()), d.size());
        settle();
        forget();
    }

    void loadPattern(qint64 n)
    {
        QByteArray d(n, Qt::Uninitialized);
        // Byte i holds the low eight bits of its offset, e.g. offset 0x123 holds 0x23.
        for (qint64 i = 0; i < n; ++i)
            d[i] = char(i & 0xFF);
        load(d);
    }

    void forget()
    {
        senders.clear();
        reported.clear();
    }

    void press(const std::vector<Key>& keys)
    {
        for (const Key& k : keys) {
            if (k.text)
                QTest::keyClicks(&w, QString::fromLatin1(k.text));
            else
                QTest::keyClick(&w, k.key, k.mods);
        }
    }

    // Centre of byte index's cell in viewport coordinates, in the hex pane or the character pane.
    QPoint at(qint64 index, bool charPane = false) const { return w.ByteRect(index, charPane).center(); }

    void drag(qint64 from, const std::vector<qint64>& via, bool charPane = false)
    {
        QWidget* vp = w.viewport();
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, at(from, charPane));
        for (qint64 i : via)
            QTest::mouseMove(vp, at(i, charPane));
        // With no via points the press and release fall on the same byte, a plain click.
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, at(via.empty() ? from : via.back(), charPane));
    }

    TMPHexEditor w;
    // senders and reported grow together, one entry per notification, holding the sender and its
    // selection at the time.
    std::vector<TMPHexEditor*> senders;
    std::vector<Sel> reported;
};

// ---- notification timing ----

TEST(HexEditorStartup, FirstShowReportsTheEmptyViewOnceFromTheEventLoop)
{
    // Not a fixture test: the fixture already settles the first show, and here that very
    // notification is under test.
    TMPHexEditor w;
    QSignalSpy spy(&w, &TMPHexEditor::OnSelectionChanged);
    w.show();
    // The spy must still be empty when show() returns; the report arrives only once events are
    // processed.
    EXPECT_EQ(spy.count(), 0) << "raised inside show()";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QCoreApplication::processEvents();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<TMPHexEditor*>(), &w);
    // Empty view reports start, end and count all 0.
    EXPECT_EQ(selOf(w), (Sel{0, 0, 0}));
    w.hide();
    w.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1) << "only the first show reports";
}

TEST_F(HexEditorTest, NotificationComesAfterTheCallWithTheFinalState)
{
    loadPattern(64);
    // SetByte, a cursor move and a selection change, none of which notifies before the event loop
    // runs.
    w.SetByte(3, 0x55);
    QTest::keyClick(&w, Qt::Key_Right);
    QTest::keyClick(&w, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_TRUE(reported.empty()) << "raised inside the call";
    settle();
    ASSERT_EQ(reported.size(), 1u) << "three changes in a row give one notification";
    EXPECT_EQ(senders[0], &w);
    // Final state: cursor moved to byte 1, then Shift+Right selected byte 1 alone, so start and
    // end are both 1.
    EXPECT_EQ(reported[0], (Sel{1, 1, 1}));
    settle();
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(HexEditorTest, LoadingLikeTheWindowRaisesOneNotificationAndEmptyingNone)
{
    // The window sizes to 0, then to n, then sets every byte.
    w.setDataSize(0);
    // One notification follows sizing and 300 SetByte calls; emptying the view, even twice, gives
    // none.
    w.setDataSize(300);
    for (int i = 0; i < 300; ++i)
        w.SetByte(i, quint8(i));
    settle();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], (Sel{0, 0, 0}));
    forget();
    w.setDataSize(0);
    w.setDataSize(0);
    settle();
    EXPECT_TRUE(reported.empty());
}

struct NotifyCase {
    const char* name;
    std::function<void(TMPHexEditor&)> act;
    // Expected number of notifications after settling, and SelStart once the action is done.
    size_t notifications;
    qint64 selStartAfter;
};

void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

class NotifyTable : public HexEditorTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyTable, RaisesExactlyWhenTheCursorSelectionOrDataChange)
{
    loadPattern(4096);
    // Every case starts with the cursor at 0x10 in 4096 pattern bytes, with the setup's
    // notification already forgotten.
    w.SetCursorPos(0x10);
    settle();
    forget();
    GetParam().act(w);
    settle();
    EXPECT_EQ(reported.size(), GetParam().notifications);
    EXPECT_EQ(w.SelStart(), GetParam().selStartAfter);
}

// Growing, shrinking, scrolling, and switching mode or pane are silent; cursor moves, selections,
// clicks on another byte and data edits raise exactly one, however many steps they take.
const NotifyCase kNotifyCases[] = {
    {"GrowDataSize", [](TMPHexEditor& w) { w.setDataSize(8192); }, 0, 0x10},
    {"ShrinkDataSizeBelowCursor", [](TMPHexEditor& w) { w.setDataSize(8); }, 0, 8},
    {"EmptyView", [](TMPHexEditor& w) { w.setDataSize(0); }, 0, 0},
    {"ScrollBar", [](TMPHexEditor& w) { w.verticalScrollBar()->setValue(100); }, 0, 0x10},
    {"MouseWheel",
     [](TMPHexEditor& w) {
         // One notch downward (delta -120); the ASSERT makes sure the view really scrolled, so the
         // 0 count is not met by doing nothing.
         const QPointF p(50, 50);
         QWheelEvent ev(p, w.viewport()->mapToGlobal(p), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
         QApplication::sendEvent(w.viewport(), &ev);
         ASSERT_GT(w.verticalScrollBar()->value(), 0);
     },
     0, 0x10},
    {"InsertKeyTogglesModeOnly", [](TMPHexEditor& w) { QTest::keyClick(&w, Qt::Key_Insert); }, 0, 0x10},
    {"TabSwitchesPaneOnly", [](TMPHexEditor& w) { QTest::keyClick(&w, Qt::Key_Tab); }, 0, 0x10},
    {"SetByte", [](TMPHexEditor& w) { w.SetByte(0x200, 0x00); }, 1, 0x10},
    {"ArrowKey", [](TMPHexEditor& w) { QTest::keyClick(&w, Qt::Key_Down); }, 1, 0x20},
    {"ManyArrowKeys",
     [](TMPHexEditor& w) {
         // Five Right presses from 0x10 end at 0x15 yet give one notification.
         for (int i = 0; i < 5; ++i)
             QTest::keyClick(&w, Qt::Key_Right);
     },
     1, 0x15},
    {"ShiftArrowSelects", [](TMPHexEditor& w) { QTest::keyClick(&w, Qt::Key_Left, Qt::ShiftModifier); }, 1, 0x0F},
    {"ClickElsewhere",
     [](TMPHexEditor& w) { QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, w.ByteRect(0x25, false).center()); },
     1, 0x25},
    {"ClickOnTheCursor",
     [](TMPHexEditor& w) { QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, w.ByteRect(0x10, false).center()); },
     0, 0x10},
    {"TypeHexDigit", [](TMPHexEditor& w) { QTest::keyClick(&w, Qt::Key_7); }, 1, 0x10},
    {"DeleteKey", [](TMPHexEditor& w) { QTest::keyClick(&w, Qt::Key_Delete); }, 1, 0x10},
    {"PageDownThenUp",
     [](TMPHexEditor& w) {
         // PageDown then PageUp returns to 0x10, yet the intermediate move still counts once.
         QTest::keyClick(&w, Qt::Key_PageDown);
         QTest::keyClick(&w, Qt::Key_PageUp);
     },
     1, 0x10},
    {"CursorMoveThenSizeChange",
     [](TMPHexEditor& w) {
         // Right moves to 0x11, then shrinking to 4 clamps the cursor to 4; both settle into one
         // notification.
         QTest::keyClick(&w, Qt::Key_Right);
         w.setDataSize(4);
     },
     1, 4},
};

INSTANTIATE_TEST_SUITE_P(Actions, NotifyTable, ::testing::ValuesIn(kNotifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HexEditorTest, KeysInAnEmptyViewRaiseNothing)
{
    // With no data every key and the click leave the size at 0 and nothing is reported.
    press({K(Qt::Key_Right), K(Qt::Key_Down), K(Qt::Key_End), Shift(Qt::Key_Left), K(Qt::Key_Delete),
           K(Qt::Key_Backspace)});
    QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, QPoint(300, 100));
    settle();
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(w.DataSize(), 0);
}

// ---- offsets ----

struct OffsetCase {
    const char* name;
    qint64 size;
    QString format;
    qint64 lines;
    QString firstLine;
    QString lastLine;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class OffsetTable : public HexEditorTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(OffsetTable, LinesAndTheirOffsetText)
{
    // LineCount is size/16 + 1 in every row, e.g. 100 bytes give 6 + 1 = 7 lines; 16 bytes give 2,
    // the second holding only the end position at 0x10.
    const OffsetCase& c = GetParam();
    w.setOffsetFormat(c.format);
    w.setDataSize(c.size);
    EXPECT_EQ(w.LineCount(), c.lines);
    EXPECT_EQ(w.OffsetText(0), c.firstLine);
    // Last line starts at (lines - 1) * BytesPerRow, e.g. 6 * 16 = 0x60 for 100 bytes.
    EXPECT_EQ(w.OffsetText((c.lines - 1) * w.BytesPerRow()), c.lastLine);
}

// Where padding applies, the first offset is padded to the width of the last, e.g. 8192 bytes show
// "0x0000" for a last line at "0x2000".
const OffsetCase kOffsetCases[] = {
    {"Empty", 0, "-!10:0x|", 1, "0x0", "0x0"},
    {"HundredBytes", 100, "-!10:0x|", 7, "0x00", "0x60"},
    {"OneFullLine", 16, "-!10:0x|", 2, "0x00", "0x10"},
    {"MaxVariable", 8192, "-!10:0x|", 513, "0x0000", "0x2000"},
    {"SixteenMegabytes", 16 << 20, "-!10:0x|", (16 << 20) / 16 + 1, "0x0000000", "0x1000000"},
    {"UpperCaseDigits", 0xAF0, "-!10:0x|", 0xB0, "0x000", "0xAF0"},
    {"FixedWidthSuffix", 100, "6!10:|h", 7, "000000h", "000060h"},
    {"DecimalRadix", 100, "-!A:|", 7, "00", "96"},
    {"NoPadding", 100, "10:$|", 7, "$0", "$60"},
};

INSTANTIATE_TEST_SUITE_P(Formats, OffsetTable, ::testing::ValuesIn(kOffsetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- editing ----

struct EditCase {
    const char* name;
    bool overwrite;
    qint64 cursor;
    std::vector<Key> keys;
    QByteArray after;
    qint64 cursorAfter;
    QList<qint64> changed;
    // Also used for the notification count: quiet cases expect none, the others exactly one.
    bool quiet = false;   // nothing changes, so nothing is reported
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class EditTable : public HexEditorTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditTable, KeysChangeTheBytes)
{
    const EditCase& c = GetParam();
    load(kFour);
    // Overwrite is the inverse of insert mode; each case starts from the four bytes A0..A3 with no
    // marks.
    w.setInsertMode(!c.overwrite);
    w.SetCursorPos(c.cursor);
    settle();
    forget();
    press(c.keys);
    EXPECT_EQ(w.Data().toHex(' '), c.after.toHex(' '));
    EXPECT_EQ(w.DataSize(), c.after.size());
    EXPECT_EQ(w.SelStart(), c.cursorAfter);
    EXPECT_EQ(w.SelCount(), 0);
    EXPECT_EQ(w.ChangedBytes(), c.changed);
    settle();
    EXPECT_EQ(reported.size(), c.quiet ? 0u : 1u);
}

// In insert mode nothing is marked, so every insert-mode row expects an empty changed list.
const EditCase kEditCases[] = {
    // Insert mode: two digits make one new byte.
    {"InsertTwoDigitsAtStart", false, 0, {T("41")}, Bytes({0x41, 0xA0, 0xA1, 0xA2, 0xA3}), 1, {}},
    {"InsertTwoDigitsAtEnd", false, 4, {T("41")}, Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0x41}), 5, {}},
    {"InsertOneDigitMakesHighHalf", false, 1, {T("4")}, Bytes({0xA0, 0x40, 0xA1, 0xA2, 0xA3}), 1, {}},
    {"InsertFourDigitsLowerCase", false, 2, {T("4fFf")}, Bytes({0xA0, 0xA1, 0x4F, 0xFF, 0xA2, 0xA3}), 4, {}},
    {"RightAfterOneDigitEndsTheByte", false, 0, {T("4"), K(Qt::Key_Right), T("5")},
     Bytes({0x40, 0x50, 0xA0, 0xA1, 0xA2, 0xA3}), 1, {}},
    {"NonHexIgnoredInHexPane", false, 1, {T("gz -")}, kFour, 1, {}, true},
    {"CharPaneInsertsCharacters", false, 1, {K(Qt::Key_Tab), T("Ab")}, Bytes({0xA0, 0x41, 0x62, 0xA1, 0xA2, 0xA3}),
     3, {}},
    {"BackspaceDropsHalfTypedByte", false, 2, {T("4"), K(Qt::Key_Backspace)}, kFour, 2, {}},
    {"TypingReplacesSelection", false, 1, {Shift(Qt::Key_Right), Shift(Qt::Key_Right), T("77")},
     Bytes({0xA0, 0x77, 0xA3}), 2, {}},
    // Deleting.
    {"DeleteAtCursor", false, 1, {K(Qt::Key_Delete)}, Bytes({0xA0, 0xA2, 0xA3}), 1, {}},
    {"DeleteAtEndDoesNothing", false, 4, {K(Qt::Key_Delete)}, kFour, 4, {}, true},
    {"BackspaceBeforeCursor", false, 1, {K(Qt::Key_Backspace)}, Bytes({0xA1, 0xA2, 0xA3}), 0, {}},
    {"BackspaceAtStartDoesNothing", false, 0, {K(Qt::Key_Backspace)}, kFour, 0, {}, true},
    {"DeleteForwardSelection", false, 1, {Shift(Qt::Key_Right), Shift(Qt::Key_Right), K(Qt::Key_Delete)},
     Bytes({0xA0, 0xA3}), 1, {}},
    {"BackspaceBackwardSelection", false, 3, {Shift(Qt::Key_Left), Shift(Qt::Key_Left), K(Qt::Key_Backspace)},
     Bytes({0xA0, 0xA3}), 1, {}},
    {"DeleteEverything", false, 0, {Ctrl(Qt::Key_End, Qt::ShiftModifier), K(Qt::Key_Delete)}, QByteArray(), 0, {}},
    // Overwrite mode: bytes are replaced and marked.
    {"OverwriteTwoDigits", true, 1, {T("41")}, Bytes({0xA0, 0x41, 0xA2, 0xA3}), 2, {1}},
    {"OverwriteOneDigitKeepsLowHalf", true, 1, {T("4")}, Bytes({0xA0, 0x41, 0xA2, 0xA3}), 1, {1}},
    {"OverwriteRunsOnAndAppends", true, 3, {T("123")}, Bytes({0xA0, 0xA1, 0xA2, 0x12, 0x30}), 4, {3, 4}},
    {"OverwriteInCharPane", true, 2, {K(Qt::Key_Tab), T("Z")}, Bytes({0xA0, 0xA1, 0x5A, 0xA3}), 3, {2}},
    {"OverwriteStartsAtSelection", true, 3, {Shift(Qt::Key_Left), Shift(Qt::Key_Left), T("00")},
     Bytes({0xA0, 0x00, 0xA2, 0xA3}), 2, {1}},
    {"InsertKeySwitchesToOverwrite", false, 0, {K(Qt::Key_Insert), T("5")}, Bytes({0x50, 0xA1, 0xA2, 0xA3}), 0, {0}},
    {"InsertKeySwitchesBack", true, 0, {K(Qt::Key_Insert), T("5")}, Bytes({0x50, 0xA0, 0xA1, 0xA2, 0xA3}), 0, {}},
    {"DeleteShiftsTheMarks", true, 0, {T("00"), K(Qt::Key_Right), T("00"), K(Qt::Key_Home), K(Qt::Key_Delete)},
     Bytes({0xA1, 0x00, 0xA3}), 0, {1}},
};

INSTANTIATE_TEST_SUITE_P(Keys, EditTable, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HexEditorTest, ProgramCallsKeepOrLeaveTheMarks)
{
    // Typing "55" in overwrite mode gives byte 1 a mark, which the program calls below must keep.
    load(kFour);
    w.setInsertMode(false);
    w.SetCursorPos(1);
    press({T("55")});
    ASSERT_EQ(w.ChangedBytes(), QList<qint64>{1});

    w.SetByte(2, 0x99);
    w.SetByte(1, 0x66);
    EXPECT_EQ(w.ByteAt(2), 0x99);
    EXPECT_EQ(w.ChangedBytes(), QList<qint64>{1}) << "SetByte neither marks nor clears";

    // Growing pads with zero bytes and keeps marks; shrinking to 1 drops the mark at 1.
    w.setDataSize(8);
    EXPECT_EQ(w.Data(), Bytes({0xA0, 0x66, 0x99, 0xA3, 0, 0, 0, 0}));
    EXPECT_EQ(w.ChangedBytes(), QList<qint64>{1});
    w.setDataSize(1);
    EXPECT_TRUE(w.ChangedBytes().isEmpty());
    w.setDataSize(0);
    w.setDataSize(4);
    EXPECT_EQ(w.Data(), QByteArray(4, '\0'));

    EXPECT_THROW(w.ByteAt(4), std::out_of_range);
    EXPECT_THROW(w.SetByte(-1, 0), std::out_of_range);
    quint8 buf[8];
    // Four bytes from offset 1 would reach offset 4, past the size of 4.
    EXPECT_THROW(w.GetBytes(1, buf, 4), std::out_of_range);
    w.GetBytes(0, buf, 4);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buf), 4), QByteArray(4, '\0'));
}

TEST_F(HexEditorTest, ChangedBytesAreDrawnInTheChangedColours)
{
    load(kFour);
    w.setInsertMode(false);
    w.SetCursorPos(1);
    // End moves the cursor off byte 1 before the view is captured.
    press({T("55"), K(Qt::Key_End)});
    QImage img(w.viewport()->size(), QImage::Format_RGB32);
    w.viewport()->render(&img);
    const TMPHexEditorColors& c = w.Colors();
    const auto bg = [&](qint64 i, bool charPane) {
        const QRect r = w.ByteRect(i, charPane);
        // One pixel in from the cell's corner, inside the cell's background.
        return QColor(img.pixel(r.left() + 1, r.top() + 1));
    };
    EXPECT_EQ(bg(1, false), c.ChangedBackground);
    EXPECT_EQ(bg(1, true), c.ChangedBackground);
    EXPECT_EQ(bg(2, false), c.Background);
    EXPECT_EQ(bg(0, true), c.Background);

    // Some pixel of the changed byte's digits is in the changed text colour.
    const QRect r = w.ByteRect(1, false);
    bool found = false;
    for (int y = r.top(); y <= r.bottom() && !found; ++y)
        for (int x = r.left(); x <= r.right() && !found; ++x)
            found = QColor(img.pixel(x, y)) == c.ChangedText;
    EXPECT_TRUE(found);
}

// ---- selection ----

struct KeySelCase {
    const char* name;
    qint64 cursor;
    std::vector<Key> keys;
    Sel expected;
};

void PrintTo(const KeySelCase& c, std::ostream* os) { *os << c.name; }

class KeySelectionTable : public HexEditorTest, public ::testing::WithParamInterface<KeySelCase> {};

TEST_P(KeySelectionTable, StartEndAndLength)
{
    const KeySelCase& c = GetParam();
    // 0x40 pattern bytes give four full lines and the end position 0x40 on a fifth.
    loadPattern(0x40);
    w.SetCursorPos(c.cursor);
    settle();
    forget();
    press(c.keys);
    EXPECT_EQ(selOf(w), c.expected);
    settle();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], c.expected);
}

// For backward selections the start is the byte before the anchor cursor, e.g. ShiftHome from 0x15
// gives 0x14 down to 0x10, five bytes.
const KeySelCase kKeySelCases[] = {
    {"CursorOnly", 0x19, {K(Qt::Key_Right)}, {0x1A, 0x1A, 0}},
    {"ForwardByRight", 0x10, Repeat(Shift(Qt::Key_Right), 16), {0x10, 0x1F, 0x10}},
    {"BackwardByLeft", 0x20, Repeat(Shift(Qt::Key_Left), 16), {0x1F, 0x10, 0x10}},
    {"ForwardByDown", 0x10, {Shift(Qt::Key_Down)}, {0x10, 0x1F, 0x10}},
    {"BackwardByUp", 0x20, {Shift(Qt::Key_Up)}, {0x1F, 0x10, 0x10}},
    {"ShrinkBackAcrossTheAnchor", 0x10, Join(Repeat(Shift(Qt::Key_Right), 2), Repeat(Shift(Qt::Key_Left), 3)),
     {0x0F, 0x0F, 1}},
    {"PlainMoveDropsSelection", 0x10, Join(Repeat(Shift(Qt::Key_Right), 3), {K(Qt::Key_Right)}), {0x14, 0x14, 0}},
    {"ShiftHome", 0x15, {Shift(Qt::Key_Home)}, {0x14, 0x10, 5}},
    {"ShiftEndStopsOnLastByteOfLine", 0x10, {Shift(Qt::Key_End)}, {0x10, 0x1E, 0x0F}},
    {"ShiftCtrlEndToDataEnd", 0x3E, {Ctrl(Qt::Key_End, Qt::ShiftModifier)}, {0x3E, 0x3F, 2}},
    {"CtrlHomeFromEnd", 0x40, {Ctrl(Qt::Key_Home)}, {0, 0, 0}},
    {"DownStopsAtDataEnd", 0x38, {K(Qt::Key_Down)}, {0x40, 0x40, 0}},
    {"ShiftPageDownToEnd", 0x30, {Shift(Qt::Key_PageDown)}, {0x30, 0x3F, 0x10}},
};

INSTANTIATE_TEST_SUITE_P(Keys, KeySelectionTable, ::testing::ValuesIn(kKeySelCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DragCase {
    const char* name;
    bool charPane;
    qint64 from;
    std::vector<qint64> via;
    Sel expected;
};

void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class DragTable : public HexEditorTest, public ::testing::WithParamInterface<DragCase> {};

TEST_P(DragTable, StartEndAndLength)
{
    const DragCase& c = GetParam();
    loadPattern(0x40);
    drag(c.from, c.via, c.charPane);
    EXPECT_EQ(selOf(w), c.expected);
    EXPECT_EQ(w.CharPaneActive(), c.charPane);
    settle();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], c.expected);
}

const DragCase kDragCases[] = {
    {"ClickPlacesCursor", false, 0x1A, {}, {0x1A, 0x1A, 0}},
    {"Forward", false, 0x10, {0x14, 0x1F}, {0x10, 0x1F, 0x10}},
    {"Backward", false, 0x1F, {0x1A, 0x10}, {0x1F, 0x10, 0x10}},
    {"ForwardInCharPane", true, 0x10, {0x1F}, {0x10, 0x1F, 0x10}},
    {"BackwardInCharPane", true, 0x1F, {0x10}, {0x1F, 0x10, 0x10}},
    {"OvershootAndComeBack", false, 0x10, {0x30, 0x18}, {0x10, 0x18, 9}},
    {"CrossThePressedByte", false, 0x10, {0x18, 0x08}, {0x10, 0x08, 9}},
    {"BackOntoThePressedByte", false, 0x10, {0x11, 0x10}, {0x10, 0x10, 1}},
    {"FromAfterTheLastByte", false, 0x40, {0x3C}, {0x3F, 0x3C, 4}},
};

INSTANTIATE_TEST_SUITE_P(Mouse, DragTable, ::testing::ValuesIn(kDragCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HexEditorTest, ShiftClickExtendsFromTheCursor)
{
    loadPattern(0x40);
    QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, at(0x20));
    QTest::mouseClick(w.viewport(), Qt::LeftButton, Qt::ShiftModifier, at(0x12));
    // Extending backward from cursor 0x20 anchors at 0x1F: 0x1F down to 0x12 is 0x0E bytes.
    EXPECT_EQ(selOf(w), (Sel{0x1F, 0x12, 0x0E}));
}

// ---- layout and scrolling ----

TEST_F(HexEditorTest, SixteenBytesPerRowFitTheWindowsWidth)
{
    loadPattern(8192);
    EXPECT_TRUE(w.verticalScrollBar()->isVisible());
    EXPECT_FALSE(w.horizontalScrollBar()->isVisible());
    const QRect lastChar = w.ByteRect(15, true);
    EXPECT_LE(lastChar.right(), w.viewport()->width());
    EXPECT_LT(w.ByteRect(15, false).right(), w.ByteRect(0, true).left());
    // Byte 1's cell must begin more than one cell width right of byte 0's left edge.
    EXPECT_LT(w.ByteRect(0, false).left(), w.ByteRect(1, false).left() - w.ByteRect(0, false).width())
        << "no gap between bytes";
}

TEST_F(HexEditorTest, CursorMovesKeepItInView)
{
    loadPattern(16 << 20);
    press({Ctrl(Qt::Key_End)});
    // Cell of the end position past the last byte must lie wholly inside the viewport after
    // Ctrl+End.
    const QRect end = w.ByteRect(w.DataSize(), false);
    EXPECT_TRUE(w.viewport()->rect().contains(end)) << end.y();
    press({Ctrl(Qt::Key_Home)});
    EXPECT_EQ(w.verticalScrollBar()->value(), 0);
    // Insert mode puts the new byte first; the pattern's old byte 0 (0x00) moves to 1.
    press({T("41")});
    EXPECT_EQ(w.DataSize(), (16 << 20) + 1);
    EXPECT_EQ(w.ByteAt(0), 0x41);
    EXPECT_EQ(w.ByteAt(1), 0x00);
}

TEST_F(HexEditorTest, ClickAfterScrollingHitsTheShownByte)
{
    loadPattern(4096);
    // These expectations rely on each scroll-bar step being one line of 16 bytes: value 40 shows
    // byte 640 on top.
    w.verticalScrollBar()->setValue(40);
    settle();
    EXPECT_TRUE(reported.empty());
    QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, at(40 * 16 + 3, true));
    EXPECT_EQ(w.SelStart(), 40 * 16 + 3);
    EXPECT_TRUE(w.CharPaneActive());
}

// ---- character cells ----

// The character pane of one line, with one cell to spare on either side.
QImage charRow(const QImage& shot, const TMPHexEditor& w, qint64 line)
{
    // Widened by one cell on each side, so column c's cell spans x from (c+1)*cw to (c+2)*cw - 1
    // in the copy.
    const QRect first = w.ByteRect(line * 16, true);
    const QRect last = w.ByteRect(line * 16 + 15, true);
    return shot.copy(QRect(first.topLeft() - QPoint(first.width(), 0), last.bottomRight() + QPoint(last.width(), 0)));
}

// The first pixel outside column `col`'s cell where two such rows differ, as text.
std::string differenceOutside(const QImage& a, const QImage& b, int col, int cellWidth)
{
    // Returns an empty string when the rows match, so EXPECT_EQ against "" prints where they first
    // differ.
    const int left = (col + 1) * cellWidth;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if ((x < left || x >= left + cellWidth) && a.pixel(x, y) != b.pixel(x, y))
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " of the row";
    return {};
}

// Whether the cell holds a pixel of another colour than its top left corner.
bool hasInk(const QImage& row, int col, int cellWidth)
{
    const int left = (col + 1) * cellWidth;
    // Top-left pixel of the cell is taken as its background.
    const QRgb fill = row.pixel(left, 0);
    for (int y = 0; y < row.height(); ++y)
        for (int x = left; x < left + cellWidth; ++x)
            if (row.pixel(x, y) != fill)
                return true;
    return false;
}

QByteArray lettersWith(int col, int b)
{
    QByteArray line("ABCDEFGHIJKLMNOP");
    line[col] = char(b);
    return line;
}

QImage shotOf(TMPHexEditor& w)
{
    QImage img(w.viewport()->size(), QImage::Format_RGB32);
    w.viewport()->render(&img);
    return img;
}

// Every byte value between plain letters, in the second and in the last
// column: its ink stays in its own cell, and every other cell is drawn
// exactly as in the line with a space there instead.
TEST_F(HexEditorTest, EveryByteIsDrawnInsideItsOwnCell)
{
    const int cols[] = {1, 15};
    QByteArray d;
    for (int col : cols)
        d += lettersWith(col, ' ');
    for (int b = 0; b < 256; ++b)
        for (int col : cols)
            d += lettersWith(col, b);
    load(d);
    w.SetCursorPos(w.DataSize());   // caret and its frame on the empty last line
    // Tall enough for every line plus spare, so nothing scrolls and line numbers map straight to
    // rows of the capture.
    w.resize(785, int(w.LineCount() + 3) * w.ByteRect(0, true).height());
    settle();
    ASSERT_EQ(w.verticalScrollBar()->value(), 0);
    const QImage img = shotOf(w);
    const int cw = w.ByteRect(0, true).width();

    for (int b = 0; b < 256; ++b) {
        for (int k = 0; k < 2; ++k) {
            const int col = cols[k];
            const QImage row = charRow(img, w, 2 + 2 * b + k);
            const QImage reference = charRow(img, w, k);
            SCOPED_TRACE("byte 0x" + QByteArray::number(b, 16).toStdString() + " in column " + std::to_string(col));
            EXPECT_EQ(differenceOutside(row, reference, col, cw), "");
            // Only the two spaces may leave a cell blank.
            EXPECT_EQ(hasInk(row, col, cw), b != 0x20 && b != 0xA0);
        }
    }
}

struct CellStateCase {
    const char* name;
    std::function<void(TMPHexEditor&)> apply;   // to byte 1 of the first line
    std::function<QColor(const TMPHexEditor&)> fill;
};

void PrintTo(const CellStateCase& c, std::ostream* os) { *os << c.name; }

class CellStateTable : public HexEditorTest, public ::testing::WithParamInterface<CellStateCase> {};

// The selection, the changed colours and the overwrite caret cover exactly
// the cell of an awkward character, which stays drawn inside it.
TEST_P(CellStateTable, ColoursCoverTheSameCellAsTheCharacter)
{
    const CellStateCase& c = GetParam();
    const int cw = w.ByteRect(0, true).width();
    const auto render = [&](int b) {
        // Two lines each with byte b in column 1; apply() then sets the state on byte 1.
        load(lettersWith(1, b) + lettersWith(1, b));
        c.apply(w);
        settle();
        return charRow(shotOf(w), w, 0);
    };
    const QImage reference = render(' ');
    // Top-left and bottom-right pixels of column 1's cell must both be the state's fill colour.
    EXPECT_EQ(reference.pixel(2 * cw, 0), c.fill(w).rgb());
    EXPECT_EQ(reference.pixel(3 * cw - 1, reference.height() - 1), c.fill(w).rgb());
    // Every byte here must keep its ink inside cell 1 and leave every other pixel as the space
    // reference drew it.
    for (int b : {0xAD, 0xBC, 0xBD, 0xBE, int('W'), 0xC6}) {
        SCOPED_TRACE("byte 0x" + QByteArray::number(b, 16).toStdString());
        const QImage row = render(b);
        EXPECT_EQ(differenceOutside(row, reference, 1, cw), "");
        EXPECT_TRUE(hasInk(row, 1, cw));
    }
}

const CellStateCase kCellStateCases[] = {
    {"Selected", [](TMPHexEditor& w) { w.SelectBytes(1, 1); },
     [](const TMPHexEditor& w) { return w.palette().color(QPalette::Highlight); }},
    {"Changed",
     [](TMPHexEditor& w) {
         // Typing its own value over byte 1 marks it without changing it.
         w.setInsertMode(false);
         w.SetCursorPos(1);
         // Byte's value as two hex digits, e.g. 0xAD as "ad", overwrites it with itself; moving
         // the cursor to the end afterwards keeps the caret off byte 1.
         QTest::keyClicks(&w, QString::fromLatin1(QByteArray::number(w.ByteAt(1), 16).rightJustified(2, '0')));
         w.SetCursorPos(w.DataSize());
     },
     [](const TMPHexEditor& w) { return w.Colors().ChangedBackground; }},
    {"OverwriteCaret",
     [](TMPHexEditor& w) {
         w.setInsertMode(false);
         // Tab toggles panes, so it is pressed only when the hex pane is active.
         if (!w.CharPaneActive())
             QTest::keyClick(&w, Qt::Key_Tab);
         w.SetCursorPos(1);
     },
     [](const TMPHexEditor& w) { return w.palette().color(QPalette::Text); }},
};

INSTANTIATE_TEST_SUITE_P(States, CellStateTable, ::testing::ValuesIn(kCellStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- focus ----

struct FocusKeyCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    // Index into expected[] is focusAfter + 1.
    int focusAfter; // -1 the control before the view, 0 the view, 1 the control after it
    bool paneSwitched;
};

void PrintTo(const FocusKeyCase& c, std::ostream* os) { *os << c.name; }

class FocusKeyTable : public ::testing::TestWithParam<FocusKeyCase> {};

// Tab belongs to the view (it switches panes); Ctrl+Tab leaves it.
TEST_P(FocusKeyTable, TabSwitchesPanesAndCtrlTabMovesTheFocus)
{
    const FocusKeyCase& c = GetParam();
    // A focusable widget on each side of the view, with the view in the middle of the tab order,
    // shows which way focus leaves.
    QWidget window;
    auto* before = new QWidget(&window);
    auto* view = new TMPHexEditor(&window);
    auto* after = new QWidget(&window);
    for (QWidget* x : {before, after})
        x->setFocusPolicy(Qt::StrongFocus);
    before->setGeometry(0, 0, 40, 20);
    view->setGeometry(0, 20, 400, 200);
    after->setGeometry(0, 220, 40, 20);
    QWidget::setTabOrder(before, view);
    QWidget::setTabOrder(view, after);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    view->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), view);
    const bool paneBefore = view->CharPaneActive();

    QTest::keyClick(view, c.key, c.mods);

    QWidget* const expected[] = {before, view, after};
    EXPECT_EQ(QApplication::focusWidget(), expected[c.focusAfter + 1]);
    // Pane must have toggled exactly when paneSwitched is set and stayed put otherwise.
    EXPECT_EQ(view->CharPaneActive(), paneBefore != c.paneSwitched);
}

const FocusKeyCase kFocusKeyCases[] = {
    {"Tab", Qt::Key_Tab, Qt::NoModifier, 0, true},
    {"ShiftTab", Qt::Key_Tab, Qt::ShiftModifier, 0, true},
    {"Backtab", Qt::Key_Backtab, Qt::ShiftModifier, 0, true},
    {"CtrlTab", Qt::Key_Tab, Qt::ControlModifier, 1, false},
    {"CtrlShiftTab", Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier, -1, false},
    // What X11 sends for Ctrl+Shift+Tab.
    {"CtrlBacktab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, -1, false},
};

INSTANTIATE_TEST_SUITE_P(Keys, FocusKeyTable, ::testing::ValuesIn(kFocusKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
