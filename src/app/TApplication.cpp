#include "TApplication.h"

#include "TMessageText.h"

#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <exception>
#include <memory>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // Only the name: a display name would be appended to every window title.
    setApplicationName(QStringLiteral("Tavilon"));
    setWindowIcon(MakeAppIcon());
}

// Every event passes here. The last net, for exceptions from a widget's own
// event handling; command handlers are caught nearer, by Guarded.
bool TApplication::notify(QObject* receiver, QEvent* event)
{
    QString message;
    try {
        const bool result = QApplication::notify(receiver, event);
        // A message box has just sized itself for its text. Every box, the
        // program's and the file dialogs', then wraps a long path instead of
        // cutting it off and what follows it with it.
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(receiver))
                TMessageText::Fit(box);
        }
        return result;
    } catch (...) {
        message = CurrentExceptionMessage();
    }
    ShowException(message);
    return false;
}

QString TApplication::CurrentExceptionMessage()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString TApplication::ErrorText(const QString& message)
{
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + QLatin1Char('.');
    return message;
}

QMessageBox* TApplication::MakeErrorBox(const QString& message)
{
    auto* box = new QMessageBox(QMessageBox::Critical, applicationName(), ErrorText(message), QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    return box;
}

void TApplication::ShowException(const QString& message)
{
    std::unique_ptr<QMessageBox> box(MakeErrorBox(message));
    box->exec();
}

QIcon MakeAppIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        // A navy tile with a pale "page" of byte cells, one of them marked.
        QPainterPath tile;
        tile.addRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.18, s * 0.18);
        p.fillPath(tile, QColor(0x1F, 0x3A, 0x7A));
        const QRectF page(s * 0.16, s * 0.16, s * 0.68, s * 0.68);
        p.fillRect(page, QColor(0xF4, 0xF1, 0xE4));
        const int cells = 4;
        const qreal cell = page.width() / cells;
        for (int r = 0; r < cells; ++r) {
            for (int c = 0; c < cells; ++c) {
                const QRectF rc(page.left() + c * cell + cell * 0.18, page.top() + r * cell + cell * 0.18,
                                cell * 0.64, cell * 0.64);
                const bool marked = (r == 1 && c == 2);
                p.fillRect(rc, marked ? QColor(0xE0, 0x6C, 0x1A) : ((r + c) % 2 ? QColor(0x00, 0x00, 0x80)
                                                                                 : QColor(0x4A, 0x78, 0xD0)));
            }
        }
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}
