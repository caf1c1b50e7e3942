// The patch format in-process: what the reader refuses and how it says so,
// and patches made, judged and applied on generated backups of every kind.
#include "Patch.h"

#include "BackupGen.h"
#include "CleanBackup.h"
#include "PatchFixtures.h"
#include "BackupFormat.h"
#include "WorkingCopy.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps a comma-separated list of change objects into a complete version 1 patch, so each bad case
// below states only the change it is about. The fixed text before the list is 51 characters long,
// which sets the column numbers in the JSON cases.
std::string patchText(const std::string& changes)
{
    return R"({"format": "gdfs-patch", "version": 1, "changes": [)" + changes + "]}";
}

// A version 2 patch of one change to 0x1A:0x9E3F made of these runs.
std::string runsText(const std::string& runs)
{
    // Only version 2 accepts "runs", so the run cases need this wrapper, not patchText.
    return R"({"format": "gdfs-patch", "version": 2, "changes": [{"var": "1A:9E3F", "runs": [)" + runs + "]}]}";
}

// One refused input: a test name, the patch text, and the prefix its error message must start
// with.
struct BadCase {
    const char* name;
    std::string text;
    const char* message; // the whole message starts with this
};

// Lets googletest print a failing parameter by its name instead of dumping the whole text, which
// can be thousands of characters long.
void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadPatch : public ::testing::TestWithParam<BadCase> {};

// Each refusal must come as a PatchError whose message starts with the expected prefix, fits on
// one line and is at most 300 characters long. The length limit is why the long-input cases
// further down expect shortened quotes.
TEST_P(BadPatch, IsRefusedWithOneLineNamingThePlace)
{
    try {
        // Parsing without a name lookup, so "var" must be written as BLOCK:UNIT.
        ParsePatch(GetParam().text);
        FAIL() << "accepted";
    } catch (const PatchError& e) {
        const std::string msg = e.what();
        // rfind with start position 0 only matches at offset 0, so this is a starts-with check.
        // The prefixes leave off the message's tail, so that tail can change without breaking the
        // test.
        EXPECT_EQ(msg.rfind(GetParam().message, 0), 0u) << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
        EXPECT_LE(msg.size(), 300u) << msg;
    }
}

// Each case's name becomes the test name through the lambda at the end, so names must be unique
// and usable as googletest identifiers. Column numbers count from 1: in NotJson the text is 24
// characters long and ends mid-object, so the error is at column 25. Hex positions also count from
// 1, and spaces are counted too. In "01 023", "02" pairs up and the "3" at character 6 is left
// alone. In NoChangeAtAll, "01 02" and "0102" are the same bytes because spaces only separate.
// NamedTwice shows that "0x1a:0x9e3f" names the same variable as "1A:9E3F". RunsOverlap: run 0
// covers offsets 2 to 4 and ends at 0x05, exclusive, so a run at 4 is inside it.
// RunEndsPastAnyVariable: 8191 + 2 bytes ends at 8193 = 0x2001. LongLastReadIsShortened expects
// column 3052, which is the 51-character prefix plus 3000 carriage returns, then the '*'.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPatch,
    ::testing::Values(
        BadCase{"NotJson", "{\"format\": \"gdfs-patch\",", "not valid JSON: parse error at line 1, column 25"},
        BadCase{"Empty", "", "not valid JSON: parse error at line 1, column 1"},
        BadCase{"NotAnObject", "[]", "expected a JSON object with format, version and changes, found array"},
        BadCase{"WrongFormat", R"({"format": "gdfs-export", "version": 1, "changes": []})",
                "\"format\" is \"gdfs-export\" (expected \"gdfs-patch\""},
        BadCase{"WrongVersion", R"({"format": "gdfs-patch", "version": 3, "changes": []})",
                "\"version\" is 3 (expected 1 or 2; a newer gdfs may read it)"},
        BadCase{"VersionZero", R"({"format": "gdfs-patch", "version": 0, "changes": []})",
                "\"version\" is 0 (expected 1 or 2"},
        BadCase{"VersionAsText", R"({"format": "gdfs-patch", "version": "1", "changes": []})",
                "\"version\" is \"1\" (expected 1"},
        BadCase{"MissingChanges", R"({"format": "gdfs-patch", "version": 1})", "the field \"changes\" is missing"},
        BadCase{"UnknownTopField", R"({"format": "gdfs-patch", "version": 1, "changes": [], "note": "x"})",
                "unexpected field \"note\" (expected format, version and changes)"},
        BadCase{"ChangesNotArray", R"({"format": "gdfs-patch", "version": 1, "changes": {}})",
                "\"changes\" is object (expected an array)"},
        BadCase{"ChangeNotObject", patchText(R"("1A:9E3F")"), "changes[0]: expected an object with var"},
        BadCase{"NoVar", patchText(R"({"old": "01"})"), "changes[0]: the field \"var\" is missing"},
        BadCase{"VarNotText", patchText(R"({"var": 26, "old": "01"})"), "changes[0]: \"var\" is 26 (expected"},
        BadCase{"BadVar", patchText(R"({"var": "1A-9E3F", "old": "01"})"),
                "changes[0]: \"var\": \"1A-9E3F\" is not a variable: expected BLOCK:UNIT"},
        BadCase{"VarTooBig", patchText(R"({"var": "100:1", "old": "01"})"),
                "changes[0]: \"var\": \"100:1\" is not a variable: its block is over FF"},
        BadCase{"UnknownChangeField", patchText(R"({"var": "1A:9E3F", "old": "01", "size": 1})"),
                "changes[0] (0x1A:0x9E3F): unexpected field \"size\" (expected var and old, new or both)"},
        BadCase{"NeitherOldNorNew", patchText(R"({"var": "1A:9E3F"})"),
                "changes[0] (0x1A:0x9E3F): neither \"old\" nor \"new\" is given"},
        BadCase{"NoChangeAtAll", patchText(R"({"var": "1A:9E3F", "old": "01 02", "new": "0102"})"),
                "changes[0] (0x1A:0x9E3F): \"old\" and \"new\" are the same bytes"},
        BadCase{"HexNotText", patchText(R"({"var": "1A:9E3F", "new": 1})"),
                "changes[0] (0x1A:0x9E3F): \"new\": is 1, not text"},
        BadCase{"HexBadDigit", patchText(R"({"var": "1A:9E3F", "new": "01 0G"})"),
                "changes[0] (0x1A:0x9E3F): \"new\": character 5: \"G\" is not a hex digit"},
        BadCase{"HexOddDigits", patchText(R"({"var": "1A:9E3F", "old": "01 023"})"),
                "changes[0] (0x1A:0x9E3F): \"old\": character 6: a byte with one hex digit"},
        BadCase{"HexLoneDigit", patchText(R"({"var": "1A:9E3F", "old": "01 2 03"})"),
                "changes[0] (0x1A:0x9E3F): \"old\": character 4: a byte with one hex digit"},
        BadCase{"HexWith0x", patchText(R"({"var": "1A:9E3F", "old": "0x01"})"),
                "changes[0] (0x1A:0x9E3F): \"old\": character 2: \"x\" is not a hex digit"},
        BadCase{"HexEmpty", patchText(R"({"var": "1A:9E3F", "old": " "})"),
                "changes[0] (0x1A:0x9E3F): \"old\": no bytes; a variable holds 1 to 8192"},
        BadCase{"TooManyBytes", patchText(R"({"var": "1A:9E3F", "new": ")" + std::string(2 * 8193, 'A') + "\"}"),
                "changes[0] (0x1A:0x9E3F): \"new\": more than 8192 bytes"},
        BadCase{"NamedTwice",
                patchText(R"({"var": "1A:9E3F", "old": "01"}, {"var": "2:3", "new": "02"}, {"var": "0x1a:0x9e3f", "new": "03"})"),
                "changes[2] (0x1A:0x9E3F): the variable is named again (first in changes[0])"},
        BadCase{"FieldTwice", patchText(R"({"var": "1A:9E3F", "old": "01", "old": "02"})"),
                "the field \"old\" appears twice in one object"},
        BadCase{"LongLastReadIsShortened", patchText(std::string(3000, '\r') + "*"),
                "not valid JSON: parse error at line 1, column 3052: syntax error while parsing value - invalid "
                "literal; last read: '"},
        BadCase{"LongVarIsShortened", patchText(R"({"var": ")" + std::string(3000, '1') + R"(", "old": "01"})"),
                "changes[0]: \"var\" is \"1111"},
        // Byte runs.
        BadCase{"RunsInVersion1", patchText(R"({"var": "1A:9E3F", "runs": [{"at": 0, "old": "01", "new": "02"}]})"),
                "changes[0] (0x1A:0x9E3F): unexpected field \"runs\" (byte runs need \"version\": 2)"},
        BadCase{"RunsBesideOld",
                R"({"format": "gdfs-patch", "version": 2, "changes": [{"var": "1A:9E3F", "old": "01", "runs": [{"at": 0, "old": "01", "new": "02"}]}]})",
                "changes[0] (0x1A:0x9E3F): \"runs\" goes without \"old\" and \"new\""},
        BadCase{"RunsEmpty", runsText(""), "changes[0] (0x1A:0x9E3F): \"runs\" is empty (expected an array of one"},
        BadCase{"RunsNotArray", R"({"format": "gdfs-patch", "version": 2, "changes": [{"var": "1A:9E3F", "runs": {}}]})",
                "changes[0] (0x1A:0x9E3F): \"runs\" is {} (expected an array"},
        BadCase{"RunNotObject", runsText("4"), "changes[0] (0x1A:0x9E3F): runs[0]: expected an object with at, old and new, found number"},
        BadCase{"RunWithoutAt", runsText(R"({"old": "01", "new": "02"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: the field \"at\" is missing"},
        BadCase{"RunWithoutNew", runsText(R"({"at": 1, "old": "01"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: the field \"new\" is missing"},
        BadCase{"RunUnknownField", runsText(R"({"at": 1, "old": "01", "new": "02", "len": 1})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: unexpected field \"len\" (expected at, old and new)"},
        BadCase{"RunAtNegative", runsText(R"({"at": -1, "old": "01", "new": "02"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: \"at\" is -1 (expected the offset in the variable as a number"},
        BadCase{"RunAtText", runsText(R"({"at": "0x04", "old": "01", "new": "02"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: \"at\" is \"0x04\" (expected the offset"},
        BadCase{"RunAtFraction", runsText(R"({"at": 1.5, "old": "01", "new": "02"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: \"at\" is 1.5 (expected"},
        BadCase{"RunAtPastAnyVariable", runsText(R"({"at": 8192, "old": "01", "new": "02"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: \"at\" is 8192 (expected the offset in the variable as a number, "
                "0 to 8191)"},
        BadCase{"RunEndsPastAnyVariable", runsText(R"({"at": 8191, "old": "01 02", "new": "02 03"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: it ends at 0x2001, past 8192 bytes, where no variable does"},
        BadCase{"RunOddHex", runsText(R"({"at": 0, "old": "01 2", "new": "02 03"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: \"old\": character 4: a byte with one hex digit"},
        BadCase{"RunBadHex", runsText(R"({"at": 0, "old": "01", "new": "zz"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: \"new\": character 1: \"z\" is not a hex digit"},
        BadCase{"RunNoBytes", runsText(R"({"at": 0, "old": "", "new": ""})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: \"old\": no bytes; a variable holds 1 to 8192 (a run changes 1 or "
                "more)"},
        BadCase{"RunLengthsDiffer", runsText(R"({"at": 0, "old": "01", "new": "02 03"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: \"old\" holds 1 bytes and \"new\" 2; a run replaces bytes with as "
                "many"},
        BadCase{"RunNoChange", runsText(R"({"at": 0, "old": "01", "new": "01"})"),
                "changes[0] (0x1A:0x9E3F): runs[0]: \"old\" and \"new\" are the same bytes"},
        BadCase{"RunsOverlap", runsText(R"({"at": 2, "old": "01 02 03", "new": "04 05 06"}, {"at": 4, "old": "03", "new": "07"})"),
                "changes[0] (0x1A:0x9E3F): runs[1]: it starts at 0x04, inside runs[0], which ends at 0x05 (runs may "
                "not overlap)"},
        BadCase{"RunsOutOfOrder", runsText(R"({"at": 6, "old": "01", "new": "02"}, {"at": 2, "old": "03", "new": "04"})"),
                "changes[0] (0x1A:0x9E3F): runs[1]: it starts at 0x02, before runs[0] at 0x06 (runs go in order of "
                "offset)"},
        BadCase{"RunsNamedTwice",
                R"({"format": "gdfs-patch", "version": 2, "changes": [{"var": "1A:9E3F", "runs": [{"at": 0, "old": "01", "new": "02"}]}, {"var": "1A:9E3F", "old": "01"}]})",
                "changes[1] (0x1A:0x9E3F): the variable is named again (first in changes[0])"},
        BadCase{"LongTextIsShortened", R"({"format": ")" + std::string(5000, 'x') + R"(", "version": 1, "changes": []})",
                "\"format\" is \"xxxxxxxxxxxxxxxx"}),
    [](const auto& info) { return std::string(info.param.name); });

// A change is block, unit, then before and after bytes, either of which may be absent. No before
// means an addition, and no after means a removal.
TEST(Patch, WriterAndReaderAgreeAndReverseSwapsOldAndNew)
{
    TPatch p;
    p.changes.push_back({0x1A, 0x9E3F, Bytes{0x01, 0xFF}, Bytes{0x02}});
    // An addition of 8192 bytes, the largest a variable may hold, so the writer's output must
    // still parse.
    p.changes.push_back({0x00, 0x0000, std::nullopt, Bytes(8192, 0xAB)});
    p.changes.push_back({0xFF, 0xFFFF, Bytes{0x7E}, std::nullopt});
    const std::string text = WritePatch(p);
    // The writer prints the variable as 0x-prefixed uppercase hex and the bytes as uppercase pairs
    // separated by spaces.
    EXPECT_NE(text.find(R"({"var": "0x1A:0x9E3F", "old": "01 FF", "new": "02"})"), std::string::npos) << text;
    EXPECT_EQ(ParsePatch(text), p);
    const TPatch r = ReversePatch(p);
    // Reversing the addition makes it a removal: its before is the old after, and it has no after.
    EXPECT_EQ(r.changes[1].before, p.changes[1].after);
    EXPECT_FALSE(r.changes[1].after);
    // Reversing twice must give back the original exactly, so reversal loses nothing.
    EXPECT_EQ(ReversePatch(r), p);
    // A patch with no changes must also survive writing and reading.
    EXPECT_EQ(ParsePatch(WritePatch(TPatch{})), TPatch{});
}

// ---- made, judged and applied ------------------------------------------------

TWorkingCopy loaded(const Bytes& bytes)
{
    // Loads bytes into a fresh working copy and returns it by value, so one file can be loaded
    // several times independently.
    TWorkingCopy wc;
    wc.Load(bytes);
    return wc;
}

// Covers six generated kinds with three variants each: 18 source backups, each edited by
// patchfix::edited and diffed. The patch goes through WritePatch and ParsePatch before use, so the
// text format is part of every round trip.
TEST(Patch, AppliedToTheSourceGivesWhatASaveOfTheTargetGives)
{
    for (const patchfix::Kind& kind : patchfix::kinds()) {
        for (uint64_t variant = 1; variant <= 3; ++variant) {
            SCOPED_TRACE(std::string(kind.name) + " variant " + std::to_string(variant));
            backupgen::Options o = kind.options;
            o.variant = variant;
            const Bytes a = backupgen::generate(o).bytes;
            // variant * 7 seeds the edits differently for each variant, so the three variants of a
            // kind get different edits.
            const Bytes b = patchfix::edited(a, variant * 7);
            const TWorkingCopy wa = loaded(a), wb = loaded(b);
            const TPatch patch = ParsePatch(WritePatch(MakePatch(wa, wb)));
            // The edits always change something, so an empty patch here would mean the diff missed
            // them.
            ASSERT_FALSE(patch.changes.empty());

            // A fresh copy of A, because wa stays untouched for comparison.
            TWorkingCopy target = loaded(a);
            const TJudgement j = JudgePatch(target, patch);
            ASSERT_TRUE(j.applies());
            EXPECT_TRUE(j.mismatches.empty());
            ApplyPatch(target, patch, j);
            // The result is compared with a save of wb, not with b itself, so two saves of the
            // same working copy logic are compared byte for byte.
            EXPECT_EQ(target.Save(), wb.Save());

            // Applied, the patch is recognised as applied, and the reverse applies.
            const TWorkingCopy done = loaded(target.Save());
            EXPECT_TRUE(JudgePatch(done, patch).alreadyApplied());
            EXPECT_TRUE(JudgePatch(done, ReversePatch(patch)).applies());
            // A diff between the patched file and the target must be empty: nothing is left to
            // change.
            EXPECT_TRUE(MakePatch(done, wb).changes.empty());
        }
    }
}

// The shortcut for files a save gives back unchanged must say and write
// exactly what the working copy does: changes, removals, additions (their
// places included), mismatches and patches already applied.
TEST(CleanBackup, JudgesAndAppliesAsTheWorkingCopyDoes)
{
    // 40 variants with 5 to 83 records (3 + 2 × variant). Both the patch and its reverse are
    // judged against A, B and a damaged copy of A, which gives matching, already-applied and
    // mismatching targets.
    for (uint64_t variant = 1; variant <= 40; ++variant) {
        SCOPED_TRACE("variant " + std::to_string(variant));
        backupgen::Options o;
        o.count = static_cast<int32_t>(3 + variant * 2);
        // minSize 1 guarantees the first record has a data byte at the offset flipped below.
        o.minSize = 1;
        o.maxSize = 60;
        o.data = backupgen::DataKind::Mixed;
        o.variant = variant;
        const Bytes a = backupgen::generate(o).bytes;
        const Bytes b = patchfix::edited(a, variant);
        const TPatch patch = MakePatch(loaded(a), loaded(b));
        Bytes other = a;
        // Flipping one bit of the first data byte makes any change to the first variable mismatch,
        // while every record stays readable.
        other[BackupHeaderSize + RecordHeadSize] ^= 0x01; // the first variable differs
        for (const TPatch& p : {patch, ReversePatch(patch)}) {
            for (const Bytes& target : {a, b, other}) {
                // The survey must accept all three targets: the generator's plain Mixed output, a
                // working-copy save, and a copy with one changed data byte.
                const auto clean = TCleanBackup::Survey(target);
                ASSERT_TRUE(clean);
                TWorkingCopy wc = loaded(target);
                // The working copy's judgement is the reference. The clean backup must agree on
                // per-change states, the rows chosen for additions, and the mismatches.
                const TJudgement expected = JudgePatch(wc, p);
                const TJudgement got = clean->Judge(p);
                EXPECT_EQ(got.states, expected.states);
                EXPECT_EQ(got.rows, expected.rows);
                EXPECT_EQ(got.mismatches, expected.mismatches);
                // Only judgements that apply are applied. The clean result must be byte for byte
                // what a working-copy save gives.
                if (expected.applies()) {
                    ApplyPatch(wc, p, expected);
                    EXPECT_EQ(clean->Apply(p, got), wc.Save());
                }
            }
        }
    }
    // No records yet: additions only.
    const Bytes none = backupgen::backupBytes({});
    const TPatch adds = ParsePatch(patchText(R"({"var": "1:0101", "new": "01"}, {"var": "2:0000", "new": "02"})"));
    TWorkingCopy wc = loaded(none);
    // The working copy is applied first to give the expected bytes. Then the clean backup must
    // write the same additions into the empty file.
    ApplyPatch(wc, adds, JudgePatch(wc, adds));
    const auto clean = TCleanBackup::Survey(none);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->Apply(adds, clean->Judge(adds)), wc.Save());
}

TEST(CleanBackup, IsOnlyAFileASaveGivesBackUnchanged)
{
    // Two distinct, non-empty, in-range records with nothing after them: the file the survey
    // accepts.
    const Bytes good = backupgen::backupBytes({{1, 0x0101, {1}}, {1, 0x0102, {2, 3}}});
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes cut = good;
    cut.pop_back();
    // Each of these files breaks one property of the good file: unique keys, non-empty data, at
    // most 8192 bytes, no trailing bytes, consistent records, complete records, a valid count or a
    // full header.
    const std::pair<const char*, Bytes> cases[] = {
        {"duplicate", backupgen::backupBytes({{1, 0x0101, {1}}, {1, 0x0101, {1}}})},
        {"empty", backupgen::backupBytes({{1, 0x0101, {1}}, {1, 0x0102, {}}})},
        {"overlong", backupgen::backupBytes({{1, 0x0101, Bytes(8193, 1)}})},
        {"trailing", trailing},
        {"uncounted record", backupgen::backupBytes({{1, 0x0101, {1}}, {1, 0x0102, {2, 3}}}, 1)},
        {"damaged", cut},
        {"negative count", Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
        {"short", Bytes{0, 0}},
    };
    // Survey returns something that tests as false when it declines, so callers can fall back to
    // the working copy.
    EXPECT_TRUE(TCleanBackup::Survey(good));
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(TCleanBackup::Survey(bytes)) << name;
}

// One backup, one patch, and every way a target can stand to it.
class Judge : public ::testing::Test {
protected:
    // 0x0404 is listed but holds no bytes, which is the case the first test below relies on.
    const Bytes source = backupgen::backupBytes({{1, 0x0101, {0x11}},
                                                 {1, 0x0202, {0x21, 0x22}},
                                                 {1, 0x0303, {0x31, 0x32, 0x33}},
                                                 {1, 0x0404, {}}});
    // Change 0 replaces one byte with two, change 1 removes 0x0202, and change 2 adds 0x0404.
    TPatch patch = ParsePatch(patchText(R"({"var": "1:0101", "old": "11", "new": "1A 1B"},
                                           {"var": "1:0202", "old": "21 22"},
                                           {"var": "1:0404", "new": "44"})"));
};

// The addition succeeds even though 0x0404 is listed, because an empty variable counts as absent.
// The expected file shows that 0x0404 keeps its place after 0x0303, and that 0x0202 is gone.
TEST_F(Judge, AnEmptyVariableCountsAsAbsentAndIsFilledWhereItIsListed)
{
    TWorkingCopy wc = loaded(source);
    const TJudgement j = JudgePatch(wc, patch);
    EXPECT_TRUE(j.applies());
    ApplyPatch(wc, patch, j);
    EXPECT_EQ(wc.Save(), backupgen::backupBytes({{1, 0x0101, {0x1A, 0x1B}}, {1, 0x0303, {0x31, 0x32, 0x33}},
                                                 {1, 0x0404, {0x44}}}));
}

// Change 1 is a removal of a variable that is already absent, so it is judged Already and is not a
// mismatch. That leaves two mismatches, for changes 0 and 2.
TEST_F(Judge, MismatchesSayWhatWasExpectedAndFound)
{
    // 0101 holds other bytes, 0202 is gone already, 0404 is there with other bytes.
    const TWorkingCopy wc = loaded(
        backupgen::backupBytes({{1, 0x0101, {0x11, 0x99}}, {1, 0x0303, {0x31}}, {1, 0x0404, {0x45, 0x46}}}));
    const TJudgement j = JudgePatch(wc, patch);
    EXPECT_FALSE(j.applies());
    EXPECT_FALSE(j.alreadyApplied());
    ASSERT_EQ(j.mismatches.size(), 2u);
    EXPECT_EQ(j.mismatches[0].change, 0u);
    // Expected and found are sizes. Change 0 wants 1 byte (11) and finds 2 (11 99). They agree at
    // offset 0, so the first difference is at 1.
    EXPECT_EQ(j.mismatches[0].expected, 1);
    EXPECT_EQ(j.mismatches[0].found, 2);
    EXPECT_EQ(j.mismatches[0].firstDifference, 1);
    EXPECT_EQ(j.mismatches[1].change, 2u);
    // For an addition the expected size is 0, since nothing should be there. The 0x45 found
    // differs from the 0x44 to add at offset 0.
    EXPECT_EQ(j.mismatches[1].expected, 0);
    EXPECT_EQ(j.mismatches[1].found, 2);
    EXPECT_EQ(j.mismatches[1].firstDifference, 0); // against the bytes it would add
    EXPECT_EQ(j.states[1], TChangeState::Already);
}

// 0x0101 already holds the new bytes, 0x0202 is still there, and 0x0404 is absent. The result is
// one mismatch flagged holdsResult, not a plain mismatch.
TEST_F(Judge, PartlyAppliedIsAMismatchNamingWhatIsDoneAlready)
{
    // 0101 changed already; the rest as in the source.
    const TWorkingCopy wc = loaded(backupgen::backupBytes({{1, 0x0101, {0x1A, 0x1B}}, {1, 0x0202, {0x21, 0x22}}}));
    const TJudgement j = JudgePatch(wc, patch);
    EXPECT_FALSE(j.applies());
    ASSERT_EQ(j.mismatches.size(), 1u);
    EXPECT_TRUE(j.mismatches[0].holdsResult);
    // Measured against the old bytes: 1 expected, 2 found (1A 1B), differing at offset 0 since
    // 0x11 is not 0x1A.
    EXPECT_EQ(j.mismatches[0].expected, 1);
    EXPECT_EQ(j.mismatches[0].found, 2);
    EXPECT_EQ(j.mismatches[0].firstDifference, 0);
    // Wholly applied is not a mismatch.
    EXPECT_TRUE(JudgePatch(loaded(backupgen::backupBytes({{1, 0x0101, {0x1A, 0x1B}}, {1, 0x0404, {0x44}}})), patch)
                    .alreadyApplied());
}

// ---- byte runs ---------------------------------------------------------------

TEST(Patch, RunsAreWrittenAsVersion2AndReadBack)
{
    // The fifth member is the runs: each run has an offset, the old bytes, and the same number of
    // new bytes. Whole before and after stay absent for a change made by runs.
    TPatch p;
    p.changes.push_back({0x1A, 0x9E3F, std::nullopt, std::nullopt,
                         {{0, Bytes{0x01}, Bytes{0x02}}, {4, Bytes{0x10, 0x11}, Bytes{0x20, 0x21}}}});
    // A plain removal beside the runs change, so one patch mixes both forms.
    p.changes.push_back({0x02, 0x0003, Bytes{0x07}, std::nullopt, {}});
    const std::string text = WritePatch(p);
    // Any change with runs makes the writer emit version 2.
    EXPECT_NE(text.find("\"version\": 2"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"var": "0x1A:0x9E3F", "runs": [{"at": 0, "old": "01", "new": "02"}, {"at": 4, "old": "10 11", "new": "20 21"}]})"),
              std::string::npos)
        << text;
    EXPECT_EQ(ParsePatch(text), p);
    const TPatch r = ReversePatch(p);
    // Reversal swaps the bytes inside each run as well, not just the whole before and after.
    EXPECT_EQ(r.changes[0].runs[1].before, (Bytes{0x20, 0x21}));
    EXPECT_EQ(r.changes[0].runs[1].after, (Bytes{0x10, 0x11}));
    EXPECT_EQ(ReversePatch(r), p);
    // Without runs the patch stays version 1, which older readers take.
    p.changes.erase(p.changes.begin());
    // With only the removal left, the writer falls back to version 1.
    EXPECT_NE(WritePatch(p).find("\"version\": 1"), std::string::npos);
    // Runs that touch, and a version 1 patch, read as they are.
    EXPECT_EQ(ParsePatch(runsText(R"({"at": 0, "old": "01", "new": "02"}, {"at": 1, "old": "03", "new": "04"})"))
                  .changes[0]
                  .runs.size(),
              2u);
    EXPECT_EQ(ParsePatch(patchText(R"({"var": "1A:9E3F", "old": "01", "new": "02"})")).changes[0].after, Bytes{0x02});
}

TEST(Patch, ANameStandsForItsVariable)
{
    // The lookup maps one name to an address and returns nothing for anything else.
    const TVarNameLookup names = [](const std::string& n) -> std::optional<TVarAddress> {
        if (n == "pump")
            return TVarAddress{0x12, 0x0A3C};
        return std::nullopt;
    };
    const TPatch p = ParsePatch(
        R"({"format": "gdfs-patch", "version": 2, "changes": [{"var": "pump", "runs": [{"at": 1, "old": "01", "new": "02"}]}]})",
        names);
    EXPECT_EQ(p.changes[0].block, 0x12);
    EXPECT_EQ(p.changes[0].unit, 0x0A3C);
    // Not a name: the message of a bad VAR.
    EXPECT_THROW(ParsePatch(patchText(R"({"var": "pumps", "old": "01"})"), names), PatchError);
    // Without a lookup, even a known name is refused.
    EXPECT_THROW(ParsePatch(patchText(R"({"var": "pump", "old": "01"})")), PatchError);
}

// Variables that differ from the golden one elsewhere: the runs alone decide.
class RunsJudge : public ::testing::Test {
protected:
    // Two runs on 0x1A:0x9E3F: offsets 1 and 2, and offset 6. The last run ends at 7, so a
    // variable must hold at least 7 bytes for them.
    const TPatch patch = ParsePatch(runsText(R"({"at": 1, "old": "11 12", "new": "A1 A2"}, {"at": 6, "old": "16", "new": "A6"})"));
    // Builds a two-record backup. The 8-byte variable's byte 0 (own) lies outside every run, and
    // field and six fill the runs' places, so each test can vary one spot.
    static Bytes device(uint8_t own, Bytes field = {0x11, 0x12}, uint8_t six = 0x16)
    {
        return backupgen::backupBytes({{0x01, 0x0001, {0x55}},
                                       {0x1A, 0x9E3F, {own, field[0], field[1], 0x13, 0x14, 0x15, six, 0x17}}});
    }
};

TEST_F(RunsJudge, AppliesWhateverElseTheVariableHoldsAndUndoesExactly)
{
    // Three values for the byte outside the runs. The runs must not look at it.
    for (uint8_t own : {0x00, 0x10, 0xFF}) {
        SCOPED_TRACE(own);
        TWorkingCopy wc = loaded(device(own));
        const TJudgement j = JudgePatch(wc, patch);
        ASSERT_TRUE(j.applies());
        ApplyPatch(wc, patch, j);
        const Bytes patched = wc.Save();
        EXPECT_EQ(patched, backupgen::backupBytes({{0x01, 0x0001, {0x55}},
                                                   {0x1A, 0x9E3F, {own, 0xA1, 0xA2, 0x13, 0x14, 0x15, 0xA6, 0x17}}}));
        // The file a save gives back unchanged takes the same path on its bytes.
        const Bytes bytes = device(own); // the survey reads them in place
        const auto clean = TCleanBackup::Survey(bytes);
        ASSERT_TRUE(clean);
        EXPECT_EQ(clean->Judge(patch).states, j.states);
        EXPECT_EQ(clean->Apply(patch, clean->Judge(patch)), patched);

        TWorkingCopy done = loaded(patched);
        EXPECT_TRUE(JudgePatch(done, patch).alreadyApplied());
        const TPatch back = ReversePatch(patch);
        const TJudgement jb = JudgePatch(done, back);
        ASSERT_TRUE(jb.applies());
        ApplyPatch(done, back, jb);
        // Applying the reverse to the patched file must restore the device bytes exactly, own byte
        // included.
        EXPECT_EQ(done.Save(), device(own));
    }
}

// Each case expects exactly one mismatch and checks which run failed, the offset of the first
// wrong byte in the variable, the bytes found there, the variable's size, and whether the new
// bytes were found.
TEST_F(RunsJudge, MismatchesNameTheRunAndWhatIsThere)
{
    struct Case {
        const char* name;
        Bytes file;
        int64_t run, firstDifference;
        Bytes found;
        int32_t size;
        bool holdsResult;
    };
    const Bytes shortVar = backupgen::backupBytes({{0x1A, 0x9E3F, {0x00, 0x11, 0x12, 0x13, 0x14, 0x15}}});
    const Bytes noVar = backupgen::backupBytes({{0x01, 0x0001, {0x55}}});
    const Case cases[] = {
        {"first run differs", device(0, {0x11, 0x99}), 0, 2, {0x11, 0x99}, 8, false},
        {"second run differs", device(0, {0x11, 0x12}, 0x26), 1, 6, {0x26}, 8, false},
        {"variable too short", shortVar, 1, 6, {}, 6, false},
        {"no variable", noVar, 0, -1, {}, 0, false},
        {"one run applied already", device(0, {0xA1, 0xA2}), 0, 1, {0xA1, 0xA2}, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TJudgement j = JudgePatch(loaded(c.file), patch);
        EXPECT_FALSE(j.applies());
        EXPECT_FALSE(j.alreadyApplied());
        ASSERT_EQ(j.mismatches.size(), 1u);
        const TMismatch& m = j.mismatches[0];
        EXPECT_EQ(m.run, c.run);
        EXPECT_EQ(m.firstDifference, c.firstDifference);
        EXPECT_EQ(m.foundBytes, c.found);
        EXPECT_EQ(m.found, c.size);
        // 7 in every case: the end of the last run, the least size the runs need.
        EXPECT_EQ(m.expected, 7);
        EXPECT_EQ(m.holdsResult, c.holdsResult);
    }
}

// Already applied only when every change's new bytes are there.
TEST_F(RunsJudge, AlreadyAppliedNeedsEveryRunsNewBytes)
{
    // Only when both runs hold their new bytes does the whole patch count as already applied.
    EXPECT_TRUE(JudgePatch(loaded(device(7, {0xA1, 0xA2}, 0xA6)), patch).alreadyApplied());
    EXPECT_FALSE(JudgePatch(loaded(device(7, {0xA1, 0xA2}, 0x16)), patch).alreadyApplied());
    // A run's new bytes done, the other change not: applied in part.
    TPatch two = patch;
    // A whole-bytes change that this device still has in its old state (0x55).
    two.changes.push_back({0x01, 0x0001, Bytes{0x55}, Bytes{0x66}, {}});
    const TJudgement j = JudgePatch(loaded(device(7, {0xA1, 0xA2}, 0xA6)), two);
    EXPECT_FALSE(j.alreadyApplied());
    ASSERT_EQ(j.mismatches.size(), 1u);
    // The runs change is fully done while the other change is not, so it is reported as a mismatch
    // holding the result, with the run's new bytes as found.
    EXPECT_TRUE(j.mismatches[0].holdsResult);
    EXPECT_EQ(j.mismatches[0].foundBytes, (Bytes{0xA1, 0xA2}));
}

// A whole change ignores what is held and returns its after bytes. A runs change keeps what is
// held and overwrites each run in place: 1 2 3 4 5 6 becomes 7 2 3 8 9 6.
TEST(Patch, ChangedBytesPutsEachRunIntoWhatIsHeld)
{
    const TPatchChange whole{1, 1, Bytes{1}, Bytes{9, 9}, {}};
    EXPECT_EQ(ChangedBytes(whole, Bytes{1}), (Bytes{9, 9}));
    const TPatchChange runs{1, 1, std::nullopt, std::nullopt, {{0, {1}, {7}}, {3, {4, 5}, {8, 9}}}};
    EXPECT_EQ(ChangedBytes(runs, Bytes{1, 2, 3, 4, 5, 6}), (Bytes{7, 2, 3, 8, 9, 6}));
}

// diff --patch --bytes on every generated kind: applied to A it gives what B's
// save gives; the reverse gives A's variables back; runs only where the
// length stays.
TEST(Patch, ByteRunPatchesRoundTripOnEveryKind)
{
    // The same 18 sources as the whole-variable round trip, but diffed with the third argument of
    // MakePatch set to true, which the checks below expect to produce byte runs.
    for (const patchfix::Kind& kind : patchfix::kinds()) {
        for (uint64_t variant = 1; variant <= 3; ++variant) {
            SCOPED_TRACE(std::string(kind.name) + " variant " + std::to_string(variant));
            backupgen::Options o = kind.options;
            o.variant = variant;
            const Bytes a = backupgen::generate(o).bytes;
            // Same-length edits too: a byte here and there in some variables.
            TWorkingCopy edit = loaded(patchfix::edited(a, variant * 5));
            backupgen::Rng rng(variant);
            // Up to six variables of 12 bytes or more get two XORed bytes each, keeping their
            // length so runs can describe them. If both XORs hit the same byte, it changes by 0x5A
            // ^ 0xA5 = 0xFF, so a picked variable always differs.
            for (int k = 0; k < 6; ++k) {
                const auto row = static_cast<int32_t>(rng.between(0, static_cast<uint64_t>(edit.Rows() - 1)));
                const TVariableRecord& r = edit.RowRecord(row);
                if (r.Size < 12)
                    continue;
                Bytes d(static_cast<std::size_t>(r.Size));
                r.Data.copyTo(d.data(), d.size());
                d[rng.between(0, d.size() - 1)] ^= 0x5A;
                d[rng.between(0, d.size() - 1)] ^= 0xA5;
                edit.Store(row, d);
            }
            const Bytes b = edit.Save();
            const TWorkingCopy wa = loaded(a), wb = loaded(b);
            // The patch goes through the text format before use, as above.
            const TPatch patch = ParsePatch(WritePatch(MakePatch(wa, wb, true)));
            ASSERT_FALSE(patch.changes.empty());
            bool anyRuns = false;
            for (const TPatchChange& c : patch.changes) {
                anyRuns = anyRuns || c.byRuns();
                // Runs that would fall closer than 4 bytes apart are expected to be joined into
                // one, so consecutive runs are at least 4 bytes apart.
                for (std::size_t k = 1; k < c.runs.size(); ++k)
                    EXPECT_GE(c.runs[k].at, c.runs[k - 1].end() + 4); // joined when closer
            }
            // At least one change must use runs, or the test would not cover them.
            EXPECT_TRUE(anyRuns);

            TWorkingCopy target = loaded(a);
            const TJudgement j = JudgePatch(target, patch);
            ASSERT_TRUE(j.applies());
            ApplyPatch(target, patch, j);
            // Applied to A, the patch must give exactly what a save of B gives.
            EXPECT_EQ(target.Save(), wb.Save());
            TWorkingCopy done = loaded(target.Save());
            // The reverse is judged and applied on the reloaded result, as a later user would.
            const TPatch back = ReversePatch(patch);
            const TJudgement jb = JudgePatch(done, back);
            ASSERT_TRUE(jb.applies());
            ApplyPatch(done, back, jb);
            // Every variable's bytes as in A (a removed one comes back where
            // "Add variable" puts it, so the order may differ).
            EXPECT_TRUE(MakePatch(done, loaded(a)).changes.empty());
        }
    }
}

} // namespace
