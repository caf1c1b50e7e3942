// A hex view and editor for one run of bytes. Knows nothing of backups.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QString>
#include <QtGlobal>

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

signals:
    // Raised from the event loop after a change; several changes give one.
    void OnSelectionChanged(TMPHexEditor* Sender);
};
