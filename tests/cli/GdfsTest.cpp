// The built gdfs, run as a child process on small generated backups.
#include "GdfsRun.h"

#include "Args.h"
#include "WorkingCopy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace {

// Rows (01,10), (01,20), (02,05) by unit bytes; record 2 repeats record 0,
// record 3 is empty.
const std::vector<Rec> Recs = {
    {0x07, 0x0110, {0xA1}},
    {0x07, 0x0120, {0xB1, 0xB2}},
    {0x07, 0x0110, {0xD1}},
    {0x08, 0x0300, {}},
    {0x07, 0x0205, {0xC1, 0xC2, 0xC3}},
};

// Builds the bytes of a backup holding Recs in their order, minus the records at the indices in
// `skip`; an index past the end is ignored, and an empty list gives all five records.
Bytes recsWithout(std::initializer_list<std::size_t> skip)
{
    // Kept records are copied by value, so the rest keep their relative order and the gaps close
    // up.
    std::vector<Rec> kept;
    for (std::size_t i = 0; i < Recs.size(); ++i)
        if (std::find(skip.begin(), skip.end(), i) == skip.end())
            kept.push_back(Recs[i]);
    // backupBytes writes the header's record count from `kept`, so the count drops along with the
    // skipped records.
    return backupBytes(kept);
}

// What the window saves after loading Recs unchanged.
const Bytes Saved = recsWithout({2, 3});

// Fixture for every test that starts from the five Recs: each test gets its own scratch folder
// holding in.gdfs.
class Gdfs : public GdfsTest {
protected:
    void SetUp() override
    {
        // The base SetUp makes the scratch folder; `path` is only valid after it, so it must run
        // first.
        GdfsTest::SetUp();
        // Offsets quoted by the tests below follow from this file: record 0 at 0x04, 0x0C, 0x15,
        // 0x1D and 0x24, 46 bytes in all, each record a 7-byte head plus its data.
        put(path("in.gdfs"), backupBytes(Recs));
    }
};

// ---- arguments --------------------------------------------------------------

struct ArgCase {
    // Shown as the test's name in results.
    const char* name;
    // Arguments after the program name; every case runs in a folder that holds only in.gdfs.
    std::vector<std::string> args;
    // Text that must appear in the first stderr line; an empty text matches any line, which leaves
    // only the exit status and the "gdfs: " prefix checked.
    const char* message;
    const char* usage; // the usage line printed after the message
};

// googletest calls this to print a parameter, so failures name the case instead of dumping its
// fields.
void PrintTo(const ArgCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each ArgCase runs against a fresh Gdfs fixture.
class GdfsArgs : public Gdfs, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(GdfsArgs, UsageErrorsSayWhatWasExpectedShowTheUsageAndWriteNothing)
{
    // The parameter is copied into no local; it lives as long as the test suite.
    const ArgCase& c = GetParam();
    // Snapshot of the folder before the run, to prove the refusal created no file.
    const std::set<std::string> before = files();
    // No stdin is given, so any command that reads it sees end of file at once.
    const RunResult r = run(c.args);
    // Checks exit 2 and that the first line begins "gdfs: " and holds the expected message.
    expectError(r, c.message);
    // Everything after the first newline; if stderr had no newline, find returns npos, npos + 1
    // wraps to 0, and `second` is the whole text.
    const std::string second = r.err.substr(r.err.find('\n') + 1);
    // rfind at position 0 tests that the second line starts with the usage text.
    EXPECT_EQ(second.rfind(c.usage, 0), 0u) << r.err;
    // A usage error writes nothing to stdout.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files(), before);
    // The input backup must be byte for byte as SetUp wrote it.
    EXPECT_EQ(slurp(path("in.gdfs")), backupBytes(Recs));
}

// The third argument names each generated test after its case, for example
// GdfsArgs/Cases.DumpBadVar.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdfsArgs,
    ::testing::Values(
        ArgCase{"NoCommand", {}, "name a command: list, dump,", "usage: gdfs COMMAND"},
        ArgCase{"UnknownOption", {"--bogus"}, "\"--bogus\" is not an option of gdfs: expected a command (list, dump,",
                "usage: gdfs COMMAND"},
        ArgCase{"FileNameWithADash", {"list", "-dash.gdfs"},
                "\"-dash.gdfs\" is not an option of gdfs list; if it is a file name, put -- before it: gdfs list -- "
                "-dash.gdfs",
                "usage: gdfs list FILE"},
        ArgCase{"UnknownCommand", {"frob"}, "\"frob\" is not a command: expected list, dump,", "usage: gdfs COMMAND"},
        ArgCase{"ListWithoutFile", {"list"}, "FILE is required", "usage: gdfs list FILE"},
        ArgCase{"ListUnknownOption", {"list", "in.gdfs", "--bogus"}, "--bogus", "usage: gdfs list FILE"},
        ArgCase{"DumpWithoutVar", {"dump", "in.gdfs"}, "name the variable as VAR", "usage: gdfs dump"},
        ArgCase{"DumpBadVar", {"dump", "in.gdfs", "12-0A3C"}, "\"12-0A3C\" is not a variable: expected BLOCK:UNIT",
                "usage: gdfs dump"},
        ArgCase{"DumpVarAndRecord", {"dump", "in.gdfs", "7:0110", "--record", "0"}, "not both", "usage: gdfs dump"},
        ArgCase{"DumpBadRecord", {"dump", "in.gdfs", "--record", "x1"}, "\"x1\" is not a record index",
                "usage: gdfs dump"},
        ArgCase{"DumpOutWithoutRaw", {"dump", "in.gdfs", "7:0110", "-o", "o.bin"}, "needs --raw", "usage: gdfs dump"},
        ArgCase{"SetWithoutData", {"set", "in.gdfs", "7:0110", "-o", "out.gdfs"}, "give the bytes with --hex",
                "usage: gdfs set"},
        ArgCase{"SetTwoSources", {"set", "in.gdfs", "7:0110", "--hex", "AA", "--from", "f", "-o", "out.gdfs"},
                "either with --hex or with --from", "usage: gdfs set"},
        ArgCase{"SetWithoutOutput", {"set", "in.gdfs", "7:0110", "--hex", "AA"}, "say where the result goes",
                "usage: gdfs set"},
        ArgCase{"SetTwoOutputs", {"set", "in.gdfs", "7:0110", "--hex", "AA", "-o", "o", "--in-place"},
                "either -o OUT or --in-place", "usage: gdfs set"},
        ArgCase{"SetNoBytes", {"set", "in.gdfs", "7:0110", "--hex", "", "-o", "out.gdfs"}, "use gdfs remove",
                "usage: gdfs set"},
        ArgCase{"SetOddHex", {"set", "in.gdfs", "7:0110", "--hex", "A BB", "-o", "out.gdfs"}, "odd number of digits",
                "usage: gdfs set"},
        ArgCase{"SetTooManyHexBytes", {"set", "in.gdfs", "7:0110", "--hex", std::string(2 * 8193, 'A'), "-o", "o"},
                "gives 8193 bytes: a variable holds at most 8192", "usage: gdfs set"},
        ArgCase{"AddBadVar", {"add", "in.gdfs", "100:0", "--hex", "AA", "-o", "o"}, "block is over FF",
                "usage: gdfs add"},
        ArgCase{"AddTakesNoRecord", {"add", "in.gdfs", "--record", "1", "--hex", "AA", "-o", "o"}, "",
                "usage: gdfs add"},
        ArgCase{"RemoveWithoutOutput", {"remove", "in.gdfs", "7:0110"}, "say where the result goes",
                "usage: gdfs remove"},
        ArgCase{"DiffOneFile", {"diff", "in.gdfs"}, "FILE is required", "usage: gdfs diff"},
        ArgCase{"ImportWithoutOut", {"import", "d"}, "--output is required", "usage: gdfs import"},
        ArgCase{"ExportWithoutDir", {"export", "in.gdfs"}, "DIR is required", "usage: gdfs export"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the version line, an "Example:" block for each command, and how set's help reads a VAR.
TEST_F(Gdfs, VersionAndHelp)
{
    // --version with no command prints one line and exits 0.
    const RunResult v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    // The exact text, trailing newline included.
    EXPECT_EQ(v.out, "gdfs 1.3.0\n");
    // Each of these commands must show an example that starts with its own name.
    for (const char* cmd : {"list", "dump", "check", "diff", "set", "add", "remove", "normalize", "export", "import"}) {
        // run gives no stdin, so help must not wait for input.
        const RunResult h = run({cmd, "--help"});
        EXPECT_EQ(h.status, 0) << cmd;
        // The example sits on its own line, indented two spaces, after "Example:".
        EXPECT_NE(h.out.find("Example:\n  gdfs " + std::string(cmd)), std::string::npos) << h.out;
    }
    // VAR's unit is the whole number, unlike the window's boxes.
    EXPECT_NE(helpText("set").find("1:ABC is block 0x01, unit 0x0ABC"), std::string::npos);
}

// Windows users type /? first; the Linux build takes it too.
TEST_F(Gdfs, SlashQuestionAndDashQuestionShowTheSameHelpAsDashDashHelp)
{
    // The empty string stands for gdfs with no command; recover appears here but not in the column
    // check below.
    for (const char* cmd : {"", "list", "dump", "check", "diff", "set", "add", "remove", "normalize", "export",
                            "import", "recover"}) {
        // Puts the word after the command, or alone when `cmd` is empty.
        const auto withWord = [&](const char* word) {
            // `*cmd` is false only for the empty string.
            return *cmd ? run({cmd, word}) : run({word});
        };
        // --help is the reference output the other two spellings must equal.
        const RunResult help = withWord("--help");
        // ASSERT stops this test at the first command whose --help fails, since every later
        // comparison would be meaningless.
        ASSERT_EQ(help.status, 0) << cmd;
        // Both spellings must give the same stdout, exit 0 and an empty stderr.
        for (const char* word : {"/?", "-?"}) {
            // Each call is a separate child process.
            const RunResult r = withWord(word);
            // stderr is printed on failure to show why.
            EXPECT_EQ(r.status, 0) << cmd << " " << word << ": " << r.err;
            // Byte for byte the same stdout as --help.
            EXPECT_EQ(r.out, help.out) << cmd << " " << word;
            // Help writes nothing to stderr.
            EXPECT_EQ(r.err, "") << cmd << " " << word;
        }
    }
    // After -- it is a file name like any other.
    const RunResult r = run({"list", "--", "-?"});
    // "-?" after -- is taken as a file name, which does not exist in the scratch folder, hence
    // exit 2.
    EXPECT_EQ(r.status, 2);
    // The open failure shows the word reached the file layer as a name.
    EXPECT_NE(r.err.find("Cannot open file"), std::string::npos) << r.err;
}

// Checks the help layout for every command and that a failed write to stdout is reported.
TEST_F(Gdfs, HelpIsPlainTextWithin80ColumnsAndAFailedWriteIsAnError)
{
    // As above, the empty string means gdfs with no command.
    for (const char* cmd : {"", "list", "dump", "check", "diff", "set", "add", "remove", "normalize", "export",
                            "import"}) {
        // Same branching as withWord above, written inline.
        const RunResult h = *cmd ? run({cmd, "--help"}) : run({"--help"});
        // `start` is the first byte of the current line.
        std::size_t start = 0;
        // Walks each newline-ended line; a last line without a newline is not measured.
        for (std::size_t end; (end = h.out.find('\n', start)) != std::string::npos; start = end + 1)
            EXPECT_LE(end - start, 80u) << cmd << ": " << h.out.substr(start, end - start);
        // Neither word may appear anywhere in any help text.
        for (const char* artefact : {" TEXT", "REQUIRED"})
            EXPECT_EQ(h.out.find(artefact), std::string::npos) << cmd << ": " << h.out;
    }
    // import's help names its required option under a "Required:" heading.
    EXPECT_NE(run({"import", "--help"}).out.find("Required:\n  -o,--output OUT"), std::string::npos);
    // The writes must fail for both the help and the version text.
    for (const char* arg : {"--help", "--version"}) {
        // Writes to /dev/full fail with ENOSPC; bash is used so the redirection happens before
        // gdfs starts, with the built gdfs found first on PATH.
        const RunResult full = runShell(std::string("gdfs ") + arg + " > /dev/full");
        // A failed write is an error with exit 2, not a silent success.
        EXPECT_EQ(full.status, 2) << arg;
        // The whole of stderr is exactly one line.
        EXPECT_EQ(full.err, "gdfs: Cannot write standard output. No space left on device\n") << arg;
    }
}

// Each command that reads a backup must report a missing file the same way and create nothing.
TEST_F(Gdfs, UnreadableFileGivesTheBackupLayersMessage)
{
    // The expected message names the full path inside the scratch folder, though the argument is a
    // relative name.
    const std::string full = path("missing.gdfs").string();
    // The list covers reading as either diff operand and set's output, so the check for o.gdfs is
    // meaningful.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "missing.gdfs"}, {"check", "missing.gdfs"}, {"dump", "missing.gdfs", "1:1"},
          {"diff", "in.gdfs", "missing.gdfs"}, {"set", "missing.gdfs", "1:1", "--hex", "AA", "-o", "o.gdfs"},
          {"export", "missing.gdfs", "d"}}) {
        // Exit status, prefix and message are checked by expectError.
        const RunResult r = run(args);
        // The message ends with the system's text for ENOENT.
        expectError(r, "Cannot open file \"" + full + "\". No such file or directory");
        // set must not have written its output before finding that its input is missing.
        EXPECT_FALSE(fs::exists(path("o.gdfs")));
        // export must not have made its folder either.
        EXPECT_FALSE(fs::exists(path("d")));
    }
}

// ---- list and dump ----------------------------------------------------------

TEST_F(Gdfs, ListShowsTheWindowsRowsWithRecordAndOffset)
{
    // The plain listing shows the listed rows only: record 2 repeats record 0's variable and is
    // left out.
    const RunResult r = run({"list", "in.gdfs"});
    // A clean backup lists with exit 0 even though it holds a duplicate and an empty variable.
    EXPECT_EQ(r.status, 0) << r.err;
    // Size is shown in hex and again in decimal; Record is the record's index in the file and
    // Offset the hex byte offset of its head.
    EXPECT_EQ(r.out, "Block  Unit    Size    Decimal  Record  Offset\n"
                     "0x07   0x0110  0x01          1       0  0x04\n"
                     "0x07   0x0120  0x02          2       1  0x0C\n"
                     "0x08   0x0300  0x00          0       3  0x1D\n"
                     "0x07   0x0205  0x03          3       4  0x24\n");
    // --all adds the dropped record in file order, marked with the record it repeats.
    const RunResult all = run({"list", "--all", "in.gdfs"});
    // Record 2 sits at 0x15, between records 1 and 3.
    EXPECT_NE(all.out.find("0x07   0x0110  0x01          1       2  0x15  dropped: repeats record 0\n"),
              std::string::npos)
        << all.out;
}

TEST_F(Gdfs, ListJson)
{
    // With --all the JSON holds all five records; offsets are plain decimal numbers.
    const RunResult r = run({"list", "in.gdfs", "--json", "--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The order of keys does not matter: nlohmann::json compares objects by content.
    const json expected = {
        {"file", "in.gdfs"},
        {"count", 5},
        {"variables",
         {{{"var", "0x07:0x0110"}, {"block", 7}, {"unit", 0x110}, {"size", 1}, {"record", 0}, {"offset", 4},
           {"listed", true}},
          {{"var", "0x07:0x0120"}, {"block", 7}, {"unit", 0x120}, {"size", 2}, {"record", 1}, {"offset", 12},
           {"listed", true}},
          {{"var", "0x07:0x0110"}, {"block", 7}, {"unit", 0x110}, {"size", 1}, {"record", 2}, {"offset", 21},
           {"listed", false}, {"duplicates", 0}},
          {{"var", "0x08:0x0300"}, {"block", 8}, {"unit", 0x300}, {"size", 0}, {"record", 3}, {"offset", 29},
           {"listed", true}},
          {{"var", "0x07:0x0205"}, {"block", 7}, {"unit", 0x205}, {"size", 3}, {"record", 4}, {"offset", 36},
           {"listed", true}}}},
        {"error", nullptr},
        {"damaged_at", nullptr}};
    // A parse failure would throw and fail the test.
    EXPECT_EQ(json::parse(r.out), expected);
    // Without --all the dropped duplicate is gone.
    const json listed = json::parse(run({"list", "in.gdfs", "--json"}).out);
    // `count` follows the rows shown: 4 listed of 5 records.
    EXPECT_EQ(listed["count"], 4);
    // The array length agrees with `count`.
    EXPECT_EQ(listed["variables"].size(), 4u);
}

// A long listing is written in batches: every line whole and in order, and
// numbers right at each width's edge (a size of 9, 10, 99, 100 ...).
TEST_F(GdfsTest, ListOfThousandsOfVariablesKeepsEveryLineAndItsColumns)
{
    // Sizes sit on both sides of where the hex and decimal columns gain a digit; the largest is
    // the 8192-byte cap.
    const std::vector<int32_t> sizes = {0, 1, 9, 10, 15, 16, 99, 100, 255, 256, 999, 1000, 4095, 4096, 8192};
    // Built by hand so every record's offset is known as it is written.
    std::vector<uint8_t> bytes;
    // Enough rows that the listing must go out in several batches.
    const int32_t n = 3000;
    // The header is the record count, written as a little-endian 32-bit integer.
    backupgen::putInt32LE(bytes, n);
    // The expected text is built alongside the bytes, one line per record.
    std::string expected = "Block  Unit    Size    Decimal  Record  Offset\n";
    // Room for one formatted line; the widest line is far below 128 bytes.
    char line[128];
    // Records get a different block, unit and size each time, so any reordered, missing or
    // repeated line shows.
    for (int32_t i = 0; i < n; ++i) {
        // Blocks cycle through 0 to 250, always within a byte.
        const auto block = static_cast<uint8_t>(i % 251);
        // For example i = 1 gives unit 7919, 0x1EEF; the product stays within int32 for i below
        // 3000.
        const auto unit = static_cast<uint16_t>(i * 7919 % 65536);
        // The sizes repeat every 15 records.
        const int32_t size = sizes[static_cast<std::size_t>(i) % sizes.size()];
        // The hex size is formatted on its own so the same padded field can hold 0x00 or 0x2000.
        char hexSize[16];
        // At least two hex digits, more as the size needs them: 9 is 0x09, 256 is 0x100.
        std::snprintf(hexSize, sizeof hexSize, "0x%02X", static_cast<unsigned>(size));
        // Mirrors the listing's columns; the offset is the current byte count, since the head is
        // written just after this line.
        std::snprintf(line, sizeof line, "0x%02X   0x%04X  %-8s%7d  %6d  0x%02zX\n", block, unit, hexSize, size, i,
                      bytes.size());
        // Offsets grow past 0xFF quickly, and %02zX widens them instead of cutting them off.
        expected += line;
        // Head first, then `size` filler bytes, so the next record's offset is bytes.size() again.
        backupgen::putHead(bytes, block, unit, size);
        bytes.insert(bytes.end(), static_cast<std::size_t>(size), 0x5A);
    }
    // Goes straight into the scratch folder; this test uses the base fixture, so there is no
    // in.gdfs.
    put(path("many.gdfs"), bytes);
    // The whole listing is compared as one string, so a line split between batches or out of order
    // fails.
    const RunResult r = run({"list", "many.gdfs"});
    // ASSERT, since comparing output of a failed run would only add noise.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // The JSON form must hold every record too.
    const json listed = json::parse(run({"list", "many.gdfs", "--json"}).out);
    // Stops before indexing if any record is missing.
    ASSERT_EQ(listed["variables"].size(), static_cast<std::size_t>(n));
    // Spot checks records 0, 997, 1994 and 2991 for their index.
    for (int32_t i = 0; i < n; i += 997)
        EXPECT_EQ(listed["variables"][static_cast<std::size_t>(i)]["record"], i);
}

// Checks the hex view's layout and how it shows bytes as Windows-1252 text, then the raw forms.
TEST_F(Gdfs, DumpShowsTheHexViewsLinesWithWindows1252Characters)
{
    // Seventeen bytes, so the view needs a second line for the last one.
    Bytes data = {0x41, 0x00, 0x80, 0xE9, 0x81, 0x7F, 0x20, 0x7E, 0x9F, 0xA0, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x5A};
    // One variable at block 0x12, unit 0x0A3C.
    put(path("text.gdfs"), backupBytes({{0x12, 0x0A3C, data}}));
    // VAR is read as hex and case-insensitively, with a "0x" prefix allowed.
    const RunResult r = run({"dump", "text.gdfs", "0x12:0x0a3c"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The offset column is as wide as the largest offset, 0x10, hence six leading spaces in the
    // header; 0x00, 0x81 and 0x7F show as '.', 0x80 as the euro sign and 0x9F as Y with diaeresis.
    EXPECT_EQ(r.out, "      00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
                     "0x00  41 00 80 E9 81 7F 20 7E 9F A0 31 32 33 34 35 36  A.\u20AC\u00E9.. ~\u0178\u00A0123456\n"
                     "0x10  5A                                               Z\n");
    // "12:A3C" names the same variable without prefixes or a leading zero.
    const RunResult raw = run({"dump", "text.gdfs", "12:A3C", "--raw"});
    // --raw writes exactly the variable's bytes to stdout.
    EXPECT_EQ(Bytes(raw.out.begin(), raw.out.end()), data);
    // With -o the same bytes go to a file instead.
    EXPECT_EQ(run({"dump", "text.gdfs", "12:A3C", "--raw", "-o", "v.bin"}).status, 0);
    // The file holds nothing but the data.
    EXPECT_EQ(slurp(path("v.bin")), data);
}

// The soft hyphen, 0xAD, is shown as a plain '-'.
TEST_F(Gdfs, DumpShowsTheSoftHyphenAsAHyphenLikeTheWindow)
{
    // Three bytes: the largest offset is 0x0, so the column is three characters wide and the
    // header five spaces in.
    put(path("shy.gdfs"), backupBytes({{1, 2, {0x41, 0xAD, 0x42}}}));
    // The text column starts at the same place whatever the number of bytes.
    EXPECT_EQ(run({"dump", "shy.gdfs", "1:2"}).out,
              "     00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
              "0x0  41 AD 42                                         A-B\n");
}

// The dropped duplicate has no VAR of its own, but --record reaches it.
TEST_F(Gdfs, DumpReachesADroppedDuplicateByRecordIndex)
{
    // Record 2 holds D1, not record 0's A1.
    EXPECT_EQ(run({"dump", "in.gdfs", "--record", "2", "--raw"}).out, "\xD1");
    // The VAR form finds the listed record, record 0.
    EXPECT_EQ(run({"dump", "in.gdfs", "7:110", "--raw"}).out, "\xA1");
    // An empty variable gives the header and a bare offset line.
    EXPECT_EQ(run({"dump", "in.gdfs", "--record", "3"}).out,
              "     00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n0x0\n");
    // Records are counted from 0, so 5 is one past the last.
    expectError(run({"dump", "in.gdfs", "--record", "5"}), "record 5 does not exist: in.gdfs holds records 0 to 4");
    // Unit 0x0111 is not in Recs.
    expectError(run({"dump", "in.gdfs", "7:0111"}), "0x07:0x0111 is not listed in in.gdfs (gdfs list in.gdfs");
}

// ---- check ------------------------------------------------------------------

struct CheckCase {
    // Shown as the test's name in results.
    const char* name;
    // The whole backup file to check.
    Bytes bytes;
    // Expected exit status: 0 when a save gives the file back, 1 when it would change it, 2 when
    // the file is damaged.
    int status;
    // Finding kinds in the order check reports them.
    std::vector<std::string> kinds;
};

// googletest prints the case by its name.
void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

// Adds three bytes past the last record; the header count is left as it was.
Bytes withTrailing(Bytes b)
{
    // Three bytes are fewer than a 7-byte record head.
    b.insert(b.end(), {0xDE, 0xAD, 0xBE});
    return b;
}

// Recs with the last byte cut off, so record 4, which needs 10 bytes from 0x24, finds only 9.
Bytes damaged()
{
    // 46 bytes before the cut.
    Bytes b = backupBytes(Recs);
    // Leaves 45 bytes.
    b.resize(b.size() - 1);
    return b;
}

// Each CheckCase runs against a fresh Gdfs fixture.
class GdfsCheck : public Gdfs, public ::testing::WithParamInterface<CheckCase> {};

// Checks the findings in the JSON, the error field, stderr and the text form's exit status.
TEST_P(GdfsCheck, SaysWhetherASaveGivesTheFileBackAndWhyNot)
{
    // The fixture's in.gdfs is unused here; each case writes its own f.gdfs.
    const CheckCase& c = GetParam();
    // The bytes go into f.gdfs as they are.
    put(path("f.gdfs"), c.bytes);
    // Even a damaged file must give parseable JSON on stdout.
    const RunResult r = run({"check", "f.gdfs", "--json"});
    // stderr is printed on failure.
    EXPECT_EQ(r.status, c.status) << r.err;
    // Throws, failing the test, if stdout is not JSON.
    const json doc = json::parse(r.out);
    // Collected in report order.
    std::vector<std::string> kinds;
    // A missing or null "findings" iterates as empty.
    for (const json& f : doc["findings"]) {
        // Each finding must carry a kind.
        kinds.push_back(f["kind"]);
        // Offsets are byte positions, so never negative.
        EXPECT_TRUE(f["offset"].is_number_unsigned());
        // Every finding explains itself.
        EXPECT_FALSE(f["message"].get<std::string>().empty());
    }
    // Same kinds, same order, no extras.
    EXPECT_EQ(kinds, c.kinds);
    // The error field is set only for a damaged file.
    EXPECT_EQ(doc["error"].is_null(), c.status != 2);
    // The one damaged case is always the cut-off Recs, so the message is fixed.
    if (c.status == 2)
        expectError(r, "f.gdfs: record 4 at offset 0x24 runs past the end of the file");
    else
        EXPECT_EQ(r.err, "");
    // The text form agrees.
    EXPECT_EQ(run({"check", "f.gdfs"}).status, c.status);
}

// Each case is named after its kind of finding.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdfsCheck,
    ::testing::Values(CheckCase{"RoundTrips", Saved, 0, {}},
                      CheckCase{"DuplicateAndEmpty", backupBytes(Recs), 1, {"duplicate", "empty"}},
                      CheckCase{"Overlong", backupBytes({{1, 1, Bytes(9000, 1)}, {1, 2, {2}}}), 1, {"overlong"}},
                      CheckCase{"Trailing", withTrailing(Saved), 1, {"trailing"}},
                      CheckCase{"Damaged", damaged(), 2, {"duplicate", "empty"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the whole JSON report for in.gdfs, then the same findings as text.
TEST_F(Gdfs, CheckJsonDocument)
{
    // Exit status is covered by the parameterised test above.
    const RunResult r = run({"check", "in.gdfs", "--json"});
    // `listed` counts rows the window shows: all five records but the dropped duplicate.
    const json expected = {
        {"file", "in.gdfs"},
        {"count", 5},
        {"listed", 4},
        {"findings",
         {{{"kind", "duplicate"},
           {"record", 2},
           {"var", "0x07:0x0110"},
           {"offset", 21},
           {"message", "repeats 0x07:0x0110 of record 0; the window lists only the first, so a save leaves this one "
                       "out"}},
          {{"kind", "empty"},
           {"record", 3},
           {"var", "0x08:0x0300"},
           {"offset", 29},
           {"message", "0x08:0x0300 holds no data; a save leaves it out"}}}},
        {"error", nullptr},
        {"damaged_at", nullptr}};
    // The JSON offsets 21 and 29 are the text's 0x15 and 0x1D.
    EXPECT_EQ(json::parse(r.out), expected);
    // The text form lists the same two findings with hex offsets.
    const RunResult t = run({"check", "in.gdfs"});
    // Kinds are padded to one width so the records line up.
    EXPECT_EQ(t.out, "in.gdfs: a save would change the file (5 records, 4 listed):\n"
                     "  duplicate  record 2 at 0x15: repeats 0x07:0x0110 of record 0; the window lists only the "
                     "first, so a save leaves this one out\n"
                     "  empty      record 3 at 0x1D: 0x08:0x0300 holds no data; a save leaves it out\n");
}

// ---- diff -------------------------------------------------------------------

TEST_F(Gdfs, DiffOfTheSameWorkingCopyIsSilentOnlyForTheSameBytes)
{
    // Saved written to disk under its own name.
    put(path("saved.gdfs"), Saved);
    // The dropped duplicate is not listed, but the files are not the same:
    // diff says so in one line.
    put(path("a.gdfs"), recsWithout({2}));
    // Diff compares the listed variables first, then the files.
    const RunResult r = run({"diff", "in.gdfs", "a.gdfs"});
    // Exit 1: the files differ, though the listed variables agree.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Records 0 and 1 match; record 2 of in.gdfs is the duplicate while a.gdfs's is the empty one,
    // and record 3 differs the same way, so 2 of the 4 shared positions differ.
    EXPECT_EQ(r.out, "the listed variables are the same, but the files are not: in.gdfs holds 5 records, a.gdfs 4, 2 "
                     "records differ (first: record 2), the headers count 5 and 4 records; gdfs diff --all compares "
                     "record by record\n");
    // A byte-for-byte copy of in.gdfs.
    put(path("copy.gdfs"), backupBytes(Recs));
    // Identical files, so nothing is reported.
    const RunResult same = run({"diff", "in.gdfs", "copy.gdfs"});
    // Exit 0 only when the bytes are the same.
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    // Silent, not a "same" line.
    EXPECT_EQ(same.out, "");
}

TEST_F(Gdfs, DiffReportsOnlyInEachChangedAndOrder)
{
    // Four variables in a.gdfs, in unit order within block 1.
    put(path("a.gdfs"), backupBytes({{1, 0x0001, {1, 2, 3}}, {1, 0x0002, {9}}, {1, 0x0003, {5}}, {2, 0x0009, {7}}}));
    // b.gdfs drops 1:2, moves 1:3 first, changes 1:1, and has block 3 instead of 2 for unit 9.
    put(path("b.gdfs"), backupBytes({{1, 0x0003, {5}}, {1, 0x0001, {1, 0, 3, 4, 5}}, {3, 0x0009, {7}}}));
    // The JSON report names only_a, only_b, changed, duplicates and order.
    const RunResult r = run({"diff", "a.gdfs", "b.gdfs", "--json"});
    // Any difference gives exit 1.
    EXPECT_EQ(r.status, 1) << r.err;
    // Expected: 1:1 changes from 1 2 3 to 1 0 3 4 5, first differing at index 1; index 1 plus the
    // 2 added bytes give 3 differing bytes.
    const json expected = {
        {"file", "b.gdfs"},
        {"only_a",
         {{{"var", "0x01:0x0002"}, {"block", 1}, {"unit", 2}, {"size", 1}, {"record", 1}},
          {{"var", "0x02:0x0009"}, {"block", 2}, {"unit", 9}, {"size", 1}, {"record", 3}}}},
        {"only_b", {{{"var", "0x03:0x0009"}, {"block", 3}, {"unit", 9}, {"size", 1}, {"record", 2}}}},
        {"changed",
         {{{"var", "0x01:0x0001"}, {"block", 1}, {"unit", 1}, {"size_a", 3}, {"size_b", 5}, {"record_a", 0},
           {"record_b", 1}, {"first_difference", 1}, {"differing_bytes", 3}}}},
        {"duplicates", json::array()},
        {"order_differs", true},
        {"hidden", nullptr}};
    // Keys compare by content; arrays by order.
    EXPECT_EQ(json::parse(r.out), expected);
    // The text form reports the same.
    const RunResult t = run({"diff", "a.gdfs", "b.gdfs"});
    // Same exit status as the JSON form.
    EXPECT_EQ(t.status, 1);
    // Sizes are shown in hex, the difference count in decimal.
    EXPECT_EQ(t.out, "only in a.gdfs: 0x01:0x0002 (0x01 bytes)\n"
                     "only in a.gdfs: 0x02:0x0009 (0x01 bytes)\n"
                     "only in b.gdfs: 0x03:0x0009 (0x01 bytes)\n"
                     "changed: 0x01:0x0001: 0x03 -> 0x05 bytes, first difference at 0x01, 3 bytes differ\n"
                     "the variables both hold are listed in a different order\n");
}

// A damaged file is refused as either operand.
TEST_F(Gdfs, DiffRefusesADamagedBackup)
{
    // The cut-off Recs.
    put(path("bad.gdfs"), damaged());
    // As the second operand the file's own damage is reported.
    expectError(run({"diff", "in.gdfs", "bad.gdfs"}), "bad.gdfs: record 4 at offset 0x24");
    // As the first the message says it cannot be compared.
    expectError(run({"diff", "bad.gdfs", "in.gdfs"}), "cannot compare a damaged backup");
}

// ---- edits ------------------------------------------------------------------

TEST_F(Gdfs, SetWritesWhatTheWindowSavesAfterAStore)
{
    // Recs' dropped duplicate has bytes of its own: a loss that must be allowed.
    const RunResult r = run({"set", "in.gdfs", "7:0120", "--hex", "aa bbCC", "-o", "out.gdfs", "--allow-loss"});
    // Exit 0 once the loss is allowed.
    EXPECT_EQ(r.status, 0) << r.err;
    // The note may go to either stream, so both are read as one; the empty variable is left out
    // without needing permission.
    EXPECT_EQ(r.out + r.err, "gdfs: note: left out, as allowed: 1 duplicate with bytes of its own (record 2); also "
                             "left out: 1 empty variable (record 3)\n");
    // The saved result: records 0, the changed 7:0120 and 4, without the duplicate and the empty
    // variable.
    EXPECT_EQ(slurp(path("out.gdfs")), backupBytes({Recs[0], {0x07, 0x0120, {0xAA, 0xBB, 0xCC}}, Recs[4]}));
    // The empty variable takes bytes and is written again.
    EXPECT_EQ(run({"set", "in.gdfs", "--record", "3", "--hex", "01", "-o", "out3.gdfs", "--allow-loss"}).status, 0);
    // Once it holds a byte, record 3 stays in its place, between records 1 and 4.
    EXPECT_EQ(slurp(path("out3.gdfs")), backupBytes({Recs[0], Recs[1], {0x08, 0x0300, {0x01}}, Recs[4]}));
}

TEST_F(Gdfs, SetFromFileOrStdinTakesOneTo8192Bytes)
{
    // Exactly the cap, 8192 bytes.
    put(path("full.bin"), Bytes(8192, 0x5A));
    // --in-place replaces in.gdfs itself; the loss of the duplicate still needs --allow-loss.
    EXPECT_EQ(run({"set", "in.gdfs", "7:0110", "--from", "full.bin", "--in-place", "--allow-loss"}).status, 0);
    // in.gdfs now holds only three records: no duplicate and no empty variable are left.
    EXPECT_EQ(slurp(path("in.gdfs")), backupBytes({{0x07, 0x0110, Bytes(8192, 0x5A)}, Recs[1], Recs[4]}));

    // Later refusals must leave these bytes.
    const Bytes before = slurp(path("in.gdfs"));
    // No --allow-loss is needed now, since in.gdfs holds nothing a save would drop; 9000 bytes on
    // stdin are one run over the cap.
    const RunResult big = run({"set", "in.gdfs", "7:0110", "--from", "-", "--in-place"}, Bytes(9000, 1));
    // Too many bytes are refused, not cut down to size.
    expectError(big, "--from - (standard input) gives 9000 bytes: a variable holds at most 8192, and nothing is cut");
    // run's default stdin is empty.
    const RunResult none = run({"set", "in.gdfs", "7:0110", "--from", "-", "--in-place"});
    // No bytes is refused as well; removal is a separate command.
    expectError(none, "gives no bytes: a variable holds 1 to 8192 bytes (to leave a variable out, use gdfs remove)");
    // Neither refusal touched in.gdfs.
    EXPECT_EQ(slurp(path("in.gdfs")), before);
    // One byte read from stdin, written to a new file.
    EXPECT_EQ(run({"set", "in.gdfs", "7:0110", "--from", "-", "-o", "s.gdfs", "--allow-loss"}, {0x42}).status, 0);
    // Built from the three-record in.gdfs.
    EXPECT_EQ(slurp(path("s.gdfs")), backupBytes({{0x07, 0x0110, {0x42}}, Recs[1], Recs[4]}));
}

// A hint's command can be copied as it is, spaces in the name and all.
TEST_F(Gdfs, HintsQuoteAFileNameThatHoldsSpaces)
{
    // The same five records under a name holding a space.
    fs::copy_file(path("in.gdfs"), path("my backup.gdfs"));
    // The hint's command quotes the name.
    expectError(run({"remove", "my backup.gdfs", "7:0999", "--in-place"}),
                "0x07:0x0999 is not listed in my backup.gdfs (gdfs list \"my backup.gdfs\" shows its variables)");
    // A dropped duplicate cannot be set; the hint quotes the name for dump.
    expectError(run({"set", "my backup.gdfs", "--record", "2", "--hex", "EE", "-o", "o.gdfs"}),
                "(gdfs dump \"my backup.gdfs\" --record 2 shows them)");
    // Without --allow-loss a lossy set is refused.
    const RunResult lossy = run({"set", "my backup.gdfs", "7:0110", "--hex", "EE", "-o", "o.gdfs"});
    // The refusal tells where to look, with the name quoted.
    EXPECT_NE(lossy.err.find("Nothing was written; gdfs check \"my backup.gdfs\" lists it"), std::string::npos)
        << lossy.err;
}

// Temporary names stay within the 255-byte limit of a name, however long the
// target's: a new file, a replaced one, and an export folder.
TEST_F(Gdfs, NamesNearTheLimitOfTheFileSystemCanBeWritten)
{
    // Both lengths are right at or near the 255-byte limit of one name.
    for (const std::size_t length : {250u, 255u}) {
        // Failures show which length they came from.
        SCOPED_TRACE(length);
        // The ".gdfs" suffix is 5 bytes, so the whole name is exactly `length` bytes.
        const std::string name = std::string(length - 5, 'n') + ".gdfs";
        // Writes a new file under the long name.
        const RunResult set = run({"set", "in.gdfs", "7:0110", "--hex", "EE", "-o", name, "--allow-loss"});
        // stderr is printed on failure.
        EXPECT_EQ(set.status, 0) << set.err;
        // Replaces the long-named file with itself changed.
        const RunResult inPlace = run({"set", name, "7:0110", "--hex", "EF", "--in-place"});
        // Same check for the in-place write.
        EXPECT_EQ(inPlace.status, 0) << inPlace.err;
        // Proves the in-place write landed.
        const RunResult dumped = run({"dump", name, "7:0110", "--raw"});
        // 0xEF is the second value set, 0xEE the first.
        EXPECT_EQ(dumped.out, "\xEF");
        // A folder name of exactly `length` bytes.
        const std::string folder(length, 'd');
        // Exports into the long-named folder.
        const RunResult exported = run({"export", name, folder});
        // stderr is printed on failure.
        EXPECT_EQ(exported.status, 0) << exported.err;
        // The folder is a real export, with its manifest.
        EXPECT_TRUE(fs::exists(path(folder) / "manifest.json"));
        // No temporary file or folder is left behind by any of the three writes.
        EXPECT_EQ(files(), (std::set<std::string>{"in.gdfs", name, folder}));
        // Cleared so the next length starts from in.gdfs alone.
        fs::remove(path(name));
        // Removes the folder and its contents.
        fs::remove_all(path(folder));
    }
}

// A VAR to add and the index it must land at among the saved rows.
struct AddCase {
    // VAR text as typed on the command line.
    const char* var;
    // Index among the three saved rows, 0 for first and 3 for last.
    std::size_t position;
};

// Adds one variable at block 9 and checks where it lands among the saved rows.
TEST_F(Gdfs, AddPutsTheVariableWhereAddVariableWould)
{
    // (01,15) before (01,20); (01,30) at the end; (00,00) first.
    for (const AddCase& c : {AddCase{"9:0115", 1}, AddCase{"9:0130", 3}, AddCase{"9:0", 0}}) {
        // --allow-loss covers the duplicate the save drops.
        const RunResult r = run({"add", "in.gdfs", c.var, "--hex", "EE", "-o", "out.gdfs", "--allow-loss"});
        // Each add runs against the untouched in.gdfs.
        EXPECT_EQ(r.status, 0) << r.err;
        // The rows a save keeps from Recs, in their order.
        std::vector<Rec> rows = {Recs[0], Recs[1], Recs[4]};
        // The unit is taken from the same VAR text with the same parser the tool uses.
        const uint16_t unit = static_cast<uint16_t>(ParseVar(c.var).unit);
        // The added variable goes in at the expected index with the one byte 0xEE.
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(c.position), Rec{0x09, unit, {0xEE}});
        // The whole file is compared, header count included.
        EXPECT_EQ(slurp(path("out.gdfs")), backupBytes(rows)) << c.var;
    }
}

// Each refused edit leaves in.gdfs as it was and writes no other file.
TEST_F(Gdfs, EditsThatCannotBeMadeLeaveNoFile)
{
    // Snapshot of the input bytes.
    const Bytes before = slurp(path("in.gdfs"));
    // add refuses a variable that is already listed and names the row.
    expectError(run({"add", "in.gdfs", "7:0110", "--hex", "EE", "-o", "o.gdfs"}),
                "0x07:0x0110 is already listed in in.gdfs (row 0); use gdfs set");
    // set refuses a dropped duplicate.
    expectError(run({"set", "in.gdfs", "--record", "2", "--hex", "EE", "-o", "o.gdfs"}),
                "record 2 repeats 0x07:0x0110 of record 0, so the window drops it and a save leaves it out: its "
                "bytes cannot be set (gdfs dump in.gdfs --record 2 shows them)");
    // remove refuses an unknown variable.
    expectError(run({"remove", "in.gdfs", "7:0999", "--in-place"}), "0x07:0x0999 is not listed in in.gdfs");
    // The folder nodir does not exist, so the output cannot be made.
    expectError(run({"set", "in.gdfs", "7:0110", "--hex", "EE", "-o", "nodir/o.gdfs", "--allow-loss"}),
                "Cannot create file \"" + path("nodir/o.gdfs").string() + "\". No such file or directory");
    // Only in.gdfs is left in the folder.
    EXPECT_EQ(files(), (std::set<std::string>{"in.gdfs"}));
    // The input is unchanged by all four runs.
    EXPECT_EQ(slurp(path("in.gdfs")), before);
}

// A read-only target is refused both as -o output and as --in-place.
TEST_F(Gdfs, AReadOnlyTargetIsRefusedAsReadOnly)
{
    // Saved under a second name.
    put(path("kept.gdfs"), Saved);
    // Read permission only; no write bit.
    fs::permissions(path("kept.gdfs"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // One writes over the file with -o, the other in place.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"normalize", "in.gdfs", "-o", "kept.gdfs"},
          {"remove", "kept.gdfs", "7:0120", "--in-place"}}) {
        // The message names the read-only target and what to do.
        expectError(run(args), "Cannot create file \"" + path("kept.gdfs").string() +
                                   "\". It is read-only, which keeps it as it is; make it writable first, or write "
                                   "elsewhere");
        // The file's bytes are untouched.
        EXPECT_EQ(slurp(path("kept.gdfs")), Saved);
    }
}

// A device or a pipe (-o /dev/null, say) is written to, never replaced by a
// plain file.
TEST_F(Gdfs, OutputThatIsNotAFileGetsTheBytesAndStaysWhatItIs)
{
    // A named pipe in the scratch folder.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    // Makes the vars folder that the import case reads.
    ASSERT_EQ(run({"export", "in.gdfs", "vars"}).status, 0);
    // "%" marks where the output name goes.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "in.gdfs", "7:0110", "--hex", "EE", "-o", "%", "--allow-loss"},
          {"dump", "in.gdfs", "7:0110", "--raw", "-o", "%"},
          {"import", "vars", "-o", "%"}}) {
        // Failures show which command they came from.
        SCOPED_TRACE(args[0]);
        // First the same command into a regular file, which gives the bytes expected through the
        // pipe.
        ASSERT_EQ(run(withOutput(args, "file.out")).status, 0);
        // Our end is open before gdfs runs, so its open does not wait; what
        // it writes (far less than a pipe holds) waits in the pipe.
        const int end = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
        // open fails only if the pipe cannot be opened at all.
        ASSERT_GE(end, 0);
        // gdfs writes into the pipe while this test holds its read end.
        const RunResult r = run(withOutput(args, "pipe"));
        // Everything read from the pipe.
        Bytes got;
        // A 4096-byte read buffer.
        uint8_t buf[4096];
        // Reads until end of file; with O_NONBLOCK an empty pipe with no writer returns 0 and one
        // with a writer returns -1, and either ends the loop.
        for (ssize_t n; (n = ::read(end, buf, sizeof buf)) > 0;)
            got.insert(got.end(), buf, buf + n);
        ::close(end);
        // Exit status is checked after draining, so a failure still shows what was read.
        EXPECT_EQ(r.status, 0) << r.err;
        // The pipe got the same bytes as the file.
        EXPECT_EQ(got, slurp(path("file.out")));
        // The pipe was written to, not replaced.
        EXPECT_TRUE(fs::is_fifo(path("pipe")));
    }
}

// Removes by VAR and by record, each time leaving the variable out.
TEST_F(Gdfs, RemoveLeavesTheVariableOut)
{
    // Removes 7:0120 into a new file.
    EXPECT_EQ(run({"remove", "in.gdfs", "7:0120", "-o", "out.gdfs", "--allow-loss"}).status, 0);
    // Records 0 and 4 remain; the duplicate and the empty one are dropped as in any save.
    EXPECT_EQ(slurp(path("out.gdfs")), backupBytes({Recs[0], Recs[4]}));
    // Removes record 0 from in.gdfs in place.
    EXPECT_EQ(run({"remove", "in.gdfs", "--record", "0", "--in-place", "--allow-loss"}).status, 0);
    // Records 1 and 4 remain.
    EXPECT_EQ(slurp(path("in.gdfs")), backupBytes({Recs[1], Recs[4]}));
}

// A damaged backup is listed and exported as far as it can be read, but every edit is refused.
TEST_F(Gdfs, DamagedBackupIsReadButNeverEdited)
{
    // The cut-off Recs.
    put(path("bad.gdfs"), damaged());
    // list still prints the rows read before the damage.
    const RunResult list = run({"list", "bad.gdfs"});
    // Exit 2 and an error naming the record; records 0 to 3 were read.
    expectError(list, "bad.gdfs: record 4 at offset 0x24 runs past the end of the file (needs 10 bytes, 9 left); 4 "
                      "of 5 records were read (the backup is damaged: nothing after that record can be read)");
    // The empty record 3 was read before the damage.
    EXPECT_NE(list.out.find("0x08   0x0300"), std::string::npos) << list.out;
    // Each edit, whatever its output, is refused the same way.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "bad.gdfs", "7:0110", "--hex", "EE", "-o", "o.gdfs"},
          {"add", "bad.gdfs", "9:1", "--hex", "EE", "-o", "o.gdfs"}, {"remove", "bad.gdfs", "7:0110", "--in-place"}})
        expectError(run(args), "refusing to edit a damaged backup");
    // No output file was made.
    EXPECT_FALSE(fs::exists(path("o.gdfs")));
    // The damaged input is untouched.
    EXPECT_EQ(slurp(path("bad.gdfs")), damaged());

    // Export keeps what was readable, then reports the damage.
    expectError(run({"export", "bad.gdfs", "salvage"}), "bad.gdfs: record 4 at offset 0x24");
    // Records 0 to 3 were read, and the duplicate, record 2, is not exported: 3 variables.
    EXPECT_EQ(json::parse(slurpText(path("salvage/manifest.json")))["variables"].size(), 3u);
}

// A header with a negative record count is reported with its value.
TEST_F(Gdfs, NegativeCountSaysWhatIsWrong)
{
    // Only a 4-byte header and no records.
    put(path("neg.gdfs"), Bytes{0xFE, 0xFF, 0xFF, 0xFF});
    // The message gives the count as -2.
    expectError(run({"check", "neg.gdfs"}), "neg.gdfs: the header's record count is -2, below zero");
}

// ---- export and import ------------------------------------------------------

TEST_F(Gdfs, ExportThenImportGivesWhatTheWindowSaves)
{
    // Exports in.gdfs into the new folder vars.
    const RunResult e = run({"export", "in.gdfs", "vars"});
    // stderr is printed on failure.
    EXPECT_EQ(e.status, 0) << e.err;
    // Only the folder is added in the scratch folder.
    EXPECT_EQ(files(), (std::set<std::string>{"in.gdfs", "vars"}));
    // The manifest describes each exported variable.
    const json manifest = json::parse(slurpText(path("vars/manifest.json")));
    // The four listed variables, the empty one included, each in a file named by block and unit.
    const json expected = {{"format", "gdfs-export"},
                           {"version", 1},
                           {"variables",
                            {{{"block", 7}, {"unit", 0x110}, {"size", 1}, {"file", "07-0110.bin"}},
                             {{"block", 7}, {"unit", 0x120}, {"size", 2}, {"file", "07-0120.bin"}},
                             {{"block", 8}, {"unit", 0x300}, {"size", 0}, {"file", "08-0300.bin"}},
                             {{"block", 7}, {"unit", 0x205}, {"size", 3}, {"file", "07-0205.bin"}}}}};
    // The manifest's keys compare by content, its list by order.
    EXPECT_EQ(manifest, expected);
    // Each file holds the variable's bytes.
    EXPECT_EQ(slurp(path("vars/07-0120.bin")), (Bytes{0xB1, 0xB2}));
    // Import rebuilds a backup from the folder.
    const RunResult i = run({"import", "vars", "-o", "back.gdfs"});
    // stderr is printed on failure.
    EXPECT_EQ(i.status, 0) << i.err;
    // The rebuilt backup equals Saved, so the empty variable is dropped again on import.
    EXPECT_EQ(slurp(path("back.gdfs")), Saved);
}

TEST_F(Gdfs, ExportRoundTripsGeneratedFiles)
{
    // Four different generated backups.
    for (uint64_t variant = 1; variant <= 4; ++variant) {
        // Options for the generated backup.
        backupgen::Options o;
        // 40 records per file.
        o.count = 40;
        // Sizes from 0 up to 300 bytes, so some variables are empty.
        o.minSize = 0;
        o.maxSize = 300;
        // Some records repeat others.
        o.duplicates = 3;
        // One record is over the size cap.
        o.overlong = 1;
        // The variant picks which of the four backups is made.
        o.variant = variant;
        // Only the bytes are used.
        const Bytes bytes = backupgen::generate(o).bytes;
        // Written as the file to export.
        put(path("g.gdfs"), bytes);
        // The in-process working copy is the reference for what a save gives.
        TWorkingCopy wc;
        // Loads the same bytes gdfs reads.
        wc.Load(bytes);
        // Clears the last variant's folder, since export refuses one that is not empty.
        fs::remove_all(path("g"));
        // Export, then import, into a new file.
        ASSERT_EQ(run({"export", "g.gdfs", "g"}).status, 0);
        // import writes g2.gdfs from the folder.
        ASSERT_EQ(run({"import", "g", "-o", "g2.gdfs"}).status, 0);
        // Export then import must equal the working copy's save of the same bytes.
        EXPECT_EQ(slurp(path("g2.gdfs")), wc.Save()) << "variant " << variant;
    }
}

// Each refused export leaves the folder as it was; an empty folder is accepted.
TEST_F(Gdfs, ExportNeverLeavesAHalfWrittenFolder)
{
    // A folder that already holds a file.
    fs::create_directory(path("full"));
    // Its file must survive the refusal.
    put(path("full/keep.txt"), std::string("mine"));
    // A folder with contents is refused.
    expectError(run({"export", "in.gdfs", "full"}), "It already exists and is not empty");
    // An existing file is refused as a target.
    expectError(run({"export", "in.gdfs", "in.gdfs"}), "not a folder");
    // A target under a missing folder is refused.
    expectError(run({"export", "in.gdfs", "nodir/vars"}), "No such file or directory");
    // None of the three refusals created anything.
    EXPECT_EQ(files(), (std::set<std::string>{"in.gdfs", "full"}));
    // The existing file was not touched.
    EXPECT_EQ(slurpText(path("full/keep.txt")), "mine");
    // An empty folder is taken over.
    fs::create_directory(path("empty"));
    // A trailing slash on the name is accepted.
    EXPECT_EQ(run({"export", "in.gdfs", "empty/"}).status, 0);
    // The export went into that folder.
    EXPECT_TRUE(fs::exists(path("empty/manifest.json")));
}

// Damages a fresh export and gives the message import must then give.
struct ImportCase {
    // Shown as the test's name in results.
    const char* name;
    // Changes the exported folder, passed as its path.
    std::function<void(const fs::path&)> spoil;
    // Text expected in the first line of stderr.
    const char* message;
};

// googletest prints the case by its name.
void PrintTo(const ImportCase& c, std::ostream* os)
{
    *os << c.name;
}

// Parses the manifest, lets `change` edit it, and writes it back.
void rewriteManifest(const fs::path& d, const std::function<void(json&)>& change)
{
    // Throws if the manifest is not JSON.
    json m = json::parse(slurpText(d / "manifest.json"));
    // Edits the parsed document in place.
    change(m);
    // dump() writes the JSON compactly on one line.
    put(d / "manifest.json", m.dump());
}

// Each ImportCase runs against a fresh Gdfs fixture.
class GdfsImport : public Gdfs, public ::testing::WithParamInterface<ImportCase> {};

// Checks that import refuses the damaged folder and writes no output.
TEST_P(GdfsImport, RefusesAFolderItCannotTrustAndWritesNothing)
{
    // A fresh, good export to damage.
    ASSERT_EQ(run({"export", "in.gdfs", "vars"}).status, 0);
    // Applies this case's damage.
    GetParam().spoil(path("vars"));
    // Import into a new file.
    const RunResult r = run({"import", "vars", "-o", "out.gdfs"});
    // The refusal names the manifest entry at fault.
    expectError(r, GetParam().message);
    // No output, not even a partial one.
    EXPECT_FALSE(fs::exists(path("out.gdfs")));
}

// Each case damages the folder in one way.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdfsImport,
    ::testing::Values(
        ImportCase{"NoManifest", [](const fs::path& d) { fs::remove(d / "manifest.json"); },
                   "manifest.json\". No such file or directory (expected a folder written by gdfs export)"},
        ImportCase{"SizeDisagrees", [](const fs::path& d) { put(d / "07-0120.bin", Bytes{1, 2, 3}); },
                   "vars/manifest.json: variables[1] (\"07-0120.bin\"): \"size\" is 2 but the file holds 3 bytes"},
        ImportCase{"FileMissing", [](const fs::path& d) { fs::remove(d / "07-0205.bin"); },
                   "variables[3] (\"07-0205.bin\"): Cannot open file"},
        ImportCase{"ExtraField", [](const fs::path& d) { rewriteManifest(d, [](json& m) { m["variables"][0]["x"] = 1; }); },
                   "vars/manifest.json: variables[0] (\"07-0110.bin\"): unexpected field \"x\""},
        ImportCase{"MissingField", [](const fs::path& d) { rewriteManifest(d, [](json& m) { m.erase("version"); }); },
                   "the field \"version\" is missing"},
        ImportCase{"OverLong",
                   [](const fs::path& d) {
                       // A file one byte over the cap.
                       put(d / "big.bin", Bytes(8193, 1));
                       // Points entry 1 at the big file.
                       rewriteManifest(d, [](json& m) {
                           // The file name changes so entry 1 reads the big file.
                           m["variables"][1]["file"] = "big.bin";
                           // The size agrees with the file, so only the cap is broken.
                           m["variables"][1]["size"] = 8193;
                       });
                   },
                   "variables[1] (\"big.bin\"): \"size\" is 8193, over 8192"},
        ImportCase{"Duplicate",
                   [](const fs::path& d) { rewriteManifest(d, [](json& m) { m["variables"][2]["unit"] = 0x110; m["variables"][2]["block"] = 7; }); },
                   "variables[2] (\"08-0300.bin\"): block and unit 0x07:0x0110 repeat variables[0]"},
        ImportCase{"LeavesByDotDot",
                   [](const fs::path& d) { rewriteManifest(d, [](json& m) { m["variables"][0]["file"] = "../in.gdfs"; }); },
                   "variables[0] (\"../in.gdfs\"): \"file\" goes up with \"..\", which leaves the folder"},
        ImportCase{"Absolute",
                   [](const fs::path& d) { rewriteManifest(d, [](json& m) { m["variables"][0]["file"] = "/etc/hostname"; }); },
                   "is an absolute path"},
        ImportCase{"LeavesBySymlink",
                   [](const fs::path& d) {
                       // Entry 0's file is replaced by a link that points out of the folder.
                       fs::remove(d / "07-0110.bin");
                       // The link's target is relative to the folder.
                       fs::create_symlink("../in.gdfs", d / "07-0110.bin");
                   },
                   "variables[0] (\"07-0110.bin\"): the file lies outside the folder"},
        ImportCase{"NotJson", [](const fs::path& d) { put(d / "manifest.json", std::string("{\"format\"")); },
                   "vars/manifest.json: not valid JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// The names alone, grouped by block for completion: listed variables only,
// blocks and units in order, a dropped duplicate not repeated; --block keeps
// to the blocks named, in every form.
TEST_F(GdfsTest, ListNamesAndBlocksKeepToWhatWasAskedFor)
{
    // Five records: two in block 0x1A at unit 0x9E3F, the second dropped as a repeat, and an empty
    // 0x1A:0x0A3C.
    put(path("k.gdfs"), backupBytes({{0x1A, 0x9E3F, {1}},
                                     {0x01, 0x8FED, {2}},
                                     {0x1A, 0x0A3C, {}},
                                     {0x1A, 0x9E3F, {3}},
                                     {0x07, 0x0110, {4}}}));
    // Each set of list options and the exact stdout it must give.
    const struct {
        // Options after "list k.gdfs".
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--keys"}, "01 1 8FED\n07 1 0110\n1A 2 0A3C 9E3F\n"},
        {{"--blocks"}, "01 1\n07 1\n1A 2\n"},
        {{"--keys", "--block", "1a", "--block", "0x01"}, "01 1 8FED\n1A 2 0A3C 9E3F\n"},
        {{"--blocks", "--block", "7"}, "07 1\n"},
        {{"--keys", "--block", "FF"}, ""},
        {{"--block", "1A"},
         "Block  Unit    Size    Decimal  Record  Offset\n"
         "0x1A   0x9E3F  0x01          1       0  0x04\n"
         "0x1A   0x0A3C  0x00          0       2  0x14\n"},
        {{"--block", "1A", "--all"},
         "Block  Unit    Size    Decimal  Record  Offset\n"
         "0x1A   0x9E3F  0x01          1       0  0x04\n"
         "0x1A   0x0A3C  0x00          0       2  0x14\n"
         "0x1A   0x9E3F  0x01          1       3  0x1B  dropped: repeats record 0\n"},
    };
    // Every case runs against the same k.gdfs.
    for (const auto& c : cases) {
        // The file name always comes first.
        std::vector<std::string> args{"list", "k.gdfs"};
        // Appends this case's options.
        args.insert(args.end(), c.args.begin(), c.args.end());
        // One child process per case.
        const RunResult r = run(args);
        // Exit 0 for every case.
        EXPECT_EQ(r.status, 0) << r.err;
        // On failure the options are printed.
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }

    // --json with --block keeps only block 0x01.
    const RunResult asJson = run({"list", "k.gdfs", "--json", "--block", "01"});
    // stderr is printed on failure.
    EXPECT_EQ(asJson.status, 0) << asJson.err;
    // Throws if stdout is not JSON.
    const json doc = json::parse(asJson.out);
    // The count follows the filter: 1, not 4.
    EXPECT_EQ(doc["count"], 1);
    // Exactly one variable is listed.
    ASSERT_EQ(doc["variables"].size(), 1u);
    // The one variable is 0x01:0x8FED.
    EXPECT_EQ(doc["variables"][0]["var"], "0x01:0x8FED");

    // Options that must be refused, and text the refusal must hold.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"--keys", "--json"}, "--keys lists the names of the listed variables only"},
        {{"--blocks", "--all"}, "--blocks lists the names of the listed variables only"},
        {{"--keys", "--blocks"}, "--keys and --blocks are two forms of the names; give one"},
        {{"--block", "100"}, "--block: \"100\" is not a block: expected 00 to FF"},
        {{"--block", "1G"}, "--block: \"1G\" is not a block"},
    };
    // Each refusal gets its own run.
    for (const auto& c : refused) {
        // File name first, as above.
        std::vector<std::string> args{"list", "k.gdfs"};
        // Appends the refused options.
        args.insert(args.end(), c.args.begin(), c.args.end());
        // One child process per case.
        const RunResult r = run(args);
        // Every refusal exits 2.
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        // With --json the refusal itself is the JSON on stdout.
        EXPECT_EQ(r.out.find("8FED"), std::string::npos) << r.out;
        // The refusal text may be on either stream, so both are searched.
        EXPECT_NE((r.err + r.out).find(c.err), std::string::npos) << r.err;
    }
}
