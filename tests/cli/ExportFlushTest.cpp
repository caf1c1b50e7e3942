// How export gets its files on disk, seen through strace. While other
// programs' writes wait unwritten, up to 256 files it flushes each of them,
// then the folder and its parent, and never the whole file system (which
// would wait for those writes); above, one file-system flush. On a quiet
// system the file system's flush, whatever the size. A failed flush, on
// whichever thread, publishes nothing.
#include "GdfsRun.h"

#include "Export.h"
#include "Platform.h"

#include <fstream>
#include <sstream>

namespace {

class ExportFlush : public GdfsTest {
protected:
    void SetUp() override
    {
        if (std::system("strace -V > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs strace";
        GdfsTest::SetUp();
    }
    void backupOf(int32_t variables) const
    {
        backupgen::Options o;
        o.count = variables;
        o.minSize = 1;
        o.maxSize = 40;
        put(path("in.gdfs"), backupgen::generate(o).bytes);
    }
    // Another program's writes, left unwritten in the page cache; removed
    // (never written) with the test's folder.
    void busy() const
    {
        std::ofstream out(path("busy.bin"), std::ios::binary);
        const std::string block(1 << 20, 'b');
        for (int i = 0; i < 64; ++i)
            out << block;
    }
    // gdfs under strace, every thread followed; `extra` adds strace options.
    RunResult traced(const std::vector<std::string>& gdfsArgs, const std::vector<std::string>& extra = {}) const
    {
        // The leak check cannot run under ptrace: off for the traced gdfs
        // (the sanitizers' build would otherwise abort it at exit).
        std::vector<std::string> args = {"-f", "-qq", "-o", path("trace.txt").string(), "-e", "trace=fsync,syncfs",
                                         "-E", "ASAN_OPTIONS=detect_leaks=0"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(GDFS_BINARY);
        args.insert(args.end(), gdfsArgs.begin(), gdfsArgs.end());
        return run(args, {}, "/usr/bin/strace");
    }
    // How many calls of `name` the trace holds (a call cut in two by another
    // thread's shows as "name(" ... "<... name resumed>": counted once).
    int calls(const std::string& name) const
    {
        std::istringstream lines(slurpText(path("trace.txt")));
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            n += line.find(" " + name + "(") != std::string::npos;
        return n;
    }
};

constexpr int64_t MiB = int64_t{1} << 20;

TEST(ExportFlushChoice, TheFileSystemWhenQuietOrAbove256FilesElseEachFile)
{
    struct Case {
        std::size_t files;
        int64_t unwritten;
        bool fileSystem;
    };
    for (const Case& c : std::vector<Case>{{1, 0, true},
                                           {30, 4 * MiB - 1, true},
                                           {30, 4 * MiB, false},
                                           {256, 2000 * MiB, false},
                                           {257, 2000 * MiB, true},
                                           {30, -1, false}, // the system does not say: as if busy
                                           {600, -1, true}}) {
        SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.unwritten) + " bytes unwritten");
        EXPECT_EQ(ExportFlushesFileSystem(c.files, c.unwritten), c.fileSystem);
    }
}

// What the traced export did, against what the system held unwritten just
// before and after it. Other tests beside this one may flush or dirty the
// page cache in between; only a case the two readings agree on is judged.
TEST_F(ExportFlush, EachFileWhileOthersWritesWaitTheFileSystemAbove256)
{
    struct Case {
        int32_t variables;
        int fsyncs, syncfs;
    };
    // Files (the variables and the manifest), then the folder, then its parent.
    int judged = 0;
    for (const Case& c : std::vector<Case>{{1, 4, 0}, {30, 33, 0}, {255, 258, 0}, {256, 2, 1}, {600, 2, 1}}) {
        SCOPED_TRACE(c.variables);
        backupOf(c.variables);
        fs::remove_all(path("out"));
        busy();
        const int64_t before = os::UnwrittenBytes();
        const RunResult r = traced({"export", "in.gdfs", "out"});
        const int64_t after = os::UnwrittenBytes();
        ASSERT_EQ(r.status, 0) << r.err;
        // Whole: every variable and the manifest.
        EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), c.variables + 1);
        const bool fileSystem = calls("syncfs") == 1;
        EXPECT_EQ(calls("fsync"), fileSystem ? 2 : c.variables + 3);
        if (before < 4 * MiB || after < 4 * MiB)
            continue; // flushed by someone else meanwhile
        ++judged;
        EXPECT_EQ(calls("fsync"), c.fsyncs);
        EXPECT_EQ(calls("syncfs"), c.syncfs);
    }
    if (judged == 0)
        GTEST_SKIP() << "another program flushed the page cache during every export";
}

// Nothing of others to wait for: one flush of the file system, then the
// folder and its parent. Judged only when the system was seen quiet
// throughout (other tests may be writing beside this one).
TEST_F(ExportFlush, AQuietSystemTakesTheFileSystemFlush)
{
    backupOf(30);
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(path("out"));
        ::sync();
        const int64_t before = os::UnwrittenBytes();
        const RunResult r = traced({"export", "in.gdfs", "out"});
        const int64_t after = os::UnwrittenBytes();
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_GE(before, 0) << "this system says what it holds unwritten";
        if (before >= 4 * MiB || after >= 4 * MiB)
            continue; // not quiet after all: another go
        EXPECT_EQ(calls("syncfs"), 1);
        EXPECT_EQ(calls("fsync"), 2);
        EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), 31);
        return;
    }
    GTEST_SKIP() << "the system never stayed quiet for an export";
}

TEST_F(ExportFlush, AFailedFlushPublishesNothingAndSaysWhichFile)
{
    for (const int32_t variables : {1, 100}) {
        SCOPED_TRACE(variables);
        backupOf(variables);
        busy();
        std::set<std::string> before = files();
        before.erase("trace.txt");
        before.erase("busy.bin");
        // Every thread's first flush fails: a file's, or (if someone else
        // flushed the page cache meanwhile) the folder's after the file system's.
        const RunResult r = traced({"export", "in.gdfs", "out"}, {"-e", "inject=fsync:error=EIO:when=1"});
        expectError(r, calls("syncfs") == 0 ? "Cannot write file \"" : "Cannot ");
        EXPECT_NE(r.err.find(calls("syncfs") == 0 ? "Input/output error (flushing it to disk)" : "Input/output error"),
                  std::string::npos)
            << r.err;
        std::set<std::string> after = files();
        after.erase("trace.txt");
        after.erase("busy.bin");
        EXPECT_EQ(after, before);
    }
}

} // namespace
