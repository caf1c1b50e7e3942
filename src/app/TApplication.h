// The program's application object: every exception that leaves an event
// handler or a command handler ends here and is shown in the standard error
// box.
#pragma once

#include "Platform.h"

#include <cstdio>

#include <QApplication>
#include <QIcon>
#include <QString>

class QMessageBox;

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The box's text for an exception message: a full stop is added unless
    // the message already ends in a character at or below '.'.
    static QString ErrorText(const QString& message);
    // Caption "Tavilon", error icon, one OK button; the caller owns it.
    static QMessageBox* MakeErrorBox(const QString& message);
    // Shows the box modally and returns when it is closed.
    static void ShowException(const QString& message);
    // After a save stopped by a signal: writes `message` on standard error
    // and lets the signal stop the program. False if no signal is waiting.
    static bool StopIfInterrupted(const QString& message)
    {
        if (!os::InterruptPending())
            return false;
        std::fprintf(stderr, "tavilon: %s\n", message.toLocal8Bit().constData());
        os::RaiseDeferredInterrupt();
        return false;
    }
    // The message of the exception being handled; call inside a catch.
    static QString CurrentExceptionMessage();
};

// Connects a command handler so that an exception it throws is shown by the
// application's error box. Exceptions must not unwind through Qt's signal
// dispatch: Qt is not built to clean up after them and leaks or worse.
template <typename Obj, typename... Args>
auto Guarded(Obj* obj, void (Obj::*handler)(Args...))
{
    return [obj, handler](Args... args) {
        QString message;
        try {
            (obj->*handler)(args...);
            return;
        } catch (...) {
            message = TApplication::CurrentExceptionMessage();
        }
        // A signal stopped a save: say why on stderr and stop, as it asked.
        if (TApplication::StopIfInterrupted(message))
            return;
        TApplication::ShowException(message);
    };
}

// The program's icon, drawn rather than loaded so nothing can be missing.
QIcon MakeAppIcon();
