// Renders the hex view to a PNG, offscreen, so its drawing can be looked at.
#include "TMPHexEditor.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QKeyEvent>
#include <QPixmap>
#include <QScrollBar>

#include <cstdio>

namespace {

// Only a press is sent, synchronously; text is the character the view receives as typed, and keys
// such as Tab pass none.
void typeKey(QWidget* w, Qt::Key k, const QString& text = QString())
{
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
}

} // namespace

int main(int argc, char** argv)
{
    // This must come before QApplication is constructed, because the platform plugin is chosen
    // then; it overrides any value already in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QCommandLineParser cl;
    cl.setApplicationDescription("Render the hex view to a PNG.");
    cl.addHelpOption();
    const QCommandLineOption bytesOpt("bytes", "Number of bytes (default 100).", "n", "100");
    const QCommandLineOption cursorOpt("cursor", "Cursor position (default 0).", "pos", "0");
    const QCommandLineOption selStartOpt("sel-start", "First byte of the selection.", "pos");
    const QCommandLineOption selEndOpt("sel-end", "Last byte of the selection (before sel-start selects backwards).",
                                       "pos");
    const QCommandLineOption overwriteOpt("overwrite", "Overwrite mode instead of insert mode.");
    const QCommandLineOption changedOpt("changed", "Comma-separated bytes to overwrite by typing, so they show as changed.",
                                        "list");
    const QCommandLineOption charPaneOpt("char-pane", "Put the cursor in the character pane.");
    const QCommandLineOption halfOpt("half", "Type one hex digit at the cursor, leaving a byte half typed.");
    const QCommandLineOption scrollOpt("scroll", "First line shown.", "line");
    const QCommandLineOption gridOpt("grid", "Draw grid lines.");
    const QCommandLineOption noFocusOpt("no-focus", "Draw the view without keyboard focus.");
    const QCommandLineOption sizeOpt("size", "Widget size (default 785x329).", "wxh", "785x329");
    const QCommandLineOption dataOpt("data", "The bytes in hex, spaces allowed (instead of 00 01 02 ... and --bytes).",
                                     "hex");
    cl.addOptions({dataOpt, bytesOpt, cursorOpt, selStartOpt, selEndOpt, overwriteOpt, changedOpt, charPaneOpt, halfOpt,
                   scrollOpt, gridOpt, noFocusOpt, sizeOpt});
    cl.addPositionalArgument("output", "PNG file to write.");
    // Handles --help itself, and also unknown options.
    cl.process(app);
    // Exactly one PNG path is needed; otherwise the help goes to stderr with status 2.
    if (cl.positionalArguments().size() != 1) {
        std::fprintf(stderr, "%s", qPrintable(cl.helpText()));
        return 2;
    }

    QWidget window;
    TMPHexEditor w(&window);
    const QStringList wh = cl.value(sizeOpt).split(QLatin1Char('x'));
    // A missing or non-numeric side becomes 0 through toInt, and isValid only rejects a negative
    // side: "800" gives 800x0, while "-1x300" falls back to the default.
    const QSize size(wh.value(0).toInt(), wh.value(1).toInt());
    w.setGeometry(QRect(QPoint(0, 0), size.isValid() ? size : QSize(785, 329)));
    // The window takes the view's size, so the view fills it exactly.
    window.resize(w.size());
    // Activating the window would hand the focus to the view otherwise.
    if (cl.isSet(noFocusOpt))
        w.setFocusPolicy(Qt::NoFocus);
    window.show();
    if (!cl.isSet(noFocusOpt)) {
        window.activateWindow();
        w.setFocus();
    }

    // By default every byte value appears, so the character pane shows its whole repertoire.
    QByteArray data;
    // fromHex skips characters it cannot read, so the hex of the result is compared with the input
    // minus spaces: "00 11" gives 4 digits on both sides.
    if (cl.isSet(dataOpt)) {
        const QByteArray hex = cl.value(dataOpt).toLatin1();
        data = QByteArray::fromHex(hex);
        if (data.toHex().size() != QByteArray(hex).replace(' ', "").size()) {
            std::fprintf(stderr, "--data: not hex bytes: %s\n", hex.constData());
            return 2;
        }
    } else {
        // An unparsable --bytes reads as 0, which gives an empty view.
        data.resize(cl.value(bytesOpt).toLongLong());
        // Byte i holds i mod 256, so 300 bytes run 0..255 and then 0..43.
        for (qint64 i = 0; i < data.size(); ++i)
            data[i] = char(i & 0xFF);
    }
    const qint64 n = data.size();
    w.setDataSize(n);
    w.SetBytes(0, reinterpret_cast<const quint8*>(data.constData()), n);
    w.setDrawGridLines(cl.isSet(gridOpt));

    if (cl.isSet(changedOpt)) {
        // Overwrite mode makes the two digits below replace each listed byte instead of inserting
        // new ones; positions are read with base 0, so "0x10" works.
        w.setInsertMode(false);
        for (const QString& s : cl.value(changedOpt).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            w.SetCursorPos(s.toLongLong(nullptr, 0));
            typeKey(&w, Qt::Key_A, QStringLiteral("a"));
            typeKey(&w, Qt::Key_B, QStringLiteral("b"));
        }
    }
    // Set after --changed, so its forced overwrite mode stays only if --overwrite asks for it.
    w.setInsertMode(!cl.isSet(overwriteOpt));
    // This comes after the --changed typing, so those digits are typed in whichever pane the view
    // starts in.
    if (cl.isSet(charPaneOpt))
        typeKey(&w, Qt::Key_Tab);

    // A selection needs both ends; with only one given, the cursor option is used instead.
    if (cl.isSet(selStartOpt) && cl.isSet(selEndOpt))
        w.SelectBytes(cl.value(selStartOpt).toLongLong(nullptr, 0), cl.value(selEndOpt).toLongLong(nullptr, 0));
    else
        w.SetCursorPos(cl.value(cursorOpt).toLongLong(nullptr, 0));
    // Typed after the cursor or selection is set, so the half-typed byte is the one at the cursor.
    if (cl.isSet(halfOpt))
        typeKey(&w, Qt::Key_7, QStringLiteral("7"));
    // The scroll is applied last, once the data and the view's size are in place.
    if (cl.isSet(scrollOpt))
        w.verticalScrollBar()->setValue(cl.value(scrollOpt).toInt());
    // Lets pending events run before the view is grabbed.
    QCoreApplication::processEvents();

    const QString out = cl.positionalArguments().at(0);
    // The format is forced to PNG whatever the file's extension; failure gives status 1, unlike
    // the usage errors' 2.
    if (!w.grab().save(out, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
