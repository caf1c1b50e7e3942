// The variable list: a report-style list with a caption and text sub-items
// per row, one selected row at a time, and a notification per change of a
// row's selected state (the loss before the gain). Rows are addressed by
// their index, counted from 0.
#pragma once

#include <QString>
#include <QTreeView>

class TListView : public QTreeView {
    Q_OBJECT
public:
    explicit TListView(QWidget* parent = nullptr);
    ~TListView() override;

    // Columns, left to right. A fixed column snaps back to its width when
    // the user drags its divider.
    void AddColumn(const QString& caption, int width, bool fixedWidth = false);
    int ColumnCount() const;

    // Removes every row, last first; a row losing the selection is reported
    // while its texts can still be read.
    void Clear();
    int Count() const;
    // Inserts an empty row so that it becomes row `index`; -1 or Count()
    // appends. Returns the new row's index.
    int Insert(int index);

    // Reading a row that does not exist yields an empty text, not an error.
    QString Caption(int row) const;
    void SetCaption(int row, const QString& text);
    // Sub-item n is column n + 1.
    int SubItemCount(int row) const;
    QString SubItem(int row, int n) const;
    void SetSubItem(int row, int n, const QString& text);
    void AppendSubItem(int row, const QString& text);

    // Whether some row has this caption and this first sub-item, without
    // walking the rows.
    bool ContainsCaptionAndSubItem0(const QString& caption, const QString& subItem0) const;

    int SelCount() const;
    int Selected() const; // the selected row, or -1
    // Changes the selected state only, not the keyboard focus.
    void SetSelected(int row, bool selected);
    // Scrolls so the row is at least partly visible.
    void MakeVisible(int row);

signals:
    void OnSelectItem(QObject* Sender, int row, bool Selected);

protected:
    bool event(QEvent* e) override;
    bool viewportEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    class Model;
    void onSectionResized(int column, int oldSize, int newSize);

    Model* model_;
};
