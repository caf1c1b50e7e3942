// Save beside other programs: a file changed on disk since the window read
// or saved it is not written over without asking, and a save another
// program is running is said at once, never waited for.
#include "FormFixture.h"

#include <QDateTime>
#include <QFileInfo>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Another program changes the file: other bytes, and a later time.
void changeOnDisk(const QString& file, const Bytes& bytes)
{
    std::this_thread::sleep_for(20ms);
    writeFile(file, bytes);
}

TEST_F(FormTest, SaveOverAFileChangedOnDiskAsksFirst)
{
    const Bytes original = backupBytes({{0x01, 0x0A01, {0x10, 0x20}}});
    const Bytes outside = backupBytes({{0x01, 0x0A01, {0x10, 0x20}}, {0x05, 0x0005, {0x55}}});
    struct Case {
        const char* name;
        bool changed;
        Qt::Key answer;   // to the question, if one comes
        bool asks;
        bool overwrites;
    };
    const Case cases[] = {
        {"unchanged: no question", false, Qt::Key_Return, false, true},
        {"changed, No leaves it", true, Qt::Key_N, true, false},
        {"changed, Escape leaves it", true, Qt::Key_Escape, true, false},
        {"changed, Yes writes it", true, Qt::Key_Y, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("a.gdfs"), original);
        ASSERT_FALSE(load(path("a.gdfs")).seen);
        clickRow(0);
        typeHex(QStringLiteral("ff"));
        click(form->Button5);
        if (c.changed)
            changeOnDisk(path("a.gdfs"), outside);
        typeInto(form->Edit2, path("a.gdfs"));
        const SeenBox box = clickWatching(form->Button3, ModalWatcher::pressKey(c.answer));
        EXPECT_EQ(box.seen, c.asks) << box.text.toStdString();
        if (c.asks) {
            EXPECT_TRUE(box.text.contains(QFileInfo(path("a.gdfs")).absoluteFilePath())) << box.text.toStdString();
            EXPECT_TRUE(box.text.contains(QStringLiteral("has changed on disk"))) << box.text.toStdString();
            EXPECT_EQ(box.buttons, (QStringList{QStringLiteral("Yes"), QStringLiteral("No")}));
        }
        const Bytes now = readFile(path("a.gdfs"));
        if (c.overwrites)
            EXPECT_EQ(now, backupBytes({{0x01, 0x0A01, {0xFF, 0x10, 0x20}}}));
        else
            EXPECT_EQ(now, outside);
    }
}

// A file this window saved before counts as known too; a new file asks nothing.
TEST_F(FormTest, SaveOverItsOwnEarlierSaveAsksOnlyWhenChanged)
{
    writeFile(path("in.gdfs"), backupBytes({{0x01, 0x0A01, {0x10}}}));
    ASSERT_FALSE(load(path("in.gdfs")).seen);
    EXPECT_FALSE(save(path("new.gdfs")).seen) << "a new file";
    EXPECT_FALSE(save(path("new.gdfs")).seen) << "as this window left it";
    changeOnDisk(path("new.gdfs"), backupBytes({}));
    typeInto(form->Edit2, path("new.gdfs"));
    const SeenBox box = clickWatching(form->Button3, ModalWatcher::pressKey(Qt::Key_N));
    EXPECT_TRUE(box.seen);
    EXPECT_EQ(readFile(path("new.gdfs")), backupBytes({}));
}

// Another program holds the file's save lock: the window says so at once,
// naming the file, and writes nothing.
TEST_F(FormTest, SaveWhileAnotherSaveRunsSaysSoAtOnce)
{
    const QString file = path("locked.gdfs");
    const Bytes before = backupBytes({{0x02, 0x0002, {2}}});
    writeFile(file, before);
    writeFile(path("in.gdfs"), backupBytes({{0x01, 0x0A01, {0x10}}}));
    ASSERT_FALSE(load(path("in.gdfs")).seen);
    // flock(1) takes the same kind of lock on the file a save takes; -o
    // keeps it from its command, so ending flock ends the lock.
    std::string fileText = file.toStdString();
    std::vector<std::string> args = {"flock", "-o", fileText, "sleep", "30"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // In a group of its own, so that flock and its sleep end together.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t holder = 0;
    const int spawned = posix_spawnp(&holder, "flock", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        GTEST_SKIP() << "flock(1) is not there";
    std::this_thread::sleep_for(300ms);
    // A command would wait an hour here; the window must not wait at all.
    ::setenv("GDFS_LOCK_WAIT", "3600", 1);
    const SeenBox box = save(file);
    ::unsetenv("GDFS_LOCK_WAIT");
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(box.seen);
    EXPECT_TRUE(box.text.contains(QStringLiteral("another save of \"") + QFileInfo(file).absoluteFilePath() +
                                  QStringLiteral("\" is running")))
        << box.text.toStdString();
    EXPECT_TRUE(box.text.contains(QStringLiteral("process ") + QString::number(holder))) << box.text.toStdString();
    EXPECT_EQ(readFile(file), before);
    // Free again: the same Save goes through.
    EXPECT_FALSE(save(file).seen);
    EXPECT_EQ(readFile(file), readFile(path("in.gdfs")));
}

} // namespace
