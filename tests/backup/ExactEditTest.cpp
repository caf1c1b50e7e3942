// Exact edits on every kind of odd file: the result is the original with
// only the named records spliced, checked against a walk of the original's
// own records; the window's save of it is what a default edit saves; and a
// same-length edit's runs are exactly the bytes that differ.
#include "ExactEdit.h"
#include "Platform.h"
#include "Recovery.h"
#include "WorkingCopy.h"

#include "BackupGen.h"
#include "FileTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <ostream>

namespace {

using Bytes = std::vector<uint8_t>;
using backupgen::backupBytes;
using backupgen::Rec;

// Takes `b` by value, so the caller's bytes stay as they were; the result is `b` with `tail`
// appended, used for trailing garbage and for lengthened data.
Bytes plus(Bytes b, const Bytes& tail)
{
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// One parameter of the ExactEdit suite; `name` also becomes the test's suffix when the suite is
// instantiated.
struct OddFile {
    const char* name;
    Bytes bytes;
};

// Found by googletest through argument-dependent lookup, so failure messages show only the file's
// name instead of dumping its whole byte vector.
void PrintTo(const OddFile& f, std::ostream* os)
{
    *os << f.name;
}

std::vector<OddFile> oddFiles()
{
    // Four plain records that most files below start from; `record` packs the first field above
    // the 16-bit second one to form a key, e.g. 0x07 and 0x0110 give 0x070110.
    const std::vector<Rec> base = {{0x07, 0x0110, {0xA1, 0xA2}}, {0x07, 0x0120, {0xB1, 0xB2, 0xB3}},
                                   {0x07, 0x0205, {0xC1}}, {0x08, 0x0300, {0xD1, 0xD2}}};
    // Copies `base` before appending, so each file gets its own record list and `base` is reused
    // unchanged.
    auto with = [&](std::vector<Rec> extra) {
        std::vector<Rec> r = base;
        r.insert(r.end(), extra.begin(), extra.end());
        return r;
    };
    // Generator options with every irregularity turned on; the second set copies them, drops the
    // overlong records and takes another variant.
    backupgen::Options everything;
    everything.count = 60;
    everything.minSize = 0;
    everything.maxSize = 200;
    everything.duplicates = 6;
    everything.overlong = 2;
    backupgen::Options dups = everything;
    dups.overlong = 0;
    dups.variant = 7;
    // The second argument of `backupBytes` is the header's count: "PastTheCount" says 4 while
    // holding 6 records, so two records lie past the count, and "TrailingBytes" ends with 3 bytes
    // that are no record.
    return {
        {"Clean", backupBytes(base)},
        {"EmptyVariables", backupBytes(with({{0x09, 0x0001, {}}, {0x09, 0x0002, {}}}))},
        {"Duplicates", backupBytes(with({{0x07, 0x0110, {0xEE}}, {0x07, 0x0120, {}}, {0x07, 0x0110, {0xEF}}}))},
        {"EmptyListedThenDuplicate", backupBytes({{0x05, 0x0001, {}}, base[0], {0x05, 0x0001, {0x11}}, base[1]})},
        {"Overlong", backupBytes(with({{0x0A, 0x0400, Bytes(9000, 0x4C)}}))},
        {"PastTheCount", backupBytes(with({{0x07, 0x0110, {0x99}}, {0x0B, 0x0500, {0x55}}}), 4)},
        {"TrailingBytes", plus(backupBytes(base), {0xDE, 0xAD, 0xBE})},
        {"NoRecords", backupBytes({})},
        {"GeneratedEverything", backupgen::generate(everything).bytes},
        {"GeneratedDuplicates", backupgen::generate(dups).bytes},
    };
}

// The original's records, walked here on their own.
struct Walked {
    // Offset of the record's 7-byte head; `end` is just past its data.
    std::size_t head;
    std::size_t end;
    uint32_t key;
    int32_t length;
    // True for records within the header's count, false for records found after them.
    bool counted;
};

// Walks the counted records from offset 4, just past the 4-byte little-endian count, then looks at
// what follows. Records past the count are listed only if walking them lands exactly on the file's
// end. A dry pass with a no-op callback checks that first, so a tail such as three trailing bytes
// adds nothing rather than a partial list.
std::vector<Walked> walk(const Bytes& b)
{
    std::vector<Walked> out;
    const int32_t count = ReadInt32LE(b.data());
    int64_t n = 0;
    const std::size_t end = WalkRecords(b, 4, count, n, [&](std::size_t at, int32_t len) {
        // A record spans its 7 head bytes plus its data: a head at 4 with 2 data bytes ends at 13.
        out.push_back({at, at + 7 + static_cast<std::size_t>(len), RecordKey(b.data() + at), len, true});
    });
    int64_t extra = 0;
    if (WalkRecords(b, end, INT32_MAX, extra, [](std::size_t, int32_t) {}) == b.size())
        WalkRecords(b, end, INT32_MAX, extra, [&](std::size_t at, int32_t len) {
            out.push_back({at, at + 7 + static_cast<std::size_t>(len), RecordKey(b.data() + at), len, false});
        });
    return out;
}

// Builds a record as it appears in a file, a head for `key` and the data's length, then the data;
// the expected results below are spliced from these.
Bytes record(uint32_t key, const Bytes& data)
{
    Bytes r;
    backupgen::putHead(r, static_cast<uint8_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF),
                       static_cast<int32_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// `b` with [from, to) replaced by `with` and the header's count moved by `delta`.
Bytes spliced(const Bytes& b, std::size_t from, std::size_t to, const Bytes& with, int32_t delta)
{
    // Everything before `from` unchanged; `from` is at least 4 in every call, so the count can be
    // rewritten below.
    Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(from));
    out.insert(out.end(), with.begin(), with.end());
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(to), b.end());
    // The count comes from the original file plus `delta`, e.g. 4 and an add of 1 give 5; the rest
    // of the header is left as copied.
    PutInt32LE(out.data(), ReadInt32LE(b.data()) + delta);
    return out;
}

// The listed record of the file a test edits: the first variable holding
// 1 to 8192 bytes.
int32_t firstPlain(const TWorkingCopy& wc)
{
    // Rows go through `Order` to reach the record index. Returns -1 when no variable qualifies, as
    // in "NoRecords" or a file that holds only empty variables.
    for (int32_t row = 0; row < wc.Rows(); ++row)
        if (wc.RowRecord(row).Size > 0 && wc.StoredLength(wc.Order()[static_cast<std::size_t>(row)]) <= 8192)
            return row;
    return -1;
}

uint32_t unusedKey(const TWorkingCopy& wc)
{
    // Counts upward until a key is not listed; the loop ends because a file lists finitely many
    // keys.
    for (uint32_t k = 0x300801;; ++k)
        if (!wc.IsListed(k))
            return k;
}

class ExactEdit : public testing::TestWithParam<OddFile> {};

TEST_P(ExactEdit, SetChangesOnlyTheVariableAndSavesAsADefaultSet)
{
    // Every check compares against `file`, the bytes as generated, never against a parsed or
    // reformatted version.
    const Bytes& file = GetParam().bytes;
    TWorkingCopy wc;
    wc.Load(file);
    const int32_t row = firstPlain(wc);
    if (row < 0)
        GTEST_SKIP() << "no variable to set";
    // The working copy's record index is used to index `walk`, so both must number records in the
    // same order.
    const int32_t rec = wc.Order()[static_cast<std::size_t>(row)];
    const Walked w = walk(file)[static_cast<std::size_t>(rec)];
    // The variable's current data, just past its head.
    const Bytes original(file.begin() + static_cast<std::ptrdiff_t>(w.head + 7), file.begin() + static_cast<std::ptrdiff_t>(w.end));

    struct Case {
        const char* name;
        Bytes data;
    };
    // Flips the middle byte, so the same-length case differs in exactly one byte; `original` is
    // never empty here because `firstPlain` requires a size above zero, e.g. 3 bytes flip index 1.
    Bytes oneByte = original;
    oneByte[oneByte.size() / 2] ^= 0x5A;
    const Case cases[] = {{"same length", oneByte}, {"longer", plus(original, {1, 2, 3})}, {"one byte", {0x42}},
                          {"unchanged", original}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh edit for each case, so earlier cases' changes do not pile up.
        TExactEdit e(file);
        ASSERT_FALSE(e.Damaged());
        ASSERT_EQ(e.Listed(w.key), rec);
        e.SetVariable(rec, c.data);
        const Bytes now = e.Bytes();
        // Only this record's head and data may change; the count stays as it was.
        EXPECT_EQ(now, spliced(file, w.head, w.end, record(w.key, c.data), 0));
        EXPECT_EQ(e.NewSize(), static_cast<int64_t>(now.size()));
        // The "unchanged" case must report no change, since its bytes equal the file's.
        EXPECT_EQ(e.Changed(), now != file);
        // A second check: loading the exact result and saving it must match a store through the
        // working copy's own path.
        TWorkingCopy ours, theirs;
        ours.Load(now);
        theirs.Load(file);
        theirs.Store(row, c.data);
        EXPECT_EQ(ours.Save(), theirs.Save());
        // Runs are checked only when the length stays the same; other lengths are written whole.
        if (now.size() == file.size()) {
            // The runs are exactly the differing bytes, each inside the data.
            Bytes rebuilt = file;
            std::size_t differing = 0;
            for (const TFileRun& r : e.Runs(0)) {
                // Each run must lie within the variable's data, never in its head or in other
                // records.
                ASSERT_GE(r.offset, static_cast<int64_t>(w.head + 7));
                ASSERT_LE(r.offset + static_cast<int64_t>(r.after.size()), static_cast<int64_t>(w.end));
                // Each run's old bytes must match the file at its offset, or the in-place write
                // could not be checked against the file on disk.
                EXPECT_TRUE(std::equal(r.before.begin(), r.before.end(), file.begin() + r.offset));
                std::copy(r.after.begin(), r.after.end(), rebuilt.begin() + r.offset);
                differing += r.after.size();
            }
            EXPECT_EQ(rebuilt, now);
            // If the runs held any unchanged byte, their summed length would exceed this count of
            // differing bytes.
            std::size_t expected = 0;
            for (std::size_t i = 0; i < file.size(); ++i)
                expected += file[i] != now[i];
            EXPECT_EQ(differing, expected);
        }
    }
}

TEST_P(ExactEdit, AddInsertsOneCountedRecordWhereAddVariablePutsIt)
{
    const Bytes& file = GetParam().bytes;
    TWorkingCopy wc;
    wc.Load(file);
    const uint32_t key = unusedKey(wc);
    const Bytes data = {0x0A, 0x0B, 0x0C};
    // Passes the key's middle and low bytes; `>>` binds tighter than `&`, so this is (key >> 8) &
    // 0xFF.
    const int32_t position = wc.AddPosition(key >> 8 & 0xFF, key & 0xFF);
    const std::vector<Walked> recs = walk(file);
    // With no later row the record goes right after the last counted one, or at offset 4 when
    // nothing is counted, so it lands before any records past the count.
    std::size_t at = 4;
    for (const Walked& w : recs)
        if (w.counted)
            at = w.end;
    // When the working copy would place the key before an existing row, the new record goes just
    // before that row's head.
    if (position < wc.Rows())
        at = recs[static_cast<std::size_t>(wc.Order()[static_cast<std::size_t>(position)])].head;

    TExactEdit e(file);
    e.AddVariable(key, data);
    EXPECT_EQ(e.HeaderCount(), ReadInt32LE(file.data()) + 1);
    const Bytes now = e.Bytes();
    EXPECT_EQ(now, spliced(file, at, at, record(key, data), 1));
    TWorkingCopy ours;
    ours.Load(now);
    wc.Store(wc.Add(static_cast<int32_t>(key >> 16), key >> 8 & 0xFF, key & 0xFF), data);
    EXPECT_EQ(ours.Save(), wc.Save());
    // A key already listed cannot be added twice.
    EXPECT_THROW(e.AddVariable(key, data), ExactEditError);
}

TEST_P(ExactEdit, RemoveTakesEveryRecordOfTheKeyAndCountsTheCountedOnes)
{
    const Bytes& file = GetParam().bytes;
    TWorkingCopy wc;
    wc.Load(file);
    if (wc.Rows() == 0)
        GTEST_SKIP() << "nothing to remove";
    // The key with the most records, so duplicates go too where there are any.
    const std::vector<Walked> recs = walk(file);
    // Counts every record of each key, those past the count included.
    std::map<uint32_t, int> n;
    for (const Walked& w : recs)
        ++n[w.key];
    // `std::map` is ordered and `max_element` keeps the first maximum, so ties go to the smallest
    // key.
    const uint32_t key = std::max_element(n.begin(), n.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    // Rebuilds the file by hand: the header, any gap between records, every record of other keys,
    // and whatever follows the last record, such as trailing bytes.
    Bytes expected(file.begin(), file.begin() + 4);
    std::size_t last = 4;
    int32_t counted = 0, removed = 0;
    for (const Walked& w : recs) {
        expected.insert(expected.end(), file.begin() + static_cast<std::ptrdiff_t>(last),
                        file.begin() + static_cast<std::ptrdiff_t>(w.head));
        last = w.end;
        if (w.key == key) {
            ++removed;
            counted += w.counted;
        } else {
            expected.insert(expected.end(), file.begin() + static_cast<std::ptrdiff_t>(w.head),
                            file.begin() + static_cast<std::ptrdiff_t>(w.end));
        }
    }
    expected.insert(expected.end(), file.begin() + static_cast<std::ptrdiff_t>(last), file.end());
    // Only counted records lower the count: a key with two counted records and one past the count
    // lowers it by 2.
    PutInt32LE(expected.data(), ReadInt32LE(file.data()) - counted);

    TExactEdit e(file);
    // Starts at -1 so the check below shows that `RemoveEvery` wrote it.
    int32_t wasCounted = -1;
    EXPECT_EQ(e.RemoveEvery(key, &wasCounted), removed);
    EXPECT_EQ(wasCounted, counted);
    EXPECT_EQ(e.Bytes(), expected);
    EXPECT_EQ(e.Listed(key), -1);
    TWorkingCopy ours;
    ours.Load(e.Bytes());
    // The key may not be listed in the working copy at all, e.g. when all its records lie past the
    // count.
    if (wc.RowOf(key) >= 0)
        wc.Remove(wc.RowOf(key));
    EXPECT_EQ(ours.Save(), wc.Save());
}

TEST_P(ExactEdit, AddedThenRemovedVariableGivesBackTheIdenticalFile)
{
    const Bytes& file = GetParam().bytes;
    TWorkingCopy wc;
    wc.Load(file);
    // An unused key, and every key listed by an empty record: added before it.
    std::vector<uint32_t> keys = {unusedKey(wc)};
    for (int32_t row = 0; row < wc.Rows(); ++row)
        if (wc.RowRecord(row).Size == 0)
            keys.push_back(KeyOf(wc.RowRecord(row)));
    for (const uint32_t key : keys) {
        SCOPED_TRACE(key);
        TExactEdit e(file);
        // Adds from the original bytes, then removes with a second edit built from the result, so
        // the round trip goes through the file form.
        e.AddVariable(key, Bytes{0x77});
        const Bytes added = e.Bytes();
        TExactEdit back(added);
        EXPECT_EQ(back.RemoveVariable(key), 1);
        EXPECT_EQ(back.Bytes(), file);
    }
}

// A big file's heads are read through the file in pieces instead of from its
// mapping: the same records, whatever the pieces, and the same damage.
TEST_P(ExactEdit, HeadsReadThroughTheFileGiveTheSameRecords)
{
    Bytes cut = GetParam().bytes;
    // Drops the last 5 bytes of files longer than 12, so the reader also meets a file that ends
    // inside a record.
    cut.resize(cut.size() > 12 ? cut.size() - 5 : cut.size());
    for (const Bytes& file : {GetParam().bytes, cut}) {
        const TExactEdit mapped(file);
        // Pieces of 7 and 11 bytes split heads and data across reads; 1 MiB holds any of these
        // files in one read.
        for (const std::size_t most : {std::size_t{7}, std::size_t{11}, std::size_t{1} << 20}) {
            SCOPED_TRACE("pieces of " + std::to_string(most) + (file.size() < GetParam().bytes.size() ? ", cut" : ""));
            const TExactEdit read(file, [&](std::size_t offset, uint8_t* into, std::size_t n) {
                // Never more than asked, than the piece size, or than is left, so reading at the
                // end returns 0.
                const std::size_t got = std::min({n, most, file.size() - offset});
                std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), got, into);
                return got;
            });
            ASSERT_EQ(read.Damaged(), mapped.Damaged());
            ASSERT_EQ(read.Records(), mapped.Records());
            for (int32_t r = 0; r < mapped.Records(); ++r) {
                EXPECT_EQ(read.KeyOf(r), mapped.KeyOf(r)) << r;
                EXPECT_EQ(read.Counted(r), mapped.Counted(r)) << r;
                // Both edits hold views into the same `file` buffer, so equal pointers show the
                // reader resolves data to the same places.
                EXPECT_EQ(read.Data(r).data(), mapped.Data(r).data()) << r;
                EXPECT_EQ(read.Data(r).size(), mapped.Data(r).size()) << r;
            }
            EXPECT_EQ(read.Bytes(), file);
        }
    }
}

// Test names come from `OddFile::name`, e.g.
// OddFiles/ExactEdit.SetChangesOnlyTheVariableAndSavesAsADefaultSet/Clean.
INSTANTIATE_TEST_SUITE_P(OddFiles, ExactEdit, testing::ValuesIn(oddFiles()),
                         [](const testing::TestParamInfo<OddFile>& info) { return std::string(info.param.name); });

TEST(ExactEditRules, OverlongKeepsItsTailAndOverwriteStaysInsideUnlessGrown)
{
    const Bytes file = backupBytes({{0x0A, 0x0400, Bytes(9000, 0x4C)}, {0x0A, 0x0401, {1, 2, 3}}});
    TExactEdit e(file);
    // Setting 100 bytes on the 9000-byte record throws, while 8192 bytes are accepted and leave
    // the file's size as it was.
    EXPECT_THROW(e.SetVariable(0, Bytes(100, 1)), ExactEditError);
    e.SetVariable(0, Bytes(8192, 0x11));
    const Bytes now = e.Bytes();
    ASSERT_EQ(now.size(), file.size());
    // Data starts at 11, after the 4-byte count and the 7-byte head, so 11 + 8191 is the last byte
    // replaced.
    EXPECT_EQ(now[4 + 7 + 8191], 0x11);
    EXPECT_EQ(now[4 + 7 + 8192], 0x4C); // the tail past 8192 as it was

    // Offset 2 plus 2 bytes would pass the 3-byte data; offset 1 fits exactly.
    EXPECT_THROW(e.Overwrite(1, 2, Bytes{9, 9}), ExactEditError);
    e.Overwrite(1, 1, Bytes{9, 9});
    EXPECT_EQ(Bytes(e.Data(1).begin(), e.Data(1).end()), (Bytes{1, 9, 9}));
    // With growing allowed, offset 5 lengthens the data to 6 bytes and the gap at 3 and 4 is
    // filled with zeros.
    e.Overwrite(1, 5, Bytes{8}, true);
    EXPECT_EQ(Bytes(e.Data(1).begin(), e.Data(1).end()), (Bytes{1, 9, 9, 0, 0, 8}));
}

TEST(ExactEditRules, DamagedFilesAreSaidSo)
{
    // Two bytes cannot even hold the 4-byte count.
    EXPECT_TRUE(TExactEdit(Bytes{1, 0}).Damaged());
    // The header claims 2 records but the file holds only one.
    EXPECT_TRUE(TExactEdit(backupBytes({{1, 2, {3}}}, 2)).Damaged());
    // Four 0xFF bytes read as a count of -1.
    EXPECT_TRUE(TExactEdit(Bytes{0xFF, 0xFF, 0xFF, 0xFF}).Damaged());
    EXPECT_FALSE(TExactEdit(backupBytes({{1, 2, {3}}}, 0)).Damaged()); // a record past a count of 0
}

namespace fs = std::filesystem;

using filetest::put;
using filetest::slurp;

// A scratch folder with its own state folder.
class ExactSave : public testing::Test {
protected:
    void SetUp() override
    {
        // `mkdtemp` fills in the X's and creates the folder, so tests running at once do not share
        // a folder.
        char tmpl[] = "/tmp/exact-save.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The `1` replaces any earlier value, so each test's process points `XDG_STATE_HOME` at
        // its own state folder.
        fs::create_directory(dir / "state");
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    }
    void TearDown() override
    {
        // The error_code form keeps teardown from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

// Three records, the first two of 40 and 300 bytes.
const Bytes Three = backupBytes({{1, 0x0101, Bytes(40, 0x11)}, {1, 0x0102, Bytes(300, 0x22)}, {1, 0x0103, {0x33}}});

// Returns 0 when `stat` fails; an equal inode after saving shows the file was written in place,
// not replaced.
ino_t inodeOf(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ExactSave, SameLengthWritesOnlyItsRunsInPlaceAndLeavesNothing)
{
    // In `Three` the second record's data starts at 58, so bytes 10 and 200 of it sit at 68 and
    // 258, too far apart to join into one run.
    const fs::path f = dir / "f.gdfs";
    put(f, Three);
    const ino_t inode = inodeOf(f);
    TExactEdit e(Three);
    Bytes second(300, 0x22);
    second[10] = 0x01;
    second[200] = 0x02;
    e.SetVariable(1, second);
    const std::vector<TFileRun> runs = e.Runs();
    ASSERT_EQ(runs.size(), 2u);
    // A same-length save must write only the runs, so asking for the whole file is recorded as a
    // failure.
    bool wholeAsked = false;
    WriteExactEditSafely(f.string(), e.OldSize(), e.NewSize(), [&] { return runs; },
                         [&] { wholeAsked = true; return e.Bytes(); });
    EXPECT_FALSE(wholeAsked);
    EXPECT_EQ(slurp(f), e.Bytes());
    EXPECT_EQ(inodeOf(f), inode);
    // Only f.gdfs and the state folder remain, so no temporary or copy file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2); // f.gdfs, state
    EXPECT_TRUE(PendingRecoveries(f.string()).empty());

    // Bytes that are no longer what the runs were made from: nothing written.
    put(f, Three);
    // One run's old byte no longer matches the file, so the save must refuse before writing
    // anything.
    std::vector<TFileRun> stale = runs;
    stale[1].before[0] ^= 1;
    EXPECT_THROW(WriteExactEditSafely(f.string(), e.OldSize(), e.NewSize(), [&] { return stale; },
                                      [&] { return e.Bytes(); }),
                 BackupError);
    EXPECT_EQ(slurp(f), Three);

    // Another length is a whole save of the exact bytes.
    TExactEdit longer(Three);
    longer.SetVariable(2, Bytes{1, 2});
    WriteExactEditSafely(f.string(), longer.OldSize(), longer.NewSize(), [&] { return longer.Runs(); },
                         [&] { return longer.Bytes(); });
    EXPECT_EQ(slurp(f), longer.Bytes());
}

// A run note as a kill after its copy was kept leaves it, by hand: the old
// bytes of runs at 15 (2 bytes) and 230 (1 byte).
TRecoveryCopy leaveRunCopy(const fs::path& f, const Bytes& old)
{
    // Offsets 15 and 16 lie in the first record's data (11 to 50) and 230 in the second's (58 to
    // 357).
    TRecoveryCopy r;
    r.file = f.string();
    r.copy = (f.parent_path() / ("." + f.filename().string() + std::string(OldTag) + "RUNSAB")).string();
    r.info = (f.parent_path() / ("." + f.filename().string() + std::string(InfoTag) + "RUNSAB")).string();
    r.runs = {{15, 2}, {230, 1}};
    // The copy holds all runs' old bytes, 2 + 1 = 3, starting from the first run's offset.
    r.size = 3;
    r.offset = 15;
    r.oldSize = r.newSize = static_cast<int64_t>(old.size());
    const Bytes news[] = {{0xA1, 0xA2}, {0xA3}};
    // One hash per run of the bytes the interrupted save was writing, so a run can be recognised
    // as fully written.
    for (const Bytes& n : news) {
        TByteHash h;
        h.add(n.data(), n.size());
        r.newHashes.push_back(h.value());
    }
    // The runs' old bytes, one after another in run order.
    put(r.copy, Bytes{old[15], old[16], old[230]});
    std::ofstream(r.info) << RecoveryInfoText(r);
    return r;
}

TEST_F(ExactSave, RunNotesReadBackAndPutBackWhatAKillLeft)
{
    const fs::path f = dir / "f.gdfs";
    Bytes newFirst = Three;
    newFirst[15] = 0xA1;
    newFirst[16] = 0xA2;
    Bytes bothNew = newFirst;
    bothNew[230] = 0xA3;
    Bytes torn = Three;
    // Byte 15 is new and byte 16 old, as if the kill came midway through the first run.
    torn[15] = 0xA1; // the first run half written
    Bytes secondOnly = Three;
    secondOnly[230] = 0xA3;
    Bytes other = Three;
    other[230] = 0x7F;
    struct Case {
        const char* name;
        Bytes now;
        bool recoverable; // as the interrupted save could have left it
    };
    // The recoverable states are those that in-order writing of the runs could leave; the second
    // run written before the first, or a byte that is neither old nor new, means something else
    // changed the file.
    const Case cases[] = {
        {"nothing written yet", Three, true},         {"first run written", newFirst, true},
        {"first run half written", torn, true},       {"both written", bothNew, true},
        {"second before the first", secondOnly, false}, {"another program's byte", other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(f, c.now);
        const TRecoveryCopy left = leaveRunCopy(f, Three);
        const auto pending = PendingRecoveries(f.string());
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].runs.size(), 2u);
        EXPECT_EQ(pending[0].runs[1].offset, 230);
        // An empty string means the file holds only what the interrupted save could have left.
        const std::string changed = ChangedSinceCopy(pending[0]);
        EXPECT_EQ(changed.empty(), c.recoverable) << changed;
        if (c.recoverable) {
            RestoreRecovery(pending[0]);
            EXPECT_EQ(slurp(f), Three);
        } else {
            EXPECT_NE(changed.find("neither the old ones nor the new ones"), std::string::npos) << changed;
            RestoreRecovery(pending[0], true);
            EXPECT_EQ(slurp(f), Three); // --force puts the old runs back all the same
        }
        // Restoring, forced or not, takes the note away.
        EXPECT_TRUE(PendingRecoveries(f.string()).empty());
    }
}

TEST(RunNote, ReadsBackAndRefusesRunsThatDoNotFit)
{
    TRecoveryCopy r;
    r.file = "/x/f.gdfs";
    // Paths and sizes that the note's text must carry back.
    r.copy = "/x/.f.gdfs.tavilon-old-AAAAAA";
    r.size = 3;
    r.offset = 15;
    r.oldSize = r.newSize = 300;
    r.runs = {{15, 2}, {230, 1}};
    // One hash per run, as a valid note needs.
    r.newHashes = {1, 2};
    const auto back = ParseRecoveryInfo(RecoveryInfoText(r), "/x/.f.gdfs.tavilon-info-AAAAAA");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->runs.size(), 2u);
    EXPECT_EQ(back->runs[1].offset, 230);
    EXPECT_EQ(back->runs[1].length, 1);

    struct Bad {
        const char* name;
        std::vector<TRecoveryCopy::TRun> runs;
        int64_t size;
        std::size_t hashes;
    };
    // Each case breaks one rule a note must keep: runs ascending without overlap, within the old
    // size (299 + 2 passes 300), with lengths adding up to the copy's size, and one hash per run.
    const Bad bad[] = {
        {"overlapping", {{15, 2}, {16, 1}}, 3, 2},     {"descending", {{230, 1}, {15, 2}}, 3, 2},
        {"past the end", {{15, 2}, {299, 2}}, 4, 2},   {"not the copy's size", {{15, 2}, {230, 1}}, 4, 2},
        {"a hash missing", {{15, 2}, {230, 1}}, 3, 1},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        TRecoveryCopy x = r;
        x.runs = b.runs;
        x.size = b.size;
        x.newHashes.resize(b.hashes);
        EXPECT_FALSE(ParseRecoveryInfo(RecoveryInfoText(x), "/x/.f.gdfs.tavilon-info-AAAAAA"));
    }
    // A note without runs, as earlier saves wrote them, reads as before.
    TRecoveryCopy plain = r;
    // A note with no runs describes one block at `offset`, and its hash count is not tied to runs.
    plain.runs.clear();
    plain.newHashes = {7};
    const auto old = ParseRecoveryInfo(RecoveryInfoText(plain), "/x/.f.gdfs.tavilon-info-AAAAAA");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->runs.empty());
    EXPECT_EQ(old->offset, 15);
}

} // namespace
