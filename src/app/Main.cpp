#include "Main.h"

#include "Codec.h"
#include "FormTexts.h"
#include "TApplication.h"
#include "TListView.h"
#include "TRowStore.h"
#include "TMPHexEditor.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>

TVariableTable VariableTable;
bool Resetting = false;
TForm1* Form1 = nullptr;

namespace {

// A short text made on the stack, right to left: a load makes five per
// record and a heap string each would cost more than the rest of the row.
class ShortText {
public:
    ShortText() = default;
    explicit ShortText(std::u16string_view s) : from_(Capacity - int(s.size())) { s.copy(c_ + from_, s.size()); }
    void push(char16_t c) { c_[--from_] = c; }
    QStringView view() const { return QStringView(c_ + from_, Capacity - from_); }

private:
    static constexpr int Capacity = 24;
    char16_t c_[Capacity];
    int from_ = Capacity;
};

// "0x" and the value's hex digits, at least minDigits of them.
ShortText hexText(quint64 v, int minDigits)
{
    char16_t buf[HexNumberMaxChars];
    return ShortText(std::u16string_view(buf, std::size_t(FormatHexNumber(buf, v, minDigits) - buf)));
}

ShortText decimalText(int32_t value)
{
    ShortText t;
    const bool negative = value < 0;
    auto v = static_cast<uint32_t>(negative ? -static_cast<int64_t>(value) : value);
    do {
        t.push(static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v != 0);
    if (negative)
        t.push(u'-');
    return t;
}

// ParseDecimal(list->SubItem(row, n)), without making the text where the
// list keeps the number: walks over 16 million rows make 16 million texts.
int32_t decimalSubItem(const TListView* list, int row, int n)
{
    uint32_t v = 0;
    if (list->SubItemNumber(row, n, v) && v <= uint32_t(std::numeric_limits<int32_t>::max()))
        return static_cast<int32_t>(v);
    return ParseDecimal(list->SubItem(row, n));
}

std::string localPath(const QString& text)
{
    return QFile::encodeName(text).toStdString();
}

QString qText(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QMessageBox* makeBox(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
                     QWidget* parent = nullptr)
{
    auto* box = new QMessageBox(icon, QCoreApplication::applicationName(), text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    return box;
}

// The box for invalid input and other plain notes: no icon, one OK button.
QMessageBox* makePlainBox(const QString& text)
{
    auto* box = makeBox(QMessageBox::NoIcon, text, QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    return box;
}

// The form's font stands in for the 8-point "MS Sans Serif" the layout was
// measured in; Liberation Sans at 11 pixels has close enough widths.
QFont formFont()
{
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(11);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

QLabel* makeLabel(QWidget* parent, const QString& text, int x, int y, int w, int h, bool fixedSize)
{
    auto* l = new QLabel(text, parent);
    l->setGeometry(x, y, w, h);
    if (!fixedSize && !text.isEmpty())
        l->resize(std::max(w, l->sizeHint().width()), std::max(h, l->sizeHint().height()));
    return l;
}

// Return and keypad Enter press the focused button, as Space does. No button
// is a default one: Enter in a path box or the hex view presses nothing.
class TButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
        if (!enter || (e->modifiers() & ~Qt::KeypadModifier)) {
            QPushButton::keyPressEvent(e);
            return;
        }
        // Held down, the key presses once, as Space does.
        if (!e->isAutoRepeat())
            click();
        e->accept();
    }
};

QPushButton* makeButton(QWidget* parent, const QString& text, int x, int y, int w, int h)
{
    auto* b = new TButton(text, parent);
    b->setGeometry(x, y, w, h);
    b->setAutoDefault(false);
    return b;
}

QLineEdit* makeEdit(QWidget* parent, int x, int y, int w, int h)
{
    auto* e = new QLineEdit(parent);
    e->setGeometry(x, y, w, h);
    return e;
}

QGroupBox* makeGroup(QWidget* parent, const QString& title, int x, int y, int w, int h)
{
    auto* g = new QGroupBox(title, parent);
    g->setGeometry(x, y, w, h);
    // The caption sits on the frame line, as the layout's child positions
    // assume; some styles put it above the frame and push the frame down.
    g->setStyleSheet(QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 6px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 7px;"
        " padding: 0 2px; background-color: palette(button); }"));
    return g;
}

// The progress bar as a screen reader hears it: how far the last load got,
// record by record. The bar itself moves in coarser steps and is emptied when
// a load ends, which would read as "nothing loaded".
class TLoadProgressAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    TLoadProgressAccessible(QProgressBar* bar, const TForm1* form)
        : QAccessibleWidget(bar, QAccessible::ProgressBar), form_(form)
    {
    }

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QStringLiteral("%1 of %2 records read").arg(form_->RecordsRead()).arg(form_->RecordCount());
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override { return form_->RecordsRead(); }
    void setCurrentValue(const QVariant&) override {} // shows progress, takes none
    QVariant maximumValue() const override { return form_->RecordCount(); }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    QPointer<const TForm1> form_;
};

QAccessibleInterface* formFactory(const QString&, QObject* object)
{
    // a plain widget would be a "filler"; the main window is a frame
    if (auto* form = qobject_cast<TForm1*>(object))
        return new QAccessibleWidget(form, QAccessible::Window);
    auto* bar = qobject_cast<QProgressBar*>(object);
    auto* form = bar ? qobject_cast<TForm1*>(bar->parent()) : nullptr;
    if (form && form->probar == bar)
        return new TLoadProgressAccessible(bar, form);
    return nullptr;
}

} // namespace

QString HexQString(qint64 value)
{
    return hexText(static_cast<quint64>(value), 2).view().toString();
}

int32_t ParseHex(const QString& text)
{
    uint64_t v = 0;
    if (text.size() > 8 || !ParseHexDigits(std::u16string_view(QStringView(text).utf16(), std::size_t(text.size())), v))
        throw EConvertError(FormTexts::NotAnInteger(text.toStdString()));
    return static_cast<int32_t>(v);
}

int32_t ParseDecimal(const QString& text)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok)
        throw EConvertError(FormTexts::NotAnInteger(text.toStdString()));
    return v;
}

QMessageBox* MakeGrowUpBox()
{
    return makePlainBox(qText(FormTexts::GrowUp));
}

QMessageBox* MakeWarningBox(const QString& text, QWidget* parent)
{
    return makeBox(QMessageBox::Warning, text, QMessageBox::Ok, parent);
}

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    static const bool factoryInstalled = (QAccessible::installFactory(formFactory), true);
    Q_UNUSED(factoryInstalled);
    setWindowTitle(QStringLiteral("Tavilon v1.3"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(801, 657);
    setFont(formFont());
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    pal.setColor(QPalette::WindowText, pal.color(QPalette::ButtonText));
    setPalette(pal);
    setAutoFillBackground(true);

    // Declaration order first, then geometry and texts.
    hexedit = new TMPHexEditor(this);
    variables = new TListView(this);
    GroupBox1 = makeGroup(this, QStringLiteral("Input settings"), 368, 16, 369, 97);
    Label1 = makeLabel(GroupBox1, QStringLiteral("GDFS Backup File:"), 32, 24, 91, 13, false);
    Edit1 = makeEdit(GroupBox1, 40, 40, 257, 21);
    Button2 = makeButton(GroupBox1, QStringLiteral("..."), 304, 40, 25, 17);
    Button1 = makeButton(GroupBox1, QStringLiteral("Process"), 144, 64, 73, 25);
    GroupBox2 = makeGroup(this, QStringLiteral("Working copy"), 368, 120, 369, 49);
    Button5 = makeButton(GroupBox2, QStringLiteral("Save temporary modified variable"), 80, 16, 209, 25);
    GroupBox3 = makeGroup(this, QStringLiteral("Output settings"), 368, 176, 369, 97);
    Label2 = makeLabel(GroupBox3, QStringLiteral("GDFS Backup File:"), 32, 24, 91, 13, false);
    Edit2 = makeEdit(GroupBox3, 40, 40, 257, 21);
    Button4 = makeButton(GroupBox3, QStringLiteral("..."), 304, 40, 25, 17);
    Button3 = makeButton(GroupBox3, QStringLiteral("Save"), 144, 64, 73, 25);

    variables->setGeometry(16, 8, 329, 241);
    variables->AddColumn(QStringLiteral("Block"), 100);
    variables->AddColumn(QStringLiteral("Unit"), 100);
    variables->AddColumn(QStringLiteral("Size"), 100);
    variables->AddColumn(QStringLiteral("Size Decimal"), 1, true);
    variables->AddColumn(QStringLiteral("Record Offset"), 1, true);

    Label4 = makeLabel(this, QStringLiteral("0x"), 64, 260, 11, 13, false);
    Edit3 = makeEdit(this, 80, 256, 25, 21);
    Edit3->setMaxLength(2);
    Label5 = makeLabel(this, QStringLiteral("0x"), 112, 260, 11, 13, false);
    Edit4 = makeEdit(this, 128, 256, 49, 21);
    Edit4->setMaxLength(4);
    Button6 = makeButton(this, QStringLiteral("Add variable"), 184, 255, 81, 21);

    hexedit->setGeometry(8, 280, 785, 329);
    hexedit->setBytesPerRow(16);
    hexedit->setBytesPerColumn(1);
    hexedit->setTranslation(tkAsIs);
    hexedit->setOffsetFormat(QStringLiteral("-!10:0x|"));
    hexedit->setInsertMode(true);
    hexedit->setShowRuler(true);
    hexedit->setFocusFrame(true);
    hexedit->setDrawGridLines(false);
    hexedit->viewport()->setCursor(Qt::IBeamCursor);
    hexedit->setCursor(Qt::IBeamCursor);
    hexedit->setFont(TMPHexEditor::DefaultFont());
    {
        const QPalette p = palette();
        TMPHexEditorColors c = hexedit->Colors();
        c.Background = p.color(QPalette::Base);
        c.ActiveFieldBackground = p.color(QPalette::Base);
        c.ChangedBackground = QColor(255, 255, 168);
        c.ChangedText = QColor(0x80, 0x00, 0x00);
        c.OddColumn = QColor(0x00, 0x00, 0xFF);
        c.EvenColumn = QColor(0x00, 0x00, 0x80);
        c.Offset = QColor(0, 0, 0);
        c.OffsetBackground = p.color(QPalette::Button);
        c.CurrentOffset = p.color(QPalette::Light);
        c.CurrentOffsetBackground = p.color(QPalette::Dark);
        c.CursorFrame = QColor(0x00, 0x00, 0x80);
        c.NonFocusCursorFrame = QColor(0x00, 0xFF, 0xFF);
        c.Grid = p.color(QPalette::Button);
        hexedit->setColors(c);
    }

    Label6 = makeLabel(this, QStringLiteral("Offset:"), 16, 616, 31, 13, false);
    lbloffset = makeLabel(this, QString(), 56, 616, 65, 13, true);
    Label7 = makeLabel(this, QStringLiteral("Length:"), 128, 616, 36, 13, false);
    lbllen = makeLabel(this, QString(), 168, 616, 65, 13, true);
    Label8 = makeLabel(this, QStringLiteral("Selection:"), 240, 616, 47, 13, false);
    lblselection = makeLabel(this, QString(), 296, 616, 97, 13, true);
    Label3 = makeLabel(this, QStringLiteral("GDFS editor"), 712, 616, 82, 13, false);

    probar = new QProgressBar(this);
    probar->setGeometry(8, 632, 785, 17);
    probar->setTextVisible(false);
    probar->setRange(0, progressMax_);
    probar->setValue(0);

    // What a screen reader calls each control; nothing here shows. The boxes
    // are not tied to the captions beside them: a reader would say the
    // caption instead of the name, "0x" for Block and Unit alike. The status
    // values are, and read with their captions (setStatus).
    variables->setAccessibleName(QStringLiteral("Variables"));
    hexedit->setAccessibleName(QStringLiteral("Variable bytes"));
    Edit1->setAccessibleName(QStringLiteral("Input backup file"));
    Edit2->setAccessibleName(QStringLiteral("Output backup file"));
    Button2->setAccessibleName(QStringLiteral("Choose input file"));
    Button4->setAccessibleName(QStringLiteral("Choose output file"));
    Edit3->setAccessibleName(QStringLiteral("Block, hexadecimal"));
    Edit4->setAccessibleName(QStringLiteral("Unit, hexadecimal"));
    probar->setAccessibleName(QStringLiteral("Loading"));
    Label6->setBuddy(lbloffset);
    Label7->setBuddy(lbllen);
    Label8->setBuddy(lblselection);

    // Tab order: the form's controls by their order, a group's controls by
    // theirs, entering each group where it stands in the form's order.
    QWidget* chain[] = {hexedit, variables, Button1, Edit1, Button2, Button5, Edit2,
                        Button3, Button4, Edit3,  Edit4,   Button6};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i)
        setTabOrder(chain[i], chain[i + 1]);

    connect(variables, &TListView::OnSelectItem, this, Guarded(this, &TForm1::variablesSelectItem));
    connect(hexedit, &TMPHexEditor::OnSelectionChanged, this, Guarded(this, &TForm1::hexeditSelectionChanged));
    connect(Button1, &QPushButton::clicked, this, Guarded(this, &TForm1::Button1Click));
    connect(Button2, &QPushButton::clicked, this, Guarded(this, &TForm1::Button2Click));
    connect(Button3, &QPushButton::clicked, this, Guarded(this, &TForm1::Button3Click));
    connect(Button4, &QPushButton::clicked, this, Guarded(this, &TForm1::Button4Click));
    connect(Button5, &QPushButton::clicked, this, Guarded(this, &TForm1::Button5Click));
    connect(Button6, &QPushButton::clicked, this, Guarded(this, &TForm1::Button6Click));

    // Files dropped anywhere give a path box their path; the boxes would
    // otherwise take a file:// address as text.
    setAcceptDrops(true);
    for (QLineEdit* e : {Edit1, Edit2, Edit3, Edit4})
        e->installEventFilter(this);

    if (QScreen* s = screen()) {
        const QRect r = s->availableGeometry();
        move(r.left() + (r.width() - width()) / 2, r.top() + (r.height() - height()) / 2);
    }
    hexedit->setFocus();
}

TForm1::~TForm1() = default;

void TForm1::AddItem(QStringView BlockText, QStringView UnitText, int32_t Size, int32_t RecordIndex,
                     int32_t InsertAt)
{
    if (variables->ContainsCaptionAndSubItem0(BlockText, UnitText))
        return;
    const int row = variables->Insert(InsertAt);
    variables->SetCaption(row, BlockText);
    variables->AppendSubItem(row, UnitText);
    variables->AppendSubItem(row, hexText(static_cast<quint64>(static_cast<qint64>(Size)), 2).view());
    variables->AppendSubItem(row, decimalText(Size).view());
    variables->AppendSubItem(row, decimalText(RecordIndex).view());
    if (InsertAt >= 0)
        variables->MakeVisible(row);
}

void TForm1::SetProgressMax(int32_t max)
{
    progressMax_ = max;
    // An empty range would turn the bar into a busy indicator; a bar of one
    // step at position 0 looks the same as an empty bar of none.
    probar->setRange(0, std::max(max, 1));
    // The bar is under 1024 pixels wide: moving it more often than every
    // 1/1024 of the range changes no pixel but costs a style query each time.
    progressStep_ = std::max<int32_t>(1, max / 1024);
}

void TForm1::SetProgressPos(int32_t pos)
{
    if (pos == 0 || pos >= progressMax_ || pos % progressStep_ == 0)
        probar->setValue(pos);
}

void TForm1::Button1Click()
{
    logic_.Process(localPath(Edit1->text()), *this);
}

void TForm1::Button5Click()
{
    logic_.Store(*this);
}

void TForm1::Button6Click()
{
    logic_.Add(QStringView(Edit3->text()).utf16(), QStringView(Edit4->text()).utf16(), *this);
}

void TForm1::Button3Click()
{
    logic_.Save(localPath(Edit2->text()), *this);
}

void TForm1::PlaceDialog(QWidget* dialog) const
{
    QScreen* s = screen();
    if (!s)
        return;
    const QRect r = s->availableGeometry();
    const QSize size = dialog->frameGeometry().size();
    dialog->move(r.left() + (r.width() - size.width()) / 2, r.top() + (r.height() - size.height()) / 3);
}

namespace {

// Qt lists a filter as "description (patterns)"; hiding the details shows
// the description alone, which may itself contain parentheses.
void setupFileDialog(QFileDialog& dlg, const QString& title, const QString& description)
{
    dlg.setWindowTitle(title);
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setOption(QFileDialog::HideNameFilterDetails, true);
    dlg.setNameFilter(description + QStringLiteral(" (*)"));
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setDefaultSuffix(QString());
    dlg.setSizeGripEnabled(true);
    dlg.setWindowModality(Qt::ApplicationModal);
    dlg.selectFile(QString());
    if (!dlg.testAttribute(Qt::WA_Resized))
        dlg.resize(dlg.sizeHint());
}

} // namespace

void TForm1::Button2Click()
{
    QFileDialog dlg(this);
    setupFileDialog(dlg, QStringLiteral("Select your GDFS Input"), QStringLiteral("GDFS Input (*.*, *.*)"));
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    PlaceDialog(&dlg);
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty())
        Edit1->setText(dlg.selectedFiles().constFirst());
}

void TForm1::Button4Click()
{
    QFileDialog dlg(this);
    setupFileDialog(dlg, QStringLiteral("Select your GDFS Output"), QStringLiteral("GDFS Output (*.*)"));
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setOption(QFileDialog::DontConfirmOverwrite, false);
    PlaceDialog(&dlg);
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty())
        Edit2->setText(dlg.selectedFiles().constFirst());
}

void TForm1::dragEnterEvent(QDragEnterEvent* e)
{
    if (e->mimeData()->hasUrls())
        e->acceptProposedAction();
}

void TForm1::dragMoveEvent(QDragMoveEvent* e)
{
    if (e->mimeData()->hasUrls())
        e->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* e)
{
    if (!e->mimeData()->hasUrls())
        return;
    takeDrop(e->mimeData(), Edit1);
    e->acceptProposedAction();
}

// Addresses dropped on a box go to takeDrop; text drops stay the box's own.
bool TForm1::eventFilter(QObject* watched, QEvent* e)
{
    const auto t = e->type();
    if (t != QEvent::DragEnter && t != QEvent::DragMove && t != QEvent::Drop)
        return QWidget::eventFilter(watched, e);
    auto* d = static_cast<QDropEvent*>(e);
    if (!d->mimeData()->hasUrls())
        return false;
    if (t == QEvent::Drop)
        takeDrop(d->mimeData(), watched == Edit2 ? Edit2 : Edit1);
    d->acceptProposedAction();
    return true;
}

void TForm1::takeDrop(const QMimeData* mime, QLineEdit* box)
{
    const QList<QUrl> urls = mime->urls();
    std::string refusal;
    if (urls.size() != 1)
        refusal = FormTexts::DropSeveral(int32_t(urls.size()));
    else if (!urls.front().isLocalFile())
        refusal = FormTexts::DropNotLocal(urls.front().toDisplayString().toStdString());
    else
        box->setText(QDir::toNativeSeparators(urls.front().toLocalFile()));
    // Told once the drop is over: the dragging program waits for its end.
    if (!refusal.empty())
        QTimer::singleShot(0, this, [this, refusal] { Tell(TBox::Warning, refusal); });
}

void TForm1::variablesSelectItem(QObject* /*Sender*/, int Item, bool /*Selected*/)
{
    logic_.Select(Item, *this);
}

void TForm1::hexeditSelectionChanged(TMPHexEditor* Sender)
{
    const TStatusLine status = TFormLogic::Status(Sender->SelStart(), Sender->SelEnd(), Sender->SelCount());
    setStatus(lbloffset, status.offset);
    setStatus(lbllen, status.length);
    setStatus(lblselection, status.selection);
}

// A status label reads with its caption ("Offset 0x03"); a screen reader
// hears of a change through the name, and only of a real one.
void TForm1::setStatus(QLabel* label, const TStatusField& field)
{
    const QString text = QString::fromStdString(field.text);
    label->setText(text);
    const QString name = qText(field.caption) + QLatin1Char(' ') + text;
    if (label->accessibleName() != name)
        label->setAccessibleName(name);
}

// The face the logic drives: the list holds a row's size at sub-item 2 and
// its record at 3, as decimal text.

int32_t TForm1::Rows()
{
    return variables->Count();
}

int32_t TForm1::RowNumber(int32_t row, TRowNumber what)
{
    return decimalSubItem(variables, row, what == TRowNumber::Size ? 2 : 3);
}

bool TForm1::Listed(TVariableKey key)
{
    return variables->ContainsCaptionAndSubItem0(hexText(key >> 16 & 0xFF, 2).view(), hexText(key & 0xFFFF, 4).view());
}

void TForm1::InsertRow(int32_t at, const TNumberRow& row)
{
    AddItem(hexText(row.block, 2).view(), hexText(row.unit, 4).view(), static_cast<int32_t>(row.size),
            static_cast<int32_t>(row.record), at);
}

void TForm1::AppendRows(std::span<const TNumberRow> rows)
{
    variables->AppendNumbers(rows);
}

void TForm1::SetRowSize(int32_t row, int32_t size)
{
    variables->SetSubItem(row, 1, HexQString(size));
    variables->SetSubItem(row, 2, QString::number(size));
}

int32_t TForm1::SelectedRow()
{
    return variables->SelCount() == 0 ? -1 : variables->Selected();
}

void TForm1::SelectRow(int32_t row)
{
    variables->SetSelected(row, true);
}

void TForm1::Empty()
{
    variables->Clear();
    hexedit->setDataSize(0);
}

void TForm1::LoadStarting()
{
    QCoreApplication::processEvents();
    recordsRead_ = recordCount_ = 0;
}

void TForm1::LoadCounted(int32_t count, int32_t records)
{
    SetProgressMax(count);
    recordCount_ = count;
    variables->ReserveRows(records);
}

void TForm1::LoadRead(int32_t read)
{
    // Each position the bar would take record by record; nothing paints between.
    for (int32_t i = recordsRead_ + 1; i <= read; ++i)
        SetProgressPos(i);
    recordsRead_ = read;
}

void TForm1::LoadEnded()
{
    SetProgressPos(0);
    // the bar is empty again; a screen reader hears the load's end
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent e(probar, recordsRead_);
        QAccessible::updateAccessibility(&e);
    }
}

void TForm1::SizeBytes(int32_t size)
{
    hexedit->setDataSize(size);
}

void TForm1::ShowBytes(const uint8_t* bytes, int32_t n)
{
    hexedit->SetBytes(0, bytes, n);
}

int32_t TForm1::ShownBytes(uint8_t* out, int32_t max)
{
    const auto n = static_cast<int32_t>(std::min<qint64>(hexedit->DataSize(), max));
    hexedit->GetBytes(0, out, n);
    return n;
}

int64_t TForm1::ShownSize()
{
    return hexedit->DataSize();
}

void TForm1::Tell(TBox kind, const std::string& text)
{
    if (kind == TBox::Plain) {
        std::unique_ptr<QMessageBox> box(makePlainBox(QString::fromStdString(text)));
        box->exec();
        return;
    }
    std::unique_ptr<QMessageBox> box(MakeWarningBox(QString::fromStdString(text), this));
    box->exec();
}

bool TForm1::Ask(const std::string& question)
{
    std::unique_ptr<QMessageBox> box(
        makeBox(QMessageBox::Warning, QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No, this));
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    return box->exec() == QMessageBox::Yes;
}
