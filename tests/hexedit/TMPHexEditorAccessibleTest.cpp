// What a screen reader reads of the hex view, through Qt's accessibility
// interfaces, after real key presses.
#include "TMPHexEditor.h"
#include "TMPHexEditorAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "0x00  41 42 .. 50  ABCDEFGHIJKLMNOP" and "0x10  51 52 53 54  QRST"
const QString kLine0 = QStringLiteral("0x00  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP");
const QString kLine1 = QStringLiteral("0x10  51 52 53 54  QRST");
// 71 characters of kLine0 (6 for "0x00  ", 47 for sixteen hex pairs with single spaces, 2 for the
// gap, 16 letters) plus the line break, so kLine1's text begins at 72.
constexpr int kLine1Start = 72; // kLine0 and its line break

class HexAccessibleTest : public ::testing::Test {
protected:
    // The size matches the window the editor normally sits in; waiting for exposure and taking
    // focus before anything else lets QTest key clicks reach the widget.
    void SetUp() override
    {
        w.resize(785, 329);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        w.activateWindow();
        w.setFocus();
        // Twenty bytes 'A'..'T' give one full line of sixteen and a second line of four, exactly
        // kLine0 and kLine1.
        QByteArray d;
        for (int i = 0; i < 20; ++i)
            d.append(char('A' + i));
        w.setDataSize(d.size());
        w.SetBytes(0, reinterpret_cast<const quint8*>(d.constData()), d.size());
        iface = dynamic_cast<TMPHexEditorAccessible*>(QAccessible::queryAccessibleInterface(&w));
        ASSERT_NE(iface, nullptr);
        text = iface->textInterface();
        ASSERT_NE(text, nullptr);
        // Drains the events raised by loading the data, so each test's events() sees only what its
        // own keys caused.
        iface->takeChanges();
    }
    // The fixture's widget is destroyed after TearDown, so events still queued by the test are
    // delivered while it exists.
    void TearDown() override { QCoreApplication::processEvents(); }

    void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(&w, key, mods); }

    // Reads the unit around the caret; the reported bounds are required by the call but unused
    // here.
    QString at(QAccessible::TextBoundaryType boundary) const
    {
        int start = -1, end = -1;
        return text->textAtOffset(text->cursorPosition(), boundary, &start, &end);
    }
    QString selected() const
    {
        int start = -1, end = -1;
        text->selection(0, &start, &end);
        return start < 0 ? QStringLiteral("<none>") : text->text(start, end);
    }

    // The events since the last call, each as a short line.
    std::vector<std::string> events()
    {
        // Text events print their position and text, selection events their two ends, caret events
        // the new offset, and any other type its numeric code, so an unexpected event fails the
        // comparison visibly.
        std::vector<std::string> out;
        for (const auto& e : iface->takeChanges()) {
            QString s;
            switch (e->type()) {
            case QAccessible::TextInserted: {
                auto* t = static_cast<QAccessibleTextInsertEvent*>(e.get());
                s = QStringLiteral("insert %1 %2").arg(t->changePosition()).arg(t->textInserted());
                break;
            }
            case QAccessible::TextRemoved: {
                auto* t = static_cast<QAccessibleTextRemoveEvent*>(e.get());
                s = QStringLiteral("remove %1 %2").arg(t->changePosition()).arg(t->textRemoved());
                break;
            }
            case QAccessible::TextUpdated: {
                auto* t = static_cast<QAccessibleTextUpdateEvent*>(e.get());
                // Removed and inserted text are joined by '>', e.g. "update 9 40>4E" when the
                // half-typed 0x40 is completed to 0x4E.
                s = QStringLiteral("update %1 %2>%3").arg(t->changePosition()).arg(t->textRemoved(), t->textInserted());
                break;
            }
            case QAccessible::TextSelectionChanged: {
                auto* t = static_cast<QAccessibleTextSelectionEvent*>(e.get());
                s = QStringLiteral("select %1 %2").arg(t->selectionStart()).arg(t->selectionEnd());
                break;
            }
            case QAccessible::TextCaretMoved:
                s = QStringLiteral("caret %1").arg(static_cast<QAccessibleTextCursorEvent*>(e.get())->cursorPosition());
                break;
            default:
                s = QStringLiteral("other %1").arg(int(e->type()));
            }
            out.push_back(s.toStdString());
        }
        return out;
    }

    TMPHexEditor w;
    TMPHexEditorAccessible* iface = nullptr;
    QAccessibleTextInterface* text = nullptr;
};

TEST_F(HexAccessibleTest, IsAnEditableTextOfTheLinesAsDrawn)
{
    // Default accessible name is "Hex view"; a name set on the widget replaces it.
    EXPECT_EQ(iface->role(), QAccessible::EditableText);
    EXPECT_TRUE(iface->state().editable);
    EXPECT_TRUE(iface->state().multiLine);
    EXPECT_TRUE(iface->state().focused);
    EXPECT_EQ(iface->text(QAccessible::Name), "Hex view");
    w.setAccessibleName(QStringLiteral("Variable bytes"));
    EXPECT_EQ(iface->text(QAccessible::Name), "Variable bytes");

    // The whole text is both lines joined by one '\n', with no trailing line break.
    const QString all = kLine0 + "\n" + kLine1;
    EXPECT_EQ(text->characterCount(), all.size());
    EXPECT_EQ(text->text(0, text->characterCount()), all);
    // pieces are cut from the same text, across the line break too
    for (auto [from, to] : {std::pair{0, 4}, {70, 80}, {kLine1Start, int(all.size())}, {5, 5}})
        EXPECT_EQ(text->text(from, to), all.mid(from, to - from)) << from << ".." << to;

    // the cursor's byte reads as its two digits, its line as drawn
    EXPECT_EQ(text->cursorPosition(), 6);
    // Caret 6 is just past the "0x00  " offset, on the first digit of byte 0.
    EXPECT_EQ(at(QAccessible::CharBoundary), "41");
    EXPECT_EQ(at(QAccessible::LineBoundary).trimmed(), kLine0);
    EXPECT_EQ(iface->text(QAccessible::Description), "Offset 0x00, byte 0x41, hex digits");
    EXPECT_EQ(selected(), "<none>");
    EXPECT_EQ(text->selectionCount(), 0);
}

TEST_F(HexAccessibleTest, TheCaretAndTheSelectionFollowTheKeys)
{
    // Each case continues from where the previous one left the caret and selection, so the table's
    // order matters.
    struct Case {
        const char* what;
        std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
        int caret;
        const char* character;
        QString line;
        const char* selection;
        std::vector<std::string> events;
    };
    const Qt::KeyboardModifiers none = Qt::NoModifier, shift = Qt::ShiftModifier, ctrl = Qt::ControlModifier;
    const std::vector<Case> cases = {
        {"right", {{Qt::Key_Right, none}}, 9, "42", kLine0, "<none>", {"caret 9"}},
        {"down", {{Qt::Key_Down, none}}, kLine1Start + 9, "52", kLine1, "<none>", {"caret 81"}},
        // after the last byte: the gap before the characters
        {"end of the data", {{Qt::Key_End, ctrl}}, kLine1Start + 17, " ", kLine1, "<none>", {"caret 89"}},
        {"back to the start", {{Qt::Key_Home, ctrl}}, 6, "41", kLine0, "<none>", {"caret 6"}},
        {"three bytes selected",
         {{Qt::Key_Right, shift}, {Qt::Key_Right, shift}, {Qt::Key_Right, shift}},
         15,
         "44",
         kLine0,
         "41 42 43",
         {"select 6 14", "caret 15"}},
        {"the character pane", {{Qt::Key_Tab, none}}, 58, "D", kLine0, "ABC", {"select 55 58", "caret 58"}},
        {"selection dropped", {{Qt::Key_Left, none}}, 57, "C", kLine0, "<none>", {"select -1 -1", "caret 57"}},
    };
    // After "three bytes selected" the selection covers offsets 6..14 ("41 42 43") and the caret
    // sits on byte 3 at 15; Tab moves both to the character pane, where the same bytes are 55..58
    // and byte 3 is 58.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto [key, mods] : c.keys)
            press(key, mods);
        EXPECT_EQ(text->cursorPosition(), c.caret);
        EXPECT_EQ(at(QAccessible::CharBoundary), c.character);
        EXPECT_EQ(at(QAccessible::LineBoundary).trimmed(), c.line);
        EXPECT_EQ(selected(), c.selection);
        EXPECT_EQ(events(), c.events);
    }
}

// Two hex digits insert one byte: the reader hears the new byte and then
// its finished value; Delete and Backspace say what they took.
TEST_F(HexAccessibleTest, TypingDeletingAndBackspacingSayWhatChanged)
{
    // Caret moves to byte 1 at offset 9; events() discards its caret event.
    press(Qt::Key_Right);
    events();
    QTest::keyClicks(&w, QStringLiteral("4"));
    EXPECT_EQ(events(), (std::vector<std::string>{"insert 9 40", "caret 10"}));
    // The second digit completes 0x4E in place and the caret jumps to the next byte's cell at 12,
    // where the old byte 1 (0x42) now sits.
    QTest::keyClicks(&w, QStringLiteral("e"));
    EXPECT_EQ(events(), (std::vector<std::string>{"update 9 40>4E", "caret 12"}));
    EXPECT_EQ(w.DataSize(), 21);
    EXPECT_EQ(w.ByteAt(1), 0x4E);
    EXPECT_EQ(text->text(0, 20), "0x00  41 4E 42 43 44");
    EXPECT_EQ(at(QAccessible::CharBoundary), "42");
    EXPECT_EQ(iface->text(QAccessible::Description), "Offset 0x02, byte 0x42, hex digits");

    // Delete removes the byte under the caret without moving it, so 0x43 slides into offset 12.
    press(Qt::Key_Delete);
    EXPECT_EQ(events(), (std::vector<std::string>{"remove 12 42"}));
    EXPECT_EQ(at(QAccessible::CharBoundary), "43");
    // Backspace removes byte 1 (0x4E) at 9 and the caret follows it there.
    press(Qt::Key_Backspace);
    EXPECT_EQ(events(), (std::vector<std::string>{"remove 9 4E", "caret 9"}));
    EXPECT_EQ(text->text(0, 14), "0x00  41 43 44");

    // in the character pane a typed character is one byte, read as itself
    press(Qt::Key_Tab);
    // Tab moves the caret to byte 1's character cell at 55 + 1 = 56.
    events();
    QTest::keyClicks(&w, QStringLiteral("z"));
    EXPECT_EQ(events(), (std::vector<std::string>{"insert 56 z", "caret 57"}));
    EXPECT_EQ(w.ByteAt(1), 'z');
}

// Selecting and moving through the interface moves the view's own cursor.
TEST_F(HexAccessibleTest, AReaderCanMoveTheCursorAndSelect)
{
    text->setCursorPosition(kLine1Start + 9); // on "52"
    EXPECT_EQ(w.SelStart(), 17);
    // Offsets 9..14 cover bytes 1 and 2, so the view selects 1 through 2.
    text->setSelection(0, 9, 14); // "42 43"
    EXPECT_EQ(w.SelStart(), 1);
    EXPECT_EQ(w.SelEnd(), 2);
    EXPECT_EQ(selected(), "42 43");
    text->removeSelection(0);
    EXPECT_EQ(w.SelCount(), 0);
    // a point on a byte's cell is that byte's place in the text
    const QPoint onByte = w.viewport()->mapToGlobal(w.ByteRect(3, false).center());
    // Byte 3's hex cell begins at 6 + 3*3 = 15.
    EXPECT_EQ(text->offsetAtPoint(onByte), 15);
    // Character rectangles are the view's cell rectangles moved into global screen coordinates.
    EXPECT_EQ(text->characterRect(15), w.ByteRect(3, false).translated(w.viewport()->mapToGlobal(QPoint(0, 0))));
}

TEST_F(HexAccessibleTest, AnEmptyViewIsItsOffsetAlone)
{
    // With no data the text is only the offset column and its gap, five characters, with the caret
    // after it.
    w.setDataSize(0);
    events();
    EXPECT_EQ(text->text(0, text->characterCount()), "0x0  ");
    EXPECT_EQ(text->cursorPosition(), 5);
    EXPECT_EQ(at(QAccessible::CharBoundary), "");
    EXPECT_EQ(iface->text(QAccessible::Description), "No bytes, hex digits");
    // typing into it is heard as the first byte
    QTest::keyClicks(&w, QStringLiteral("7"));
    // The first digit inserts byte 0 as "70" at offset 5 and the caret moves to its second digit.
    EXPECT_EQ(events(), (std::vector<std::string>{"insert 5 70", "caret 6"}));
}

} // namespace
