// gdfs diff --patch and gdfs apply, run as child processes on a generated
// fleet: one source backup, a changed copy, and targets made from the source.
#include "GdfsRun.h"

#include "Args.h"
#include "PatchFixtures.h"
#include "WorkingCopy.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <sstream>
#include <ostream>

using nlohmann::json;

namespace {

// What a load and save makes of the bytes, the form apply writes; expected results are compared
// against this rather than against the bytes before saving.
Bytes saveOf(const Bytes& bytes)
{
    TWorkingCopy wc;
    wc.Load(bytes);
    return wc.Save();
}

// The source: a variable of unit 0000 first (so that undoing its removal puts
// it back in place: "Add variable" puts unit 0000 first), then generated ones.
Bytes sourceBytes()
{
    // Fixed options and variant, so every call yields identical bytes; the tests rely on that when
    // they rebuild "before" contents instead of reading them back.
    backupgen::Options o;
    o.count = 12;
    o.minSize = 1;
    o.maxSize = 40;
    o.data = backupgen::DataKind::Mixed;
    o.variant = 11;
    // The hand-made first variable, block 0x33 with unit 0000 and three bytes, which the patch
    // removes and the reverse patch puts back at the front.
    Bytes b = backupgen::backupBytes({{0x33, 0x0000, {0x0A, 0x0B, 0x0C}}});
    const Bytes g = backupgen::generate(o).bytes;
    // Skips the generated backup's first four bytes, the field that setInt32LE then sets to 13:
    // the one hand-made variable plus the 12 generated.
    b.insert(b.end(), g.begin() + 4, g.end());
    backupgen::setInt32LE(b, 0, 13);
    return b;
}

// The source with `edit` made through the working copy, saved.
Bytes editedSource(const std::function<void(TWorkingCopy&)>& edit)
{
    // Loads the source, applies the edit and saves, so every fleet member except damaged.gdfs is
    // in saved form.
    TWorkingCopy wc;
    wc.Load(sourceBytes());
    edit(wc);
    return wc.Save();
}

// XOR with 0xFF changes the first byte whatever its value, so the row always differs. It needs a
// size of at least 1, which minSize = 1 and the three-byte hand-made row give.
void flipFirstByte(TWorkingCopy& wc, int32_t row)
{
    Bytes b(static_cast<std::size_t>(wc.RowRecord(row).Size));
    wc.RowRecord(row).Data.copyTo(b.data(), b.size());
    b[0] ^= 0xFF;
    wc.Store(row, b);
}

// The change: row 2 gets one byte changed, row 5 longer bytes, row 0 (unit
// 0000) is removed and 0x44:0x1234 added.
void change(TWorkingCopy& wc)
{
    // Rows 2 and 5 are edited before Remove(0) shifts the rows, so the indices refer to the
    // source's order. Four edits in all, the "4 changes applied" of the reports.
    flipFirstByte(wc, 2);
    wc.Store(5, Bytes(50, 0x55));
    wc.Remove(0);
    // Add takes the block and the unit's two bytes, 0x12 and 0x34, making 0x44:0x1234, and returns
    // the row that Store then fills.
    wc.Store(wc.Add(0x44, 0x12, 0x34), Bytes{0xC0, 0xFF, 0xEE});
}

class GdfsApply : public GdfsTest {
protected:
    void SetUp() override
    {
        GdfsTest::SetUp();
        fs::create_directory(path("fleet"));
        put(path("a.gdfs"), sourceBytes());
        put(path("b.gdfs"), editedSource(change));
        // diff exits 1 because a and b differ, and with -o the patch goes to change.json, leaving
        // both standard output and standard error empty.
        const RunResult r = run({"diff", "--patch", "a.gdfs", "b.gdfs", "-o", "change.json"});
        ASSERT_EQ(r.status, 1) << r.err;
        ASSERT_EQ(r.out + r.err, "");
        for (const auto& [name, bytes] : fleet())
            put(path("fleet/" + name), bytes);
    }

    // Static and rebuilt on each call, so a test can recompute each member's original bytes after
    // the run has changed the files.
    static std::map<std::string, Bytes> fleet()
    {
        Bytes damaged = sourceBytes();
        // Cutting off the last five bytes makes the file unreadable, which apply reports as
        // "error" rather than as a mismatch.
        damaged.resize(damaged.size() - 5);
        return {
            {"same.gdfs", sourceBytes()},
            {"done.gdfs", editedSource(change)},
            // Row 2 changed already, nothing else.
            {"partial.gdfs", editedSource([](TWorkingCopy& wc) { flipFirstByte(wc, 2); })},
            // Row 5 holds other bytes than the source's.
            {"differs.gdfs", editedSource([](TWorkingCopy& wc) { wc.Store(5, Bytes{1, 2, 3}); })},
            // The variable the patch removes is gone.
            {"missing.gdfs", editedSource([](TWorkingCopy& wc) { wc.Remove(0); })},
            {"damaged.gdfs", damaged},
        };
    }

    // Results per file from --json.
    std::map<std::string, std::string> results(const RunResult& r) const
    {
        // Each line of --json output is one JSON object. Results are keyed by base name, so
        // "fleet/same.gdfs" becomes "same.gdfs", and a repeated name keeps only its last result.
        std::map<std::string, std::string> out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const json j = json::parse(line);
            out[fs::path(j["file"].get<std::string>()).filename().string()] = j["result"];
        }
        return out;
    }
};

struct ApplyCase {
    const char* name;
    std::vector<std::string> args; // after "apply change.json"
    std::vector<std::string> files;
    // Going by the rows, the status is 2 when any file hits an error, 1 when one does not match,
    // and 0 otherwise.
    int status;
    std::map<std::string, std::string> results;
    // Files that must hold these bytes afterwards ("A" the source's save, "B"
    // the changed copy's save); every other file stays as it was.
    std::map<std::string, char> written;
};

void PrintTo(const ApplyCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the fleet fixture with the ApplyCase parameter, since GdfsApply is not itself a
// TestWithParam.
class GdfsApplyCases : public GdfsApply, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(GdfsApplyCases, ChangesOnlyTheFilesThatMatchWholly)
{
    const ApplyCase& c = GetParam();
    std::vector<std::string> args = {"apply", "change.json", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const std::string& f : c.files)
        args.push_back("fleet/" + f);
    const RunResult r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(results(r), c.results) << r.out;
    // Standard error must be empty exactly when no file failed with an error.
    EXPECT_EQ(r.err.empty(), c.status != 2) << r.err;

    const std::map<char, Bytes> expected = {{'A', saveOf(sourceBytes())}, {'B', saveOf(editedSource(change))}};
    // The expected "before" contents are rebuilt from fleet(), which depends on sourceBytes giving
    // the same bytes every time.
    std::map<std::string, Bytes> before;
    for (const auto& [name, bytes] : fleet())
        before["fleet/" + name] = bytes;
    for (const auto& [name, which] : c.written)
        EXPECT_EQ(slurp(path(name)), expected.at(which)) << name;
    // Any fleet file the row does not list must be byte for byte as it was.
    for (const auto& [name, bytes] : before) {
        if (c.written.count(name) == 0) {
            EXPECT_EQ(slurp(path(name)), bytes) << name << " changed";
        }
    }
    // The out folder must hold exactly the listed out/ files: files that are already applied or do
    // not match are not copied there.
    std::set<std::string> made;
    if (fs::exists(path("out")))
        for (const auto& e : fs::directory_iterator(path("out")))
            made.insert("out/" + e.path().filename().string());
    std::set<std::string> expectedMade;
    for (const auto& [name, which] : c.written)
        if (name.rfind("out/", 0) == 0)
            expectedMade.insert(name);
    EXPECT_EQ(made, expectedMade);
}

const std::vector<std::string> All = {"same.gdfs",    "done.gdfs",    "partial.gdfs",
                                      "differs.gdfs", "missing.gdfs", "damaged.gdfs"};
const std::vector<std::string> Good = {"same.gdfs", "done.gdfs"};

// --check writes nothing, even for would_apply files. A patch applied in part, or a removed
// variable already gone, counts as a mismatch. With -R, done.gdfs is undone back to the source's
// save while same.gdfs reads as not_applied.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdfsApplyCases,
    ::testing::Values(
        ApplyCase{"CheckWritesNothing",
                  {"--check"},
                  All,
                  2,
                  {{"same.gdfs", "would_apply"},
                   {"done.gdfs", "already_applied"},
                   {"partial.gdfs", "mismatch"},
                   {"differs.gdfs", "mismatch"},
                   {"missing.gdfs", "mismatch"},
                   {"damaged.gdfs", "error"}},
                  {}},
        ApplyCase{"CheckOfMatchingFiles", {"--check"}, Good, 0,
                  {{"same.gdfs", "would_apply"}, {"done.gdfs", "already_applied"}}, {}},
        ApplyCase{"OutDirGetsOnlyTheChangedFiles",
                  {"-o", "out"},
                  {"same.gdfs", "done.gdfs", "partial.gdfs", "differs.gdfs", "missing.gdfs"},
                  1,
                  {{"same.gdfs", "applied"},
                   {"done.gdfs", "already_applied"},
                   {"partial.gdfs", "mismatch"},
                   {"differs.gdfs", "mismatch"},
                   {"missing.gdfs", "mismatch"}},
                  {{"out/same.gdfs", 'B'}}},
        ApplyCase{"ADamagedFileDoesNotStopTheOthers", {"-o", "out"}, {"damaged.gdfs", "same.gdfs"}, 2,
                  {{"damaged.gdfs", "error"}, {"same.gdfs", "applied"}}, {{"out/same.gdfs", 'B'}}},
        ApplyCase{"InPlace", {"--in-place"}, Good, 0, {{"same.gdfs", "applied"}, {"done.gdfs", "already_applied"}},
                  {{"fleet/same.gdfs", 'B'}}},
        ApplyCase{"ReverseUndoes", {"-R", "--in-place"}, {"done.gdfs", "same.gdfs", "differs.gdfs"}, 1,
                  {{"done.gdfs", "applied"}, {"same.gdfs", "not_applied"}, {"differs.gdfs", "mismatch"}},
                  {{"fleet/done.gdfs", 'A'}}},
        ApplyCase{"ReverseToOutDir", {"-R", "-o", "out"}, {"done.gdfs"}, 0, {{"done.gdfs", "applied"}},
                  {{"out/done.gdfs", 'A'}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdfsApply, TextReportNamesEachFileAndEachMismatch)
{
    TWorkingCopy a;
    a.Load(sourceBytes());
    // Builds the start of a mismatch line from the source's row, with the unit joined from its two
    // bytes, as apply prints it.
    auto varOf = [&](int32_t row) {
        const TVariableRecord& r = a.RowRecord(row);
        return VarText(r.Block, r.UnitHi << 8 | r.UnitLo) + ": expected " + std::to_string(r.Size) + " bytes, found ";
    };
    // The flip keeps row 2's size, and its first byte differs at offset 0x00. Those bytes equal
    // the patch's new bytes, so the line also says the patch is applied in part.
    const std::string partialLine =
        varOf(2) + std::to_string(a.RowRecord(2).Size) +
        "; first difference at 0x00; they are the patch's new bytes (the patch is applied in part)";
    // differs.gdfs put three bytes in row 5, so "found 3" and no hint that the patch is applied in
    // part.
    const std::string differsLine = varOf(5) + "3; first difference at 0x00";
    const RunResult r = run({"apply", "change.json", "fleet/same.gdfs", "fleet/done.gdfs", "fleet/partial.gdfs",
                             "fleet/differs.gdfs", "fleet/missing.gdfs", "-o", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Lines follow the order the files were named; only same.gdfs is written to out. missing.gdfs
    // lacks the hand-made 0x33:0x0000 variable, which the source holds with three bytes.
    EXPECT_EQ(r.out, "fleet/same.gdfs: 4 changes applied, written to out/same.gdfs\n"
                     "fleet/done.gdfs: already applied; left as it is\n"
                     "fleet/partial.gdfs: does not match; left as it is:\n"
                     "  " + partialLine + "\n"
                     "fleet/differs.gdfs: does not match; left as it is:\n"
                     "  " + differsLine + "\n"
                     "fleet/missing.gdfs: does not match; left as it is:\n"
                     "  0x33:0x0000: expected 3 bytes, found none; it is removed already (the patch is applied in "
                     "part)\n");
}

// diff --patch A B, then apply to A: the bytes of B's save. A save that would
// lose bytes the patch does not touch needs --allow-loss, as every edit does.
TEST_F(GdfsApply, RoundTripOnEveryKindOfGeneratedBackup)
{
    for (const patchfix::Kind& kind : patchfix::kinds()) {
        SCOPED_TRACE(kind.name);
        const Bytes a = backupgen::generate(kind.options).bytes;
        const Bytes b = patchfix::edited(a, 5);
        put(path("a.gdfs"), a);
        put(path("b.gdfs"), b);
        fs::remove_all(path("out"));
        const RunResult d = run({"diff", "--patch", "a.gdfs", "b.gdfs", "-o", "p.json"});
        ASSERT_EQ(d.status, 1) << d.err;
        EXPECT_EQ(d.err, "");

        // Generated duplicates or over-long variables are what a save drops, so only these kinds
        // are refused without --allow-loss, and nothing reaches out.
        const bool lossy = kind.options.duplicates > 0 || kind.options.overlong > 0;
        const RunResult refused = run({"apply", "p.json", "a.gdfs", "-o", "out"});
        if (lossy) {
            expectError(refused, "a.gdfs: a save would lose what the edit does not touch");
            EXPECT_FALSE(fs::exists(path("out/a.gdfs")));
        } else {
            EXPECT_EQ(refused.status, 0) << refused.err;
        }
        const RunResult r = run({"apply", "p.json", "a.gdfs", "-o", "out", "--allow-loss"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(path("out/a.gdfs")), saveOf(b));
        // With -o the input file itself is left as it was.
        EXPECT_EQ(slurp(path("a.gdfs")), a);
    }
}

// A fleet's files are worked on several at once; the report still follows
// the order they were named, and each file gets its own result.
TEST_F(GdfsApply, ManyFilesAreReportedInTheOrderNamed)
{
    const std::map<std::string, Bytes> kinds = fleet();
    const std::vector<std::pair<std::string, std::string>> cycle = {
        {"same.gdfs", ": 4 changes applied\n"},
        {"done.gdfs", ": already applied; left as it is\n"},
        {"differs.gdfs", ": does not match; left as it is:\n"},
        {"damaged.gdfs", ""}};
    std::vector<std::string> args = {"apply", "change.json", "--in-place"};
    std::string expectedOut;
    std::vector<std::string> damaged;
    fs::create_directory(path("many"));
    // Twenty-four files cycle through the four kinds, six of each, so work on several files at
    // once still has to come out in the named order.
    for (int i = 0; i < 24; ++i) {
        const auto& [kind, line] = cycle[static_cast<std::size_t>(i) % cycle.size()];
        const std::string name = "many/" + std::to_string(i) + "-" + kind;
        put(path(name), kinds.at(kind));
        args.push_back(name);
        // A damaged file adds no line to standard output; its error goes to standard error
        // instead.
        if (kind == "damaged.gdfs")
            damaged.push_back(name);
        else
            expectedOut += name + line;
        if (kind == "differs.gdfs") {
            TWorkingCopy a;
            a.Load(sourceBytes());
            const TVariableRecord& r = a.RowRecord(5);
            expectedOut += "  " + VarText(r.Block, r.UnitHi << 8 | r.UnitLo) + ": expected " +
                           std::to_string(r.Size) + " bytes, found 3; first difference at 0x00\n";
        }
    }
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, expectedOut);
    // Each damaged file's error once, in order.
    std::size_t at = 0;
    for (const std::string& name : damaged) {
        const std::size_t found = r.err.find("gdfs: " + name + ": ", at);
        ASSERT_NE(found, std::string::npos) << name << " in\n" << r.err;
        at = found + 1;
    }
    for (int i = 0; i < 24; ++i) {
        const std::string& kind = cycle[static_cast<std::size_t>(i) % cycle.size()].first;
        const Bytes now = slurp(path("many/" + std::to_string(i) + "-" + kind));
        // In place, only the same.gdfs copies become the change's save; every other file keeps its
        // bytes.
        EXPECT_EQ(now, kind == "same.gdfs" ? saveOf(editedSource(change)) : kinds.at(kind)) << i;
    }
}

// One file named twice, or by a second link: the second sees what the first
// wrote, as when the files are done one after the other.
TEST_F(GdfsApply, AFileNamedTwiceIsDoneInTurn)
{
    // twin.gdfs is a hard link to fleet/same.gdfs, so once that file is changed the twin already
    // reads as applied, while other.gdfs is a separate file with the same bytes and is changed in
    // its own right.
    fs::create_hard_link(path("fleet/same.gdfs"), path("twin.gdfs"));
    put(path("other.gdfs"), sourceBytes());
    const RunResult r = run({"apply", "change.json", "--in-place", "fleet/same.gdfs", "other.gdfs", "twin.gdfs",
                             "fleet/same.gdfs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fleet/same.gdfs: 4 changes applied\n"
                     "other.gdfs: 4 changes applied\n"
                     "twin.gdfs: already applied; left as it is\n"
                     "fleet/same.gdfs: already applied; left as it is\n");
    EXPECT_EQ(slurp(path("twin.gdfs")), saveOf(editedSource(change)));
}

TEST_F(GdfsApply, BadPatchWritesNothingAndNamesThePlace)
{
    json bad = json::parse(slurpText(path("change.json")));
    // "C0 FF E" has its lone E at character 7 (C, 0, space, F, F, space, E), the place the error
    // must name.
    bad["changes"][1]["new"] = "C0 FF E";
    put(path("bad.json"), bad.dump());
    const RunResult r = run({"apply", "bad.json", "fleet/same.gdfs", "--in-place"});
    expectError(r, "gdfs: bad.json: changes[1] (0x");
    EXPECT_NE(r.err.find("): \"new\": character 7: a byte with one hex digit"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(path("fleet/same.gdfs")), sourceBytes());
    // Read from standard input as well.
    const RunResult in = run({"apply", "-", "fleet/same.gdfs", "--check"}, Bytes{'{', '}'});
    expectError(in, "gdfs: standard input: the field \"format\" is missing");
}

TEST_F(GdfsApply, OptionsThatCannotWorkAreRefusedBeforeAnyFileIsRead)
{
    fs::create_directory(path("other"));
    put(path("other/same.gdfs"), sourceBytes());
    // Each row fails before any file is read: no destination, two destinations, two names that
    // resolve to the same output, -o into the folder of an input, and -o naming an existing file.
    for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"fleet/same.gdfs"}, "say where the results go: -o DIR, --in-place"},
             {{"fleet/same.gdfs", "--check", "--in-place"}, "give one of -o DIR, --in-place and --check"},
             {{"fleet/same.gdfs", "other/../fleet/same.gdfs", "-o", "out"}, "would both be written to out/same.gdfs"},
             {{"fleet/same.gdfs", "-o", "fleet"}, "-o fleet would replace fleet/same.gdfs itself; use --in-place"},
             {{"fleet/same.gdfs", "-o", "a.gdfs"}, "-o a.gdfs: it exists and is not a folder"}}) {
        std::vector<std::string> full = {"apply", "change.json"};
        full.insert(full.end(), args.begin(), args.end());
        const RunResult r = run(full);
        expectError(r, message);
        EXPECT_NE(r.err.find("usage: gdfs apply PATCH FILE..."), std::string::npos) << r.err;
    }
    // No check may create the out folder or touch an input along the way.
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_EQ(slurp(path("fleet/same.gdfs")), sourceBytes());
}

TEST_F(GdfsApply, DiffPatchSaysWhatThePatchCannotCarry)
{
    // The same variables in another order: no change of bytes, but not the same file.
    put(path("x.gdfs"), backupBytes({{1, 1, {1}}, {1, 2, {2}}}));
    // The same two variables in the opposite order.
    put(path("y.gdfs"), backupBytes({{1, 2, {2}}, {1, 1, {1}}}));
    const RunResult r = run({"diff", "--patch", "x.gdfs", "y.gdfs"});
    EXPECT_EQ(r.status, 1);
    // Without -o the patch goes to standard output as two-space-indented JSON; its list of changes
    // is empty, yet the status is 1 because the files differ.
    EXPECT_EQ(r.out, "{\n  \"format\": \"gdfs-patch\",\n  \"version\": 1,\n  \"changes\": []\n}\n");
    EXPECT_NE(r.err.find("gdfs: note: applied to x.gdfs, this patch gives every variable of y.gdfs its bytes but not "
                         "its place in the list"),
              std::string::npos)
        << r.err;
    // Identical backups: an empty patch, exit 0, as diff.
    const RunResult same = run({"diff", "--patch", "x.gdfs", "x.gdfs"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.err, "");
    // --json together with --patch is refused, and -o without --patch is refused too, before
    // anything is written.
    expectError(run({"diff", "--json", "--patch", "x.gdfs", "y.gdfs"}), "--patch writes a patch instead of the report");
    expectError(run({"diff", "x.gdfs", "y.gdfs", "-o", "p.json"}), "-o PATCH goes with --patch");
    EXPECT_FALSE(fs::exists(path("p.json")));
}

} // namespace
