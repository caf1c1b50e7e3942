// The main window on Windows: the same form as the Linux window, made of
// the system's own controls. What each command does is TFormLogic's
// (src/form); this window is its second face.
//
//   Button1  "Process"                            read the input file into the list
//   Button2  "..." beside the input file          choose the input file
//   Button3  "Save"                               write the list to the output file
//   Button4  "..." beside the output file         choose the output file
//   Button5  "Save temporary modified variable"   store the hex view's bytes into the selected variable
//   Button6  "Add variable"                       add the block and unit typed (Edit3, Edit4)
#pragma once

#include "FormLogic.h"
#include "TRowStore.h"
#include "VariableTable.h"

#include <windows.h>

#include <string>

class THexView;

// The working copy: every variable loaded or added since the last load.
extern TVariableTable VariableTable;
// True only while Process empties the list and the hex view.
extern bool Resetting;

// The control ids, which the tests find the controls by.
enum TControlId {
    IdHexedit = 100,
    IdVariables,
    IdGroupBox1,
    IdButton1,
    IdEdit1,
    IdLabel1,
    IdButton2,
    IdGroupBox2,
    IdButton5,
    IdGroupBox3,
    IdEdit2,
    IdLabel2,
    IdButton3,
    IdButton4,
    IdProbar,
    IdEdit3,
    IdEdit4,
    IdButton6,
    IdLabel3,
    IdLabel4,
    IdLabel5,
    IdLabel6,
    IdLabel7,
    IdLabel8,
    IdLbloffset,
    IdLbllen,
    IdLblselection,
};

class TForm1 final : private TFormFace {
public:
    static constexpr const wchar_t* ClassName = L"TavilonForm";

    // Makes the window, centred on the screen, and shows it.
    static TForm1* Create(HINSTANCE instance, int show);
    HWND Handle() const { return hwnd_; }

    // A message the form's keyboard handling takes before the controls:
    // Enter presses the focused button, Tab moves between the controls.
    bool PreTranslate(MSG& msg);

    THexView* hexedit = nullptr;
    HWND variables = nullptr;
    HWND GroupBox1 = nullptr, Button1 = nullptr, Edit1 = nullptr, Label1 = nullptr, Button2 = nullptr;
    HWND GroupBox2 = nullptr, GroupBox3 = nullptr, Edit2 = nullptr, Label2 = nullptr;
    HWND Button3 = nullptr, Button4 = nullptr, Button5 = nullptr, probar = nullptr, Label3 = nullptr;
    HWND Edit3 = nullptr, Edit4 = nullptr, Button6 = nullptr;
    HWND Label4 = nullptr, Label5 = nullptr, Label6 = nullptr, Label7 = nullptr, Label8 = nullptr;
    HWND lbloffset = nullptr, lblselection = nullptr, lbllen = nullptr;

    void Button1Click();
    void Button3Click();
    void Button5Click();
    void Button2Click();
    void Button4Click();
    void variablesSelectItem(int Item, bool Selected);
    void Button6Click();
    void hexeditSelectionChanged();

private:
    explicit TForm1(HWND hwnd) : hwnd_(hwnd) {}
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

    void createControls();
    void layout();
    LRESULT listNotify(NMHDR* hdr);
    void selectionChanged(int row, bool selected);
    void syncList();
    bool chooseFile(HWND box, bool save);
    void setStatus(HWND label, const TStatusField& field);
    void setProgressPos(int32_t pos);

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

    HWND hwnd_;
    UINT dpi_ = 96;
    HFONT font_ = nullptr;
    TRowStore rows_;
    // The row the list shows selected, as its events told; -1 for none.
    int32_t selected_ = -1;
    // Selection changes the window makes itself, which the logic must not see.
    bool quiet_ = false;
    TFormLogic logic_{VariableTable, Resetting};
    int32_t progressMax_ = 100;
    int32_t progressStep_ = 1;
    int32_t recordsRead_ = 0;
    ULONGLONG lastPaint_ = 0;
    std::wstring statusName_[3];
    wchar_t cell_[64] = {};
};

// Runs a command; what it throws is shown in the error box, the program's
// texts with an error icon, and the program carries on.
void ShowException(HWND owner);
