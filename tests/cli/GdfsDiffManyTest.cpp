// diff GOLDEN FILE...: each FILE against one golden backup, with its rows
// marked, summed up, or byte by byte; a damaged FILE does not stop the rest.
#include "GdfsRun.h"

#include <nlohmann/json.hpp>

#include <sstream>

using nlohmann::json;

namespace {

// Three records, all in block 0x07 and holding 1, 2 and 3 bytes; every FILE in this suite is
// compared against this set as GOLDEN.
const std::vector<Rec> Golden = {
    {0x07, 0x0110, {0xA1}},
    {0x07, 0x0120, {0xB1, 0xB2}},
    {0x07, 0x0205, {0xC1, 0xC2, 0xC3}},
};

class GdfsDiffMany : public GdfsTest {
protected:
    // Writes the four files each test here reads: golden, an identical copy, one with three kinds
    // of difference, and a damaged one.
    void SetUp() override
    {
        // The base setup runs first because path and put depend on it.
        GdfsTest::SetUp();
        put(path("golden.gdfs"), backupBytes(Golden));
        // A byte-for-byte copy of golden, so its diff is empty.
        put(path("same.gdfs"), backupBytes(Golden));
        // 07:0120 changed, 07:0205 gone, 09:0001 new.
        put(path("other.gdfs"),
            backupBytes({{0x07, 0x0110, {0xA1}}, {0x07, 0x0120, {0xB1, 0xBB}}, {0x09, 0x0001, {0x01}}}));
        Bytes cut = backupBytes(Golden);
        // Dropping the last two bytes cuts into the final record, so reading cut.gdfs fails and it
        // stands as the damaged FILE.
        cut.resize(cut.size() - 2);
        put(path("cut.gdfs"), cut);
    }
};

TEST_F(GdfsDiffMany, EachFileAgainstGoldenInItsOwnRows)
{
    const RunResult r = run({"diff", "golden.gdfs", "same.gdfs", "other.gdfs", "cut.gdfs"});
    // An error in any FILE gives status 2, even though other.gdfs also differs.
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string cutRow = "cut.gdfs: error: ";
    // same.gdfs prints nothing. The rows of other.gdfs carry its name as a prefix and come in this
    // order: only in GOLDEN, only in FILE, then changed. For example, 07:0120 holds B1 B2 against
    // B1 BB, which is 2 bytes with the first difference at offset 1.
    EXPECT_EQ(r.out.substr(0, r.out.find(cutRow)),
              "other.gdfs: only in golden.gdfs: 0x07:0x0205 (0x03 bytes)\n"
              "other.gdfs: only in other.gdfs: 0x09:0x0001 (0x01 bytes)\n"
              "other.gdfs: changed: 0x07:0x0120: 0x02 bytes, first difference at 0x01, 1 byte differs\n");
    // The damaged file is reported twice: as a row on stdout, and on stderr under the gdfs:
    // prefix.
    EXPECT_NE(r.out.find(cutRow), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("gdfs: cut.gdfs: "), std::string::npos) << r.err;

    // Without the damaged file, a difference alone gives status 1.
    EXPECT_EQ(run({"diff", "golden.gdfs", "same.gdfs", "other.gdfs"}).status, 1);
    // GOLDEN may also be named as a FILE; identical files give status 0 and no output.
    const RunResult same = run({"diff", "golden.gdfs", "same.gdfs", "golden.gdfs"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "");
    // One FILE keeps the lines without a prefix.
    EXPECT_EQ(firstLine(run({"diff", "golden.gdfs", "other.gdfs"}).out), "only in golden.gdfs: 0x07:0x0205 (0x03 bytes)");
    // A damaged GOLDEN leaves nothing to compare with.
    expectError(run({"diff", "cut.gdfs", "same.gdfs", "other.gdfs"}), "cut.gdfs: ");
}

TEST_F(GdfsDiffMany, SummaryIsOneLinePerFile)
{
    // Unlike the default output, --summary prints a line even for an identical file.
    const RunResult r = run({"diff", "golden.gdfs", "same.gdfs", "other.gdfs", "cut.gdfs", "--summary"});
    EXPECT_EQ(r.status, 2);
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line))
        got.push_back(line);
    // One line each for same, other and cut; GOLDEN itself gets none.
    ASSERT_EQ(got.size(), 3u) << r.out;
    EXPECT_EQ(got[0], "same.gdfs: 0 changed, 0 only in golden.gdfs, 0 only in same.gdfs");
    EXPECT_EQ(got[1], "other.gdfs: 1 changed, 1 only in golden.gdfs, 1 only in other.gdfs");
    // rfind with position 0 checks that the line starts with the error prefix.
    EXPECT_EQ(got[2].rfind("cut.gdfs: error: ", 0), 0u) << got[2];
}

TEST_F(GdfsDiffMany, JsonIsAnObjectPerFileWithItsName)
{
    // --json writes one JSON object per line, one for each FILE.
    const RunResult r = run({"diff", "golden.gdfs", "same.gdfs", "other.gdfs", "cut.gdfs", "--json"});
    EXPECT_EQ(r.status, 2);
    std::istringstream lines(r.out);
    std::string line;
    std::vector<json> docs;
    while (std::getline(lines, line))
        docs.push_back(json::parse(line));
    ASSERT_EQ(docs.size(), 3u) << r.out;
    EXPECT_EQ(docs[0]["file"], "same.gdfs");
    EXPECT_TRUE(docs[0]["changed"].empty());
    EXPECT_EQ(docs[1]["file"], "other.gdfs");
    // only_a holds what is only in GOLDEN, the first argument, and only_b what is only in the
    // FILE.
    EXPECT_EQ(docs[1]["changed"][0]["var"], "0x07:0x0120");
    EXPECT_EQ(docs[1]["only_a"][0]["var"], "0x07:0x0205");
    EXPECT_EQ(docs[1]["only_b"][0]["var"], "0x09:0x0001");
    EXPECT_EQ(docs[2]["file"], "cut.gdfs");
    // A damaged file gets an object with a string under "error" in place of the lists.
    EXPECT_TRUE(docs[2]["error"].is_string());
    // The shape does not depend on how many files a pattern matched.
    EXPECT_EQ(json::parse(run({"diff", "golden.gdfs", "other.gdfs", "--json"}).out)["file"], "other.gdfs");
    EXPECT_EQ(json::parse(run({"diff", "golden.gdfs", "other.gdfs", "--all", "--json"}).out)["file"], "other.gdfs");
    // With --summary, the keys hold counts instead of arrays, plus a "same" flag.
    const json summary = json::parse(firstLine(run({"diff", "golden.gdfs", "other.gdfs", "--summary", "--json"}).out));
    EXPECT_EQ(summary["changed"], 1);
    EXPECT_EQ(summary["only_a"], 1);
    EXPECT_EQ(summary["only_b"], 1);
    EXPECT_EQ(summary["same"], false);
}

TEST_F(GdfsDiffMany, IgnoreLeavesVariablesOut)
{
    // A key may drop its leading zeros, as 7:120 for 0x07:0x0120, and --ignore repeats. Two of the
    // three differences are ignored here, so one row and status 1 remain.
    const RunResult some = run({"diff", "golden.gdfs", "other.gdfs", "--ignore", "7:120", "--ignore", "09:0001"});
    EXPECT_EQ(some.status, 1);
    EXPECT_EQ(some.out, "only in golden.gdfs: 0x07:0x0205 (0x03 bytes)\n");
    const RunResult all =
        run({"diff", "golden.gdfs", "other.gdfs", "--ignore", "7:120", "--ignore", "09:0001", "--ignore", "7:205"});
    // Ignoring all three differing keys leaves no difference, so status 0.
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_EQ(all.out, "");
    expectError(run({"diff", "golden.gdfs", "other.gdfs", "--ignore", "nonsense"}), "nonsense");
}

// Two versions of one variable's bytes and the --bytes line expected for them.
struct RunsCase {
    const char* name;
    Bytes a, b;
    const char* line; // after "changed: 0x07:0x0300: "
};

// Lets gtest show a failing case by its name instead of by its bytes.
void PrintTo(const RunsCase& c, std::ostream* os)
{
    *os << c.name;
}

// GapOfThreeJoins changes offsets 0 and 4; the three equal bytes 1..3 between them join everything
// into one run from 0 to 4. GapOfFourSplits changes 0 and 5 with four equal bytes between them, so
// it prints two runs. In ShorterJoinsAChange, offset 2 differs, 3 is equal and 4 exists only in a,
// so a single run covers 2..4.
const RunsCase Runs[] = {
    {"OneByte", {1, 2, 3}, {1, 9, 3}, "0x03 bytes, at 0x01: 02 -> 09"},
    // Three unchanged bytes between two changes join them; four do not.
    {"GapOfThreeJoins", {0, 1, 2, 3, 4, 5}, {9, 1, 2, 3, 9, 5}, "0x06 bytes, at 0x00: 00 01 02 03 04 -> 09 01 02 03 09"},
    {"GapOfFourSplits", {0, 1, 2, 3, 4, 5, 6}, {9, 1, 2, 3, 4, 9, 6}, "0x07 bytes, at 0x00: 00 -> 09; at 0x05: 05 -> 09"},
    // The last run goes to the end of the longer side.
    {"Longer", {1, 2}, {1, 2, 3, 4}, "0x02 -> 0x04 bytes, at 0x02: (none) -> 03 04"},
    {"Shorter", {1, 2, 3, 4}, {1, 7}, "0x04 -> 0x02 bytes, at 0x01: 02 03 04 -> 07"},
    {"ShorterJoinsAChange", {1, 2, 3, 4, 5}, {1, 2, 9, 4}, "0x05 -> 0x04 bytes, at 0x02: 03 04 05 -> 09 04"},
};

class GdfsDiffBytes : public GdfsTest, public ::testing::WithParamInterface<RunsCase> {};

TEST_P(GdfsDiffBytes, ChangesAsRunsOfBytes)
{
    const RunsCase& c = GetParam();
    put(path("a.gdfs"), backupBytes({{0x07, 0x0300, c.a}}));
    put(path("b.gdfs"), backupBytes({{0x07, 0x0300, c.b}}));
    // Each pair differs, so --bytes exits with status 1.
    const RunResult r = run({"diff", "a.gdfs", "b.gdfs", "--bytes"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "changed: 0x07:0x0300: " + std::string(c.line) + "\n");
    // JSON holds the same runs: the old bytes put back give the new ones.
    const json j = json::parse(run({"diff", "a.gdfs", "b.gdfs", "--bytes", "--json"}).out);
    // The runs are applied in order to a copy of the old bytes. grow adds up the length change so
    // far, which moves each later run's offset to where it now lies.
    Bytes rebuilt = c.a;
    std::size_t grow = 0;
    for (const json& run : j["changed"][0]["runs"]) {
        const std::size_t at = run["offset"].get<std::size_t>() + grow;
        const std::string oldHex = run["old"], newHex = run["new"];
        // A hex string writes n bytes as 3n-1 characters, so "02 03 04" has 8 characters and
        // (8+1)/3 = 3 bytes; an empty string stands for no bytes.
        const std::size_t oldLen = oldHex.empty() ? 0 : (oldHex.size() + 1) / 3;
        Bytes fresh;
        for (std::size_t i = 0; i < newHex.size(); i += 3)
            fresh.push_back(static_cast<uint8_t>(std::stoi(newHex.substr(i, 2), nullptr, 16)));
        rebuilt.erase(rebuilt.begin() + static_cast<std::ptrdiff_t>(at),
                      rebuilt.begin() + static_cast<std::ptrdiff_t>(at + oldLen));
        rebuilt.insert(rebuilt.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin(), fresh.end());
        // When a run shrinks, this unsigned subtraction wraps, but the modular sum still moves the
        // next offset by the right amount.
        grow += fresh.size() - oldLen;
    }
    EXPECT_EQ(rebuilt, c.b);
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Cases, GdfsDiffBytes, ::testing::ValuesIn(Runs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdfsDiffMany, DuplicateWithBytesOfItsOwnIsReportedWhateverElseDiffers)
{
    // Both files change 07:0120 and hold a repeat of 07:0110 with bytes of
    // its own; the repeats differ too.
    put(path("d1.gdfs"), backupBytes({{0x07, 0x0110, {0xA1}}, {0x07, 0x0120, {0xB1, 0xB2}}, {0x07, 0x0110, {0xD1}}}));
    // d2 differs from d1 in 07:0120 and in the repeat's byte, D2 against D1.
    put(path("d2.gdfs"), backupBytes({{0x07, 0x0110, {0xA1}}, {0x07, 0x0120, {0xB1, 0xB9}}, {0x07, 0x0110, {0xD2}}}));
    // d3 has the changed 07:0120 but no repeat.
    put(path("d3.gdfs"), backupBytes({{0x07, 0x0110, {0xA1}}, {0x07, 0x0120, {0xB1, 0xB9}}}));
    // The same repeat as d1's, and the same listed variables as d2.
    put(path("d4.gdfs"), backupBytes({{0x07, 0x0110, {0xA1}}, {0x07, 0x0120, {0xB1, 0xB9}}, {0x07, 0x0110, {0xD1}}}));
    const RunResult r = run({"diff", "d1.gdfs", "d2.gdfs", "d3.gdfs", "d4.gdfs"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Records are counted from 0, so the third record is "record 2". d4's repeat matches d1's, so
    // d4 shows only the changed row. d3 has no repeat, so d3 gets a "duplicate only in" row.
    EXPECT_EQ(r.out, "d2.gdfs: changed: 0x07:0x0120: 0x02 bytes, first difference at 0x01, 1 byte differs\n"
                     "d2.gdfs: duplicate: 0x07:0x0110 (record 2): 0x01 bytes, first difference at 0x00, 1 byte "
                     "differs\n"
                     "d3.gdfs: changed: 0x07:0x0120: 0x02 bytes, first difference at 0x01, 1 byte differs\n"
                     "d3.gdfs: duplicate only in d1.gdfs: 0x07:0x0110 (record 2, 0x01 bytes of its own)\n"
                     "d4.gdfs: changed: 0x07:0x0120: 0x02 bytes, first difference at 0x01, 1 byte differs\n");
    const json j = json::parse(run({"diff", "d1.gdfs", "d2.gdfs", "--json"}).out);
    // record_a and record_b give the repeat's record index in each file.
    ASSERT_EQ(j["duplicates"].size(), 1u) << j.dump();
    EXPECT_EQ(j["duplicates"][0]["record_a"], 2);
    EXPECT_EQ(j["duplicates"][0]["record_b"], 2);
    // The "duplicate differs" clause appears here; the earlier summaries had no duplicates and
    // ended after the "only in" counts.
    EXPECT_EQ(firstLine(run({"diff", "d1.gdfs", "d3.gdfs", "--summary"}).out),
              "d3.gdfs: 1 changed, 0 only in d1.gdfs, 0 only in d3.gdfs, 1 duplicate differs");
    // Only the repeat differs, the listed variable ignored: still a difference.
    const RunResult ignored = run({"diff", "d1.gdfs", "d2.gdfs", "--ignore", "7:120"});
    EXPECT_EQ(ignored.status, 1);
    EXPECT_EQ(ignored.out, "duplicate: 0x07:0x0110 (record 2): 0x01 bytes, first difference at 0x00, 1 byte differs\n");
}

TEST_F(GdfsDiffMany, PatchAndAllTakeOneFile)
{
    // Both modes refuse more than one FILE, with status 2 and an error naming "one FILE".
    for (const char* mode : {"--patch", "--all"}) {
        const RunResult r = run({"diff", mode, "golden.gdfs", "same.gdfs", "other.gdfs"});
        EXPECT_EQ(r.status, 2) << mode;
        EXPECT_NE(r.err.find("one FILE"), std::string::npos) << r.err;
    }
    // With a single FILE and no -o, the patch goes to stdout as non-empty JSON, and the difference
    // gives status 1.
    const RunResult patch = run({"diff", "--patch", "golden.gdfs", "other.gdfs"});
    EXPECT_EQ(patch.status, 1) << patch.err;
    EXPECT_FALSE(json::parse(patch.out).empty());
}

} // namespace
