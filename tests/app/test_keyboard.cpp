// The window by keyboard alone: Return and Enter press the focused button and
// nothing else, and Ctrl+Tab leads out of the hex view.
#include "FormFixture.h"

#include <QFileDialog>
#include <QKeyEvent>
#include <QSignalSpy>

#include <array>
#include <ostream>

namespace {

// Three records, all in block 0x07, holding one, two and three bytes of data; every case below
// that loads or processes this backup expects three list rows from it.
const std::vector<Rec> Units = {
    {0x07, 0x0110, {0xA1}},
    {0x07, 0x0120, {0xB1, 0xB2}},
    {0x07, 0x0205, {0xC1, 0xC2, 0xC3}},
};

// A key as the keyboard sends it: the keypad's Enter carries the keypad modifier.
struct KeyStroke {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
};

const KeyStroke Return = {"Return", Qt::Key_Return, Qt::NoModifier};
const KeyStroke Enter = {"Enter", Qt::Key_Enter, Qt::KeypadModifier};
// Space is paired only with the buttons; the cases for the other controls try Return and Enter
// alone.
const KeyStroke Space = {"Space", Qt::Key_Space, Qt::NoModifier};

// Presses `k` on whatever has the focus, which must be `w`.
void pressOn(QWidget* w, const KeyStroke& k)
{
    // An ASSERT in a void helper returns only from this helper, so the calling test goes on after
    // a failed assertion; the streamed class name says which widget was expected to have the
    // focus.
    ASSERT_EQ(QApplication::focusWidget(), w) << w->metaObject()->className();
    // The key goes to the focus widget, where the keyboard's own event would go, rather than
    // straight to `w`; after the assertion above the two are the same.
    QTest::keyClick(QApplication::focusWidget(), k.key, k.mods);
}

// Lifts FormTest's helpers to public so that the lambdas in the case tables, which are free
// functions, can call them on the fixture.
class KeyboardTest : public FormTest {
public:
    // FormTest's helpers, for the case tables.
    using FormTest::clickRow;
    using FormTest::load;
    using FormTest::path;
    using FormTest::typeHex;
    using FormTest::typeInto;
    // Gives the case-table lambdas the form held in the fixture's `form` member.
    TForm1& f() { return *form; }

protected:
    // Slot i holds Button(i+1); ButtonCase::button and the order of presses() both rely on this
    // order.
    std::array<QPushButton*, 6> buttons() const
    {
        return {form->Button1, form->Button2, form->Button3, form->Button4, form->Button5, form->Button6};
    }

    // Counts presses of every button from here on.
    void watchButtons()
    {
        // Called once per test, after the setup, so clicks made while preparing are not counted; a
        // second call would append six more spies and lengthen presses().
        for (QPushButton* b : buttons())
            spies.push_back(std::make_unique<QSignalSpy>(b, &QPushButton::clicked));
    }
    // One count per button in buttons() order; for example, a single press of Button6 gives {0, 0,
    // 0, 0, 0, 1}.
    std::vector<int> presses() const
    {
        std::vector<int> out;
        for (const auto& s : spies)
            out.push_back(int(s->count()));
        return out;
    }

    std::vector<std::unique_ptr<QSignalSpy>> spies;
};

// ---- Return and Enter on each button ----

struct ButtonCase {
    const char* name;
    int button; // 1 to 6
    // Runs before the target gets the focus and before the spies are attached.
    std::function<void(KeyboardTest&)> prepare;
    ModalWatcher::Act closeBox; // null when the command opens nothing
    // Receives the box the watcher saw while the key was being handled, or an unseen one.
    std::function<void(KeyboardTest&, const SeenBox&)> check;
};

struct ButtonKeyCase {
    // Points into the static ButtonCases array, so it stays valid for every generated test.
    const ButtonCase* command;
    KeyStroke key;
};

// Lets googletest print a parameter readably in failure output, for example "Save by Enter".
void PrintTo(const ButtonKeyCase& c, std::ostream* os)
{
    *os << c.command->name << " by " << c.key.name;
}

class ButtonKeyTest : public KeyboardTest, public ::testing::WithParamInterface<ButtonKeyCase> {};

// One case per button, in button order, each with its own setup, the way to close any dialog it
// opens, and the result it must leave behind.
const ButtonCase ButtonCases[] = {
    {"Process", 1,
     [](KeyboardTest& b) {
         // Process reads the path in Edit1; the check expects three rows in the list and three
         // records in VariableTable, and no box.
         writeFile(b.path("in.gdfs"), backupBytes(Units));
         b.typeInto(b.f().Edit1, b.path("in.gdfs"));
     },
     nullptr,
     [](KeyboardTest& b, const SeenBox& box) {
         EXPECT_FALSE(box.seen) << box.text.toStdString();
         EXPECT_EQ(b.f().variables->Count(), 3);
         EXPECT_EQ(VariableTable.length(), 3);
     }},
    {"ChooseInput", 2, [](KeyboardTest&) {}, ModalWatcher::pressKey(Qt::Key_Escape),
     [](KeyboardTest& b, const SeenBox& box) {
         // ASSERT, because the title and class checks mean nothing if no dialog appeared; Escape
         // closes it, so Edit1 stays empty.
         ASSERT_TRUE(box.seen);
         EXPECT_EQ(box.className, QStringLiteral("QFileDialog"));
         EXPECT_EQ(box.title, QStringLiteral("Select your GDFS Input"));
         EXPECT_TRUE(b.f().Edit1->text().isEmpty());
     }},
    {"Save", 3,
     [](KeyboardTest& b) {
         writeFile(b.path("in.gdfs"), backupBytes(Units));
         b.load(b.path("in.gdfs"));
         b.typeInto(b.f().Edit2, b.path("out.gdfs"));
     },
     nullptr,
     [](KeyboardTest& b, const SeenBox& box) {
         EXPECT_FALSE(box.seen) << box.text.toStdString();
         // Saving a loaded backup unchanged writes the same bytes that were read.
         EXPECT_EQ(readFile(b.path("out.gdfs")), backupBytes(Units));
     }},
    {"ChooseOutput", 4, [](KeyboardTest&) {}, ModalWatcher::pressKey(Qt::Key_Escape),
     [](KeyboardTest& b, const SeenBox& box) {
         ASSERT_TRUE(box.seen);
         EXPECT_EQ(box.className, QStringLiteral("QFileDialog"));
         EXPECT_EQ(box.title, QStringLiteral("Select your GDFS Output"));
         EXPECT_TRUE(b.f().Edit2->text().isEmpty());
     }},
    {"Store", 5,
     [](KeyboardTest& b) {
         writeFile(b.path("in.gdfs"), backupBytes(Units));
         b.load(b.path("in.gdfs"));
         // Selects row 1 and types one hex byte into the hex view; the check expects that row's
         // size to read 0x03 and record 1's Size to be 3.
         b.clickRow(1);
         b.typeHex(QStringLiteral("ee"));
     },
     nullptr,
     [](KeyboardTest& b, const SeenBox& box) {
         EXPECT_FALSE(box.seen) << box.text.toStdString();
         EXPECT_EQ(b.f().variables->SubItem(1, 1), QStringLiteral("0x03"));
         const TVariableRecord& r = VariableTable[1];
         EXPECT_EQ(r.Size, 3);
     }},
    {"AddVariable", 6,
     [](KeyboardTest& b) {
         writeFile(b.path("in.gdfs"), backupBytes(Units));
         b.load(b.path("in.gdfs"));
         // Block 09 and unit 0300 are not among the loaded records; the check expects the new row
         // at index 3 with its unit in sub-item 0.
         b.typeInto(b.f().Edit3, QStringLiteral("09"));
         b.typeInto(b.f().Edit4, QStringLiteral("0300"));
     },
     nullptr,
     [](KeyboardTest& b, const SeenBox& box) {
         EXPECT_FALSE(box.seen) << box.text.toStdString();
         ASSERT_EQ(b.f().variables->Count(), 4);
         EXPECT_EQ(b.f().variables->SubItem(3, 0), QStringLiteral("0x0300"));
         // Each run reserves a record, even for a block and unit already listed.
         EXPECT_EQ(VariableTable.length(), 4);
     }},
};

TEST_P(ButtonKeyTest, PressesTheFocusedButtonOnce)
{
    // The parameter holds a pointer into ButtonCases plus the key to press.
    const ButtonCase& c = *GetParam().command;
    c.prepare(*this);
    // The table numbers buttons from 1 and the array from 0, so button 3 is buttons()[2].
    QPushButton* const target = buttons()[std::size_t(c.button - 1)];
    target->setFocus(Qt::TabFocusReason);
    watchButtons();

    // The box is copied out inside the inner scope, so the watcher has been destroyed before
    // presses and results are read.
    SeenBox box;
    {
        // Cases that open nothing still get the Escape action, so an unexpected box has a way to
        // close, and `check` reports it through box.seen.
        ModalWatcher watcher(c.closeBox ? c.closeBox : ModalWatcher::pressKey(Qt::Key_Escape));
        pressOn(target, GetParam().key);
        settle();
        // Read before the watcher goes out of scope.
        box = watcher.box();
    }
    // Exactly the focused button must have fired, and only once; for button 3 this is {0, 0, 1, 0,
    // 0, 0}.
    std::vector<int> expected(6, 0);
    expected[std::size_t(c.button - 1)] = 1;
    EXPECT_EQ(presses(), expected);
    c.check(*this, box);
}

// Six buttons times three keys give eighteen parameters.
std::vector<ButtonKeyCase> buttonKeyCases()
{
    std::vector<ButtonKeyCase> out;
    for (const ButtonCase& c : ButtonCases)
        for (const KeyStroke& k : {Return, Enter, Space})
            out.push_back({&c, k});
    return out;
}

// Builds names such as "Process_Return"; every part is made only of letters and underscores, as
// googletest requires for test names.
INSTANTIATE_TEST_SUITE_P(Buttons, ButtonKeyTest, ::testing::ValuesIn(buttonKeyCases()), [](const auto& info) {
    return std::string(info.param.command->name) + "_" + info.param.key.name;
});

// A held key sends several key presses, and only the first is not an auto-repeat; the button must
// fire once for the whole hold.
TEST_F(KeyboardTest, HoldingReturnDownPressesOnce)
{
    writeFile(path("in.gdfs"), backupBytes(Units));
    load(path("in.gdfs"));
    typeInto(form->Edit3, QStringLiteral("09"));
    typeInto(form->Edit4, QStringLiteral("0300"));
    form->Button6->setFocus(Qt::TabFocusReason);
    watchButtons();
    // The first press, then the keyboard's repeats while the key is held.
    for (bool repeat : {false, true, true, true}) {
        // The fifth argument is the auto-repeat flag, so the first press is false and the next
        // three are repeats.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
        QApplication::sendEvent(form->Button6, &press);
    }
    // A single release ends the hold.
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(form->Button6, &release);
    settle();
    EXPECT_EQ(presses(), (std::vector<int>{0, 0, 0, 0, 0, 1}));
    // Three loaded records plus the one added by the single press.
    EXPECT_EQ(VariableTable.length(), 4);
}

// ---- Return and Enter elsewhere press nothing ----

struct ElsewhereCase {
    const char* name;
    // A function rather than a widget pointer, because the cases are built before any form exists.
    QWidget* (*control)(TForm1&);
};

struct ElsewhereKeyCase {
    // Held by value, copied from the static controls table.
    ElsewhereCase where;
    KeyStroke key;
};

void PrintTo(const ElsewhereKeyCase& c, std::ostream* os)
{
    *os << c.key.name << " in " << c.where.name;
}

class ElsewhereTest : public KeyboardTest, public ::testing::WithParamInterface<ElsewhereKeyCase> {};

// Every box holds input its command would take: a readable backup, a
// writable path, a new block and unit.
TEST_P(ElsewhereTest, PressesNoButton)
{
    writeFile(path("in.gdfs"), backupBytes(Units));
    typeInto(form->Edit1, path("in.gdfs"));
    typeInto(form->Edit2, path("out.gdfs"));
    typeInto(form->Edit3, QStringLiteral("09"));
    typeInto(form->Edit4, QStringLiteral("0300"));
    // The widget comes from this test's own form.
    QWidget* const w = GetParam().where.control(*form);
    w->setFocus(Qt::TabFocusReason);
    watchButtons();

    SeenBox box;
    {
        ModalWatcher watcher(ModalWatcher::pressKey(Qt::Key_Escape));
        pressOn(w, GetParam().key);
        settle();
        box = watcher.box();
    }
    // The class name shows which box opened if one did.
    EXPECT_FALSE(box.seen) << box.className.toStdString();
    EXPECT_EQ(presses(), std::vector<int>(6, 0));
    // No rows means Edit1's readable backup was not processed.
    EXPECT_EQ(form->variables->Count(), 0);
    EXPECT_EQ(VariableTable.length(), 0);
    // The output path was writable, so a missing file shows that nothing was saved.
    EXPECT_FALSE(QFile::exists(path("out.gdfs")));
    // Return and Enter must not move the focus either.
    EXPECT_EQ(QApplication::focusWidget(), w);
}

// Six controls times two keys give twelve parameters.
std::vector<ElsewhereKeyCase> elsewhereCases()
{
    static const ElsewhereCase controls[] = {
        {"Edit1", [](TForm1& f) -> QWidget* { return f.Edit1; }},
        {"Edit2", [](TForm1& f) -> QWidget* { return f.Edit2; }},
        {"Edit3", [](TForm1& f) -> QWidget* { return f.Edit3; }},
        {"Edit4", [](TForm1& f) -> QWidget* { return f.Edit4; }},
        {"hexedit", [](TForm1& f) -> QWidget* { return f.hexedit; }},
        {"variables", [](TForm1& f) -> QWidget* { return f.variables; }},
    };
    std::vector<ElsewhereKeyCase> out;
    for (const ElsewhereCase& c : controls)
        for (const KeyStroke& k : {Return, Enter})
            out.push_back({c, k});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Controls, ElsewhereTest, ::testing::ValuesIn(elsewhereCases()), [](const auto& info) {
    return std::string(info.param.key.name) + "_in_" + info.param.where.name;
});

// ---- Ctrl+Tab out of the hex view ----

TEST_F(KeyboardTest, CtrlTabLeavesTheHexViewForTheNextOrPreviousControl)
{
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        // The widget expected to have the focus after the key.
        QWidget* focusAfter;
        // Whether the key should toggle the hex view's character pane.
        bool paneSwitched;
    };
    // Plain Tab and Shift+Tab stay in the hex view and switch its pane; the Ctrl forms leave the
    // hex view and leave the pane as it was.
    const Case cases[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier, form->hexedit, true},
        {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, form->hexedit, true},
        // The hex view comes first in the window's tab order, the add button last.
        {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, form->variables, false},
        {"Ctrl+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, form->Button6, false},
        {"Ctrl+Shift+Tab as Tab", Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier, form->Button6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back before each case, since the Ctrl cases move the focus away.
        form->hexedit->setFocus(Qt::TabFocusReason);
        // The pane is recorded rather than assumed, so the expectation holds from either pane: a
        // case that switches panes expects the opposite of this value, the others expect this
        // value unchanged.
        const bool charPane = form->hexedit->CharPaneActive();
        // The case name doubles as the KeyStroke's name.
        pressOn(form->hexedit, {c.name, c.key, c.mods});
        EXPECT_EQ(QApplication::focusWidget(), c.focusAfter)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
        EXPECT_EQ(form->hexedit->CharPaneActive(), charPane != c.paneSwitched);
    }
}

// From start-up, where the hex view has the focus, to a loaded backup
// without the mouse.
TEST_F(KeyboardTest, ABackupLoadsByKeyboardAlone)
{
    writeFile(path("in.gdfs"), backupBytes(Units));
    // At start-up the hex view has the focus.
    ASSERT_EQ(QApplication::focusWidget(), form->hexedit);
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), k, mods);
    };
    // Ctrl+Tab leaves the hex view for the list, the next control in the tab order.
    key(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), form->variables);
    // Two Tabs from the list reach Edit1.
    key(Qt::Key_Tab);
    key(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form->Edit1);
    QTest::keyClicks(form->Edit1, path("in.gdfs"));
    // Shift+Tab from Edit1 lands on Button1, the control just before it in the tab order.
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), form->Button1);
    // Return presses Button1, which processes the path typed into Edit1.
    key(Qt::Key_Return);
    settle();
    EXPECT_EQ(form->variables->Count(), 3);
}

} // namespace
