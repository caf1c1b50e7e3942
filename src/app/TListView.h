// The variable list: a report-style list with a caption and text sub-items
// per row, one selected row at a time, and a notification per change of a
// row's selected state (the loss before the gain). Rows are addressed by
// their index, counted from 0.
//
// A flat view of rows of one height under a header: it keeps nothing per
// row, so a list of millions lays out, scrolls and paints in the time of the
// rows on screen. Screen readers see it as a table (TListViewAccessible).
#pragma once

#include <QAbstractItemView>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <span>

class QHeaderView;
struct TNumberRow;

class TListView : public QAbstractItemView {
    Q_OBJECT
public:
    explicit TListView(QWidget* parent = nullptr);
    ~TListView() override;

    // Columns, left to right. A fixed column snaps back to its width when
    // the user drags its divider.
    void AddColumn(const QString& caption, int width, bool fixedWidth = false);
    int ColumnCount() const;
    // A fixed column of one pixel or less: storage for the program, neither
    // seen nor read aloud.
    bool IsStorageColumn(int column) const;

    // Removes every row, last first; a row losing the selection is reported
    // while its texts can still be read.
    void Clear();
    int Count() const;
    // Inserts an empty row so that it becomes row `index`; -1 or Count()
    // appends. Returns the new row's index.
    int Insert(int index);

    // Reading a row that does not exist yields an empty text, not an error.
    QString Caption(int row) const;
    // Texts are copied; the QString forms are for callers holding one.
    void SetCaption(int row, QStringView text);
    void SetCaption(int row, const QString& text) { SetCaption(row, QStringView(text)); }
    // Sub-item n is column n + 1.
    int SubItemCount(int row) const;
    QString SubItem(int row, int n) const;
    // Sub-item n as the number its decimal text spells, read without making
    // the text where the list keeps it as a number; false where it does not.
    bool SubItemNumber(int row, int n, uint32_t& value) const;
    void SetSubItem(int row, int n, QStringView text);
    void SetSubItem(int row, int n, const QString& text) { SetSubItem(row, n, QStringView(text)); }
    void AppendSubItem(int row, QStringView text);
    void AppendSubItem(int row, const QString& text) { AppendSubItem(row, QStringView(text)); }

    // Whether some row has this caption and this first sub-item, without
    // walking the rows.
    bool ContainsCaptionAndSubItem0(QStringView caption, QStringView subItem0) const;
    bool ContainsCaptionAndSubItem0(const QString& caption, const QString& subItem0) const
    {
        return ContainsCaptionAndSubItem0(QStringView(caption), QStringView(subItem0));
    }

    // Rows of the usual numeric texts, made without going through text: for
    // each in turn, unless a row has the caption "0xBB" and first sub-item
    // "0xUUUU", appends the row "0xBB", "0xUUUU", the size as "0x" and at
    // least two hex digits, the size and the record in decimal. Returns how
    // many it appended.
    int AppendNumbers(std::span<const TNumberRow> rows);
    // Room for this many rows, so a long load does not move them as it goes.
    void ReserveRows(int rows);

    int SelCount() const;
    int Selected() const; // the selected row, or -1
    // Changes the selected state only, not the keyboard focus.
    void SetSelected(int row, bool selected);
    // Scrolls so the row is at least partly visible.
    void MakeVisible(int row);

    QHeaderView* header() const { return header_; }
    // Rows have no branch decoration: the list is flat.
    bool rootIsDecorated() const { return false; }

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    int sizeHintForColumn(int column) const override;

signals:
    void OnSelectItem(QObject* Sender, int row, bool Selected);

protected:
    bool event(QEvent* e) override;
    bool viewportEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void reset() override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* e) override;

    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;

private:
    class Model;
    void onSectionResized(int column, int oldSize, int newSize);
    void fitColumn(int column);
    int rowHeight() const;
    int topRow() const;
    int rowAt(int y) const;
    int rowsInViewport() const;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, int row) const;

    Model* model_;
    QHeaderView* header_;
    mutable int rowHeight_ = 0; // 0: not measured since the rows or the font changed
    int hoverRow_ = -1;
};
