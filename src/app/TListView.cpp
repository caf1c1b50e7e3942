#include "TListView.h"

#include "BulkAllocator.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPalette>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A loaded backup can list a million rows, so the texts of a row are packed
// into one blob in a chunked arena instead of one heap string per cell.
//
// Blob: varint field count, then per field varint(length * 2 + wide) and the
// characters: one byte each when every character fits in Latin-1, else two
// (UTF-16). The encoding of a text is unique, so equal bytes mean equal texts.

void putVarint(std::string& out, uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(char(uint8_t(v) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

uint64_t getVarint(const uint8_t*& p)
{
    uint64_t v = 0;
    int shift = 0;
    for (;;) {
        const uint8_t b = *p++;
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80))
            return v;
        shift += 7;
    }
}

void encodeField(std::string& out, const QString& text)
{
    const qsizetype n = text.size();
    const QChar* c = text.constData();
    bool wide = false;
    for (qsizetype i = 0; i < n; ++i) {
        if (c[i].unicode() > 0xFF) {
            wide = true;
            break;
        }
    }
    putVarint(out, uint64_t(n) * 2 + (wide ? 1 : 0));
    if (wide) {
        out.append(reinterpret_cast<const char*>(c), size_t(n) * 2);
    } else {
        for (qsizetype i = 0; i < n; ++i)
            out.push_back(char(uint8_t(c[i].unicode())));
    }
}

// Returns the end of the encoded field starting at p.
const uint8_t* skipField(const uint8_t* p)
{
    const uint64_t head = getVarint(p);
    return p + (head >> 1) * ((head & 1) ? 2 : 1);
}

QString decodeField(const uint8_t* p)
{
    const uint64_t head = getVarint(p);
    const qsizetype n = qsizetype(head >> 1);
    if (!(head & 1))
        return QString::fromLatin1(reinterpret_cast<const char*>(p), n);
    QString s(n, Qt::Uninitialized);
    std::memcpy(s.data(), p, size_t(n) * 2);
    return s;
}

struct Span {
    const uint8_t* p;
    size_t n;
    bool operator==(const Span& o) const { return n == o.n && std::memcmp(p, o.p, n) == 0; }
};

const uint8_t kEmptyField[1] = {0};

// Append-only chunks; the most recent blob can be taken back, so a row that
// is being filled in at the end of the list is rewritten in place.
class Arena {
public:
    static constexpr uint32_t kChunkSize = 1u << 20;
    static constexpr uint64_t kNone = ~uint64_t(0);

    uint64_t put(const uint8_t* p, size_t n)
    {
        if (n > kChunkSize / 4) {
            chunks_.push_back(std::make_unique<uint8_t[]>(n));
            std::memcpy(chunks_.back().get(), p, n);
            return handle(uint32_t(chunks_.size() - 1), 0);
        }
        if (cur_ == kNoChunk || used_ + n > kChunkSize) {
            chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kChunkSize));
            cur_ = uint32_t(chunks_.size() - 1);
            used_ = 0;
        }
        std::memcpy(chunks_[cur_].get() + used_, p, n);
        last_ = handle(cur_, used_);
        used_ += uint32_t(n);
        return last_;
    }
    // Gives the space back if h is the most recent blob; true if it did.
    bool takeBack(uint64_t h)
    {
        if (h != last_)
            return false;
        used_ = uint32_t(h);
        last_ = kNone;
        return true;
    }
    // Appends to the most recent blob in place; false if h is not that blob
    // or its chunk is full.
    bool extendLast(uint64_t h, const uint8_t* p, size_t n)
    {
        if (h != last_ || used_ + n > kChunkSize)
            return false;
        std::memcpy(chunks_[cur_].get() + used_, p, n);
        used_ += uint32_t(n);
        return true;
    }
    const uint8_t* at(uint64_t h) const { return chunks_[size_t(h >> 32)].get() + uint32_t(h); }
    uint8_t* at(uint64_t h) { return chunks_[size_t(h >> 32)].get() + uint32_t(h); }
    void clear()
    {
        chunks_.clear();
        chunks_.shrink_to_fit();
        cur_ = kNoChunk;
        used_ = 0;
        last_ = kNone;
    }
    size_t bytesReserved() const { return chunks_.size() * size_t(kChunkSize); }

private:
    static constexpr uint32_t kNoChunk = ~uint32_t(0);
    static uint64_t handle(uint32_t chunk, uint32_t pos) { return (uint64_t(chunk) << 32) | pos; }

    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    uint32_t cur_ = kNoChunk;
    uint32_t used_ = 0;
    uint64_t last_ = kNone;
};

// The rows in list order, their texts, and an index of the (caption, first
// sub-item) pairs. Rows have a stable id; the list order is a vector of ids,
// so inserting in the middle does not disturb the index.
class RowStore {
public:
    int count() const { return int(order_.size()); }

    void clear()
    {
        std::vector<uint32_t>().swap(order_);
        std::vector<uint64_t>().swap(rows_);
        std::vector<uint32_t>().swap(pending_);
        SlotTable().swap(slots_);
        filled_ = 0;
        arena_.clear();
        live_ = waste_ = 0;
    }

    void insert(int pos)
    {
        if (rows_.size() >= kMaxRows)
            throw std::length_error("Too many rows in the list");
        const uint32_t id = uint32_t(rows_.size());
        static const uint8_t empty[1] = {0};
        rows_.push_back(arena_.put(empty, 1) | kPending);
        live_ += 1;
        pending_.push_back(id);
        order_.insert(order_.begin() + pos, id);
    }

    // Drops rows from `first` to the end.
    void truncate(int first)
    {
        for (size_t i = size_t(first); i < order_.size(); ++i) {
            const uint32_t id = order_[i];
            if (!(rows_[id] & kPending))
                indexRemove(id);
            drop(rows_[id] & kHandleMask);
            rows_[id] = kDead;
        }
        order_.resize(size_t(first));
    }

    int fieldCount(int row) const
    {
        const uint8_t* p = blob(row);
        return int(getVarint(p));
    }

    QString field(int row, int f) const
    {
        const uint8_t* p = blob(row);
        const uint64_t n = getVarint(p);
        if (f < 0 || uint64_t(f) >= n)
            return QString();
        for (int i = 0; i < f; ++i)
            p = skipField(p);
        return decodeField(p);
    }

    // Replaces field f (f < fieldCount), or appends one when f == fieldCount.
    void setField(int row, int f, const QString& text)
    {
        const uint32_t id = order_[size_t(row)];
        if (f <= 1 && !(rows_[id] & kPending)) {
            indexRemove(id);
            rows_[id] |= kPending;
            pending_.push_back(id);
        }
        const uint64_t old = rows_[id] & kHandleMask;
        const uint8_t* p = arena_.at(old);
        const uint64_t n = getVarint(p);
        if (uint64_t(f) == n && n < 0x7F) {
            // The row being filled in at the end of the list: add the field
            // behind it and bump its one-byte field count.
            scratch_.clear();
            encodeField(scratch_, text);
            if (arena_.extendLast(old, reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.size())) {
                arena_.at(old)[0] = uint8_t(n + 1);
                live_ += scratch_.size();
                return;
            }
        }
        scratch_.clear();
        putVarint(scratch_, uint64_t(f) == n ? n + 1 : n);
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* e = skipField(p);
            if (i == uint64_t(f))
                encodeField(scratch_, text);
            else
                scratch_.append(reinterpret_cast<const char*>(p), size_t(e - p));
            p = e;
        }
        if (uint64_t(f) == n)
            encodeField(scratch_, text);
        drop(old);
        const uint64_t h = arena_.put(reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.size());
        live_ += scratch_.size();
        rows_[id] = h | (rows_[id] & kPending);
        maybeCompact();
    }

    bool containsPair(const QString& caption, const QString& sub0)
    {
        flushPending();
        if (slots_.empty())
            return false;
        scratch_.clear();
        encodeField(scratch_, caption);
        const size_t split = scratch_.size();
        encodeField(scratch_, sub0);
        const auto* k = reinterpret_cast<const uint8_t*>(scratch_.data());
        const Span a{k, split}, b{k + split, scratch_.size() - split};
        const uint32_t tag = hashPair(a, b);
        const size_t mask = slots_.size() - 1;
        for (size_t i = tag & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.id == kEmptySlot)
                return false;
            if (s.tag == tag) {
                Span ra, rb;
                pairOf(s.id, ra, rb);
                if (ra == a && rb == b)
                    return true;
            }
        }
    }

private:
    struct Slot {
        uint32_t id;
        uint32_t tag;
    };
    static constexpr uint64_t kPending = uint64_t(1) << 63;
    static constexpr uint64_t kHandleMask = ~kPending;
    static constexpr uint64_t kDead = ~uint64_t(0);
    static constexpr uint32_t kEmptySlot = ~uint32_t(0);
    // Probed at random once per added row: large pages keep the probes from
    // also missing the TLB.
    using SlotTable = std::vector<Slot, BulkAllocator<Slot>>;
    static constexpr size_t kMaxRows = size_t(0x7FFFFFFF);

    const uint8_t* blob(int row) const { return arena_.at(rows_[order_[size_t(row)]] & kHandleMask); }

    static size_t blobSize(const uint8_t* start)
    {
        const uint8_t* p = start;
        const uint64_t n = getVarint(p);
        for (uint64_t i = 0; i < n; ++i)
            p = skipField(p);
        return size_t(p - start);
    }

    void drop(uint64_t h)
    {
        const size_t n = blobSize(arena_.at(h));
        live_ -= n;
        if (!arena_.takeBack(h))
            waste_ += n;
    }

    // Edits in the middle of the list leave dead blobs behind; copy the live
    // ones out once the dead outweigh them.
    void maybeCompact()
    {
        if (waste_ < (size_t(4) << 20) || waste_ < live_)
            return;
        Arena fresh;
        for (uint64_t& r : rows_) {
            if (r == kDead)
                continue;
            const uint8_t* p = arena_.at(r & kHandleMask);
            r = fresh.put(p, blobSize(p)) | (r & kPending);
        }
        arena_ = std::move(fresh);
        waste_ = 0;
    }

    void pairOf(uint32_t id, Span& a, Span& b) const
    {
        const uint8_t* p = arena_.at(rows_[id] & kHandleMask);
        const uint64_t n = getVarint(p);
        a = {kEmptyField, 1};
        b = {kEmptyField, 1};
        if (n >= 1) {
            const uint8_t* e = skipField(p);
            a = {p, size_t(e - p)};
            if (n >= 2)
                b = {e, size_t(skipField(e) - e)};
        }
    }

    static uint32_t hashPair(const Span& a, const Span& b)
    {
        uint64_t h = 0xcbf29ce484222325ull;
        for (const Span& s : {a, b})
            for (size_t i = 0; i < s.n; ++i)
                h = (h ^ s.p[i]) * 0x100000001b3ull;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return uint32_t(h);
    }

    uint32_t tagOf(uint32_t id) const
    {
        Span a, b;
        pairOf(id, a, b);
        return hashPair(a, b);
    }

    void flushPending()
    {
        for (const uint32_t id : pending_) {
            if (rows_[id] == kDead || !(rows_[id] & kPending))
                continue;
            rows_[id] &= kHandleMask;
            indexInsert(id, tagOf(id));
        }
        pending_.clear();
    }

    void indexInsert(uint32_t id, uint32_t tag)
    {
        if ((filled_ + 1) * 2 > slots_.size())
            grow();
        const size_t mask = slots_.size() - 1;
        size_t i = tag & mask;
        while (slots_[i].id != kEmptySlot)
            i = (i + 1) & mask;
        slots_[i] = {id, tag};
        ++filled_;
    }

    void grow()
    {
        SlotTable old(std::max<size_t>(64, slots_.size() * 2), Slot{kEmptySlot, 0});
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.id == kEmptySlot)
                continue;
            size_t i = s.tag & mask;
            while (slots_[i].id != kEmptySlot)
                i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    // Linear probing with backward shift, so no tombstones pile up.
    void indexRemove(uint32_t id)
    {
        const size_t mask = slots_.size() - 1;
        size_t i = tagOf(id) & mask;
        while (slots_[i].id != id)
            i = (i + 1) & mask;
        for (size_t j = (i + 1) & mask; slots_[j].id != kEmptySlot; j = (j + 1) & mask) {
            const size_t home = slots_[j].tag & mask;
            const bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = {kEmptySlot, 0};
        --filled_;
    }

    Arena arena_;
    std::vector<uint32_t> order_;   // ids in list order
    std::vector<uint64_t> rows_;    // arena handle per id, top bit: not yet indexed
    std::vector<uint32_t> pending_; // ids whose pair changed since the index was last used
    SlotTable slots_;
    size_t filled_ = 0;
    size_t live_ = 0;
    size_t waste_ = 0;
    std::string scratch_;
};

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

    RowStore store;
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
        return store.field(index.row(), index.column());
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
        store.setField(row, f, text);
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
    return model_->store.field(row, 0);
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
    return model_->store.field(row, n + 1);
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
    return model_->store.containsPair(caption, subItem0);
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

bool TListView::event(QEvent* e)
{
    if (model_) // events arrive before the model exists
        model_->announce();
    return QTreeView::event(e);
}

bool TListView::viewportEvent(QEvent* e)
{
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
