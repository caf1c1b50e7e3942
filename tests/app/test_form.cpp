// The window itself, the list-to-hex-view wiring and the status line.
#include "FormFixture.h"

#include "AppIcon.h"

#include <QGroupBox>
#include <QProgressBar>

#include <utility>

namespace {

// 0x30 bytes fill three rows of sixteen in the hex view. The status-line cases step through those
// rows.
const std::vector<Rec> ThreeVars = {
    {0x01, 0x0110, {0x11, 0x12, 0x13}},
    {0x02, 0x0220, Bytes(0x30, 0x5A)},
    {0x03, 0x0305, {0xC0, 0xC1}},
};

} // namespace

TEST_F(FormTest, WindowHasItsCaptionFixedSizeAndNoMaximise)
{
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Tavilon v1.3"));
    EXPECT_EQ(form->size(), QSize(801, 657));
    // Equal minimum and maximum size make the window non-resizable.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Tavilon"));
}

// The installed icon files are drawn by DrawAppIcon; the window must show the
// same picture, not a second drawing of its own.
TEST(AppIcon, WindowIconIsTheDrawingTheIconFilesAreMadeFrom)
{
    const QIcon icon = QApplication::windowIcon();
    ASSERT_FALSE(icon.isNull());
    for (int size : {16, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        const QImage drawn = DrawAppIcon(size);
        ASSERT_EQ(drawn.size(), QSize(size, size));
        // The centre is the tile's pale page, the corner outside the rounded tile.
        EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(drawn.pixel(size / 2, size / 2)), 255);
        // Converted to the drawing's format so that QImage equality compares pixels, not storage
        // formats.
        const QImage shown = icon.pixmap(QSize(size, size)).toImage().convertToFormat(drawn.format());
        EXPECT_EQ(shown, drawn);
    }
}

// Wayland desktops find the installed tavilon.desktop, and so its icon, by this name.
TEST(AppIcon, WindowNamesTheInstalledDesktopEntry)
{
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("tavilon"));
}

TEST_F(FormTest, ControlsSitWhereTheLayoutPutsThem)
{
    struct Placed {
        QWidget* w;
        QWidget* parent;
        QRect rect;
    };
    // Geometries are relative to the parent, so each control's parent is checked together with its
    // rectangle.
    const Placed table[] = {
        {form->variables, form.get(), {16, 8, 329, 241}},  {form->Edit3, form.get(), {80, 256, 25, 21}},
        {form->Edit4, form.get(), {128, 256, 49, 21}},     {form->Button6, form.get(), {184, 255, 81, 21}},
        {form->GroupBox1, form.get(), {368, 16, 369, 97}}, {form->Edit1, form->GroupBox1, {40, 40, 257, 21}},
        {form->Button2, form->GroupBox1, {304, 40, 25, 17}}, {form->Button1, form->GroupBox1, {144, 64, 73, 25}},
        {form->GroupBox2, form.get(), {368, 120, 369, 49}}, {form->Button5, form->GroupBox2, {80, 16, 209, 25}},
        {form->GroupBox3, form.get(), {368, 176, 369, 97}}, {form->Edit2, form->GroupBox3, {40, 40, 257, 21}},
        {form->Button4, form->GroupBox3, {304, 40, 25, 17}}, {form->Button3, form->GroupBox3, {144, 64, 73, 25}},
        {form->hexedit, form.get(), {8, 280, 785, 329}},   {form->lbloffset, form.get(), {56, 616, 65, 13}},
        {form->lbllen, form.get(), {168, 616, 65, 13}},    {form->lblselection, form.get(), {296, 616, 97, 13}},
        {form->probar, form.get(), {8, 632, 785, 17}},
    };
    for (const Placed& p : table) {
        SCOPED_TRACE(p.w->metaObject()->className());
        EXPECT_EQ(p.w->parentWidget(), p.parent);
        EXPECT_EQ(p.w->geometry(), p.rect);
    }
    // Labels that grow to their text keep their place and are never clipped.
    for (QLabel* l : {form->Label1, form->Label2, form->Label3, form->Label4, form->Label5, form->Label6,
                      form->Label7, form->Label8}) {
        SCOPED_TRACE(l->text().toStdString());
        // A label at least as wide as its size hint, and ending inside its parent, shows its whole
        // text.
        EXPECT_GE(l->width(), l->sizeHint().width());
        EXPECT_LE(l->geometry().right(), l->parentWidget()->width() - 1);
    }
    EXPECT_EQ(form->Label1->pos(), QPoint(32, 24));
    EXPECT_EQ(form->Label3->pos(), QPoint(712, 616));
}

TEST_F(FormTest, TabWalksTheControlsInTheirOrder)
{
    // From the list, Tab enters the groups in order, then the add boxes.
    const std::vector<QWidget*> expected = {form->Button1, form->Edit1, form->Button2, form->Button5, form->Edit2,
                                            form->Button3, form->Button4, form->Edit3, form->Edit4,  form->Button6};
    form->variables->setFocus();
    for (QWidget* w : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), w) << w->metaObject()->className();
    }
}

TEST_F(FormTest, StatusLineFillsAtStartUp)
{
    EXPECT_EQ(form->lbloffset->text(), QStringLiteral("0x00"));
    EXPECT_EQ(form->lbllen->text(), QStringLiteral("0x00"));
    EXPECT_EQ(form->lblselection->text(), QStringLiteral("0x00 - 0x00"));
}

TEST_F(FormTest, LoadListsRowsInFileOrderWithTheirHiddenColumns)
{
    writeFile(path("in.gdfs"), backupBytes(ThreeVars));
    ASSERT_FALSE(load(path("in.gdfs")).seen);
    ASSERT_EQ(form->variables->Count(), 3);
    // The last column is the table slot, 0 to 2 in file order. Nothing is selected after a load,
    // so the view stays empty.
    EXPECT_TRUE(row(0) == (Row{"0x01", "0x0110", "0x03", "3", "0"}));
    EXPECT_TRUE(row(1) == (Row{"0x02", "0x0220", "0x30", "48", "1"}));
    EXPECT_TRUE(row(2) == (Row{"0x03", "0x0305", "0x02", "2", "2"}));
    EXPECT_EQ(form->variables->SelCount(), 0);
    EXPECT_EQ(form->hexedit->DataSize(), 0);
    EXPECT_EQ(form->probar->value(), 0);
}

TEST_F(FormTest, AnEmptyBackupLeavesAnEmptyListAndAStillBar)
{
    writeFile(path("in.gdfs"), backupBytes(ThreeVars));
    load(path("in.gdfs"));
    writeFile(path("none.gdfs"), backupBytes({}));
    ASSERT_FALSE(load(path("none.gdfs")).seen);
    EXPECT_EQ(form->variables->Count(), 0);
    EXPECT_EQ(form->probar->value(), 0);
    // An empty range would make the bar a moving busy indicator.
    EXPECT_LT(form->probar->minimum(), form->probar->maximum());
}

TEST_F(FormTest, SelectingMovesTheHexViewLossBeforeGain)
{
    writeFile(path("in.gdfs"), backupBytes(ThreeVars));
    load(path("in.gdfs"));
    std::vector<std::pair<int, bool>> events;
    QObject::connect(form->variables, &TListView::OnSelectItem,
                     [&](QObject*, int r, bool sel) { events.emplace_back(r, sel); });

    clickRow(0);
    EXPECT_EQ(hexBytes(), ThreeVars[0].data);
    clickRow(2);
    EXPECT_EQ(hexBytes(), ThreeVars[2].data);
    // Moving from row 0 to row 2 reports the loss of row 0 before the gain of row 2.
    const std::vector<std::pair<int, bool>> expected = {{0, true}, {0, false}, {2, true}};
    EXPECT_EQ(events, expected);

    // Unstored edits are thrown away when the row loses the selection; the
    // view then shows the deselected variable's stored bytes.
    typeHex(QStringLiteral("ff"));
    // Two stored bytes plus the one typed byte make three.
    ASSERT_EQ(form->hexedit->DataSize(), 3);
    clickEmptyListSpace();
    EXPECT_EQ(form->variables->SelCount(), 0);
    // After deselection, the view holds row 2's two stored bytes. The typed byte is gone.
    EXPECT_EQ(hexBytes(), ThreeVars[2].data);
    EXPECT_EQ(events.back(), std::make_pair(2, false));
}

TEST_F(FormTest, StatusLineFollowsCursorAndSelectionBothWays)
{
    writeFile(path("in.gdfs"), backupBytes(ThreeVars));
    load(path("in.gdfs"));
    clickRow(1); // 0x30 bytes
    form->hexedit->setFocus();

    struct Case {
        std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
        const char* offset;
        const char* len;
        const char* selection;
    };
    // With sixteen bytes a row, Down moves from 0x00 to 0x10 and ten Rights reach 0x1A. Shift+Up
    // from 0x20 selects 0x10 to 0x1F backwards, so the offset shown is the anchor side, 0x1F.
    const Case cases[] = {
        // Cursor before byte 0x1A, nothing selected.
        {{{Qt::Key_Down, {}}, {Qt::Key_Right, {}}, {Qt::Key_Right, {}}, {Qt::Key_Right, {}}, {Qt::Key_Right, {}},
          {Qt::Key_Right, {}}, {Qt::Key_Right, {}}, {Qt::Key_Right, {}}, {Qt::Key_Right, {}}, {Qt::Key_Right, {}},
          {Qt::Key_Right, {}}},
         "0x1A", "0x00", "0x1A - 0x1A"},
        // Bytes 0x10..0x1F forwards.
        {{{Qt::Key_Down, {}}, {Qt::Key_Down, Qt::ShiftModifier}}, "0x10", "0x10", "0x10 - 0x1F"},
        // The same bytes backwards.
        {{{Qt::Key_Down, {}}, {Qt::Key_Down, {}}, {Qt::Key_Up, Qt::ShiftModifier}}, "0x1F", "0x10", "0x1F - 0x10"},
    };
    for (const Case& c : cases) {
        // Ctrl+Home brings the cursor back to byte 0 so each case starts from the same place.
        QTest::keyClick(form->hexedit, Qt::Key_Home, Qt::ControlModifier);
        for (const auto& [key, mods] : c.keys)
            QTest::keyClick(form->hexedit, key, mods);
        settle();
        EXPECT_EQ(form->lbloffset->text(), QString::fromLatin1(c.offset));
        EXPECT_EQ(form->lbllen->text(), QString::fromLatin1(c.len));
        EXPECT_EQ(form->lblselection->text(), QString::fromLatin1(c.selection));
    }
}

TEST_F(FormTest, DraggingBackwardsInTheHexViewReadsBackwards)
{
    writeFile(path("in.gdfs"), backupBytes(ThreeVars));
    load(path("in.gdfs"));
    clickRow(1);
    QWidget* vp = form->hexedit->viewport();
    // The drag runs from byte 0x1F back to byte 0x10. The status line must read it the same way as
    // the backward keyboard selection.
    const QPoint from = form->hexedit->ByteRect(0x1F, false).center();
    const QPoint to = form->hexedit->ByteRect(0x10, false).center();
    QTest::mousePress(vp, Qt::LeftButton, {}, from);
    QTest::mouseMove(vp, to);
    QTest::mouseRelease(vp, Qt::LeftButton, {}, to);
    settle();
    EXPECT_EQ(form->lbloffset->text(), QStringLiteral("0x1F"));
    EXPECT_EQ(form->lbllen->text(), QStringLiteral("0x10"));
    EXPECT_EQ(form->lblselection->text(), QStringLiteral("0x1F - 0x10"));
}

TEST_F(FormTest, EmptyingTheViewOnLoadKeepsTheStatusLine)
{
    writeFile(path("in.gdfs"), backupBytes(ThreeVars));
    load(path("in.gdfs"));
    clickRow(1);
    form->hexedit->setFocus();
    QTest::keyClick(form->hexedit, Qt::Key_Down);
    settle();
    // One Down puts the cursor at 0x10, the value the reload must leave shown.
    ASSERT_EQ(form->lbloffset->text(), QStringLiteral("0x10"));
    // A reload clears the list while a row is selected: the view is emptied
    // without copying bytes from the table that was just emptied.
    load(path("in.gdfs"));
    EXPECT_EQ(form->hexedit->DataSize(), 0);
    EXPECT_EQ(form->lbloffset->text(), QStringLiteral("0x10"));
    // The Resetting flag is false again once the reload has finished.
    EXPECT_FALSE(Resetting);
}
