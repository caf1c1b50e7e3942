// Renders the main window offscreen to PNGs: as it starts, with a backup
// loaded and a variable selected, and with bytes selected in the hex view;
// then the message boxes: the error box with a short message and with a long
// path, and the box for invalid input to "Add variable"; last the hex view
// alone with awkward characters (soft hyphen, fractions) between letters and
// every byte value, some selected and some changed.
// Usage: screenshot <output dir> [backup file]
#include "Main.h"
#include "TApplication.h"
#include "TListView.h"
#include "TMPHexEditor.h"

#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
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

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: screenshot <output dir> [backup file]\n");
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
    return ok ? 0 : 1;
}
