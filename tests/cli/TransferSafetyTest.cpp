// Export and import where someone else shares the folder (a sticky /tmp):
// import reads only regular files beneath the folder it was given, never
// waits on a FIFO, and keeps to the manifest's sizes; export keeps the
// source's privacy. None of it needs a second user.
#include "GdfsRun.h"

#include <cstdio>
#include <functional>

#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

// Two records in block 0x07: unit 0x0110 holds one byte and unit 0x0120 holds two. Export names
// their files 07-0110.bin and 07-0120.bin, which the cases below spoil or expect in messages.
const std::vector<Rec> Vars = {{0x07, 0x0110, {0xA1}}, {0x07, 0x0120, {0xB1, 0xB2}}};

// Every command is cut off after this long, so that a read that waits
// forever fails the test (status 137) instead of holding it.
const std::string Bounded = "timeout -s KILL 60 ";

// A manifest of one variable, 0x07:0x0110, read from `file`.
void setManifestFile(const fs::path& folder, const std::string& file, int size)
{
    // Unit 272 is 0x0110 in decimal, so this entry replaces the whole variable list with that one
    // variable, read from `file` and expected to hold `size` bytes.
    put(folder / "manifest.json",
        "{\"format\":\"gdfs-export\",\"version\":1,\"variables\":[{\"block\":7,\"unit\":272,\"size\":" +
            std::to_string(size) + ",\"file\":\"" + file + "\"}]}");
}

// Each test starts from a fixture folder holding in.gdfs, a file "secret" beside it, and a folder
// "vars" that in.gdfs was exported into.
class Transfer : public GdfsTest {
protected:
    void SetUp() override
    {
        GdfsTest::SetUp();
        put(path("in.gdfs"), backupBytes(Vars));
        // "secret" sits in the fixture folder, outside vars, so that the link "../secret" from
        // inside vars has a real target to read.
        put(path("secret"), std::string("SECRET-BYTES"));
        // ASSERT in SetUp stops the test before its body runs when the export fails, so every case
        // starts from a valid export.
        ASSERT_EQ(run({"export", "in.gdfs", "vars"}).status, 0);
    }

    // Imports `folder` into out.gdfs, bounded; checks that it was refused
    // with `message` and wrote nothing.
    void expectRefused(const std::string& script, const std::string& message)
    {
        const RunResult r = runShell(script);
        // Status 137 is 128 + 9, what the shell reports after timeout sends SIGKILL, so it means
        // the import hung rather than refused.
        EXPECT_NE(r.status, 137) << "import did not finish: " << script;
        expectError(r, message);
        // A refused import must not leave a partial out.gdfs behind.
        EXPECT_FALSE(fs::exists(path("out.gdfs")));
    }

    static mode_t modeOf(const fs::path& p)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        // lstat reports on a link itself rather than its target; the mask drops the file-type bits
        // and keeps the permission, setuid, setgid and sticky bits.
        return st.st_mode & 07777;
    }

};

// ---- import refuses what is not a regular file inside the folder -----------

struct Refusal {
    const char* name;
    // Runs before the import to turn the exported folder into the case's hostile shape.
    std::function<void(const fs::path&)> spoil; // given the folder
    std::string script;                                     // the import, run by bash
    std::string message;
};

// gtest calls this to show a failing parameter by its name instead of as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << c.name;
}

class TransferRefusal : public Transfer, public ::testing::WithParamInterface<Refusal> {};

const std::string Import = Bounded + "gdfs import vars -o out.gdfs";
// A writer that keeps a FIFO full: opened for reading and writing, so that
// neither end waits for the other; fed from /dev/zero for as long as it runs.
std::string fed(const std::string& fifo)
{
    // Opening with <> gives fd 3 both ends, so the open does not block waiting for a peer. cat
    // then fills the FIFO in the background while the import runs. The import's status is saved,
    // the writer killed and reaped, and the script exits with that status, so expectRefused judges
    // the import alone.
    return "exec 3<>" + fifo + "; " + Bounded + "cat /dev/zero >&3 & w=$!; " + Import +
           "; s=$?; kill $w; wait; exit $s";
}
// The prefix the tool puts before each error about the first variable in the manifest.
const std::string Var0 = "vars/manifest.json: variables[0] (\"07-0110.bin\"): ";

void replaceWithFifo(const fs::path& p)
{
    fs::remove(p);
    // The FIFO keeps the name the manifest gives, so import reaches it by the same path it would
    // use for the regular file.
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
}

TEST_P(TransferRefusal, IsRefusedWithItsReasonAndWritesNothing)
{
    GetParam().spoil(path("vars"));
    std::string message = GetParam().message;
    // "@" in an expected message stands for the fixture's folder, which differs on each run; only
    // its first occurrence is replaced.
    if (const auto at = message.find("@"); at != std::string::npos)
        message.replace(at, 1, dir.string());
    expectRefused(GetParam().script, message);
}

// Each case runs in a fresh fixture, so one case's spoiling never carries into the next.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferRefusal,
    ::testing::Values(
        Refusal{"VariableFifoWithoutWriter", [](const fs::path& d) { replaceWithFifo(d / "07-0110.bin"); },
                Import, Var0 + "Cannot open file \"@/vars/07-0110.bin\". It is a FIFO, not a regular file"},
        Refusal{"VariableFifoFedByAWriter",
                [](const fs::path& d) { replaceWithFifo(d / "07-0110.bin"); }, fed("vars/07-0110.bin"),
                Var0 + "Cannot open file \"@/vars/07-0110.bin\". It is a FIFO, not a regular file"},
        Refusal{"ManifestFifoWithoutWriter",
                [](const fs::path& d) { replaceWithFifo(d / "manifest.json"); }, Import,
                "Cannot open file \"@/vars/manifest.json\". It is a FIFO, not a regular file (expected a folder "
                "written by gdfs export)"},
        Refusal{"ManifestFifoFedByAWriter",
                [](const fs::path& d) { replaceWithFifo(d / "manifest.json"); },
                fed("vars/manifest.json"),
                "Cannot open file \"@/vars/manifest.json\". It is a FIFO, not a regular file"},
        Refusal{"VariableSocket",
                [](const fs::path& d) {
                    fs::remove(d / "07-0110.bin");
                    // Binding an AF_UNIX socket creates a socket file at the path, and that file
                    // stays after the descriptor is closed.
                    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un a{};
                    a.sun_family = AF_UNIX;
                    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (d / "07-0110.bin").c_str());
                    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                    ::close(s);
                },
                Import, Var0 + "Cannot open file \"@/vars/07-0110.bin\". It is a socket, not a regular file"},
        Refusal{"VariableFolder",
                [](const fs::path& d) {
                    fs::remove(d / "07-0110.bin");
                    fs::create_directory(d / "07-0110.bin");
                },
                Import, Var0 + "Cannot open file \"@/vars/07-0110.bin\". It is a folder, not a regular file"},
        Refusal{"VariableLinkOutside",
                [](const fs::path& d) {
                    fs::remove(d / "07-0110.bin");
                    // The link leads to the "secret" file made in SetUp, one level above vars.
                    fs::create_symlink("../secret", d / "07-0110.bin");
                },
                Import,
                Var0 + "the file lies outside the folder (\"07-0110.bin\" is a symbolic link to \"../secret\"); "
                       "import follows no links: expected a regular file inside the folder"},
        Refusal{"VariableLinkInside",
                [](const fs::path& d) {
                    fs::remove(d / "07-0110.bin");
                    // The link stays inside the folder and leads to a regular file, yet it is
                    // still refused: import follows no links at all.
                    fs::create_symlink("07-0120.bin", d / "07-0110.bin");
                },
                Import,
                Var0 + "\"07-0110.bin\" is a symbolic link to \"07-0120.bin\"; import follows no links: expected a "
                       "regular file inside the folder"},
        Refusal{"LinkedSubFolder",
                [](const fs::path& d) {
                    // "outside" is a sibling of vars. The link to it is absolute, so the expected
                    // message shows "@/outside".
                    fs::create_directory(d.parent_path() / "outside");
                    put(d.parent_path() / "outside/x.bin", Bytes{0xEE});
                    fs::create_symlink(d.parent_path() / "outside", d / "sub");
                    // Size 1 matches the one byte in x.bin, so only the linked folder can be the
                    // reason for the refusal.
                    setManifestFile(d, "sub/x.bin", 1);
                },
                Import,
                "vars/manifest.json: variables[0] (\"sub/x.bin\"): the file lies outside the folder (\"sub\" is a "
                "symbolic link to \"@/outside\"); import follows no links"},
        Refusal{"LinkedSubFolderInside",
                [](const fs::path& d) {
                    fs::create_directory(d / "real");
                    put(d / "real/x.bin", Bytes{0xEE});
                    fs::create_symlink("real", d / "sub");
                    setManifestFile(d, "sub/x.bin", 1);
                },
                Import, "(\"sub/x.bin\"): \"sub\" is a symbolic link to \"real\"; import follows no links"},
        Refusal{"ManifestLink",
                [](const fs::path& d) {
                    // The manifest's own content stays valid; only its place beyond a link outside
                    // the folder is at fault.
                    fs::rename(d / "manifest.json", d.parent_path() / "elsewhere.json");
                    fs::create_symlink("../elsewhere.json", d / "manifest.json");
                },
                Import,
                "vars/manifest.json: the file lies outside the folder (\"manifest.json\" is a symbolic link to "
                "\"../elsewhere.json\")"},
        Refusal{"SubFolderIsAFile",
                [](const fs::path& d) {
                    // With "sub" a regular file, the path sub/x.bin can't be walked, and the
                    // message names the file blocking it.
                    put(d / "sub", Bytes{1});
                    setManifestFile(d, "sub/x.bin", 1);
                },
                Import, "(\"sub/x.bin\"): Cannot open file \"@/vars/sub/x.bin\". \"sub\" is a file, not a folder"},
        // Read up to one byte past the size, never all of it.
        Refusal{"LongerThanItsSize",
                [](const fs::path& d) { put(d / "07-0120.bin", Bytes(100000, 0x55)); }, Import,
                "vars/manifest.json: variables[1] (\"07-0120.bin\"): \"size\" is 2 but the file holds 100000 bytes; "
                "make them agree"},
        Refusal{"ShorterThanItsSize", [](const fs::path& d) { put(d / "07-0120.bin", Bytes{1}); }, Import,
                "(\"07-0120.bin\"): \"size\" is 2 but the file holds 1 bytes"},
        Refusal{"FolderMissing", [](const fs::path& d) { fs::remove_all(d); }, Import,
                "Cannot open folder \"@/vars\". No such file or directory (expected a folder written by gdfs "
                "export)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Real folders on the way are walked through, however the name spells them.
TEST_F(Transfer, RegularFilesInSubFoldersAreRead)
{
    fs::create_directories(path("vars/a/b"));
    put(path("vars/a/b/x.bin"), Bytes{0x42});
    // "./" and the doubled slash must resolve to the real a/b folder, which shows that name
    // spelling alone does not cause a refusal.
    setManifestFile(path("vars"), "./a//b/x.bin", 1);
    const RunResult r = runShell(Bounded + "gdfs import vars -o out.gdfs");
    EXPECT_EQ(r.status, 0) << r.err;
    // The result must be a backup of the single manifest variable, holding the byte 0x42 from the
    // subfolder.
    EXPECT_EQ(slurp(path("out.gdfs")), backupBytes({{0x07, 0x0110, {0x42}}}));
}

// ---- a racer swapping a folder or file with a link while imports run -------

struct Race {
    const char* name;
    const char* file;   // as the manifest names it
    const char* real;   // a name swapped back and forth with...
    const char* link;   // ...this link to the outside
    const char* target; // where the link leads
};

void PrintTo(const Race& c, std::ostream* os)
{
    *os << c.name;
}

class TransferRace : public Transfer, public ::testing::WithParamInterface<Race> {};

TEST_P(TransferRace, NoImportEverReadsThroughTheLink)
{
    const Race& c = GetParam();
    fs::create_directories(path("outside"));
    put(path("outside/x.bin"), std::string("EVIL"));
    fs::create_directories(path("vars/sub"));
    put(path("vars/sub/x.bin"), std::string("GOOD"));
    put(path("vars/x.bin"), std::string("GOOD"));
    setManifestFile(path("vars"), c.file, 4);
    // The link is made inside vars with a relative target, so it resolves from vars to the
    // fixture's "outside" folder or its x.bin.
    fs::create_symlink(c.target, path("vars") / c.link);
    const Bytes good = backupBytes({{0x07, 0x0110, {'G', 'O', 'O', 'D'}}});
    // Before the racer starts, an import must succeed and read GOOD. This confirms the setup is
    // valid and gives the output every later success must match.
    ASSERT_EQ(runShell("gdfs import vars -o out.gdfs").status, 0);
    ASSERT_EQ(slurp(path("out.gdfs")), good);

    const std::string a = (path("vars") / c.real).string(), b = (path("vars") / c.link).string();
    // Swaps the two for as long as the imports run; killed by the guard, or
    // with this process.
    struct Racer {
        // The child gets 0 here and the parent gets the child's pid, so only the parent's
        // destructor kills and reaps. This holds even when an ASSERT leaves the test early.
        pid_t pid = ::fork();
        ~Racer()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } racer;
    ASSERT_GE(racer.pid, 0);
    if (racer.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    int read = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        // Removed before each run so that a refused import can be checked for having left no file.
        fs::remove(path("out.gdfs"));
        const RunResult r = runShell(Bounded + "gdfs import vars -o out.gdfs");
        if (r.status == 0) {
            ++read;
            EXPECT_EQ(slurp(path("out.gdfs")), good) << "import " << i;
        } else {
            ++refused;
            // A refusal must be the tool's ordinary error status, 2, and name either the link or
            // the entry changing while it was opened; a crash or other status fails the test.
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_TRUE(r.err.find("symbolic link") != std::string::npos ||
                        r.err.find("kept changing while it was opened") != std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(path("out.gdfs")));
        }
        const std::string out = slurpText(path("out.gdfs"));
        // Whatever the outcome, the output must never contain the outside file's bytes.
        ASSERT_EQ(out.find("EVIL"), std::string::npos) << "import " << i << " read the outside file";
    }
    // Both ways were met, or the race proved nothing.
    RecordProperty("read", read);
    RecordProperty("refused", refused);
    // If every import succeeded, the swap never hit an open, and the test proved nothing.
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferRace,
                         ::testing::Values(Race{"SubFolder", "sub/x.bin", "sub", "link", "../outside"},
                                           Race{"File", "x.bin", "x.bin", "xlink", "../outside/x.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- export keeps the source's privacy --------------------------------------

struct Privacy {
    mode_t umask;
    // File mode for in.gdfs; 0 means the backup is fed on standard input instead.
    mode_t source; // 0: standard input
    // The table shows the file mode as the source's mode with the umask removed, where standard
    // input counts as 0666. The folder adds execute wherever read is set. For example, umask 077
    // with a 0644 source gives 0600 files and a 0700 folder.
    mode_t folder;
    mode_t file;
};

class TransferPrivacy : public Transfer, public ::testing::WithParamInterface<Privacy> {};

void PrintTo(const Privacy& c, std::ostream* os)
{
    *os << "umask " << std::oct << c.umask;
    if (c.source)
        *os << " source " << c.source;
    else
        *os << " standard input";
}

TEST_P(TransferPrivacy, FolderAndFilesTakeTheSourcesMode)
{
    const Privacy& c = GetParam();
    char umask[8];
    // "%03o" renders the mask as the shell's octal umask argument, for example 022 becomes "022"
    // and 0 becomes "000".
    std::snprintf(umask, sizeof umask, "%03o", c.umask);
    std::string script = std::string("umask ") + umask + "; gdfs export ";
    if (c.source) {
        // The source's mode is set before the export, so the export must read it from the file
        // rather than from any default.
        fs::permissions(path("in.gdfs"), static_cast<fs::perms>(c.source));
        script += "in.gdfs out";
    } else {
        script += "- out < in.gdfs";
    }
    const RunResult r = runShell(script);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(modeOf(path("out")), c.folder) << std::oct << modeOf(path("out"));
    for (const char* f : {"manifest.json", "07-0110.bin", "07-0120.bin"})
        EXPECT_EQ(modeOf(path("out") / f), c.file) << f << " " << std::oct << modeOf(path("out") / f);
    // Adds owner rwx back so teardown can delete the folder, which the 0400 case leaves at 0500.
    fs::permissions(path("out"), fs::perms::owner_all, fs::perm_options::add); // for the cleanup
}

INSTANTIATE_TEST_SUITE_P(Modes, TransferPrivacy,
                         ::testing::Values(Privacy{022, 0600, 0700, 0600}, Privacy{000, 0600, 0700, 0600},
                                           Privacy{022, 0644, 0755, 0644}, Privacy{000, 0640, 0750, 0640},
                                           Privacy{077, 0644, 0700, 0600}, Privacy{000, 0400, 0500, 0400},
                                           Privacy{022, 0, 0755, 0644}, Privacy{000, 0, 0777, 0666}));

// The hidden folder export fills is its owner's alone until it is published,
// even with umask 000: watched while a large export runs.
TEST_F(Transfer, TheUnpublishedFolderIsOpenToItsOwnerAlone)
{
    std::vector<Rec> many;
    // For i below 8000, i >> 16 is always 0, so every record is in block 0 with a distinct unit.
    // The many small files keep the export busy long enough for its hidden folder to be watched.
    for (uint32_t i = 0; i < 8000; ++i)
        many.push_back({static_cast<uint8_t>(i >> 16), static_cast<uint16_t>(i), {0x11, 0x22}});
    put(path("big.gdfs"), backupBytes(many));
    fs::permissions(path("big.gdfs"), fs::perms::owner_read | fs::perms::owner_write);

    const std::string out = (dir / "big").string();
    std::vector<std::string> argv = {GDFS_BINARY, "export", (dir / "big.gdfs").string(), out};
    std::vector<char*> cargs;
    for (std::string& s : argv)
        cargs.push_back(s.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The spawned export inherits this process's umask, so it is set to 0 around the spawn and
    // restored right after, leaving the test's own process unchanged.
    const mode_t old = ::umask(0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, GDFS_BINARY, &fa, nullptr, cargs.data(), environ);
    ::umask(old);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);

    int seen = 0, status = 0;
    std::set<mode_t> modes;
    // WNOHANG returns 0 while the export still runs. When the export ends, the call reaps it and
    // fills status, ending the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            // A prefix test: only entries whose names begin with ".big.tavilon-export-" are
            // examined.
            if (e.path().filename().string().rfind(".big.tavilon-export-", 0) != 0)
                continue;
            struct stat st {};
            // The folder may be renamed away between listing and lstat; such a miss is skipped
            // rather than counted.
            if (::lstat(e.path().c_str(), &st) == 0) {
                ++seen;
                modes.insert(st.st_mode & 07777);
            }
        }
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(modeOf(path("big")), 0700u);
    // Without at least one sighting, the check on the hidden folder's modes would pass vacuously.
    EXPECT_GT(seen, 0) << "the export ended before its folder was seen";
    for (const mode_t m : modes)
        EXPECT_EQ(m, 0700u) << std::oct << m;
}

// ---- stale export folders ---------------------------------------------------

// An export stopped midway leaves its hidden folder; the next export removes
// it through descriptors: links inside go, what they lead to stays.
TEST_F(Transfer, AStaleFolderIsRemovedWithoutFollowingItsLinks)
{
    fs::create_directories(path("precious/inner"));
    put(path("precious/inner/keep"), std::string("keep"));
    // The name has the hidden-folder pattern of an export to "next", so the export below treats it
    // as stale.
    const fs::path stale = path(".next.tavilon-export-abc123");
    fs::create_directories(stale / "d");
    put(stale / "07-0110.bin", Bytes{1});
    // An absolute link to "precious" at the top and another to its inner folder one level down;
    // removing either link must not touch what it leads to.
    fs::create_symlink(path("precious"), stale / "link");
    fs::create_symlink(path("precious/inner"), stale / "d" / "link");
    // A stale name that is itself a link is not ours to follow.
    fs::create_symlink(path("precious"), path(".next.tavilon-export-xyz789"));

    const RunResult r = run({"export", "in.gdfs", "next"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The export reports each stale folder it removes on standard error.
    EXPECT_NE(r.err.find("removed \"" + stale.string() + "\", an unfinished export"), std::string::npos) << r.err;
    // symlink_status does not follow links, so any leftover entry under that name, even a dangling
    // link, fails the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    // The stale name that is itself a link stays as it is.
    EXPECT_TRUE(fs::is_symlink(path(".next.tavilon-export-xyz789")));
    // The file two links deep is intact, so removal never went through either link.
    EXPECT_EQ(slurpText(path("precious/inner/keep")), "keep");
    // After the cleanup, the export still completes and publishes "next".
    EXPECT_TRUE(fs::exists(path("next/manifest.json")));
}

} // namespace
