// Edits whose save would lose what they were not asked to change are refused
// unless allowed; what a save leaves out without loss gets a note.
#include "GdfsRun.h"

#include <ostream>

namespace {

// Rows (01,10), (01,20), (02,05): a file a save gives back unchanged.
const std::vector<Rec> Clean = {
    {0x07, 0x0110, {0xA1}},
    {0x07, 0x0120, {0xB1, 0xB2}},
    {0x07, 0x0205, {0xC1, 0xC2, 0xC3}},
};

// Clean's three rows come first, so the first extra record is record 3.
Bytes cleanWith(std::vector<Rec> extra)
{
    std::vector<Rec> recs = Clean;
    recs.insert(recs.end(), extra.begin(), extra.end());
    return backupBytes(recs);
}

// The tail is appended after a well-formed file, outside any record.
Bytes plus(Bytes b, const Bytes& tail)
{
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Each kind is a file that an edit cannot save without losing something the edit does not touch.
struct LossKind {
    const char* name;
    Bytes file;
    const char* says;           // in the refusal and in the note
    std::vector<Rec> keptAfter; // what the window's save keeps after Clean's rows
};

void PrintTo(const LossKind& k, std::ostream* os)
{
    *os << k.name;
}

// Long's value is 9000 bytes; LongCut keeps the first 8192 of them, so 9000 − 8192 = 808 bytes are
// left out, matching the "808 bytes past 8192" message.
const Rec Long = {0x07, 0x0300, Bytes(9000, 0x4C)};
const Rec LongCut = {0x07, 0x0300, Bytes(8192, 0x4C)};

// In ManyDuplicates, the message counts all four duplicates but names only the first three records
// before "...". RecordsPastTheCount passes 3 as the count, so a fourth record follows it. In that
// case and in TrailingBytes the extra bytes begin at 0x1F, where Clean's records end.
const LossKind LossKinds[] = {
    {"DifferingDuplicate", cleanWith({{0x07, 0x0110, {0xD1}}}), "1 duplicate with bytes of its own (record 3)", {}},
    {"ManyDuplicates",
     cleanWith({{0x07, 0x0110, {0xD1}}, {0x07, 0x0110, {0xD2}}, {0x07, 0x0120, {}}, {0x07, 0x0205, {0xC1}}}),
     "4 duplicates with bytes of their own (records 3, 4, 5, ...)",
     {}},
    {"OverlongTail", cleanWith({Long}), "808 bytes past 8192 in 1 over-long record (record 3)", {LongCut}},
    {"RecordsPastTheCount", backupBytes({Clean[0], Clean[1], Clean[2], {0x07, 0x0400, {0xEE}}}, 3),
     "1 record after the header's count (8 bytes from 0x1F)", {}},
    {"TrailingBytes", plus(backupBytes(Clean), {0xDE, 0xAD, 0xBE}), "3 bytes after the last record (from 0x1F)", {}},
};

// `saved` builds the records the edit's output must hold, given the rows that the save keeps after
// Clean's rows.
struct Edit {
    const char* name;
    std::vector<std::string> args;
    // The save of Clean's rows (then `kept`) after this edit.
    std::function<std::vector<Rec>(const std::vector<Rec>& kept)> saved;
};

// `set` changes 7:0120 where it stands and `remove` drops it, so kept rows follow Clean's rows.
// `add` puts its new variable after the kept rows.
const Edit Edits[] = {
    {"set", {"set", "in.gdfs", "7:0120", "--hex", "EE"},
     [](const std::vector<Rec>& kept) {
         std::vector<Rec> r = {Clean[0], {0x07, 0x0120, {0xEE}}, Clean[2]};
         r.insert(r.end(), kept.begin(), kept.end());
         return r;
     }},
    {"add", {"add", "in.gdfs", "9:0400", "--hex", "EE"},
     [](const std::vector<Rec>& kept) {
         std::vector<Rec> r = Clean;
         r.insert(r.end(), kept.begin(), kept.end());
         r.push_back({0x09, 0x0400, {0xEE}});
         return r;
     }},
    {"remove", {"remove", "in.gdfs", "7:0120"},
     [](const std::vector<Rec>& kept) {
         std::vector<Rec> r = {Clean[0], Clean[2]};
         r.insert(r.end(), kept.begin(), kept.end());
         return r;
     }},
};

// Takes `args` by value, so each Edit's own argument list stays unchanged.
std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more)
{
    args.insert(args.end(), more);
    return args;
}

class GdfsLoss : public GdfsTest, public ::testing::WithParamInterface<LossKind> {};

TEST_P(GdfsLoss, EveryEditIsRefusedUnlessAllowedAndThenSaysWhatWasLeftOut)
{
    const LossKind& k = GetParam();
    put(path("in.gdfs"), k.file);
    for (const Edit& e : Edits) {
        SCOPED_TRACE(e.name);
        // A refusal must write nothing. With -o, out.gdfs must not be created; with --in-place,
        // the run must exit 2 and in.gdfs must keep its exact bytes.
        const RunResult refused = run(with(e.args, {"-o", "out.gdfs"}));
        expectError(refused, "in.gdfs: a save would lose what the edit does not touch: " + std::string(k.says) +
                                 ". Nothing was written; gdfs check in.gdfs lists it, and --allow-loss saves anyway");
        EXPECT_FALSE(fs::exists(path("out.gdfs")));
        const RunResult inPlace = run(with(e.args, {"--in-place"}));
        EXPECT_EQ(inPlace.status, 2);
        EXPECT_EQ(slurp(path("in.gdfs")), k.file);

        // --allow-loss turns the refusal into a note on stderr naming the same loss, and the
        // output holds the edit's expected save.
        const RunResult allowed = run(with(e.args, {"-o", "out.gdfs", "--allow-loss"}));
        EXPECT_EQ(allowed.status, 0) << allowed.err;
        EXPECT_EQ(allowed.err, "gdfs: note: left out, as allowed: " + std::string(k.says) + "\n");
        EXPECT_EQ(slurp(path("out.gdfs")), backupBytes(e.saved(k.keptAfter)));
        // Removing the output keeps the next edit's "no out.gdfs" check meaningful.
        fs::remove(path("out.gdfs"));
    }
    // On purpose: exactly the window's save, with the same note.
    const RunResult norm = run({"normalize", "in.gdfs", "-o", "norm.gdfs"});
    EXPECT_EQ(norm.status, 0) << norm.err;
    EXPECT_EQ(norm.err, "gdfs: note: left out, as allowed: " + std::string(k.says) + "\n");
    std::vector<Rec> saved = Clean;
    saved.insert(saved.end(), k.keptAfter.begin(), k.keptAfter.end());
    EXPECT_EQ(slurp(path("norm.gdfs")), backupBytes(saved));
    EXPECT_EQ(run({"check", "norm.gdfs"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GdfsLoss, ::testing::ValuesIn(LossKinds),
                         [](const auto& info) { return std::string(info.param.name); });

struct HarmlessKind {
    const char* name;
    Bytes file;
    const char* note;
};

TEST_F(GdfsTest, NothingIsRefusedForAnEqualDuplicateOrAnEmptyVariable)
{
    const HarmlessKind kinds[] = {
        {"EqualDuplicate", cleanWith({Clean[0]}), "1 duplicate equal to the listed variable (record 3)"},
        {"Empty", cleanWith({{0x07, 0x0300, {}}}), "1 empty variable (record 3)"},
    };
    // An equal duplicate or an empty variable is dropped without --allow-loss. The note says
    // "losing nothing", and the output holds only the edited Clean rows, with no kept rows.
    for (const HarmlessKind& k : kinds) {
        put(path("in.gdfs"), k.file);
        for (const Edit& e : Edits) {
            SCOPED_TRACE(std::string(k.name) + " " + e.name);
            const RunResult r = run(with(e.args, {"-o", "out.gdfs"}));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "gdfs: note: left out, losing nothing: " + std::string(k.note) + "\n");
            EXPECT_EQ(slurp(path("out.gdfs")), backupBytes(e.saved({})));
        }
    }
}

TEST_F(GdfsTest, WhatTheEditReplacesIsNotALoss)
{
    // Record 3 is the 9000-byte 7:0300 and record 4 is a duplicate of 7:0110 with bytes of its
    // own. Each edit below replaces one of them, so only the other is reported as a loss.
    put(path("in.gdfs"), cleanWith({Long, {0x07, 0x0110, {0xD1}}}));
    // Setting the over-long variable replaces its tail too; removing the
    // dropped duplicate by its record index leaves out just that record.
    const RunResult set = run({"set", "in.gdfs", "7:0300", "--hex", "01", "-o", "set.gdfs"});
    expectError(set, "1 duplicate with bytes of its own (record 4).");
    EXPECT_EQ(run({"remove", "in.gdfs", "--record", "4", "-o", "rm.gdfs"}).err,
              "gdfs: in.gdfs: a save would lose what the edit does not touch: 808 bytes past 8192 in 1 over-long "
              "record (record 3). Nothing was written; gdfs check in.gdfs lists it, and --allow-loss saves anyway\n");
    // With only the over-long record present, setting it replaces all 9000 bytes, so nothing is
    // lost and stderr stays empty.
    put(path("in.gdfs"), cleanWith({Long}));
    const RunResult ok = run({"set", "in.gdfs", "7:0300", "--hex", "01", "-o", "set.gdfs"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(slurp(path("set.gdfs")), cleanWith({{0x07, 0x0300, {0x01}}}));
    put(path("in.gdfs"), cleanWith({{0x07, 0x0110, {0xD1}}}));
    // Removing the differing duplicate by its index leaves exactly Clean's file.
    const RunResult rm = run({"remove", "in.gdfs", "--record", "3", "-o", "rm.gdfs"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(slurp(path("rm.gdfs")), backupBytes(Clean));
}

TEST_F(GdfsTest, ADroppedDuplicateCannotBeSetAndTheHelpSaysSo)
{
    put(path("in.gdfs"), cleanWith({{0x07, 0x0110, {0xD1}}}));
    // Setting a dropped duplicate is refused even with --allow-loss, and nothing is written. The
    // message points to dump --record 3 to show the record's bytes.
    expectError(run({"set", "in.gdfs", "--record", "3", "--hex", "01", "-o", "o.gdfs", "--allow-loss"}),
                "record 3 repeats 0x07:0x0110 of record 0, so the window drops it and a save leaves it out: its "
                "bytes cannot be set (gdfs dump in.gdfs --record 3 shows them)");
    EXPECT_FALSE(fs::exists(path("o.gdfs")));
    EXPECT_NE(helpText("set").find("A duplicate the window drops cannot be set"), std::string::npos);
    EXPECT_NE(helpText("remove").find("--record N may name a duplicate the window drops: that record is left out"),
              std::string::npos);
    EXPECT_NE(helpText("dump").find("a record by its index (from 0), dropped ones too"), std::string::npos);
}

} // namespace
