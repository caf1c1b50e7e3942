// The main window: the variable list, the hex view, the status line and the
// command buttons. What each command does is TFormLogic's (src/form); the
// window is its face.
//
//   Button1  "Process"                            read the input file into the list
//   Button2  "..." beside the input file          choose the input file
//   Button3  "Save"                               write the list to the output file
//   Button4  "..." beside the output file         choose the output file
//   Button5  "Save temporary modified variable"   store the hex view's bytes into the selected variable
//   Button6  "Add variable"                       add the block and unit typed (Edit3, Edit4)
#pragma once

#include "FormLogic.h"

#include <string>

#include "VariableTable.h"

#include <QString>
#include <QWidget>

#include <stdexcept>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFileDialog;
class QMimeData;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class TListView;
class TMPHexEditor;

// The working copy: every variable loaded or added since the last load.
extern TVariableTable VariableTable;
// True only while Process empties the list and the hex view; the list's
// selection handler then sizes the view but copies no bytes.
extern bool Resetting;

// Codec.h's HexText as a QString, for the window's labels and list: "0x" and
// at least two upper-case hex digits.
QString HexQString(qint64 value);
// Strict hex: one or more digits 0-9, a-f, A-F and nothing else. Throws
// EConvertError otherwise.
int32_t ParseHex(const QString& text);
// Decimal text written by this program; throws EConvertError if it is not.
int32_t ParseDecimal(const QString& text);

class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The message box for invalid input to "Add variable".
QMessageBox* MakeGrowUpBox();
// The box for a warning the user only reads: a warning icon, OK.
QMessageBox* MakeWarningBox(const QString& text, QWidget* parent = nullptr);

class TForm1 : public QWidget, private TFormFace {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    TMPHexEditor* hexedit;
    TListView* variables;
    QGroupBox* GroupBox1;
    QPushButton* Button1;
    QLineEdit* Edit1;
    QLabel* Label1;
    QPushButton* Button2;
    QGroupBox* GroupBox2;
    QGroupBox* GroupBox3;
    QLineEdit* Edit2;
    QLabel* Label2;
    QPushButton* Button3;
    QPushButton* Button4;
    QPushButton* Button5;
    QProgressBar* probar;
    QLabel* Label3;
    QLineEdit* Edit3;
    QLineEdit* Edit4;
    QPushButton* Button6;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* Label8;
    QLabel* lbloffset;
    QLabel* lblselection;
    QLabel* lbllen;

    void AddItem(QStringView BlockText, QStringView UnitText, int32_t Size, int32_t RecordIndex,
                 int32_t InsertAt);

    // Places a file dialog the way both "..." buttons show theirs: centred
    // horizontally on this window's screen, top at a third of what is left.
    void PlaceDialog(QWidget* dialog) const;

    // The last load's records read so far and its record count, as a screen
    // reader hears the progress bar.
    int32_t RecordsRead() const { return recordsRead_; }
    int32_t RecordCount() const { return recordCount_; }

public slots:
    void Button1Click();
    void Button3Click();
    void Button5Click();
    void Button2Click();
    void Button4Click();
    void variablesSelectItem(QObject* Sender, int Item, bool Selected);
    void Button6Click();
    void hexeditSelectionChanged(TMPHexEditor* Sender);

protected:
    // A local file dropped on the window puts its path in a path box: the
    // output box when dropped on it, else the input box. Nothing starts.
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void takeDrop(const QMimeData* mime, QLineEdit* box);
    void SetProgressMax(int32_t max);
    void SetProgressPos(int32_t pos);
    void setStatus(QLabel* label, const TStatusField& field);

    // TFormFace
    int32_t Rows() override;
    int32_t RowNumber(int32_t row, TRowNumber what) override;
    bool Listed(TVariableKey key) override;
    void InsertRow(int32_t at, const TNumberRow& row) override;
    void AppendRows(std::span<const TNumberRow> rows) override;
    void SetRowSize(int32_t row, int32_t size) override;
    int32_t SelectedRow() override;
    void SelectRow(int32_t row) override;
    void Empty() override;
    void LoadStarting() override;
    void LoadCounted(int32_t count, int32_t records) override;
    void LoadRead(int32_t read) override;
    void LoadEnded() override;
    void SizeBytes(int32_t size) override;
    void ShowBytes(const uint8_t* bytes, int32_t n) override;
    int32_t ShownBytes(uint8_t* out, int32_t max) override;
    int64_t ShownSize() override;
    void Tell(TBox kind, const std::string& text) override;
    bool Ask(const std::string& question) override;

    TFormLogic logic_{VariableTable, Resetting};
    int32_t progressMax_ = 100;
    int32_t progressStep_ = 1;
    int32_t recordsRead_ = 0;
    int32_t recordCount_ = 0;
};

extern TForm1* Form1;
