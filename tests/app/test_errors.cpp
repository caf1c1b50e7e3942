// Failures: the central error box, load and save errors.
#include "FormFixture.h"

#include "BackupFile.h"
#include "BackupFormat.h"
#include "TApplication.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

QString reason(int err)
{
    QString s = QString::fromLocal8Bit(std::strerror(err));
    while (s.endsWith(QLatin1Char('.')))
        s.chop(1);
    return s;
}

} // namespace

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
    ThrowingCommand() { connect(this, &QPushButton::clicked, this, Guarded(this, &ThrowingCommand::run)); }
    void run()
    {
        ++runs;
        throw std::runtime_error("Something failed");
    }
    void trigger() { QTest::mouseClick(this, Qt::LeftButton, {}, rect().center()); }
};

// A widget whose own event handling throws: only the application object can catch it.
class ThrowingWidget : public QWidget {
public:
    int runs = 0;
    ThrowingWidget() { setFocusPolicy(Qt::StrongFocus); }
    void trigger() { QTest::keyClick(this, Qt::Key_A); }

protected:
    void keyPressEvent(QKeyEvent*) override
    {
        ++runs;
        throw std::runtime_error("Something failed");
    }
};

template <typename T>
class CentralErrorBox : public ::testing::Test {};
using Throwers = ::testing::Types<ThrowingCommand, ThrowingWidget>;
TYPED_TEST_SUITE(CentralErrorBox, Throwers);

} // namespace

TYPED_TEST(CentralErrorBox, ShowsTheMessageOnceAndTheProgramCarriesOn)
{
    TypeParam w;
    w.resize(80, 20);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (int round = 1; round <= 2; ++round) {
        ModalWatcher watcher;
        w.trigger();
        settle();
        ASSERT_TRUE(watcher.box().seen) << round;
        EXPECT_EQ(watcher.box().title, QStringLiteral("Tavilon"));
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
    EXPECT_EQ(box.text, QStringLiteral("Cannot open file \"%1\". %2.").arg(QFileInfo(missing).absoluteFilePath(),
                                                                             reason(ENOENT)));
    EXPECT_EQ(form->variables->Count(), 0);
    EXPECT_EQ(form->hexedit->DataSize(), 0);
    EXPECT_EQ(VariableTable.length(), 0);
}

TEST_F(FormTest, LoadingWithAnEmptyPathSaysSoWithAnEmptyName)
{
    writeFile(path("in.gdfs"), backupBytes({{1, 0x0101, {1}}}));
    load(path("in.gdfs"));
    const SeenBox box = load(QString());
    ASSERT_TRUE(box.seen);
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("Cannot open file \"\". "))) << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith(QLatin1Char('.')));
    EXPECT_FALSE(box.text.endsWith(QStringLiteral("..")));
    EXPECT_EQ(form->variables->Count(), 0);
}

TEST_F(FormTest, ATruncatedFileKeepsTheRowsReadBeforeTheBadRecord)
{
    Bytes bytes = backupBytes({{1, 0x0101, {1, 1}}, {2, 0x0202, {2, 2}}, {3, 0x0303, {3, 3, 3, 3}}});
    bytes.resize(bytes.size() - 2);
    writeFile(path("cut.gdfs"), bytes);

    // The message is the backup layer's, with the box's full stop.
    QString message;
    try {
        TVariableTable scratch;
        ReadBackup(bytes, scratch);
    } catch (const BackupError& e) {
        message = QString::fromUtf8(e.what());
    }
    ASSERT_FALSE(message.isEmpty());

    const SeenBox box = load(path("cut.gdfs"));
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.text, TApplication::ErrorText(message));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    ASSERT_EQ(form->variables->Count(), 2);
    EXPECT_EQ(units(), (std::vector<QString>{"0x0101", "0x0202"}));
    clickRow(1);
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
    EXPECT_EQ(readFile(path("plain")), old);
    EXPECT_TRUE(QFileInfo(path("folder")).isDir());
    // The program carries on: the next save works.
    EXPECT_FALSE(save(path("ok.gdfs")).seen);
    EXPECT_EQ(readFile(path("ok.gdfs")), backupBytes({{1, 0x0101, {1}}}));
}
