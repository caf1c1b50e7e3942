// Every kind of input a shell hands over is read to its end, and "-" stands
// for standard input and output; run through bash with real pipes.
#include "GdfsRun.h"

#include <algorithm>
#include <ostream>

namespace {

// Three records in block 0x07; the 300-byte value of unit 0x0120 is what the dump command below
// prints, so that output is long enough to be worth comparing across input kinds.
const std::vector<Rec> Recs = {
    {0x07, 0x0110, {0xA1}},
    {0x07, 0x0120, Bytes(300, 0xB1)},
    {0x07, 0x0205, {0xC1, 0xC2, 0xC3}},
};

// The test splices these fields into one bash script: `before`, a newline, then `feed`, " gdfs ",
// the command, a space, `file` and the command's remaining arguments.
struct InputKind {
    const char* name;
    const char* before; // shell lines run first
    const char* feed;   // what stands before gdfs (a pipe), "" for none
    const char* file;   // the FILE argument
};

void PrintTo(const InputKind& k, std::ostream* os)
{
    *os << k.name;
}

// Each kind names in.gdfs at most once, because the --from part of the test swaps only the first
// "in.gdfs" it finds for "v.bin". FifoWithWriter's writer runs in the background, so the script
// must wait for it before exiting.
const InputKind Kinds[] = {
    {"Pipe", "", "cat in.gdfs |", "-"},
    {"Redirect", "", "", "- <in.gdfs"},
    {"DevStdinPipe", "", "cat in.gdfs |", "/dev/stdin"},
    {"ProcessSubstitution", "", "", "<(cat in.gdfs)"},
    {"FifoWithWriter", "rm -f f; mkfifo f; cat in.gdfs > f &", "", "f"},
};

class GdfsInput : public GdfsTest, public ::testing::WithParamInterface<InputKind> {
protected:
    void SetUp() override
    {
        GdfsTest::SetUp();
        // Far more than a pipe holds at once.
        std::vector<Rec> many = Recs;
        // Block 0x09 gets 4000 records of 40 bytes, 160000 value bytes in all; each record's bytes
        // repeat the low byte of its unit, so unit 300 is filled with 0x2C.
        for (uint16_t u = 0; u < 4000; ++u)
            many.push_back({0x09, u, Bytes(40, static_cast<uint8_t>(u))});
        put(path("in.gdfs"), backupBytes(many));
    }
};

TEST_P(GdfsInput, ReadingCommandsSeeWhatTheyWouldInARegularFile)
{
    const InputKind& k = GetParam();
    const struct {
        std::string command, after;
    } commands[] = {
        {"list", ""}, {"list", " --all --json"}, {"dump", " 7:0120"}, {"check", ""}, {"diff", " in.gdfs"},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.command + c.after);
        // The reference run reads in.gdfs as a regular file, with no shell plumbing.
        const RunResult plain = runShell("gdfs " + c.command + " in.gdfs" + c.after);
        // `s=$?` keeps gdfs's exit status, `wait` reaps a background writer such as the FIFO's
        // cat, and `exit $s` returns gdfs's status rather than wait's.
        const RunResult r = runShell(std::string(k.before) + "\n" + k.feed + " gdfs " + c.command + " " + k.file +
                                     c.after + "; s=$?; wait; exit $s");
        EXPECT_EQ(r.status, plain.status) << r.err;
        EXPECT_EQ(r.err, "");
        // check and list --json name the file; the rest must match exactly.
        auto nameless = [](std::string s) {
            const std::size_t at = s.find(": a load");
            if (at != std::string::npos)
                s.erase(0, at);
            const std::size_t json = s.find("\"count\"");
            if (json != std::string::npos)
                s.erase(0, json);
            return s;
        };
        EXPECT_EQ(nameless(r.out), nameless(plain.out));
    }
    // --from takes the same inputs.
    put(path("v.bin"), Bytes{0x5A, 0x5B});
    // The replace length 7 is the size of "in.gdfs". For Pipe, `feed` becomes "cat v.bin |" while
    // `from` stays "-"; for ProcessSubstitution, `from` becomes "<(cat v.bin)".
    std::string feed = k.feed, before = k.before, from = k.file;
    for (std::string* s : {&feed, &before, &from})
        if (const std::size_t at = s->find("in.gdfs"); at != std::string::npos)
            s->replace(at, 7, "v.bin");
    const RunResult set = runShell(before + "\n" + feed + " gdfs set in.gdfs 7:0110 --from " + from +
                                   " -o out.gdfs; s=$?; wait; exit $s");
    EXPECT_EQ(set.status, 0) << set.err;
    // The variable's new value must be exactly the two bytes of v.bin, whichever way they arrived.
    EXPECT_EQ(runShell("gdfs dump out.gdfs 7:0110 --raw").out, "\x5A\x5B");
}

// The kind's name becomes the test's suffix, for example
// Kinds/GdfsInput.ReadingCommandsSeeWhatTheyWouldInARegularFile/Pipe.
INSTANTIATE_TEST_SUITE_P(Kinds, GdfsInput, ::testing::ValuesIn(Kinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdfsTest, DashOutputIsStandardOutputAsBytes)
{
    put(path("in.gdfs"), backupBytes(Recs));
    // This writes "vars", which the import writer below reads back.
    ASSERT_EQ(run({"export", "in.gdfs", "vars"}).status, 0);
    const std::vector<std::vector<std::string>> writers = {
        {"set", "in.gdfs", "7:0110", "--hex", "0A 0D 0A", "-o", "%"},
        {"add", "in.gdfs", "9:1", "--hex", "0A", "-o", "%"},
        {"remove", "in.gdfs", "7:0110", "-o", "%"},
        {"normalize", "in.gdfs", "-o", "%"},
        {"dump", "in.gdfs", "7:0120", "--raw", "-o", "%"},
        {"import", "vars", "-o", "%"},
    };
    // Each writer runs twice: once to file.out, which gives the expected bytes, and once to "-",
    // whose stdout must match them byte for byte. No file named "-" may appear.
    for (const auto& args : writers) {
        SCOPED_TRACE(args[0]);
        ASSERT_EQ(run(withOutput(args, "file.out")).status, 0);
        const RunResult r = run(withOutput(args, "-"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), slurp(path("file.out")));
        EXPECT_FALSE(fs::exists(path("-")));
    }
    // An edit's output feeds the next command.
    const RunResult chain = runShell("gdfs set in.gdfs 7:0110 --hex EE -o - | gdfs dump - 7:0110 --raw");
    EXPECT_EQ(chain.out, "\xEE");
}

TEST_F(GdfsTest, StandardInputIsOneInputAtMostAndNeverReplacedInPlace)
{
    put(path("in.gdfs"), backupBytes(Recs));
    expectError(run({"diff", "-", "-"}), "standard input (-) can be only one of the inputs");
    expectError(run({"set", "-", "7:0110", "--from", "-", "-o", "o.gdfs"}),
                "standard input (-) can be only one of the inputs");
    expectError(run({"set", "-", "7:0110", "--hex", "01", "--in-place"}),
                "--in-place cannot replace standard input: give -o OUT (- for standard output)");
    // All three refusals left the directory untouched, so o.gdfs was never created.
    EXPECT_EQ(files(), std::set<std::string>{"in.gdfs"});
}

} // namespace
