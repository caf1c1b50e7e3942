/*
 * Presents a TListView to assistive technology as a table whose children are its cells, numbered
 * row by row over the readable (non-storage) columns, followed by one header cell per readable
 * column. Cell and HeaderCell interfaces are made only when asked for by cellAt and headerCell,
 * registered with QAccessible, and cached by position as ids in cells_ and headers_. Because a
 * cell is bound to a position rather than to a row's content, forgetCells and forgetHeaders delete
 * them whenever the model's rows or columns change. Positions outside the table share one
 * OutsideCell. The list calls notifySelectionChanged and notifyCurrentChanged, which turn its
 * changes into SelectionAdd, SelectionRemove and Focus events naming a child index.
 */
#include "TListViewAccessible.h"

#include "TListView.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>

#include <algorithm>
#include <climits>

namespace {

// Leaves reach their table through Qt's interface for the view rather than holding a pointer to
// it; once the view is gone this yields null.
QAccessibleInterface* tableOf(TListView* view)
{
    return view ? QAccessible::queryAccessibleInterface(view) : nullptr;
}

// Columns as a screen reader sees them: the storage columns are left out,
// so "column" below is a readable column and the list's own is "modelColumn".
int readableColumnCount(const TListView* view)
{
    // Example: columns 80 wide, 1 wide and fixed, and 120 wide give 2, because the middle one is a
    // storage column.
    int n = 0;
    for (int c = 0, all = view->model()->columnCount(); c < all; ++c)
        n += view->IsStorageColumn(c) ? 0 : 1;
    return n;
}

// Walks the model columns and counts down `column` only at readable ones, returning the model
// column where it reaches zero. Example: with a storage column at model column 1, readable column
// 1 is model column 2. A readable column past the end gives -1.
int modelColumn(const TListView* view, int column)
{
    if (column < 0)
        return -1;
    for (int c = 0, all = view->model()->columnCount(); c < all; ++c)
        if (!view->IsStorageColumn(c) && column-- == 0)
            return c;
    return -1;
}

// -1 for a storage column
int readableColumn(const TListView* view, int modelColumn)
{
    // The inverse of modelColumn: it counts the readable columns before this one. With storage at
    // model column 1, model column 2 gives 1 and model column 1 gives -1.
    if (modelColumn < 0 || modelColumn >= view->model()->columnCount() || view->IsStorageColumn(modelColumn))
        return -1;
    int column = 0;
    for (int c = 0; c < modelColumn; ++c)
        column += view->IsStorageColumn(c) ? 0 : 1;
    return column;
}

QModelIndex indexOf(const TListView* view, int row, int column)
{
    // The row is passed through unchanged; only the column is mapped from readable to model
    // numbering.
    return view ? view->model()->index(row, modelColumn(view, column)) : QModelIndex();
}

QString captionOf(const TListView* view, int column)
{
    // The caption is whatever the model reports as the horizontal header for the mapped column.
    return view->model()->headerData(modelColumn(view, column), Qt::Horizontal, Qt::DisplayRole).toString();
}

// The rect of a cell or header on screen, or an empty one when it is not
// laid out.
QRect onScreen(const QWidget* w, const QRect& r)
{
    // Shifts a widget-local rect by the widget's global origin. Example: a viewport at global
    // (100, 200) and a rect at (10, 20, 50, 18) give (110, 220, 50, 18).
    return r.isEmpty() ? QRect() : r.translated(w->mapToGlobal(QPoint(0, 0)));
}

// What a cell and a header cell share: a leaf of the list's table, with no
// object of its own.
class TableLeaf : public QAccessibleInterface {
public:
    // view_ is a QPointer, so a leaf that outlives its list sees null rather than a dangling
    // pointer, and every call that checks it then answers as invalid or empty.
    explicit TableLeaf(TListView* view) : view_(view) {}
    const TListView* view() const { return view_; }

    // Leaves have no QObject of their own; Qt knows them only through the id they are registered
    // under.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override
    {
        QAccessibleInterface* t = tableOf(view_);
        return t ? t->window() : nullptr;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return tableOf(view_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    // Texts come from the list and cannot be written through a leaf.
    void setText(QAccessible::Text, const QString&) override {}

protected:
    QPointer<TListView> view_;
};

// One cell, by position: it reads the list whenever asked, and is dropped
// by the table as soon as rows come or go.
class Cell : public TableLeaf, public QAccessibleTableCellInterface {
public:
    // The row and the readable column are fixed at creation; everything else is read from the list
    // on each call.
    Cell(TListView* view, int row, int column) : TableLeaf(view), row_(row), column_(column) {}

    // Checked against the current counts on every call, so a cell that outlives its row or column
    // reports itself invalid instead of reading past the end.
    bool isValid() const override
    {
        return view_ && row_ >= 0 && column_ >= 0 && row_ < view_->model()->rowCount()
               && column_ < readableColumnCount(view_);
    }

    // The name carries the column's caption, so a row read cell by cell
    // says "Block 0x9D, Unit 0x2193"; the value is the text alone.
    QString text(QAccessible::Text t) const override
    {
        // Only Name and Value carry text. Example: caption "Block" and text "0x9D" give the name
        // "Block 0x9D" and the value "0x9D"; an empty text gives the caption alone as the name.
        if ((t != QAccessible::Name && t != QAccessible::Value) || !isValid())
            return QString();
        const QString value = index().data(Qt::DisplayRole).toString();
        if (t == QAccessible::Value)
            return value;
        const QString caption = captionOf(view_, column_);
        return value.isEmpty() ? caption : caption + QLatin1Char(' ') + value;
    }
    QRect rect() const override
    {
        if (!isValid())
            return QRect();
        // The visual rect is in viewport coordinates, so it is moved to screen coordinates
        // relative to the viewport rather than the whole view.
        return onScreen(view_->viewport(), view_->visualRect(index()));
    }
    QAccessible::Role role() const override { return QAccessible::Cell; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const QModelIndex i = index();
        // A cell scrolled out of the viewport, or in a hidden list, is marked both invisible and
        // offscreen.
        if (!view_->isVisible() || !view_->viewport()->rect().intersects(view_->visualRect(i))) {
            s.invisible = true;
            s.offscreen = true;
        }
        if (!view_->isEnabled())
            s.disabled = true;
        s.selectable = true;
        s.focusable = true;
        s.selected = view_->selectionModel()->isSelected(i);
        // Only the one cell whose model index is the current index counts as focused, and only
        // while the list itself has the focus.
        s.focused = view_->hasFocus() && view_->currentIndex() == i;
        return s;
    }
    // Exposing the table-cell interface is what lets Qt ask this cell for its row, column and
    // headers.
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return nullptr;
    }

    bool isSelected() const override { return isValid() && view_->selectionModel()->isSelected(index()); }
    QList<QAccessibleInterface*> columnHeaderCells() const override
    {
        // Goes through the table's header cache, so each column's header is one interface shared
        // by all its cells; the cast is checked because tableOf returns whatever interface Qt
        // holds for the view.
        auto* t = dynamic_cast<TListViewAccessible*>(tableOf(view_));
        QAccessibleInterface* h = t && isValid() ? t->headerCell(column_) : nullptr;
        return h ? QList<QAccessibleInterface*>{h} : QList<QAccessibleInterface*>{};
    }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return column_; }
    int rowIndex() const override { return row_; }
    // Cells never span, so both extents are 1.
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return tableOf(view_); }

private:
    // Recomputed on each call, so it follows column moves and storage columns as the list has them
    // now.
    QModelIndex index() const { return indexOf(view_, row_, column_); }

    int row_, column_;
};

// A column's caption in the header row.
class HeaderCell : public TableLeaf {
public:
    // Holds a readable column number, mapped to the model column on each call.
    HeaderCell(TListView* view, int column) : TableLeaf(view), column_(column) {}

    int column() const { return column_; }

    bool isValid() const override
    {
        return view_ && column_ >= 0 && column_ < readableColumnCount(view_);
    }

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name || !isValid())
            return QString();
        return captionOf(view_, column_);
    }
    QRect rect() const override
    {
        if (!isValid())
            return QRect();
        const QHeaderView* h = view_->header();
        const int c = modelColumn(view_, column_);
        // sectionViewportPosition gives the section's x within the header's viewport, after
        // horizontal scrolling and moved sections; the rect spans the header's full height.
        return onScreen(h->viewport(), QRect(h->sectionViewportPosition(c), 0, h->sectionSize(c), h->height()));
    }
    QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const QHeaderView* h = view_->header();
        // A header that is valid but hidden, or whose section is hidden, is still reported, only
        // marked invisible.
        if (!h->isVisible() || h->isSectionHidden(modelColumn(view_, column_)))
            s.invisible = true;
        return s;
    }

private:
    int column_;
};

// What the table answers for a position outside it. Qt's AT-SPI bridge
// reads a cell's row, extents and selection straight from whatever cellAt
// returns, for positions a client names, without looking for none: a cell
// that says it is nowhere keeps a bad index from killing the program.
class OutsideCell : public TableLeaf, public QAccessibleTableCellInterface {
public:
    using TableLeaf::TableLeaf;

    // Valid for as long as the list lives, even though it names no row or column.
    bool isValid() const override { return view_; }
    QString text(QAccessible::Text) const override { return QString(); }
    QRect rect() const override { return QRect(); }
    QAccessible::Role role() const override { return QAccessible::Cell; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.invisible = true;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return nullptr;
    }

    bool isSelected() const override { return false; }
    QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    // Indices of -1 and extents of 0 say the cell is nowhere, so the bridge reads no row or column
    // from it.
    int columnIndex() const override { return -1; }
    int rowIndex() const override { return -1; }
    int columnExtent() const override { return 0; }
    int rowExtent() const override { return 0; }
    QAccessibleInterface* table() const override { return tableOf(view_); }
};

// Qt offers each class name of the object's hierarchy; qobject_cast confirms the type before a
// table is built, and null lets Qt fall back to its other factories.
QAccessibleInterface* factory(const QString& className, QObject* object)
{
    if (className == QLatin1String("TListView") && object && object->isWidgetType())
        if (auto* view = qobject_cast<TListView*>(object))
            return new TListViewAccessible(view);
    return nullptr;
}

} // namespace

TListViewAccessible::TListViewAccessible(TListView* view) : QAccessibleWidget(view, QAccessible::Table)
{
    // Qt tells the table of model changes only while a screen reader
    // listens; anything else that reads the table must not meet cells of
    // rows that are gone either.
    const QAbstractItemModel* m = view->model();
    // Row changes leave the headers valid, so only the cells are dropped.
    auto rows = [this] { forgetCells(); };
    // A reset or a column change shifts readable column numbers, so headers go too.
    auto columns = [this] {
        forgetCells();
        forgetHeaders();
    };
    // The model is the context object, so the connections end with the model; they are also kept
    // so the destructor can cut them, because the lambdas capture this table.
    connections_ << QObject::connect(m, &QAbstractItemModel::rowsInserted, m, rows)
                 << QObject::connect(m, &QAbstractItemModel::rowsRemoved, m, rows)
                 << QObject::connect(m, &QAbstractItemModel::rowsMoved, m, rows)
                 << QObject::connect(m, &QAbstractItemModel::layoutChanged, m, rows)
                 << QObject::connect(m, &QAbstractItemModel::modelReset, m, columns)
                 << QObject::connect(m, &QAbstractItemModel::columnsInserted, m, columns)
                 << QObject::connect(m, &QAbstractItemModel::columnsRemoved, m, columns)
                 << QObject::connect(m, &QAbstractItemModel::columnsMoved, m, columns);
}

// Disconnecting first keeps a late model signal from running a lambda on a table being destroyed;
// then every cached interface is deleted.
TListViewAccessible::~TListViewAccessible()
{
    for (const QMetaObject::Connection& c : connections_)
        QObject::disconnect(c);
    forgetCells();
    forgetHeaders();
    // The shared outside cell exists only if cellAt was ever asked for a position outside the
    // table.
    if (outside_)
        QAccessible::deleteAccessibleInterface(outside_);
}

void TListViewAccessible::install()
{
    // The static's initializer runs once, on the first call, so the factory is installed only once
    // however often install is called; the comma expression gives it the value true.
    static const bool installed = (QAccessible::installFactory(factory), true);
    Q_UNUSED(installed);
}

TListView* TListViewAccessible::view() const
{
    // The widget is the view the constructor was given, which makes the cast hold.
    return static_cast<TListView*>(widget());
}

// Cells row by row from index 0, as Qt's AT-SPI bridge reckons them
// (row = index / columns), then the column headers.
int TListViewAccessible::childIndex(const TListView* view, int row, int column)
{
    // Example: with 3 readable columns, row 2 column 1 is child 7. The product is formed in 64
    // bits; an index past INT_MAX cannot be named and gives -1.
    const int columns = readableColumnCount(view);
    if (row < 0 || column < 0 || column >= columns)
        return -1;
    const qint64 i = qint64(row) * columns + column;
    return i > INT_MAX ? -1 : int(i);
}

int TListViewAccessible::cellIndex(const TListView* view, const QModelIndex& index)
{
    // An invalid index has no cell and gives -1.
    if (!index.isValid())
        return -1;
    // a storage column's cell stands for its row's first cell
    return childIndex(view, index.row(), std::max(0, readableColumn(view, index.column())));
}

// Whole rows are selected; the row's first cell stands for it, as in Qt's
// own views.
TListViewAccessible::Events TListViewAccessible::selectionEvents(const TListView* view,
                                                                 const QItemSelection& selected,
                                                                 const QItemSelection& deselected)
{
    Events events;
    // Only the first range's top-left is reported; with one selected row at a time, that is the
    // first cell of the row.
    auto add = [&](const QItemSelection& s, QAccessible::Event type) {
        if (s.isEmpty() || !s.first().isValid())
            return;
        const int child = cellIndex(view, s.first().topLeft());
        if (child >= 0)
            events.emplace_back(type, child);
    };
    // In the returned list the gain comes before the loss; either is absent when its selection is
    // empty.
    add(selected, QAccessible::SelectionAdd);
    add(deselected, QAccessible::SelectionRemove);
    return events;
}

// The current cell is spoken only while the list has the focus.
TListViewAccessible::Events TListViewAccessible::currentEvents(const TListView* view, const QModelIndex& current)
{
    // Without the focus nothing is announced, so a program moving the current row does not make a
    // screen reader speak.
    if (!current.isValid() || !view->hasFocus())
        return {};
    const int child = cellIndex(view, current);
    if (child < 0)
        return {};
    return {{QAccessible::Focus, child}};
}

static void send(TListView* view, const TListViewAccessible::Events& events)
{
    // One event per pair, each naming the table child by its index so the reader can fetch that
    // cell.
    for (const auto& [type, child] : events) {
        QAccessibleEvent e(view, type);
        e.setChild(child);
        QAccessible::updateAccessibility(&e);
    }
}

void TListViewAccessible::notifySelectionChanged(TListView* view, const QItemSelection& selected,
                                                 const QItemSelection& deselected)
{
    send(view, selectionEvents(view, selected, deselected));
}

void TListViewAccessible::notifyCurrentChanged(TListView* view, const QModelIndex& current)
{
    send(view, currentEvents(view, current));
}

QAccessible::Role TListViewAccessible::role() const
{
    return QAccessible::Table;
}

int TListViewAccessible::columnCount() const
{
    return readableColumnCount(view());
}

int TListViewAccessible::rowCount() const
{
    return view()->model()->rowCount();
}

int TListViewAccessible::childCount() const
{
    // The extra row is the header row. Example: 10 rows and 3 columns give 33 children, with the
    // headers at 30 to 32; very long lists are capped at INT_MAX.
    const qint64 n = (qint64(rowCount()) + 1) * columnCount();
    return int(std::min<qint64>(n, INT_MAX));
}

QAccessibleInterface* TListViewAccessible::child(int index) const
{
    const int columns = columnCount();
    // With no readable columns there are no children at all, not even headers.
    if (index < 0 || columns == 0)
        return nullptr;
    const qint64 cells = qint64(rowCount()) * columns;
    // Example: 3 columns and 10 rows; index 7 is row 2, column 1, and index 31 is header 1.
    if (index < cells)
        return cellAt(index / columns, index % columns);
    return headerCell(int(index - cells));
}

int TListViewAccessible::indexOfChild(const QAccessibleInterface* child) const
{
    // Only this list's own live cells and headers have an index; the outside cell and anything
    // foreign give -1.
    if (auto* c = dynamic_cast<const Cell*>(child))
        return c->view() == view() && c->isValid() ? childIndex(view(), c->rowIndex(), c->columnIndex()) : -1;
    if (auto* h = dynamic_cast<const HeaderCell*>(child)) {
        if (h->view() != view() || !h->isValid())
            return -1;
        // Headers are numbered after every cell, matching child().
        const qint64 i = qint64(rowCount()) * columnCount() + h->column();
        return i > INT_MAX ? -1 : int(i);
    }
    return -1;
}

// x and y are global. The header is tried first; a point on a storage column's header gives -1
// here, so headerCell returns null.
QAccessibleInterface* TListViewAccessible::childAt(int x, int y) const
{
    const QPoint global(x, y);
    const QHeaderView* h = view()->header();
    if (h->isVisible()) {
        const QPoint p = h->viewport()->mapFromGlobal(global);
        if (h->viewport()->rect().contains(p))
            return headerCell(readableColumn(view(), h->logicalIndexAt(p.x())));
    }
    const QWidget* vp = view()->viewport();
    const QPoint p = vp->mapFromGlobal(global);
    if (!vp->rect().contains(p))
        return nullptr;
    // A point on a storage column, or below the last row, hits no cell and gives null.
    const QModelIndex i = view()->indexAt(p);
    const int column = readableColumn(view(), i.column());
    return i.isValid() && column >= 0 ? cellAt(i.row(), column) : nullptr;
}

QAccessibleInterface* TListViewAccessible::focusChild() const
{
    const QModelIndex current = view()->currentIndex();
    // cellIndex maps a current index in a storage column to its row's first cell, so the focus
    // still lands on the row.
    if (view()->hasFocus() && current.isValid())
        return child(cellIndex(view(), current));
    return QAccessibleWidget::focusChild();
}

void* TListViewAccessible::interface_cast(QAccessible::InterfaceType t)
{
    if (t == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

// Unlike headerCell, this never returns null: outside positions get the shared outside cell.
QAccessibleInterface* TListViewAccessible::cellAt(int row, int column) const
{
    if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
        return outsideCell();
    // Row in the high 32 bits, column in the low ones: row 2, column 1 gives 0x200000001.
    const qint64 key = (qint64(row) << 32) | quint32(column);
    auto it = cells_.find(key);
    if (it != cells_.end())
        return QAccessible::accessibleInterface(it->second);
    auto* cell = new Cell(view(), row, column);
    cells_.emplace(key, QAccessible::registerAccessibleInterface(cell));
    return cell;
}

QAccessibleInterface* TListViewAccessible::outsideCell() const
{
    // Reused while its id still names a registered interface; otherwise a new one is made and
    // registered.
    if (QAccessibleInterface* cell = QAccessible::accessibleInterface(outside_))
        return cell;
    auto* cell = new OutsideCell(view());
    outside_ = QAccessible::registerAccessibleInterface(cell);
    return cell;
}

// Lets callers tell the answer for a position outside the table from a real cell.
bool TListViewAccessible::isOutside(const QAccessibleInterface* cell)
{
    return dynamic_cast<const OutsideCell*>(cell) != nullptr;
}

QAccessibleInterface* TListViewAccessible::headerCell(int column) const
{
    // An out-of-range column gives null here, not an outside cell.
    if (column < 0 || column >= columnCount())
        return nullptr;
    auto it = headers_.find(column);
    if (it != headers_.end())
        return QAccessible::accessibleInterface(it->second);
    auto* cell = new HeaderCell(view(), column);
    headers_.emplace(column, QAccessible::registerAccessibleInterface(cell));
    return cell;
}

int TListViewAccessible::selectedCellCount() const
{
    // Builds the whole list just to count it.
    return int(selectedCells().size());
}

QList<QAccessibleInterface*> TListViewAccessible::selectedCells() const
{
    // QModelIndex ordering is by row, then column, so cells come row by row; storage-column
    // indexes are dropped, leaving one cell per readable column of each selected row.
    QModelIndexList indexes = view()->selectionModel()->selectedIndexes();
    std::sort(indexes.begin(), indexes.end());
    QList<QAccessibleInterface*> cells;
    for (const QModelIndex& i : indexes) {
        const int column = readableColumn(view(), i.column());
        if (column >= 0)
            cells << cellAt(i.row(), column);
    }
    return cells;
}

QString TListViewAccessible::columnDescription(int column) const
{
    return column >= 0 && column < columnCount() ? captionOf(view(), column) : QString();
}

int TListViewAccessible::selectedColumnCount() const
{
    return int(selectedColumns().size());
}

int TListViewAccessible::selectedRowCount() const
{
    return int(selectedRows().size());
}

QList<int> TListViewAccessible::selectedColumns() const
{
    QList<int> columns;
    // selectedColumns lists only columns selected in every row, mapped here to readable numbers.
    for (const QModelIndex& i : view()->selectionModel()->selectedColumns())
        if (const int column = readableColumn(view(), i.column()); column >= 0)
            columns << column;
    std::sort(columns.begin(), columns.end());
    return columns;
}

QList<int> TListViewAccessible::selectedRows() const
{
    QList<int> rows;
    // selectedRows lists only rows selected in every column, which a whole-row selection gives.
    for (const QModelIndex& i : view()->selectionModel()->selectedRows())
        rows << i.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

bool TListViewAccessible::isColumnSelected(int column) const
{
    // The readable column is mapped to the model's before asking; -1 is never selected.
    const int c = modelColumn(view(), column);
    return c >= 0 && view()->selectionModel()->isColumnSelected(c, QModelIndex());
}

bool TListViewAccessible::isRowSelected(int row) const
{
    return view()->selectionModel()->isRowSelected(row, QModelIndex());
}

// Through the list's own call, so the program hears of it as of a click;
// the current row follows, as it does for a click, so the reader stays on
// the row it chose.
bool TListViewAccessible::selectRow(int row)
{
    if (row < 0 || row >= rowCount())
        return false;
    TListView* v = view();
    v->SetSelected(row, true);
    // NoUpdate moves the current index without touching the selection that SetSelected just made.
    v->selectionModel()->setCurrentIndex(v->model()->index(row, 0), QItemSelectionModel::NoUpdate);
    return isRowSelected(row);
}

bool TListViewAccessible::unselectRow(int row)
{
    // A row that is not selected gives false without calling SetSelected, so the program hears
    // nothing.
    if (!isRowSelected(row))
        return false;
    view()->SetSelected(row, false);
    return !isRowSelected(row);
}

void TListViewAccessible::modelChange(QAccessibleTableModelChangeEvent* event)
{
    // Qt sends these only while a screen reader listens; the constructor's connections cover the
    // rest, so either path may drop the caches first.
    switch (event->modelChangeType()) {
    case QAccessibleTableModelChangeEvent::DataChanged:
        break; // cells read the list when asked
    case QAccessibleTableModelChangeEvent::RowsInserted:
    // Inserted or removed rows shift every later row's cells, so cached cells no longer match
    // their positions.
    case QAccessibleTableModelChangeEvent::RowsRemoved:
        forgetCells();
        break;
    default:
        // Moves, resets and column changes may renumber columns as well, so headers are dropped
        // too.
        forgetCells();
        forgetHeaders();
        break;
    }
}

void TListViewAccessible::forgetCells()
{
    // Swapped out first: deleting an interface may call back into the table.
    std::unordered_map<qint64, QAccessible::Id> cells;
    cells.swap(cells_);
    for (const auto& [key, id] : cells)
        QAccessible::deleteAccessibleInterface(id);
}

void TListViewAccessible::forgetHeaders()
{
    // Swapped out first for the same reason as in forgetCells.
    std::unordered_map<int, QAccessible::Id> headers;
    headers.swap(headers_);
    for (const auto& [column, id] : headers)
        QAccessible::deleteAccessibleInterface(id);
}
