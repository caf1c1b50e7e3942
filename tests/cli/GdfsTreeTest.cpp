// apply -o DIR and normalize -o DIR with FILEs in several folders: each
// result keeps its path below the folder the FILEs share, and two FILEs that
// would land on one path are refused before anything is written.
#include "GdfsRun.h"

#include "WorkingCopy.h"

#include <map>

#include <sys/stat.h>

namespace {

Bytes saveOf(const Bytes& bytes)
{
    TWorkingCopy wc;
    wc.Load(bytes);
    return wc.Save();
}

// A device of the fleet: the variable the patch changes (0x01:0x0001 from 1
// to 9) and one of its own, so each result shows which FILE it came from.
Bytes device(uint16_t id, uint8_t setting = 1)
{
    return backupBytes({{0x01, 0x0001, {setting}}, {0x02, 0x0002, {2}},
                        {0x03, id, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)}}});
}

// Every regular file below `top`, by its path there.
std::map<std::string, Bytes> tree(const fs::path& top)
{
    std::map<std::string, Bytes> files;
    if (!fs::exists(top))
        return files;
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file())
            files[e.path().lexically_relative(top).generic_string()] = slurp(e.path());
    return files;
}

class GdfsTree : public GdfsTest {
protected:
    void SetUp() override
    {
        GdfsTest::SetUp();
        uint16_t id = 1;
        for (const char* f : {"fleet/a.gdfs", "fleet/b.gdfs", "fleet/north/dev.gdfs", "fleet/south/dev.gdfs",
                              "fleet/south/deep/c.gdfs"}) {
            fs::create_directories(path(f).parent_path());
            inputs[f] = device(id++);
            put(path(f), inputs[f]);
        }
        put(path("before.gdfs"), saveOf(device(0)));
        put(path("after.gdfs"), saveOf(device(0, 9)));
        ASSERT_EQ(run({"diff", "--patch", "before.gdfs", "after.gdfs", "-o", "change.json"}).status, 1);
    }

    // What `command` gives for the FILE at `input` (a path below the scratch folder).
    Bytes expected(const std::string& command, const std::string& input) const
    {
        const Bytes in = inputs.at(fs::path(input).lexically_normal().generic_string());
        if (command == "normalize")
            return saveOf(in);
        Bytes patched = in;
        patched[4 + 7] = 9; // the first record's only data byte
        return saveOf(patched);
    }
    std::vector<std::string> commandLine(const std::string& command, const std::vector<std::string>& files,
                                         const std::string& out) const
    {
        std::vector<std::string> args = {command};
        if (command == "apply")
            args.push_back("change.json");
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), {"-o", out});
        return args;
    }
    void expectInputsUnchanged() const
    {
        for (const auto& [name, bytes] : inputs)
            EXPECT_EQ(slurp(path(name)), bytes) << name;
    }

    std::map<std::string, Bytes> inputs; // by path below the scratch folder
};

TEST_F(GdfsTree, EachResultKeepsItsPathBelowTheFilesCommonFolder)
{
    const std::string abs = path("fleet/north/dev.gdfs").string();
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::map<std::string, std::string> results; // path below out -> the FILE it comes from
        bool applyOnly = false; // normalize with one FILE writes to the file OUT itself
    };
    const std::vector<Case> cases = {
        {"flat, one folder", {"fleet/a.gdfs", "fleet/b.gdfs"},
         {{"a.gdfs", "fleet/a.gdfs"}, {"b.gdfs", "fleet/b.gdfs"}}},
        {"one FILE in a nested folder", {"fleet/south/deep/c.gdfs"}, {{"c.gdfs", "fleet/south/deep/c.gdfs"}}, true},
        {"nested folders of several depths",
         {"fleet/a.gdfs", "fleet/north/dev.gdfs", "fleet/south/deep/c.gdfs"},
         {{"a.gdfs", "fleet/a.gdfs"}, {"north/dev.gdfs", "fleet/north/dev.gdfs"},
          {"south/deep/c.gdfs", "fleet/south/deep/c.gdfs"}}},
        {"the same name in two sites", {"fleet/north/dev.gdfs", "fleet/south/dev.gdfs"},
         {{"north/dev.gdfs", "fleet/north/dev.gdfs"}, {"south/dev.gdfs", "fleet/south/dev.gdfs"}}},
        {"absolute and relative FILEs mixed", {abs, "./fleet/south/dev.gdfs"},
         {{"north/dev.gdfs", "fleet/north/dev.gdfs"}, {"south/dev.gdfs", "fleet/south/dev.gdfs"}}},
        {".. and doubled slashes", {"fleet/north/../south/dev.gdfs", "fleet//north/dev.gdfs"},
         {{"north/dev.gdfs", "fleet/north/dev.gdfs"}, {"south/dev.gdfs", "fleet/south/dev.gdfs"}}},
        {"a .. that leaves the folder the others share", {"fleet/south/deep/../../a.gdfs", "fleet/south/dev.gdfs"},
         {{"a.gdfs", "fleet/a.gdfs"}, {"south/dev.gdfs", "fleet/south/dev.gdfs"}}},
    };
    for (const std::string command : {"apply", "normalize"}) {
        for (const Case& c : cases) {
            if (c.applyOnly && command != "apply")
                continue;
            SCOPED_TRACE(command + ": " + c.name);
            fs::remove_all(path("out"));
            const RunResult r = run(commandLine(command, c.files, "out"));
            ASSERT_EQ(r.status, 0) << r.err;
            std::map<std::string, Bytes> want;
            for (const auto& [result, input] : c.results)
                want[result] = expected(command, input);
            EXPECT_EQ(tree(path("out")), want);
            expectInputsUnchanged();
        }
    }
}

// apply works on several FILEs at once: their results' folders, all new,
// are made side by side, and none fails because another made it first.
TEST_F(GdfsTree, FoldersMadeSideBySideAreAllThere)
{
    std::vector<std::string> files;
    for (int site = 0; site < 8; ++site)
        for (int dev = 0; dev < 8; ++dev) {
            const std::string f = "many/site-" + std::to_string(site) + "/dev-" + std::to_string(dev) + ".gdfs";
            fs::create_directories(path(f).parent_path());
            inputs[f] = device(static_cast<uint16_t>(100 + site * 8 + dev));
            put(path(f), inputs[f]);
            files.push_back(f);
        }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(path("out"));
        const RunResult r = run(commandLine("apply", files, "out"));
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, Bytes> want;
        for (const std::string& f : files)
            want[fs::path(f).lexically_relative("many").generic_string()] = expected("apply", f);
        EXPECT_EQ(tree(path("out")), want);
    }
}

TEST_F(GdfsTree, FilesThatWouldCollideOrOverwriteAFileAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string out;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"one FILE named twice", {"fleet/north/dev.gdfs", "fleet/south/../north/dev.gdfs"}, "out",
         "fleet/north/dev.gdfs and fleet/south/../north/dev.gdfs would both be written to out/dev.gdfs"},
        {"a result over another FILE", {"fleet/a.gdfs", "fleet/north/dev.gdfs", "fleet/b.gdfs"}, "fleet/north/..",
         "would replace fleet/a.gdfs itself"},
        {"a result over a FILE named later",
         {"fleet/south/dev.gdfs", "fleet/south/deep/c.gdfs", "fleet/south/deep/dev.gdfs"}, "fleet/south/deep",
         "would write the result of fleet/south/dev.gdfs over fleet/south/deep/dev.gdfs, another FILE"},
        {"standard input has no path to keep", {"fleet/a.gdfs", "-"}, "out", "standard input (-) has no name"},
        {"a FILE that names a folder", {"fleet/a.gdfs", "fleet/north/.."}, "out", "fleet/north/.. names a folder"},
        {"several results to standard output", {"fleet/a.gdfs", "fleet/b.gdfs"}, "-", "-o - (standard output)"},
    };
    put(path("fleet/south/deep/dev.gdfs"), device(99));
    inputs["fleet/south/deep/dev.gdfs"] = device(99);
    for (const std::string command : {"apply", "normalize"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(command + ": " + c.name);
            const auto before = tree(path("fleet"));
            const RunResult r = run(commandLine(command, c.files, c.out));
            expectError(r, c.says);
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(path("out")));
            EXPECT_EQ(tree(path("fleet")), before);
        }
    }
}

// New folders are made as any new folder is: the umask narrows them. A place
// a folder is needed at that holds a file fails that FILE alone.
TEST_F(GdfsTree, FoldersAreMadeWithTheUmaskAndAFileInTheWayFailsItsFileAlone)
{
    fs::create_directory(path("out"));
    put(path("out/north"), std::string("not a folder"));
    const mode_t old = ::umask(027);
    const RunResult r = run({"normalize", "fleet/north/dev.gdfs", "fleet/south/deep/c.gdfs", "-o", "out"});
    ::umask(old);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Cannot create folder \"" + path("out/north").string() + "\". "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Something that is not a folder has that name"), std::string::npos) << r.err;
    EXPECT_EQ(slurpText(path("out/north")), "not a folder");
    EXPECT_EQ(slurp(path("out/south/deep/c.gdfs")), expected("normalize", "fleet/south/deep/c.gdfs"));
    for (const char* folder : {"out/south", "out/south/deep"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path(folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
    }
    expectInputsUnchanged();
}

} // namespace
