/*
 * Replaces a message box's plain-text label with a widget that wraps the same text both between
 * words and inside words too long for a line. Fit measures what the label must show against the
 * room it has. Only when some unbreakable piece is too wide does it build a TMessageText, put it
 * in the label's grid cell and hide the label. The widget keeps reading text, font, margin, indent
 * and alignment from that hidden label. Each size and paint call rebuilds the line breaks through
 * broken(), which inserts line separators wherever QTextLayout ends a line.
 */
#include "TMessageText.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

// Wider and taller than any message.
constexpr int Unbounded = 1 << 20;

// The text as QTextLayout sees it when a label draws it: one character for
// one, so positions carry over.
QString laidOut(QString text)
{
    // Each character is replaced by exactly one, so an index into the result is the same index
    // into the original text; broken() relies on this when it inserts breaks into the unconverted
    // text.
    for (QChar& c : text) {
        if (c == QLatin1Char('\n'))
            c = QChar::LineSeparator;
        else if (c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    }
    return text;
}

// The flags a label draws its plain text with, without word wrap.
int textFlags(const QLabel& label)
{
    // Alignment is mirrored for right-to-left layouts and the direction is forced from the text
    // itself, so measuring and painting both use the same flags.
    return int(QStyle::visualAlignment(label.layoutDirection(), label.alignment())) | Qt::TextExpandTabs |
           (label.text().isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
}

// A label's indent as it applies it: a negative one means none without a frame.
int effectiveIndent(const QLabel& label)
{
    int m = label.indent();
    // Example: with a frame, indent -1, an 'x' 7 pixels wide and margin 1, the indent used is 7 -
    // 2 = 5; without a frame a negative indent falls through to the max and becomes 0.
    if (m < 0 && label.frameWidth() > 0)
        m = label.fontMetrics().horizontalAdvance(QLatin1Char('x')) - 2 * label.margin();
    return std::max(m, 0);
}

// The width a label has for its text inside its margins and indent.
int labelTextWidth(const QLabel& label)
{
    const Qt::Alignment align = label.alignment();
    // The indent takes width only when the text is pushed to a left or right edge; centred text
    // keeps the full width.
    const int indent = (align & (Qt::AlignLeft | Qt::AlignRight)) ? effectiveIndent(label) : 0;
    return label.contentsRect().width() - 2 * label.margin() - indent;
}

int naturalWidth(const QLabel& label)
{
    // Centring flags are dropped so the text is measured from the corner of the huge box rather
    // than its middle; only the width is used.
    const int flags = textFlags(label) & ~(Qt::AlignVCenter | Qt::AlignHCenter);
    return label.fontMetrics().boundingRect(0, 0, Unbounded, Unbounded, flags, label.text()).width();
}

// The widest piece of the text that word wrapping cannot break.
int widestWord(const QLabel& label)
{
    QTextLayout layout(laidOut(label.text()), label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    qreal widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // With a line width of 0, each line takes just one piece that word wrapping cannot split,
        // so each line's natural width is one such piece and the maximum is the widest.
        line.setLineWidth(0);
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    // Rounded up so a fraction of a pixel never lets a too-wide word compare as fitting.
    return int(std::ceil(widest));
}

} // namespace

TMessageText* TMessageText::Fit(QMessageBox* box)
{
    // The label is found by the object name QMessageBox gives it; a box without one is left alone.
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label)
        return nullptr;
    if (auto* existing = box->findChild<TMessageText*>()) {
        // Shown again, perhaps with another text.
        existing->updateGeometry();
        existing->update();
        return existing;
    }
    const Qt::TextFormat format = label->textFormat();
    // Only a plain main text with no informative text is taken over; for anything else the box
    // stays as it is and null is returned.
    if (format == Qt::RichText || format == Qt::MarkdownText ||
        (format == Qt::AutoText && Qt::mightBeRichText(label->text())) || !box->informativeText().isEmpty())
        return nullptr;
    const int available = labelTextWidth(*label);
    // With no room left inside margins and indent there is nothing to compare against.
    if (available <= 0)
        return nullptr;
    // With word wrap on, only the widest unbreakable piece matters; without it, each line of the
    // text as written must fit.
    if ((label->wordWrap() ? widestWord(*label) : naturalWidth(*label)) <= available)
        return nullptr; // the label shows it all: leave the box as it is
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    const int index = grid ? grid->indexOf(label) : -1;
    // The widget takes the label's exact cell and span, so a box whose layout is not a grid
    // holding the label is left unchanged.
    if (index < 0)
        return nullptr;
    int row = 0, column = 0, rowSpan = 1, columnSpan = 1;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);

    // The box's usual width for wrapped text, less what is not text; a word
    // too long for that breaks rather than widening the box past it.
    const QScreen* screen = box->screen();
    // Example: a 1920-pixel screen gives min(960, 500) = 500; if the box is 420 wide and its label
    // has 300 for text, 120 is not text and the text wraps at 380, unless 20 average characters
    // are wider. Without a screen, 1024 is assumed.
    const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
    const int wrappedBoxWidth = std::min(screenWidth / 2, 500);
    const int minimum = 20 * label->fontMetrics().averageCharWidth();
    const int wrapWidth = std::max(wrappedBoxWidth - (box->width() - available), minimum);

    // The hidden label stays in the box as source_ and is read by every later size and paint call.
    auto* text = new TMessageText(label, wrapWidth, box);
    grid->addWidget(text, row, column, rowSpan, columnSpan);
    label->hide();
    text->show();
    // The box sizes itself on a layout request; have it do so before it
    // first appears.
    QEvent request(QEvent::LayoutRequest);
    // Sent at once rather than posted, so the box has already resized itself when Fit returns.
    QCoreApplication::sendEvent(box, &request);
    return text;
}

TMessageText::TMessageText(QLabel* source, int wrapWidth, QWidget* parent)
    : QWidget(parent), source_(source), wrapWidth_(wrapWidth)
{
    setObjectName(QStringLiteral("tavilon_msgbox_text"));
    setFont(source->font());
    setContentsMargins(source->contentsMargins());
    setForegroundRole(source->foregroundRole());
    QSizePolicy policy = source->sizePolicy();
    // Height-for-width makes the grid ask heightForWidth once it knows the width it gives this
    // widget.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int TMessageText::extraWidth() const
{
    const QMargins m = contentsMargins();
    // Mirrors labelTextWidth: margins on both sides plus the indent when the text is pushed to a
    // left or right edge. extraHeight does the same vertically.
    const int indent = (source_->alignment() & (Qt::AlignLeft | Qt::AlignRight)) ? effectiveIndent(*source_) : 0;
    return m.left() + m.right() + 2 * source_->margin() + indent;
}

int TMessageText::extraHeight() const
{
    const QMargins m = contentsMargins();
    const int indent = (source_->alignment() & (Qt::AlignTop | Qt::AlignBottom)) ? effectiveIndent(*source_) : 0;
    return m.top() + m.bottom() + 2 * source_->margin() + indent;
}

QRect TMessageText::textRect(const QRect& contents) const
{
    const int margin = source_->margin();
    QRect r = contents.adjusted(margin, margin, -margin, -margin);
    const int indent = effectiveIndent(*source_);
    // Mirrored by this widget's layout direction, so AlignLeft in a right-to-left box puts the
    // indent on the right.
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), source_->alignment());
    if (align & Qt::AlignLeft)
        r.setLeft(r.left() + indent);
    if (align & Qt::AlignRight)
        r.setRight(r.right() - indent);
    if (align & Qt::AlignTop)
        r.setTop(r.top() + indent);
    if (align & Qt::AlignBottom)
        r.setBottom(r.bottom() - indent);
    return r;
}

QString TMessageText::broken(int textWidth) const
{
    const QString text = source_->text();
    const QString laid = laidOut(text);
    QTextLayout layout(laid, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Each line is laid out at the text width, at least 1, and breaks inside a word when no
        // word boundary fits.
        line.setLineWidth(std::max(textWidth, 1));
        starts << line.textStart();
    }
    layout.endLayout();

    QString out = text;
    // Inserted from the last start backwards so earlier positions stay valid. Example: "abcdefgh"
    // at three characters per line starts lines at 0, 3 and 6, giving "abc", "def", "gh" with
    // separators between. A line starting at 0, or right after a newline, needs none.
    for (auto it = starts.crbegin(); it != starts.crend(); ++it) {
        const int at = *it;
        if (at > 0 && laid.at(at - 1) != QChar::LineSeparator)
            out.insert(at, QChar::LineSeparator);
    }
    return out;
}

QSize TMessageText::sizeForTextWidth(int textWidth) const
{
    const int flags = textFlags(*source_) & ~(Qt::AlignVCenter | Qt::AlignHCenter);
    // The text is measured already broken and without word wrap, so the height counts exactly the
    // lines paintEvent draws.
    const QRect br = fontMetrics().boundingRect(0, 0, std::max(textWidth, 1), Unbounded, flags, broken(textWidth));
    return {br.width() + extraWidth(), br.height() + extraHeight()};
}

QSize TMessageText::sizeHint() const
{
    // Short texts take their natural width; longer ones are capped at the wrap width Fit chose.
    const int width = std::min(naturalWidth(*source_), wrapWidth_) + extraWidth();
    return {width, heightForWidth(width)};
}

QSize TMessageText::minimumSizeHint() const
{
    // Equal to sizeHint, so the layout cannot shrink the widget below that width.
    return sizeHint();
}

bool TMessageText::hasHeightForWidth() const
{
    return true;
}

int TMessageText::heightForWidth(int width) const
{
    return sizeForTextWidth(width - extraWidth()).height();
}

QStringList TMessageText::Lines() const
{
    // Newlines still in the broken text become separators too, so splitting gives one entry per
    // drawn line.
    return laidOut(broken(textRect(contentsRect()).width())).split(QChar::LineSeparator);
}

void TMessageText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    const QRect r = textRect(contentsRect());
    // Drawn with the label's alignment but no word wrap: only the separators from broken() start
    // new lines.
    style()->drawItemText(&painter, r, textFlags(*source_), option.palette, isEnabled(), broken(r.width()),
                          foregroundRole());
}
