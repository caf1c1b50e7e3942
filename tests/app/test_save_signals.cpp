// The window's Save stopped by a real signal: the program here is this test
// program running one window in a child process, which loads a big file with
// a second name, changes a variable and saves over the file while the parent
// sends SIGINT, SIGTERM or SIGKILL at a random moment.
#include "FormFixture.h"
#include "../backup/DefaultStopSignals.h"
#include "../backup/TestSeed.h"

#include "Recovery.h"
#include "WorkingCopy.h"

#include <QDir>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

Bytes slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class WindowSaveChild : public FormTest {};

// The window in the child: says "ready" just before it presses Save.
TEST_F(WindowSaveChild, DISABLED_Run)
{
    const QString file = qEnvironmentVariable("TAVILON_SAVE_FILE");
    ASSERT_FALSE(file.isEmpty());
    ASSERT_FALSE(load(file).seen);
    clickRow(0);
    typeHex(QStringLiteral("ab"));
    // A full variable is cut back to 8192 bytes, and a box says so.
    clickWatching(form->Button5);
    typeInto(form->Edit2, file);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    const SeenBox box = clickWatching(form->Button3);
    EXPECT_FALSE(box.seen) << box.text.toStdString();
    std::fputs("saved\n", stdout);
    std::fflush(stdout);
}

// One editor among others racing on a file: after TAVILON_EDIT_DELAY_MS loads it, types TAVILON_EDIT_HEX
// at the start of row TAVILON_EDIT_ROW, stores it and saves over the file,
// answering No if asked whether to save over changes made meanwhile. Says
// on a line of its own what became of it and the box that said so.
TEST_F(WindowSaveChild, DISABLED_Edit)
{
    const QString file = qEnvironmentVariable("TAVILON_SAVE_FILE");
    const int row = qEnvironmentVariableIntValue("TAVILON_EDIT_ROW");
    const QString hex = qEnvironmentVariable("TAVILON_EDIT_HEX");
    ASSERT_FALSE(file.isEmpty());
    auto say = [](const char* what, const SeenBox& box) {
        std::printf("%s%s%s\n", what, box.seen ? ": " : "", box.text.simplified().toStdString().c_str());
        std::fflush(stdout);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(qEnvironmentVariableIntValue("TAVILON_EDIT_DELAY_MS")));
    const SeenBox loaded = load(file);
    if (form->variables->Count() <= row) {
        say("refused", loaded);
        return;
    }
    clickRow(row);
    typeHex(hex);
    clickWatching(form->Button5);
    const SeenBox saved = save(file);
    const bool refused = saved.seen && (saved.text.contains(QStringLiteral("has changed on disk")) ||
                                        saved.text.contains(QStringLiteral("Cannot ")) ||
                                        saved.text.contains(QStringLiteral("another save of")));
    say(refused ? "refused" : "saved", saved);
}

// A save of this file was killed earlier and its old contents wait in a
// copy: Process and Save say where and how to put them back, and carry on.
TEST_F(WindowSaveChild, ProcessAndSaveNameAPendingCopyOfAnInterruptedSave)
{
    const Bytes old = backupBytes({{0x01, 0x0203, {1, 2, 3}}, {0x02, 0x0405, {4}}});
    const QString file = path("a.gdfs");
    writeFile(file, old);
    const fs::path target = file.toStdString();
    const fs::path copyPath = target.parent_path() / ".a.gdfs.tavilon-old-AAAAAA";
    TRecoveryCopy copy;
    copy.file = target.string();
    copy.copy = copyPath.string();
    copy.info = (target.parent_path() / ".a.gdfs.tavilon-info-AAAAAA").string();
    copy.size = static_cast<int64_t>(old.size());
    writeFile(QString::fromStdString(copy.copy), old);
    const std::string note = RecoveryInfoText(copy);
    writeFile(QString::fromStdString(copy.info), Bytes(note.begin(), note.end()));
    const QString notice = QString::fromStdString(RecoveryNotice(copy)) + QLatin1Char('.');

    const SeenBox onLoad = load(file);
    ASSERT_TRUE(onLoad.seen);
    EXPECT_EQ(onLoad.icon, QMessageBox::Warning);
    EXPECT_EQ(onLoad.text, notice);
    EXPECT_EQ(form->variables->Count(), 2);

    const SeenBox onSave = save(file);
    ASSERT_TRUE(onSave.seen);
    // The save finished, so the copy is no longer offered to be put back,
    // only named for what it is.
    EXPECT_TRUE(onSave.text.contains(QStringLiteral("a later save of it finished"))) << onSave.text.toStdString();
    EXPECT_TRUE(onSave.text.contains(QString::fromStdString(copy.copy))) << onSave.text.toStdString();
    EXPECT_FALSE(onSave.text.contains(QStringLiteral("puts them back"))) << onSave.text.toStdString();
    // The save went through and the copy is still there to be put back.
    EXPECT_EQ(slurp(target), old);
    EXPECT_EQ(slurp(copyPath), old);
}

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

Child startChild(const fs::path& file, const fs::path& state)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 15) != "XDG_STATE_HOME=")
            env.emplace_back(*e);
    env.push_back("TAVILON_SAVE_FILE=" + file.string());
    env.push_back("XDG_STATE_HOME=" + state.string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> cenv;
    for (std::string& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string a1 = "--gtest_also_run_disabled_tests", a2 = "--gtest_filter=WindowSaveChild.DISABLED_Run";
    char* argv[] = {self.data(), a1.data(), a2.data(), nullptr};
    Child c;
    const TDefaultStopSignals stops;
    const int rc = posix_spawn(&c.pid, self.c_str(), &fa, &stops.attr, argv, cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return {};
    }
    c.out = ::fdopen(fds[0], "r");
    return c;
}

bool waitFor(FILE* f, const char* word)
{
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::string(line) == std::string(word) + "\n")
            return true;
    return false;
}

int finish(Child& c)
{
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    std::fclose(c.out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(WindowSaveSignals, SignalDuringSaveLeavesTheFileWholeOrRecoverable)
{
    const char* env = std::getenv("TAVILON_SIGNAL_ROUNDS");
    const int rounds = env ? std::atoi(env) : 2;
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path dir = tmp.path().toStdString();
    const fs::path file = dir / "a.gdfs", twin = dir / "b.gdfs", state = dir / "state";
    fs::create_directory(state);
    {
        std::vector<Rec> recs;
        for (int i = 0; i < 20000; ++i)
            recs.push_back(Rec{static_cast<uint8_t>(i >> 8), static_cast<uint16_t>(0x4200 + (i & 0xFF)),
                               Bytes(8192, static_cast<uint8_t>(i * 7))});
        writeFile(QString::fromStdString(file.string()), backupBytes(recs));
    }
    fs::create_hard_link(file, twin);

    // What the window's edit makes of the current bytes: 0xAB typed in
    // front of the first variable.
    auto edited = [](const Bytes& now) {
        TWorkingCopy wc;
        wc.Load(std::span<const uint8_t>(now));
        const TVariableRecord& r = wc.RowRecord(0);
        Bytes value(static_cast<std::size_t>(r.Size));
        r.Data.copyTo(value.data(), value.size());
        value.insert(value.begin(), 0xAB);
        wc.Store(0, value);
        return wc.Save();
    };

    // One clean save, timed from "ready": the signals fall within that span.
    Bytes current = slurp(file);
    Child c = startChild(file, state);
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(waitFor(c.out, "ready"));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(c.out, "saved"));
    const auto saveMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(finish(c), 0);
    ASSERT_EQ(slurp(file), edited(current));
    current = slurp(file);
    std::cout << "[ save     ] " << saveMs << " ms\n";

    const unsigned seed = TestSeed();
    std::mt19937 rng(seed);
    const int stoppers[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
    for (int round = 0; round < rounds; ++round) {
        const int sig = stoppers[rng() % 4];
        const int delayMs = static_cast<int>(rng() % (saveMs + saveMs / 5 + 1));
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed) + ", " + strsignal(sig) +
                     " after " + std::to_string(delayMs) + " ms");
        const Bytes next = edited(current);
        Child k = startChild(file, state);
        ASSERT_GT(k.pid, 0);
        ASSERT_TRUE(waitFor(k.out, "ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(k.pid, sig);
        const int status = finish(k);
        const Bytes now = slurp(file);
        EXPECT_EQ(slurp(twin), now);
        const bool isOld = now == current, isNew = now == next;
        std::cout << "[ outcome  ] " << strsignal(sig) << ": " << (isNew ? "new bytes" : isOld ? "old bytes" : "torn")
                  << ", status " << status << "\n";
        EXPECT_TRUE(status == 0 || status == 128 + sig) << status;
        if (sig != SIGKILL) {
            EXPECT_TRUE(isOld || isNew) << "a held signal tore the file";
        } else if (!isOld && !isNew) {
            const auto copies = PendingRecoveries(file.string());
            ASSERT_EQ(copies.size(), 1u);
            RestoreRecovery(copies.front());
            EXPECT_EQ(slurp(file), current);
        }
        for (const TRecoveryCopy& r : PendingRecoveries(file.string()))
            DiscardRecovery(r);
        current = slurp(file);
        if (HasFailure())
            break;
    }
}

} // namespace
