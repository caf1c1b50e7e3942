#include "TApplication.h"

#include "AppIcon.h"
#include "FormTexts.h"
#include "TMessageText.h"

#include <QMessageBox>
#include <QPixmap>

#include <exception>
#include <memory>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // Only the name: a display name would be appended to every window title.
    setApplicationName(QString::fromUtf8(FormTexts::AppName.data(), qsizetype(FormTexts::AppName.size())));
    setWindowIcon(MakeAppIcon());
    // Lets Wayland desktops match the window to the installed tavilon.desktop
    // (its icon in the task bar, its name in the dock).
    setDesktopFileName(QStringLiteral("tavilon"));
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
        return QString::fromUtf8(FormTexts::UnknownError.data(), qsizetype(FormTexts::UnknownError.size()));
    }
}

QString TApplication::ErrorText(const QString& message)
{
    return QString::fromStdString(FormTexts::ErrorText(message.toStdString()));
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
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(DrawAppIcon(size)));
    return icon;
}
