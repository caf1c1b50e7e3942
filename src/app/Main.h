// The main window: the variable list, the hex view, the status line and the
// command buttons.
#pragma once

#include "SavePolicy.h"

#include <map>
#include <string>

#include "VariableTable.h"

#include <QString>
#include <QWidget>

#include <stdexcept>

class QFileDialog;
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

class TForm1 : public QWidget {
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

private:
    void SetProgressMax(int32_t max);
    void SetProgressPos(int32_t pos);
    void setStatus(QLabel* label, const QString& caption, const QString& text);

    // Whether Save may write over `path`: asks when the file changed on
    // disk since this window read or wrote it.
    bool MayOverwrite(const std::string& path);

    // What each file this window read or wrote looked like then.
    std::map<std::string, TFileStamp> known_;
    int32_t progressMax_ = 100;
    int32_t progressStep_ = 1;
    int32_t recordsRead_ = 0;
    int32_t recordCount_ = 0;
};

extern TForm1* Form1;
