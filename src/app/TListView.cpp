#include "TListView.h"

#include "TRowStore.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPalette>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::u16string_view view(const QString& s)
{
    return {reinterpret_cast<const char16_t*>(s.constData()), size_t(s.size())};
}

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

    TRowStore store;
    std::vector<Column> columns;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : announced_;
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(columns.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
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
        announce();
        beginInsertColumns(QModelIndex(), n, n);
        columns.push_back(c);
        endInsertColumns();
    }

    int insertRow(int index)
    {
        const int n = store.count();
        if (index < 0 || index >= n) {
            store.insert(n);
            scheduleAnnounce();
            return n;
        }
        announce();
        beginInsertRows(QModelIndex(), index, index);
        store.insert(index);
        ++announced_;
        endInsertRows();
        return index;
    }

    void setField(int row, int f, const QString& text)
    {
        store.setField(row, f, view(text));
        if (row < announced_ && f < int(columns.size())) {
            const QModelIndex i = createIndex(row, f);
            emit dataChanged(i, i, {Qt::DisplayRole});
        }
    }

    void removeFrom(int first)
    {
        announce();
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
        if (scheduled_)
            return;
        scheduled_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                scheduled_ = false;
                announce();
            },
            Qt::QueuedConnection);
    }

    int announced_ = 0;
    bool scheduled_ = false;
};

TListView::TListView(QWidget* parent) : QTreeView(parent), model_(nullptr)
{
    model_ = new Model(this);
    setModel(model_);
    setRootIsDecorated(false);
    setIndentation(0);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setUniformRowHeights(true);
    setSortingEnabled(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAllColumnsShowFocus(true);
    setAlternatingRowColors(false);

    QHeaderView* h = header();
    h->setStretchLastSection(false);
    h->setSectionsMovable(false);
    h->setSectionsClickable(true);
    h->setSortIndicatorShown(false);
    h->setHighlightSections(false);
    h->setMinimumSectionSize(1);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    connect(h, &QHeaderView::sectionResized, this, &TListView::onSectionResized);

    // The selected row stays selected but is not highlighted while another
    // control has the focus; drawRow paints it with the inactive group then.
    QPalette p = palette();
    p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Inactive, QPalette::Base));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Inactive, QPalette::Text));
    setPalette(p);
}

TListView::~TListView() = default;

void TListView::AddColumn(const QString& caption, int width, bool fixedWidth)
{
    model_->addColumn({caption, width, fixedWidth});
    const int c = int(model_->columns.size()) - 1;
    header()->setSectionResizeMode(c, fixedWidth ? QHeaderView::Fixed : QHeaderView::Interactive);
    header()->resizeSection(c, width);
}

int TListView::ColumnCount() const
{
    return int(model_->columns.size());
}

void TListView::onSectionResized(int column, int, int newSize)
{
    if (column < 0 || size_t(column) >= model_->columns.size())
        return;
    const Model::Column& c = model_->columns[size_t(column)];
    if (c.fixed && newSize != c.width)
        header()->resizeSection(column, c.width);
}

void TListView::Clear()
{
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
    return model_->store.count();
}

int TListView::Insert(int index)
{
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
    if (!validRow(row, Count()))
        return QString();
    return toQString(model_->store.field(row, 0));
}

void TListView::SetCaption(int row, const QString& text)
{
    if (!validRow(row, Count()))
        badIndex(row);
    model_->setField(row, 0, text);
}

int TListView::SubItemCount(int row) const
{
    if (!validRow(row, Count()))
        return 0;
    return std::max(0, model_->store.fieldCount(row) - 1);
}

QString TListView::SubItem(int row, int n) const
{
    if (!validRow(row, Count()) || n < 0)
        return QString();
    return toQString(model_->store.field(row, n + 1));
}

void TListView::SetSubItem(int row, int n, const QString& text)
{
    if (!validRow(row, Count()))
        badIndex(row);
    if (n < 0 || n >= SubItemCount(row))
        badIndex(n);
    model_->setField(row, n + 1, text);
}

void TListView::AppendSubItem(int row, const QString& text)
{
    if (!validRow(row, Count()))
        badIndex(row);
    // A row without a caption yet gets an empty one, so the sub-item lands
    // in column 1.
    if (model_->store.fieldCount(row) == 0)
        model_->setField(row, 0, QString());
    model_->setField(row, model_->store.fieldCount(row), text);
}

bool TListView::ContainsCaptionAndSubItem0(const QString& caption, const QString& subItem0) const
{
    return model_->store.containsPair(view(caption), view(subItem0));
}

int TListView::SelCount() const
{
    return Selected() >= 0 ? 1 : 0;
}

int TListView::Selected() const
{
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TListView::SetSelected(int row, bool selected)
{
    model_->announce();
    if (!validRow(row, Count()))
        return;
    const QModelIndex i = model_->index(row, 0);
    if (selected)
        selectionModel()->select(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else if (selectionModel()->isRowSelected(row, QModelIndex()))
        selectionModel()->select(i, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
}

void TListView::MakeVisible(int row)
{
    model_->announce();
    if (validRow(row, Count()))
        scrollTo(model_->index(row, 0), QAbstractItemView::EnsureVisible);
}

void TListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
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
    for (int row : lost)
        if (!selectionModel()->isRowSelected(row, QModelIndex()))
            emit OnSelectItem(this, row, false);
    for (int row : gained)
        if (std::find(lost.begin(), lost.end(), row) == lost.end())
            emit OnSelectItem(this, row, true);
}

// A paint shows the rows announced so far and leaves the rest to the event
// loop. During a load the progress bar repaints the window a thousand times;
// announcing there made the tree lay out every row held so far each time.
static bool announcesRows(const QEvent* e)
{
    return e->type() != QEvent::Paint;
}

bool TListView::event(QEvent* e)
{
    if (model_ && announcesRows(e)) // events arrive before the model exists
        model_->announce();
    return QTreeView::event(e);
}

bool TListView::viewportEvent(QEvent* e)
{
    if (announcesRows(e))
        model_->announce();
    return QTreeView::viewportEvent(e);
}

void TListView::mousePressEvent(QMouseEvent* e)
{
    // A click below the rows (or beside the columns) only deselects.
    if (!indexAt(e->position().toPoint()).isValid())
        selectionModel()->clearSelection();
    QTreeView::mousePressEvent(e);
}

void TListView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    if (!hasFocus())
        opt.state &= ~QStyle::State_Active;
    QTreeView::drawRow(painter, opt, index);
}
