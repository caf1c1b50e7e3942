// Saves that fail or die at every system call, and saves interrupted by
// real signals: the target always holds its old bytes or its new ones (or,
// after a kill in the middle of an in-place rewrite, the old bytes wait in a
// copy that gdfs names and puts back), and nothing of ours is left behind.
//
// Failures are injected from outside with strace, one call at a time: the
// code is the code that ships.
#include "GdfsRun.h"
#include "../backup/DefaultStopSignals.h"
#include "../backup/TestSeed.h"

#include "Recovery.h"
#include "WorkingCopy.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

namespace {

struct Proc {
    pid_t pid = -1;
    fs::path out, err;
};

// Starts `argv` in `cwd` with XDG_STATE_HOME set, stdout and stderr to files.
Proc start(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& state)
{
    Proc p;
    p.out = cwd.parent_path() / (cwd.filename().string() + ".out");
    p.err = cwd.parent_path() / (cwd.filename().string() + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 15) != "XDG_STATE_HOME=")
            env.emplace_back(*e);
    env.push_back("XDG_STATE_HOME=" + state.string());
    std::vector<char*> cenv, cargs;
    for (std::string& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (std::string& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const std::string was = fs::current_path().string();
    fs::current_path(cwd);
    const TDefaultStopSignals stops;
    const int rc = posix_spawnp(&p.pid, args[0].c_str(), &fa, &stops.attr, cargs.data(), cenv.data());
    fs::current_path(was);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        p.pid = -1;
    return p;
}

RunResult finish(const Proc& p)
{
    RunResult r;
    if (p.pid < 0)
        return r;
    int st = 0;
    ::waitpid(p.pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurpText(p.out);
    r.err = slurpText(p.err);
    return r;
}

RunResult runIn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& state)
{
    return finish(start(argv, cwd, state));
}

std::vector<std::string> gdfs(std::vector<std::string> args)
{
    args.insert(args.begin(), GDFS_BINARY);
    return args;
}

// Everything in a folder, hidden files included; folders end in '/'.
std::set<std::string> listing(const fs::path& dir)
{
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return out;
}

std::string joined(const std::set<std::string>& s)
{
    std::string out;
    for (const auto& n : s)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ino_t inodeOf(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool haveStrace()
{
    return std::system("strace -V > /dev/null 2>&1") == 0;
}

// One way of saving, from a fresh folder: what is there before, the command,
// and where its result goes.
struct Path {
    const char* name;
    std::vector<std::string> args;
    const char* target;     // the file or folder the save writes (in the folder)
    bool targetExists;      // holds old bytes before the save
    bool twin;              // the target has a second name (twin.gdfs): rewritten in place
    bool folderResult;      // export: the target is a folder
};

// Record 0's 40 zero bytes with two of them changed, far enough apart to be
// two runs: an exact edit of the same length writes only those, in place.
std::string twoBytesChanged()
{
    std::string hex;
    for (int i = 0; i < 40; ++i)
        hex += i == 3 ? "01 " : i == 30 ? "02 " : "00 ";
    return hex;
}

const Path paths[] = {
    {"NewFile", {"set", "a.gdfs", "--record", "0", "--hex", "01 02", "-o", "new.gdfs"}, "new.gdfs", false, false, false},
    {"RenamePath", {"set", "a.gdfs", "--record", "0", "--hex", "01 02", "-o", "out.gdfs"}, "out.gdfs", true, false, false},
    {"InPlace", {"set", "a.gdfs", "--record", "0", "--hex", "01 02", "--in-place"}, "a.gdfs", true, true, false},
    {"Device", {"set", "a.gdfs", "--record", "0", "--hex", "01 02", "-o", "/dev/null"}, "", false, false, false},
    {"Export", {"export", "a.gdfs", "vars"}, "vars", false, false, true},
    {"ExactRuns", {"set", "a.gdfs", "--record", "0", "--hex", twoBytesChanged(), "--exact", "--in-place"}, "a.gdfs", true, true, false},
};

void PrintTo(const Path& p, std::ostream* os)
{
    *os << p.name;
}

class CrashPoints : public testing::TestWithParam<Path> {
protected:
    void SetUp() override
    {
#ifdef __SANITIZE_ADDRESS__
        // The sanitizers' own runtime makes system calls too (its leak check
        // needs ptrace, its type checks read files), and a failure injected
        // into those says nothing about the save; ./test.sh runs this table.
        GTEST_SKIP() << "fault injection runs in the plain build, not under the sanitizers";
#endif
        if (!haveStrace())
            GTEST_SKIP() << "strace is not installed (tools/install-deps.sh installs it)";
        char tmpl[] = "/tmp/gdfs-crash.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The input: a few variables, one of them big enough for several writes.
        std::vector<Rec> recs;
        for (int i = 0; i < 12; ++i)
            recs.push_back(Rec{static_cast<uint8_t>(i), static_cast<uint16_t>(0x1000 + i), Bytes(40 + 300 * i, uint8_t(i))});
        input = backupBytes(recs);
        old = Bytes(input.begin(), input.end());
        old.resize(old.size() - 7); // another backup's bytes, for the target that exists
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!root.empty())
            fs::remove_all(root, ec);
    }

    // A fresh folder for one run: the input, the existing target, the twin.
    fs::path prepare(const Path& p, const std::string& name)
    {
        const fs::path dir = root / name;
        fs::create_directories(dir / "state");
        put(dir / "a.gdfs", input);
        if (p.targetExists && std::string(p.target) != "a.gdfs")
            put(dir / p.target, old);
        if (p.twin)
            fs::create_hard_link(dir / p.target, dir / "twin.gdfs");
        return dir;
    }

    Bytes before(const Path& p) const { return std::string(p.target) == "a.gdfs" ? input : old; }

    fs::path root;
    Bytes input, old;
};

// The system calls of one run, by name, in the order first made: for each,
// the number made before the program first opened its input (the loader's
// and the runtime's, not ours to test) and the number in all.
struct Calls {
    std::string name;
    int before = 0;
    int total = 0;
};

std::vector<Calls> callsOf(const std::string& traceText)
{
    std::vector<Calls> calls;
    bool started = false;
    std::istringstream lines(traceText);
    for (std::string line; std::getline(lines, line);) {
        if (!started && line.rfind("openat(", 0) == 0 && line.find("a.gdfs\"") != std::string::npos)
            started = true;
        const auto paren = line.find('(');
        if (paren == std::string::npos || paren == 0)
            continue;
        const std::string name = line.substr(0, paren);
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            continue;
        auto it = std::find_if(calls.begin(), calls.end(), [&](const Calls& c) { return c.name == name; });
        if (it == calls.end())
            it = calls.insert(calls.end(), Calls{name});
        ++it->total;
        if (!started)
            ++it->before;
    }
    return calls;
}

// Loading the program and asking for memory are not file steps.
const std::set<std::string> notFileSteps = {"execve", "mmap", "munmap", "mprotect", "brk"};

TEST_P(CrashPoints, EveryCallFailedOrKilledLeavesOldOrNewAndNothingElse)
{
    const Path& p = GetParam();
    const std::string traced = "%file,%desc,fsync,fdatasync,fallocate,ftruncate,flock,syncfs";

    // What a clean run gives, and which calls it makes.
    const fs::path clean = prepare(p, "clean");
    const fs::path trace = root / "trace.txt";
    std::vector<std::string> straceArgs = {"strace", "-qq", "-o", trace.string(), "-e", "trace=" + traced};
    std::vector<std::string> cmd = gdfs(p.args);
    straceArgs.insert(straceArgs.end(), cmd.begin(), cmd.end());
    const RunResult ok = runIn(straceArgs, clean, clean / "state");
    ASSERT_EQ(ok.status, 0) << ok.err;
    const fs::path cleanTarget = clean / p.target;
    const Bytes fresh = p.folderResult || !*p.target ? Bytes{} : slurp(cleanTarget);
    const std::set<std::string> freshFolder = p.folderResult ? listing(cleanTarget) : std::set<std::string>{};
    const std::set<std::string> cleanListing = listing(clean);
    const auto calls = callsOf(slurpText(trace));
    ASSERT_GT(calls.size(), 5u);

    int runs = 0;
    for (const Calls& c : calls) {
        const std::string& call = c.name;
        if (notFileSteps.count(call))
            continue;
        for (int n = c.before + 1; n <= c.total; ++n) {
            for (const std::string fault : {"error=EIO", "error=ENOSPC", "error=EINTR", "signal=KILL"}) {
                const std::string point = call + " #" + std::to_string(n) + " " + fault;
                SCOPED_TRACE(point);
                const fs::path dir = prepare(p, "run" + std::to_string(runs++));
                const fs::path target = dir / p.target;
                const ino_t inode = p.twin ? inodeOf(target) : 0;
                const mode_t mode = p.targetExists ? modeOf(target) : 0;
                std::vector<std::string> args = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                                 "-e", "inject=" + call + ":" + fault + ":when=" + std::to_string(n)};
                args.insert(args.end(), cmd.begin(), cmd.end());
                const RunResult r = runIn(args, dir, dir / "state");
                const bool killed = fault == "signal=KILL";

                if (killed) {
                    EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status << r.err;
                } else {
                    EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << r.err;
                    if (r.status == 2 && call != "write") {
                        EXPECT_EQ(r.err.rfind("gdfs: ", 0), 0u) << r.err;
                    }
                }

                if (p.folderResult) {
                    // A published folder is whole; else there is none.
                    if (fs::exists(target)) {
                        EXPECT_EQ(listing(target), freshFolder);
                    }
                    if (r.status == 0) {
                        EXPECT_TRUE(fs::exists(target));
                    }
                } else if (*p.target) {
                    const Bytes now = fs::exists(target) ? slurp(target) : Bytes{};
                    const bool isOld = p.targetExists ? now == before(p) : !fs::exists(target);
                    const bool isNew = fs::exists(target) && now == fresh;
                    if (r.status == 0) {
                        EXPECT_TRUE(isNew);
                    }
                    if (!isOld && !isNew) {
                        // Only a kill in mid-rewrite may leave this, with the old bytes kept.
                        EXPECT_TRUE(killed && p.twin) << "torn target";
                        const RunResult note = runIn(gdfs({"check", p.target}), dir, dir / "state");
                        EXPECT_NE(note.err.find("was interrupted; its previous contents are kept in"),
                                  std::string::npos)
                            << note.err;
                        const RunResult back = runIn(gdfs({"recover", p.target}), dir, dir / "state");
                        EXPECT_EQ(back.status, 0) << back.err;
                        EXPECT_EQ(slurp(target), before(p));
                    }
                    if (p.twin) {
                        EXPECT_EQ(inodeOf(target), inode);
                        EXPECT_EQ(slurp(dir / "twin.gdfs"), slurp(target));
                    }
                    if (p.targetExists && fs::exists(target)) {
                        EXPECT_EQ(modeOf(target), mode);
                    }
                }

                // Removing what a finished save no longer needs can fail too: then
                // what stays is named and the next save clears it, as after a kill.
                const bool cleanupFailed =
                    (call == "unlink" || call == "unlinkat" || call == "rmdir") && r.status == 0;
                if (!killed && !cleanupFailed) {
                    // Nothing of ours left: the folder as before, or as after a clean run.
                    const std::set<std::string> now = listing(dir);
                    std::set<std::string> beforeListing = {"a.gdfs", "state/"};
                    if (p.targetExists)
                        beforeListing.insert(p.target);
                    if (p.twin)
                        beforeListing.insert("twin.gdfs");
                    EXPECT_TRUE(now == beforeListing || now == cleanListing) << joined(now);
                    EXPECT_TRUE(listing(dir / "state").empty() || listing(dir / "state" / "tavilon").empty());
                } else if (p.folderResult || *p.target) {
                    // What a kill may leave is named, and the next run clears it.
                    const RunResult list = runIn(gdfs({"recover", "--list"}), dir, dir / "state");
                    const bool leftSomething = listing(dir) != cleanListing && listing(dir).size() > cleanListing.size();
                    if (leftSomething) {
                        EXPECT_EQ(list.status, 1) << joined(listing(dir));
                    }
                    if (p.folderResult)
                        fs::remove_all(target);
                    // A copy of a whole file is not needed: keep the file as it is.
                    if (runIn(gdfs({"recover", "--list", "."}), dir, dir / "state").out.find("interrupted save") !=
                        std::string::npos) {
                        EXPECT_EQ(runIn(gdfs({"recover", p.target, "--discard"}), dir, dir / "state").status, 0);
                    }
                    const RunResult again = runIn(cmd, dir, dir / "state");
                    EXPECT_EQ(again.status, 0) << again.err;
                    EXPECT_EQ(listing(dir), cleanListing);
                    EXPECT_TRUE(listing(dir / "state").empty() || listing(dir / "state" / "tavilon").empty())
                        << joined(listing(dir / "state" / "tavilon"));
                }
                if (!*p.target && !p.folderResult) {
                    for (const auto& e : fs::directory_iterator("/dev"))
                        EXPECT_EQ(e.path().filename().string().find("tavilon"), std::string::npos) << e.path();
                }
                fs::remove_all(dir);
                if (HasFailure())
                    return; // one crash point's story is enough to read
            }
        }
    }
    std::cout << "[ points   ] " << p.name << ": " << runs << " runs\n";
}

INSTANTIATE_TEST_SUITE_P(SavePaths, CrashPoints, testing::ValuesIn(paths),
                         [](const testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

// A big file with a second name, saved again and again, each save stopped
// after a random delay by SIGINT, SIGTERM or SIGKILL. A held signal lets
// the save finish (or undo itself) first; a kill may leave a copy of the old
// bytes, which gdfs recover puts back. TAVILON_SIGNAL_ROUNDS sets how many.
TEST(SignalRounds, BigHardLinkedFileIsAlwaysWholeOrRecoverable)
{
    const char* env = std::getenv("TAVILON_SIGNAL_ROUNDS");
    const int rounds = env ? std::atoi(env) : 3;
    char tmpl[] = "/tmp/gdfs-signals.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path state = dir / "state";
    fs::create_directory(state);

    // 20,000 variables of 8192 bytes: 164 MB, as a real device's backup may be.
    std::vector<Rec> recs;
    for (int i = 0; i < 20000; ++i)
        recs.push_back(Rec{static_cast<uint8_t>(i >> 8), static_cast<uint16_t>(0x4200 + (i & 0xFF)),
                           Bytes(8192, static_cast<uint8_t>(i * 7))});
    Bytes current = backupBytes(recs);
    recs.clear();
    put(dir / "a.gdfs", current);
    fs::create_hard_link(dir / "a.gdfs", dir / "b.gdfs");

    // How long one save takes here: the signals fall anywhere within it.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(runIn(gdfs({"set", "a.gdfs", "--record", "1", "--hex", "00", "--in-place"}), dir, state).status, 0);
    const auto saveMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    current = slurp(dir / "a.gdfs");
    std::cout << "[ save     ] " << saveMs << " ms\n";

    const unsigned seed = TestSeed();
    std::mt19937 rng(seed);
    const int signals[] = {SIGINT, SIGTERM, SIGKILL};
    std::map<std::string, int> seen;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        // The new bytes: record 0 takes 1 to 64 bytes, so the length changes too.
        Bytes value(1 + rng() % 64, static_cast<uint8_t>(rng()));
        TWorkingCopy wc;
        wc.Load(std::span<const uint8_t>(current));
        wc.Store(0, value);
        const Bytes next = wc.Save();
        std::string hex;
        for (uint8_t b : value) {
            static const char digits[] = "0123456789ABCDEF";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }

        const int sig = signals[rng() % 3];
        const int delayMs = static_cast<int>(rng() % (saveMs + saveMs / 5 + 1));
        const Proc proc = start(gdfs({"set", "a.gdfs", "--record", "0", "--hex", hex, "--in-place"}), dir, state);
        ASSERT_GT(proc.pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(proc.pid, sig);
        const RunResult r = finish(proc);
        const Bytes now = slurp(dir / "a.gdfs");
        EXPECT_EQ(slurp(dir / "b.gdfs"), now);
        const bool isOld = now == current, isNew = now == next;
        seen[std::string(strsignal(sig)) + (isNew ? ", new bytes" : isOld ? ", old bytes" : ", torn")]++;
        if (r.status == 0)
            EXPECT_TRUE(isNew);
        else
            EXPECT_EQ(r.status, 128 + sig) << r.err;
        if (sig != SIGKILL) {
            EXPECT_TRUE(isOld || isNew) << "a held signal tore the file";
        } else if (!isOld && !isNew) {
            const RunResult back = runIn(gdfs({"recover", "a.gdfs"}), dir, state);
            EXPECT_EQ(back.status, 0) << back.err;
            EXPECT_EQ(slurp(dir / "a.gdfs"), current);
            EXPECT_EQ(slurp(dir / "b.gdfs"), current);
        }
        // A whole file whose copy stayed behind needs no copy.
        if (runIn(gdfs({"recover", "--list", "."}), dir, state).status == 1)
            runIn(gdfs({"recover", "a.gdfs", "--discard"}), dir, state);
        current = slurp(dir / "a.gdfs");
        if (HasFailure())
            break;
    }
    // The next save clears whatever the last kill left.
    EXPECT_EQ(runIn(gdfs({"set", "a.gdfs", "--record", "0", "--hex", "00", "--in-place"}), dir, state).status, 0);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"a.gdfs", "b.gdfs", "state/"}));
    for (const auto& [what, n] : seen)
        std::cout << "[ outcome  ] " << what << ": " << n << "\n";
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A patch applied in place to a fleet, its files saved several at once, by
// each save path (the whole file renamed over, or exact byte runs), stopped
// after a random delay by SIGINT, SIGTERM or SIGKILL. Held signals let the
// saves under way end, start no other, and stop the program; every file then
// holds its old bytes or its new ones, and after a kill gdfs recover gives
// back any it left in between.
TEST(SignalRounds, FleetPatchedSideBySideIsAlwaysWholeOrRecoverable)
{
    const char* env = std::getenv("TAVILON_SIGNAL_ROUNDS");
    const int rounds = 2 * (env ? std::atoi(env) : 3);
    char tmpl[] = "/tmp/gdfs-fleet-signals.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path state = dir / "state";
    fs::create_directory(state);
    fs::create_directory(dir / "fleet");

    std::vector<Rec> recs;
    for (int i = 0; i < 200; ++i)
        recs.push_back(Rec{1, static_cast<uint16_t>(0x0100 + i), Bytes(4096, static_cast<uint8_t>(i))});
    const Bytes old = backupBytes(recs);
    recs[3].data[100] ^= 0xFF;
    recs[150].data[7] ^= 0x0F;
    const Bytes next = backupBytes(recs);
    put(dir / "old.gdfs", old);
    put(dir / "new.gdfs", next);
    ASSERT_EQ(runIn(gdfs({"diff", "--patch", "--bytes", "old.gdfs", "new.gdfs", "-o", "p.json"}), dir, state).status,
              1);
    constexpr int Files = 24;
    std::vector<std::string> names;
    for (int i = 0; i < Files; ++i)
        names.push_back("fleet/" + std::to_string(i) + ".gdfs");
    auto applyArgs = [&](bool exact) {
        std::vector<std::string> a = {"apply", "p.json", "--in-place"};
        if (exact)
            a.push_back("--exact");
        a.insert(a.end(), names.begin(), names.end());
        return gdfs(a);
    };

    for (const std::string& n : names)
        put(dir / n, old);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(runIn(applyArgs(false), dir, state).status, 0);
    const auto applyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "[ apply    ] " << Files << " files in " << applyMs << " ms\n";

    const unsigned seed = TestSeed();
    std::mt19937 rng(seed);
    const int signals[] = {SIGINT, SIGTERM, SIGKILL};
    std::map<std::string, int> seen;
    for (int round = 0; round < rounds; ++round) {
        const bool exact = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (exact ? " (--exact)" : "") + ", seed " +
                     std::to_string(seed));
        for (const std::string& n : names)
            put(dir / n, old);
        const int sig = signals[rng() % 3];
        const int delayMs = static_cast<int>(rng() % (applyMs + 1));
        const Proc proc = start(applyArgs(exact), dir, state);
        ASSERT_GT(proc.pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(proc.pid, sig);
        const RunResult r = finish(proc);
        if (r.status != 0)
            EXPECT_EQ(r.status, 128 + sig) << r.err;
        int newOnes = 0;
        for (const std::string& n : names) {
            Bytes now = slurp(dir / n);
            if (now != old && now != next) {
                EXPECT_EQ(sig, SIGKILL) << n << ": a held signal tore the file";
                const RunResult back = runIn(gdfs({"recover", n}), dir, state);
                EXPECT_EQ(back.status, 0) << back.err;
                now = slurp(dir / n);
                EXPECT_EQ(now, old) << n << " after recover";
            }
            newOnes += now == next;
            if (r.status == 0)
                EXPECT_EQ(now, next) << n;
        }
        seen[std::string(strsignal(sig)) + ": " + (r.status == 0 ? "finished" : "stopped")]++;
        std::cout << "[ round    ] " << strsignal(sig) << " after " << delayMs << " ms: " << newOnes << " of "
                  << Files << " new\n";
        // What a kill left is cleared by the next save of each file.
        if (runIn(gdfs({"recover", "--list", "fleet"}), dir, state).status == 1)
            for (const std::string& n : names)
                runIn(gdfs({"recover", n, "--discard"}), dir, state);
        if (HasFailure())
            break;
    }
    // The next save of each file clears whatever the last kill left.
    for (const std::string& n : names)
        EXPECT_EQ(runIn(gdfs({"set", n, "--record", "0", "--hex", "00", "--in-place"}), dir, state).status, 0);
    std::set<std::string> expected = {"new.gdfs", "old.gdfs", "p.json", "fleet/", "state/"};
    EXPECT_EQ(listing(dir), expected);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir / "fleet"))
        files.insert(e.path().filename().string());
    EXPECT_EQ(files.size(), static_cast<std::size_t>(Files)) << joined(files);
    for (const auto& [what, n] : seen)
        std::cout << "[ outcome  ] " << what << ": " << n << "\n";
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace

namespace {

// A copy of old contents as a killed in-place save leaves it, made by hand.
TRecoveryCopy leaveCopy(const fs::path& file, const Bytes& old, const std::string& random)
{
    const fs::path folder = file.parent_path();
    const std::string stem = "." + file.filename().string();
    TRecoveryCopy r;
    r.file = file.string();
    r.copy = (folder / (stem + std::string(OldTag) + random)).string();
    r.info = (folder / (stem + std::string(InfoTag) + random)).string();
    r.size = static_cast<int64_t>(old.size());
    put(r.copy, old);
    put(r.info, RecoveryInfoText(r));
    return r;
}

class Recover : public GdfsTest {};

TEST_F(Recover, NoticeOnEveryCommandThenPutBackDiscardOrChoose)
{
    const Bytes old = backupBytes({{0x01, 0x0203, {1, 2, 3}}});
    const Bytes torn(old.begin(), old.begin() + 6);
    put(path("a.gdfs"), torn);
    const TRecoveryCopy first = leaveCopy(path("a.gdfs"), old, "AAAAAA");
    const std::string notice = "gdfs: note: A save of \"" + path("a.gdfs").string() +
                               "\" was interrupted; its previous contents are kept in \"" + first.copy +
                               "\". gdfs recover \"" + path("a.gdfs").string() + "\" puts them back\n";

    // Reading it says so, once; writing over it is the later save below.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"check", "a.gdfs"}, {"list", "--all", "a.gdfs"}}) {
        put(path("in.gdfs"), old);
        const RunResult r = run(args);
        EXPECT_NE(r.err.find(notice), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err.find(notice), r.err.rfind(notice)) << args[0] << ": said twice";
        put(path("a.gdfs"), torn);
    }

    const RunResult list = run({"recover", "--list"});
    EXPECT_EQ(list.status, 1);
    EXPECT_NE(list.out.find(first.copy), std::string::npos) << list.out;

    // Two copies: which one is the user's choice.
    const TRecoveryCopy second = leaveCopy(path("a.gdfs"), Bytes(old.begin(), old.end() - 1), "BBBBBB");
    const RunResult two = run({"recover", "a.gdfs"});
    EXPECT_EQ(two.status, 2);
    EXPECT_NE(two.err.find("has 2 pending copies"), std::string::npos) << two.err;
    EXPECT_NE(two.err.find("--copy \"" + second.copy + "\""), std::string::npos) << two.err;
    EXPECT_EQ(slurp(path("a.gdfs")), torn);

    // The torn file does not read whole: the copy may be the only good one.
    const RunResult refused = run({"recover", "a.gdfs", "--discard", "--copy", second.copy});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("may hold the only good copy"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(second.copy));
    const RunResult discard = run({"recover", "a.gdfs", "--discard", "--force", "--copy", second.copy});
    EXPECT_EQ(discard.status, 0) << discard.err;
    EXPECT_FALSE(fs::exists(second.copy));
    EXPECT_FALSE(fs::exists(second.info));
    EXPECT_EQ(slurp(path("a.gdfs")), torn);

    const RunResult back = run({"recover", "a.gdfs"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(slurp(path("a.gdfs")), old);
    EXPECT_EQ(files(), (std::set<std::string>{"a.gdfs", "in.gdfs"}));

    const RunResult none = run({"recover", "a.gdfs"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("nothing to recover"), std::string::npos) << none.err;
    EXPECT_EQ(run({"recover", "--list"}).status, 0);

    // A later save of the whole file retires the offer: the copy is kept and
    // said for what it is, and recover no longer puts it back unasked.
    put(path("a.gdfs"), torn);
    const TRecoveryCopy third = leaveCopy(path("a.gdfs"), old, "EEEEEE");
    put(path("in.gdfs"), old);
    const RunResult later = run({"normalize", "in.gdfs", "-o", "a.gdfs"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_NE(later.err.find("a later save of it finished"), std::string::npos) << later.err;
    EXPECT_EQ(later.err.find("puts them back"), std::string::npos) << later.err;
    const RunResult retired = run({"recover", "a.gdfs"});
    EXPECT_EQ(retired.status, 2);
    EXPECT_NE(retired.err.find("a later save of it finished"), std::string::npos) << retired.err;
    EXPECT_TRUE(fs::exists(third.copy));
}

// A note cut short by a crash, or a copy without its note, is no pending
// copy: it is named as a leftover and the next save removes it.
TEST_F(Recover, HalfMadeCopyIsALeftoverTheNextSaveRemoves)
{
    const Bytes old = backupBytes({{0x01, 0x0203, {1, 2, 3}}});
    put(path("a.gdfs"), old);
    const TRecoveryCopy r = leaveCopy(path("a.gdfs"), old, "CCCCCC");
    const std::string note = RecoveryInfoText(r);
    put(r.info, note.substr(0, note.size() - 2));
    put(path(".a.gdfs" + std::string(NewTag) + "DDDDDD"), Bytes{1, 2});

    const RunResult check = run({"check", "a.gdfs"});
    EXPECT_EQ(check.err.find("was interrupted"), std::string::npos) << check.err;
    const RunResult list = run({"recover", "--list"});
    EXPECT_EQ(list.status, 1);
    EXPECT_NE(list.out.find(r.copy + ": leftover of a stopped save of " + path("a.gdfs").string()), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("unfinished new contents of " + path("a.gdfs").string()), std::string::npos) << list.out;

    EXPECT_EQ(run({"set", "a.gdfs", "01:0203", "--hex", "09", "--in-place"}).status, 0);
    EXPECT_EQ(files(), std::set<std::string>{"a.gdfs"});
}

} // namespace
