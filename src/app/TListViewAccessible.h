// What a screen reader sees of the variable list: a table of its rows and
// columns under a row of column headers, the selected row and the current
// cell. Cells are made when asked for and forgotten when the rows change, so
// a list of millions costs nothing more until something reads it.
#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QList>
#include <QMetaObject>

#include <unordered_map>
#include <utility>
#include <vector>

class QItemSelection;
class QModelIndex;
class TListView;

class TListViewAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit TListViewAccessible(TListView* view);
    ~TListViewAccessible() override;

    // Makes Qt ask this class for every TListView; once per process.
    static void install();

    // Notifications a screen reader follows; the list calls them only while
    // one is listening (QAccessible::isActive()). Rows coming and going are
    // told by QAbstractItemView itself.
    static void notifySelectionChanged(TListView* view, const QItemSelection& selected,
                                       const QItemSelection& deselected);
    static void notifyCurrentChanged(TListView* view, const QModelIndex& current);
    // What those send: each event's type and the child it names.
    using Events = std::vector<std::pair<QAccessible::Event, int>>;
    static Events selectionEvents(const TListView* view, const QItemSelection& selected,
                                  const QItemSelection& deselected);
    static Events currentEvents(const TListView* view, const QModelIndex& current);

    // Children: the cells row by row from 0, then the column headers. The
    // table's columns leave out the list's storage columns; -1 for a
    // position outside the table.
    static int childIndex(const TListView* view, int row, int column);
    // The child that stands for a cell of the list's model (any column).
    static int cellIndex(const TListView* view, const QModelIndex& index);
    // Whether cellAt answered for a position outside the table.
    static bool isOutside(const QAccessibleInterface* cell);

    TListView* view() const;

    // QAccessibleInterface
    QAccessible::Role role() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    // QAccessibleTableInterface
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    // Never null: outside the table, a cell that is nowhere (isOutside).
    QAccessibleInterface* cellAt(int row, int column) const override;
    int selectedCellCount() const override;
    QList<QAccessibleInterface*> selectedCells() const override;
    QString columnDescription(int column) const override;
    QString rowDescription(int) const override { return QString(); }
    int selectedColumnCount() const override;
    int selectedRowCount() const override;
    int columnCount() const override;
    int rowCount() const override;
    QList<int> selectedColumns() const override;
    QList<int> selectedRows() const override;
    bool isColumnSelected(int column) const override;
    bool isRowSelected(int row) const override;
    bool selectRow(int row) override;
    bool selectColumn(int) override { return false; } // whole rows only
    bool unselectRow(int row) override;
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent* event) override;

    QAccessibleInterface* headerCell(int column) const;

private:
    void forgetCells();
    void forgetHeaders();
    QAccessibleInterface* outsideCell() const;

    // (row, column) -> the cell's id with QAccessible, which owns it
    mutable std::unordered_map<qint64, QAccessible::Id> cells_;
    mutable std::unordered_map<int, QAccessible::Id> headers_;
    mutable QAccessible::Id outside_ = 0;
    QList<QMetaObject::Connection> connections_;
};
