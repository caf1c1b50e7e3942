// How export gets its files on disk, seen through strace. While other
// programs' writes wait unwritten, up to 256 files it flushes each of them,
// then the folder and its parent, and never the whole file system (which
// would wait for those writes); above, one file-system flush. On a quiet
// system the file system's flush, whatever the size. A failed flush, on
// whichever thread, publishes nothing.
#include "GdfsRun.h"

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

TEST_F(ExportFlush, OwnFilesUpTo256TheFileSystemAbove)
{
    struct Case {
        int32_t variables;
        int fsyncs, syncfs;
    };
    // Files (the variables and the manifest), then the folder, then its parent.
    busy();
    // What export goes by: the system says it holds those bytes unwritten.
    ASSERT_GE(os::UnwrittenBytes(), int64_t{32} << 20);
    for (const Case& c : std::vector<Case>{{1, 4, 0}, {30, 33, 0}, {255, 258, 0}, {256, 2, 1}, {600, 2, 1}}) {
        SCOPED_TRACE(c.variables);
        backupOf(c.variables);
        fs::remove_all(path("out"));
        const RunResult r = traced({"export", "in.gdfs", "out"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(calls("fsync"), c.fsyncs);
        EXPECT_EQ(calls("syncfs"), c.syncfs);
        // Whole: every variable and the manifest.
        EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), c.variables + 1);
    }
}

// Nothing of others to wait for: one flush of the file system, then the
// folder and its parent. Checked only when the system was seen quiet
// throughout (other tests may be writing beside this one).
TEST_F(ExportFlush, AQuietSystemTakesTheFileSystemFlush)
{
    constexpr int64_t Quiet = int64_t{4} << 20;
    backupOf(30);
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(path("out"));
        ::sync();
        const int64_t before = os::UnwrittenBytes();
        const RunResult r = traced({"export", "in.gdfs", "out"});
        const int64_t after = os::UnwrittenBytes();
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_GE(before, 0) << "this system says what it holds unwritten";
        if (before >= Quiet || after >= Quiet)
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
    busy();
    for (const int32_t variables : {1, 100}) {
        SCOPED_TRACE(variables);
        backupOf(variables);
        std::set<std::string> before = files();
        before.erase("trace.txt");
        before.erase("busy.bin");
        // Every thread's first flush fails.
        const RunResult r = traced({"export", "in.gdfs", "out"}, {"-e", "inject=fsync:error=EIO:when=1"});
        expectError(r, "Cannot write file \"");
        EXPECT_NE(r.err.find("Input/output error (flushing it to disk)"), std::string::npos) << r.err;
        std::set<std::string> after = files();
        after.erase("trace.txt");
        after.erase("busy.bin");
        EXPECT_EQ(after, before);
    }
}

} // namespace
