// The hex view's editing rules on the model alone, without Qt: the same keys
// and characters the widget tests press, as model operations.
#include "HexEditModel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Four distinct bytes, so the hex strings in the expectations show where every original byte ended
// up.
const Bytes kFour = {0xA0, 0xA1, 0xA2, 0xA3};

// Lower-case digit pairs joined by single spaces, so failures print readable byte lists. For
// example, {0xA0, 0x05} gives "a0 05" and an empty list gives "".
std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t v : b) {
        if (!s.empty())
            s += ' ';
        s += digits[v >> 4];
        s += digits[v & 0xF];
    }
    return s;
}

Bytes bytesOf(const THexEditModel& m) { return Bytes(m.bytes().begin(), m.bytes().end()); }

// The size is set before the bytes are written. setBytes refuses any range past the current size,
// as the range table below shows.
void load(THexEditModel& m, const Bytes& b)
{
    m.resize(std::int64_t(b.size()));
    m.setBytes(0, b.data(), std::int64_t(b.size()));
}

// Byte i holds i, so for up to 256 bytes a byte's value equals its offset.
Bytes pattern(int n)
{
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[size_t(i)] = std::uint8_t(i);
    return b;
}

// One input: a key with modifiers, or characters typed one after another.
struct Input {
    // The key is read only when text is null. T leaves it at Left, and feed never looks at it.
    THexKey key = THexKey::Left;
    THexKeyMods mods;
    const char16_t* text = nullptr;
};
Input K(THexKey k) { return {k, {}, nullptr}; }
// The modifiers are {shift, ctrl}, the order in which Ctrl fills them from its shift argument.
Input Shift(THexKey k) { return {k, {true, false}, nullptr}; }
Input Ctrl(THexKey k, bool shift = false) { return {k, {shift, true}, nullptr}; }
Input T(const char16_t* text) { return {THexKey::Left, {}, text}; }

// Feeds the inputs; the result of the last operation.
THexEditResult feed(THexEditModel& m, const std::vector<Input>& inputs, std::int64_t pageLines = 1)
{
    THexEditResult last = THexEditResult::Nothing;
    for (const Input& in : inputs) {
        if (in.text) {
            for (const char16_t* c = in.text; *c; ++c)
                last = m.typeChar(*c);
        } else {
            last = m.pressKey(in.key, in.mods, pageLines);
        }
    }
    return last;
}

// Results are compared as names so that a mismatch prints readable text. "?" covers any value
// outside the listed enumerators.
const char* name(THexEditResult r)
{
    switch (r) {
    case THexEditResult::Nothing: return "Nothing";
    case THexEditResult::CaretKept: return "CaretKept";
    case THexEditResult::CaretMoved: return "CaretMoved";
    case THexEditResult::PaneSwitched: return "PaneSwitched";
    case THexEditResult::ModeSwitched: return "ModeSwitched";
    case THexEditResult::DataEdited: return "DataEdited";
    }
    return "?";
}

// A selection as the model reports it. start is the byte on the anchor's side, end is the byte on
// the caret's side, and count 0 means there is no selection. A caret alone at 0x1A reads {0x1A,
// 0x1A, 0}, and a backward selection reads {0x1F, 0x10, 0x10}.
struct Sel {
    std::int64_t start;
    std::int64_t end;
    std::int64_t count;
    bool operator==(const Sel&) const = default;
};

// Found by googletest through argument-dependent lookup, so a failing Sel prints in hex.
void PrintTo(const Sel& s, std::ostream* os)
{
    *os << std::hex << "{start 0x" << s.start << ", end 0x" << s.end << ", count 0x" << s.count << "}";
}

Sel selOf(const THexEditModel& m) { return {m.selStart(), m.selEnd(), m.selCount()}; }

// ---- typing, Delete and Backspace ----

struct EditCase {
    const char* name;
    bool overwrite;
    std::int64_t caret;
    std::vector<Input> inputs;
    Bytes after;
    std::int64_t caretAfter;
    // True when the next hex digit will fill the low half of the byte at the caret.
    bool lowNibbleAfter;
    // Offsets the model marks as changed, in the order changedBytes returns them. Only overwriting
    // adds marks in these cases.
    std::vector<std::int64_t> changed;
    THexEditResult last;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class ModelEditTable : public ::testing::TestWithParam<EditCase> {};

TEST_P(ModelEditTable, InputChangesTheBytesCaretAndMarks)
{
    const EditCase& c = GetParam();
    THexEditModel m;
    load(m, kFour);
    // The field says overwrite, and the model takes insert mode, hence the negation.
    m.setInsertMode(!c.overwrite);
    m.setCursorPos(c.caret);
    const THexEditResult last = feed(m, c.inputs);
    EXPECT_EQ(hex(bytesOf(m)), hex(c.after));
    EXPECT_EQ(m.caret(), c.caretAfter);
    // No edit in the table leaves a selection behind, including the ones that started with one.
    EXPECT_FALSE(m.hasSelection());
    EXPECT_EQ(m.lowNibble(), c.lowNibbleAfter);
    EXPECT_EQ(m.changedBytes(), c.changed);
    EXPECT_STREQ(name(last), name(c.last));
}

// Named for the overwrite field, so kInsert is false.
constexpr bool kInsert = false, kOverwrite = true;
constexpr auto kEdited = THexEditResult::DataEdited, kNothing = THexEditResult::Nothing;

// Trace of OverwriteRunsOnAndAppends: the caret is at 3 and "12" replaces A3 with 0x12, moving the
// caret to 4, the end of the data. Then '3' appends 0x30 with its low half still open, and both
// offsets 3 and 4 are marked. Trace of TypingReplacesSelection: two Shift+Right from 1 select A1
// A2, and "77" puts one byte in their place, so the caret ends at 2.
const EditCase kEditCases[] = {
    // Insert mode: the first digit makes a new byte's high half, the second finishes it.
    {"InsertTwoDigitsAtStart", kInsert, 0, {T(u"41")}, {0x41, 0xA0, 0xA1, 0xA2, 0xA3}, 1, false, {}, kEdited},
    {"InsertTwoDigitsAtEnd", kInsert, 4, {T(u"41")}, {0xA0, 0xA1, 0xA2, 0xA3, 0x41}, 5, false, {}, kEdited},
    {"InsertOneDigitMakesHighHalf", kInsert, 1, {T(u"4")}, {0xA0, 0x40, 0xA1, 0xA2, 0xA3}, 1, true, {}, kEdited},
    {"InsertFourDigitsAnyCase", kInsert, 2, {T(u"4fFf")}, {0xA0, 0xA1, 0x4F, 0xFF, 0xA2, 0xA3}, 4, false, {},
     kEdited},
    {"RightAfterOneDigitEndsTheByte", kInsert, 0, {T(u"4"), K(THexKey::Right), T(u"5")},
     {0x40, 0x50, 0xA0, 0xA1, 0xA2, 0xA3}, 1, true, {}, kEdited},
    {"LeftAfterOneDigitStaysOnItsByte", kInsert, 1, {T(u"4"), K(THexKey::Left), T(u"5")},
     {0xA0, 0x50, 0x40, 0xA1, 0xA2, 0xA3}, 1, true, {}, kEdited},
    {"NonHexIgnoredInHexPane", kInsert, 1, {T(u"gz -")}, kFour, 1, false, {}, kNothing},
    {"CharPaneInsertsCharacters", kInsert, 1, {K(THexKey::Tab), T(u"Ab")}, {0xA0, 0x41, 0x62, 0xA1, 0xA2, 0xA3}, 3,
     false, {}, kEdited},
    {"CharPaneTakesDigitsAsCharacters", kInsert, 0, {K(THexKey::Tab), T(u"4")}, {0x34, 0xA0, 0xA1, 0xA2, 0xA3}, 1,
     false, {}, kEdited},
    {"CharPaneEuroIsItsAnsiCode", kInsert, 4, {K(THexKey::Tab), T(u"\u20AC")}, {0xA0, 0xA1, 0xA2, 0xA3, 0x80}, 5,
     false, {}, kEdited},
    {"CharPaneIgnoresControlsAndForeignCharacters", kInsert, 2, {K(THexKey::Tab), T(u"\n\u0100\u4E2D")}, kFour, 2,
     false, {}, kNothing},
    {"BackspaceDropsHalfTypedByte", kInsert, 2, {T(u"4"), K(THexKey::Backspace)}, kFour, 2, false, {}, kEdited},
    {"TypingReplacesSelection", kInsert, 1, {Shift(THexKey::Right), Shift(THexKey::Right), T(u"77")},
     {0xA0, 0x77, 0xA3}, 2, false, {}, kEdited},
    {"TypingInCharPaneReplacesBackwardSelection", kInsert, 3,
     {Shift(THexKey::Left), Shift(THexKey::Left), K(THexKey::Tab), T(u"x")}, {0xA0, 0x78, 0xA3}, 2, false, {},
     kEdited},
    // Deleting.
    {"DeleteAtCaret", kInsert, 1, {K(THexKey::Delete)}, {0xA0, 0xA2, 0xA3}, 1, false, {}, kEdited},
    {"DeleteAtEndDoesNothing", kInsert, 4, {K(THexKey::Delete)}, kFour, 4, false, {}, kNothing},
    {"DeleteLastByte", kInsert, 3, {K(THexKey::Delete)}, {0xA0, 0xA1, 0xA2}, 3, false, {}, kEdited},
    {"BackspaceBeforeCaret", kInsert, 1, {K(THexKey::Backspace)}, {0xA1, 0xA2, 0xA3}, 0, false, {}, kEdited},
    {"BackspaceAtStartDoesNothing", kInsert, 0, {K(THexKey::Backspace)}, kFour, 0, false, {}, kNothing},
    {"BackspaceAtEndTakesLastByte", kInsert, 4, {K(THexKey::Backspace)}, {0xA0, 0xA1, 0xA2}, 3, false, {}, kEdited},
    {"DeleteForwardSelection", kInsert, 1, {Shift(THexKey::Right), Shift(THexKey::Right), K(THexKey::Delete)},
     {0xA0, 0xA3}, 1, false, {}, kEdited},
    {"BackspaceBackwardSelection", kInsert, 3, {Shift(THexKey::Left), Shift(THexKey::Left), K(THexKey::Backspace)},
     {0xA0, 0xA3}, 1, false, {}, kEdited},
    {"DeleteEverything", kInsert, 0, {Ctrl(THexKey::End, true), K(THexKey::Delete)}, {}, 0, false, {}, kEdited},
    // Overwrite mode: bytes are replaced and marked.
    {"OverwriteTwoDigits", kOverwrite, 1, {T(u"41")}, {0xA0, 0x41, 0xA2, 0xA3}, 2, false, {1}, kEdited},
    {"OverwriteOneDigitKeepsLowHalf", kOverwrite, 1, {T(u"4")}, {0xA0, 0x41, 0xA2, 0xA3}, 1, true, {1}, kEdited},
    {"OverwriteRunsOnAndAppends", kOverwrite, 3, {T(u"123")}, {0xA0, 0xA1, 0xA2, 0x12, 0x30}, 4, true, {3, 4},
     kEdited},
    {"OverwriteInCharPane", kOverwrite, 2, {K(THexKey::Tab), T(u"Z")}, {0xA0, 0xA1, 0x5A, 0xA3}, 3, false, {2},
     kEdited},
    {"OverwriteCharAtEndAppendsMarked", kOverwrite, 4, {K(THexKey::Tab), T(u"Z")}, {0xA0, 0xA1, 0xA2, 0xA3, 0x5A}, 5,
     false, {4}, kEdited},
    {"OverwriteStartsAtSelection", kOverwrite, 3, {Shift(THexKey::Left), Shift(THexKey::Left), T(u"00")},
     {0xA0, 0x00, 0xA2, 0xA3}, 2, false, {1}, kEdited},
    {"OverwriteSameValueStillMarks", kOverwrite, 0, {T(u"a0")}, kFour, 1, false, {0}, kEdited},
    {"InsertKeySwitchesToOverwrite", kInsert, 0, {K(THexKey::Insert), T(u"5")}, {0x50, 0xA1, 0xA2, 0xA3}, 0, true,
     {0}, kEdited},
    {"InsertKeySwitchesBack", kOverwrite, 0, {K(THexKey::Insert), T(u"5")}, {0x50, 0xA0, 0xA1, 0xA2, 0xA3}, 0, true,
     {}, kEdited},
    {"InsertKeyEndsAHalfTypedByte", kOverwrite, 0, {T(u"5"), K(THexKey::Insert)}, {0x50, 0xA1, 0xA2, 0xA3}, 0, false,
     {0}, THexEditResult::ModeSwitched},
    // Marks move with the bytes around them.
    {"DeleteShiftsTheMarks", kOverwrite, 0,
     {T(u"00"), K(THexKey::Right), T(u"00"), K(THexKey::Home), K(THexKey::Delete)}, {0xA1, 0x00, 0xA3}, 0, false, {1},
     kEdited},
    {"InsertShiftsTheMarks", kOverwrite, 1, {T(u"00"), K(THexKey::Home), K(THexKey::Insert), T(u"77")},
     {0x77, 0xA0, 0x00, 0xA2, 0xA3}, 1, false, {2}, kEdited},
    {"BackspaceTakesTheMarkWithItsByte", kOverwrite, 2, {T(u"00"), K(THexKey::Backspace)}, {0xA0, 0xA1, 0xA3}, 2,
     false, {}, kEdited},
};

// Each case is named after its name field, so names must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Inputs, ModelEditTable, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- caret moves and Shift selection ----

struct MoveCase {
    const char* name;
    std::int64_t caret;
    std::vector<Input> inputs;
    Sel expected;
    THexEditResult last;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class ModelMoveTable : public ::testing::TestWithParam<MoveCase> {};

// 0x40 bytes, 16 a row, PageUp and PageDown move 3 lines.
TEST_P(ModelMoveTable, StartEndAndLength)
{
    const MoveCase& c = GetParam();
    THexEditModel m;
    // 0x40 bytes make four full rows at the default row width.
    load(m, pattern(0x40));
    m.setCursorPos(c.caret);
    // Three lines per page, so PageDown from 0x05 lands on 0x05 + 0x30 = 0x35.
    const THexEditResult last = feed(m, c.inputs, 3);
    EXPECT_EQ(selOf(m), c.expected);
    EXPECT_STREQ(name(last), name(c.last));
    EXPECT_EQ(hex(bytesOf(m)), hex(pattern(0x40))) << "moves leave the bytes alone";
}

constexpr auto kMoved = THexEditResult::CaretMoved, kKept = THexEditResult::CaretKept;

// The selection covers the bytes between anchor and caret. ShiftHome from 0x15 moves the caret to
// 0x10 and selects 0x10..0x14, giving {0x14, 0x10, 5}. ShiftEnd from 0x10 puts the caret on 0x1F
// and selects 0x10..0x1E, giving {0x10, 0x1E, 0x0F}. Moves past either end are clamped: Down from
// 0x38 stops at 0x40, and Shift+PageDown from 0x30 selects 0x30..0x3F.
const MoveCase kMoveCases[] = {
    {"CaretOnly", 0x19, {K(THexKey::Right)}, {0x1A, 0x1A, 0}, kMoved},
    {"ForwardByRight", 0x10, std::vector<Input>(16, Shift(THexKey::Right)), {0x10, 0x1F, 0x10}, kMoved},
    {"BackwardByLeft", 0x20, std::vector<Input>(16, Shift(THexKey::Left)), {0x1F, 0x10, 0x10}, kMoved},
    {"ForwardByDown", 0x10, {Shift(THexKey::Down)}, {0x10, 0x1F, 0x10}, kMoved},
    {"BackwardByUp", 0x20, {Shift(THexKey::Up)}, {0x1F, 0x10, 0x10}, kMoved},
    {"ShrinkBackAcrossTheAnchor", 0x10,
     {Shift(THexKey::Right), Shift(THexKey::Right), Shift(THexKey::Left), Shift(THexKey::Left), Shift(THexKey::Left)},
     {0x0F, 0x0F, 1}, kMoved},
    {"BackToTheAnchorSelectsNothing", 0x10, {Shift(THexKey::Right), Shift(THexKey::Left)}, {0x10, 0x10, 0}, kMoved},
    {"PlainMoveDropsSelection", 0x10,
     {Shift(THexKey::Right), Shift(THexKey::Right), Shift(THexKey::Right), K(THexKey::Right)}, {0x14, 0x14, 0},
     kMoved},
    {"Home", 0x15, {K(THexKey::Home)}, {0x10, 0x10, 0}, kMoved},
    {"ShiftHome", 0x15, {Shift(THexKey::Home)}, {0x14, 0x10, 5}, kMoved},
    {"EndStopsOnLastByteOfLine", 0x10, {K(THexKey::End)}, {0x1F, 0x1F, 0}, kMoved},
    {"ShiftEndStopsOnLastByteOfLine", 0x10, {Shift(THexKey::End)}, {0x10, 0x1E, 0x0F}, kMoved},
    {"ShiftCtrlEndToDataEnd", 0x3E, {Ctrl(THexKey::End, true)}, {0x3E, 0x3F, 2}, kMoved},
    {"CtrlHomeFromEnd", 0x40, {Ctrl(THexKey::Home)}, {0, 0, 0}, kMoved},
    {"DownStopsAtDataEnd", 0x38, {K(THexKey::Down)}, {0x40, 0x40, 0}, kMoved},
    {"UpStopsAtDataStart", 0x05, {K(THexKey::Up)}, {0, 0, 0}, kMoved},
    {"LeftAtStartKeepsTheCaret", 0, {K(THexKey::Left)}, {0, 0, 0}, kKept},
    {"RightAtEndKeepsTheCaret", 0x40, {K(THexKey::Right)}, {0x40, 0x40, 0}, kKept},
    {"PageDownMovesByThePage", 0x05, {K(THexKey::PageDown)}, {0x35, 0x35, 0}, kMoved},
    {"PageUpMovesByThePage", 0x35, {K(THexKey::PageUp)}, {0x05, 0x05, 0}, kMoved},
    {"ShiftPageDownToEnd", 0x30, {Shift(THexKey::PageDown)}, {0x30, 0x3F, 0x10}, kMoved},
    {"TabKeepsTheSelection", 0x10, {Shift(THexKey::Right), K(THexKey::Tab)}, {0x10, 0x10, 1},
     THexEditResult::PaneSwitched},
};

INSTANTIATE_TEST_SUITE_P(Keys, ModelMoveTable, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelKeys, TabSwitchesThePaneAndEndsAHalfTypedByte)
{
    THexEditModel m;
    load(m, kFour);
    m.setCursorPos(1);
    // Insert mode is the default here, so '7' inserts 0x70 at offset 1 with its low half open.
    m.typeChar(u'7');
    ASSERT_TRUE(m.lowNibble());
    EXPECT_EQ(m.pressKey(THexKey::Tab, {}), THexEditResult::PaneSwitched);
    EXPECT_TRUE(m.charPane());
    EXPECT_FALSE(m.lowNibble());
    EXPECT_EQ(m.caret(), 1);
    // The caret is still at the start of the half-typed byte, so the next
    // character goes in whole before it.
    m.typeChar(u'7');
    // The character '7' becomes 0x37 and goes in before the half-typed 0x70. The caret then sits
    // on 0x70 at offset 2.
    EXPECT_EQ(hex(bytesOf(m)), hex({0xA0, 0x37, 0x70, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(m.caret(), 2);
    // Shift+Tab switches back to the hex pane as well.
    EXPECT_EQ(m.pressKey(THexKey::Tab, {true, false}), THexEditResult::PaneSwitched);
    EXPECT_FALSE(m.charPane());
}

TEST(ModelKeys, AnEmptyModelTakesOnlyTyping)
{
    THexEditModel m;
    // With no bytes, every move has nowhere to go, even with Shift and Ctrl held, so each one
    // reports CaretKept.
    for (THexKey k : {THexKey::Right, THexKey::Down, THexKey::End, THexKey::PageDown})
        EXPECT_EQ(m.pressKey(k, {true, true}), THexEditResult::CaretKept);
    EXPECT_EQ(m.pressKey(THexKey::Delete, {}), THexEditResult::Nothing);
    EXPECT_EQ(m.pressKey(THexKey::Backspace, {}), THexEditResult::Nothing);
    // A digit typed into the empty model makes byte 0x70. The caret stays at 0 with the low half
    // still to come.
    EXPECT_EQ(m.typeChar(u'7'), THexEditResult::DataEdited);
    EXPECT_EQ(hex(bytesOf(m)), "70");
    EXPECT_EQ(m.caret(), 0);
    EXPECT_TRUE(m.lowNibble());
}

// ---- mouse ----

struct DragCase {
    const char* name;
    bool charPane;
    std::int64_t from;
    std::vector<std::int64_t> via;
    Sel expected;
};

void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class ModelDragTable : public ::testing::TestWithParam<DragCase> {};

TEST_P(ModelDragTable, StartEndAndLength)
{
    const DragCase& c = GetParam();
    THexEditModel m;
    load(m, pattern(0x40));
    // The last argument is false, so the press starts a drag instead of extending a selection.
    m.pressAt(c.from, c.charPane, false);
    EXPECT_TRUE(m.dragging());
    for (std::int64_t i : c.via)
        m.dragTo(i);
    m.release();
    EXPECT_EQ(selOf(m), c.expected);
    EXPECT_EQ(m.charPane(), c.charPane);
    // After the release, dragTo does nothing and leaves the selection as it was.
    EXPECT_EQ(m.dragTo(0), THexEditResult::Nothing) << "a move after the release";
    EXPECT_EQ(selOf(m), c.expected);
}

// Unlike Shift and the arrow keys, a drag includes both the pressed byte and the byte under the
// pointer. 0x10 to 0x18 selects 9 bytes, and so does 0x10 to 0x08. Coming back onto the pressed
// byte after leaving it keeps that one byte selected, while never leaving it selects nothing. A
// press or drag at 0x40 counts as the last byte, 0x3F.
const DragCase kDragCases[] = {
    {"ClickPlacesCaret", false, 0x1A, {}, {0x1A, 0x1A, 0}},
    {"StayOnThePressedByte", false, 0x1A, {0x1A, 0x1A}, {0x1A, 0x1A, 0}},
    {"Forward", false, 0x10, {0x14, 0x1F}, {0x10, 0x1F, 0x10}},
    {"Backward", false, 0x1F, {0x1A, 0x10}, {0x1F, 0x10, 0x10}},
    {"ForwardInCharPane", true, 0x10, {0x1F}, {0x10, 0x1F, 0x10}},
    {"BackwardInCharPane", true, 0x1F, {0x10}, {0x1F, 0x10, 0x10}},
    {"OvershootAndComeBack", false, 0x10, {0x30, 0x18}, {0x10, 0x18, 9}},
    {"CrossThePressedByte", false, 0x10, {0x18, 0x08}, {0x10, 0x08, 9}},
    {"BackOntoThePressedByte", false, 0x10, {0x11, 0x10}, {0x10, 0x10, 1}},
    {"FromAfterTheLastByte", false, 0x40, {0x3C}, {0x3F, 0x3C, 4}},
    {"ToAfterTheLastByte", false, 0x3C, {0x40}, {0x3C, 0x3F, 4}},
};

INSTANTIATE_TEST_SUITE_P(Mouse, ModelDragTable, ::testing::ValuesIn(kDragCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelMouse, ShiftPressExtendsFromTheAnchorWithoutADrag)
{
    THexEditModel m;
    load(m, pattern(0x40));
    EXPECT_EQ(m.pressAt(0x20, false, false), THexEditResult::CaretMoved);
    m.release();
    // The Shift press extends from the anchor 0x20 the way Shift and the keys do. The selection is
    // 0x12..0x1F, 14 bytes, and the char pane is taken from the press.
    EXPECT_EQ(m.pressAt(0x12, true, true), THexEditResult::CaretMoved);
    EXPECT_EQ(selOf(m), (Sel{0x1F, 0x12, 0x0E}));
    EXPECT_TRUE(m.charPane());
    EXPECT_FALSE(m.dragging());
    // The same Shift press again changes nothing, so it reports CaretKept.
    EXPECT_EQ(m.pressAt(0x12, true, true), THexEditResult::CaretKept);
}

// ---- program calls, marks and limits ----

TEST(ModelProgramCalls, KeepOrLeaveTheMarks)
{
    THexEditModel m;
    load(m, kFour);
    m.setInsertMode(false);
    m.setCursorPos(1);
    // Overwriting "55" at offset 1 is the only edit here that marks a byte.
    feed(m, {T(u"55")});
    ASSERT_EQ(m.changedBytes(), std::vector<std::int64_t>{1});

    m.setByte(2, 0x99);
    m.setByte(1, 0x66);
    EXPECT_EQ(m.changedBytes(), std::vector<std::int64_t>{1}) << "program writes neither mark nor clear";
    // Growing pads with zero bytes and keeps the existing mark. isChanged is false for offsets
    // outside the data.
    m.resize(8);
    EXPECT_EQ(hex(bytesOf(m)), "a0 66 99 a3 00 00 00 00");
    EXPECT_EQ(m.changedBytes(), std::vector<std::int64_t>{1});
    EXPECT_FALSE(m.isChanged(8));
    EXPECT_FALSE(m.isChanged(-1));
    // Shrinking to one byte drops the mark on offset 1, because that byte no longer exists.
    m.resize(1);
    EXPECT_TRUE(m.changedBytes().empty());
    // Shrinking to nothing and growing again gives zeros, not the old bytes.
    m.resize(0);
    m.resize(4);
    EXPECT_EQ(hex(bytesOf(m)), "00 00 00 00");
}

TEST(ModelProgramCalls, ResizeClampsTheCaretAndSelection)
{
    THexEditModel m;
    load(m, pattern(0x40));
    m.selectBytes(0x30, 0x3F);
    // The selection lay wholly past the new end, so caret and anchor both land on the end, 0x20.
    m.resize(0x20);
    EXPECT_EQ(m.caret(), 0x20);
    EXPECT_EQ(m.anchor(), 0x20);
    m.setCursorPos(5);
    m.typeChar(u'1');
    // A negative size is taken as 0. The half-typed byte from the line above ends with the data.
    m.resize(-3);
    EXPECT_EQ(m.size(), 0);
    EXPECT_EQ(m.caret(), 0);
    EXPECT_FALSE(m.lowNibble());
}

struct ThrowCase {
    const char* name;
    std::int64_t index;
    std::int64_t count;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class ModelRangeTable : public ::testing::TestWithParam<ThrowCase> {};

// Ranges outside the four bytes are refused and change nothing.
TEST_P(ModelRangeTable, OutsideTheDataThrows)
{
    const ThrowCase& c = GetParam();
    THexEditModel m;
    load(m, kFour);
    std::uint8_t buf[16] = {};
    EXPECT_THROW(m.getBytes(c.index, buf, c.count), std::out_of_range);
    EXPECT_THROW(m.setBytes(c.index, buf, c.count), std::out_of_range);
    // at and setByte take a single index, so they are checked only where the count is one.
    if (c.count == 1) {
        EXPECT_THROW(m.at(c.index), std::out_of_range);
        EXPECT_THROW(m.setByte(c.index, 0), std::out_of_range);
    }
    // The bytes are unchanged, so each refused call wrote nothing before throwing.
    EXPECT_EQ(hex(bytesOf(m)), hex(kFour));
}

// Overlong covers offsets 1 to 4, one past the four bytes. In HugeCount, index plus count lies
// beyond the int64 range, and it must still be refused.
const ThrowCase kThrowCases[] = {
    {"Negative", -1, 1},
    {"PastTheEnd", 4, 1},
    {"Overlong", 1, 4},
    {"NegativeCount", 0, -1},
    {"HugeCount", 2, INT64_MAX},
};

INSTANTIATE_TEST_SUITE_P(Ranges, ModelRangeTable, ::testing::ValuesIn(kThrowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelLimits, RowsSelectionAndCaretAreClamped)
{
    THexEditModel m;
    // Row widths are clamped to 1..kMaxBytesPerRow.
    m.setBytesPerRow(0);
    EXPECT_EQ(m.bytesPerRow(), 1);
    m.setBytesPerRow(5000);
    EXPECT_EQ(m.bytesPerRow(), THexEditModel::kMaxBytesPerRow);
    m.setBytesPerRow(8);
    load(m, pattern(20));
    // 20 bytes at 8 per row make rows of 8, 8 and 4.
    EXPECT_EQ(m.lineCount(), 3);
    m.setCursorPos(100);
    EXPECT_EQ(m.caret(), 20);
    m.setCursorPos(-5);
    EXPECT_EQ(m.caret(), 0);
    // Both ends are clamped, to 19 and 0, and the selection includes both. That is 20 bytes,
    // reported backward because the first argument is the larger.
    m.selectBytes(30, -2);
    EXPECT_EQ(selOf(m), (Sel{19, 0, 20}));
    // Equal ends select that one byte.
    m.selectBytes(3, 3);
    EXPECT_EQ(selOf(m), (Sel{3, 3, 1}));
    // End and PageDown use the row width set here.
    m.setCursorPos(9);
    // From 9, in the row 8..15, End goes to 15.
    m.pressKey(THexKey::End, {});
    EXPECT_EQ(m.caret(), 15);
    // Two lines up from 15 is 15 - 16 = -1, clamped to 0.
    m.pressKey(THexKey::PageUp, {}, 2);
    EXPECT_EQ(m.caret(), 0);

    THexEditModel empty;
    // With no bytes there is nothing to select, and the caret stays at 0.
    EXPECT_EQ(empty.selectBytes(2, 5), THexEditResult::CaretKept);
    EXPECT_EQ(selOf(empty), (Sel{0, 0, 0}));
}

// ---- characters ----

struct GlyphCase {
    std::uint8_t byte;
    char16_t glyph;
};

TEST(ModelGlyphs, BytesShowAsTheirAnsiCharacters)
{
    // The table follows the Windows-1252 code page. Controls, 0x7F and the unassigned codes 0x81
    // and 0x8D show as '.', and the soft hyphen 0xAD shows as '-'.
    const GlyphCase cases[] = {
        {0x41, u'A'},      {0x20, u' '},      {0x00, u'.'},      {0x0A, u'.'},      {0x7F, u'.'},
        {0x80, u'\u20AC'}, {0x81, u'.'},      {0x8D, u'.'},      {0x9F, u'\u0178'}, {0xA0, u'\u00A0'},
        {0xAD, u'-'},      {0xE4, u'\u00E4'}, {0xFF, u'\u00FF'},
    };
    for (const GlyphCase& c : cases)
        EXPECT_EQ(THexEditModel::glyphOf(c.byte), c.glyph) << int(c.byte);
}

// Typing the character a byte shows gives that byte back, except for the
// stand-ins: '.' and the soft hyphen's '-'.
TEST(ModelGlyphs, TypingAShownCharacterGivesItsByte)
{
    // byteOfGlyph inverts glyphOf for every byte, with two exceptions. Bytes shown as '.' come
    // back as 0x2E, and 0xAD comes back as '-' (0x2D).
    for (int b = 0; b < 256; ++b) {
        const char16_t g = THexEditModel::glyphOf(std::uint8_t(b));
        const int back = THexEditModel::byteOfGlyph(g);
        if (g == u'.' && b != '.')
            EXPECT_EQ(back, '.') << b;
        else if (b == 0xAD)
            EXPECT_EQ(back, '-');
        else
            EXPECT_EQ(back, b) << b;
    }
    // A character outside the table and a control character both give -1.
    EXPECT_EQ(THexEditModel::byteOfGlyph(u'\u0100'), -1);
    EXPECT_EQ(THexEditModel::byteOfGlyph(u'\u001B'), -1);
}

TEST(ModelGlyphs, HexDigitValues)
{
    const std::u16string digits = u"0123456789abcdefABCDEF";
    // Indices 0 to 15 hold 0-9 and a-f, which give their own index. A-F sit at indices 16 to 21
    // and give 10 to 15, which is i - 6.
    for (size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(THexEditModel::hexDigitValue(digits[i]), i < 16 ? int(i) : int(i) - 6);
    // The characters next to each digit range, other letters, a space and the fullwidth zero are
    // all rejected.
    for (char16_t c : std::u16string(u"gG/:@`x \uFF10"))
        EXPECT_EQ(THexEditModel::hexDigitValue(c), -1) << int(c);
}

// ---- change tracking ----

// The change as a full copy would find it: the bytes between the longest
// equal head and tail.
std::optional<THexEditModel::ChangeTracker::Change> naiveDiff(const Bytes& was, const Bytes& now)
{
    if (was == now)
        return std::nullopt;
    const size_t shorter = std::min(was.size(), now.size());
    size_t head = 0;
    while (head < shorter && was[head] == now[head])
        ++head;
    size_t tail = 0;
    // The tail is bounded by shorter - head, so the tail never reuses bytes already counted in the
    // head. For example, with was AA AA BB and now AA AA AA BB, head is 2, the limit is 1, and BB
    // matches. That gives "at 2 [] -> 1".
    while (tail < shorter - head && was[was.size() - 1 - tail] == now[now.size() - 1 - tail])
        ++tail;
    THexEditModel::ChangeTracker::Change c;
    c.pos = std::int64_t(head);
    c.removed.assign(was.begin() + std::ptrdiff_t(head), was.end() - std::ptrdiff_t(tail));
    // inserted counts the new bytes and does not hold them.
    c.inserted = std::int64_t(now.size() - tail - head);
    return c;
}

std::string describe(const std::optional<THexEditModel::ChangeTracker::Change>& c)
{
    if (!c)
        return "none";
    // Printed as "at POS [removed bytes] -> inserted count", or "none".
    return "at " + std::to_string(c->pos) + " [" + hex(c->removed) + "] -> " + std::to_string(c->inserted);
}

struct TrackCase {
    const char* name;
    Bytes start;
    std::function<void(THexEditModel&)> edit;
    std::string expected;
};

void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

class ModelTrackerTable : public ::testing::TestWithParam<TrackCase> {};

TEST_P(ModelTrackerTable, ReportsTheShortestDifferingRun)
{
    const TrackCase& c = GetParam();
    THexEditModel m;
    load(m, c.start);
    // The tracker is made after load, so load's writes are not reported.
    THexEditModel::ChangeTracker t(m);
    c.edit(m);
    const auto change = t.take();
    EXPECT_EQ(describe(change), c.expected);
    // Each case is also held against the full comparison, not only against its written
    // expectation.
    EXPECT_EQ(describe(change), describe(naiveDiff(c.start, bytesOf(m))));
    // take clears what it reported.
    EXPECT_EQ(describe(t.take()), "none") << "taken once";
}

// Changes at 1 and 8 join into one run covering 1 through 8. Emptying and refilling is measured
// only against the starting bytes, so it reports one inserted 0x00 at 1. Shrinking to 3 removes
// 03..07.
const TrackCase kTrackCases[] = {
    {"Nothing", kFour, [](THexEditModel&) {}, "none"},
    {"SameValueWritten", kFour, [](THexEditModel& m) { m.setByte(2, 0xA2); }, "none"},
    {"ChangedAndBack", kFour,
     [](THexEditModel& m) {
         m.setByte(2, 0);
         m.setByte(2, 0xA2);
     },
     "none"},
    {"OneByte", kFour, [](THexEditModel& m) { m.setByte(1, 0x11); }, "at 1 [a1] -> 1"},
    // An inserted copy of its neighbour counts as after the equal head.
    {"InsertBesideAnEqualByte", {0xAA, 0xAA, 0xBB},
     [](THexEditModel& m) {
         m.setCursorPos(0);
         m.pressKey(THexKey::Tab, {});
         m.typeChar(u'\u00AA');
     },
     "at 2 [] -> 1"},
    {"TwoApartJoinTheBytesBetween", pattern(10),
     [](THexEditModel& m) {
         m.setByte(8, 0xEE);
         m.setByte(1, 0xEE);
     },
     "at 1 [01 02 03 04 05 06 07 08] -> 8"},
    {"EmptiedAndRefilled", kFour,
     [](THexEditModel& m) {
         m.resize(0);
         m.resize(5);
         const Bytes b = {0xA0, 0x00, 0xA1, 0xA2, 0xA3};
         m.setBytes(0, b.data(), 5);
     },
     "at 1 [] -> 1"},
    {"SelectionReplacedByTyping", pattern(8),
     [](THexEditModel& m) {
         m.selectBytes(2, 5);
         m.typeChar(u'f');
         m.typeChar(u'f');
     },
     "at 2 [02 03 04 05] -> 1"},
    {"Shrunk", pattern(8), [](THexEditModel& m) { m.resize(3); }, "at 3 [03 04 05 06 07] -> 0"},
};

INSTANTIATE_TEST_SUITE_P(Edits, ModelTrackerTable, ::testing::ValuesIn(kTrackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Random edits in bursts: after each burst the tracker says what a full
// copy compared would, and it keeps no more than the bytes that went.
TEST(ModelTracker, AgreesWithAFullComparisonOverRandomBursts)
{
    // A fixed seed makes every run perform the same edits.
    std::mt19937 rng(12345);
    THexEditModel m;
    load(m, pattern(64));
    THexEditModel::ChangeTracker t(m);
    Bytes was = bytesOf(m);
    // Hex digits and four other characters. The non-hex ones only edit in the char pane. rng() %
    // 20 never picks the terminating zero.
    const char16_t typed[] = u"0123456789abcdefXyZ.";
    for (int burst = 0; burst < 400; ++burst) {
        // A burst may have no steps, which checks that an untouched model reports none.
        const int steps = int(rng() % 6);
        for (int s = 0; s < steps; ++s) {
            const std::int64_t n = m.size();
            switch (rng() % 7) {
            // n + 1 choices, so the caret can also land just past the last byte.
            case 0: m.setCursorPos(std::int64_t(rng() % std::uint32_t(n + 1))); break;
            // Indices up to 79 can lie past the data, which exercises clamping.
            case 1: m.selectBytes(std::int64_t(rng() % 80), std::int64_t(rng() % 80)); break;
            case 2: m.typeChar(typed[rng() % 20]); break;
            case 3: m.pressKey(rng() % 2 ? THexKey::Delete : THexKey::Backspace, {}); break;
            case 4: m.pressKey(rng() % 2 ? THexKey::Tab : THexKey::Insert, {}); break;
            case 5:
                if (n > 0)
                    m.setByte(std::int64_t(rng() % std::uint32_t(n)), std::uint8_t(rng() % 4));
                break;
            // Sizes from 0 to 95 make the data both shrink and grow past its starting 64 bytes.
            case 6: m.resize(std::int64_t(rng() % 96)); break;
            }
        }
        const Bytes now = bytesOf(m);
        // ASSERT stops at the first burst that disagrees and names it.
        ASSERT_EQ(describe(t.take()), describe(naiveDiff(was, now))) << "burst " << burst;
        was = now;
    }
}

TEST(ModelTracker, TrackersAreIndependentAndMayOutliveTheModel)
{
    auto m = std::make_unique<THexEditModel>();
    load(*m, kFour);
    // a exists before every change below, so it accumulates all of them.
    THexEditModel::ChangeTracker a(*m);
    m->setByte(0, 0);
    {
        // b starts after byte 0 changed, so it sees only byte 3.
        THexEditModel::ChangeTracker b(*m);
        m->setByte(3, 0);
        EXPECT_EQ(describe(b.take()), "at 3 [a3] -> 1");
    }
    m->setByte(1, 0);
    // a joins the changes at 0, 1 and 3 into one run covering all four bytes. b's take did not
    // clear them for a.
    EXPECT_EQ(describe(a.take()), "at 0 [a0 a1 a2 a3] -> 4");
    m->setByte(1, 1);
    m.reset();
    // The change made just before the model was destroyed is not reported, and take still returns
    // normally.
    EXPECT_EQ(describe(a.take()), "none");
}

} // namespace
