// A hex view and editor for one run of bytes. Knows nothing of backups.
// The bytes and the editing rules live in THexEditModel; this widget paints
// the model and turns Qt's events into its operations.
#pragma once

#include "HexEditModel.h"

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QRect>
#include <QString>
#include <QTransform>
#include <QtGlobal>

#include <array>

class QPainter;

enum TMPHexEditorTranslation { tkAsIs };

struct TMPHexEditorColors {
    QColor Background;
    QColor ActiveFieldBackground;
    QColor ChangedBackground;
    QColor ChangedText;
    QColor OddColumn;
    QColor EvenColumn;
    QColor Offset;
    QColor OffsetBackground;
    QColor CurrentOffset;
    QColor CurrentOffsetBackground;
    QColor CursorFrame;
    QColor NonFocusCursorFrame;
    QColor Grid;
};

class TMPHexEditor : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TMPHexEditor(QWidget* parent = nullptr);
    ~TMPHexEditor() override;

    // Settings.
    int BytesPerRow() const;
    void setBytesPerRow(int n);
    int BytesPerColumn() const;
    void setBytesPerColumn(int n);
    TMPHexEditorTranslation Translation() const;
    void setTranslation(TMPHexEditorTranslation t);
    QString OffsetFormat() const;
    void setOffsetFormat(const QString& format);
    bool InsertMode() const;
    void setInsertMode(bool on);
    bool ShowRuler() const;
    void setShowRuler(bool on);
    bool FocusFrame() const;
    void setFocusFrame(bool on);
    bool DrawGridLines() const;
    void setDrawGridLines(bool on);
    TMPHexEditorColors& Colors();
    const TMPHexEditorColors& Colors() const;
    void setColors(const TMPHexEditorColors& colors);

    // Operations the program calls.
    void setDataSize(qint64 n);          // keeps the first bytes, new ones 0; no notification by itself
    qint64 DataSize() const;
    quint8 ByteAt(qint64 i) const;       // 0 <= i < DataSize()
    void SetByte(qint64 i, quint8 v);    // does not mark the byte as changed; notifies
    qint64 SelStart() const;
    qint64 SelEnd() const;
    qint64 SelCount() const;

    // Bulk copies, so a whole variable moves in or out without a call per byte.
    // SetBytes behaves like SetByte for each byte (no changed marks, one notification);
    // both throw std::out_of_range unless 0 <= index and index + count <= DataSize().
    void SetBytes(qint64 index, const quint8* src, qint64 count);
    void GetBytes(qint64 index, quint8* dst, qint64 count) const;
    QByteArray Data() const;

    // Cursor and selection as the user would set them; both notify like a cursor move.
    void SetCursorPos(qint64 pos);                 // no selection; clamped to 0..DataSize()
    void SelectBytes(qint64 start, qint64 end);    // inclusive; start > end selects backwards

    // Read-only helpers for the window, the render tool and tests.
    static TMPHexEditorColors DefaultColors();
    static QFont DefaultFont();
    QString OffsetText(qint64 offset) const;       // the offset column's text for a line at offset
    qint64 LineCount() const;                      // data lines, including the cursor's line after the end
    bool IsChanged(qint64 i) const;                // drawn in the changed colours
    QList<qint64> ChangedBytes() const;
    bool CharPaneActive() const;
    QRect ByteRect(qint64 index, bool charPane) const;   // viewport coordinates of a byte's cell
    static QChar ByteGlyph(quint8 b);                    // the character pane's character for a byte
    // The byte a viewport point falls on (DataSize() after the last byte), and its pane.
    qint64 HitTest(QPoint pos, bool* charPane = nullptr) const;
    const THexEditModel& Model() const;            // read-only: edits go through the widget

signals:
    // Raised from the event loop after a change; several changes give one.
    void OnSelectionChanged(TMPHexEditor* Sender);

protected:
    bool event(QEvent* e) override;
    void changeEvent(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct OffsetFormatParts {
        bool autoDigits = true;
        int minDigits = 1;
        int radix = 16;
        QString prefix;
        QString suffix;
    };
    // A byte's character laid out on its own and fitted into one cell, with
    // the cell's top left corner as origin.
    struct CellGlyph {
        QList<QGlyphRun> runs;
        QTransform fit;                             // identity unless it had to be moved or shrunk
    };

    void updateLayout();
    void buildCellGlyphs();
    void drawCellGlyph(QPainter& p, int x, int y, quint8 b);
    void updateScrollBars();
    int visibleLines() const;
    int byteX(int col) const;                       // hex pane, content coordinates
    int charX(int col) const;
    void ensureCaretVisible();
    void applied(THexEditResult r);                 // redraws and reports what a model operation did
    void dataEdited();
    void scheduleNotify();
    void accessibleChanged();                       // tells a listening screen reader

    THexEditModel model_;
    int bytesPerColumn_ = 1;
    TMPHexEditorTranslation translation_ = tkAsIs;
    QString offsetFormat_;
    OffsetFormatParts offsetParts_;
    bool showRuler_ = true;
    bool focusFrame_ = true;
    bool drawGridLines_ = false;
    TMPHexEditorColors colors_;

    bool notifyPending_ = false;
    bool accessiblePending_ = false;
    bool shownOnce_ = false;

    // Geometry, all derived from the font in updateLayout().
    int cw_ = 9;                                    // one character cell
    int pad_ = 2;
    int lineH_ = 18;
    int ascent_ = 14;
    bool uniformAdvance_ = true;
    int offsetChars_ = 1;
    int offsetW_ = 0;
    int hexX_ = 0;
    int hexW_ = 0;
    int charPaneX_ = 0;
    int contentW_ = 0;
    int rulerH_ = 0;

    std::array<CellGlyph, 256> cellGlyphs_;
    QString cellGlyphsKey_;                         // the font and cell they were made for
};
