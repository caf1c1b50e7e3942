/*
 * These tests check how TWorkingCopy turns a backup's bytes into rows and back again. Load keeps
 * every record in its table but lists only the first record of each block-and-unit key as a row,
 * in file order. It records duplicates, overlong records, offsets, trailing bytes and any damage
 * as facts rather than throwing. Add, Store and Remove change the rows, and Save writes back only
 * the listed rows with data. backupgen builds the input bytes from Rec lists, so the expected
 * output of each save is built the same way.
 */
#include "WorkingCopy.h"

#include "BackupGen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

using backupgen::backupBytes;
using backupgen::Rec;

TWorkingCopy loaded(const Bytes& bytes)
{
    TWorkingCopy wc;
    wc.Load(bytes);
    return wc;
}

// The 16-bit unit is split into high and low bytes: 0x0205 gives 0x02 and 0x05.
TVariableKey key(uint8_t block, uint16_t unit)
{
    return MakeKey(block, unit >> 8, unit & 0xFF);
}

// Rows (01,10), (01,20), (02,05) as (unit high, unit low).
const std::vector<Rec> Units = {
    {0x07, 0x0110, {0xA1}},
    {0x07, 0x0120, {0xB1, 0xB2}},
    {0x07, 0x0205, {0xC1, 0xC2, 0xC3}},
};

} // namespace

TEST(WorkingCopy, ListsTheFirstRecordOfEachBlockAndUnitInFileOrder)
{
    const std::vector<Rec> recs = {
        {0x01, 0x0A01, {1}}, {0x02, 0x0A01, {2}}, {0x01, 0x0A01, {3}}, {0x03, 0x0001, {4}}, {0x02, 0x0A01, {5}},
    };
    const TWorkingCopy wc = loaded(backupBytes(recs));
    EXPECT_TRUE(wc.LoadError().empty());
    EXPECT_EQ(wc.Table().length(), 5);
    // Records 2 and 4 repeat the keys of records 0 and 1, so they are dropped. The remaining rows
    // keep file order, with no sorting by key.
    EXPECT_EQ(wc.Order(), (std::vector<int32_t>{0, 1, 3}));
    EXPECT_EQ(wc.DroppedRecords(), (std::vector<int32_t>{2, 4}));
    EXPECT_EQ(wc.DuplicateOf(2), 0);
    EXPECT_EQ(wc.DuplicateOf(4), 1);
    EXPECT_EQ(wc.DuplicateOf(3), -1);
    EXPECT_EQ(wc.RowOf(key(0x03, 0x0001)), 2);
    EXPECT_EQ(wc.RowOf(key(0x03, 0x0002)), -1);
    // A dropped record has no row, and RowOfRecord maps a record index to its row: record 3 is row
    // 2.
    EXPECT_EQ(wc.RowOfRecord(2), -1);
    EXPECT_EQ(wc.RowOfRecord(3), 2);
    // The first record's bytes are the listed ones and the only ones saved.
    EXPECT_EQ(wc.Save(), backupBytes({recs[0], recs[1], recs[3]}));
}

TEST(WorkingCopy, RecordOffsetsAndStoredLengthsAreThoseOfTheFile)
{
    const std::vector<Rec> recs = {{0x01, 0x0001, Bytes(3, 1)}, {0x02, 0x0002, Bytes(10000, 2)}, {0x03, 0x0003, {}}};
    const TWorkingCopy wc = loaded(backupBytes(recs));
    EXPECT_EQ(wc.RecordOffset(0), 4u);
    // Offsets show 4 bytes before the first record and 7 bytes ahead of each record's data: record
    // 1 starts at 4 + 7 + 3 = 14, and record 2 at 14 + 7 + 10000 = 10021.
    EXPECT_EQ(wc.RecordOffset(1), 4u + 7 + 3);
    EXPECT_EQ(wc.RecordOffset(2), 4u + 7 + 3 + 7 + 10000);
    EXPECT_EQ(wc.StoredLength(1), 10000);
    // StoredLength keeps the 10000 bytes found in the file, while Size is capped at
    // MaxVariableData, which marks record 1 as overlong.
    EXPECT_EQ(wc.RowRecord(1).Size, MaxVariableData);
    EXPECT_EQ(wc.StoredLength(2), 0);
    EXPECT_EQ(wc.OverlongRecords(), (std::vector<int32_t>{1}));
    EXPECT_EQ(wc.EndOfRecords(), wc.FileSize());
}

TEST(WorkingCopy, BytesAfterTheLastRecordAreSeenButNotKept)
{
    Bytes bytes = backupBytes(Units);
    const std::size_t end = bytes.size();
    bytes.insert(bytes.end(), {0xDE, 0xAD});
    const TWorkingCopy wc = loaded(bytes);
    EXPECT_TRUE(wc.LoadError().empty());
    // The two appended bytes are counted by FileSize but not by EndOfRecords, and Save drops them.
    EXPECT_EQ(wc.EndOfRecords(), end);
    EXPECT_EQ(wc.FileSize(), end + 2);
    EXPECT_EQ(wc.Save(), backupBytes(Units));
}

TEST(WorkingCopy, DamagedFileKeepsTheRowsBeforeTheDamageAndTheReadersMessage)
{
    Bytes bytes = backupBytes(Units);
    bytes.resize(bytes.size() - 2); // into the last record's data
    const TWorkingCopy wc = loaded(bytes);
    // The offset is 4 + (7 + 1) + (7 + 2) = 21 = 0x15. The last record needs 7 + 3 = 10 bytes, but
    // cutting 2 leaves 8.
    EXPECT_EQ(wc.LoadError(),
              "record 2 at offset 0x15 runs past the end of the file (needs 10 bytes, 8 left); 2 of 3 records were read");
    EXPECT_EQ(wc.Order(), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(wc.Save(), backupBytes({Units[0], Units[1]}));
}

TEST(WorkingCopy, NegativeCountAndShortFileGiveNoRows)
{
    for (const Bytes& bytes : {Bytes{0xFF, 0xFF, 0xFF, 0xFF}, Bytes{0x01, 0x00}}) {
        const TWorkingCopy wc = loaded(bytes);
        EXPECT_FALSE(wc.LoadError().empty());
        EXPECT_EQ(wc.Rows(), 0);
        // With no rows, Save still writes a 4-byte start of all zeros.
        EXPECT_EQ(wc.Save(), Bytes(4, 0));
    }
}

struct AddCase {
    const char* name;
    uint8_t block;
    uint16_t unit;
    // The other fields give the key to add and the row it is expected to land on.
    int32_t position; // -1: already listed
};

void PrintTo(const AddCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkingCopyAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(WorkingCopyAdd, LandsWhereTheBytewiseRuleSays)
{
    const AddCase& c = GetParam();
    TWorkingCopy wc = loaded(backupBytes(Units));
    const int32_t before = wc.Table().length();
    const int32_t row = wc.Add(c.block, c.unit >> 8, c.unit & 0xFF);
    // A record is reserved either way.
    EXPECT_EQ(wc.Table().length(), before + 1);
    EXPECT_EQ(row, c.position);
    if (c.position < 0) {
        EXPECT_EQ(wc.Rows(), 3);
        return;
    }
    ASSERT_EQ(wc.Rows(), 4);
    EXPECT_EQ(KeyOf(wc.RowRecord(row)), key(c.block, c.unit));
    // The new row points at the record just reserved, whose index is the old table length.
    EXPECT_EQ(wc.Order()[static_cast<std::size_t>(row)], before);
    EXPECT_EQ(wc.RowRecord(row).Size, 0);
    // Empty until bytes are stored: a save leaves it out.
    EXPECT_EQ(wc.Save(), backupBytes(Units));
}

// Against rows (01,10), (01,20), (02,05), each case lands before the first row whose unit high and
// low bytes are both at least the new ones, or at the end if there is none. The block is never
// compared: for (01,15), row 0 fails on 10 < 15, row 1 passes, so it lands at 1.
INSTANTIATE_TEST_SUITE_P(Cases, WorkingCopyAdd,
                         ::testing::Values(AddCase{"BeforeTheFirstWithBothBytesAtLeast", 0x01, 0x0115, 1},
                                           AddCase{"LowByteLargerThanAllLaterGoesLast", 0x01, 0x0130, 3},
                                           AddCase{"SmallestGoesFirst", 0x00, 0x0000, 0},
                                           AddCase{"EqualUnitOtherBlockGoesBeforeIt", 0x09, 0x0120, 1},
                                           AddCase{"HighByteLargerThanAllGoesLast", 0x07, 0x0300, 3},
                                           AddCase{"AlreadyListed", 0x07, 0x0120, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorkingCopy, StoreThenSaveWritesTheNewBytesAtTheRowsPlace)
{
    TWorkingCopy wc = loaded(backupBytes(Units));
    const int32_t row = wc.Add(0x12, 0x01, 0x15);
    const Bytes abc = {0xAA, 0xBB, 0xCC};
    wc.Store(row, abc);
    wc.Store(0, Bytes{0x55, 0x66});
    // Store on row 0 keeps its key and replaces its bytes. The stored new row is written in its
    // row's place, between the first and second original records.
    EXPECT_EQ(wc.Save(), backupBytes({{0x07, 0x0110, {0x55, 0x66}}, {0x12, 0x0115, abc}, Units[1], Units[2]}));
}

TEST(WorkingCopy, StoreCutsAtTheLimitAndAnEmptyStoreLeavesTheVariableOut)
{
    TWorkingCopy wc = loaded(backupBytes(Units));
    wc.Store(0, Bytes(MaxVariableData + 5, 0x42));
    EXPECT_EQ(wc.RowRecord(0).Size, MaxVariableData);
    wc.Store(1, {});
    // Row 1, stored empty, is left out, just as an added row that was never stored is.
    EXPECT_EQ(wc.Save(), backupBytes({{0x07, 0x0110, Bytes(MaxVariableData, 0x42)}, Units[2]}));
}

TEST(WorkingCopy, RemoveLeavesTheVariableOutAndFreesItsBlockAndUnit)
{
    TWorkingCopy wc = loaded(backupBytes(Units));
    wc.Remove(1);
    EXPECT_EQ(wc.Save(), backupBytes({Units[0], Units[2]}));
    EXPECT_FALSE(wc.IsListed(key(0x07, 0x0120)));
    // Later rows shift up by one after a remove.
    EXPECT_EQ(wc.RowOf(key(0x07, 0x0205)), 1);
    // Back at the end: (02,05) has the smaller low byte.
    EXPECT_EQ(wc.Add(0x07, 0x01, 0x20), 2);
}

// A save gives the file back exactly when nothing is dropped, empty, cut or
// trailing: the facts the load records are the whole story.
TEST(WorkingCopy, SaveReproducesTheFileExactlyWhenItsFactsSayNothingChanges)
{
    int same = 0, changed = 0;
    // count = variant % 7 runs from 0 to 6 records. Every third variant allows empty records, and
    // duplicates and overlong records need at least two records. Every sixth variant gets one
    // trailing byte.
    for (uint64_t variant = 1; variant <= 60; ++variant) {
        backupgen::Options o;
        o.count = static_cast<int32_t>(variant % 7);
        o.minSize = variant % 3 == 0 ? 0 : 1;
        o.maxSize = 20;
        o.duplicates = o.count > 1 && variant % 4 == 0 ? 1 : 0;
        o.overlong = o.count > 1 && variant % 5 == 0 ? 1 : 0;
        o.variant = variant;
        Bytes bytes = backupgen::generate(o).bytes;
        if (variant % 6 == 0)
            bytes.push_back(0x00);
        const TWorkingCopy wc = loaded(bytes);
        ASSERT_TRUE(wc.LoadError().empty());
        bool anyEmpty = false;
        for (int32_t r : wc.Order())
            anyEmpty = anyEmpty || wc.Table()[r].Size == 0;
        // These are exactly the four things a save changes: dropped duplicates, empty rows, cut
        // overlong data and trailing bytes.
        const bool unchanged = wc.DroppedRecords().empty() && !anyEmpty && wc.OverlongRecords().empty() &&
                               wc.EndOfRecords() == wc.FileSize();
        EXPECT_EQ(wc.Save() == bytes, unchanged) << "variant " << variant;
        (unchanged ? same : changed)++;
    }
    // Both sides of the rule were exercised.
    EXPECT_GT(same, 5);
    // The thresholds fail the test if the generated variants stop covering either outcome.
    EXPECT_GT(changed, 5);
}
