// Renders the main window offscreen to PNGs: as it starts, with a backup
// loaded and a variable selected, and with bytes selected in the hex view;
// then the message boxes: the error box with a short message and with a long
// path, and the box for invalid input to "Add variable"; then the hex view
// alone with awkward characters (soft hyphen, fractions) between letters and
// every byte value, some selected and some changed.
// With --guide DIR, also the README's pictures, one per step of trying the
// example: loaded, a variable in the hex view, an edit in overwrite mode, an
// added variable, a message box. They are checked in, so they are stored
// with a palette (a fraction of the size, no visible change).
// Usage: screenshot <output dir> [backup file] [--guide DIR]
#include "FormTexts.h"
#include "Main.h"
#include "TApplication.h"
#include "TListView.h"
#include "TMPHexEditor.h"

#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

bool save(QWidget& w, const QDir& dir, const char* name)
{
    settle();
    const QString path = dir.filePath(QString::fromLatin1(name));
    if (!w.grab().save(path)) {
        std::fprintf(stderr, "screenshot: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// A PNG of few colours: what a screenshot of plain controls is. With `over`,
// that widget (a message box) is drawn framed in the middle of `w`.
bool saveSmall(QWidget& w, const QDir& dir, const char* name, QWidget* over = nullptr)
{
    settle();
    const QString path = dir.filePath(QString::fromLatin1(name));
    QImage shot = w.grab().toImage();
    if (over) {
        const QImage top = over->grab().toImage();
        QPainter p(&shot);
        const QPoint at((shot.width() - top.width()) / 2, (shot.height() - top.height()) / 2);
        p.drawImage(at, top);
        p.setPen(Qt::darkGray);
        p.drawRect(QRect(at, top.size()).adjusted(-1, -1, 0, 0));
    }
    const QImage image = shot.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    if (!image.save(path, "PNG", 0)) {
        std::fprintf(stderr, "screenshot: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

void typeKeys(QWidget* w, const QString& keys)
{
    for (const QChar c : keys) {
        const int key = c.isDigit() ? Qt::Key_0 + c.digitValue() : Qt::Key_A + (c.toUpper().unicode() - 'A');
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(w, &press);
        QCoreApplication::sendEvent(w, &release);
    }
}

void pressKey(QWidget* w, int key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
}

// The README's "Try it", step by step, on examples/example.gdfs named as a
// newcomer types it in the source folder.
bool makeGuide(const QDir& dir)
{
    if (!QDir::setCurrent(QStringLiteral(TAVILON_SOURCE_DIR))) {
        std::fprintf(stderr, "screenshot: cannot enter %s\n", TAVILON_SOURCE_DIR);
        return false;
    }
    TForm1 form;
    Form1 = &form;
    form.show();
    form.activateWindow();
    form.Edit1->setText(QStringLiteral("examples/example.gdfs"));
    form.Button1->setFocus();
    form.Button1Click();
    bool ok = saveSmall(form, dir, "1-loaded.png");

    // The longest variable that is all text, so the character pane reads.
    int row = -1;
    int32_t rowSize = 0;
    for (int i = 0; i < form.variables->Count(); ++i) {
        const TVariableRecord& r = VariableTable[form.variables->SubItem(i, 3).toInt()];
        bool text = r.Size > 0;
        for (int b = 0; b < r.Size && text; ++b)
            text = r.Data[static_cast<std::size_t>(b)] >= 0x20 && r.Data[static_cast<std::size_t>(b)] < 0x7F;
        if (text && r.Size > rowSize) {
            row = i;
            rowSize = r.Size;
        }
    }
    if (row < 0) {
        std::fprintf(stderr, "screenshot: the example holds no text variable\n");
        return false;
    }
    form.variables->setFocus();
    form.variables->SetSelected(row, true);
    form.variables->MakeVisible(row);
    ok = saveSmall(form, dir, "2-hex-view.png") && ok;

    // Insert switches to overwrite; "4869" makes the first two bytes "Hi".
    form.hexedit->setFocus();
    form.hexedit->SetCursorPos(0);
    pressKey(form.hexedit, Qt::Key_Insert);
    typeKeys(form.hexedit, QStringLiteral("4869"));
    ok = saveSmall(form, dir, "3-overwrite.png") && ok;
    form.Button5->setFocus();
    form.Button5Click();

    form.Edit3->setText(QStringLiteral("12"));
    form.Edit4->setText(QStringLiteral("0A3C"));
    form.Button6->setFocus();
    form.Button6Click();
    form.variables->setFocus();
    ok = saveSmall(form, dir, "4-added.png") && ok;

    // What a block that is not hex gets, shown over the window.
    form.Edit3->setText(QStringLiteral("1G"));
    form.Edit4->setText(QStringLiteral("0A3D"));
    form.Button6->setFocus();
    std::unique_ptr<QMessageBox> box(MakeGrowUpBox());
    box->show();
    ok = saveSmall(form, dir, "5-message.png", box.get()) && ok;
    box->hide();
    Form1 = nullptr;
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    QString guide;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--guide") == 0) {
            guide = QDir(QString::fromLocal8Bit(argv[i + 1])).absolutePath();
            for (int j = i; j + 2 <= argc; ++j)
                argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: screenshot <output dir> [backup file] [--guide DIR]\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "screenshot: cannot create %s\n", argv[1]);
        return 1;
    }
    const QString input = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(TAVILON_EXAMPLE_BACKUP);

    TForm1 form;
    Form1 = &form;
    form.show();
    bool ok = save(form, dir, "1-startup.png");

    form.Edit1->setText(input);
    try {
        form.Button1Click();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "screenshot: %s\n", e.what());
        return 1;
    }
    if (form.variables->Count() == 0) {
        std::fprintf(stderr, "screenshot: %s gave no variables\n", qPrintable(input));
        return 1;
    }
    // The largest variable shows the most of the hex view.
    int best = 0;
    for (int i = 1; i < form.variables->Count(); ++i)
        if (form.variables->SubItem(i, 2).toInt() > form.variables->SubItem(best, 2).toInt())
            best = i;
    form.variables->SetSelected(best, true);
    form.variables->MakeVisible(best);
    form.variables->setFocus();
    ok = save(form, dir, "2-loaded.png") && ok;

    form.hexedit->setFocus();
    const qint64 size = form.hexedit->DataSize();
    form.hexedit->SelectBytes(std::min<qint64>(0x10, size - 1), std::min<qint64>(0x2F, size - 1));
    ok = save(form, dir, "3-hex-selection.png") && ok;

    // Boxes are shown without their modal loop so they can be grabbed.
    const auto shotBox = [&](QMessageBox* made, const char* name) {
        std::unique_ptr<QMessageBox> box(made);
        box->show();
        ok = save(*box, dir, name) && ok;
        box->hide();
    };
    shotBox(TApplication::MakeErrorBox(QStringLiteral("Range check error")), "4-error-short.png");
    // A 300-character path without spaces.
    const QString longPath = QStringLiteral("/home/user/") + QString(120, QLatin1Char('d')) + QLatin1Char('/') +
                             QString(163, QLatin1Char('f')) + QStringLiteral(".gdfs");
    shotBox(TApplication::MakeErrorBox(
                QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(longPath)),
            "5-error-long-path.png");
    shotBox(MakeGrowUpBox(), "6-grow-up.png");
    // What the window says where data goes: after a lossy load (long path),
    // a damaged one, a store that cuts, a remote drop.
    const auto qs = [](const std::string& s) { return QString::fromStdString(s); };
    const std::string lossyPath = longPath.toStdString();
    shotBox(MakeWarningBox(qs(FormTexts::LoadLoss(
                lossyPath, {"5 duplicates with bytes of their own (0x01:0x0003 at record 70, 0x01:0x0006 at record "
                            "73, 0x01:0x0007 at record 74, ...)",
                            "100 bytes past 8192 in 1 over-long record (0x02:0x0A3C at record 4)",
                            "2 records after the header's count (27 bytes from 0x1F4)"}))),
            "8-load-loss.png");
    shotBox(TApplication::MakeErrorBox(qs(FormTexts::DamagedLoad(
                "record 5 at offset 0x108 runs past the end of the file (needs 92 bytes, 36 left); 5 of 16 records "
                "were read",
                5, 4))),
            "9-damaged-load.png");
    shotBox(MakeWarningBox(qs(FormTexts::StoreCut(300))), "10-store-cut.png");
    shotBox(MakeWarningBox(qs(FormTexts::DropNotLocal("https://example.com/" + std::string(200, 'p') + ".gdfs"))),
            "11-drop-remote.png");

    // Each awkward byte between plain letters, then all 256 values.
    TMPHexEditor hex;
    QByteArray bytes;
    for (const char odd : {'\xAD', '\xBC', '\xBD', '\xBE'})
        bytes += QByteArray("A") + odd + "BCDEFGHIJKLMNO";
    for (int b = 0; b < 256; ++b)
        bytes += char(b);
    hex.setDataSize(bytes.size());
    hex.SetBytes(0, reinterpret_cast<const quint8*>(bytes.constData()), bytes.size());
    hex.resize(785, int(hex.LineCount() + 2) * hex.ByteRect(0, true).height());
    hex.show();
    hex.setFocus();
    // Bytes 0x01 to 0x03 typed over (changed colours), 0x11 to 0x13 selected.
    hex.setInsertMode(false);
    hex.SetCursorPos(1);
    for (const char* digits : {"AD", "42", "43"})
        for (const char* d = digits; *d; ++d) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QString(QLatin1Char(*d)));
            QCoreApplication::sendEvent(&hex, &press);
        }
    hex.SelectBytes(0x11, 0x13);
    ok = save(hex, dir, "7-hex-odd-bytes.png") && ok;

    Form1 = nullptr;

    if (!guide.isEmpty()) {
        if (!QDir().mkpath(guide)) {
            std::fprintf(stderr, "screenshot: cannot create %s\n", qPrintable(guide));
            return 1;
        }
        ok = makeGuide(QDir(guide)) && ok;
    }
    return ok ? 0 : 1;
}
