// Renders the main window offscreen to PNGs: as it starts, with a backup
// loaded and a variable selected, and with bytes selected in the hex view;
// then the message boxes: the error box with a short message and with a long
// path, and the box for invalid input to "Add variable".
// Usage: screenshot <output dir> [backup file]
#include "Main.h"
#include "TApplication.h"
#include "TListView.h"
#include "TMPHexEditor.h"

#include <QDir>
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

    Form1 = nullptr;
    return ok ? 0 : 1;
}
