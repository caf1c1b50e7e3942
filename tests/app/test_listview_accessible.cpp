// What a screen reader reads of the variable list, asked through Qt's
// accessibility interfaces of a real list filled and clicked like the
// program's.
#include "TListView.h"
#include "TListViewAccessible.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace {

const QStringList kCaptions = {"Block", "Unit", "Size", "Size Decimal", "Record Offset"};
// The last two are one-pixel storage columns: the table leaves them out.
constexpr int kReadable = 3;

// Every cell of a row differs from every other cell of the list, so a
// column or row read from the wrong place shows.
QString cellText(int row, int column, const QString& tag = QString())
{
    const int size = row * 3 + 1;
    switch (column) {
    case 0:
        return tag + QStringLiteral("0x%1").arg(row, 2, 16, QLatin1Char('0'));
    case 1:
        return tag + QStringLiteral("0x%1").arg(0x100 + row, 4, 16, QLatin1Char('0'));
    case 2:
        return tag + QStringLiteral("0x%1").arg(size, 0, 16);
    case 3:
        return tag + QString::number(size);
    default:
        return tag + QString::number(1000 + row);
    }
}

class ListAccessibleTest : public ::testing::Test {
public:
    void SetUp() override
    {
        list = new TListView(&window);
        list->setGeometry(8, 8, 380, 200);
        window.resize(400, 220);
        for (int c = 0; c < kCaptions.size(); ++c)
            list->AddColumn(kCaptions[c], c < 3 ? 100 : 1, c >= 3);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        list->setFocus();
        iface = QAccessible::queryAccessibleInterface(list);
        ASSERT_NE(iface, nullptr);
        table = iface->tableInterface();
        ASSERT_NE(table, nullptr);
    }

    // Appends rows the way a load does, then lets the list show them.
    void fill(int n, const QString& tag = QString())
    {
        for (int r = 0; r < n; ++r) {
            const int row = list->Insert(-1);
            list->SetCaption(row, cellText(r, 0, tag));
            for (int c = 1; c < kCaptions.size(); ++c)
                list->AppendSubItem(row, cellText(r, c, tag));
        }
        QCoreApplication::processEvents();
    }
    void clickRow(int row)
    {
        const QRect r = list->visualRect(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    }
    // A cell's own text (its name adds the column's caption).
    QString textAt(int row, int column) const
    {
        QAccessibleInterface* cell = table->cellAt(row, column);
        return TListViewAccessible::isOutside(cell) ? QStringLiteral("<no cell>") : cell->text(QAccessible::Value);
    }
    // The column headers follow the cells.
    QAccessibleInterface* header(int column) const
    {
        return iface->child(table->rowCount() * kReadable + column);
    }

    QWidget window;
    TListView* list = nullptr;
    QAccessibleInterface* iface = nullptr;
    QAccessibleTableInterface* table = nullptr;
};

TEST_F(ListAccessibleTest, IsATableOfTheRowsUnderTheColumnCaptions)
{
    const int n = 9;
    fill(n);
    EXPECT_EQ(iface->role(), QAccessible::Table);
    EXPECT_EQ(table->rowCount(), n);
    EXPECT_EQ(table->columnCount(), kReadable);
    EXPECT_EQ(iface->childCount(), (n + 1) * kReadable);

    for (int c = 0; c < kReadable; ++c) {
        SCOPED_TRACE(c);
        QAccessibleInterface* h = header(c);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->role(), QAccessible::ColumnHeader);
        EXPECT_EQ(h->text(QAccessible::Name), kCaptions[c]);
        EXPECT_EQ(table->columnDescription(c), kCaptions[c]);
        EXPECT_EQ(h->parent(), iface);
        EXPECT_EQ(iface->indexOfChild(h), n * kReadable + c);
    }
    EXPECT_EQ(table->columnDescription(kReadable), QString());

    for (int row : {0, 1, 4, n - 1}) {
        for (int c = 0; c < kReadable; ++c) {
            SCOPED_TRACE(QStringLiteral("row %1 column %2").arg(row).arg(c).toStdString());
            QAccessibleInterface* cell = table->cellAt(row, c);
            ASSERT_NE(cell, nullptr);
            EXPECT_EQ(cell->role(), QAccessible::Cell);
            EXPECT_EQ(cell->text(QAccessible::Value), cellText(row, c));
            EXPECT_EQ(cell->text(QAccessible::Value), c == 0 ? list->Caption(row) : list->SubItem(row, c - 1));
            EXPECT_EQ(cell->text(QAccessible::Name), kCaptions[c] + " " + cellText(row, c));
            QAccessibleTableCellInterface* ci = cell->tableCellInterface();
            ASSERT_NE(ci, nullptr);
            EXPECT_EQ(ci->rowIndex(), row);
            EXPECT_EQ(ci->columnIndex(), c);
            EXPECT_EQ(ci->table(), iface);
            const QList<QAccessibleInterface*> headers = ci->columnHeaderCells();
            ASSERT_EQ(headers.size(), 1);
            EXPECT_EQ(headers[0]->text(QAccessible::Name), kCaptions[c]);
            EXPECT_EQ(cell->parent(), iface);
            // the same cell whichever way it is reached, and asked again
            const int index = iface->indexOfChild(cell);
            EXPECT_EQ(index, row * kReadable + c);
            EXPECT_EQ(iface->child(index), cell);
            EXPECT_EQ(table->cellAt(row, c), cell);
        }
    }
    for (auto [row, c] : {std::pair{n, 0}, {-1, 0}, {0, kReadable}, {0, 5}, {0, -1}}) {
        QAccessibleInterface* outside = table->cellAt(row, c);
        ASSERT_TRUE(TListViewAccessible::isOutside(outside)) << row << ", " << c;
        EXPECT_EQ(outside->tableCellInterface()->rowIndex(), -1);
        EXPECT_EQ(iface->indexOfChild(outside), -1);
    }
    EXPECT_EQ(iface->child((n + 1) * kReadable), nullptr);
}

// A row reads as its captions and texts, without the storage columns.
TEST_F(ListAccessibleTest, ARowReadsWithItsCaptionsAndWithoutTheStorageColumns)
{
    list->SetCaption(list->Insert(-1), QStringLiteral("0x9D"));
    list->AppendSubItem(0, QStringLiteral("0x2193"));
    list->AppendSubItem(0, QStringLiteral("0x4E"));
    list->AppendSubItem(0, QStringLiteral("78"));
    list->AppendSubItem(0, QStringLiteral("1"));
    QCoreApplication::processEvents();
    QStringList read;
    for (int c = 0; c < table->columnCount(); ++c)
        read << table->cellAt(0, c)->text(QAccessible::Name);
    EXPECT_EQ(read.join(", "), "Block 0x9D, Unit 0x2193, Size 0x4E");
    for (int i = 0; i < iface->childCount(); ++i)
        for (const QString hidden : {"78", "Size Decimal", "Record Offset"})
            EXPECT_FALSE(iface->child(i)->text(QAccessible::Name).contains(hidden)) << i;
}

// What Qt's AT-SPI bridge makes of an index or a position that a client
// names: it computes row = index / columns, column = index % columns and
// reads the cell cellAt returns without checking for none, and it reads the
// child at an index for GetRowAtIndex and GetColumnAtIndex.
struct Extents {
    int row, column, rowExtent, columnExtent;
    bool selected;
    bool operator==(const Extents&) const = default;
};

Extents rowColumnExtentsAtIndex(QAccessibleTableInterface* table, int index)
{
    const int columns = table->columnCount();
    if (columns <= 0)
        return {-1, -1, -1, -1, false};
    QAccessibleTableCellInterface* cell = table->cellAt(index / columns, index % columns)->tableCellInterface();
    if (!cell)
        return {-1, -1, -1, -1, false};
    return {cell->rowIndex(), cell->columnIndex(), cell->rowExtent(), cell->columnExtent(), cell->isSelected()};
}

// GetRowAtIndex and GetColumnAtIndex; -2 where the bridge answers an error.
std::pair<int, int> rowAndColumnAtIndex(QAccessibleInterface* iface, int index)
{
    if (index < 0)
        return {-1, -1};
    QAccessibleInterface* child = iface->child(index);
    if (!child)
        return {-2, -2};
    if (child->role() == QAccessible::ColumnHeader)
        return {-1, index};
    QAccessibleTableCellInterface* cell = child->tableCellInterface();
    if (!cell)
        return {-2, -2};
    return {cell->rowIndex(), cell->columnIndex()};
}

class ListIndexGridTest : public ListAccessibleTest {
public:
    // Every table call over indexes and positions in and around the table:
    // the ones inside round-trip, the ones outside answer "nowhere".
    void checkGrid()
    {
        const int rows = table->rowCount();
        const int columns = table->columnCount();
        ASSERT_EQ(columns, kReadable);
        const int count = iface->childCount();
        ASSERT_EQ(count, (rows + 1) * columns);
        const Extents nowhere{-1, -1, 0, 0, false};

        for (int index : {INT_MIN, -columns - 1, -1, 0, 1, columns - 1, columns, rows * columns - 1,
                          rows * columns, count - 1, count, count + 1, count + columns, INT_MAX}) {
            SCOPED_TRACE(QStringLiteral("index %1 of %2 rows").arg(index).arg(rows).toStdString());
            const Extents x = rowColumnExtentsAtIndex(table, index); // what used to crash
            const auto [row, column] = rowAndColumnAtIndex(iface, index);
            if (index >= 0 && index < rows * columns) {
                const int r = index / columns, c = index % columns;
                EXPECT_EQ(x, (Extents{r, c, 1, 1, table->isRowSelected(r)}));
                EXPECT_EQ(row, r);
                EXPECT_EQ(column, c);
            } else if (index >= rows * columns && index < count) {
                EXPECT_EQ(x, nowhere); // a header is no cell of a row
                EXPECT_EQ(row, -1);
                EXPECT_EQ(iface->child(index)->text(QAccessible::Name), kCaptions[index - rows * columns]);
            } else {
                EXPECT_EQ(x, nowhere);
                EXPECT_EQ(row, index < 0 ? -1 : -2);
            }
        }

        for (int r : {INT_MIN, -1, 0, rows - 1, rows, rows + 1, INT_MAX}) {
            for (int c : {INT_MIN, -1, 0, columns - 1, columns, 4, INT_MAX}) {
                SCOPED_TRACE(QStringLiteral("(%1, %2) of %3 rows").arg(r).arg(c).arg(rows).toStdString());
                // GetIndexAt, Get{Row,Column}ExtentAt, IsSelected, GetRowHeader
                QAccessibleInterface* cell = table->cellAt(r, c);
                ASSERT_NE(cell, nullptr);
                QAccessibleTableCellInterface* ci = cell->tableCellInterface();
                ASSERT_NE(ci, nullptr);
                EXPECT_TRUE(ci->rowHeaderCells().isEmpty());
                const bool inside = r >= 0 && r < rows && c >= 0 && c < columns;
                EXPECT_EQ(TListViewAccessible::isOutside(cell), !inside);
                if (!inside) {
                    EXPECT_EQ((Extents{ci->rowIndex(), ci->columnIndex(), ci->rowExtent(), ci->columnExtent(),
                                       ci->isSelected()}),
                              nowhere);
                    EXPECT_EQ(iface->indexOfChild(cell), -1);
                    continue;
                }
                const int index = iface->indexOfChild(cell);
                EXPECT_EQ(index, r * columns + c);
                EXPECT_EQ(iface->child(index), cell);
                EXPECT_EQ(rowColumnExtentsAtIndex(table, index), (Extents{r, c, 1, 1, table->isRowSelected(r)}));
                EXPECT_EQ(rowAndColumnAtIndex(iface, index), std::make_pair(r, c));
                EXPECT_EQ(ci->columnHeaderCells().value(0)->text(QAccessible::Name), kCaptions[c]);
            }
        }
    }
};

TEST_F(ListIndexGridTest, EmptyLoadedReloadingAndReloaded)
{
    {
        SCOPED_TRACE("empty");
        checkGrid();
    }
    fill(16);
    clickRow(15);
    {
        SCOPED_TRACE("16 rows, the last selected");
        checkGrid();
    }
    list->Clear();
    for (int r = 0; r < 5; ++r)
        list->SetCaption(list->Insert(-1), cellText(r, 0, "r"));
    {
        SCOPED_TRACE("during a reload");
        checkGrid();
    }
    fill(2, "s");
    {
        SCOPED_TRACE("reloaded");
        EXPECT_EQ(table->rowCount(), 7);
        checkGrid();
    }
}

// A point on screen leads to the cell or caption drawn there.
TEST_F(ListAccessibleTest, CellsAndCaptionsAreWhereTheyAreDrawn)
{
    fill(6);
    for (auto [row, c] : {std::pair{0, 0}, {3, 1}, {5, 2}}) {
        SCOPED_TRACE(QStringLiteral("row %1 column %2").arg(row).arg(c).toStdString());
        QAccessibleInterface* cell = table->cellAt(row, c);
        const QRect drawn = list->visualRect(list->model()->index(row, c));
        EXPECT_EQ(cell->rect(), drawn.translated(list->viewport()->mapToGlobal(QPoint(0, 0))));
        EXPECT_EQ(iface->childAt(cell->rect().center().x(), cell->rect().center().y()), cell);
        EXPECT_FALSE(cell->state().invisible);
    }
    for (int c = 0; c < kReadable; ++c) {
        QAccessibleInterface* h = header(c);
        const QPoint centre = h->rect().center();
        EXPECT_EQ(list->header()->logicalIndexAt(list->header()->mapFromGlobal(centre)), c);
        QAccessibleInterface* there = iface->childAt(centre.x(), centre.y());
        ASSERT_NE(there, nullptr);
        EXPECT_EQ(there->text(QAccessible::Name), kCaptions[c]);
    }
}

TEST_F(ListAccessibleTest, ALongListShowsItsLastRowAndOnlyTheRowsOnScreen)
{
    const int n = 50000;
    fill(n);
    EXPECT_EQ(table->rowCount(), n);
    for (int c = 0; c < kReadable; ++c)
        EXPECT_EQ(textAt(n - 1, c), cellText(n - 1, c));
    EXPECT_FALSE(table->cellAt(0, 0)->state().invisible);
    EXPECT_TRUE(table->cellAt(n - 1, 0)->state().invisible);
    list->MakeVisible(n - 1);
    EXPECT_FALSE(table->cellAt(n - 1, 0)->state().invisible);
    EXPECT_TRUE(table->cellAt(0, 0)->state().invisible);
}

TEST_F(ListAccessibleTest, TheClickedRowIsSelectedAndItsCellHasTheFocus)
{
    fill(6);
    EXPECT_TRUE(table->selectedRows().isEmpty());
    EXPECT_EQ(table->selectedCellCount(), 0);

    for (int row : {2, 4}) {
        SCOPED_TRACE(row);
        clickRow(row);
        ASSERT_EQ(list->Selected(), row);
        EXPECT_EQ(table->selectedRows(), QList<int>{row});
        EXPECT_EQ(table->selectedRowCount(), 1);
        EXPECT_TRUE(table->isRowSelected(row));
        EXPECT_FALSE(table->isRowSelected(row == 2 ? 4 : 2));
        EXPECT_TRUE(table->selectedColumns().isEmpty()) << "one row of six selects no whole column";
        const QList<QAccessibleInterface*> cells = table->selectedCells();
        ASSERT_EQ(cells.size(), kReadable);
        EXPECT_EQ(table->selectedCellCount(), kReadable);
        for (int c = 0; c < kReadable; ++c) {
            EXPECT_EQ(cells[c], table->cellAt(row, c));
            EXPECT_TRUE(cells[c]->state().selected);
            EXPECT_TRUE(cells[c]->tableCellInterface()->isSelected());
            EXPECT_TRUE(cells[c]->state().focusable);
        }
        EXPECT_FALSE(table->cellAt(row - 1, 0)->state().selected);
        // the click made the clicked cell current; with the list focused
        // it is the one a screen reader speaks
        QAccessibleInterface* focus = iface->focusChild();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus, table->cellAt(row, 0));
        EXPECT_TRUE(focus->state().focused);
        EXPECT_FALSE(table->cellAt(row, 1)->state().focused);
    }
    EXPECT_FALSE(table->cellAt(2, 0)->state().selected) << "the earlier row lost the selection";
}

// A screen reader's select and unselect go through the list as a click
// does: the program hears of them.
TEST_F(ListAccessibleTest, SelectingARowThroughTheTableSelectsItInTheList)
{
    fill(5);
    std::vector<std::pair<int, bool>> notes;
    QObject::connect(list, &TListView::OnSelectItem, list,
                     [&](QObject*, int row, bool on) { notes.emplace_back(row, on); });
    EXPECT_TRUE(table->selectRow(3));
    EXPECT_EQ(list->Selected(), 3);
    // the reader's focus follows the row it chose
    EXPECT_EQ(list->currentIndex().row(), 3);
    EXPECT_EQ(iface->focusChild(), table->cellAt(3, 0));
    EXPECT_TRUE(table->selectRow(1));
    EXPECT_EQ(list->Selected(), 1);
    EXPECT_EQ(iface->focusChild(), table->cellAt(1, 0));
    EXPECT_FALSE(table->selectRow(5));
    EXPECT_FALSE(table->unselectRow(3));
    EXPECT_TRUE(table->unselectRow(1));
    EXPECT_EQ(list->Selected(), -1);
    EXPECT_FALSE(table->selectColumn(0));
    EXPECT_EQ(notes, (std::vector<std::pair<int, bool>>{{3, true}, {3, false}, {1, true}, {1, false}}));
}

// Cells asked for before rows change are gone afterwards, not left reading
// other rows' texts or rows that no longer exist.
TEST_F(ListAccessibleTest, FollowsAClearAndAReload)
{
    fill(8);
    clickRow(6);
    QAccessibleInterface* old = table->cellAt(6, 1);
    ASSERT_NE(old, nullptr);
    const QAccessible::Id oldId = QAccessible::uniqueId(old);
    const QAccessible::Id oldHeader = QAccessible::uniqueId(iface->child(1));

    list->Clear();
    EXPECT_EQ(QAccessible::accessibleInterface(oldId), nullptr) << "the cell of a cleared row is dropped";
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(iface->childCount(), kReadable);
    EXPECT_TRUE(TListViewAccessible::isOutside(table->cellAt(0, 0)));
    EXPECT_TRUE(table->selectedRows().isEmpty());
    EXPECT_EQ(header(1)->text(QAccessible::Name), kCaptions[1]);
    EXPECT_EQ(QAccessible::accessibleInterface(oldHeader), nullptr);

    fill(4, "n");
    EXPECT_EQ(table->rowCount(), 4);
    EXPECT_TRUE(TListViewAccessible::isOutside(table->cellAt(6, 1)));
    for (int row : {0, 3})
        for (int c = 0; c < kReadable; ++c)
            EXPECT_EQ(textAt(row, c), cellText(row, c, "n")) << row << ", " << c;

    // a row put in at the top moves the others down; cells asked for
    // before it do not stay on their old rows
    QAccessibleInterface* first = table->cellAt(0, 0);
    const QAccessible::Id firstId = QAccessible::uniqueId(first);
    const int top = list->Insert(0);
    list->SetCaption(top, QStringLiteral("top"));
    EXPECT_EQ(QAccessible::accessibleInterface(firstId), nullptr);
    EXPECT_EQ(table->rowCount(), 5);
    EXPECT_EQ(textAt(0, 0), "top");
    EXPECT_EQ(textAt(1, 0), cellText(0, 0, "n"));
    EXPECT_EQ(textAt(4, 2), cellText(3, 2, "n"));
    // appended rows are there once the list shows them
    fill(1, "z");
    EXPECT_EQ(table->rowCount(), 6);
    EXPECT_EQ(textAt(5, 2), cellText(0, 2, "z"));
}

// A changed text is read anew, without a new cell.
TEST_F(ListAccessibleTest, ChangedTextsAreReadAnew)
{
    fill(3);
    QAccessibleInterface* cell = table->cellAt(1, 2);
    list->SetSubItem(1, 1, QStringLiteral("0x1000"));
    EXPECT_EQ(cell->text(QAccessible::Value), "0x1000");
    EXPECT_EQ(table->cellAt(1, 2), cell);
}

// Qt passes events on only while a screen reader listens, which an
// offscreen test cannot switch on; the events the list would send are
// taken here from the very changes the list hears of.
TEST_F(ListAccessibleTest, SelectionAndFocusEventsNameTheRowsCell)
{
    fill(6);
    TListViewAccessible::Events events;
    QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, list,
                     [&](const QItemSelection& on, const QItemSelection& off) {
                         for (const auto& e : TListViewAccessible::selectionEvents(list, on, off))
                             events.push_back(e);
                     });
    QObject::connect(list->selectionModel(), &QItemSelectionModel::currentChanged, list,
                     [&](const QModelIndex& current) {
                         for (const auto& e : TListViewAccessible::currentEvents(list, current))
                             events.push_back(e);
                     });
    auto cellOf = [&](int row) { return row * kReadable; }; // column 0
    using Events = TListViewAccessible::Events;
    // in whichever order the view changes the current cell and the selection
    auto sorted = [](Events e) {
        std::sort(e.begin(), e.end());
        return e;
    };

    clickRow(3);
    EXPECT_EQ(sorted(events), sorted(Events{{QAccessible::SelectionAdd, cellOf(3)}, {QAccessible::Focus, cellOf(3)}}));
    // the child an event names is the cell a screen reader then reads
    EXPECT_EQ(iface->child(cellOf(3)), table->cellAt(3, 0));

    events.clear();
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(sorted(events), sorted(Events{{QAccessible::SelectionAdd, cellOf(4)}, {QAccessible::SelectionRemove, cellOf(3)},
                              {QAccessible::Focus, cellOf(4)}}));

    // a row selected while another control has the focus is not spoken as
    // focused
    events.clear();
    QLineEdit other(&window);
    other.show();
    other.setFocus();
    list->setCurrentIndex(list->model()->index(1, 0));
    EXPECT_EQ(sorted(events), sorted(Events{{QAccessible::SelectionAdd, cellOf(1)}, {QAccessible::SelectionRemove, cellOf(4)}}));
}

// Qt tells the table of model changes; each drops the cells made so far
// except a change of texts, which cells read anew anyway.
TEST_F(ListAccessibleTest, ModelChangesDropTheCellsMadeSoFar)
{
    fill(4);
    using Change = QAccessibleTableModelChangeEvent::ModelChangeType;
    for (Change change : {QAccessibleTableModelChangeEvent::ModelReset, QAccessibleTableModelChangeEvent::RowsInserted,
                          QAccessibleTableModelChangeEvent::RowsRemoved,
                          QAccessibleTableModelChangeEvent::ColumnsInserted,
                          QAccessibleTableModelChangeEvent::DataChanged}) {
        SCOPED_TRACE(int(change));
        const QAccessible::Id cell = QAccessible::uniqueId(table->cellAt(2, 2));
        QAccessibleTableModelChangeEvent e(list, change);
        table->modelChange(&e);
        const bool kept = change == QAccessibleTableModelChangeEvent::DataChanged;
        EXPECT_EQ(QAccessible::accessibleInterface(cell) != nullptr, kept);
        EXPECT_EQ(textAt(2, 2), cellText(2, 2));
    }
}

} // namespace
