// A shown main window, files in a scratch folder, and helpers that act as
// the user does: click buttons and rows, type into boxes and the hex view,
// and read and close the modal boxes the program opens.
#pragma once

#include "BackupGen.h"
#include "Main.h"
#include "TListView.h"
#include "TMPHexEditor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

using backupgen::backupBytes;
using backupgen::Rec;

inline void writeFile(const QString& path, const Bytes& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())),
              static_cast<qint64>(bytes.size()));
}

inline Bytes readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray a = f.readAll();
    return Bytes(a.begin(), a.end());
}

inline void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// What a modal box showed, read while it was open.
struct SeenBox {
    bool seen = false;
    QString className;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QRect geometry;
};

// Arms a watcher before the click that opens a modal box: when the box is
// up, it is read into the result and `act` closes it. If no box opens, the
// watcher gives up after a bounded number of event-loop turns and the
// result stays unseen.
class ModalWatcher {
public:
    using Act = std::function<void(QWidget*)>;
    explicit ModalWatcher(Act act = pressKey(Qt::Key_Return)) : state_(std::make_shared<State>())
    {
        state_->act = std::move(act);
        // A box already open (the one this watcher is armed from) is not the one awaited.
        state_->ignore = QApplication::activeModalWidget();
        poll(state_, 0);
    }
    ~ModalWatcher() { state_->cancelled = true; }

    const SeenBox& box() const { return state_->box; }

    static Act pressKey(Qt::Key key)
    {
        return [key](QWidget* w) { QTest::keyClick(w, key); };
    }

private:
    struct State {
        SeenBox box;
        Act act;
        bool cancelled = false;
        QWidget* ignore = nullptr;
    };

    static void poll(std::shared_ptr<State> st, int tries)
    {
        QTimer::singleShot(tries == 0 ? 0 : 5, [st, tries] {
            if (st->cancelled || st->box.seen)
                return;
            QWidget* w = QApplication::activeModalWidget();
            if (!w || w == st->ignore) {
                if (tries < 400)
                    poll(st, tries + 1);
                return;
            }
            st->box.seen = true;
            st->box.className = QString::fromLatin1(w->metaObject()->className());
            st->box.title = w->windowTitle();
            st->box.geometry = w->geometry();
            if (auto* mb = qobject_cast<QMessageBox*>(w)) {
                st->box.text = mb->text();
                st->box.icon = mb->icon();
                for (QAbstractButton* b : mb->buttons())
                    st->box.buttons << b->text().remove(QLatin1Char('&'));
            }
            st->act(w);
        });
    }

    std::shared_ptr<State> state_;
};

class FormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        VariableTable.clear();
        Resetting = false;
        form = std::make_unique<TForm1>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        settle();
    }
    void TearDown() override
    {
        form.reset();
        VariableTable.clear();
    }

    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center()); }

    void typeInto(QLineEdit* e, const QString& text)
    {
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }

    // Clicks a button and reads and closes the box it opens, if any.
    SeenBox clickWatching(QPushButton* b, ModalWatcher::Act closeWith = ModalWatcher::pressKey(Qt::Key_Return))
    {
        ModalWatcher w(std::move(closeWith));
        click(b);
        settle();
        return w.box();
    }

    // Process on the given file.
    SeenBox load(const QString& file)
    {
        typeInto(form->Edit1, file);
        return clickWatching(form->Button1);
    }

    SeenBox save(const QString& file)
    {
        typeInto(form->Edit2, file);
        return clickWatching(form->Button3);
    }

    SeenBox addVariable(const QString& block, const QString& unit, Qt::Key closeKey = Qt::Key_Return)
    {
        typeInto(form->Edit3, block);
        typeInto(form->Edit4, unit);
        return clickWatching(form->Button6, ModalWatcher::pressKey(closeKey));
    }

    QRect rowRect(int row) const
    {
        TListView* v = form->variables;
        return v->visualRect(v->model()->index(row, 0));
    }

    void clickRow(int row)
    {
        form->variables->MakeVisible(row);
        QTest::mouseClick(form->variables->viewport(), Qt::LeftButton, {}, rowRect(row).center());
        settle();
    }

    // A point in the list below the last row.
    void clickEmptyListSpace()
    {
        TListView* v = form->variables;
        const QPoint p(20, v->viewport()->height() - 4);
        ASSERT_FALSE(v->indexAt(p).isValid());
        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, p);
        settle();
    }

    void typeHex(const QString& keys)
    {
        form->hexedit->setFocus();
        QTest::keyClicks(form->hexedit, keys);
        settle();
    }

    Bytes hexBytes() const
    {
        const QByteArray a = form->hexedit->Data();
        return Bytes(a.begin(), a.end());
    }

    struct Row {
        QString block, unit, size, sizeDec, recordIndex;
        bool operator==(const Row&) const = default;
    };
    Row row(int i) const
    {
        TListView* v = form->variables;
        return {v->Caption(i), v->SubItem(i, 0), v->SubItem(i, 1), v->SubItem(i, 2), v->SubItem(i, 3)};
    }
    std::vector<QString> units() const
    {
        std::vector<QString> out;
        for (int i = 0; i < form->variables->Count(); ++i)
            out.push_back(form->variables->SubItem(i, 0));
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<TForm1> form;
};

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
