// What a save does to files that others own, that are read-only, that have
// a second name or lie in a folder the user cannot write. Permissions mean
// nothing to root, so each save runs in a child that has become `nobody`.
#include "BackupFile.h"
#include "FileTestSupport.h"

#include <gtest/gtest.h>

#include <grp.h>

using namespace filetest;

namespace {

constexpr uid_t Root = 0;
constexpr uid_t Someone = 4242; // another ordinary user
constexpr gid_t NoGroup = 65534;
constexpr uid_t NoFile = static_cast<uid_t>(-1);

enum class Outcome {
    Refused,  // error, the old file exactly as it was
    Replaced, // new bytes in a new file (another inode) standing in for the old
    InPlace,  // new bytes in the same inode
    Created,  // a new file
};

struct Case {
    const char* name;
    uid_t owner;      // NoFile: the target does not exist yet
    gid_t group;
    mode_t mode;      // of the existing target
    mode_t folder;    // the target's folder, owned by root
    bool twin;        // the target has a second hard link
    std::size_t oldSize;
    Outcome outcome;
    const char* reason; // the system's reason in the message, when refused
};

const Case cases[] = {
    {"OwnReadOnlyFile", Nobody, NoGroup, 0444, 0777, false, 40, Outcome::Refused, "Permission denied"},
    {"OthersReadOnlyFileInSharedFolder", Someone, Someone, 0444, 0777, false, 40, Outcome::Refused,
     "Permission denied"},
    {"WritableFileInClosedFolder", Root, Root, 0666, 0755, false, 5000, Outcome::InPlace, nullptr},
    {"OwnFileInClosedFolder", Nobody, NoGroup, 0644, 0755, false, 3, Outcome::InPlace, nullptr},
    {"OthersWritableFile", Someone, Someone, 0666, 0777, false, 3, Outcome::InPlace, nullptr},
    {"OwnFileWithSecondName", Nobody, NoGroup, 0644, 0777, true, 5000, Outcome::InPlace, nullptr},
    // The user is not in the file's group, so a new file could not carry it.
    {"OwnFileOfAnotherGroup", Nobody, Someone, 0664, 0777, false, 40, Outcome::InPlace, nullptr},
    {"OwnWritableFile", Nobody, NoGroup, 0640, 0777, false, 40, Outcome::Replaced, nullptr},
    {"NewFile", NoFile, 0, 0, 0777, false, 0, Outcome::Created, nullptr},
    {"NewFileInClosedFolder", NoFile, 0, 0, 0755, false, 0, Outcome::Refused, "Permission denied"},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Bytes fresh{0x02, 0, 0, 0, 1, 2, 3, 1, 0, 0, 0, 0xAA, 9, 9, 9, 2, 0, 0, 0, 0xBB, 0xCC};

struct Status {
    ino_t inode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

Status statusOf(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_ino, st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

class SaveProtectionTest : public testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(SaveProtectionTest, KeepsWhatProtectsTheFile)
{
    const auto& [c, throughLink] = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to several users and then become user nobody";

    TempFolder tmp;
    const fs::path folder = tmp.path / "folder";
    const fs::path target = folder / "out.gdfs";
    const fs::path twin = tmp.path / "twin.gdfs"; // the second name lives outside the folder
    const fs::path links = tmp.path / "links";
    fs::create_directory(folder);
    fs::create_directory(links);
    ASSERT_EQ(::chmod(links.c_str(), 0777), 0);

    Bytes old(c.oldSize);
    for (std::size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<uint8_t>(0xA0 + i % 7);
    Status before;
    if (c.owner != NoFile) {
        put(target, old);
        ASSERT_EQ(::chown(target.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        if (c.twin)
            fs::create_hard_link(target, twin);
        before = statusOf(target);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    const fs::path named = throughLink ? links / "link.gdfs" : target;
    if (throughLink)
        fs::create_symlink(target, named);

    // Where a copy of the old contents goes when the folder takes none.
    const fs::path state = tmp.path / "state";
    fs::create_directory(state);
    ASSERT_EQ(::chown(state.c_str(), Nobody, NoGroup), 0);

    const Report r = inChild([&]() -> Report {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NoGroup) != 0 || ::setuid(Nobody) != 0)
            return {{"skip", std::string("cannot become user nobody: ") + std::strerror(errno)}};
        ::umask(022);
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        return {{"message", errorOf([&] { WriteFileSafely(named.string(), fresh); })}};
    });
    if (r.count("skip"))
        GTEST_SKIP() << r.at("skip");
    ASSERT_EQ(r.count("failed"), 0u) << r.at("failed");

    if (c.outcome == Outcome::Refused) {
        EXPECT_EQ(r.at("message"), "Cannot create file \"" + named.string() + "\". " + c.reason);
    } else {
        EXPECT_EQ(r.at("message"), "(no error)");
    }

    const bool written = c.outcome != Outcome::Refused;
    if (c.owner == NoFile) {
        EXPECT_EQ(fs::exists(target), written);
        if (written) {
            EXPECT_EQ(slurp(target), fresh);
            const Status now = statusOf(target);
            EXPECT_EQ(now.uid, Nobody);
            EXPECT_EQ(now.mode, 0644u);
        }
    } else {
        EXPECT_EQ(slurp(target), written ? fresh : old);
        const Status now = statusOf(target);
        EXPECT_EQ(now.uid, before.uid);
        EXPECT_EQ(now.gid, before.gid);
        EXPECT_EQ(now.mode, before.mode);
        if (c.outcome == Outcome::Replaced)
            EXPECT_NE(now.inode, before.inode);
        else
            EXPECT_EQ(now.inode, before.inode);
        if (c.twin) {
            EXPECT_EQ(slurp(twin), slurp(target));
            EXPECT_EQ(statusOf(twin).inode, now.inode);
        }
    }
    if (throughLink) {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(named)));
        EXPECT_EQ(fs::read_symlink(named), target);
        EXPECT_EQ(names(links), std::set<std::string>{"link.gdfs"});
    }
    // No temporary file left anywhere.
    const std::set<std::string> expected =
        (c.owner != NoFile || written) ? std::set<std::string>{"out.gdfs"} : std::set<std::string>{};
    EXPECT_EQ(names(folder), expected);
    EXPECT_TRUE(!fs::exists(state / "tavilon") || names(state / "tavilon").empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, SaveProtectionTest, testing::Combine(testing::ValuesIn(cases), testing::Bool()),
                         [](const testing::TestParamInfo<SaveProtectionTest::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "ThroughLink" : "");
                         });

// A file in a closed folder, and no state folder to keep a copy of its old
// contents in: refused before any byte changes, saying why.
TEST(SaveProtection, NoPlaceForACopyOfTheOldContentsRefusesTheSave)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to close a folder to user nobody";
    TempFolder tmp;
    const fs::path folder = tmp.path / "folder";
    const fs::path target = folder / "out.gdfs";
    fs::create_directory(folder);
    const Bytes old(100, 0x33);
    put(target, old);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

    const Report r = inChild([&]() -> Report {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NoGroup) != 0 || ::setuid(Nobody) != 0)
            return {{"skip", std::string("cannot become user nobody: ") + std::strerror(errno)}};
        ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", "/nonexistent", 1);
        return {{"message", errorOf([&] { WriteFileSafely(target.string(), fresh); })}};
    });
    if (r.count("skip"))
        GTEST_SKIP() << r.at("skip");
    ASSERT_EQ(r.count("failed"), 0u) << r.at("failed");
    EXPECT_EQ(r.at("message"), "Cannot write file \"" + target.string() +
                                   "\". Permission denied (keeping a copy of its old contents, beside it or in "
                                   "\"/nonexistent/.local/state/tavilon\", before rewriting it in place; it is "
                                   "unchanged)");
    EXPECT_EQ(slurp(target), old);
    EXPECT_EQ(names(folder), std::set<std::string>{"out.gdfs"});
}

// /proc takes no new file; its files are not ours to write.
TEST(SaveProtection, FileOfTheSystemIsRefusedWithTheRealReason)
{
    const Report r = inChild([&]() -> Report {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NoGroup) != 0 || ::setuid(Nobody) != 0))
            return {{"skip", std::string("cannot become user nobody: ") + std::strerror(errno)}};
        return {{"message", errorOf([] { WriteFileSafely("/proc/version", fresh); })}};
    });
    if (r.count("skip"))
        GTEST_SKIP() << r.at("skip");
    ASSERT_EQ(r.count("failed"), 0u) << r.at("failed");
    EXPECT_EQ(r.at("message"), "Cannot create file \"/proc/version\". Permission denied");
}

} // namespace
