// Failures: the central error box, load and save errors.
#include "FormFixture.h"

#include "FormTexts.h"

#include "BackupFile.h"
#include "BackupFormat.h"
#include "TApplication.h"
#include "TMessageText.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Trailing full stops are stripped from the system text because the expected messages add exactly
// one stop after the reason.
QString reason(int err)
{
    QString s = QString::fromLocal8Bit(std::strerror(err));
    while (s.endsWith(QLatin1Char('.')))
        s.chop(1);
    return s;
}

} // namespace

// A stop is added only when the last character's code is above '.': after a letter, a digit or
// '/'. It is not added after '.', '"', ')', space, ',' or '-'. An empty text stays empty.
TEST(ErrorText, AddsAFullStopOnlyAfterCharactersAboveIt)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Range check error", "Range check error."},
        {"Cannot open file \"/x\". No such file or directory", "Cannot open file \"/x\". No such file or directory."},
        {"ends in a stop.", "ends in a stop."},
        {"ends in a quote\"", "ends in a quote\""},
        {"ends in a parenthesis)", "ends in a parenthesis)"},
        {"ends in a space ", "ends in a space "},
        {"ends in a comma,", "ends in a comma,"},
        {"ends in a hyphen-", "ends in a hyphen-"},
        {"ends in a slash/", "ends in a slash/."},
        {"ends in a digit 0", "ends in a digit 0."},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(TApplication::ErrorText(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

namespace {

// A command whose handler throws, connected the way the window connects its own.
class ThrowingCommand : public QPushButton {
public:
    int runs = 0;
    // Wrapped in Guarded like the window's own slots, so the exception reaches the same central
    // box.
    ThrowingCommand() { connect(this, &QPushButton::clicked, this, Guarded(this, &ThrowingCommand::run)); }
    void run()
    {
        ++runs;
        throw std::runtime_error("Something failed");
    }
    // Clicking the centre of the button emits clicked, which runs the guarded run().
    void trigger() { QTest::mouseClick(this, Qt::LeftButton, {}, rect().center()); }
};

// A widget whose own event handling throws: only the application object can catch it.
class ThrowingWidget : public QWidget {
public:
    int runs = 0;
    // Without a focus policy the widget would not take the key that QTest sends.
    ThrowingWidget() { setFocusPolicy(Qt::StrongFocus); }
    void trigger() { QTest::keyClick(this, Qt::Key_A); }

protected:
    // Thrown from event handling itself rather than from a connected slot. Only the application
    // object's event dispatch is left to catch it.
    void keyPressEvent(QKeyEvent*) override
    {
        ++runs;
        throw std::runtime_error("Something failed");
    }
};

template <typename T>
class CentralErrorBox : public ::testing::Test {};
using Throwers = ::testing::Types<ThrowingCommand, ThrowingWidget>;
// Both throwers go through the same checks, so slot errors and event errors show the same box.
TYPED_TEST_SUITE(CentralErrorBox, Throwers);

} // namespace

TYPED_TEST(CentralErrorBox, ShowsTheMessageOnceAndTheProgramCarriesOn)
{
    TypeParam w;
    w.resize(80, 20);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The second round shows the program still works after the first box. runs == round shows each
    // trigger ran the handler exactly once.
    for (int round = 1; round <= 2; ++round) {
        // A fresh watcher each round, so each round reads only its own box.
        ModalWatcher watcher;
        w.trigger();
        settle();
        ASSERT_TRUE(watcher.box().seen) << round;
        EXPECT_EQ(watcher.box().title, QStringLiteral("Tavilon"));
        // The thrown text has no stop; ErrorText adds it.
        EXPECT_EQ(watcher.box().text, QStringLiteral("Something failed."));
        EXPECT_EQ(watcher.box().icon, QMessageBox::Critical);
        EXPECT_EQ(watcher.box().buttons, QStringList{QStringLiteral("OK")});
        EXPECT_EQ(w.runs, round);
    }
}

TEST_F(FormTest, LoadingAMissingFileEmptiesTheWorkingCopyAndSaysWhy)
{
    writeFile(path("in.gdfs"), backupBytes({{1, 0x0101, {1}}, {2, 0x0202, {2}}}));
    load(path("in.gdfs"));
    clickRow(1);
    ASSERT_EQ(form->hexedit->DataSize(), 1);

    const QString missing = path("missing.gdfs");
    const SeenBox box = load(missing);
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.title, QStringLiteral("Tavilon"));
    // The message quotes the absolute path, then the system reason with one stop added.
    EXPECT_EQ(box.text, QStringLiteral("Cannot open file \"%1\". %2.").arg(QFileInfo(missing).absoluteFilePath(),
                                                                             reason(ENOENT)));
    EXPECT_EQ(form->variables->Count(), 0);
    EXPECT_EQ(form->hexedit->DataSize(), 0);
    // The table behind the list is cleared as well, not just the list and the view.
    EXPECT_EQ(VariableTable.length(), 0);
}

TEST_F(FormTest, LoadingWithAnEmptyPathSaysSoWithAnEmptyName)
{
    writeFile(path("in.gdfs"), backupBytes({{1, 0x0101, {1}}}));
    load(path("in.gdfs"));
    const SeenBox box = load(QString());
    ASSERT_TRUE(box.seen);
    // The system reason for an empty path is not pinned down, so only the empty quotes, a single
    // final stop and the absence of a doubled stop are checked.
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("Cannot open file \"\". "))) << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith(QLatin1Char('.')));
    EXPECT_FALSE(box.text.endsWith(QStringLiteral("..")));
    EXPECT_EQ(form->variables->Count(), 0);
}

TEST_F(FormTest, ProcessOnAFifoNobodyWritesAnswersAtOnce)
{
    const QString fifo = path("fifo");
    // A named pipe with no writer: opening it for reading can block until some writer opens it.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    // Should Process wait for a writer, this one comes after a while and
    // writes nothing, so the test ends with a wrong message, not a hang.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread rescue([&] {
        std::unique_lock lock(m);
        // wait_for with a predicate returns false only on timeout. Opening the write end without
        // blocking and closing it at once gives a blocked reader end-of-file.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }))
            ::close(::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK));
    });
    const SeenBox box = load(fifo);
    {
        // done is set under the mutex so the waiting thread's predicate cannot miss it before
        // notify_one wakes it.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    rescue.join();
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.text, QStringLiteral("Cannot read file \"%1\". It is a pipe that nothing is writing to.")
                            .arg(QFileInfo(fifo).absoluteFilePath()));
    EXPECT_EQ(form->variables->Count(), 0);
}

TEST_F(FormTest, ProcessOnAFifoWithAWriterReadsItToItsEnd)
{
    const QString fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    // A reader of our own lets the writer open first; it never reads.
    const int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int writer = ::open(fifo.toLocal8Bit().constData(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const Bytes bytes = backupBytes({{1, 0x0101, {1}}, {2, 0x0202, Bytes(5000, 2)}, {3, 0x0303, {3}}});
    // The bytes come a little after Process has started waiting for them.
    std::thread write([&] {
        // The 200 ms delay makes the bytes arrive after Process has begun waiting for them.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (std::size_t done = 0; done < bytes.size();) {
            // Writes go in pieces of at most 1000 bytes, so the 5000-byte record arrives over
            // several writes and must be reassembled.
            const ssize_t n = ::write(writer, bytes.data() + done, std::min<std::size_t>(1000, bytes.size() - done));
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(writer);
    });
    const SeenBox box = load(fifo);
    write.join();
    ::close(reader);
    EXPECT_FALSE(box.seen) << box.text.toStdString();
    EXPECT_EQ(units(), (std::vector<QString>{"0x0101", "0x0202", "0x0303"}));
}

TEST_F(FormTest, ATruncatedFileKeepsTheRowsReadBeforeTheBadRecord)
{
    Bytes bytes = backupBytes({{1, 0x0101, {1, 1}}, {2, 0x0202, {2, 2}}, {3, 0x0303, {3, 3, 3, 3}}});
    // Dropping the last two bytes cuts into the third record. The first two records stay whole.
    bytes.resize(bytes.size() - 2);
    writeFile(path("cut.gdfs"), bytes);

    // The message is the backup layer's, with what the list keeps.
    QString message;
    try {
        // Reading the same bytes into a scratch table yields the exact BackupError text the form
        // is expected to pass on.
        TVariableTable scratch;
        ReadBackup(bytes, scratch);
    } catch (const BackupError& e) {
        message = QString::fromUtf8(e.what());
    }
    ASSERT_FALSE(message.isEmpty());

    const SeenBox box = load(path("cut.gdfs"));
    ASSERT_TRUE(box.seen);
    // The expected text is built with the same FormTexts function the form uses. What is checked
    // is that the backup layer's message is passed through, not its wording.
    EXPECT_EQ(box.text, QString::fromStdString(FormTexts::DamagedLoad(message.toStdString(), 2, 2)));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    ASSERT_EQ(form->variables->Count(), 2);
    EXPECT_EQ(units(), (std::vector<QString>{"0x0101", "0x0202"}));
    clickRow(1);
    // The rows kept before the damage hold their full bytes.
    EXPECT_EQ(hexBytes(), (Bytes{2, 2}));
}

TEST_F(FormTest, SavingWhereNoFileCanBeCreatedLeavesTheOldFile)
{
    writeFile(path("in.gdfs"), backupBytes({{1, 0x0101, {1}}}));
    load(path("in.gdfs"));

    // A folder in the way of the file, and a path through a plain file.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const Bytes old = {9, 9, 9};
    writeFile(path("plain"), old);
    const struct {
        QString target;
    } cases[] = {
        {path("folder")},
        {path("plain") + QStringLiteral("/out.gdfs")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        const SeenBox box = save(c.target);
        ASSERT_TRUE(box.seen);
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_TRUE(box.text.startsWith(
            QStringLiteral("Cannot create file \"%1\". ").arg(QFileInfo(c.target).absoluteFilePath())))
            << box.text.toStdString();
        EXPECT_TRUE(box.text.endsWith(QLatin1Char('.')));
    }
    // The plain file that stood in the way is untouched by the failed save.
    EXPECT_EQ(readFile(path("plain")), old);
    EXPECT_TRUE(QFileInfo(path("folder")).isDir());
    // The program carries on: the next save works.
    EXPECT_FALSE(save(path("ok.gdfs")).seen);
    EXPECT_EQ(readFile(path("ok.gdfs")), backupBytes({{1, 0x0101, {1}}}));
}

namespace {

// How a message box laid its text out, read while it was open.
struct BoxLayout {
    bool fitted = false; // shown through TMessageText
    QStringList lines;
    // Pixel width of the longest line in the label's font.
    int widestLine = 0;
    QRect text;          // in the box
    // Height the label asks for at its current width. The text rectangle must be at least this
    // tall.
    int neededHeight = 0;
    QRect box;           // on the screen, frame included
    QRect screen;
    QRect buttons;       // in the box
};

// Fields whose child widget is not found keep their defaults. fitted is false when there is no
// TMessageText or it is hidden.
BoxLayout readLayout(QMessageBox* mb)
{
    BoxLayout out;
    out.box = mb->frameGeometry();
    out.screen = mb->screen()->availableGeometry();
    if (auto* bb = mb->findChild<QDialogButtonBox*>())
        out.buttons = bb->geometry();
    if (auto* t = mb->findChild<TMessageText*>()) {
        out.fitted = t->isVisible();
        out.lines = t->Lines();
        for (const QString& line : out.lines)
            out.widestLine = std::max(out.widestLine, t->fontMetrics().horizontalAdvance(line));
        out.text = t->geometry();
        out.neededHeight = t->heightForWidth(t->width());
    }
    return out;
}

// The whole text is there, on lines that fit the box, above the buttons,
// and the box is on the screen.
void expectAllInSight(const BoxLayout& l, const QString& text)
{
    // Joining the lines and removing the newlines from the text must agree, so wrapping loses and
    // adds no characters.
    EXPECT_EQ(l.lines.join(QString()), QString(text).remove(QLatin1Char('\n')));
    EXPECT_LE(l.widestLine, l.text.width());
    EXPECT_GE(l.text.height(), l.neededHeight);
    EXPECT_LE(l.text.bottom(), l.buttons.top());
    EXPECT_GE(l.text.left(), 0);
    EXPECT_LE(l.text.right(), l.box.width());
    EXPECT_TRUE(l.screen.contains(l.box)) << l.box.width() << "x" << l.box.height();
}

} // namespace

TEST_F(FormTest, ALongPathWrapsInTheErrorBoxAndTheReasonStaysInSight)
{
    // 300 characters without a space, in two long folder names.
    const QString base = dir.path() + QLatin1Char('/');
    // Sized so the whole path is exactly 300 characters. With a 40-character base, rest is 300 −
    // 40 − 6 = 254: a folder of 127 'd' and a name of 127 'f', and 40 + 127 + 1 + 127 + 5 = 300.
    const int rest = 300 - int(base.size()) - int(QStringLiteral("/.gdfs").size());
    // Guards against a temporary folder so long that the names would become trivial.
    ASSERT_GT(rest, 20);
    const QString missing = base + QString(rest / 2, QLatin1Char('d')) + QLatin1Char('/') +
                            QString(rest - rest / 2, QLatin1Char('f')) + QStringLiteral(".gdfs");
    ASSERT_EQ(missing.size(), 300);
    const QString expected = QStringLiteral("Cannot open file \"%1\". %2.").arg(missing, reason(ENOENT));

    BoxLayout seen;
    typeInto(form->Edit1, missing);
    const SeenBox box = clickWatching(form->Button1, [&](QWidget* w) {
        if (auto* mb = qobject_cast<QMessageBox*>(w))
            seen = readLayout(mb);
        // Return closes whatever opened, so the click returns.
        QTest::keyClick(w, Qt::Key_Return);
    });
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.text, expected); // the message itself is untouched
    ASSERT_TRUE(seen.fitted);
    EXPECT_GE(seen.lines.size(), 3);
    expectAllInSight(seen, expected);
    // Only the path breaks inside a word: the reason's words stay whole.
    const qsizetype reasonStart = expected.indexOf(QStringLiteral("\". ")) + 3;
    qsizetype end = 0;
    for (const QString& line : seen.lines) {
        end += line.size();
        // For each line that ends inside the reason, other than the last, the character just
        // before the break must be a space.
        if (end > reasonStart && end < expected.size()) {
            EXPECT_EQ(expected.at(end - 1), QLatin1Char(' ')) << line.toStdString();
        }
    }
}

TEST(MessageBoxText, OnlyTextTheLabelCannotShowIsRewrapped)
{
    const QString longName = QString(250, QLatin1Char('n')) + QStringLiteral(".gdfs");
    struct Case {
        const char* name;
        std::function<QMessageBox*()> make;
        bool fitted;
        QString lastLineEnd;
    };
    // Only the question with a 250-character file name is expected to need TMessageText. The other
    // three must fit in the box's own label.
    const Case cases[] = {
        {"short error", [] { return TApplication::MakeErrorBox(QStringLiteral("Range check error")); }, false, {}},
        {"invalid input", [] { return MakeGrowUpBox(); }, false, {}},
        {"prose that wraps between words",
         [] {
             QString words;
             for (int i = 0; i < 40; ++i)
                 words += QStringLiteral("word%1 ").arg(i);
             return TApplication::MakeErrorBox(words.trimmed());
         },
         false, {}},
        // The file dialog's own question names the file.
        {"question with a long file name",
         [longName] {
             return new QMessageBox(QMessageBox::Warning, QStringLiteral("Select your GDFS Output"),
                                    longName + QStringLiteral(" already exists.\nDo you want to replace it?"),
                                    QMessageBox::Yes | QMessageBox::No);
         },
         true, QStringLiteral("Do you want to replace it?")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The boxes are created with new and no parent, so unique_ptr deletes each one.
        std::unique_ptr<QMessageBox> box(c.make());
        const QString text = box->text();
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        settle();
        const BoxLayout l = readLayout(box.get());
        EXPECT_EQ(box->text(), text);
        EXPECT_EQ(l.fitted, c.fitted);
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        // The box's own label and TMessageText are never both visible.
        EXPECT_EQ(label->isVisible(), !c.fitted);
        if (c.fitted) {
            EXPECT_TRUE(l.lines.last().endsWith(c.lastLineEnd)) << l.lines.last().toStdString();
            expectAllInSight(l, text);
        } else {
            // The box's own label shows it all.
            const int flags = Qt::AlignLeft | (label->wordWrap() ? Qt::TextWordWrap : 0);
            // A height of 1 << 20 leaves the height unbounded, so the resulting rectangle is the
            // space the text needs at the label's width.
            const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 1 << 20), flags, text);
            EXPECT_LE(needed.width(), label->width());
            EXPECT_LE(needed.height(), label->height());
        }
        box->hide();
    }
}
