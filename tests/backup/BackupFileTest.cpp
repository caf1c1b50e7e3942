/*
 * Checks on the real file system how backup files are read, named and written: ReadWholeFile and
 * FullPath, WriteFileSafely on plain files, read-only files, pipes, links, missing folders and
 * folders in the way, and SaveBackup against what WriteBackup makes and ReadBackup reads. Each
 * failure is pinned to its exact message text. After each write the folder listing is compared, so
 * a leftover temporary file or kept copy shows up. Large saves are tried as a new file, as a
 * replacement, and as an in-place rewrite of a file that has a second name. A full disk is made
 * real by mounting a small tmpfs inside a child process that has its own mount namespace.
 */
#include "BackupFile.h"
#include "BackupFormat.h"
#include "FileTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace filetest;

namespace {

// Each test gets its own TempFolder. dir is declared after folder, so it refers to a path that
// already exists.
class BackupFileTest : public testing::Test {
protected:
    TempFolder folder;
    const fs::path& dir = folder.path;
};

const Bytes payload{0x02, 0, 0, 0, 1, 2, 3, 1, 0, 0, 0, 0xAA, 9, 9, 9, 2, 0, 0, 0, 0xBB, 0xCC};

TEST_F(BackupFileTest, ReadWholeFileNamesTheFullPathOfWhatItCannotOpen)
{
    // "sub" does not exist, yet the message names dir/missing.gdfs, so the path is normalised as
    // text before it is reported.
    const fs::path missing = dir / "sub" / ".." / "missing.gdfs";
    EXPECT_EQ(errorOf([&] { ReadWholeFile(missing.string()); }),
              "Cannot open file \"" + (dir / "missing.gdfs").string() + "\". No such file or directory");
    // An empty path is reported as empty quotes with the system's error; it is not turned into the
    // current folder.
    EXPECT_EQ(errorOf([] { ReadWholeFile(""); }), "Cannot open file \"\". No such file or directory");
    EXPECT_EQ(errorOf([&] { ReadWholeFile(dir.string()); }),
              "Cannot open file \"" + dir.string() + "\". Is a directory");
}

TEST_F(BackupFileTest, FullPathIsAbsoluteAndNormal)
{
    // The empty path stays empty, and "." and ".." are removed without looking at the disk.
    EXPECT_EQ(FullPath(""), "");
    EXPECT_EQ(FullPath("/a/./b/../c.gdfs"), "/a/c.gdfs");
    // A relative path is joined to the current folder.
    EXPECT_EQ(FullPath("x/y.gdfs"), (fs::current_path() / "x" / "y.gdfs").string());
}

TEST_F(BackupFileTest, WritesANewFileWithTheUsualModeAndNothingElse)
{
    // With umask 022, a new file gets 0666 & ~022 = 0644. The old mask is restored right after, so
    // later tests are unaffected.
    const mode_t old = ::umask(022);
    const fs::path target = dir / "out.gdfs";
    WriteFileSafely(target.string(), payload);
    ::umask(old);
    EXPECT_EQ(slurp(target), payload);
    EXPECT_EQ(modeOf(target), 0644u);
    // Only the target is in the folder afterwards.
    EXPECT_EQ(names(dir), std::set<std::string>{"out.gdfs"});
}

TEST_F(BackupFileTest, ReplacesAnExistingFileAndKeepsItsPermissions)
{
    for (mode_t mode : {0600u, 0640u, 0604u}) {
        const fs::path target = dir / "out.gdfs";
        // The 5000 old bytes are far more than the 21-byte payload, so any leftover tail would
        // show in the comparison.
        put(target, Bytes(5000, 0x11)); // longer than the new content
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        WriteFileSafely(target.string(), payload);
        EXPECT_EQ(slurp(target), payload) << std::oct << mode;
        EXPECT_EQ(modeOf(target), mode) << std::oct << mode;
        EXPECT_EQ(names(dir), std::set<std::string>{"out.gdfs"});
        // Removing the target lets the next mode start from a file that put creates fresh.
        fs::remove(target);
    }
}

// Whoever saves, root included: a file nobody may write stays as it is.
TEST_F(BackupFileTest, FileReadOnlyForEveryoneIsRefused)
{
    const fs::path target = dir / "known-good.gdfs";
    const Bytes old{1, 2, 3};
    put(target, old);
    // 0444 gives write permission to nobody. The refusal comes as "Cannot create", and the bytes,
    // the mode and the listing all stay as they were.
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    EXPECT_EQ(errorOf([&] { WriteFileSafely(target.string(), payload); }),
              "Cannot create file \"" + target.string() + "\". Permission denied");
    EXPECT_EQ(slurp(target), old);
    EXPECT_EQ(modeOf(target), 0444u);
    EXPECT_EQ(names(dir), std::set<std::string>{"known-good.gdfs"});
}

// A pipe (like a device) is written to, never replaced by a plain file; one
// that nobody reads is refused rather than waited on.
TEST_F(BackupFileTest, PipeIsWrittenToOrRefusedWithoutWaiting)
{
    const fs::path pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // With no reader, a FIFO opened for writing without waiting fails with ENXIO, whose text this
    // is. The save reports that error instead of blocking.
    EXPECT_EQ(errorOf([&] { WriteFileSafely(pipe.string(), payload); }),
              "Cannot create file \"" + pipe.string() + "\". No such device or address");

    // O_NONBLOCK lets the read end open without a writer; once it is open, the save writes into
    // the pipe.
    const int end = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(end, 0);
    EXPECT_EQ(errorOf([&] { WriteFileSafely(pipe.string(), payload); }), "(no error)");
    // One byte more than the payload is asked for, so a count of exactly 21 shows that nothing
    // extra was written.
    Bytes got(payload.size() + 1);
    EXPECT_EQ(::read(end, got.data(), got.size()), static_cast<ssize_t>(payload.size()));
    got.resize(payload.size());
    ::close(end);
    EXPECT_EQ(got, payload);
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(names(dir), std::set<std::string>{"pipe"});
}

TEST_F(BackupFileTest, ThroughASymbolicLinkReplacesTheFileItPointsTo)
{
    fs::create_directory(dir / "real");
    const fs::path real = dir / "real" / "data.gdfs";
    put(real, Bytes{1, 2, 3});
    ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
    const fs::path link = dir / "link.gdfs";
    // The relative target is resolved against the link's folder, not against the current one.
    fs::create_symlink(fs::path("real") / "data.gdfs", link); // relative, as people make them

    WriteFileSafely(link.string(), payload);
    // The link keeps its text. The file it names gets the new bytes and keeps its 0604 mode, and
    // neither folder gains a file.
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(fs::read_symlink(link), fs::path("real") / "data.gdfs");
    EXPECT_EQ(slurp(real), payload);
    EXPECT_EQ(modeOf(real), 0604u);
    EXPECT_EQ(names(dir / "real"), std::set<std::string>{"data.gdfs"});
    EXPECT_EQ(names(dir), (std::set<std::string>{"link.gdfs", "real"}));
}

TEST_F(BackupFileTest, SaveBackupWritesWhatReadBackupReads)
{
    TVariableTable t;
    t.setLength(3);
    t[0].Block = 1;
    t[0].Data[0] = 0xAB;
    t[0].Size = 1;
    t[2].Block = 3;
    t[2].UnitHi = 0x12;
    t[2].UnitLo = 0x34;
    t[2].Data[MaxVariableData - 1] = 0xCD;
    t[2].Size = MaxVariableData;
    const fs::path target = dir / "saved.gdfs";
    const std::vector<int32_t> order{2, 1, 0};
    // Order {2, 1, 0} writes t[2] first; t[1] is left as setLength made it.
    SaveBackup(target.string(), t, order);

    Bytes expected;
    WriteBackup(t, order, expected);
    EXPECT_EQ(slurp(target), expected);
    TVariableTable back;
    ReadBackup(ReadWholeFile(target.string()), back);
    // Only two records come back, t[2] and then t[0].
    ASSERT_EQ(back.length(), 2);
    // 0x12 * 256 + 0x34 = 0x1234 rebuilds the unit from its halves. The byte at index 8191
    // survives the round trip.
    EXPECT_EQ(back[0].UnitHi * 256 + back[0].UnitLo, 0x1234);
    EXPECT_EQ(back[0].Data[MaxVariableData - 1], 0xCD);
    EXPECT_EQ(back[1].Data[0], 0xAB);
}

// Larger than the pieces a save is written in, with empty records between
// and the count known only at the end: every path a save can take writes
// the same bytes as the whole file made in memory, and a record that cannot
// be written stops the save before anything is replaced.
TEST_F(BackupFileTest, SaveBackupWrittenAsItIsMadeOnEveryPath)
{
    TVariableTable t;
    t.setLength(1000);
    std::vector<int32_t> order;
    for (int32_t i = 0; i < t.length(); ++i) {
        TVariableRecord& r = t[i];
        r.Block = static_cast<uint8_t>(i);
        r.UnitLo = static_cast<uint8_t>(i >> 8);
        // Every seventh record is empty. The others hold (i * 977) % MaxVariableData + 1 bytes,
        // between 1 and MaxVariableData; for example, i = 1 gives 978 and i = 7 gives 0.
        r.Size = i % 7 == 0 ? 0 : (i * 977) % MaxVariableData + 1;
        // Setting every 97th byte is enough to tell records apart without filling them.
        for (int32_t k = 0; k < r.Size; k += 97)
            r.Data[k] = static_cast<uint8_t>(i + k);
        // Inserting at the front makes order run from 999 down to 0, so t[1] and t[0] are written
        // last.
        order.insert(order.begin(), i);
    }
    Bytes expected;
    WriteBackup(t, order, expected);
    // 3 << 20 = 3,145,728 bytes; the size formula above must keep the file beyond that.
    ASSERT_GT(expected.size(), std::size_t{3} << 20);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> before;
    };
    // The target before the save: absent, a file with one name, or a file with a second hard link,
    // which must be rewritten in place rather than swapped.
    const std::vector<Case> cases = {
        {"new file", [](const fs::path&) {}},
        {"replaced", [](const fs::path& f) { put(f, payload); }},
        {"rewritten in place (a second name)", [&](const fs::path& f) {
             put(f, payload);
             fs::create_hard_link(f, dir / "twin.gdfs");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both names are cleared each round, so a twin from the last case cannot turn this one
        // into an in-place rewrite.
        fs::remove(dir / "saved.gdfs");
        fs::remove(dir / "twin.gdfs");
        const fs::path target = dir / "saved.gdfs";
        c.before(target);
        SaveBackup(target.string(), t, order);
        EXPECT_EQ(slurp(target), expected);
        // The twin sees the new bytes only if the same file was rewritten, not replaced.
        if (fs::exists(dir / "twin.gdfs")) {
            EXPECT_EQ(slurp(dir / "twin.gdfs"), expected);
        }

        // A bad size near the end: found only as the file is made.
        const Bytes good = slurp(target);
        const int32_t size = t[1].Size;
        // One over the limit. t[1] is the second-to-last record written, so most of the file is
        // already produced when the error is found.
        t[1].Size = MaxVariableData + 1;
        EXPECT_THROW(SaveBackup(target.string(), t, order), RangeError);
        // Restored before the checks, so the next case saves the good table.
        t[1].Size = size;
        EXPECT_EQ(slurp(target), good);
        for (const std::string& n : names(dir))
            EXPECT_TRUE(n == "saved.gdfs" || n == "twin.gdfs") << n;
    }
}

TEST_F(BackupFileTest, MissingFolderCannotBeCreated)
{
    // "nope" does not exist, so creation fails with ENOENT and dir stays empty.
    const fs::path target = dir / "nope" / "out.gdfs";
    EXPECT_EQ(errorOf([&] { WriteFileSafely(target.string(), payload); }),
              "Cannot create file \"" + target.string() + "\". No such file or directory");
    EXPECT_TRUE(names(dir).empty());
    EXPECT_EQ(errorOf([] { WriteFileSafely("", payload); }), "Cannot create file \"\". No such file or directory");
}

TEST_F(BackupFileTest, FolderOfTheTargetsNameIsLeftAlone)
{
    const fs::path target = dir / "out.gdfs";
    // A folder holding a file sits at the target's name; the save must leave both alone.
    fs::create_directory(target);
    put(target / "inside", Bytes{7});
    EXPECT_EQ(errorOf([&] { WriteFileSafely(target.string(), payload); }),
              "Cannot create file \"" + target.string() + "\". Is a directory");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(names(target), std::set<std::string>{"inside"});
    EXPECT_EQ(names(dir), std::set<std::string>{"out.gdfs"});
}

TEST_F(BackupFileTest, FullDiskLeavesTheOldFileAndNoTemporaryFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path mnt = dir / "small";
    fs::create_directory(mnt);
    const fs::path target = mnt / "out.gdfs";

    // Bigger than the whole file system.
    TVariableTable t;
    // 40 full records come to 327,680 bytes, five times the 64 KB tmpfs, so the new contents
    // cannot fit.
    t.setLength(40);
    std::vector<int32_t> order;
    for (int32_t i = 0; i < t.length(); ++i) {
        t[i].Block = i;
        t[i].Data[MaxVariableData - 1] = static_cast<uint8_t>(i);
        t[i].Size = MaxVariableData;
        order.push_back(i);
    }

    // A file of one name is replaced through a temporary file; a second
    // name makes it be rewritten in place, after a copy of its old contents
    // is kept and its new size reserved. Each step that finds the disk full
    // is named, and the old bytes stay.
    struct Way {
        const char* name;
        bool twin;
        std::size_t oldSize;
        std::string step;
    };
    // With 3000 old bytes, a copy fits, so the first step to fail is reserving the new size. With
    // 40,000 bytes, a copy needs another 40,000, and 80,000 is more than 64 KB.
    const Way ways[] = {
        {"replaced", false, 3000, "writing the new copy beside it"},
        {"rewritten in place", true, 3000, "reserving its new size; it is unchanged"},
        {"no room for the copy", true, 40000,
         "keeping a copy of its old contents, beside it or in \"" + (mnt / "state" / "tavilon").string() +
             "\", before rewriting it in place; it is unchanged"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const bool twin = way.twin;
        // The mounts are made in a child process, so the namespace and the tmpfs stay out of the
        // test process. Results come back as named strings.
        const Report r = inChild([&]() -> Report {
            // A new mount namespace for this child only.
            if (::unshare(CLONE_NEWNS) != 0)
                return {{"skip", std::string("no private mount namespace: ") + std::strerror(errno)}};
            // Making / private, recursively, keeps the tmpfs mount from propagating back to the
            // parent where mounts are shared.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return {{"skip", std::string("cannot make / private: ") + std::strerror(errno)}};
            // A 64 KB tmpfs over mnt. Any setup failure makes the test skip rather than fail.
            if (::mount("tavilon-test", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
                return {{"skip", std::string("cannot mount tmpfs: ") + std::strerror(errno)}};
            // The state folder is on the full disk too.
            ::setenv("XDG_STATE_HOME", (mnt / "state").c_str(), 1);
            Report out;
            const Bytes old(way.oldSize, 0x5A);
            put(target, old);
            if (twin)
                fs::create_hard_link(target, mnt / "twin.gdfs");
            // Confirms that the old file fit on the small disk before the save.
            out["old size"] = std::to_string(slurp(target).size());
            out["message"] = errorOf([&] { SaveBackup(target.string(), t, order); });
            out["old intact"] = slurp(target) == old ? "yes" : "no";
            // "yes" when there is no twin, or when the twin still holds the old bytes.
            out["twin intact"] = !twin || slurp(mnt / "twin.gdfs") == old ? "yes" : "no";
            std::set<std::string> all = names(mnt);
            all.erase("state"); // the folder may stay; what counts is that it holds nothing
            // Files in the state folder are counted under a "state/" prefix, so a kept copy left
            // there would show.
            if (fs::exists(mnt / "state" / "tavilon"))
                for (const std::string& n : names(mnt / "state" / "tavilon"))
                    all.insert("state/" + n);
            out["files"] = joined(all);
            ::umount(mnt.c_str());
            return out;
        });
        // A skip found in the child becomes a skip here.
        if (r.count("skip"))
            GTEST_SKIP() << r.at("skip");
        ASSERT_EQ(r.count("failed"), 0u) << r.at("failed");
        ASSERT_EQ(r.at("old size"), std::to_string(way.oldSize));
        // The message names the file, the system error and, in brackets, the step that failed.
        EXPECT_EQ(r.at("message"),
                  "Cannot write file \"" + target.string() + "\". No space left on device (" + way.step + ")");
        EXPECT_EQ(r.at("old intact"), "yes");
        EXPECT_EQ(r.at("twin intact"), "yes");
        // Only the original names remain.
        const std::string files = twin ? "out.gdfs,twin.gdfs" : "out.gdfs";
        EXPECT_EQ(r.at("files"), files);
        // The tmpfs lived only in the child's namespace.
        EXPECT_TRUE(names(mnt).empty());
    }
}

} // namespace
