// What a screen reader is told of each control of the window, asked through
// Qt's accessibility interfaces of the real form.
#include "FormFixture.h"

#include <QAccessible>
#include <QProgressBar>

namespace {

QAccessibleInterface* accessibleOf(QObject* o)
{
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(o);
    EXPECT_NE(i, nullptr);
    return i;
}

QString nameOf(QObject* o)
{
    QAccessibleInterface* i = accessibleOf(o);
    return i ? i->text(QAccessible::Name) : QString();
}

QStringList labelsOf(QObject* o)
{
    QStringList out;
    for (const auto& [label, relation] : accessibleOf(o)->relations(QAccessible::Label))
        out << label->text(QAccessible::Name);
    return out;
}

using AccessibleTest = FormTest;

// No box is labelled by the caption beside it: a reader would say the
// label instead of the name ("0x" for both Block and Unit). A control in a
// group is labelled by the group's title, which readers take as context.
TEST_F(AccessibleTest, EveryControlHasItsOwnName)
{
    struct Case {
        QWidget* widget;
        QAccessible::Role role;
        QString name;
        QStringList labels;
    };
    TForm1& f = *form;
    const std::vector<Case> cases = {
        {&f, QAccessible::Window, "Tavilon v1.3", {}},
        {f.variables, QAccessible::Table, "Variables", {}},
        {f.hexedit, QAccessible::EditableText, "Variable bytes", {}},
        {f.Edit1, QAccessible::EditableText, "Input backup file", {"Input settings"}},
        {f.Edit2, QAccessible::EditableText, "Output backup file", {"Output settings"}},
        {f.Button2, QAccessible::Button, "Choose input file", {"Input settings"}},
        {f.Button4, QAccessible::Button, "Choose output file", {"Output settings"}},
        {f.Button1, QAccessible::Button, "Process", {"Input settings"}},
        {f.Button3, QAccessible::Button, "Save", {"Output settings"}},
        {f.Button5, QAccessible::Button, "Save temporary modified variable", {"Working copy"}},
        {f.Button6, QAccessible::Button, "Add variable", {}},
        {f.Edit3, QAccessible::EditableText, "Block, hexadecimal", {}},
        {f.Edit4, QAccessible::EditableText, "Unit, hexadecimal", {}},
        {f.probar, QAccessible::ProgressBar, "Loading", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QAccessibleInterface* i = accessibleOf(c.widget);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->role(), c.role);
        EXPECT_EQ(i->text(QAccessible::Name), c.name);
        EXPECT_EQ(labelsOf(c.widget), c.labels);
    }
    // the names are for the ear only: the buttons still show "..."
    EXPECT_EQ(f.Button2->text(), "...");
    EXPECT_EQ(f.Button4->text(), "...");
}

// The status labels read with their captions and follow the hex view.
TEST_F(AccessibleTest, StatusLabelsReadWithTheirCaptions)
{
    writeFile(path("a.gdfs"), backupBytes({Rec{0x12, 0x0A3C, Bytes(40, 0x5A)}}));
    load(path("a.gdfs"));
    clickRow(0);
    form->hexedit->setFocus();
    QTest::keyClick(form->hexedit, Qt::Key_Right);
    QTest::keyClick(form->hexedit, Qt::Key_Right);
    QTest::keyClick(form->hexedit, Qt::Key_Right);
    QTest::keyClick(form->hexedit, Qt::Key_Right, Qt::ShiftModifier);
    settle();
    EXPECT_EQ(form->lbloffset->text(), "0x03") << "the visible text stays the value alone";
    EXPECT_EQ(nameOf(form->lbloffset), "Offset 0x03");
    EXPECT_EQ(nameOf(form->lbllen), "Length 0x01");
    EXPECT_EQ(nameOf(form->lblselection), "Selection 0x03 - 0x03");
    EXPECT_EQ(labelsOf(form->lbloffset), QStringList{"Offset:"});
}

// The bar is emptied when a load ends; a screen reader hears how far the
// load got.
TEST_F(AccessibleTest, TheProgressBarReadsTheRecordsRead)
{
    QAccessibleValueInterface* value = accessibleOf(form->probar)->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 0);

    std::vector<Rec> recs;
    for (int i = 0; i < 5; ++i)
        recs.push_back(Rec{uint8_t(0x10 + i), uint16_t(0x0100 + i), Bytes(3, uint8_t(i))});
    recs.push_back(Rec{0x10, 0x0100, Bytes(2, 9)}); // a duplicate is read but not listed
    writeFile(path("six.gdfs"), backupBytes(recs));
    load(path("six.gdfs"));
    ASSERT_EQ(form->variables->Count(), 5);
    EXPECT_EQ(form->probar->value(), 0) << "the bar itself is emptied";
    EXPECT_EQ(value->currentValue().toInt(), 6);
    EXPECT_EQ(value->maximumValue().toInt(), 6);
    EXPECT_EQ(accessibleOf(form->probar)->text(QAccessible::Value), "6 of 6 records read");

    writeFile(path("none.gdfs"), backupBytes({}));
    load(path("none.gdfs"));
    EXPECT_EQ(value->currentValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 0);
}

} // namespace
