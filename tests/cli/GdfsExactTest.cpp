// --exact on set, add, remove and apply: only the named bytes change, files
// with duplicates or trailing bytes need no --allow-loss, apply --exact then
// -R gives back the identical file, and a same-length edit in place keeps
// the file (its inode) and leaves nothing behind.
#include "GdfsRun.h"
#include "PatchFixtures.h"

#include "Codec.h"
#include "WorkingCopy.h"

#include <ostream>

#include <sys/stat.h>

namespace {

Bytes plus(Bytes b, const Bytes& tail)
{
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

ino_t inodeOf(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The window's edits that a patch can undo exactly: variables changed (none
// over-long: an exact edit keeps their tails), an empty one filled, two added.
Bytes editedKeepingPlaces(const Bytes& source, uint64_t seed)
{
    TWorkingCopy wc;
    wc.Load(source);
    backupgen::Rng rng(seed);
    for (int k = 0; k < 3; ++k) {
        const auto row = static_cast<int32_t>(rng.between(0, static_cast<uint64_t>(wc.Rows() - 1)));
        if (wc.StoredLength(wc.Order()[static_cast<std::size_t>(row)]) > 8192)
            continue;
        wc.Store(row, Bytes(static_cast<std::size_t>(rng.between(1, 300)), static_cast<uint8_t>(rng.next())));
    }
    for (int32_t row = 0; row < wc.Rows(); ++row)
        if (wc.RowRecord(row).Size == 0) {
            wc.Store(row, Bytes{0x42});
            break;
        }
    for (int k = 0; k < 2; ++k) {
        uint32_t key;
        do
            key = static_cast<uint32_t>(rng.next() & 0xFFFFFF);
        while (wc.IsListed(key));
        wc.Store(wc.Add(static_cast<int32_t>(key >> 16), (key >> 8) & 0xFF, key & 0xFF), Bytes(5, 0xEE));
    }
    return wc.Save();
}

struct OddKind {
    std::string name;
    Bytes bytes;
};

void PrintTo(const OddKind& k, std::ostream* os)
{
    *os << k.name;
}

std::vector<OddKind> oddKinds()
{
    std::vector<OddKind> out;
    for (const patchfix::Kind& k : patchfix::kinds())
        out.push_back({k.name, backupgen::generate(k.options).bytes});
    // What the generator does not make: records past the count, trailing bytes.
    const Bytes everything = out.back().bytes;
    const Bytes extra = backupBytes({{0x31, 0x0002, {0xAA, 0xBB}}, {0x31, 0x0003, {0xCC}}});
    out.push_back({"past-the-count", plus(everything, Bytes(extra.begin() + 4, extra.end()))});
    out.push_back({"trailing-bytes", plus(everything, {0xDE, 0xAD})});
    return out;
}

class ExactRoundTrip : public GdfsTest, public testing::WithParamInterface<OddKind> {};

TEST_P(ExactRoundTrip, ApplyThenReverseGivesBackTheIdenticalFileAndSavesAsTheDefault)
{
    const Bytes a = GetParam().bytes;
    put(path("a.gdfs"), a);
    put(path("b.gdfs"), editedKeepingPlaces(a, 11));
    ASSERT_EQ(run({"diff", "--patch", "a.gdfs", "b.gdfs", "-o", "p.json"}).status, 1);
    put(path("x.gdfs"), a);
    fs::create_hard_link(path("x.gdfs"), path("x-twin.gdfs"));

    const RunResult applied = run({"apply", "--exact", "p.json", "x.gdfs", "--in-place"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.err, ""); // nothing to allow, nothing left out
    // What the window saves of it is what a default apply saves.
    ASSERT_EQ(run({"apply", "p.json", "a.gdfs", "-o", "default", "--allow-loss"}).status, 0);
    TWorkingCopy exact;
    exact.Load(slurp(path("x.gdfs")));
    EXPECT_EQ(exact.Save(), slurp(path("default/a.gdfs")));
    EXPECT_EQ(run({"apply", "--exact", "p.json", "x.gdfs", "--check"}).out, "x.gdfs: already applied; left as it is\n");

    const RunResult back = run({"apply", "--exact", "-R", "p.json", "x.gdfs", "--in-place"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(slurp(path("x.gdfs")), a);
    EXPECT_EQ(slurp(path("x-twin.gdfs")), a);
    // And to another folder, the same bytes.
    ASSERT_EQ(run({"apply", "--exact", "p.json", "a.gdfs", "-o", "out"}).status, 0);
    ASSERT_EQ(run({"apply", "--exact", "-R", "p.json", "out/a.gdfs", "-o", "back"}).status, 0);
    EXPECT_EQ(slurp(path("back/a.gdfs")), a);
    EXPECT_EQ(files(), (std::set<std::string>{"a.gdfs", "b.gdfs", "p.json", "x.gdfs", "x-twin.gdfs", "default",
                                              "out", "back"}));
}

INSTANTIATE_TEST_SUITE_P(OddFiles, ExactRoundTrip, testing::ValuesIn(oddKinds()),
                         [](const testing::TestParamInfo<OddKind>& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Rows (01,10), (01,20), then a differing duplicate of (01,10), an empty
// variable, a duplicate of (01,10) again, an over-long record and bytes
// after the last record: a default edit of it is refused.
const Bytes Odd = plus(backupBytes({{0x07, 0x0110, {0xA1, 0xA2, 0xA3}},
                                    {0x07, 0x0120, {0xB1}},
                                    {0x07, 0x0110, {0xD1}},
                                    {0x09, 0x0001, {}},
                                    {0x07, 0x0110, {0xD2, 0xD3}},
                                    {0x0A, 0x0400, Bytes(9000, 0x4C)}}),
                       {0xDE, 0xAD});

// Odd with [from, to) replaced by `with` and the header's count moved by `delta`.
Bytes oddSpliced(std::size_t from, std::size_t to, const Bytes& with, int32_t delta)
{
    Bytes out(Odd.begin(), Odd.begin() + static_cast<std::ptrdiff_t>(from));
    out.insert(out.end(), with.begin(), with.end());
    out.insert(out.end(), Odd.begin() + static_cast<std::ptrdiff_t>(to), Odd.end());
    PutInt32LE(out.data(), ReadInt32LE(Odd.data()) + delta);
    return out;
}

Bytes recordOf(uint8_t block, uint16_t unit, const Bytes& data)
{
    const Bytes b = backupBytes({{block, unit, data}});
    return Bytes(b.begin() + 4, b.end());
}

// Record heads at 4, 14 (01,20), 22 (a duplicate), 30 (empty), 37 (a
// duplicate), 46 (over-long, data from 53); the trailing bytes at 9053.
struct ExactCase {
    const char* name;
    std::vector<std::string> args;
    Bytes expected;
    const char* says; // on stdout
};

void PrintTo(const ExactCase& c, std::ostream* os)
{
    *os << c.name;
}

const ExactCase ExactCases[] = {
    {"SetSameLength", {"set", "in.gdfs", "7:0110", "--hex", "A1 FF A3"}, oddSpliced(12, 13, {0xFF}, 0), ""},
    {"SetLonger", {"set", "in.gdfs", "7:0120", "--hex", "B1 B2"}, oddSpliced(14, 22, recordOf(7, 0x0120, {0xB1, 0xB2}), 0), ""},
    {"SetADuplicateByRecord", {"set", "in.gdfs", "--record", "2", "--hex", "EE"}, oddSpliced(29, 30, {0xEE}, 0), ""},
    {"SetOverlongFirst8192", {"set", "in.gdfs", "A:0400", "--hex", "(8192 bytes)"}, oddSpliced(53, 54, {0x01}, 0), ""},
    {"AddWhereAddVariablePutsIt", {"add", "in.gdfs", "3:0115", "--hex", "77"},
     oddSpliced(14, 14, recordOf(3, 0x0115, {0x77}), 1), ""},
    {"RemoveEveryRecordOfTheKey", {"remove", "in.gdfs", "7:0110"},
     [] {
         Bytes b = Odd;
         b.erase(b.begin() + 37, b.begin() + 46);
         b.erase(b.begin() + 22, b.begin() + 30);
         b.erase(b.begin() + 4, b.begin() + 14);
         PutInt32LE(b.data(), 3);
         return b;
     }(),
     "in.gdfs: removed 3 records of 0x07:0x0110 (the listed one, 2 duplicates)\n"},
    {"RemoveOneRecord", {"remove", "in.gdfs", "--record", "3"}, oddSpliced(30, 37, {}, -1),
     "in.gdfs: removed 1 record (record 3, 0x09:0x0001)\n"},
};

class ExactEdits : public GdfsTest, public testing::WithParamInterface<ExactCase> {};

TEST_P(ExactEdits, ChangeOnlyTheNamedBytesWithoutAllowLoss)
{
    const ExactCase& c = GetParam();
    std::vector<std::string> args = c.args;
    if (std::string(c.name) == "SetOverlongFirst8192") {
        // 8192 bytes, the first 01, the rest 4C: only one byte changes.
        std::string hex = "01";
        for (int i = 1; i < 8192; ++i)
            hex += " 4C";
        args.back() = hex;
    }
    put(path("in.gdfs"), Odd);
    std::vector<std::string> plain = args;
    plain.insert(plain.end(), {"-o", "plain.gdfs"});
    // The default edit refuses: it would lose what it does not touch (or,
    // for a duplicate, cannot keep the record it would set).
    const RunResult refused = run(plain);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_FALSE(fs::exists(path("plain.gdfs")));

    args.insert(args.end(), {"--exact", "--in-place"});
    const ino_t inode = inodeOf(path("in.gdfs"));
    const RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.says);
    EXPECT_EQ(r.err, "");
    const Bytes& expected = c.expected;
    EXPECT_EQ(slurp(path("in.gdfs")), expected);
    // The same length is written in place; another length is a whole save.
    if (expected.size() == Odd.size()) {
        EXPECT_EQ(inodeOf(path("in.gdfs")), inode);
    }
    EXPECT_EQ(files(), std::set<std::string>{"in.gdfs"});
}

INSTANTIATE_TEST_SUITE_P(Odd, ExactEdits, testing::ValuesIn(ExactCases),
                         [](const testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

TEST_F(GdfsTest, ExactRefusesWhatItCannotKeep)
{
    put(path("in.gdfs"), Odd);
    expectError(run({"set", "in.gdfs", "A:0400", "--hex", "01", "--exact", "--in-place"}),
                "over-long record (9000 bytes stored)");
    expectError(run({"add", "in.gdfs", "9:0001", "--hex", "01", "--exact", "--in-place"}), "already listed");
    expectError(run({"remove", "in.gdfs", "5:0001", "--exact", "--in-place"}), "is not listed");
    expectError(run({"set", "in.gdfs", "--record", "6", "--hex", "01", "--exact", "--in-place"}),
                "record 6 does not exist");
    put(path("bad.gdfs"), backupBytes({{1, 2, {3}}}, 2));
    expectError(run({"set", "bad.gdfs", "1:0002", "--hex", "01", "--exact", "--in-place"}), "refusing to edit");
    EXPECT_EQ(slurp(path("in.gdfs")), Odd);
    EXPECT_NE(helpText("set").find("Use --exact for a fleet of devices and for edits you may undo"),
              std::string::npos);
}

// A field edit and a patch of byte runs, made exactly on the odd file: only
// their bytes change, a failed --expect changes none, and -R gives back the
// identical file on a device that differs elsewhere in the variable.
TEST_F(GdfsTest, ExactFieldEditsAndByteRunPatchesTouchOnlyTheirBytes)
{
    put(path("in.gdfs"), Odd);
    const RunResult set = run({"set", "in.gdfs", "7:0110", "--at", "1", "--hex", "EE", "--expect", "A2", "--exact",
                               "--in-place"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(slurp(path("in.gdfs")), oddSpliced(12, 13, {0xEE}, 0));
    const RunResult again = run({"set", "in.gdfs", "7:0110", "--at", "1", "--hex", "77", "--expect", "A2",
                                 "--exact", "--in-place"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("found EE"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(path("in.gdfs")), oddSpliced(12, 13, {0xEE}, 0));
    // Growing a field takes the whole save of the exact new bytes.
    ASSERT_EQ(run({"set", "in.gdfs", "7:0120", "--at", "2", "--u16le", "0x0102", "--grow", "--exact", "--in-place"})
                  .status,
              0);
    Bytes grown = oddSpliced(12, 13, {0xEE}, 0);
    const Bytes field = recordOf(7, 0x0120, {0xB1, 0x00, 0x02, 0x01});
    grown.erase(grown.begin() + 14, grown.begin() + 22);
    grown.insert(grown.begin() + 14, field.begin(), field.end());
    EXPECT_EQ(slurp(path("in.gdfs")), grown);

    // The patch changes byte 1 of 07:0110, A2 to 5A; the device holds 11 at
    // byte 0 where the golden file holds A1.
    put(path("a.gdfs"), backupBytes({{0x07, 0x0110, {0xA1, 0xA2, 0xA3}}}));
    put(path("b.gdfs"), backupBytes({{0x07, 0x0110, {0xA1, 0x5A, 0xA3}}}));
    ASSERT_EQ(run({"diff", "--patch", "--bytes", "a.gdfs", "b.gdfs", "-o", "p.json"}).status, 1);
    Bytes device = Odd;
    device[11] = 0x11;
    put(path("dev.gdfs"), device);
    const RunResult applied = run({"apply", "--exact", "p.json", "dev.gdfs", "--in-place"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    Bytes patched = device;
    patched[12] = 0x5A;
    EXPECT_EQ(slurp(path("dev.gdfs")), patched);
    ASSERT_EQ(run({"apply", "--exact", "-R", "p.json", "dev.gdfs", "--in-place"}).status, 0);
    EXPECT_EQ(slurp(path("dev.gdfs")), device);
}

} // namespace
