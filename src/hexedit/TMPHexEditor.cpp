/*
 * A Qt scroll-area widget that paints a THexEditModel and drives it. Key, mouse and typed-text
 * events become model calls, and each THexEditResult passes through applied(), which scrolls the
 * caret into view, repaints and queues notifications. Every position on screen derives from the
 * character cell that updateLayout() measures from the font, together with the scroll bar values.
 * Byte positions, hit testing and painting therefore all depend on updateLayout having run after
 * any change to the font, bytes per row or column, offset format or ruler. OnSelectionChanged and
 * accessibility notices are queued and merged to one per event-loop turn, and the character pane's
 * glyphs are prepared once per font and cell size.
 */
#include "TMPHexEditor.h"

#include "TMPHexEditorAccessible.h"

#include <QFocusEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <optional>
#include <span>

namespace {

// The glyphs of `text` laid out alone, moved so that (0, baseline) is the
// origin's baseline; `ink` gets the rectangle they cover.
QList<QGlyphRun> layOut(const QFont& font, const QString& text, qreal baseline, QRectF& ink)
{
    // One line with no width limit, so the text is never wrapped.
    QTextLayout layout(text, font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    QList<QGlyphRun> runs = layout.glyphRuns();
    ink = QRectF();
    for (QGlyphRun& run : runs) {
        QList<QPointF> pos = run.positions();
        const QList<quint32> glyphs = run.glyphIndexes();
        const QRawFont raw = run.rawFont();
        for (qsizetype k = 0; k < pos.size(); ++k) {
            // The layout puts the baseline at the line's ascent; adding baseline - ascent moves it
            // to the requested baseline. For example, with ascent 12 and baseline 14 every glyph
            // moves 2 pixels down.
            pos[k].ry() += baseline - line.ascent();
            // The ink is the union of each glyph's own box at its shifted position, which can
            // reach outside the cell on any side.
            ink |= raw.boundingRect(glyphs[k]).translated(pos[k]);
        }
        run.setPositions(pos);
    }
    return runs;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

} // namespace

TMPHexEditor::TMPHexEditor(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    // The offset format is parsed before the font is set, because both lead to updateLayout, and
    // that needs the parsed parts.
    colors_ = DefaultColors();
    // Under setOffsetFormat's rules: width padded to the largest offset, radix 0x10 (16), prefix
    // "0x" and no suffix.
    setOffsetFormat(QStringLiteral("-!10:0x|"));
    setFont(DefaultFont());
    setFocusPolicy(Qt::StrongFocus);
    TMPHexEditorAccessible::install();
    viewport()->setCursor(Qt::IBeamCursor);
    // paintEvent fills the whole viewport first, so Qt need not erase it beforehand.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // The vertical value counts lines, so one step scrolls one line.
    verticalScrollBar()->setSingleStep(1);
    updateLayout();
}

TMPHexEditor::~TMPHexEditor() = default;

TMPHexEditorColors TMPHexEditor::DefaultColors()
{
    // The window's system colours as Windows 10 paints them, and the named ones.
    const QColor window(255, 255, 255);
    const QColor buttonFace(240, 240, 240);
    const QColor buttonHighlight(255, 255, 255);
    const QColor buttonShadow(160, 160, 160);
    TMPHexEditorColors c;
    c.Background = window;
    c.ActiveFieldBackground = window;
    c.ChangedBackground = QColor(255, 255, 168);
    c.ChangedText = QColor(128, 0, 0);
    c.OddColumn = QColor(0, 0, 255);
    c.EvenColumn = QColor(0, 0, 128);
    c.Offset = QColor(0, 0, 0);
    c.OffsetBackground = buttonFace;
    c.CurrentOffset = buttonHighlight;
    c.CurrentOffsetBackground = buttonShadow;
    c.CursorFrame = QColor(0, 0, 128);
    c.NonFocusCursorFrame = QColor(0, 255, 255);
    c.Grid = buttonFace;
    return c;
}

QFont TMPHexEditor::DefaultFont()
{
    // 15 pixels high; at that size 16 bytes per row fit well inside 785 pixels.
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setPixelSize(15);
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    // No fallback glyphs: they could have another advance and break the column grid.
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

// ---- settings ----

int TMPHexEditor::BytesPerRow() const { return model_.bytesPerRow(); }

void TMPHexEditor::setBytesPerRow(int n)
{
    model_.setBytesPerRow(n);
    // A column group can never be wider than the row.
    bytesPerColumn_ = std::min(bytesPerColumn_, model_.bytesPerRow());
    updateLayout();
    ensureCaretVisible();
}

int TMPHexEditor::BytesPerColumn() const { return bytesPerColumn_; }

void TMPHexEditor::setBytesPerColumn(int n)
{
    // Clamped against the current row width, so setBytesPerRow should be called first when both
    // change.
    bytesPerColumn_ = std::clamp(n, 1, model_.bytesPerRow());
    updateLayout();
}

TMPHexEditorTranslation TMPHexEditor::Translation() const { return translation_; }

void TMPHexEditor::setTranslation(TMPHexEditorTranslation t)
{
    translation_ = t;
    viewport()->update();
}

QString TMPHexEditor::OffsetFormat() const { return offsetFormat_; }

// "[digits]!radix:prefix|suffix": digits "-" pads to the largest offset shown,
// a decimal number pads to that many digits, no "!" means no padding.
// The radix is written in hexadecimal; anything unreadable falls back to 16.
void TMPHexEditor::setOffsetFormat(const QString& format)
{
    // The text is kept as given and parsed into parts. For example, "4!A:$|h" gives at least 4
    // digits, radix 10, prefix "$" and suffix "h", so offset 255 reads "$0255h".
    offsetFormat_ = format;
    OffsetFormatParts parts;
    QString rest = format;
    const qsizetype bang = rest.indexOf(QLatin1Char('!'));
    if (bang >= 0) {
        const QString digits = rest.left(bang);
        rest = rest.mid(bang + 1);
        bool ok = false;
        const int n = digits.toInt(&ok, 10);
        // Digits that do not read as a decimal number, such as "-" or nothing, switch on padding
        // to the largest offset.
        parts.autoDigits = !ok;
        parts.minDigits = ok ? std::clamp(n, 1, 64) : 1;
    } else {
        parts.autoDigits = false;
        parts.minDigits = 1;
    }
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    const QString radixText = colon >= 0 ? rest.left(colon) : rest;
    const QString affixes = colon >= 0 ? rest.mid(colon + 1) : QString();
    bool ok = false;
    // The radix text is read in base 16; values outside 2..16 fall back to 16.
    const int radix = radixText.toInt(&ok, 16);
    parts.radix = (ok && radix >= 2 && radix <= 16) ? radix : 16;
    const qsizetype bar = affixes.indexOf(QLatin1Char('|'));
    parts.prefix = bar >= 0 ? affixes.left(bar) : affixes;
    parts.suffix = bar >= 0 ? affixes.mid(bar + 1) : QString();
    offsetParts_ = parts;
    updateLayout();
}

bool TMPHexEditor::InsertMode() const { return model_.insertMode(); }

void TMPHexEditor::setInsertMode(bool on)
{
    model_.setInsertMode(on);
    viewport()->update();
}

bool TMPHexEditor::ShowRuler() const { return showRuler_; }

void TMPHexEditor::setShowRuler(bool on)
{
    showRuler_ = on;
    updateLayout();
}

bool TMPHexEditor::FocusFrame() const { return focusFrame_; }

void TMPHexEditor::setFocusFrame(bool on)
{
    focusFrame_ = on;
    viewport()->update();
}

bool TMPHexEditor::DrawGridLines() const { return drawGridLines_; }

void TMPHexEditor::setDrawGridLines(bool on)
{
    drawGridLines_ = on;
    viewport()->update();
}

TMPHexEditorColors& TMPHexEditor::Colors()
{
    // Callers may change entries through the reference; repaint to show them.
    viewport()->update();
    return colors_;
}

const TMPHexEditorColors& TMPHexEditor::Colors() const { return colors_; }

void TMPHexEditor::setColors(const TMPHexEditorColors& colors)
{
    colors_ = colors;
    viewport()->update();
}

// ---- data ----

void TMPHexEditor::setDataSize(qint64 n)
{
    // A new size can change the width of the offset column, hence the full layout.
    model_.resize(n);
    updateLayout();
    ensureCaretVisible();
    accessibleChanged();
}

qint64 TMPHexEditor::DataSize() const { return model_.size(); }

quint8 TMPHexEditor::ByteAt(qint64 i) const { return model_.at(i); }

void TMPHexEditor::SetByte(qint64 i, quint8 v)
{
    // The model throws before anything is repainted or notified.
    model_.setByte(i, v);
    viewport()->update();
    scheduleNotify();
    accessibleChanged();
}

void TMPHexEditor::SetBytes(qint64 index, const quint8* src, qint64 count)
{
    model_.setBytes(index, src, count);
    // An empty range is checked by the model and then causes no repaint or notification.
    if (count == 0)
        return;
    viewport()->update();
    scheduleNotify();
    accessibleChanged();
}

void TMPHexEditor::GetBytes(qint64 index, quint8* dst, qint64 count) const
{
    model_.getBytes(index, dst, count);
}

QByteArray TMPHexEditor::Data() const
{
    const std::span<const std::uint8_t> b = model_.bytes();
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

qint64 TMPHexEditor::SelStart() const { return model_.selStart(); }
qint64 TMPHexEditor::SelEnd() const { return model_.selEnd(); }
qint64 TMPHexEditor::SelCount() const { return model_.selCount(); }

void TMPHexEditor::SetCursorPos(qint64 pos) { applied(model_.setCursorPos(pos)); }

void TMPHexEditor::SelectBytes(qint64 start, qint64 end) { applied(model_.selectBytes(start, end)); }

const THexEditModel& TMPHexEditor::Model() const { return model_; }

QString TMPHexEditor::OffsetText(qint64 offset) const
{
    const OffsetFormatParts& f = offsetParts_;
    int digits = f.minDigits;
    if (f.autoDigits) {
        // The largest offset shown is the start of the last line. With 100 bytes at 16 per row
        // that is 96, "60" in hex, so 2 digits.
        const qint64 largest = (LineCount() - 1) * model_.bytesPerRow();
        digits = int(QString::number(largest, f.radix).size());
    }
    // Digits are upper-cased and zero-padded on the left; rightJustified never cuts a longer
    // number.
    return f.prefix + QString::number(offset, f.radix).toUpper().rightJustified(digits, QLatin1Char('0'))
        + f.suffix;
}

// One line more than the full lines hold, for the cursor after the last byte.
qint64 TMPHexEditor::LineCount() const { return model_.lineCount(); }

bool TMPHexEditor::IsChanged(qint64 i) const { return model_.isChanged(i); }

QList<qint64> TMPHexEditor::ChangedBytes() const
{
    QList<qint64> out;
    for (const std::int64_t i : model_.changedBytes())
        out.append(qint64(i));
    return out;
}

bool TMPHexEditor::CharPaneActive() const { return model_.charPane(); }

QChar TMPHexEditor::ByteGlyph(quint8 b) { return QChar(THexEditModel::glyphOf(b)); }

QRect TMPHexEditor::ByteRect(qint64 index, bool charPane) const
{
    const int bpr = model_.bytesPerRow();
    const qint64 line = index / bpr;
    const int col = int(index % bpr);
    // In viewport coordinates: a line scrolled above the view gives a negative y.
    const int y = rulerH_ + int(line - verticalScrollBar()->value()) * lineH_;
    const int x = (charPane ? charX(col) : byteX(col)) - horizontalScrollBar()->value();
    return QRect(x, y, charPane ? cw_ : 2 * cw_, lineH_);
}

// ---- geometry ----

// Every position on screen comes from here: the character cell of the font.
void TMPHexEditor::updateLayout()
{
    const QFontMetrics fm(font());
    // The cell is the widest hex digit's advance, at least 1 pixel.
    cw_ = 1;
    for (const char* d = kHexDigits; *d; ++d)
        cw_ = std::max(cw_, fm.horizontalAdvance(QLatin1Char(*d)));
    // Whole runs of text are drawn at once only when every glyph takes one cell.
    const QString probe = QStringLiteral("0W.i @AF~\u00C4\u20AC");
    // Uniform only when the font claims fixed pitch, the probe's total advance is its length in
    // cells, and its last character alone takes exactly one cell.
    uniformAdvance_ = QFontInfo(font()).fixedPitch() && fm.horizontalAdvance(probe) == probe.size() * cw_
        && fm.horizontalAdvance(QChar(0x20AC)) == cw_;
    // Two pixels more than the font height; the extra pixel in ascent_ puts one of them above the
    // text.
    lineH_ = fm.height() + 2;
    pad_ = cw_ / 4;   // hex cell backgrounds reach a little into the gaps
    ascent_ = fm.ascent() + 1;

    const int bytesPerRow = model_.bytesPerRow();
    // The offset column is as wide as the largest offset's text plus two cells, with the text
    // drawn one cell in.
    offsetChars_ = int(OffsetText((LineCount() - 1) * bytesPerRow).size());
    offsetW_ = (offsetChars_ + 2) * cw_;
    hexX_ = offsetW_ + cw_;
    // Each byte takes two cells, with one cell between column groups. For example, 16 bytes in
    // groups of 4 give 4 groups and 35 cells.
    const int groups = (bytesPerRow + bytesPerColumn_ - 1) / bytesPerColumn_;
    hexW_ = (2 * bytesPerRow + groups - 1) * cw_;
    // A two-cell gap separates the panes, and one cell of margin ends the content.
    charPaneX_ = hexX_ + hexW_ + 2 * cw_;
    contentW_ = charPaneX_ + bytesPerRow * cw_ + cw_;
    // The ruler is one line plus a one-pixel separator, or nothing when hidden.
    rulerH_ = showRuler_ ? lineH_ + 1 : 0;
    updateScrollBars();
    viewport()->update();
}

// Each byte's character is drawn on its own inside its cell, whatever the
// font does with it: a glyph wider than the cell is narrowed, one that sits
// outside it (a mark, an overhang) is moved in, and a character that comes
// out with no ink at all shows as ".". So no byte can push, cover or hide
// its neighbours.
void TMPHexEditor::buildCellGlyphs()
{
    QFont f = font();
    // A character the font lacks comes from another font rather than as a box.
    f.setStyleStrategy(QFont::StyleStrategy(f.styleStrategy() & ~QFont::NoFontMerging));
    // Rebuilt only when the font or the cell metrics change, since measuring 256 layouts each
    // paint would be costly.
    const QString key = f.key() + QStringLiteral("/%1/%2/%3").arg(cw_).arg(lineH_).arg(ascent_);
    if (key == cellGlyphsKey_)
        return;
    cellGlyphsKey_ = key;
    const QRectF cell(0, 0, cw_, lineH_);
    for (int b = 0; b < 256; ++b) {
        CellGlyph& g = cellGlyphs_[size_t(b)];
        const QChar ch = ByteGlyph(quint8(b));
        QRectF ink;
        g.runs = layOut(f, QString(ch), ascent_, ink);
        // A character that draws nothing is replaced by '.', except a space, which keeps its empty
        // cell.
        if (ink.isEmpty() && !ch.isSpace())
            g.runs = layOut(f, QStringLiteral("."), ascent_, ink);
        g.fit = QTransform();
        // Glyphs already inside the cell keep the identity transform.
        if (ink.isEmpty() || cell.contains(ink))
            continue;
        // Shrink to one pixel less than the cell, so that smoothing stays inside.
        qreal sx = 1, sy = 1;
        // Too tall: both axes shrink alike. Too wide after that: only x shrinks further. For
        // example, with cw_ 9 and ink 12 wide, sx becomes 8/12 and sy stays 1.
        if (ink.height() > lineH_ - 1)
            sx = sy = (lineH_ - 1) / ink.height();
        if (ink.width() * sx > cw_ - 1)
            sx = (cw_ - 1) / ink.width();
        // The shift centres the glyph only along an axis where its ink crosses the cell's edge;
        // otherwise that axis keeps its position.
        const qreal dx = ink.left() < 0 || ink.right() > cw_ ? (cw_ - ink.width() * sx) / 2 - ink.left() * sx : 0;
        const qreal dy = ink.top() < 0 || ink.bottom() > lineH_ ? (lineH_ - ink.height() * sy) / 2 - ink.top() * sy : 0;
        g.fit = QTransform(sx, 0, 0, sy, dx, dy);
    }
}

// Clipped to the cell as well, for the smoothing of glyphs that touch its edges.
void TMPHexEditor::drawCellGlyph(QPainter& p, int x, int y, quint8 b)
{
    const CellGlyph& g = cellGlyphs_[b];
    // A space has no runs and draws nothing.
    if (g.runs.isEmpty())
        return;
    p.setClipRect(QRect(x, y, cw_, lineH_));
    // The fit transform works in cell coordinates, then moves to the cell's corner.
    p.setTransform(g.fit * QTransform::fromTranslate(x, y));
    for (const QGlyphRun& run : g.runs)
        p.drawGlyphRun(QPointF(0, 0), run);
    // Reset, so later drawing on the same painter is neither moved nor clipped.
    p.resetTransform();
    p.setClipping(false);
}

int TMPHexEditor::byteX(int col) const
{
    // Two cells per earlier byte plus one per completed group. For example, with groups of 4,
    // column 5 is 11 cells after hexX_.
    return hexX_ + (2 * col + col / bytesPerColumn_) * cw_;
}

int TMPHexEditor::charX(int col) const { return charPaneX_ + col * cw_; }

int TMPHexEditor::visibleLines() const
{
    // At least one line, even in a viewport shorter than the ruler and one line.
    return std::max(1, (viewport()->height() - rulerH_) / lineH_);
}

void TMPHexEditor::updateScrollBars()
{
    const int vis = visibleLines();
    // The top line can go no further than where the last line sits at the bottom; the line index
    // is capped to the int range of the scroll bar.
    const qint64 maxFirst = std::max<qint64>(0, LineCount() - vis);
    verticalScrollBar()->setRange(0, int(std::min<qint64>(maxFirst, INT_MAX)));
    verticalScrollBar()->setPageStep(vis);
    horizontalScrollBar()->setRange(0, std::max(0, contentW_ - viewport()->width()));
    horizontalScrollBar()->setPageStep(std::max(1, viewport()->width()));
    horizontalScrollBar()->setSingleStep(cw_);
}

void TMPHexEditor::ensureCaretVisible()
{
    const qint64 caret = model_.caret();
    const int bpr = model_.bytesPerRow();
    const bool charPane = model_.charPane();
    const qint64 line = caret / bpr;
    const int vis = visibleLines();
    QScrollBar* vb = verticalScrollBar();
    // Scrolls only as far as needed, so the caret line lands at the top or bottom edge.
    if (line < vb->value())
        vb->setValue(int(line));
    else if (line >= qint64(vb->value()) + vis)
        vb->setValue(int(line - vis + 1));

    const int col = int(caret % bpr);
    const int left = charPane ? charX(col) : byteX(col);
    const int right = left + (charPane ? cw_ : 2 * cw_);
    QScrollBar* hb = horizontalScrollBar();
    // A one-cell margin is kept on whichever side the caret's cell would leave the view.
    if (left - cw_ < hb->value())
        hb->setValue(left - cw_);
    else if (right + cw_ > hb->value() + viewport()->width())
        hb->setValue(right + cw_ - viewport()->width());
}

qint64 TMPHexEditor::HitTest(QPoint pos, bool* charPane) const
{
    const int bytesPerRow = model_.bytesPerRow();
    const int x = pos.x() + horizontalScrollBar()->value();
    const int dy = pos.y() - rulerH_;
    // Division that rounds down for points above the lines, such as the ruler: dy -1 gives line
    // -1, and dy -lineH_-1 gives -2. The clamp below then takes them to the first line.
    const qint64 rel = dy >= 0 ? dy / lineH_ : -1 - (-dy - 1) / lineH_;
    const qint64 line = std::clamp<qint64>(verticalScrollBar()->value() + rel, 0, LineCount() - 1);

    // The panes meet in the middle of the space between them.
    const bool inChars = x >= charPaneX_ - cw_;
    int col = 0;
    if (inChars) {
        // A point in the half cell before the character pane falls on column 0.
        col = x > charPaneX_ ? (x - charPaneX_) / cw_ : 0;
    } else if (x > hexX_) {
        // A group's width includes its separating cell; a point in that gap falls on the group's
        // last byte. For example, with groups of 4 and cw_ 10, dx 85 gives byte 3.
        const int groupW = (2 * bytesPerColumn_ + 1) * cw_;
        const int dx = x - hexX_;
        col = (dx / groupW) * bytesPerColumn_ + std::min((dx % groupW) / (2 * cw_), bytesPerColumn_ - 1);
    }
    col = std::min(col, bytesPerRow - 1);
    if (charPane)
        *charPane = inChars;
    // Points past the data's end give size(), the position after the last byte.
    return std::min(line * bytesPerRow + col, DataSize());
}

// ---- cursor, editing, notification ----

// Once per turn of the event loop, like OnSelectionChanged: a reader hears
// a newly shown variable as one change, not as emptied, zeroed and filled.
void TMPHexEditor::accessibleChanged()
{
    // Nothing is queued when no assistive client is listening.
    if (accessiblePending_ || !QAccessible::isActive())
        return;
    accessiblePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            accessiblePending_ = false;
            TMPHexEditorAccessible::notify(this);
        },
        Qt::QueuedConnection);
}

void TMPHexEditor::scheduleNotify()
{
    // Queued and coalesced: the handler sees the state after the whole burst.
    if (notifyPending_)
        return;
    notifyPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The flag is cleared before emitting, so a handler that edits again queues a fresh
            // notification.
            notifyPending_ = false;
            emit OnSelectionChanged(this);
        },
        Qt::QueuedConnection);
}

void TMPHexEditor::applied(THexEditResult r)
{
    switch (r) {
    case THexEditResult::Nothing:
        return;
    case THexEditResult::CaretKept:
    case THexEditResult::CaretMoved:
        ensureCaretVisible();
        viewport()->update();
        // Setting the caret where it was only repaints. A real move notifies only when there are
        // bytes.
        if (r == THexEditResult::CaretMoved && DataSize() > 0)
            scheduleNotify();
        accessibleChanged();
        return;
    case THexEditResult::PaneSwitched:
        ensureCaretVisible();
        viewport()->update();
        accessibleChanged();
        return;
    case THexEditResult::ModeSwitched:
        // A mode switch changes only how the caret is drawn.
        viewport()->update();
        return;
    case THexEditResult::DataEdited:
        dataEdited();
        return;
    }
}

void TMPHexEditor::dataEdited()
{
    const int oldChars = offsetChars_;
    // The full layout runs only when the offset column changes width. For example, at 16 per row
    // with padding to the largest offset, growing from 4095 to 4096 bytes takes the last offset
    // from "FF0" to "1000".
    if (int(OffsetText((LineCount() - 1) * model_.bytesPerRow()).size()) != oldChars)
        updateLayout();
    else
        updateScrollBars();
    ensureCaretVisible();
    viewport()->update();
    scheduleNotify();
    accessibleChanged();
}

// ---- events ----

bool TMPHexEditor::event(QEvent* e)
{
    // Tab switches panes here instead of moving the focus on; Ctrl+Tab is
    // then the way out, as in Qt's own text editors.
    if (e->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(e);
        const Qt::KeyboardModifiers mods = ke->modifiers();
        // Alt+Tab is left alone for the system and the base class.
        if ((ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab)
            && !(mods & Qt::AltModifier)) {
            if (mods & Qt::ControlModifier) {
                const bool back = ke->key() == Qt::Key_Backtab || (mods & Qt::ShiftModifier);
                // Ctrl+Tab moves the focus on, and Ctrl+Shift+Tab or Ctrl+Backtab moves it back.
                focusNextPrevChild(!back);
            } else {
                keyPressEvent(ke);
            }
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TMPHexEditor::changeEvent(QEvent* e)
{
    // A new font needs new cells; the glyph cache notices through its key on the next paint.
    if (e->type() == QEvent::FontChange)
        updateLayout();
    else if (e->type() == QEvent::PaletteChange)
        viewport()->update();
    QAbstractScrollArea::changeEvent(e);
}

void TMPHexEditor::showEvent(QShowEvent* e)
{
    QAbstractScrollArea::showEvent(e);
    // The first notification reports the empty view once the window is up.
    if (!shownOnce_) {
        shownOnce_ = true;
        scheduleNotify();
    }
}

void TMPHexEditor::resizeEvent(QResizeEvent* e)
{
    // The number of visible lines changes the vertical range and page step.
    QAbstractScrollArea::resizeEvent(e);
    updateScrollBars();
}

// Painting reads the scroll values itself, so a repaint is all scrolling needs.
void TMPHexEditor::scrollContentsBy(int, int) { viewport()->update(); }

void TMPHexEditor::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    // The cursor's colours depend on focus.
    viewport()->update();
}

void TMPHexEditor::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    viewport()->update();
}

namespace {

std::optional<THexKey> modelKey(int key)
{
    switch (key) {
    case Qt::Key_Left: return THexKey::Left;
    case Qt::Key_Right: return THexKey::Right;
    case Qt::Key_Up: return THexKey::Up;
    case Qt::Key_Down: return THexKey::Down;
    case Qt::Key_Home: return THexKey::Home;
    case Qt::Key_End: return THexKey::End;
    case Qt::Key_PageUp: return THexKey::PageUp;
    case Qt::Key_PageDown: return THexKey::PageDown;
    case Qt::Key_Tab:
    // Backtab (Shift+Tab) also switches panes.
    case Qt::Key_Backtab: return THexKey::Tab;
    case Qt::Key_Insert: return THexKey::Insert;
    case Qt::Key_Delete: return THexKey::Delete;
    case Qt::Key_Backspace: return THexKey::Backspace;
    default: return std::nullopt;
    }
}

} // namespace

void TMPHexEditor::keyPressEvent(QKeyEvent* e)
{
    if (const std::optional<THexKey> key = modelKey(e->key())) {
        const THexKeyMods mods{bool(e->modifiers() & Qt::ShiftModifier), bool(e->modifiers() & Qt::ControlModifier)};
        const int page = visibleLines();
        // The view scrolls by the page as well as the caret moving by it.
        if (*key == THexKey::PageUp || *key == THexKey::PageDown)
            verticalScrollBar()->setValue(verticalScrollBar()->value() + (*key == THexKey::PageUp ? -page : page));
        applied(model_.pressKey(*key, mods, page));
        return;
    }

    const QString text = e->text();
    // Keys with Ctrl, Alt or Meta are left to the base class, so shortcuts are not typed as bytes.
    if (text.isEmpty() || (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    bool used = false;
    // Each character of the text is typed in turn; notifications queued by each one merge into
    // one.
    for (const QChar ch : text) {
        const THexEditResult r = model_.typeChar(ch.unicode());
        if (r != THexEditResult::Nothing) {
            applied(r);
            used = true;
        }
    }
    if (!used)
        QAbstractScrollArea::keyPressEvent(e);
}

void TMPHexEditor::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        // Ignored, so other buttons reach the parent.
        e->ignore();
        return;
    }
    bool charPane = false;
    const qint64 index = HitTest(e->position().toPoint(), &charPane);
    applied(model_.pressAt(index, charPane, e->modifiers() & Qt::ShiftModifier));
}

void TMPHexEditor::mouseMoveEvent(QMouseEvent* e)
{
    if (!model_.dragging())
        return;
    const QPoint pos = e->position().toPoint();
    QScrollBar* vb = verticalScrollBar();
    // Dragging above the lines or below the viewport scrolls one line per move event, so a
    // selection can reach beyond the view.
    if (pos.y() < rulerH_)
        vb->setValue(vb->value() - 1);
    else if (pos.y() >= viewport()->height())
        vb->setValue(vb->value() + 1);
    applied(model_.dragTo(HitTest(pos)));
}

void TMPHexEditor::mouseReleaseEvent(QMouseEvent* e)
{
    // Only the left button ends a drag, matching the press that started it.
    if (e->button() == Qt::LeftButton)
        model_.release();
}

// ---- painting ----

void TMPHexEditor::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
    p.setFont(font());
    const QRect vr = viewport()->rect();
    const int xo = -horizontalScrollBar()->value();
    const qint64 first = verticalScrollBar()->value();
    const qint64 size = DataSize();
    const int bpr = model_.bytesPerRow();
    const int bpc = bytesPerColumn_;
    const std::span<const std::uint8_t> data = model_.bytes();
    const qint64 caret = model_.caret();
    const bool charPane = model_.charPane();
    const bool lowNibble = model_.lowNibble();
    const QColor text = palette().color(QPalette::Text);
    const QColor selBg = palette().color(QPalette::Highlight);
    const QColor selFg = palette().color(QPalette::HighlightedText);
    const qint64 lo = model_.selLow();
    const qint64 hi = model_.selHigh();
    const qint64 caretLine = caret / bpr;
    const int caretCol = int(caret % bpr);
    // The hex pane's width in cells, which is also the length of each colour's run string.
    const int hexChars = hexW_ / cw_;

    // The glyph cache must be current before the first character is drawn.
    buildCellGlyphs();
    p.fillRect(vr, colors_.Background);
    // The focused pane's whole column gets its own background, reaching half a cell past each
    // side.
    const QRect activeField = charPane ? QRect(xo + charPaneX_ - cw_ / 2, rulerH_, (bpr + 1) * cw_, vr.height())
                                        : QRect(xo + hexX_ - cw_ / 2, rulerH_, hexW_ + cw_, vr.height());
    p.fillRect(activeField, colors_.ActiveFieldBackground);
    p.fillRect(QRect(xo, 0, offsetW_, vr.height()), colors_.OffsetBackground);

    // Uniform fonts draw a whole run at once. Otherwise each character is placed on its own cell
    // and the spaces, which hold other runs' places, are skipped.
    auto drawRun = [&](int x, int baseline, const QString& s) {
        if (uniformAdvance_) {
            p.drawText(x, baseline, s);
            return;
        }
        for (qsizetype k = 0; k < s.size(); ++k)
            if (s[k] != QLatin1Char(' '))
                p.drawText(x + int(k) * cw_, baseline, QString(s[k]));
    };

    // Hex digits are gathered per colour into runs on the character grid, one
    // drawText each; characters are drawn cell by cell.
    enum { Odd, Even, Changed, Selected, Runs };
    QString hexRun[Runs];
    const QColor hexPen[Runs] = {colors_.OddColumn, colors_.EvenColumn, colors_.ChangedText, selFg};
    const QColor charPen[Runs] = {text, text, colors_.ChangedText, selFg};

    const qint64 lines = LineCount();
    // Stops at the last line or at the bottom of the viewport.
    for (int k = 0;; ++k) {
        const qint64 line = first + k;
        const int y = rulerH_ + k * lineH_;
        if (line >= lines || y >= vr.height())
            break;
        const qint64 start = line * bpr;
        // Bytes on this line; 0 on the extra last line when the size is a multiple of the row
        // width.
        const int n = int(std::clamp<qint64>(size - start, 0, bpr));
        const int baseline = y + ascent_;

        const bool current = line == caretLine;
        if (current)
            p.fillRect(QRect(xo, y, offsetW_, lineH_), colors_.CurrentOffsetBackground);
        p.setPen(current ? colors_.CurrentOffset : colors_.Offset);
        p.drawText(xo + cw_, baseline, OffsetText(start));

        for (int r = 0; r < Runs; ++r)
            hexRun[r].fill(QLatin1Char(' '), hexChars);
        bool used[Runs] = {};
        for (int col = 0; col < n; ++col) {
            const qint64 i = start + col;
            const quint8 b = data[size_t(i)];
            const bool sel = i >= lo && i < hi;
            // A selected byte is drawn as selected, even when it is changed.
            const bool chg = !sel && IsChanged(i);
            const int hx = xo + byteX(col);
            const int cx = xo + charX(col);
            if (sel) {
                // Bridge the gap to the next selected byte so the selection reads as one block.
                const bool bridge = col + 1 < n && i + 1 < hi;
                // A selected byte fills up to the next byte's start, gap included, and the last
                // selected byte on a line extends by pad_. The first byte of a line or of the
                // selection also reaches pad_ to the left.
                const int w = bridge ? byteX(col + 1) - byteX(col) : 2 * cw_ + pad_;
                const bool joined = col > 0 && i > lo;
                p.fillRect(QRect(joined ? hx : hx - pad_, y, joined ? w : w + pad_, lineH_), selBg);
                p.fillRect(QRect(cx, y, cw_, lineH_), selBg);
            } else if (chg) {
                // A changed byte's background reaches pad_ into the gaps on both sides.
                p.fillRect(QRect(hx - pad_, y, 2 * cw_ + 2 * pad_, lineH_), colors_.ChangedBackground);
                p.fillRect(QRect(cx, y, cw_, lineH_), colors_.ChangedBackground);
            }
            // For example, with groups of 4, columns 0..3 use Odd and 4..7 use Even.
            const int run = sel ? Selected : chg ? Changed : ((col / bpc) % 2 == 0 ? Odd : Even);
            // The same cell count that byteX adds, so each digit pair sits on the grid.
            const int pos = 2 * col + col / bpc;
            hexRun[run][pos] = QLatin1Char(kHexDigits[b >> 4]);
            hexRun[run][pos + 1] = QLatin1Char(kHexDigits[b & 0xF]);
            used[run] = true;
            p.setPen(charPen[run]);
            drawCellGlyph(p, cx, y, b);
        }
        for (int r = 0; r < Runs; ++r) {
            if (!used[r])
                continue;
            p.setPen(hexPen[r]);
            drawRun(xo + hexX_, baseline, hexRun[r]);
        }

        if (drawGridLines_) {
            p.setPen(colors_.Grid);
            // A horizontal line under each row, and vertical lines centred in the gaps between
            // groups.
            p.drawLine(xo + hexX_ - cw_ / 2, y + lineH_ - 1, xo + contentW_ - cw_ / 2, y + lineH_ - 1);
            for (int col = bpc; col < bpr; col += bpc) {
                const int gx = xo + byteX(col) - cw_ / 2 - 1;
                p.drawLine(gx, y, gx, y + lineH_ - 1);
            }
        }
    }

    if (showRuler_) {
        p.fillRect(QRect(0, 0, vr.width(), rulerH_ - 1), colors_.OffsetBackground);
        const int baseline = ascent_;
        for (int col = 0; col < bpr; ++col) {
            const bool current = col == caretCol;
            const QRect hexCell(xo + byteX(col) - pad_, 0, 2 * cw_ + 2 * pad_, rulerH_ - 1);
            const QRect charCell(xo + charX(col), 0, cw_, rulerH_ - 1);
            if (current) {
                p.fillRect(hexCell, colors_.CurrentOffsetBackground);
                p.fillRect(charCell, colors_.CurrentOffsetBackground);
            }
            p.setPen(current ? colors_.CurrentOffset : colors_.Offset);
            // Column labels show the column's low two hex digits over the hex pane and the lowest
            // digit over the character pane.
            const QChar label[2] = {QLatin1Char(kHexDigits[(col >> 4) & 0xF]), QLatin1Char(kHexDigits[col & 0xF])};
            p.drawText(hexCell.x() + pad_, baseline, QString(label, 2));
            p.drawText(charCell.x(), baseline, QString(QLatin1Char(kHexDigits[col & 0xF])));
        }
        p.fillRect(QRect(0, rulerH_ - 1, vr.width(), 1), colors_.CurrentOffsetBackground);
    }
    // Edge of the offset column.
    p.fillRect(QRect(xo + offsetW_ - 1, 0, 1, vr.height()), colors_.CurrentOffsetBackground);

    // Cursor.
    if (caretLine < first || caretLine - first > (vr.height() - rulerH_) / lineH_)
        return;
    const int y = rulerH_ + int(caretLine - first) * lineH_;
    const QRect hexCell(xo + byteX(caretCol) - pad_, y, 2 * cw_ + 2 * pad_, lineH_);
    const QRect charCell(xo + charX(caretCol), y, cw_, lineH_);
    const QRect active = charPane ? charCell : hexCell;
    const QRect other = charPane ? hexCell : charCell;
    const bool focused = hasFocus();
    const QColor caretColor = focused ? text : palette().color(QPalette::Mid);

    // With focusFrame_ the other pane's cell gets a frame; otherwise the active pane's cell is
    // framed in the cursor frame colours.
    if (focusFrame_) {
        p.setPen(caretColor);
        p.setBrush(Qt::NoBrush);
        p.drawRect(other.adjusted(0, 0, -1, -1));
    } else {
        p.setPen(focused ? colors_.CursorFrame : colors_.NonFocusCursorFrame);
        p.setBrush(Qt::NoBrush);
        p.drawRect(active.adjusted(0, 0, -1, -1));
    }

    // The cell the caret stands at: one nibble in the hex pane, one character in the other.
    const QRect cell = charPane ? charCell : QRect(hexCell.x() + pad_ + (lowNibble ? cw_ : 0), y, cw_, lineH_);
    // Insert mode, or a caret after the last byte, shows a 2-pixel bar at the cell's left edge.
    if (model_.insertMode() || caret >= size) {
        p.fillRect(QRect(cell.x() - 1, y + 1, 2, lineH_ - 2), caretColor);
    } else if (focused) {
        // A block over the character about to be replaced, the character in reverse.
        p.fillRect(cell, caretColor);
        // Overwrite with focus: a block over the digit or character about to be replaced, which is
        // drawn in the background colour.
        const quint8 b = data[size_t(caret)];
        p.setPen(colors_.Background);
        if (charPane)
            drawCellGlyph(p, cell.x(), y, b);
        else
            p.drawText(cell.x(), y + ascent_, QString(QLatin1Char(kHexDigits[lowNibble ? (b & 0xF) : (b >> 4)])));
    } else {
        // Without focus, overwrite mode shows only an outline of the cell.
        p.setPen(caretColor);
        p.drawRect(cell.adjusted(0, 0, -1, -1));
    }
}
