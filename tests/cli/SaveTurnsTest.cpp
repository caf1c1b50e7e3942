// Saves in company: many gdfs edits of one file at once, recovery beside a
// running save and after later ones, and notes that are not ours.
#include "GdfsRun.h"

#include "Recovery.h"
#include "../backup/TestSeed.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// Returns TAVILON_CONCURRENCY_ROUNDS when it is set and non-empty, otherwise `brief`. The parsed
// value is kept at 1 or more, so "5" gives 5 while "0" or "abc" (atoi gives 0) give 1.
int roundsFromEnvironment(int brief)
{
    if (const char* s = std::getenv("TAVILON_CONCURRENCY_ROUNDS"); s && *s)
        return std::max(1, std::atoi(s));
    return brief;
}

// Each test gets its own state folder inside the scratch folder through XDG_STATE_HOME, and a lock
// wait of 20 through GDFS_LOCK_WAIT. The gdfs children inherit both because start passes `environ`
// on. TearDown unsets both before the base teardown runs.
class SaveTurns : public GdfsTest {
protected:
    void SetUp() override
    {
        GdfsTest::SetUp();
        state = dir / "state";
        // RecoveryTable removes and remakes this folder between cases, so no case sees notes or
        // state from an earlier one.
        fs::create_directory(state);
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        ::setenv("GDFS_LOCK_WAIT", "20", 1);
    }
    void TearDown() override
    {
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("GDFS_LOCK_WAIT");
        GdfsTest::TearDown();
    }

    // A running child: its pid, which is -1 until posix_spawn fills it in, and the file that
    // captures its diagnostic output. finish reaps it by that pid.
    struct Child {
        pid_t pid = -1;
        fs::path err;
    };
    // Starts gdfs without waiting for it; its stderr goes to a file.
    Child start(const std::vector<std::string>& args, const std::string& tag) const
    {
        Child c;
        c.err = dir / ("err-" + tag);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // The file is truncated per tag, so two children started with the same tag share one err
        // file and the later child overwrites it.
        posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv = {GDFS_BINARY};
        for (const std::string& a : args)
            argv.push_back(a.front() == '@' ? (dir / a.substr(1)).string() : a);
        std::vector<char*> cargs;
        // The char* entries point into the strings in `argv`, which stay alive until posix_spawn
        // has copied them. The trailing nullptr is the terminator that posix_spawn requires.
        for (std::string& a : argv)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        // Passing `environ` makes the child see the current XDG_STATE_HOME and GDFS_LOCK_WAIT,
        // including values a test changes with setenv after SetUp.
        EXPECT_EQ(posix_spawn(&c.pid, GDFS_BINARY, &fa, nullptr, cargs.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        return c;
    }
#ifdef APP_TESTS_BINARY
    // The window as one more editor, run by the window's test program:
    // after `delayMs` it loads `file`, types `hex` at the start of row `row` and saves over `file`; what
    // became of it is a line of its standard output, kept in `err`.
    Child startWindow(const fs::path& file, int row, const std::string& hex, int delayMs, const std::string& tag) const
    {
        Child c;
        c.err = dir / ("err-" + tag);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Here stdout, not stderr, is captured, because the window child reports "saved" or
        // "refused: …" as a line of its standard output.
        posix_spawn_file_actions_addopen(&fa, 1, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // The TAVILON_EDIT_* variables and the offscreen Qt platform are placed ahead of the
        // inherited environment, which is then appended unchanged.
        std::vector<std::string> env = {"TAVILON_SAVE_FILE=" + file.string(), "TAVILON_EDIT_ROW=" + std::to_string(row),
                                        "TAVILON_EDIT_HEX=" + hex, "TAVILON_EDIT_DELAY_MS=" + std::to_string(delayMs),
                                        "QT_QPA_PLATFORM=offscreen"};
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        std::vector<char*> cenv;
        for (std::string& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        // Only WindowSaveChild.DISABLED_Edit runs in the app test binary.
        // --gtest_also_run_disabled_tests is needed because gtest skips DISABLED_ tests by
        // default.
        std::string self = APP_TESTS_BINARY, a1 = "--gtest_also_run_disabled_tests",
                    a2 = "--gtest_filter=WindowSaveChild.DISABLED_Edit";
        char* argv[] = {self.data(), a1.data(), a2.data(), nullptr};
        EXPECT_EQ(posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv, cenv.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        return c;
    }
#endif
    // Blocks until the child ends and returns its exit code, or 128 plus the signal number when a
    // signal ended it, as a shell reports it. For example, a SIGINT (2) death gives 130, which the
    // Ctrl-C test compares against 128 + SIGINT.
    static int finish(const Child& c)
    {
        int st = 0;
        ::waitpid(c.pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    // The variable's bytes as gdfs dumps them raw.
    Bytes valueOf(const std::string& file, const std::string& var) const
    {
        // "-o -" sends the raw bytes to stdout. A failing dump records a test failure but still
        // returns whatever stdout held.
        const RunResult r = run({"dump", file, var, "--raw", "-o", "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        return Bytes(r.out.begin(), r.out.end());
    }

    // Names in the scratch folder that a save of ours left behind.
    std::vector<std::string> leftovers() const
    {
        // Any name containing ".tavilon-" counts, which covers the -new-, -old- and -info- files
        // the other tests look for. Once every save has ended, callers expect this list to be
        // empty.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n.find(".tavilon-") != std::string::npos)
                out.push_back(n);
        }
        return out;
    }

    fs::path state;
};

// Builds the "group:id" name of editor i's variable, matching the Rec keys 0x10+i and 0x0100+i
// that the concurrent test creates. For example, i = 3 gives "13:0103".
std::string varName(int i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X:%04X", 0x10 + i, 0x0100 + i);
    return buf;
}

// Turns bytes into uppercase hex pairs separated by single spaces, with the trailing space
// dropped. {0xAB, 0x01} gives "AB 01", and empty input gives "". buf holds two digits, a space and
// the terminator.
std::string hexOf(const Bytes& b)
{
    std::string s;
    char buf[4];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof buf, "%02X ", v);
        s += buf;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

// N edits of different variables of one file, started at random moments:
// every edit that says it saved is in the file, every other one says why,
// the file always reads whole and nothing of ours is left behind. Both ways
// a save can go: a plain file is replaced, a hard-linked one rewritten in place.
TEST_F(SaveTurns, ConcurrentEditsKeepEveryChange)
{
    // The seed is shown in every SCOPED_TRACE, so a failing interleaving can be replayed with the
    // same random lengths, bytes and delays.
    const unsigned seed = TestSeed();
    backupgen::Rng rng(seed);
    const int rounds = roundsFromEnvironment(2);
    // Each editor owns a different variable, so no two edits touch the same record. A change that
    // is missing afterwards can only mean one save overwrote another.
    constexpr int Editors = 8;
    // With APP_TESTS_BINARY defined, editor 5's slot is run by the window child; otherwise it is
    // an ordinary command-line editor.
    [[maybe_unused]] constexpr int WindowEditor = 5;
    [[maybe_unused]] int windowSaved = 0, windowRefused = 0;
    for (int round = 0; round < rounds; ++round) {
        // Each round runs twice: once on a file with one name, which is replaced, and once on a
        // file with a second hard link, which is rewritten in place.
        for (const bool linked : {false, true}) {
            SCOPED_TRACE("round " + std::to_string(round) + (linked ? ", hard-linked" : ", plain") +
                         ", TAVILON_SEED=" + std::to_string(seed));
            std::vector<Rec> recs;
            // Editor i's record starts as 1 to 200 bytes of 0x11; these bytes are what a refused
            // editor must leave behind.
            for (int i = 0; i < Editors; ++i)
                recs.push_back({static_cast<uint8_t>(0x10 + i), static_cast<uint16_t>(0x0100 + i),
                                Bytes(static_cast<std::size_t>(rng.between(1, 200)), 0x11)});
            // Bulk, so that a save takes long enough to overlap others.
            for (int i = 0; i < 3000; ++i)
                recs.push_back({0xF0, static_cast<uint16_t>(i), Bytes(512, static_cast<uint8_t>(i))});
            // Both names are removed first, so the link made in a linked pass does not leave
            // f.gdfs with two names during the next plain pass.
            fs::remove(path("f.gdfs"));
            fs::remove(path("link.gdfs"));
            put(path("f.gdfs"), backupBytes(recs));
            if (linked)
                fs::create_hard_link(path("f.gdfs"), path("link.gdfs"));

            // wanted[i] holds the bytes editor i tries to store, and children[i] is the process
            // doing it; both are indexed by editor, not by start order.
            std::vector<Bytes> wanted(Editors);
            std::vector<Child> children(Editors);
            // The window starts first: it takes longest to get going.
            for (int k = 0; k < Editors; ++k) {
                // Maps start order to editor. k = 0 gives 5 (the window), k = 1..5 give 0..4, and
                // k = 6, 7 give 6, 7. So the window starts first and every editor starts exactly
                // once.
                const int i = k == 0 ? WindowEditor : k <= WindowEditor ? k - 1 : k;
                // Each editor writes 1 to 64 random bytes, so its new value almost always differs
                // from the 0x11 fill it replaces.
                wanted[i] = Bytes(static_cast<std::size_t>(rng.between(1, 64)));
                for (auto& b : wanted[i])
                    b = static_cast<uint8_t>(rng.next());
                // A random 0–30 ms gap before each start varies how the saves overlap from run to
                // run.
                std::this_thread::sleep_for(std::chrono::milliseconds(rng.between(0, 30)));
#ifdef APP_TESTS_BINARY
                if (i == WindowEditor) {
                    // The window types one byte at the start of its row (inserting,
                    // as its hex view starts).
                    wanted[i] = recs[i].data;
                    // The expected value is the original record with one random byte put in front,
                    // because the window inserts at the start of the row.
                    wanted[i].insert(wanted[i].begin(), static_cast<uint8_t>(rng.next()));
                    // Sometimes before the others save, sometimes after them all.
                    children[i] = startWindow(path("f.gdfs"), i, hexOf(Bytes{wanted[i][0]}), rng.between(0, 600),
                                              std::to_string(i));
                    // The window's child is started; the command-line branch below is skipped for
                    // it.
                    continue;
                }
#endif
                // Editors 3 and 7 (i % 4 == 3) use a patch whose "old" side is the record's bytes
                // as first written; the others use set --hex.
                if (i % 4 == 3) {
                    // A patch carried in place, beside plain sets.
                    const std::string patch = "{\"format\": \"gdfs-patch\", \"version\": 1, \"changes\": [{\"var\": \"" +
                                              varName(i) + "\", \"old\": \"" + hexOf(recs[i].data) + "\", \"new\": \"" +
                                              hexOf(wanted[i]) + "\"}]}";
                    // Each patch editor gets its own file (p3.json, p7.json), so no patch is
                    // overwritten while another child may still be reading it.
                    put(path("p" + std::to_string(i) + ".json"), patch);
                    children[i] = start({"apply", "@p" + std::to_string(i) + ".json", "@f.gdfs", "--in-place"},
                                        std::to_string(i));
                } else {
                    children[i] = start({"set", "@f.gdfs", varName(i), "--hex", hexOf(wanted[i]), "--in-place"},
                                        std::to_string(i));
                }
            }
            // Children are reaped in editor order. They have all been running concurrently, so
            // this order affects only when each result is read.
            for (int i = 0; i < Editors; ++i) {
                const int status = finish(children[i]);
                const std::string err = slurpText(children[i].err);
#ifdef APP_TESTS_BINARY
                if (i == WindowEditor) {
                    // Its line: "saved", or "refused: " and the box that said why.
                    std::string said;
                    // Every output line is scanned, and the last one starting with "saved" or
                    // "refused" decides the window's outcome.
                    std::istringstream lines(err);
                    for (std::string line; std::getline(lines, line);)
                        if (line.rfind("saved", 0) == 0 || line.rfind("refused", 0) == 0)
                            said = line;
                    EXPECT_EQ(status, 0) << err;
                    if (said.rfind("saved", 0) == 0) {
                        EXPECT_EQ(valueOf("f.gdfs", varName(i)), wanted[i]) << "the window said it saved";
                    } else {
                        // A refusal must start with "refused: " and give one of three reasons. The
                        // window's variable must then still hold the bytes it had before the
                        // round.
                        EXPECT_EQ(said.rfind("refused: ", 0), 0u) << err;
                        EXPECT_TRUE(said.find("has changed on disk since this window last read or saved it") !=
                                        std::string::npos ||
                                    said.find("another save of") != std::string::npos ||
                                    said.find("is rewriting it in place") != std::string::npos)
                            << said;
                        EXPECT_EQ(valueOf("f.gdfs", varName(i)), recs[i].data);
                    }
                    // Counts the window's outcome for the summary printed after all rounds.
                    ++(said.rfind("saved", 0) == 0 ? windowSaved : windowRefused);
                    fs::remove(children[i].err);
                    continue;
                }
#endif
                // Status 0 means the editor's bytes must be in the file whatever the others did.
                // The only accepted failure is status 2 naming the running save, and the variable
                // must then be unchanged.
                if (status == 0) {
                    EXPECT_EQ(valueOf("f.gdfs", varName(i)), wanted[i]) << "editor " << i << " said it saved";
                } else {
                    EXPECT_EQ(status, 2) << err;
                    EXPECT_NE(err.find("another save of \"" + path("f.gdfs").string() + "\" is running"),
                              std::string::npos)
                        << "editor " << i << ": " << err;
                    EXPECT_EQ(valueOf("f.gdfs", varName(i)), recs[i].data);
                }
                fs::remove(children[i].err);
            }
            // "check" must exit with 0 or 1 after all editors end; 2 or higher fails the round.
            EXPECT_LE(run({"check", "f.gdfs"}).status, 1) << "the file reads whole";
            if (linked) {
                // Both names must still show the same bytes, meaning the linked file was rewritten
                // in place rather than one name being replaced.
                EXPECT_EQ(slurp(path("f.gdfs")), slurp(path("link.gdfs")));
            }
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
#ifdef APP_TESTS_BINARY
    std::cout << "the window saved " << windowSaved << " times and was refused " << windowRefused << " times\n";
#endif
}

// A second save, or a read, waits for the first, then refuses after
// GDFS_LOCK_WAIT, naming the file and who holds it; a stopped save holds it.
TEST_F(SaveTurns, StoppedSaveMakesOthersWaitThenRefuse)
{
    // 20000 records of 2048 bytes, about 40 MiB, make the in-place save slow enough to be stopped
    // partway.
    std::vector<Rec> recs = {{0x01, 0x0001, Bytes(10, 1)}};
    for (int i = 0; i < 20000; ++i)
        recs.push_back({0xF0, static_cast<uint16_t>(i), Bytes(2048, static_cast<uint8_t>(i))});
    put(path("f.gdfs"), backupBytes(recs));
    // The second name makes the save go in place and lets the competing save reach the same file
    // by another path.
    fs::create_hard_link(path("f.gdfs"), path("g.gdfs"));
    // A stopped in-place save: its copy and note are there, its writes are not done.
    const Child slow = start({"set", "@f.gdfs", "01:0001", "--hex", "AA BB", "--in-place"}, "slow");
    bool noted = false;
    // Polls up to 2000 times, 1 ms apart, for an info note. If none appears, `noted` stays false
    // and the checks that need a live note are skipped.
    for (int i = 0; i < 2000 && !noted; ++i) {
        for (const auto& e : fs::directory_iterator(dir))
            noted = noted || e.path().filename().string().find(".tavilon-info-") != std::string::npos;
        if (!noted)
            std::this_thread::sleep_for(1ms);
    }
    ::kill(slow.pid, SIGSTOP);
    // The bytes as the stopped save left them; nothing may change them until SIGCONT.
    const Bytes during = slurp(path("f.gdfs"));

    ::setenv("GDFS_LOCK_WAIT", "0.3", 1);
    // GDFS_LOCK_WAIT is 0.3 here, so this save waits 0.3 s, then refuses. The message names the
    // path it was given (g.gdfs) and the pid of the stopped save.
    const RunResult other = run({"set", "g.gdfs", "01:0001", "--hex", "CC", "--in-place"});
    expectError(other, "another save of \"" + path("g.gdfs").string() + "\" is running (gdfs, process " +
                           std::to_string(slow.pid) + ")");
    if (noted) {
        // recover refuses with status 2 while the save that made the note is still alive, even
        // though it is stopped.
        const RunResult recover = run({"recover", "f.gdfs"});
        EXPECT_EQ(recover.status, 2) << recover.err;
        EXPECT_NE(recover.err.find("is running"), std::string::npos) << recover.err;
        // The list shows the note as a save in progress with the holder's pid, not as an
        // interrupted one.
        const RunResult list = run({"recover", "--list"});
        EXPECT_NE(list.out.find("a save in progress (gdfs, process " + std::to_string(slow.pid) + "), not interrupted"),
                  std::string::npos)
            << list.out;
        // Readers wait too: the bytes are half old, half new meanwhile.
        const RunResult check = run({"check", "f.gdfs"});
        EXPECT_NE(check.err.find("is in progress"), std::string::npos) << check.err;
        EXPECT_EQ(check.err.find("was interrupted"), std::string::npos) << check.err;
        EXPECT_EQ(check.status, 2) << check.err;
        EXPECT_NE(check.err.find("A save (gdfs, process " + std::to_string(slow.pid) + ") is rewriting it in place"),
                  std::string::npos)
            << check.err;
    }
    // Neither the refused save, recover nor check wrote anything while the first save was stopped.
    EXPECT_EQ(slurp(path("f.gdfs")), during) << "nothing changed while it was stopped";
    ::kill(slow.pid, SIGCONT);
    // Once resumed, the stopped save finishes with status 0. Its value shows through the other
    // name, and no .tavilon- file is left.
    EXPECT_EQ(finish(slow), 0) << slurpText(slow.err);
    EXPECT_EQ(valueOf("g.gdfs", "01:0001"), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Interrupted saves, made by a kill at the moment the copy is noted, and
// what recover then does in each case. Where it refuses, no byte changes.
class RecoveryTable : public SaveTurns {
protected:
    // A hard-linked file (so rewritten in place) whose save of `hex` into
    // 01:0001 is killed once its note exists; returns the old bytes.
    Bytes killedSave(const std::string& hex = "AA BB")
    {
        // 8000 records of 1024 bytes, about 8 MiB, give the poll below time to see the note before
        // the save ends.
        std::vector<Rec> recs = {{0x01, 0x0001, Bytes(10, 1)}};
        for (int i = 0; i < 8000; ++i)
            recs.push_back({0xF0, static_cast<uint16_t>(i), Bytes(1024, static_cast<uint8_t>(i))});
        const Bytes old = backupBytes(recs);
        put(path("f.gdfs"), old);
        // g.gdfs is linked only if it is missing. Each table case wipes the folder, so every case
        // makes a fresh link to the new file.
        if (!fs::exists(path("g.gdfs")))
            fs::create_hard_link(path("f.gdfs"), path("g.gdfs"));
        const Child c = start({"set", "@f.gdfs", "01:0001", "--hex", hex, "--in-place"}, "killed");
        bool noted = false;
        // Polls up to 5000 times, 200 µs apart (about 1 s), then SIGKILLs the save so it cannot
        // clean up after itself.
        for (int i = 0; i < 5000 && !noted; ++i) {
            for (const auto& e : fs::directory_iterator(dir))
                noted = noted || e.path().filename().string().find(".tavilon-info-") != std::string::npos;
            if (!noted)
                std::this_thread::sleep_for(200us);
        }
        ::kill(c.pid, SIGKILL);
        // Reaps the killed child so it is not left as a zombie; its 128 + SIGKILL status is
        // ignored.
        finish(c);
        // If the note was never seen, the save may have finished, and the caller's expectations
        // about old bytes would not hold.
        EXPECT_TRUE(noted) << "the save finished before it could be killed";
        return old;
    }
    // Reads every regular file under the scratch folder, including the state folder and notes,
    // keyed by full path. err- files are left out because children write them. Two equal snapshots
    // mean nothing was created, deleted or changed. FIFOs are skipped, so taking a snapshot never
    // blocks on one.
    std::map<std::string, Bytes> snapshot() const
    {
        std::map<std::string, Bytes> all;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename().string().rfind("err-", 0) != 0)
                all[e.path().string()] = slurp(e.path());
        return all;
    }
};

TEST_F(RecoveryTable, WhatRecoverDoesAfterEachKindOfInterruption)
{
    // One row: a name, a change made after the kill, the recover command, its expected status, a
    // phrase its output must contain, and whether both names must end up holding the old bytes.
    struct Case {
        const char* name;
        std::function<void()> after; // what happens after the kill
        std::vector<std::string> args;              // the recover command
        int status;
        const char* says;
        bool restores;
    };
    // Only the rows with restores = true may change files. Every other row must leave the whole
    // scratch tree byte-for-byte as it was.
    const std::vector<Case> cases = {
        {"plain kill, then recover", [] {}, {"recover", "f.gdfs"}, 0, "previous contents put back", true},
        {"through the other hard-link name", [] {}, {"recover", "g.gdfs"}, 0,
         "previous contents put back", true},
        {"after a later save",
         [this] { EXPECT_EQ(run({"normalize", "other.gdfs", "-o", "f.gdfs"}).status, 0); },
         {"recover", "f.gdfs"}, 2, "a later save of it finished", false},
        {"after the file was replaced",
         [this] {
             // Removing the file and writing a new one puts a new file with different contents at
             // the same path.
             fs::remove(path("f.gdfs"));
             put(path("f.gdfs"), backupBytes({{0x05, 0x0005, {5}}}));
         },
         {"recover", "f.gdfs"}, 2, "a different file is at that path now", false},
        {"after another program wrote into it",
         [this] {
             // Overwrites offset 4 in the existing file without replacing it, as another program
             // writing into it would.
             std::fstream f(path("f.gdfs"), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4);
             f.put('\x7F');
         },
         {"recover", "f.gdfs"}, 2, "have changed", false},
        {"--discard on a torn file", [this] { fs::resize_file(path("f.gdfs"), 100); },
         {"recover", "f.gdfs", "--discard"}, 2,
         "may hold the only good copy", false},
        {"--force after another program wrote past the copied range's start",
         [this] {
             // Changes only the last byte, which per the row's name lies past the start of the
             // copied range. With --force, recover still puts the old contents back.
             std::fstream f(path("f.gdfs"), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-1, std::ios::end);
             f.put('\x7F');
         },
         {"recover", "f.gdfs", "--force"}, 0, "previous contents put back", true},
        {"--force cannot rebuild bytes the copy never held",
         [this] { EXPECT_EQ(run({"normalize", "other.gdfs", "-o", "f.gdfs"}).status, 0); },
         {"recover", "f.gdfs", "--force"}, 2, "which the copy does not hold", false},
    };
    // Every case starts from an empty scratch folder and an empty state folder, so only the note
    // and copy of its own killed save exist.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "state")
                fs::remove_all(e.path());
        fs::remove_all(state);
        fs::create_directory(state);
        const Bytes old = killedSave();
        // other.gdfs is written after the kill, so the normalize rows perform a save into f.gdfs
        // that is later than the interrupted one.
        put(path("other.gdfs"), backupBytes({{0x07, 0x0007, {7, 7}}}));
        c.after();
        // The snapshot is taken after the row's change but before recover, so a refusing recover
        // must leave exactly this state.
        const auto before = snapshot();
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        if (c.restores) {
            // Both names must come back to the pre-kill bytes, which shows the restore went into
            // the shared file.
            EXPECT_EQ(slurp(path("f.gdfs")), old);
            EXPECT_EQ(slurp(path("g.gdfs")), old);
        } else {
            EXPECT_EQ(snapshot(), before) << "recover refused, yet something changed";
        }
    }
}

// A moved folder: the note beside the file moved with it and is found there.
TEST_F(RecoveryTable, CopyFoundAfterTheFolderMoved)
{
    fs::create_directory(path("site"));
    const Bytes old = killedSave();
    // The file and every .tavilon- entry beside it move into site, and then site itself is
    // renamed. None of the paths that existed at save time exist afterwards.
    fs::rename(path("f.gdfs"), path("site/f.gdfs"));
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tavilon-") != std::string::npos)
            fs::rename(e.path(), path("site") / e.path().filename());
    fs::rename(path("site"), path("moved"));
    // check must still report the interruption at the new path, and recover must restore the old
    // bytes there.
    const RunResult check = run({"check", "moved/f.gdfs"});
    EXPECT_NE(check.err.find("was interrupted"), std::string::npos) << check.err;
    const RunResult r = run({"recover", "moved/f.gdfs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("moved/f.gdfs")), old);
}

// Notes that are not ours are listed as such and never acted on.
TEST_F(RecoveryTable, NotesThatAreNotOursAreLeftAlone)
{
    const Bytes victim = backupBytes({{0x01, 0x0001, {1, 2, 3}}});
    const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
    put(path("victim.gdfs"), victim);
    put(path("secret"), secret);
    ::chmod(path("secret").c_str(), 0600);
    // Writes an info note beside victim.gdfs, named ".victim.gdfs" + InfoTag + `random` and built
    // by RecoveryInfoText. The note claims a copy at `copyPath` of `size` bytes. The record is
    // returned so a case can change the note's mode.
    auto plant = [&](const std::string& random, const std::string& copyPath, int64_t size) {
        TRecoveryCopy r;
        r.file = path("victim.gdfs").string();
        r.copy = copyPath;
        r.info = path(".victim.gdfs" + std::string(InfoTag) + random).string();
        r.size = size;
        put(r.info, RecoveryInfoText(r));
        return r;
    };
    struct Case {
        const char* name;
        std::function<void()> plantIt;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a note whose copy points elsewhere",
         [&] { plant("AAAAAA", path("secret").string(), static_cast<int64_t>(secret.size())); },
         "its copy is named as"},
        {"a note others may write",
         [&] {
             // Here the copy has the name a real copy would have; only the note's 0666 mode marks
             // it as not ours.
             put(path(".victim.gdfs" + std::string(OldTag) + "BBBBBB"), secret);
             const auto r = plant("BBBBBB", path(".victim.gdfs" + std::string(OldTag) + "BBBBBB").string(),
                                  static_cast<int64_t>(secret.size()));
             ::chmod(r.info.c_str(), 0666);
         },
         "others may write it"},
        {"a note that is a FIFO",
         [&] { ::mkfifo(path(".victim.gdfs" + std::string(InfoTag) + "CCCCCC").c_str(), 0600); },
         "it is not a regular file"},
    };
    // For each kind of note, the list must call it "not ours" with the given reason. recover and
    // recover --discard --force must both refuse with status 2, no file may change, and secret
    // must survive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plantIt();
        const auto before = snapshot();
        const RunResult list = run({"recover", "--list"});
        EXPECT_NE(list.out.find("not ours (" + std::string(c.reason)), std::string::npos) << list.out;
        const RunResult rec = run({"recover", "victim.gdfs"});
        EXPECT_EQ(rec.status, 2);
        EXPECT_NE(rec.err.find("nothing to recover"), std::string::npos) << rec.err;
        const RunResult discard = run({"recover", "victim.gdfs", "--discard", "--force"});
        EXPECT_EQ(discard.status, 2);
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(fs::exists(path("secret")));
        // Every .victim* entry is removed after each case, so the next case sees only its own
        // planted note.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".victim", 0) == 0)
                fs::remove(e.path());
    }
}

// Ctrl-C, SIGTERM or SIGHUP during a save: one line says how the file was
// left, then the signal stops the program as usual.
TEST_F(SaveTurns, StoppedSaveSaysHowItLeftTheFile)
{
    // 8000 records of 2048 bytes, about 16 MiB, give a save long enough to interrupt.
    std::vector<Rec> recs;
    for (int i = 0; i < 8000; ++i)
        recs.push_back({0xF0, static_cast<uint16_t>(i), Bytes(2048, static_cast<uint8_t>(i))});
    const Bytes old = backupBytes(recs);
    int said = 0;
    // Up to 10 attempts; the loop stops at the first one whose SIGINT arrived while the save was
    // under way.
    for (int attempt = 0; attempt < 10 && said == 0; ++attempt) {
        // The file is rewritten each attempt, because a save that finished first has already
        // changed it.
        put(path("big.gdfs"), old);
        const Child c = start({"set", "@big.gdfs", "F0:0000", "--hex", "01", "--in-place"}, "sig");
        // The moment its new copy shows up, the save is under way.
        bool begun = false;
        // Polls up to 20000 times, 100 µs apart (about 2 s), for a ".tavilon-new-" file.
        for (int i = 0; i < 20000 && !begun; ++i) {
            for (const auto& e : fs::directory_iterator(dir))
                begun = begun || e.path().filename().string().find(".tavilon-new-") != std::string::npos;
            if (!begun)
                std::this_thread::sleep_for(100us);
        }
        ::kill(c.pid, SIGINT);
        const int status = finish(c);
        const std::string err = slurpText(c.err);
        // If no new file was seen, the signal may have come before or after the save, so nothing
        // is checked for this attempt.
        if (!begun)
            continue;
        // After its message, the program must still die from the signal itself, which finish
        // reports as 128 + SIGINT.
        EXPECT_EQ(status, 128 + SIGINT) << err;
        const bool asItWas = err.find("Interrupted; it is as it was") != std::string::npos;
        const bool finished = err.find("Interrupted; the save of \"" + path("big.gdfs").string() +
                                       "\" finished first") != std::string::npos;
        EXPECT_TRUE(asItWas || finished) << err;
        // "as it was" requires the exact old bytes. "finished first" requires the new value 01 in
        // F0:0000.
        if (asItWas) {
            EXPECT_EQ(slurp(path("big.gdfs")), old);
        } else if (finished) {
            EXPECT_EQ(valueOf("big.gdfs", "F0:0000"), Bytes{1});
        }
        said += asItWas || finished;
    }
    EXPECT_GT(said, 0) << "no run was stopped during its save";
}

} // namespace
