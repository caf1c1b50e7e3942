// The text of a message box, wrapped so that nothing is cut off: between
// words where it can be, and inside a word (a long path, say) that is wider
// than a line. The box's own label cannot break inside a word, so a path of a
// few hundred characters ran off the box's edge together with whatever
// followed it.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;
class QMessageBox;

class TMessageText : public QWidget {
    Q_OBJECT
public:
    // Call once `box` has been shown and sized. If its label cannot show the
    // whole text (a word wider than the label), the box shows the text
    // through a TMessageText in the label's place instead, at the width the
    // box uses for wrapped text, and takes the height that needs. The box's
    // text() stays what it was. Returns the widget, or null when the label
    // shows everything or the box is not a plain-text one.
    static TMessageText* Fit(QMessageBox* box);

    // The lines as drawn at the current width.
    QStringList Lines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    TMessageText(QLabel* source, int wrapWidth, QWidget* parent);

    // The text with line separators where lines break at this text width.
    QString broken(int textWidth) const;
    QRect textRect(const QRect& contents) const;
    int extraWidth() const;
    int extraHeight() const;
    QSize sizeForTextWidth(int textWidth) const;

    QLabel* source_;
    int wrapWidth_;
};
