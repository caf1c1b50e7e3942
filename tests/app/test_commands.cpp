// Store, add, save and the file dialogs, driven through the buttons.
#include "FormFixture.h"

#include "BackupFormat.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QScreen>

#include <ostream>

namespace {

// All three share block 0x07 and their units rise in file order (0x0110, 0x0120, 0x0205). The
// add-position cases below depend on that order: a new unit's row index shows which neighbours it
// landed between.
const std::vector<Rec> Units = {
    {0x07, 0x0110, {0xA1}},
    {0x07, 0x0120, {0xB1, 0xB2}},
    {0x07, 0x0205, {0xC1, 0xC2, 0xC3}},
};

} // namespace

TEST_F(FormTest, LoadEditStoreAddSaveRoundTrip)
{
    // The 300-byte third record gives a length that does not fit in one byte. The round trip must
    // carry it through load and save unchanged.
    const std::vector<Rec> input = {
        {0x01, 0x0A01, {0x10, 0x20, 0x30, 0x40}},
        {0x02, 0x0B50, {0x55}},
        {0x03, 0x0C60, Bytes(300, 0x77)},
    };
    writeFile(path("in.gdfs"), backupBytes(input));
    // A SeenBox whose seen flag is false means no message box opened, so the load raised no error.
    ASSERT_FALSE(load(path("in.gdfs")).seen);
    ASSERT_EQ(form->variables->Count(), 3);

    // Insert two bytes at the front of the first variable and store them.
    clickRow(0);
    // With the cursor at the start, typing four hex digits inserts two bytes in front. The stored
    // length becomes 4 + 2 = 6, which the list shows both as "0x06" and as "6".
    typeHex(QStringLiteral("41e2"));
    click(form->Button5);
    EXPECT_EQ(form->variables->SubItem(0, 1), QStringLiteral("0x06"));
    EXPECT_EQ(form->variables->SubItem(0, 2), QStringLiteral("6"));

    // Add block 12, unit 0A3C; it lands before unit 0B50 and is selected, empty.
    ASSERT_FALSE(addVariable(QStringLiteral("12"), QStringLiteral("0A3C")).seen);
    ASSERT_EQ(form->variables->Count(), 4);
    // Columns run block, unit, hex length, decimal length, table slot. The row sits at position 1
    // because 0x0A3C falls between 0x0A01 and 0x0B50. Its slot is 3, one past the three loaded
    // slots, so list order and slot order differ.
    EXPECT_TRUE(row(1) == (Row{"0x12", "0x0A3C", "0x00", "0", "3"}));
    EXPECT_EQ(form->variables->Selected(), 1);
    // A freshly added variable has no bytes, so the hex view is empty until something is typed and
    // stored.
    EXPECT_EQ(form->hexedit->DataSize(), 0);
    typeHex(QStringLiteral("aabbcc"));
    click(form->Button5);
    EXPECT_EQ(form->variables->SubItem(1, 1), QStringLiteral("0x03"));

    // Save must write the records in list order, not slot order. That is why the added record
    // appears second in the expected bytes, not last.
    ASSERT_FALSE(save(path("out.gdfs")).seen);
    const std::vector<Rec> expected = {
        {0x01, 0x0A01, {0x41, 0xE2, 0x10, 0x20, 0x30, 0x40}},
        {0x12, 0x0A3C, {0xAA, 0xBB, 0xCC}},
        input[1],
        input[2],
    };
    // Only the first record changed and the new one was inserted. The 1-byte and 300-byte records
    // are written exactly as they were read.
    EXPECT_EQ(readFile(path("out.gdfs")), backupBytes(expected));

    // Loading the saved file and saving it again changes nothing.
    load(path("out.gdfs"));
    // A second load and save of the written file must give identical bytes, so reading and writing
    // are exact inverses.
    save(path("again.gdfs"));
    EXPECT_EQ(readFile(path("again.gdfs")), readFile(path("out.gdfs")));
}

// Clicking empty list space drops the selection, and with it the unstored "99". Store then has no
// variable to write into, so the saved file equals the input.
TEST_F(FormTest, StoreWithoutSelectionDoesNothing)
{
    writeFile(path("in.gdfs"), backupBytes(Units));
    load(path("in.gdfs"));
    clickRow(1);
    typeHex(QStringLiteral("99"));
    clickEmptyListSpace();
    click(form->Button5);
    save(path("out.gdfs"));
    EXPECT_EQ(readFile(path("out.gdfs")), backupBytes(Units));
}

TEST_F(FormTest, StoringCutsAtTheVariableLimitAndEmptyIsLeftOut)
{
    std::vector<Rec> input = Units;
    // 8192 bytes is 0x2000, the largest size the form keeps. The first variable starts exactly at
    // the limit.
    input[0].data.assign(8192, 0x5C);
    writeFile(path("in.gdfs"), backupBytes(input));
    load(path("in.gdfs"));
    EXPECT_EQ(form->variables->SubItem(0, 1), QStringLiteral("0x2000"));

    clickRow(0);
    // One typed byte at the front makes 8193 bytes, one over the limit.
    typeHex(QStringLiteral("01"));
    ASSERT_EQ(form->hexedit->DataSize(), 8193);
    // Storing 8193 bytes opens a box and keeps 8192. The expected file below has 0x01 first and
    // 0x5C after it, so it is the last 0x5C that is cut, not the typed byte.
    EXPECT_TRUE(clickWatching(form->Button5).seen); // the byte cut off is named
    EXPECT_EQ(form->variables->SubItem(0, 1), QStringLiteral("0x2000"));
    EXPECT_EQ(form->variables->SubItem(0, 2), QStringLiteral("8192"));

    // Empty the second variable: it is no longer written.
    clickRow(1);
    form->hexedit->setFocus();
    // Ctrl+Shift+End selects from the cursor at the start to the end, so the following Delete
    // removes every byte.
    QTest::keyClick(form->hexedit, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(form->hexedit, Qt::Key_Delete);
    settle();
    ASSERT_EQ(form->hexedit->DataSize(), 0);
    click(form->Button5);
    // A stored empty variable stays in the list with length 0x00, but save leaves it out: only two
    // records are expected in the file.
    EXPECT_EQ(form->variables->SubItem(1, 1), QStringLiteral("0x00"));

    save(path("out.gdfs"));
    Bytes first(8192, 0x5C);
    first[0] = 0x01;
    EXPECT_EQ(readFile(path("out.gdfs")), backupBytes({{0x07, 0x0110, first}, input[2]}));
}

struct BadInput {
    const char* block;
    const char* unit;
    // The key that dismisses the box. Return and Escape alternate between the cases, and neither
    // may let the row be added.
    Qt::Key closeKey;
};

// Google Test calls this to print the parameter in failure messages, so a failing case names its
// block and unit text.
void PrintTo(const BadInput& c, std::ostream* os)
{
    *os << "block \"" << c.block << "\" unit \"" << c.unit << "\"";
}

class GrowUpTest : public FormTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(GrowUpTest, InvalidInputShowsThePlainBoxAndAddsNoRow)
{
    writeFile(path("in.gdfs"), backupBytes(Units));
    load(path("in.gdfs"));
    // Measured after the load so that only the slot reserved by the failed add is counted.
    const int32_t tableBefore = VariableTable.length();
    const SeenBox box = addVariable(QString::fromLatin1(GetParam().block), QString::fromLatin1(GetParam().unit),
                                    GetParam().closeKey);
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.title, QStringLiteral("Tavilon"));
    EXPECT_EQ(box.text, QStringLiteral("Grow up...\r\n...enter correct values."));
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.buttons, QStringList{QStringLiteral("OK")});
    EXPECT_EQ(form->variables->Count(), 3);
    // The listed units and their order are exactly those loaded. The invalid add left no trace in
    // the list.
    EXPECT_EQ(units(), (std::vector<QString>{"0x0110", "0x0120", "0x0205"}));
    // The slot was reserved before the input was checked.
    EXPECT_EQ(VariableTable.length(), tableBefore + 1);
}

// Each case has one invalid field: empty text, too short a unit, a non-hex character, a sign, or a
// leading space.
INSTANTIATE_TEST_SUITE_P(Cases, GrowUpTest,
                         ::testing::Values(BadInput{"", "0A3C", Qt::Key_Return}, BadInput{"12", "AB", Qt::Key_Escape},
                                           BadInput{"12", "", Qt::Key_Return}, BadInput{"1G", "0A3C", Qt::Key_Escape},
                                           BadInput{"12", "0A3Z", Qt::Key_Return},
                                           BadInput{"12", "+A3C", Qt::Key_Escape},
                                           BadInput{" 1", "0A3C", Qt::Key_Return}));

struct AddCase {
    const char* block;
    const char* unit;
    // The row index where the new or matching row is expected, counted against the three Units
    // rows.
    int position;
    const char* shownBlock;
    const char* shownUnit;
    // 4 when a row is added; 3 when the block and unit are already listed and only the matching
    // row gets selected.
    int rowsAfter;
};

void PrintTo(const AddCase& c, std::ostream* os)
{
    *os << "block " << c.block << " unit " << c.unit << " at " << c.position;
}

class AddPositionTest : public FormTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddPositionTest, NewRowLandsWhereTheBytewiseRuleSaysAndIsSelected)
{
    const AddCase& c = GetParam();
    writeFile(path("in.gdfs"), backupBytes(Units));
    load(path("in.gdfs"));
    // A row is selected before adding, so the test can show the selection moves to the new row
    // instead of staying on row 2.
    clickRow(2);
    ASSERT_FALSE(addVariable(QString::fromLatin1(c.block), QString::fromLatin1(c.unit)).seen);
    ASSERT_EQ(form->variables->Count(), c.rowsAfter);
    EXPECT_EQ(form->variables->Caption(c.position), QString::fromLatin1(c.shownBlock));
    EXPECT_EQ(form->variables->SubItem(c.position, 0), QString::fromLatin1(c.shownUnit));
    EXPECT_EQ(form->variables->Selected(), c.position);
    EXPECT_EQ(form->variables->SelCount(), 1);
    // The view shows the selected row's variable.
    Bytes expected;
    // For an existing variable the view shows its stored bytes. For a new one it shows nothing, so
    // an empty vector is expected.
    if (c.rowsAfter == 3)
        expected = Units[static_cast<std::size_t>(c.position)].data;
    EXPECT_EQ(hexBytes(), expected);
    // The boxes keep their text.
    EXPECT_EQ(form->Edit3->text(), QString::fromLatin1(c.block));
}

// Placement follows the unit, not the block: block 01 unit 0x0115 goes after 07/0x0110 at index 1.
// Unit text "ABC" is shown as 0xAB0C, and block "ab" as 0xAB.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddPositionTest,
    ::testing::Values(AddCase{"01", "0115", 1, "0x01", "0x0115", 4}, AddCase{"01", "0130", 3, "0x01", "0x0130", 4},
                      AddCase{"01", "0000", 0, "0x01", "0x0000", 4}, AddCase{"ab", "cdef", 3, "0xAB", "0xCDEF", 4},
                      AddCase{"1", "ABC", 3, "0x01", "0xAB0C", 4},
                      // Already listed: no row, the row at the position is selected.
                      AddCase{"07", "0120", 1, "0x07", "0x0120", 3}, AddCase{"7", "0110", 0, "0x07", "0x0110", 3}));

TEST_F(FormTest, SavingAnEmptyListWritesFourZeroBytes)
{
    // With nothing loaded, save still writes a file of four bytes, all zero.
    save(path("empty.gdfs"));
    EXPECT_EQ(readFile(path("empty.gdfs")), Bytes(4, 0));
}

TEST_F(FormTest, DuplicateRecordsAreListedOnceAndWrittenOnce)
{
    // The first two records share block and unit. The third has the same unit in another block, so
    // it is not a duplicate.
    const std::vector<Rec> input = {{0x01, 0x0102, {1}}, {0x01, 0x0102, {2, 2}}, {0x02, 0x0102, {3}}};
    writeFile(path("in.gdfs"), backupBytes(input));
    load(path("in.gdfs"));
    ASSERT_EQ(form->variables->Count(), 2);
    // The second listed row points at slot 2. The duplicate was read into slot 1 but never listed.
    EXPECT_EQ(form->variables->SubItem(1, 3), QStringLiteral("2"));
    save(path("out.gdfs"));
    // The first of the duplicates, {1}, is the one written. The later {2, 2} is dropped.
    EXPECT_EQ(readFile(path("out.gdfs")), backupBytes({input[0], input[2]}));
}

namespace {

// Reads an open file dialog, then types `name` into it and accepts it,
// or cancels with Esc when `name` is empty.
struct DialogSeen {
    bool seen = false;
    QString title;
    QStringList filters;
    // Read from the dialog's "fileTypeCombo" child. It stays empty when that child is not found.
    QString shownFilter;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    // Kept so the test can check where the dialog was placed on the screen.
    QRect geometry;
    bool modal = false;
};

// The callback captures out by reference, so out must outlive the watcher that runs it. Any modal
// widget that is not a file dialog is simply closed.
ModalWatcher::Act driveDialog(DialogSeen& out, const QString& name)
{
    return [&out, name](QWidget* w) {
        auto* dlg = qobject_cast<QFileDialog*>(w);
        if (!dlg) {
            w->close();
            return;
        }
        out.seen = true;
        out.title = dlg->windowTitle();
        out.filters = dlg->nameFilters();
        if (auto* combo = dlg->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
            out.shownFilter = combo->currentText();
        out.mode = dlg->fileMode();
        out.geometry = dlg->geometry();
        out.modal = dlg->isModal();
        if (name.isEmpty()) {
            QTest::keyClick(dlg, Qt::Key_Escape);
            return;
        }
        auto* edit = dlg->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        const QFileInfo target(name);
        // Switching to the target's folder first lets only the bare file name be typed.
        dlg->setDirectory(target.absolutePath());
        settle();
        edit->setFocus();
        QTest::keyClicks(edit, target.fileName());
        // The dialog finishes reacting to the typed name from the event loop.
        settle();
        QTest::keyClick(edit, Qt::Key_Return);
        // If Return did not close the dialog, rejecting it ends its modal loop so click() can
        // return.
        if (dlg->isVisible()) // never leave the test waiting on the dialog
            dlg->reject();
    };
}

} // namespace

TEST_F(FormTest, OpenDialogAcceptsANewNameAndCancelKeepsTheBox)
{
    const QString wanted = path("not-there-yet.gdfs");
    DialogSeen seen;
    {
        ModalWatcher w(driveDialog(seen, wanted));
        click(form->Button2);
        settle();
    }
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, QStringLiteral("Select your GDFS Input"));
    EXPECT_EQ(seen.filters.size(), 1);
    // One filter is offered, and its displayed text includes the patterns in parentheses.
    EXPECT_EQ(seen.shownFilter, QStringLiteral("GDFS Input (*.*, *.*)"));
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(form->Edit1->text(), wanted);

    // Centred horizontally on the screen, top at a third of the rest.
    const QRect screen = form->screen()->availableGeometry();
    EXPECT_NEAR(seen.geometry.center().x(), screen.center().x(), 2);
    // The gap above the dialog is a third of the screen height it leaves free. For example, a
    // 1080-pixel screen and a 480-pixel dialog give (1080 − 480) / 3 = 200. The two-pixel
    // tolerance absorbs rounding.
    EXPECT_NEAR(seen.geometry.top() - screen.top(), (screen.height() - seen.geometry.height()) / 3, 2);

    // Cancelling with Esc must leave Edit1 holding the name chosen before.
    DialogSeen cancelled;
    {
        ModalWatcher w(driveDialog(cancelled, QString()));
        click(form->Button2);
        settle();
    }
    ASSERT_TRUE(cancelled.seen);
    EXPECT_EQ(form->Edit1->text(), wanted);
}

TEST_F(FormTest, SaveDialogAsksBeforeTakingAnExistingFile)
{
    const QString existing = path("old.gdfs");
    writeFile(existing, Bytes{0, 0, 0, 0});
    DialogSeen seen;
    SeenBox confirm;
    {
        // The overwrite question opens inside the dialog; answer it Yes.
        ModalWatcher w([&](QWidget* dlgWidget) {
            // Created before driveDialog presses Return, because the overwrite question opens
            // during that key press. It is a local, so it lives until this callback returns,
            // settle() included.
            auto confirmWatcher = std::make_shared<ModalWatcher>([&](QWidget* box) {
                if (auto* mb = qobject_cast<QMessageBox*>(box)) {
                    confirm.seen = true;
                    confirm.text = mb->text();
                    mb->button(QMessageBox::Yes)->click();
                }
            });
            driveDialog(seen, existing)(dlgWidget);
            settle();
        });
        click(form->Button4);
        settle();
    }
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, QStringLiteral("Select your GDFS Output"));
    EXPECT_EQ(seen.shownFilter, QStringLiteral("GDFS Output (*.*)"));
    EXPECT_TRUE(confirm.seen);
    EXPECT_EQ(form->Edit2->text(), existing);
    // Choosing writes nothing.
    EXPECT_EQ(readFile(existing), (Bytes{0, 0, 0, 0}));
}
