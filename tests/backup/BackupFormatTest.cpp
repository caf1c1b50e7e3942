/*
 * Tests the backup reader and writer against hand-built, generated and damaged files. A file is a
 * 4-byte little-endian record count, then per record a 7-byte head (block, unit low byte, unit
 * high byte, signed 32-bit length) and its data. ReadBackup fills a TVariableTable, cutting stored
 * data to 8192 bytes, and reports progress through TReadProgress. WriteBackup writes chosen table
 * entries back and leaves out empty ones. Recorder captures the progress calls, and readVia runs
 * each read both from borrowed bytes and from a handed-over TBulkBytes. Damaged files must raise
 * BackupError with a matching message, and keep and report only the records before the damage.
 */
#include "BackupFormat.h"
#include "BackupGen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <numeric>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace backupgen {
// gtest finds this printer by argument-dependent lookup because it sits in the type's own
// namespace, so GeneratedDamage parameters print as their name alone.
void PrintTo(const MalformedName& m, std::ostream* os)
{
    *os << m.name;
}
} // namespace backupgen

using backupgen::putHead;
using backupgen::putInt32LE;
using backupgen::putRecord;
using Bytes = std::vector<uint8_t>;

namespace {

// One OnRecord call as it was received. The tests expect i to count from 1 and index to count from
// 0, so the first record is {1, 0, size}. The defaulted == lets whole vectors of calls be compared
// with EXPECT_EQ.
struct RecordCall {
    int32_t i, index, size;
    bool operator==(const RecordCall&) const = default;
};

// Remembers every notification, and what the table held when OnCount came.
struct Recorder {
    // Each n passed to OnCount, in arrival order; tests expect exactly one entry for a valid
    // header and none when the count is rejected.
    std::vector<int32_t> counts;
    std::vector<RecordCall> records;
    // Table length at the moment each OnCount arrived, which shows whether the table was sized
    // before the notification.
    std::vector<int32_t> tableLengthAtCount;
    // Both lambdas capture this Recorder and the table by reference, so both must outlive the
    // returned TReadProgress and the read that uses it.
    TReadProgress progress(const TVariableTable& table)
    {
        TReadProgress p;
        p.OnCount = [this, &table](int32_t n) {
            // Enforces the order rule: the count comes before any record, never after one.
            EXPECT_TRUE(records.empty()) << "OnCount after a record";
            counts.push_back(n);
            tableLengthAtCount.push_back(table.length());
        };
        p.OnRecord = [this](int32_t i, int32_t index, int32_t size) { records.push_back({i, index, size}); };
        return p;
    }
};

// Copies only the first Size bytes, so bytes held beyond Size never enter a comparison; a Size of
// 0 gives an empty vector.
Bytes dataOf(const TVariableRecord& r)
{
    Bytes out(static_cast<std::size_t>(r.Size));
    r.Data.copyTo(out.data(), out.size());
    return out;
}

// Deterministic filler bytes, first + 7i + i/251 kept to 8 bits; for example pattern(3, 1) is {1,
// 8, 15} and pattern(5, 1) is {1, 8, 15, 22, 29}.
Bytes pattern(std::size_t n, uint8_t first)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i * 7 + i / 251);
    return b;
}

// Only the 4-byte count, with no records; header(3) followed by three putRecord calls makes a
// complete file.
Bytes header(int32_t count)
{
    Bytes b;
    putInt32LE(b, count);
    return b;
}

// The two ways in: from borrowed bytes (copied), or handing the buffer over.
enum class Path { Borrowed, HandedOver };

// Borrowed reads the caller's vector directly. HandedOver copies it into a TBulkBytes and moves
// that in, so the reader owns the buffer. The caller's bytes are left unchanged, so both paths can
// read the same input in turn.
void readVia(Path path, const Bytes& bytes, TVariableTable& t, const TReadProgress& p = {})
{
    if (path == Path::Borrowed) {
        ReadBackup(bytes, t, p);
    } else {
        TBulkBytes buffer(bytes.begin(), bytes.end());
        ReadBackup(std::move(buffer), t, p);
    }
}

// Tests iterate over this so every check runs once per way in.
constexpr Path BothPaths[] = {Path::Borrowed, Path::HandedOver};

const char* nameOf(Path path)
{
    return path == Path::Borrowed ? "borrowed bytes" : "handed-over buffer";
}

// order lists table indices to write, in that sequence; repeats are allowed and each one is
// written again.
Bytes write(const TVariableTable& t, std::vector<int32_t> order)
{
    Bytes out;
    WriteBackup(t, order, out);
    return out;
}

// Big enough that the handed-over buffer is given back while it is read
// (heads are most of the first file) or kept by the table (data is most of
// the second): either way every record reads as from borrowed bytes, after
// the reader has returned.
TEST(ReadBackup, LargeFilesReadTheSameWhicheverWayTheBufferGoes)
{
    struct Case {
        const char* name;
        int32_t count;
        std::size_t size;
    };
    // The first case makes each record 8 bytes, 7 of them head. The second makes each record a
    // full 8192 bytes of data. Block is i >> 16 and unit is the low 16 bits of i, so every
    // record's block and unit are distinct.
    for (const Case& c : {Case{"a million one-byte variables", 1000000, 1}, Case{"600 full variables", 600, 8192}}) {
        SCOPED_TRACE(c.name);
        Bytes f = header(c.count);
        for (int32_t i = 0; i < c.count; ++i)
            putRecord(f, static_cast<uint8_t>(i >> 16), static_cast<uint16_t>(i), pattern(c.size, static_cast<uint8_t>(i)));
        TVariableTable borrowed, handed;
        readVia(Path::Borrowed, f, borrowed);
        readVia(Path::HandedOver, f, handed);
        ASSERT_EQ(handed.length(), c.count);
        Bytes a(c.size), b(c.size);
        for (int32_t i = 0; i < c.count; ++i) {
            const TVariableRecord& x = borrowed[i];
            const TVariableRecord& y = handed[i];
            ASSERT_EQ(y.Block, x.Block) << i;
            // Rebuilds each 16-bit unit from its two stored bytes so the two reads are compared as
            // whole units.
            ASSERT_EQ(y.UnitHi << 8 | y.UnitLo, x.UnitHi << 8 | x.UnitLo) << i;
            ASSERT_EQ(y.Size, static_cast<int32_t>(c.size)) << i;
            x.Data.copyTo(a.data(), c.size);
            y.Data.copyTo(b.data(), c.size);
            ASSERT_EQ(b, a) << i;
            // Checking against pattern as well as the borrowed read catches both paths going wrong
            // in the same way.
            ASSERT_EQ(b, pattern(c.size, static_cast<uint8_t>(i))) << i;
        }
    }
}

TEST(ReadBackup, FileOfCountZeroGivesOneOnCountAndNoRecords)
{
    TVariableTable t;
    Recorder rec;
    // A count of zero with nothing after it is a complete file: OnCount still fires, once, with 0.
    ReadBackup(Bytes{0, 0, 0, 0}, t, rec.progress(t));
    EXPECT_EQ(t.length(), 0);
    EXPECT_EQ(rec.counts, std::vector<int32_t>{0});
    EXPECT_TRUE(rec.records.empty());
}

TEST(ReadBackup, UnitLowByteComesFirstInTheFile)
{
    Bytes f = header(2);
    // A head written out by hand: block 0x12, then unit low byte 0x3C, then high byte 0x0A, so
    // putRecord's byte order is not simply taken on trust.
    f.insert(f.end(), {0x12, 0x3C, 0x0A});
    putInt32LE(f, 2);
    f.insert(f.end(), {0xAA, 0xBB});
    // Bytes at or above 0x80 are unsigned values, not negative ones.
    putRecord(f, 0xFF, 0x80FE, {0x01});

    TVariableTable t;
    ReadBackup(f, t);
    ASSERT_EQ(t.length(), 2);
    EXPECT_EQ(t[0].Block, 0x12);
    EXPECT_EQ(t[0].UnitLo, 0x3C);
    EXPECT_EQ(t[0].UnitHi, 0x0A);
    // 0x0A * 256 + 0x3C = 0x0A3C, the unit as written.
    EXPECT_EQ(t[0].UnitHi * 256 + t[0].UnitLo, 0x0A3C);
    EXPECT_EQ(dataOf(t[0]), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(t[1].Block, 0xFF);
    EXPECT_EQ(t[1].UnitLo, 0xFE);
    EXPECT_EQ(t[1].UnitHi, 0x80);
}

TEST(ReadBackup, OverLongRecordIsCutTo8192AndSkippedByItsFullLength)
{
    const Bytes longData = pattern(10000, 3);
    Bytes f = header(4);
    // The length field says 10000. The table keeps 8192 bytes, but the reader must step over 7 +
    // 10000 bytes to find record 2.
    putRecord(f, 1, 0x0101, longData);
    putRecord(f, 2, 0x0202, {0x55, 0x66, 0x77}); // starts 10007 bytes after record 1
    putRecord(f, 3, 0x0303, pattern(8192, 9));   // exactly full: kept whole
    putRecord(f, 4, 0x0404, pattern(8193, 11));  // one over: cut

    TVariableTable t;
    Recorder rec;
    ReadBackup(f, t, rec.progress(t));
    ASSERT_EQ(t.length(), 4);
    EXPECT_EQ(t[0].Size, 8192);
    EXPECT_EQ(dataOf(t[0]), Bytes(longData.begin(), longData.begin() + 8192));
    EXPECT_EQ(t[1].Block, 2);
    EXPECT_EQ(t[1].UnitLo, 2);
    EXPECT_EQ(dataOf(t[1]), (Bytes{0x55, 0x66, 0x77}));
    EXPECT_EQ(dataOf(t[2]), pattern(8192, 9));
    EXPECT_EQ(t[3].Size, 8192);
    const Bytes oneOver = pattern(8193, 11);
    EXPECT_EQ(dataOf(t[3]), Bytes(oneOver.begin(), oneOver.begin() + 8192));
    // OnRecord reports the stored size after the cut, 8192, not the 10000 or 8193 given in the
    // file.
    EXPECT_EQ(rec.records, (std::vector<RecordCall>{{1, 0, 8192}, {2, 1, 3}, {3, 2, 8192}, {4, 3, 8192}}));
}

TEST(ReadBackup, RecordOfLengthZeroTakesSevenBytes)
{
    Bytes f = header(3);
    // An empty record is its 7-byte head alone, so the next head must be read right after it.
    putRecord(f, 7, 0x0102, {});
    putRecord(f, 8, 0x0304, {0x42});
    putRecord(f, 9, 0x0506, {});

    TVariableTable t;
    Recorder rec;
    ReadBackup(f, t, rec.progress(t));
    ASSERT_EQ(t.length(), 3);
    EXPECT_EQ(t[0].Size, 0);
    EXPECT_EQ(t[0].Block, 7);
    EXPECT_EQ(t[1].Block, 8);
    EXPECT_EQ(t[1].UnitHi, 3);
    EXPECT_EQ(dataOf(t[1]), Bytes{0x42});
    EXPECT_EQ(t[2].Block, 9);
    EXPECT_EQ(t[2].Size, 0);
    EXPECT_EQ(rec.records, (std::vector<RecordCall>{{1, 0, 0}, {2, 1, 1}, {3, 2, 0}}));
}

TEST(ReadBackup, BytesAfterTheLastRecordAreIgnored)
{
    Bytes f = header(1);
    putRecord(f, 5, 0x0607, {1, 2, 3});
    // Looks like a further record, but the header says there is only one.
    putRecord(f, 9, 0x0909, {4, 5});
    // A lone stray byte after the extra record; the file must still read without an error.
    f.push_back(0xFF);

    TVariableTable t;
    Recorder rec;
    ReadBackup(f, t, rec.progress(t));
    ASSERT_EQ(t.length(), 1);
    EXPECT_EQ(dataOf(t[0]), (Bytes{1, 2, 3}));
    EXPECT_EQ(rec.records.size(), 1u);
}

TEST(ReadBackup, NotifiesCountOnceAfterSizingThenEachRecordInFileOrder)
{
    Bytes f = header(5);
    // Record k gets 3k bytes, so the sizes are 0, 3, 6, 9 and 12, including an empty first record.
    for (uint8_t k = 0; k < 5; ++k)
        putRecord(f, k, k, pattern(k * 3u, k));

    TVariableTable t;
    Recorder rec;
    ReadBackup(f, t, rec.progress(t));
    EXPECT_EQ(rec.counts, std::vector<int32_t>{5});
    // Length 5 at OnCount shows the table was sized before the count was announced.
    EXPECT_EQ(rec.tableLengthAtCount, std::vector<int32_t>{5});
    EXPECT_EQ(rec.records,
              (std::vector<RecordCall>{{1, 0, 0}, {2, 1, 3}, {3, 2, 6}, {4, 3, 9}, {5, 4, 12}}));
}

TEST(ReadBackup, RecordIsFilledBeforeItIsReported)
{
    Bytes f = header(2);
    putRecord(f, 0x21, 0x2223, {1, 2});
    putRecord(f, 0x31, 0x3233, {3, 4, 5});
    TVariableTable t;
    std::vector<std::string> seen;
    TReadProgress p;
    // Reads the entry at index inside the callback, which only works if the record is stored
    // before OnRecord is called.
    p.OnRecord = [&](int32_t, int32_t index, int32_t size) {
        const auto& r = t[index];
        seen.push_back(std::to_string(r.Block) + "/" + std::to_string(r.UnitHi) + "/" + std::to_string(r.UnitLo) +
                       "/" + std::to_string(size) + "/" + std::to_string(r.Data[size - 1]));
    };
    ReadBackup(f, t, p);
    // Unit 0x2223 splits into UnitHi 0x22 (34) and UnitLo 0x23 (35). The last number is the final
    // data byte: 2 in the first record, 5 in the second.
    EXPECT_EQ(seen, (std::vector<std::string>{"33/34/35/2/2", "49/50/51/3/5"}));
}

TEST(ReadBackup, GeneratedFilesReadAsGenerated)
{
    backupgen::Options o;
    o.count = 300;
    o.minSize = 0;
    o.maxSize = 600;
    o.duplicates = 20;
    o.overlong = 5;
    o.variant = 99;
    const auto gen = backupgen::generate(o);

    for (Path path : BothPaths) {
        SCOPED_TRACE(nameOf(path));
        TVariableTable t;
        readVia(path, gen.bytes, t);
        ASSERT_EQ(t.length(), o.count);
        for (int32_t i = 0; i < o.count; ++i) {
            const auto& g = gen.records[static_cast<std::size_t>(i)];
            const auto& r = t[i];
            ASSERT_EQ(r.Block, g.block) << i;
            ASSERT_EQ(r.UnitHi * 256 + r.UnitLo, g.unit) << i;
            // MaxVariableData caps each size, and overlong = 5 ensures some records reach the cap.
            ASSERT_EQ(r.Size, std::min(g.length, MaxVariableData)) << i;
            const Bytes data = dataOf(r);
            // A record's data starts 7 bytes past its offset, right after the head.
            ASSERT_TRUE(std::equal(data.begin(), data.end(), gen.bytes.begin() + static_cast<long>(g.offset + 7)))
                << i;
        }
    }
}

// Records read from a handed-over buffer lie next to each other's heads in
// it: writing one, even past its end, must never reach another, and a copy
// must outlive the table.
TEST(ReadBackup, HandedOverRecordsStayApartWhenWrittenAndGrown)
{
    Bytes f = header(2);
    putRecord(f, 1, 0x0101, Bytes{1, 2, 3, 4});
    putRecord(f, 2, 0x0202, Bytes{5, 6, 7, 8});
    TVariableTable t;
    readVia(Path::HandedOver, f, t);
    ASSERT_EQ(t.length(), 2);

    // Index 4 and index 100 lie past Size 4; they must land in this record's own storage and not
    // in the next head.
    t[0].Data[0] = 0x99;
    t[0].Data[4] = 0xEE;
    t[0].Data[100] = 0x11;
    EXPECT_EQ(t[1].Block, 2);
    EXPECT_EQ(dataOf(t[1]), (Bytes{5, 6, 7, 8}));
    const TVariableRecord& r = t[0];
    EXPECT_EQ(r.Data[0], 0x99);
    EXPECT_EQ(r.Data[3], 4);
    EXPECT_EQ(r.Data[4], 0xEE);
    // Positions past Size that were never written read as zero, up to 8191.
    for (std::size_t i : {5u, 6u, 10u, 99u, 101u, 8191u})
        EXPECT_EQ(r.Data[i], 0) << i;
    EXPECT_EQ(r.Data[100], 0x11);

    // The copy is taken before clear and must keep its bytes after the table's storage is
    // released.
    TVariableRecord copy = t[1];
    t.clear();
    EXPECT_EQ(dataOf(copy), (Bytes{5, 6, 7, 8}));
}

TEST(WriteBackup, EmptyOrderOrOnlyEmptyRecordsGiveFourZeroBytes)
{
    TVariableTable t;
    EXPECT_EQ(write(t, {}), (Bytes{0, 0, 0, 0}));
    // setLength gives default records of Size 0, and such records are written as nothing.
    t.setLength(3);
    t[1].Block = 5;
    t[1].Data[0] = 9; // bytes past Size 0 are never written
    EXPECT_EQ(write(t, {}), (Bytes{0, 0, 0, 0}));
    // With repeated indices and every record empty, the count written is still zero.
    EXPECT_EQ(write(t, {0, 1, 2, 1}), (Bytes{0, 0, 0, 0}));
}

TEST(WriteBackup, WritesInOrderLeavesOutEmptyRecordsAndCountsOnlyWhatFollows)
{
    TVariableTable t;
    t.setLength(4);
    // Fields in order are Block, UnitHi, UnitLo, Size, Data. Block 0x134 is written as its low
    // byte 0x34, which shows up in the expected bytes below.
    t[0] = {0x134, 0x0A, 0x3C, 0, {}}; // only the low 8 bits of Block are written
    t[0].Data[0] = 0xC1;
    t[0].Data[1] = 0xC2;
    t[0].Size = 2;
    t[1].Block = 0x77; // size 0: left out
    t[2].Block = 0x02;
    t[2].UnitHi = 0x01;
    t[2].UnitLo = 0xFF;
    t[2].Data.assign(pattern(5, 1).data(), 5);
    t[2].Size = 3; // bytes 3 and 4 must not be written
    t[3].Block = 3;

    const Bytes five = pattern(5, 1);
    // The order {2, 1, 0, 3, 2} names five entries, but 1 and 3 are empty and dropped, so the
    // count is 3.
    Bytes expected = header(3);
    // Record 2's head: block 2, unit low byte 0xFF, high byte 0x01, length 3, written before
    // record 0 because the order puts it first.
    expected.insert(expected.end(), {0x02, 0xFF, 0x01, 3, 0, 0, 0});
    expected.insert(expected.end(), five.begin(), five.begin() + 3);
    expected.insert(expected.end(), {0x34, 0x3C, 0x0A, 2, 0, 0, 0, 0xC1, 0xC2});
    expected.insert(expected.end(), {0x02, 0xFF, 0x01, 3, 0, 0, 0});
    expected.insert(expected.end(), five.begin(), five.begin() + 3);
    EXPECT_EQ(write(t, {2, 1, 0, 3, 2}), expected);
}

TEST(WriteBackup, FullSizeRecordIsWrittenWhole)
{
    TVariableTable t;
    t.setLength(1);
    const Bytes data = pattern(MaxVariableData, 4);
    t[0].Data.assign(data.data(), data.size());
    t[0].Size = MaxVariableData;
    const Bytes out = write(t, {0});
    // 4 count bytes, 7 head bytes and 8192 data bytes, with nothing cut.
    ASSERT_EQ(out.size(), 4u + 7u + 8192u);
    // Bytes 7 to 10 are the length field, the last four of the head. 8192 is 0x2000, stored low
    // byte first as {0x00, 0x20, 0, 0}.
    EXPECT_EQ((Bytes(out.begin() + 7, out.begin() + 11)), (Bytes{0x00, 0x20, 0, 0}));
    EXPECT_EQ(Bytes(out.begin() + 11, out.end()), data);
}

TEST(WriteBackup, IndexOutsideTheTableIsARangeError)
{
    TVariableTable t;
    t.setLength(2);
    // 2 is one past the last valid index and -1 is below the first; each must throw RangeError.
    for (int32_t bad : {2, -1}) {
        Bytes out;
        try {
            WriteBackup(t, std::vector<int32_t>{0, bad}, out);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const RangeError& e) {
            EXPECT_STREQ(e.what(), "Range check error");
        }
    }
}

TEST(RoundTrip, ReadingAndWritingEveryRecordReproducesTheFile)
{
    for (uint64_t variant : {1u, 2u, 3u}) {
        backupgen::Options o;
        o.count = 400;
        // A minimum size of 1 means no record is empty and so dropped, and a maximum of
        // MaxVariableData means none is cut. Under those limits, writing every record in order
        // must give back the same bytes.
        o.minSize = 1;
        o.maxSize = MaxVariableData;
        o.duplicates = 30;
        o.data = backupgen::DataKind::Mixed;
        o.variant = variant;
        const Bytes file = backupgen::generate(o).bytes;

        TVariableTable t;
        ReadBackup(file, t);
        std::vector<int32_t> order(static_cast<std::size_t>(t.length()));
        // Fills the order with 0, 1, ... n-1, the file's own sequence.
        std::iota(order.begin(), order.end(), 0);
        EXPECT_TRUE(write(t, order) == file) << "variant " << variant;
    }
}

TEST(RoundTrip, OverLongAndEmptyRecordsComeBackCutAndLeftOut)
{
    const Bytes longData = pattern(9000, 2);
    Bytes f = header(3);
    putRecord(f, 1, 0x0001, longData);
    putRecord(f, 2, 0x0002, {});
    putRecord(f, 3, 0x0003, {7});
    TVariableTable t;
    ReadBackup(f, t);

    // The count drops from 3 to 2 because the empty record is left out; the long record comes back
    // as its first 8192 bytes.
    Bytes expected = header(2);
    putRecord(expected, 1, 0x0001, Bytes(longData.begin(), longData.begin() + 8192));
    putRecord(expected, 3, 0x0003, {7});
    EXPECT_EQ(write(t, {0, 1, 2}), expected);
}

// Damaged files: each keeps the records before the damage, reported, and
// stops with a message naming what is wrong.
struct BadFile {
    const char* name;
    Bytes bytes;
    const char* message; // regular expression over the whole message
    int32_t kept;        // records left in the table and reported
    bool counted;        // whether OnCount came before the error
};

// Record k (from 1) has block k, unit k*257 and k bytes of value k.
Bytes goodRecords(int32_t claimed, int32_t present)
{
    // The header claims `claimed` records but only `present` follow, so the two can differ. Record
    // k takes 7 + k bytes.
    Bytes f = header(claimed);
    for (int32_t k = 1; k <= present; ++k)
        putRecord(f, static_cast<uint8_t>(k), static_cast<uint16_t>(k * 257),
                  Bytes(static_cast<std::size_t>(k), static_cast<uint8_t>(k)));
    return f;
}

// Takes the left side by value and appends to it, so chains such as goodRecords(...) + head(...) +
// Bytes(...) build a file piece by piece.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A head with no data after it, so the length field can claim more or less than actually follows.
Bytes head(uint8_t block, uint16_t unit, int32_t length)
{
    Bytes b;
    putHead(b, block, unit, length);
    return b;
}

// goodRecords(n, 2) is 4 + 8 + 9 = 21 bytes, so a third record starts at 0x15.
std::vector<BadFile> badFiles()
{
    // Offsets add up as follows: goodRecords(n, 1) ends at 4 + 8 = 0xC. "Needs" is 7 plus the
    // claimed length, so 10 gives 17 and INT32_MAX gives 2147483654, beyond int32. "Left" counts
    // the head bytes too: 7 + 5 = 12 and 7 + 9000 = 9007. Negative counts fail before OnCount, so
    // counted is false. "1 record was read" switches to the singular.
    return {
        {"empty file", {}, R"(The file is too short to be a GDFS backup \(0 bytes; the header alone takes 4\))", 0, false},
        {"three bytes", {1, 0, 0}, R"(The file is too short to be a GDFS backup \(3 bytes.*\))", 0, false},
        {"count -1", goodRecords(-1, 2), "Range check error", 0, false},
        {"lowest count", goodRecords(INT32_MIN, 0), "Range check error", 0, false},
        {"count beyond the records present", goodRecords(5, 2),
         "record 2 at offset 0x15 is missing: the file ends there; 2 of 5 records were read", 2, true},
        {"huge count on a bare header", header(INT32_MAX),
         "record 0 at offset 0x4 is missing: the file ends there; 0 of 2147483647 records were read", 0, true},
        {"huge count over real records", goodRecords(0x40000000, 2),
         "record 2 at offset 0x15 is missing: the file ends there; 2 of 1073741824 records were read", 2, true},
        {"count beyond, with stray bytes", goodRecords(3, 2) + Bytes{1, 2, 3},
         R"(record 2 at offset 0x15 runs past the end of the file \(needs 7 bytes, 3 left\); )"
         "2 of 3 records were read", 2, true},
        {"head cut", goodRecords(3, 2) + Bytes{9, 9, 9, 9},
         R"(record 2 at offset 0x15 runs past the end of the file \(needs 7 bytes, 4 left\); )"
         "2 of 3 records were read", 2, true},
        {"head cut in the first record", goodRecords(1, 0) + Bytes{1},
         R"(record 0 at offset 0x4 runs past the end of the file \(needs 7 bytes, 1 left\); )"
         "0 of 1 record was read", 0, true},
        {"data cut", goodRecords(3, 2) + head(3, 3, 10) + Bytes(5, 3),
         R"(record 2 at offset 0x15 runs past the end of the file \(needs 17 bytes, 12 left\); )"
         "2 of 3 records were read", 2, true},
        {"data of an over-long record cut", goodRecords(3, 1) + head(2, 2, 10000) + Bytes(9000, 2),
         R"(record 1 at offset 0xC runs past the end of the file \(needs 10007 bytes, 9007 left\); )"
         "1 of 3 records were read", 1, true},
        {"length past the end by far", goodRecords(2, 1) + head(2, 2, INT32_MAX) + Bytes(100, 2),
         R"(record 1 at offset 0xC runs past the end of the file \(needs 2147483654 bytes, 107 left\); )"
         "1 of 2 records were read", 1,
         true},
        {"negative length", goodRecords(3, 2) + head(3, 3, -1) + Bytes(40, 3),
         R"(record 2 at offset 0x15 has a negative data length \(-1\); 2 of 3 records were read)", 2, true},
        {"lowest length in the first record", goodRecords(2, 0) + head(1, 1, INT32_MIN) + Bytes(40, 1),
         R"(record 0 at offset 0x4 has a negative data length \(-2147483648\); 0 of 2 records were read)", 0, true},
    };
}

// Keeps the test names short in listings.
void PrintTo(const BadFile& c, std::ostream* os)
{
    *os << c.name;
}

class MalformedFile : public testing::TestWithParam<BadFile> {};

TEST_P(MalformedFile, KeepsTheRecordsBeforeTheDamageAndSaysWhatIsWrong)
{
    const BadFile& c = GetParam();
    for (Path path : BothPaths) {
        SCOPED_TRACE(nameOf(path));
        TVariableTable t;
        Recorder rec;
        std::string message;
        try {
            readVia(path, c.bytes, t, rec.progress(t));
            ADD_FAILURE() << "read without an error";
            // Skips the remaining checks for this path, since no message or partial state exists
            // to test.
            continue;
        } catch (const BackupError& e) {
            message = e.what();
        }
        EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << message;
        EXPECT_NE(message.back(), '.') << "the error box adds the full stop";

        // OnCount fires once only when the count itself was accepted.
        EXPECT_EQ(rec.counts.size(), c.counted ? 1u : 0u);
        ASSERT_EQ(t.length(), c.kept);
        std::vector<RecordCall> expectedCalls;
        for (int32_t k = 1; k <= c.kept; ++k) {
            // Record k must be reported as {k, k - 1, k}: its 1-based number, its table index and
            // its k data bytes from goodRecords.
            expectedCalls.push_back({k, k - 1, k});
            const auto& r = t[k - 1];
            EXPECT_EQ(r.Block, k);
            EXPECT_EQ(r.UnitHi, k);
            EXPECT_EQ(r.UnitLo, k);
            EXPECT_EQ(dataOf(r), Bytes(static_cast<std::size_t>(k), static_cast<uint8_t>(k)));
        }
        EXPECT_EQ(rec.records, expectedCalls);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedFile, testing::ValuesIn(badFiles()),
                         [](const testing::TestParamInfo<BadFile>& info) {
                             // gtest parameter names may hold only letters, digits and
                             // underscores, so every other character becomes '_'; "count -1"
                             // becomes "count__1".
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// The generator's damaged files are what it says they are, so anyone making
// test data with it gets the failure they asked for.
class GeneratedDamage : public testing::TestWithParam<backupgen::MalformedName> {};

TEST_P(GeneratedDamage, FailsAfterTheRecordsTheGeneratorCallsReadable)
{
    for (uint64_t variant = 1; variant <= 20; ++variant) {
        // The damage is placed at record 0, 1 or 3 of 6, over 20 variants, including one over-long
        // record.
        for (int32_t damaged : {0, 1, 3}) {
            backupgen::Options o;
            o.count = 6;
            o.minSize = 0;
            o.maxSize = 30;
            o.overlong = 1;
            o.malformed = GetParam().kind;
            o.damaged = damaged;
            o.variant = variant;
            const auto gen = backupgen::generate(o);
            SCOPED_TRACE("variant " + std::to_string(variant) + ", damaged " + std::to_string(damaged));

            TVariableTable t;
            int32_t calls = 0;
            TReadProgress p;
            p.OnRecord = [&](int32_t, int32_t, int32_t) { ++calls; };
            EXPECT_THROW(ReadBackup(gen.bytes, t, p), BackupError);
            // The table length and the number of OnRecord calls must both equal what the generator
            // says is readable before the damage.
            EXPECT_EQ(t.length(), gen.readableRecords);
            EXPECT_EQ(calls, gen.readableRecords);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedDamage, testing::ValuesIn(backupgen::MalformedNames),
                         [](const testing::TestParamInfo<backupgen::MalformedName>& info) {
                             std::string name = info.param.name;
                             // Hyphens in the generator's names become underscores so the names
                             // are valid test names.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
