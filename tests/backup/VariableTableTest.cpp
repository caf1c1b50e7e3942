/*
 * These tests pin down how TVariableTable sizes its records and how TVariableRecord keeps up to
 * MaxVariableData bytes of Data. Records that are new, or gained again after a shrink, must be all
 * zero, while bytes past Size keep their values. Every bad length, index or byte count must throw
 * RangeError and change nothing. The helpers read each record through its const accessors, fill it
 * with counting bytes and check for blank records and the exact error text.
 */
#include "VariableTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Reads all 8192 bytes through the const path, as the hex view and writer do.
std::vector<uint8_t> allBytes(const TVariableRecord& r)
{
    // The record is const here, so every read goes through the checked const operator[], including
    // bytes past Size.
    std::vector<uint8_t> out(MaxVariableData);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = r.Data[i];
    return out;
}

void expectBlank(const TVariableRecord& r)
{
    EXPECT_EQ(r.Block, 0);
    EXPECT_EQ(r.UnitHi, 0);
    EXPECT_EQ(r.UnitLo, 0);
    EXPECT_EQ(r.Size, 0);
    EXPECT_EQ(allBytes(r), std::vector<uint8_t>(MaxVariableData, 0));
}

// n must not be negative. Byte values wrap modulo 256, so from 0x80 byte 200 would be 0x48. Size
// is set here, separately from the Data bytes.
void fill(TVariableRecord& r, int32_t n, uint8_t from)
{
    std::vector<uint8_t> bytes(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(from + i);
    r.Data.assign(bytes.data(), bytes.size());
    r.Size = n;
}

// If f returns normally the test fails. An exception of any other type is not caught and fails the
// test as well.
template <typename F>
void expectRangeError(F&& f)
{
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const RangeError& e) {
        EXPECT_STREQ(e.what(), "Range check error");
    }
}

TEST(VariableTable, NewRecordsAreAllZero)
{
    TVariableTable t;
    t.setLength(3);
    ASSERT_EQ(t.length(), 3);
    for (int i = 0; i < 3; ++i)
        expectBlank(t[i]);
}

TEST(VariableTable, RecordsGainedAfterShrinkingAreZeroAgain)
{
    TVariableTable t;
    t.setLength(2);
    t[1].Block = 7;
    t[1].UnitHi = 1;
    t[1].UnitLo = 2;
    fill(t[1], 300, 1);
    // Shrinking to 1 and growing back to 2 must give a blank record, not Block 7 and the 300 bytes
    // written before.
    t.setLength(1);
    t.setLength(2);
    expectBlank(t[1]);
    t.clear();
    EXPECT_EQ(t.length(), 0);
    // growByOne returns the index of the new record, which is the old length: 0 after clear.
    EXPECT_EQ(t.growByOne(), 0);
    expectBlank(t[0]);
}

TEST(VariableTable, GrowingKeepsExistingRecords)
{
    TVariableTable t;
    t.setLength(2);
    t[0].Block = 0x12;
    fill(t[0], 50, 9);
    t.setLength(1000);
    EXPECT_EQ(t[0].Block, 0x12);
    EXPECT_EQ(t[0].Size, 50);
    EXPECT_EQ(t[0].Data[49], 9 + 49);
    expectBlank(t[999]);
}

TEST(VariableTable, BytesPastSizeKeepTheirValuesAfterAShrink)
{
    TVariableTable t;
    t.setLength(1);
    fill(t[0], 200, 0);    // 0, 1, ..., 199
    // Only the first 100 bytes are overwritten, so bytes 100..199 still hold 100..199 from the
    // first fill and bytes from 200 on stay zero.
    fill(t[0], 100, 0x80); // 0x80, 0x81, ... over the first 100
    EXPECT_EQ(t[0].Size, 100);
    const auto bytes = allBytes(t[0]);
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(bytes[i], static_cast<uint8_t>(0x80 + i)) << i;
    for (std::size_t i = 100; i < 200; ++i)
        ASSERT_EQ(bytes[i], static_cast<uint8_t>(i)) << i;
    for (std::size_t i = 200; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << i;

    // A copied record carries those hidden bytes too.
    const TVariableRecord copy = t[0];
    EXPECT_EQ(allBytes(copy), bytes);
}

TEST(VariableTable, ByteWritesAnywhereReadBackAndLeaveTheRestZero)
{
    TVariableRecord r;
    // A default-built record reads as all zero, and the last valid index, MaxVariableData - 1, is
    // writable.
    r.Data[MaxVariableData - 1] = 0xAB;
    r.Data[3] = 0x11;
    auto expected = std::vector<uint8_t>(MaxVariableData, 0);
    expected[3] = 0x11;
    expected[MaxVariableData - 1] = 0xAB;
    EXPECT_EQ(allBytes(r), expected);

    // The buffer starts as 0xEE, so copyTo must write the zero bytes too, not only the two that
    // were set.
    std::vector<uint8_t> out(MaxVariableData, 0xEE);
    r.Data.copyTo(out.data(), out.size());
    EXPECT_EQ(out, expected);
}

TEST(VariableTable, SmallRecordsDoNotTakeTheirFullCapacity)
{
    TVariableTable t;
    t.setLength(10);
    fill(t[0], 16, 1);
    // A record never written allocates nothing, and a 16-byte one stays well under 1024, so
    // storage grows with use instead of reserving MaxVariableData up front.
    EXPECT_EQ(t[1].Data.allocated(), 0u);
    EXPECT_LT(t[0].Data.allocated(), 1024u);
}

TEST(VariableTable, GrowByOneReturnsTheOldLength)
{
    TVariableTable t;
    EXPECT_EQ(t.highIndex(), -1);
    t.setLength(5);
    t[4].Block = 3;
    EXPECT_EQ(t.growByOne(), 5);
    EXPECT_EQ(t.growByOne(), 6);
    EXPECT_EQ(t.length(), 7);
    EXPECT_EQ(t.highIndex(), 6);
    EXPECT_EQ(t[4].Block, 3);
    expectBlank(t[5]);
    expectBlank(t[6]);
}

TEST(VariableTable, RefusedLengthsLeaveTheTableAsItWas)
{
    // The values are passed as int64_t: INT32_MAX + 1 would wrap to INT32_MIN if cut to 32 bits,
    // so the bound must be checked on the wide value.
    for (int64_t bad : {int64_t{-1}, int64_t{INT32_MIN}, int64_t{INT32_MAX} + 1}) {
        SCOPED_TRACE(bad);
        TVariableTable t;
        t.setLength(2);
        t[1].Block = 0x42;
        fill(t[1], 10, 5);
        expectRangeError([&] { t.setLength(bad); });
        ASSERT_EQ(t.length(), 2);
        EXPECT_EQ(t[1].Block, 0x42);
        EXPECT_EQ(t[1].Size, 10);
        EXPECT_EQ(t[1].Data[9], 14);
    }
}

TEST(VariableTable, IndexesOutsideTheTableAndDataAreRangeErrors)
{
    TVariableTable t;
    expectRangeError([&] { (void)t[0]; });
    t.setLength(3);
    const TVariableTable& ct = t;
    expectRangeError([&] { (void)t[-1]; });
    expectRangeError([&] { (void)t[3]; });
    expectRangeError([&] { (void)ct[3]; });
    // 1 << 32 truncated to 32 bits would be 0, a valid index, so this only throws if the index is
    // checked at full width.
    expectRangeError([&] { (void)ct[int64_t{1} << 32]; });
    EXPECT_NO_THROW((void)t[2]);

    TVariableRecord& r = t[0];
    const TVariableRecord& cr = r;
    expectRangeError([&] { r.Data[MaxVariableData] = 1; });
    expectRangeError([&] { (void)cr.Data[MaxVariableData]; });
    std::vector<uint8_t> big(MaxVariableData + 1, 1);
    expectRangeError([&] { r.Data.assign(big.data(), big.size()); });
    expectRangeError([&] { cr.Data.copyTo(big.data(), big.size()); });
    // big holds all 1s, so a 0 at byte 0 shows that the oversized assign was refused before any
    // byte was copied.
    EXPECT_EQ(cr.Data[0], 0) << "a refused assign must not have copied anything";
}

} // namespace
