/*
 * A single-selection, whole-row table view for a report list. Rows and their text fields live in a
 * TRowStore inside a private table model, and a horizontal header drawn above the viewport gives
 * each column its width and position. Rows appended at the end are stored at once but told to the
 * view later, so Count and the store can run ahead of the model's row count until announce runs;
 * nearly every event, and each call that needs a model index, announces first. Geometry is worked
 * out here: each row has the first row's height, the vertical scroll bar counts rows, and the
 * horizontal scroll position is the header's offset. Selection changes become one OnSelectItem
 * signal per row, losses before gains.
 */
#include "TListView.h"

#include "TListViewAccessible.h"
#include "TRowStore.h"

#include <QAbstractTableModel>
#include <QAccessible>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Views the QString's UTF-16 units in place, without copying, for the row store's calls; the view
// is only good while the source string lives.
std::u16string_view view(QStringView s)
{
    return {s.utf16(), size_t(s.size())};
}

// Copies the store's UTF-16 text into a new QString of the same length.
QString toQString(const std::u16string& s)
{
    return QString(reinterpret_cast<const QChar*>(s.data()), qsizetype(s.size()));
}

} // namespace

// Rows appended at the end reach the storage at once but are announced to
// the view in one batch, when control returns to the event loop or when the
// view is next used: one insert notification per row makes a long load slow.
class TListView::Model : public QAbstractTableModel {
public:
    struct Column {
        QString caption;
        int width;
        bool fixed;
    };

    explicit Model(QObject* parent) : QAbstractTableModel(parent) {}

    // Holds every row, including rows appended but not yet announced; `columns` holds only what
    // the header shows, so a row may carry more fields than there are columns.
    TRowStore store;
    std::vector<Column> columns;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        // The view only ever sees the announced rows; rows waiting in the store count for nothing
        // here.
        return parent.isValid() ? 0 : announced_;
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(columns.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // A row past announced_ answers with an empty value even though the store already has it.
        if (role != Qt::DisplayRole || !index.isValid() || index.row() >= announced_)
            return QVariant();
        return toQString(store.field(index.row(), index.column()));
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0
            && size_t(section) < columns.size())
            return columns[size_t(section)].caption;
        return QVariant();
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    }

    void addColumn(const Column& c)
    {
        const int n = int(columns.size());
        // Pending rows are announced first, so the column notification meets a view whose row
        // count matches the store.
        announce();
        beginInsertColumns(QModelIndex(), n, n);
        columns.push_back(c);
        endInsertColumns();
    }

    int insertRow(int index)
    {
        const int n = store.count();
        // An index outside 0..n-1, negative or past the end, appends, and its notice waits for the
        // batch; for example with 5 rows, index 5 or -1 stores row 5 and returns 5.
        if (index < 0 || index >= n) {
            store.insert(n);
            scheduleAnnounce();
            return n;
        }
        // Pending rows go out first: otherwise an index among them would be one the view has never
        // heard of, and announced_ would drift from the store.
        announce();
        beginInsertRows(QModelIndex(), index, index);
        store.insert(index);
        ++announced_;
        endInsertRows();
        return index;
    }

    int appendNumbers(std::span<const TNumberRow> rows)
    {
        const int added = store.appendNumbers(rows);
        // Nothing is scheduled when the store added no rows.
        if (added > 0)
            scheduleAnnounce();
        return added;
    }

    void setField(int row, int f, QStringView text)
    {
        store.setField(row, f, view(text));
        // A change to an unannounced row, or to a field past the last column, is stored without a
        // signal; the row's later insert notice covers the first case.
        if (row < announced_ && f < int(columns.size())) {
            const QModelIndex i = createIndex(row, f);
            emit dataChanged(i, i, {Qt::DisplayRole});
        }
    }

    void removeFrom(int first)
    {
        announce();
        // After announcing, a start at or past the last row leaves nothing to remove, so no notice
        // is sent.
        if (first >= announced_)
            return;
        beginRemoveRows(QModelIndex(), first, announced_ - 1);
        store.truncate(first);
        announced_ = first;
        endRemoveRows();
    }

    void clear()
    {
        beginResetModel();
        store.clear();
        announced_ = 0;
        endResetModel();
    }

    // Tells the view of every row the store has past announced_, in one notice; with 3 announced
    // and 1000 stored it reports rows 3..999 and sets announced_ to 1000.
    void announce()
    {
        const int n = store.count();
        if (announced_ >= n)
            return;
        beginInsertRows(QModelIndex(), announced_, n - 1);
        announced_ = n;
        endInsertRows();
    }

private:
    void scheduleAnnounce()
    {
        // At most one queued announce is waiting at a time; later appends before it runs ride on
        // the same one.
        if (scheduled_)
            return;
        scheduled_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The flag is cleared before announcing, so rows appended after this point
                // schedule a fresh call.
                scheduled_ = false;
                announce();
            },
            Qt::QueuedConnection);
    }

    // Rows the view has been told of; always at most store.count().
    int announced_ = 0;
    bool scheduled_ = false;
};

TListView::TListView(QWidget* parent) : QAbstractItemView(parent), model_(nullptr), header_(nullptr)
{
    // Screen readers see the rows as a table; nothing is made until one asks.
    TListViewAccessible::install();
    // The model and the header are children of this view, so Qt deletes them with it.
    model_ = new Model(this);
    header_ = new QHeaderView(Qt::Horizontal, this);
    setModel(model_);
    header_->setModel(model_);
    // The header shares the view's selection model, so both see the same selection.
    header_->setSelectionModel(selectionModel());
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Per-item vertical scrolling makes the scroll bar's value a row number, which topRow and
    // every geometry method below rely on.
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setAlternatingRowColors(false);

    QHeaderView* h = header_;
    h->setFirstSectionMovable(false);
    h->setStretchLastSection(false);
    h->setSectionsMovable(false);
    h->setSectionsClickable(true);
    h->setSortIndicatorShown(false);
    h->setHighlightSections(false);
    h->setMinimumSectionSize(1);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    connect(h, &QHeaderView::sectionResized, this, &TListView::onSectionResized);
    connect(h, &QHeaderView::sectionHandleDoubleClicked, this, &TListView::fitColumn);
    connect(h, &QHeaderView::sectionCountChanged, this, [this] { updateGeometries(); });
    connect(h, &QHeaderView::geometriesChanged, this, [this] { updateGeometries(); });
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this] {
        updateGeometries();
        viewport()->update();
    });

    // The selected row stays selected but is not highlighted while another
    // control has the focus; rows are painted with the inactive group then.
    QPalette p = palette();
    // The inactive group's highlight becomes the plain base colour and its highlighted text the
    // plain text colour, so an unfocused selection paints like any row.
    p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Inactive, QPalette::Base));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Inactive, QPalette::Text));
    setPalette(p);
}

TListView::~TListView() = default;

void TListView::AddColumn(const QString& caption, int width, bool fixedWidth)
{
    model_->addColumn({caption, width, fixedWidth});
    const int c = int(model_->columns.size()) - 1;
    // A fixed column cannot be dragged; the width is kept in the Column record too, for
    // onSectionResized to restore.
    header_->setSectionResizeMode(c, fixedWidth ? QHeaderView::Fixed : QHeaderView::Interactive);
    header_->resizeSection(c, width);
}

int TListView::ColumnCount() const
{
    return int(model_->columns.size());
}

// True for a fixed column at most one pixel wide, and false for any column number out of range.
bool TListView::IsStorageColumn(int column) const
{
    if (column < 0 || size_t(column) >= model_->columns.size())
        return false;
    const Model::Column& c = model_->columns[size_t(column)];
    return c.fixed && c.width <= 1;
}

void TListView::onSectionResized(int column, int, int newSize)
{
    if (column < 0 || size_t(column) >= model_->columns.size())
        return;
    const Model::Column& c = model_->columns[size_t(column)];
    // A fixed column resized by any means is set back to its width; that resize calls this handler
    // again with newSize equal to the width, so the second pass reaches the update below.
    if (c.fixed && newSize != c.width) {
        header_->resizeSection(column, c.width);
        return;
    }
    updateGeometries();
    viewport()->update();
}

// A double click on a divider fits the column to its texts (a fixed column
// snaps back), looking at the rows on screen and some around them.
void TListView::fitColumn(int column)
{
    if (column < 0 || column >= header_->count())
        return;
    // The wider of the widest measured text and the caption's own hint wins; a hidden header
    // leaves only the texts.
    const int contents = sizeHintForColumn(column);
    const int caption = header_->isHidden() ? 0 : header_->sectionSizeHint(column);
    header_->resizeSection(column, std::max(contents, caption));
}

int TListView::sizeHintForColumn(int column) const
{
    const int rows = model_->rowCount();
    // -1 with no rows, so the caller keeps whatever the header itself hints.
    if (rows == 0)
        return -1;
    ensurePolished();
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    int width = 0;
    auto measure = [&](int row) {
        const QModelIndex i = model_->index(row, column);
        width = std::max(width, itemDelegateForIndex(i)->sizeHint(option, i).width());
    };
    // the rows on screen, then rows below and above them in turn, up to the
    // header's limit (negative: every row)
    const int limit = header_->resizeContentsPrecision();
    // Measurement starts at the top row shown and runs to the last row that fits, clamped to the
    // last row.
    int first = std::min(topRow(), rows - 1);
    int last = std::min(rows - 1, first + std::max(0, rowsInViewport() - 1));
    int measured = 0;
    // The header's limit caps the total rows measured; a limit of zero or below still measures
    // every row on screen.
    for (int r = first; r <= last && (limit <= 0 || measured < limit); ++r, ++measured)
        measure(r);
    // Beyond the screen the search alternates, up on odd counts and down on even ones, going up
    // once the bottom is reached. Example: 100 rows, rows 10..14 on screen and a limit of 8: after
    // five rows it measures 9, then 15, then 8, and stops. A limit of zero stops at the screen.
    while ((limit < 0 || measured < limit) && limit != 0 && (first > 0 || last < rows - 1)) {
        if ((measured % 2 && first > 0) || last == rows - 1)
            measure(--first);
        else
            measure(++last);
        ++measured;
    }
    return width;
}

void TListView::Clear()
{
    // Rows still waiting are announced first, so the removal and reset below cover them too.
    model_->announce();
    const int sel = Selected();
    if (sel >= 0) {
        // Rows after the selected one go first, then the selected row reports
        // its loss while it is still there to be read.
        model_->removeFrom(sel + 1);
        selectionModel()->clearSelection();
    }
    model_->clear();
}

int TListView::Count() const
{
    // Counts every stored row, including rows appended but not yet announced to the view.
    return model_->store.count();
}

int TListView::Insert(int index)
{
    // Returns the row the new empty row landed on: the index itself, or the old count when the
    // index was out of range and the row was appended.
    return model_->insertRow(index);
}

static bool validRow(int row, int count)
{
    return row >= 0 && row < count;
}

[[noreturn]] static void badIndex(int i)
{
    throw std::out_of_range("List index out of bounds (" + std::to_string(i) + ")");
}

QString TListView::Caption(int row) const
{
    // An out-of-range row reads as an empty caption; the setters below throw std::out_of_range
    // instead.
    if (!validRow(row, Count()))
        return QString();
    return toQString(model_->store.field(row, 0));
}

void TListView::SetCaption(int row, QStringView text)
{
    if (!validRow(row, Count()))
        badIndex(row);
    model_->setField(row, 0, text);
}

int TListView::SubItemCount(int row) const
{
    if (!validRow(row, Count()))
        return 0;
    // Field 0 is the caption, so a row with only a caption, or no fields, has no sub-items.
    return std::max(0, model_->store.fieldCount(row) - 1);
}

QString TListView::SubItem(int row, int n) const
{
    if (!validRow(row, Count()) || n < 0)
        return QString();
    return toQString(model_->store.field(row, n + 1));
}

void TListView::SetSubItem(int row, int n, QStringView text)
{
    if (!validRow(row, Count()))
        badIndex(row);
    // Only an existing sub-item can be set; a new one is added with AppendSubItem.
    if (n < 0 || n >= SubItemCount(row))
        badIndex(n);
    model_->setField(row, n + 1, text);
}

void TListView::AppendSubItem(int row, QStringView text)
{
    if (!validRow(row, Count()))
        badIndex(row);
    // A row without a caption yet gets an empty one, so the sub-item lands
    // in column 1.
    if (model_->store.fieldCount(row) == 0)
        model_->setField(row, 0, QString());
    // The field count after the line above is the index just past the last field, so the text is
    // appended.
    model_->setField(row, model_->store.fieldCount(row), text);
}

bool TListView::SubItemNumber(int row, int n, uint32_t& value) const
{
    // Sub-item n is field n+1; false for a bad row, a negative n, or a field the store cannot read
    // as a decimal number.
    return validRow(row, Count()) && n >= 0 && model_->store.decimalField(row, n + 1, value);
}

int TListView::AppendNumbers(std::span<const TNumberRow> rows)
{
    return model_->appendNumbers(rows);
}

void TListView::ReserveRows(int rows)
{
    model_->store.reserve(rows);
}

bool TListView::ContainsCaptionAndSubItem0(QStringView caption, QStringView subItem0) const
{
    // Searches the store, so rows appended but not yet shown are found too.
    return model_->store.containsPair(view(caption), view(subItem0));
}

int TListView::SelCount() const
{
    // Single selection mode allows no more than one selected row.
    return Selected() >= 0 ? 1 : 0;
}

int TListView::Selected() const
{
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TListView::SetSelected(int row, bool selected)
{
    // Announce first: a row counted by the store but not yet by the model would otherwise get an
    // invalid model index.
    model_->announce();
    if (!validRow(row, Count()))
        return;
    const QModelIndex i = model_->index(row, 0);
    // Selecting replaces any other selection with the whole row; deselecting touches the selection
    // only when this row is the selected one.
    if (selected)
        selectionModel()->select(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else if (selectionModel()->isRowSelected(row, QModelIndex()))
        selectionModel()->select(i, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
}

void TListView::MakeVisible(int row)
{
    // Same as in SetSelected: the row must be known to the model before it can be scrolled to.
    model_->announce();
    if (validRow(row, Count()))
        scrollTo(model_->index(row, 0), QAbstractItemView::EnsureVisible);
}

void TListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QAbstractItemView::selectionChanged(selected, deselected);
    viewport()->update();
    if (QAccessible::isActive())
        TListViewAccessible::notifySelectionChanged(this, selected, deselected);
    // Row selection spans every column; report each row once, losses first.
    auto rowsOf = [](const QItemSelection& s) {
        std::vector<int> rows;
        for (const QItemSelectionRange& r : s)
            for (int row = r.top(); row <= r.bottom(); ++row)
                if (std::find(rows.begin(), rows.end(), row) == rows.end())
                    rows.push_back(row);
        return rows;
    };
    const std::vector<int> lost = rowsOf(deselected);
    const std::vector<int> gained = rowsOf(selected);
    // A lost row is reported only if it is no longer selected at all. Moving the selection from
    // row 2 to row 5 emits (2, false) and then (5, true).
    for (int row : lost)
        if (!selectionModel()->isRowSelected(row, QModelIndex()))
            emit OnSelectItem(this, row, false);
    // A row that is both lost and gained in one change ends up selected and was not reported lost,
    // so reporting it gained would say nothing new.
    for (int row : gained)
        if (std::find(lost.begin(), lost.end(), row) == lost.end())
            emit OnSelectItem(this, row, true);
}

void TListView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QAbstractItemView::currentChanged(current, previous);
    // the focus frame spans the whole row
    viewport()->update();
    if (QAccessible::isActive())
        TListViewAccessible::notifyCurrentChanged(this, current);
}

// A screen reader landing on the list hears the current row, as it does
// when the row changes. Qt tells of the list's own focus after this
// handler; the row's comes after that, so the reader ends on the row.
void TListView::focusInEvent(QFocusEvent* e)
{
    QAbstractItemView::focusInEvent(e);
    if (QAccessible::isActive())
        QMetaObject::invokeMethod(
            this, [this] { TListViewAccessible::notifyCurrentChanged(this, currentIndex()); },
            Qt::QueuedConnection);
}

// A paint shows the rows announced so far and leaves the rest to the event
// loop: a load repaints the progress bar a thousand times, and the list with
// it whenever the list has something to repaint.
static bool announcesRows(const QEvent* e)
{
    return e->type() != QEvent::Paint;
}

bool TListView::event(QEvent* e)
{
    // The check guards events that come while the base class is still being built and model_ is
    // null.
    if (model_ && announcesRows(e)) // events arrive before the model exists
        model_->announce();
    return QAbstractItemView::event(e);
}

// Also tracks the row under the mouse, for hover painting; the viewport repaints only when that
// row changes, and leaving sets it to -1.
bool TListView::viewportEvent(QEvent* e)
{
    if (announcesRows(e))
        model_->announce();
    switch (e->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::HoverLeave: {
        const int row = e->type() == QEvent::HoverLeave
                            ? -1
                            : indexAt(static_cast<QHoverEvent*>(e)->position().toPoint()).row();
        if (row != hoverRow_) {
            hoverRow_ = row;
            viewport()->update();
        }
        break;
    }
    default:
        break;
    }
    return QAbstractItemView::viewportEvent(e);
}

void TListView::mousePressEvent(QMouseEvent* e)
{
    // A click below the rows (or beside the columns) only deselects.
    if (!indexAt(e->position().toPoint()).isValid())
        selectionModel()->clearSelection();
    QAbstractItemView::mousePressEvent(e);
}

void TListView::changeEvent(QEvent* e)
{
    QAbstractItemView::changeEvent(e);
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) {
        // A zero height makes rowHeight measure again with the new font or style.
        rowHeight_ = 0;
        updateGeometries();
    }
}

void TListView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    QAbstractItemView::rowsInserted(parent, start, end);
    // A new first row can change every row's height, since all rows take row 0's height.
    if (start == 0)
        rowHeight_ = 0;
    updateGeometries();
    viewport()->update();
}

void TListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    // The first row sets every row's height, and a row inserted at the top
    // gets its texts only after it is there.
    if (topLeft.row() == 0) {
        rowHeight_ = 0;
        updateGeometries();
    }
    viewport()->update();
}

void TListView::reset()
{
    QAbstractItemView::reset();
    rowHeight_ = 0;
    hoverRow_ = -1;
    updateGeometries();
    viewport()->update();
}

// Every row is as high as the first: the tallest of its cells.
int TListView::rowHeight() const
{
    // The cached height is kept while it is above zero; with no rows and nothing cached this
    // returns 0, which callers treat as no visible rows.
    if (rowHeight_ > 0 || model_->rowCount() == 0)
        return rowHeight_;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect.setWidth(-1);
    int h = 0;
    // The first row's height is the tallest delegate hint among its shown columns, with a floor of
    // one pixel.
    for (int c = 0; c < model_->columnCount(); ++c) {
        if (header_->isSectionHidden(c))
            continue;
        const QModelIndex i = model_->index(0, c);
        h = std::max(h, itemDelegateForIndex(i)->sizeHint(option, i).height());
    }
    rowHeight_ = std::max(h, 1);
    return rowHeight_;
}

int TListView::topRow() const
{
    return verticalScrollBar()->value();
}

int TListView::rowsInViewport() const
{
    const int h = rowHeight();
    // Only whole rows count: a 210-pixel viewport with 20-pixel rows holds 10.
    return h > 0 ? viewport()->height() / h : 0;
}

// The row under viewport coordinate y, or -1.
int TListView::rowAt(int y) const
{
    const int h = rowHeight();
    if (h <= 0 || y < 0)
        return -1;
    // The row is counted from the top row in 64 bits. With 20-pixel rows and top row 30, y 45
    // gives row 32, or -1 if the model has 32 rows or fewer.
    const qint64 row = qint64(topRow()) + y / h;
    return row < model_->rowCount() ? int(row) : -1;
}

void TListView::updateGeometries()
{
    // The base class can call this before the constructor has made the header; nothing is laid out
    // then.
    if (!header_)
        return;
    int headerHeight = 0;
    if (!header_->isHidden())
        headerHeight = std::min(std::max(header_->minimumHeight(), header_->sizeHint().height()),
                                header_->maximumHeight());
    // The header sits in the top margin, just above the viewport and as wide as it, clamped
    // between its minimum and maximum heights.
    setViewportMargins(0, headerHeight, 0, 0);
    const QRect vg = viewport()->geometry();
    header_->setGeometry(vg.left(), vg.top() - headerHeight, vg.width(), headerHeight);
    // The header's own updateGeometries is protected, so it is reached through the meta-object
    // system.
    QMetaObject::invokeMethod(header_, "updateGeometries");

    const int rows = model_->rowCount();
    const int fit = rowsInViewport();
    QScrollBar* v = verticalScrollBar();
    // The scroll bar counts rows and stops when the last page ends on the last row: 100 rows with
    // 20 fitting give a range of 0..80 and a page step of 20.
    v->setRange(0, std::max(0, rows - fit));
    v->setPageStep(fit);
    v->setSingleStep(1);

    const int columns = header_->count();
    QSize size = viewport()->size();
    int columnsInViewport = 0;
    // Counts the columns, from the last one leftward, that fit entirely in the viewport, at least
    // one when there are columns; this only sets the horizontal step below.
    for (int width = 0, c = columns - 1; c >= 0; --c) {
        width += header_->sectionSize(header_->logicalIndex(c));
        if (width > size.width())
            break;
        ++columnsInViewport;
    }
    if (columns > 0)
        columnsInViewport = std::max(1, columnsInViewport);
    const int length = header_->length();
    const QSize most = maximumViewportSize();
    // When every column fits and no vertical scrolling is needed, the width the viewport would
    // have without scroll bars is used, so no horizontal bar is kept for nothing.
    if (most.width() >= length && v->maximum() <= 0)
        size = most;
    QScrollBar* hb = horizontalScrollBar();
    hb->setPageStep(size.width());
    hb->setRange(0, std::max(length - size.width(), 0));
    // The horizontal step is the viewport width shared among the fitting columns plus one, at
    // least 2 pixels.
    hb->setSingleStep(std::max(size.width() / (columnsInViewport + 1), 2));
    header_->setOffset(hb->value());

    QAbstractItemView::updateGeometries();
}

void TListView::scrollContentsBy(int dx, int)
{
    // Vertical scrolling needs no pixel shift: painting places rows from topRow, so a repaint is
    // enough.
    if (dx)
        header_->setOffset(horizontalScrollBar()->value());
    viewport()->update();
}

int TListView::horizontalOffset() const
{
    return header_->offset();
}

int TListView::verticalOffset() const
{
    // The vertical offset in pixels is the top row times the shared row height.
    return topRow() * rowHeight();
}

// Rows and cells are never hidden from this view's point of view.
bool TListView::isIndexHidden(const QModelIndex&) const
{
    return false;
}

QRect TListView::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != model_ || index.row() >= model_->rowCount())
        return QRect();
    const int h = rowHeight();
    const qint64 y = qint64(index.row() - topRow()) * h;
    // A row too far from the top row to fit comfortably in an int gets an empty rect, so the
    // rect's arithmetic cannot overflow.
    if (y < INT_MIN / 2 || y > INT_MAX / 2)
        return QRect();
    return QRect(header_->sectionViewportPosition(index.column()), int(y), header_->sectionSize(index.column()), h);
}

QModelIndex TListView::indexAt(const QPoint& point) const
{
    const int row = rowAt(point.y());
    if (row < 0)
        return QModelIndex();
    // A point outside the rows or beside the last column gives an invalid index.
    const int column = header_->logicalIndexAt(point.x());
    if (column < 0)
        return QModelIndex();
    return model_->index(row, column);
}

void TListView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid() || index.model() != model_)
        return;
    // The scroll bars are brought up to date first, so the page step is the number of rows that
    // now fit.
    updateGeometries();
    const int row = index.row();
    const QRect area = viewport()->rect();
    QScrollBar* v = verticalScrollBar();
    const int top = v->value();
    const int bottom = top + v->pageStep();
    // With EnsureVisible, a row already between the top row and one page below it leaves the
    // vertical position alone.
    if (hint == EnsureVisible && row >= top && row < bottom) {
        // already there
    } else if (hint == PositionAtTop || (hint == EnsureVisible && row < top)) {
        v->setValue(row);
    } else {
        // the row at the bottom (or the middle), as many rows above it as fit
        const int h = std::max(1, rowHeight());
        const int space = hint == PositionAtCenter ? area.height() / 2 + h - 1 : area.height();
        const int above = space > h ? space / h - 1 : 0;
        v->setValue(std::max(0, row - above));
    }

    const int width = area.width();
    const int offset = header_->offset();
    const int position = header_->sectionPosition(index.column());
    const int cell = header_->sectionSize(index.column());
    QScrollBar* hb = horizontalScrollBar();
    // Sideways, the cell is centred, aligned left when it starts left of the view or is wider than
    // it, and aligned right when it ends past the right edge; otherwise nothing moves.
    if (hint == PositionAtCenter) {
        hb->setValue(position - (width - cell) / 2);
    } else if (position - offset < 0 || cell > width) {
        hb->setValue(position);
    } else if (position - offset + cell > width) {
        hb->setValue(position - width + cell);
    }
}

QModelIndex TListView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers)
{
    const int rows = model_->rowCount();
    const QModelIndex current = currentIndex();
    // With no current cell the cursor goes to row 0 in the first shown column, or nowhere if there
    // are no rows or no shown columns.
    if (!current.isValid()) {
        int c = 0;
        while (c < header_->count() && header_->isSectionHidden(header_->logicalIndex(c)))
            ++c;
        if (rows > 0 && c < header_->count())
            return model_->index(0, header_->logicalIndex(c));
        return QModelIndex();
    }
    const int row = current.row();
    const int last = rows - 1;
    const int h = std::max(1, rowHeight());
    const int page = viewport()->height();
    int to = row;
    switch (cursorAction) {
    case MoveNext:
    case MoveDown:
        to = std::min(row + 1, last);
        break;
    case MovePrevious:
    case MoveUp:
        to = std::max(row - 1, 0);
        break;
    case MovePageDown:
        // Page Down moves by the number of whole rows in the viewport, at most to the last row.
        to = int(std::min<qint64>(qint64(row) + page / h, last));
        break;
    case MovePageUp: {
        // Page Up goes back a viewport's height in pixels: 20-pixel rows, a 200-pixel viewport and
        // row 25 give 300 - 200 = 100, so row 5.
        const qint64 y = qint64(row) * h - page;
        to = y < 0 ? 0 : int(y / h);
        break;
    }
    case MoveHome:
        to = 0;
        break;
    case MoveEnd:
        to = last;
        break;
    case MoveLeft:
    case MoveRight: {
        // rows have no children: sideways keys scroll
        QScrollBar* hb = horizontalScrollBar();
        // Left and Right keep the current cell and only move the horizontal scroll bar by one
        // step.
        hb->setValue(hb->value() + (cursorAction == MoveLeft ? -hb->singleStep() : hb->singleStep()));
        return current;
    }
    }
    return model_->index(std::max(to, 0), current.column());
}

void TListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    if (!selectionModel() || rect.isNull())
        return;
    const QRect r = rect.normalized();
    QModelIndex topLeft = indexAt(r.topLeft());
    QModelIndex bottomRight = indexAt(r.bottomRight());
    // A rectangle with both corners off the rows selects nothing and clears the selection only if
    // the command asks for it.
    if (!topLeft.isValid() && !bottomRight.isValid()) {
        if (command & QItemSelectionModel::Clear)
            selectionModel()->clear();
        return;
    }
    const int rows = model_->rowCount();
    const int lastColumn = header_->logicalIndex(header_->count() - 1);
    // A corner off the rows is taken as the first or last row, so a drag below the rows still
    // reaches the last one.
    if (!topLeft.isValid())
        topLeft = model_->index(0, 0);
    if (!bottomRight.isValid())
        bottomRight = model_->index(rows - 1, lastColumn);
    const int top = std::min(topLeft.row(), bottomRight.row());
    const int bottom = std::max(topLeft.row(), bottomRight.row());
    // The selection always spans whole rows, from column 0 to the last column in visual order.
    const QItemSelection s(model_->index(top, 0), model_->index(bottom, lastColumn));
    selectionModel()->select(s, command);
}

QRegion TListView::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    const int h = rowHeight();
    const int width = viewport()->width();
    // Each range becomes a band across the viewport's width, clipped to its height and computed in
    // 64 bits so far-off rows cannot overflow.
    for (const QItemSelectionRange& r : selection) {
        const qint64 top = qint64(r.top() - topRow()) * h;
        const qint64 bottom = qint64(r.bottom() + 1 - topRow()) * h;
        const qint64 from = std::max<qint64>(top, 0), to = std::min<qint64>(bottom, viewport()->height());
        if (from < to)
            region += QRect(0, int(from), width, int(to - from));
    }
    return region;
}

void TListView::paintEvent(QPaintEvent* e)
{
    QPainter painter(viewport());
    const int rows = model_->rowCount();
    const int h = rowHeight();
    // Nothing is painted without rows, columns or a row height; the viewport keeps its background.
    if (rows == 0 || header_->count() == 0 || h <= 0)
        return;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    // The selected row stays selected but looks unselected while another
    // control has the focus: the inactive colours say so.
    if (!hasFocus())
        option.state &= ~QStyle::State_Active;
    const QRect area = e->rect();
    // Painting starts at the first row the damaged area touches and stops at the first row that
    // starts below it.
    const int first = topRow() + std::max(0, area.top()) / h;
    for (int row = first; row < rows; ++row) {
        const int y = (row - topRow()) * h;
        if (y > area.bottom())
            break;
        option.rect = QRect(0, y, viewport()->width(), h);
        drawRow(&painter, option, row);
    }
}

// Cell by cell, as a report list draws a row: the row's background, then the
// delegate's cell; a focus frame around the whole current row.
void TListView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, int row) const
{
    const QModelIndex current = currentIndex();
    const bool focus = hasFocus();
    const int columns = header_->count();
    const int y = option.rect.y(), height = option.rect.height();
    const QStyle::State state = option.state;
    const bool enabled = (state & QStyle::State_Enabled) != 0;

    std::vector<int> visible;
    // The shown columns, collected in visual order, decide each cell's position within the row:
    // only one, beginning, middle or end.
    for (int v = 0; v < columns; ++v) {
        const int c = header_->logicalIndex(v);
        if (!header_->isSectionHidden(c))
            visible.push_back(c);
    }
    QStyleOptionViewItem opt = option;
    opt.showDecorationSelected = true;
    for (size_t k = 0; k < visible.size(); ++k) {
        const int c = visible[k];
        const int x = header_->sectionViewportPosition(c);
        const int w = header_->sectionSize(c);
        // Cells wholly left or right of the viewport are skipped.
        if (x + w <= 0 || x >= viewport()->width())
            continue;
        const QModelIndex index = model_->index(row, c);
        opt.state = state;
        opt.viewItemPosition = visible.size() == 1 ? QStyleOptionViewItem::OnlyOne
                               : k == 0                    ? QStyleOptionViewItem::Beginning
                               : k + 1 == visible.size()   ? QStyleOptionViewItem::End
                                                           : QStyleOptionViewItem::Middle;
        if (selectionModel()->isSelected(index))
            opt.state |= QStyle::State_Selected;
        opt.state.setFlag(QStyle::State_MouseOver, row == hoverRow_);
        // A disabled view keeps the palette's own colour group; an enabled one uses the active
        // group only while the view is active.
        if (enabled)
            opt.palette.setCurrentColorGroup((opt.state & QStyle::State_Active) ? QPalette::Active
                                                                                 : QPalette::Inactive);
        const QStyle::State cellState = opt.state;
        // The style draws the row panel without the selected state and the delegate draws the cell
        // with it, so the selection colour comes from the delegate.
        opt.state &= ~QStyle::State_Selected;
        opt.rect = QRect(x, y, w, height);
        style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &opt, painter, this);
        opt.state = cellState;
        itemDelegateForIndex(index)->paint(painter, opt, index);
    }

    // The focus frame is drawn only while the view has focus, around the current row across the
    // full header length, mirrored for right-to-left layouts; its background is the highlight
    // colour when the row is selected, else the window colour.
    if (focus && current.isValid() && current.row() == row) {
        QStyleOptionFocusRect o;
        o.QStyleOption::operator=(option);
        o.state |= QStyle::State_KeyboardFocusChange;
        const QPalette::ColorGroup cg = enabled ? QPalette::Normal : QPalette::Disabled;
        o.backgroundColor = option.palette.color(
            cg, selectionModel()->isSelected(model_->index(row, 0)) ? QPalette::Highlight : QPalette::Window);
        const QRect frame(-header_->offset(), y, header_->length(), height);
        o.rect = style()->visualRect(layoutDirection(), viewport()->rect(), frame);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, painter);
    }
}
