// What a screen reader sees of the hex view: a multi-line text laid out as
// the view draws it, one line per row of bytes,
//
//   0x10  41 42 43 ..  ABC..
//
// with the caret and the selection in the pane that has the cursor, and the
// events that make a reader speak a move, a typed byte or a deleted one.
#pragma once

#include "HexEditModel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>

#include <memory>
#include <vector>

class TMPHexEditor;

class TMPHexEditorAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TMPHexEditorAccessible(TMPHexEditor* editor);

    // Makes Qt ask this class for every TMPHexEditor; once per process.
    static void install();
    // Sends what changed since the last call; while a screen reader
    // listens, the editor calls it once per event-loop turn with changes.
    static void notify(TMPHexEditor* editor);

    using Events = std::vector<std::unique_ptr<QAccessibleEvent>>;
    // The events for what changed since the last call (or since this
    // interface was made): the text, then the selection, then the caret.
    Events takeChanges();

    TMPHexEditor* editor() const;
    const THexEditModel& model() const;

    // QAccessibleInterface
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    // What the events compare besides the bytes, which tracker_ follows.
    struct State {
        bool charPane = false;
        int caret = 0;
        int selStart = -1, selEnd = -1; // -1: nothing selected
    };
    State current() const;

    State last_;
    THexEditModel::ChangeTracker tracker_;
};
