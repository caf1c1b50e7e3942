// Saves into a folder others may write (like /tmp): what another user plants
// there never makes a save write, read, truncate or hang where the user did
// not ask. Root runs gdfs and `nobody` plants; elsewhere these are skipped.
#include "GdfsRun.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <pwd.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

using namespace std::chrono_literals;

// Every test here skips unless run as root with a user named nobody. The shared folder is 01777
// (world-writable with the sticky bit), and root-only is 0700 holding a 0600 secret. in.gdfs is
// the input most saves normalize.
class SharedFolder : public GdfsTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to plant files as another user";
        const struct passwd* pw = ::getpwnam("nobody");
        if (!pw)
            GTEST_SKIP() << "needs the user nobody";
        nobody = pw->pw_uid;
        nogroup = pw->pw_gid;
        GdfsTest::SetUp();
        shared = dir / "shared";
        fs::create_directory(shared);
        ::chmod(shared.c_str(), 01777);
        privateDir = dir / "root-only";
        fs::create_directory(privateDir);
        ::chmod(privateDir.c_str(), 0700);
        secret = privateDir / "secret";
        put(secret, std::string("the root-only secret\n"));
        ::chmod(secret.c_str(), 0600);
        put(path("in.gdfs"), backupBytes({{0x01, 0x0203, {1, 2, 3}}, {0x02, 0x0001, {4}}}));
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("XDG_STATE_HOME");
        // Guards the case where SetUp skipped before GdfsTest::SetUp ran, so the base teardown
        // runs only once the scratch folder exists.
        if (!dir.empty())
            GdfsTest::TearDown();
    }
    // As if `nobody` had made it.
    void plantedBy(const fs::path& p) const { ASSERT_EQ(::lchown(p.c_str(), nobody, nogroup), 0); }
    void plantLink(const fs::path& at, const fs::path& to) const
    {
        fs::create_symlink(to, at);
        plantedBy(at);
    }
    // Two Looks compare equal only when every field matches. A path that cannot be lstat'd gives
    // an all-zero Look, so a missing path equals another missing one.
    struct Look {
        Bytes bytes; // the first 64 KiB: the planted sparse file is 1 GB
        off_t size = 0;
        mode_t mode = 0;
        uid_t owner = 0;
        ino_t inode = 0;
        bool operator==(const Look&) const = default;
    };
    // lstat does not follow links, so a link's own mode and owner are recorded. Only regular files
    // are opened, which keeps a FIFO from blocking here and caps the read of the 1 GiB sparse file
    // at 64 KiB.
    static Look look(const fs::path& p)
    {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            return {};
        Bytes head;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(p, std::ios::binary);
            head.resize(65536);
            in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
            head.resize(static_cast<std::size_t>(in.gcount()));
        }
        return {head, st.st_size, st.st_mode, st.st_uid, st.st_ino};
    }
    // Runs gdfs, stopping it with SIGINT if it has not ended in `limit`.
    RunResult runBounded(const std::vector<std::string>& args, std::chrono::seconds limit = 5s) const
    {
        // `done` is shared with the watchdog by reference and is set once run returns; the join
        // makes sure the thread is gone before `done` leaves scope.
        std::atomic<bool> done{false};
        // Checks every 10 ms. Past `limit`, it sends SIGINT to every process whose command line
        // contains the gdfs binary path, which a hang then shows as status 128 + SIGINT.
        std::thread watchdog([&] {
            const auto until = std::chrono::steady_clock::now() + limit;
            while (!done && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            if (!done)
                std::system(("pkill -INT -f -- '" + std::string(GDFS_BINARY) + "'").c_str());
        });
        RunResult r = run(args);
        done = true;
        watchdog.join();
        return r;
    }

    uid_t nobody = 0;
    gid_t nogroup = 0;
    fs::path shared, privateDir, secret;
};

TEST_F(SharedFolder, PlantedThingsAreRefusedAndLeftAsTheyAre)
{
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::vector<std::string> args;
        const char* says; // in the error
    };
    const fs::path out = shared / "out.gdfs";
    // Each row plants one thing at or on the way to the output, as nobody, and expects normalize
    // to refuse with the phrase given.
    const std::vector<Case> cases = {
        {"a link at the output to a root-only file", [&] { plantLink(out, secret); },
         {"normalize", "in.gdfs", "-o", out.string()}, "is a link owned by nobody"},
        {"a link on the way to the output (-o DIR)",
         [&] { plantLink(shared / "outdir", privateDir); },
         {"normalize", "in.gdfs", "-o", (shared / "outdir" / "secret").string()}, "is a link owned by nobody"},
        {"a file made first by nobody, writable by all",
         [&] {
             put(out, std::string("nobody's"));
             ::chmod(out.c_str(), 0666);
             plantedBy(out);
         },
         {"normalize", "in.gdfs", "-o", out.string()}, "belongs to nobody"},
        {"a FIFO at the output with a reader that never reads",
         [&] {
             ::mkfifo(out.c_str(), 0666);
             plantedBy(out);
         },
         {"normalize", "in.gdfs", "-o", out.string()}, "belongs to nobody"},
        {"a sparse file of nobody's at the output",
         [&] {
             {
                 std::ofstream f(out);
             }
             // 1 << 30 bytes makes a 1 GiB sparse file.
             fs::resize_file(out, std::uintmax_t{1} << 30);
             ::chmod(out.c_str(), 0666);
             plantedBy(out);
         },
         {"normalize", "in.gdfs", "-o", out.string()}, "belongs to nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const Look secretBefore = look(secret), outBefore = look(out);
        int reader = -1;
        // A non-blocking reader holds the FIFO open and never reads, so an open for writing would
        // not fail for lack of a reader, and a write would stall once the pipe fills.
        if (S_ISFIFO(outBefore.mode))
            reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK); // holds it open, reads nothing
        const auto began = std::chrono::steady_clock::now();
        const RunResult r = runBounded(c.args);
        // The run must end well before the watchdog's 5 s limit.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "it hung";
        if (reader >= 0)
            ::close(reader);
        expectError(r, c.says);
        EXPECT_EQ(look(secret), secretBefore);
        // Neither the root-only secret nor whatever sits at the output may change in content,
        // size, mode, owner or inode.
        EXPECT_EQ(look(out), outBefore);
        // remove_all does not follow links, so this clears the planted link or file without
        // touching the folder it points to.
        fs::remove_all(out);
        fs::remove_all(shared / "outdir");
    }
}

// Your own link to your own backup still saves into the backup.
TEST_F(SharedFolder, OwnLinksAreFollowedAsBefore)
{
    // Root owns both the link and its target here, so the save follows the link: the link stays a
    // link and the target takes in.gdfs's bytes.
    put(shared / "real.gdfs", Bytes{0, 0, 0, 0});
    fs::create_symlink(shared / "real.gdfs", shared / "mine.gdfs");
    const RunResult r = run({"normalize", "in.gdfs", "-o", (shared / "mine.gdfs").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(shared / "mine.gdfs"));
    EXPECT_EQ(slurp(shared / "real.gdfs"), slurp(path("in.gdfs")));
}

// -o DIR's tree is made only through links a save would follow: where a
// site's folder goes, a link of nobody's to a root-only folder makes that
// site's FILEs fail, and nothing is made or written where it leads.
TEST_F(SharedFolder, TreeFoldersAreNotMadeThroughPlantedLinks)
{
    // Three inputs in two subfolders, so -o into the shared folder needs shared/north,
    // shared/north/deep and shared/south.
    for (const char* f : {"fleet/north/deep/dev.gdfs", "fleet/north/dev.gdfs", "fleet/south/dev.gdfs"}) {
        fs::create_directories(path(f).parent_path());
        put(path(f), slurp(path("in.gdfs")));
    }
    // shared/north is nobody's link to the root-only folder, at the exact place the tree wants a
    // folder.
    plantLink(shared / "north", privateDir);
    const Look secretBefore = look(secret);
    const RunResult r = run({"normalize", "fleet/north/deep/dev.gdfs", "fleet/north/dev.gdfs",
                             "fleet/south/dev.gdfs", "-o", shared.string()});
    // Status 2 for the run as a whole. Both north files are refused with a message naming the
    // link, and the south file is still saved.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Cannot create folder \"" + (shared / "north/deep").string() + "\". \"" +
                         (shared / "north").string() + "\" is a link owned by nobody"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Cannot create file \"" + (shared / "north/dev.gdfs").string() + "\". \"" +
                         (shared / "north").string() + "\" is a link owned by nobody"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(look(secret), secretBefore);
    std::set<std::string> names;
    // Nothing new may appear in the root-only folder; it must still hold only secret.
    for (const auto& e : fs::directory_iterator(privateDir))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"secret"});
    EXPECT_EQ(slurp(shared / "south/dev.gdfs"), slurp(path("in.gdfs")));
}

// A FIFO planted as a note, beside a regular copy: nothing reads it, so
// nothing hangs: not a save into the folder, not the list, not recover.
TEST_F(SharedFolder, FifoNoteHangsNothing)
{
    put(shared / "x.gdfs", slurp(path("in.gdfs")));
    // A regular copy owned by nobody, and beside it a FIFO where the note would be, both named as
    // a real save's would be.
    put(shared / ".x.gdfs.tavilon-old-AAAAAA", slurp(path("in.gdfs")));
    plantedBy(shared / ".x.gdfs.tavilon-old-AAAAAA");
    ASSERT_EQ(::mkfifo((shared / ".x.gdfs.tavilon-info-AAAAAA").c_str(), 0666), 0);
    plantedBy(shared / ".x.gdfs.tavilon-info-AAAAAA");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"set", (shared / "x.gdfs").string(), "01:0203", "--hex", "09", "--in-place"},
             {"recover", "--list", shared.string()},
             {"check", (shared / "x.gdfs").string()}}) {
        SCOPED_TRACE(args[0]);
        const auto began = std::chrono::steady_clock::now();
        const RunResult r = runBounded(args);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "it hung";
        // A status of 128 + SIGINT would mean the watchdog had to stop the command.
        EXPECT_NE(r.status, 128 + SIGINT) << r.err;
    }
    EXPECT_TRUE(fs::exists(shared / ".x.gdfs.tavilon-info-AAAAAA")) << "not ours: left alone";
}

// A FIFO of the user's own with a silent reader: the write is not held
// against signals, so Ctrl-C stops it.
TEST_F(SharedFolder, WriteToAFifoIsStoppedByCtrlC)
{
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    // The write end can open because this reader exists, but since it never reads, the write soon
    // blocks.
    const int reader = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    std::vector<Rec> recs;
    // 200 records of 4096 bytes, about 800 KiB, are far more than a pipe can buffer, so the write
    // must block.
    for (int i = 0; i < 200; ++i)
        recs.push_back({0x01, static_cast<uint16_t>(i), Bytes(4096, 1)});
    put(path("big.gdfs"), backupBytes(recs));
    const auto began = std::chrono::steady_clock::now();
    const RunResult r = runBounded({"normalize", "big.gdfs", "-o", "pipe"}, 2s);
    ::close(reader);
    // The run must die from the watchdog's SIGINT after 2 s and not keep running past 4 s, which
    // shows the blocked write is not shielded from signals.
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
}

// No room for the copy an in-place save keeps: refused at once, before the
// file system is filled, and the file is as it was.
TEST_F(SharedFolder, NoRoomForTheCopyIsRefusedAtOnce)
{
    const fs::path mnt = dir / "small";
    fs::create_directory(mnt);
    // A 1 MiB tmpfs; the test is skipped where mounting is not allowed.
    if (::mount("tavilon-test", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    std::vector<Rec> recs;
    for (int i = 0; i < 100; ++i)
        recs.push_back({0x01, static_cast<uint16_t>(i), Bytes(6000, static_cast<uint8_t>(i))});
    const Bytes old = backupBytes(recs);
    put(mnt / "f.gdfs", old);
    fs::create_hard_link(mnt / "f.gdfs", mnt / "g.gdfs"); // rewritten in place
    ::setenv("XDG_STATE_HOME", (mnt / "state").c_str(), 1);
    // XDG_STATE_HOME points into the small mount only for this run and is put back right after.
    const RunResult r = run({"set", (mnt / "f.gdfs").string(), "01:0000", "--hex", "01", "--in-place"});
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(mnt / "f.gdfs"), old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(mnt))
        names.push_back(e.path().filename().string());
    // The refusal leaves no .tavilon- file behind on the mount.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find(".tavilon-") != std::string::npos; }),
              0);
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// A racer swaps the user's own file and nobody's link to a root-only file
// at the output path while the saves run: no save ever writes through it.
TEST_F(SharedFolder, SwappingALinkAndAFileNeverWritesThroughTheLink)
{
    const fs::path out = shared / "out.gdfs", swap = shared / "swap";
    put(out, Bytes{0, 0, 0, 0});
    plantLink(swap, secret);
    const Look secretBefore = look(secret);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    // renameat2 with RENAME_EXCHANGE atomically swaps the two names, so out.gdfs keeps flipping
    // between the regular file and nobody's link to secret.
    std::thread racer([&] {
        while (!stop) {
            if (::renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    int saved = 0, refused = 0;
    // 150 saves race the swapper. Each may save or refuse with status 2, but the first one that
    // changes secret ends the test at once.
    for (int i = 0; i < 150; ++i) {
        const RunResult r = run({"normalize", "in.gdfs", "-o", out.string()});
        (r.status == 0 ? saved : refused)++;
        if (r.status != 0) {
            EXPECT_EQ(r.status, 2) << r.err;
        }
        ASSERT_EQ(look(secret), secretBefore) << "run " << i << ": " << r.err;
    }
    stop = true;
    racer.join();
    std::cout << "[ race     ] " << swaps << " swaps, " << saved << " saved, " << refused << " refused\n";
    // At least one swap must happen, or the race was never tested.
    EXPECT_GT(swaps.load(), 0);
}

// Notes planted by another user beside a file are not ours: listed as
// such, never read as a copy, never removed.
TEST_F(SharedFolder, NotesOfAnotherUserAreNotOurs)
{
    const Bytes victim = slurp(path("in.gdfs"));
    put(shared / "victim.gdfs", victim);
    put(shared / ".victim.gdfs.tavilon-old-AAAAAA", std::string("planted bytes"));
    // A note written by hand in the same format: it names victim.gdfs and a copy of 13 bytes, the
    // length of "planted bytes". Copy and note are then handed to nobody.
    put(shared / ".victim.gdfs.tavilon-info-AAAAAA",
        "Tavilon recovery copy\nfile: " + (shared / "victim.gdfs").string() + "\ncopy: " +
            (shared / ".victim.gdfs.tavilon-old-AAAAAA").string() + "\nsize: 13\nend\n");
    plantedBy(shared / ".victim.gdfs.tavilon-old-AAAAAA");
    plantedBy(shared / ".victim.gdfs.tavilon-info-AAAAAA");
    const Look note = look(shared / ".victim.gdfs.tavilon-info-AAAAAA");
    const RunResult list = run({"recover", "--list", shared.string()});
    EXPECT_NE(list.out.find("not ours (it belongs to another user)"), std::string::npos) << list.out;
    // A note of another user's must not make check report the file as interrupted.
    const RunResult check = run({"check", (shared / "victim.gdfs").string()});
    EXPECT_EQ(check.err.find("was interrupted"), std::string::npos) << check.err;
    // Plain recover and recover --discard --force must both say there is nothing to recover.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"recover", (shared / "victim.gdfs").string()},
             {"recover", (shared / "victim.gdfs").string(), "--discard", "--force"}}) {
        const RunResult r = run(args);
        expectError(r, "nothing to recover");
    }
    EXPECT_EQ(slurp(shared / "victim.gdfs"), victim);
    // The note is neither removed nor rewritten.
    EXPECT_EQ(look(shared / ".victim.gdfs.tavilon-info-AAAAAA"), note);
}

// The attacker swaps the save's note for a link to the user's private file
// and closes the folder, so the note cannot be removed: nothing is ever
// truncated or written through it. The user is `daemon` (root could remove
// the note anyway).
TEST_F(SharedFolder, NoteSwappedForALinkInAClosedFolderTouchesNothing)
{
    const struct passwd* pw = ::getpwnam("daemon");
    if (!pw || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs the user daemon and setpriv";
    const uid_t daemonUid = pw->pw_uid;
    const gid_t daemonGid = pw->pw_gid;
    ::chmod(dir.c_str(), 0755);
    const fs::path folder = dir / "nobodys", mine = dir / "daemon-private", state = dir / "daemon-state";
    fs::create_directory(state);
    ::chown(state.c_str(), daemonUid, daemonGid);
    put(mine, std::string("daemon's own private bytes\n"));
    ::chown(mine.c_str(), daemonUid, daemonGid);
    ::chmod(mine.c_str(), 0600);
    const Look mineBefore = look(mine);
    int caught = 0;
    for (int attempt = 0; attempt < 5 && caught == 0; ++attempt) {
        // A fresh folder each attempt, owned by nobody and writable by all. The file in it is
        // daemon's, with a second name so its save goes in place.
        fs::remove_all(folder);
        fs::create_directory(folder);
        ::chown(folder.c_str(), nobody, nogroup);
        ::chmod(folder.c_str(), 0777);
        std::vector<Rec> recs;
        for (int i = 0; i < 8000; ++i)
            recs.push_back({0x01, static_cast<uint16_t>(i), Bytes(1024, static_cast<uint8_t>(i))});
        put(folder / "f.gdfs", backupBytes(recs));
        ::chown((folder / "f.gdfs").c_str(), daemonUid, daemonGid);
        fs::create_hard_link(folder / "f.gdfs", folder / "f2.gdfs"); // rewritten in place
        std::atomic<bool> stop{false};
        // Watches for the save's info note. When one appears, it renames a link to daemon's
        // private file over it, then makes the folder 0555. Daemon does not own the folder, so it
        // cannot remove the link. The racer stops after the first note it sees, whether or not the
        // rename worked.
        std::thread racer([&] {
            while (!stop) {
                for (const auto& e : fs::directory_iterator(folder)) {
                    const std::string n = e.path().filename().string();
                    if (n.find(".tavilon-info-") == std::string::npos)
                        continue;
                    const fs::path tmp = folder / "swap";
                    fs::create_symlink(mine, tmp);
                    ::lchown(tmp.c_str(), nobody, nogroup);
                    if (::rename(tmp.c_str(), e.path().c_str()) == 0) {
                        ::chmod(folder.c_str(), 0555);
                        ++caught;
                    }
                    stop = true;
                    break;
                }
            }
        });
        // Runs the save as daemon through setpriv in bash, with daemon's own state folder.
        const std::string cmd = "XDG_STATE_HOME='" + state.string() + "' setpriv --reuid=daemon --regid=daemon " +
                                "--clear-groups '" + std::string(GDFS_BINARY) + "' set '" +
                                (folder / "f.gdfs").string() + "' 01:0000 --hex 09 --in-place";
        const RunResult r = run({"-c", cmd}, {}, "/bin/bash");
        stop = true;
        racer.join();
        ::chmod(folder.c_str(), 0777);
        // daemon's private file must be unchanged whether or not the swap happened. When it did,
        // the save must report that it could not remove the note.
        EXPECT_EQ(look(mine), mineBefore) << r.err;
        if (caught) {
            EXPECT_NE(r.err.find("could not remove"), std::string::npos) << r.err;
        }
    }
    // If no attempt swapped the note, the test proved nothing and is marked skipped.
    if (caught == 0)
        GTEST_SKIP() << "the racer never saw the note in 5 saves";
}

} // namespace
