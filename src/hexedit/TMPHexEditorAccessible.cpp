/*
 * Presents the hex editor to screen readers as one multi-line editable text, made on the fly from
 * the model's bytes. Each line is the offset text, two spaces, the hex pairs separated by single
 * spaces, two spaces, then one glyph per byte, and lines are joined by newlines. Layout converts
 * between byte indexes with a pane and positions in that text by arithmetic, so no text is stored,
 * and each text-interface call builds a fresh Layout from the editor's current state. notify() is
 * the path for changes: takeChanges() compares the tracker's recorded byte change, the caret, the
 * pane and the selection with the state saved at its previous call, and notify() passes on the
 * events it returns.
 */
#include "TMPHexEditorAccessible.h"

#include "TMPHexEditor.h"

#include "Codec.h"

#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <span>

namespace {

// FormatHexDigits writes into buf and returns the end of what it wrote, so the pointer difference
// is the length.
QString hexByte(quint8 b)
{
    char16_t buf[2];
    return QString::fromUtf16(buf, FormatHexDigits(buf, b, 2) - buf);
}

// Offsets and bytes, never negative.
QString hexNumber(qint64 v)
{
    char16_t buf[HexNumberMaxChars];
    return QString::fromUtf16(buf, FormatHexNumber(buf, quint64(v), 2) - buf);
}

// Text positions are qint64 but Qt's accessibility calls take int. With 16 bytes a line and an
// 8-character offset each line takes 76 characters, so past about 452 million bytes positions
// reach INT_MAX and are pinned there.
int clampInt(qint64 v)
{
    return int(std::clamp<qint64>(v, INT_MIN, INT_MAX));
}

// Where things are in the text. Every line but the last is full, and every
// offset is drawn with the same number of digits, so positions are sums.
class Layout {
public:
    // A Layout reads the editor's state once, including a span over the model's bytes, so it is
    // made afresh for each call rather than kept. With 16 bytes a line and an 8-character offset,
    // fullLen_ is 8 + 2 + 47 + 2 + 16 = 75.
    explicit Layout(const TMPHexEditor* e)
        : e_(e), bytes_(e->Model().bytes()), size_(e->DataSize()), bpr_(e->BytesPerRow()), offsetLen_(int(e->OffsetText(0).size())),
          fullLen_(offsetLen_ + 2 + 3 * bpr_ - 1 + 2 + bpr_)
    {
    }

    // There is always one line more than the full ones. With 20 bytes at 16 a line there are 2
    // lines, the second holding 4 bytes. When the size is a multiple of bpr, including 0, the last
    // line has no bytes and holds only the offset of the cursor after the end.
    qint64 lines() const { return size_ / bpr_ + 1; }
    qint64 lineStart(qint64 line) const { return line * (fullLen_ + 1); }
    int bytesOn(qint64 line) const { return int(std::clamp<qint64>(size_ - line * bpr_, 0, bpr_)); }
    qint64 lineLength(qint64 line) const
    {
        const int n = bytesOn(line);
        // A partial line has no padding, so a line with 4 bytes is 8 + 2 + 11 + 2 + 4 = 27
        // characters.
        return n == 0 ? offsetLen_ + 2 : offsetLen_ + 2 + 3 * n - 1 + 2 + n;
    }
    // There is no newline after the last line.
    qint64 length() const { return lineStart(lines() - 1) + lineLength(lines() - 1); }

    qint64 hexStart(qint64 line) const { return lineStart(line) + offsetLen_ + 2; }
    // The hex part is 3n - 1 characters, and the two spaces after it make the step 3n + 1.
    qint64 charStart(qint64 line) const { return hexStart(line) + 3 * bytesOn(line) + 1; }

    // Where byte i stands in a pane; i == size is where the next byte would.
    qint64 bytePos(qint64 i, bool charPane) const
    {
        if (i >= size_) {
            if (size_ % bpr_ == 0)
                return hexStart(size_ / bpr_);
            return charPane ? bytePos(size_ - 1, true) + 1 : bytePos(size_ - 1, false) + 2;
        }
        const qint64 line = i / bpr_;
        const int col = int(i % bpr_);
        return charPane ? charStart(line) + col : hexStart(line) + 3 * col;
    }

    // The byte and pane at a text position, taking the nearest byte.
    std::pair<qint64, bool> byteAt(qint64 pos) const
    {
        pos = std::clamp<qint64>(pos, 0, length());
        const qint64 line = std::min(pos / (fullLen_ + 1), lines() - 1);
        const qint64 first = line * bpr_;
        const int n = bytesOn(line);
        const qint64 x = pos - lineStart(line);
        if (pos >= charStart(line) && n > 0)
            return {first + std::min<qint64>(pos - charStart(line), n), true};
        if (x < offsetLen_ + 2)
            return {first, false};
        return {first + std::min<qint64>((pos - hexStart(line)) / 3, n), false};
    }

    // The two digits of a byte when pos is on one of them.
    bool inHexPair(qint64 pos, qint64* start) const
    {
        if (pos < 0 || pos >= length())
            return false;
        const qint64 line = pos / (fullLen_ + 1);
        // x counts from the line's first digit. x % 3 == 2 is a separating space, and x at or past
        // 3n - 1 lies after the last pair. That rejects every position on an empty line, since 3 *
        // 0 - 1 is -1. With hex start 86, pos 90 gives x 4 and start 89.
        const qint64 x = pos - hexStart(line);
        if (x < 0 || x >= 3 * bytesOn(line) - 1 || x % 3 == 2)
            return false;
        *start = pos - x % 3;
        return true;
    }

    QString line(qint64 line) const
    {
        QString s = e_->OffsetText(line * bpr_) + QStringLiteral("  ");
        const int n = bytesOn(line);
        if (n == 0)
            return s;
        const qint64 first = line * bpr_;
        for (int c = 0; c < n; ++c) {
            if (c)
                s += QLatin1Char(' ');
            s += hexByte(bytes_[size_t(first + c)]);
        }
        s += QStringLiteral("  ");
        for (int c = 0; c < n; ++c)
            s += TMPHexEditor::ByteGlyph(bytes_[size_t(first + c)]);
        return s;
    }

    // Only the lines asked for are made: a screen reader asks for a line
    // or a word at a time.
    QString text(qint64 start, qint64 end) const
    {
        start = std::clamp<qint64>(start, 0, length());
        end = std::clamp<qint64>(end, start, length());
        if (start == end)
            return QString();
        const qint64 first = start / (fullLen_ + 1);
        const qint64 last = std::min((end - 1) / (fullLen_ + 1), lines() - 1);
        QString s;
        for (qint64 l = first; l <= last; ++l) {
            if (l > first)
                s += QLatin1Char('\n');
            s += line(l);
        }
        return s.mid(start - lineStart(first), end - start);
    }

private:
    const TMPHexEditor* e_;
    std::span<const std::uint8_t> bytes_;
    qint64 size_;
    int bpr_;
    int offsetLen_;
    int fullLen_;
};

// Bytes as they read in a pane: "41 42" or "AB".
QString paneText(std::span<const std::uint8_t> bytes, bool charPane)
{
    // This matches Layout::line's formatting, with no space before the first pair or after the
    // last, so event texts line up with the positions Layout gives.
    QString s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const quint8 b = bytes[i];
        if (charPane) {
            s += TMPHexEditor::ByteGlyph(b);
        } else {
            if (i)
                s += QLatin1Char(' ');
            s += hexByte(b);
        }
    }
    return s;
}

QAccessibleInterface* factory(const QString& className, QObject* object)
{
    if (className == QLatin1String("TMPHexEditor") && object && object->isWidgetType())
        if (auto* editor = qobject_cast<TMPHexEditor*>(object))
            return new TMPHexEditorAccessible(editor);
    return nullptr;
}

} // namespace

TMPHexEditorAccessible::TMPHexEditorAccessible(TMPHexEditor* editor)
    : QAccessibleWidget(editor, QAccessible::EditableText), tracker_(editor->Model())
{
    last_ = current();
}

void TMPHexEditorAccessible::install()
{
    // A static local's initializer runs once, so repeated install() calls register the factory
    // once.
    static const bool installed = (QAccessible::installFactory(factory), true);
    Q_UNUSED(installed);
}

void TMPHexEditorAccessible::notify(TMPHexEditor* editor)
{
    // A null result or an interface of another type means there is nothing to report. Events are
    // posted in the order takeChanges built them: text, then selection, then cursor.
    auto* iface = dynamic_cast<TMPHexEditorAccessible*>(QAccessible::queryAccessibleInterface(editor));
    if (!iface)
        return;
    for (const auto& e : iface->takeChanges())
        QAccessible::updateAccessibility(e.get());
}

TMPHexEditor* TMPHexEditorAccessible::editor() const
{
    return static_cast<TMPHexEditor*>(widget());
}

const THexEditModel& TMPHexEditorAccessible::model() const
{
    return editor()->Model();
}

TMPHexEditorAccessible::State TMPHexEditorAccessible::current() const
{
    State s;
    s.charPane = model().charPane();
    s.caret = cursorPosition();
    if (model().hasSelection())
        selection(0, &s.selStart, &s.selEnd);
    return s;
}

TMPHexEditorAccessible::Events TMPHexEditorAccessible::takeChanges()
{
    TMPHexEditor* e = editor();
    const State now = current();
    Events events;
    // The tracker hands over the change recorded since the last call, if there is one.
    if (const auto change = tracker_.take()) {
        // The bytes that differ, between the longest equal head and tail.
        const QString removed = paneText(change->removed, now.charPane);
        const QString inserted = paneText(model().bytes().subspan(size_t(change->pos), size_t(change->inserted)),
                                          now.charPane);
        // The position is computed in the pane now active and on the bytes as they are after the
        // change.
        const int pos = clampInt(Layout(e).bytePos(change->pos, now.charPane));
        if (removed.isEmpty())
            events.push_back(std::make_unique<QAccessibleTextInsertEvent>(e, pos, inserted));
        else if (inserted.isEmpty())
            events.push_back(std::make_unique<QAccessibleTextRemoveEvent>(e, pos, removed));
        else
            events.push_back(std::make_unique<QAccessibleTextUpdateEvent>(e, pos, removed, inserted));
    }
    // Each comparison is against last_, which then becomes the current state, so each difference
    // is reported once.
    if (now.selStart != last_.selStart || now.selEnd != last_.selEnd)
        events.push_back(std::make_unique<QAccessibleTextSelectionEvent>(e, now.selStart, now.selEnd));
    // A switch of pane is reported as a cursor move even if the number is unchanged.
    if (now.caret != last_.caret || now.charPane != last_.charPane)
        events.push_back(std::make_unique<QAccessibleTextCursorEvent>(e, now.caret));
    last_ = now;
    return events;
}

QAccessible::Role TMPHexEditorAccessible::role() const
{
    return QAccessible::EditableText;
}

QAccessible::State TMPHexEditorAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = true;
    s.multiLine = true;
    s.selectableText = true;
    s.focusable = true;
    return s;
}

// The name is the one the window gives; the description says where the
// cursor is in words, for a reader's "where am I".
QString TMPHexEditorAccessible::text(QAccessible::Text t) const
{
    const TMPHexEditor* e = editor();
    if (t == QAccessible::Name) {
        const QString name = QAccessibleWidget::text(t);
        return name.isEmpty() ? QStringLiteral("Hex view") : name;
    }
    if (t != QAccessible::Description)
        return QAccessibleWidget::text(t);
    // Cursor on byte 0x10 holding 0x41, hex pane, insert mode, reads "Offset 10, byte 41, hex
    // digits". Overwrite mode adds ", overwrite".
    const qint64 size = e->DataSize();
    QString s;
    if (size == 0)
        s = QStringLiteral("No bytes");
    else if (e->SelCount() > 0)
        s = QStringLiteral("%1 bytes selected, offset %2 to %3")
                .arg(e->SelCount())
                .arg(hexNumber(std::min(e->SelStart(), e->SelEnd())), hexNumber(std::max(e->SelStart(), e->SelEnd())));
    else if (model().caret() < size)
        s = QStringLiteral("Offset %1, byte %2").arg(hexNumber(model().caret()), hexNumber(model().at(model().caret())));
    else
        s = QStringLiteral("Offset %1, after the last byte").arg(hexNumber(model().caret()));
    s += e->CharPaneActive() ? QStringLiteral(", characters") : QStringLiteral(", hex digits");
    if (!e->InsertMode())
        s += QStringLiteral(", overwrite");
    return s;
}

void* TMPHexEditorAccessible::interface_cast(QAccessible::InterfaceType t)
{
    // Readers reach the text methods below only through this cast.
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

void TMPHexEditorAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = -1;
    const THexEditModel& m = model();
    if (selectionIndex != 0 || !m.hasSelection())
        return;
    const Layout l(editor());
    const qint64 lo = m.selLow();
    const qint64 hi = m.selHigh();
    const bool chars = m.charPane();
    *startOffset = clampInt(l.bytePos(lo, chars));
    *endOffset = clampInt(l.bytePos(hi - 1, chars) + (chars ? 1 : 2));
}

int TMPHexEditorAccessible::selectionCount() const
{
    return editor()->SelCount() > 0 ? 1 : 0;
}

void TMPHexEditorAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void TMPHexEditorAccessible::removeSelection(int selectionIndex)
{
    TMPHexEditor* e = editor();
    // Moving to the caret itself drops the selection without moving the cursor.
    if (selectionIndex == 0 && e->SelCount() > 0)
        e->SetCursorPos(model().caret());
}

// Whole bytes: those the range touches, in the pane that has the cursor.
void TMPHexEditorAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0)
        return;
    TMPHexEditor* e = editor();
    const Layout l(e);
    // Each end is rounded to its byte, and endOffset - 1 is the last character inside the range.
    // byteAt can give DataSize(), hence the cap on the last byte. For example, 86 to 91 gives
    // byteAt(86) = 16 and byteAt(90) = 17.
    const qint64 first = l.byteAt(std::min(startOffset, endOffset)).first;
    const qint64 last = l.byteAt(std::max(startOffset, endOffset) - 1).first;
    if (startOffset == endOffset || last < first || first >= e->DataSize())
        e->SetCursorPos(first);
    else
        e->SelectBytes(first, std::min(last, e->DataSize() - 1));
}

int TMPHexEditorAccessible::cursorPosition() const
{
    const THexEditModel& m = model();
    const qint64 pos = Layout(editor()).bytePos(m.caret(), m.charPane());
    // On a byte's second digit in the hex pane the caret is one character further on, so byte 19
    // at its low nibble is 96.
    return clampInt(pos + (m.lowNibble() && !m.charPane() ? 1 : 0));
}

void TMPHexEditorAccessible::setCursorPosition(int position)
{
    // Only the byte is used; the pane byteAt finds is not passed on.
    editor()->SetCursorPos(Layout(editor()).byteAt(position).first);
}

QString TMPHexEditorAccessible::text(int startOffset, int endOffset) const
{
    return Layout(editor()).text(startOffset, endOffset);
}

// A byte's two hex digits are one character to a reader: arrowing onto a
// byte says "4E", not "4".
QString TMPHexEditorAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                             int* startOffset, int* endOffset) const
{
    const Layout l(editor());
    qint64 start = 0;
    // Only character steps onto a hex digit are widened to the pair. Every other case, including a
    // separating space, goes to Qt's default.
    if (boundaryType == QAccessible::CharBoundary && l.inHexPair(offset, &start)) {
        *startOffset = clampInt(start);
        *endOffset = clampInt(start + 2);
        return l.text(start, start + 2);
    }
    return QAccessibleTextInterface::textAtOffset(offset, boundaryType, startOffset, endOffset);
}

int TMPHexEditorAccessible::characterCount() const
{
    return clampInt(Layout(editor()).length());
}

QRect TMPHexEditorAccessible::characterRect(int offset) const
{
    const TMPHexEditor* e = editor();
    // The offset is rounded to its byte, so both digits of a pair and the space after it share
    // that byte's cell. A non-empty cell is moved from viewport to screen coordinates, which
    // accessibility works in.
    const auto [index, chars] = Layout(e).byteAt(offset);
    const QRect r = e->ByteRect(index, chars);
    return r.isEmpty() ? QRect() : r.translated(e->viewport()->mapToGlobal(QPoint(0, 0)));
}

int TMPHexEditorAccessible::offsetAtPoint(const QPoint& point) const
{
    const TMPHexEditor* e = editor();
    const QPoint p = e->viewport()->mapFromGlobal(point);
    if (!e->viewport()->rect().contains(p))
        return -1;
    bool charPane = false;
    const qint64 index = e->HitTest(p, &charPane);
    // HitTest can give DataSize(), which bytePos places just after the last byte.
    return clampInt(Layout(e).bytePos(index, charPane));
}

// The view scrolls only to follow its cursor; a reader moves the cursor.
void TMPHexEditorAccessible::scrollToSubstring(int, int) {}

QString TMPHexEditorAccessible::attributes(int offset, int* startOffset, int* endOffset) const
{
    // No attributes: a single empty run spans the whole text.
    Q_UNUSED(offset);
    *startOffset = 0;
    *endOffset = characterCount();
    return QString();
}
