// Every hex text form the window and gdfs write, written and read back, and
// the texts each reader must turn away.
#include "Codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::u16string wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

struct NumberCase {
    uint64_t value;
    int minDigits;
    int maxDigits;
    const char* text;
};

// "0x" and at least minDigits digits: sizes and offsets (2), units (4).
const NumberCase Numbers[] = {
    {0, 2, 8, "0x00"},
    {0xA, 2, 8, "0x0A"},
    {0x1A, 2, 8, "0x1A"},
    {0x1F4, 2, 8, "0x1F4"},
    {0x2000, 2, 8, "0x2000"},
    {0xFFFFFFFF, 2, 8, "0xFFFFFFFF"},
    {UINT64_MAX, 2, 16, "0xFFFFFFFFFFFFFFFF"},
    {0, 4, 4, "0x0000"},
    {0x0A3C, 4, 4, "0x0A3C"},
    {0xFFFF, 4, 4, "0xFFFF"},
    {0x3, 2, 2, "0x03"},
};

TEST(CodecHexNumber, WritesAndReadsBackEachForm)
{
    for (const NumberCase& c : Numbers) {
        SCOPED_TRACE(c.text);
        std::string narrow;
        AppendHexNumber(narrow, c.value, c.minDigits);
        EXPECT_EQ(narrow, c.text);
        std::u16string u16;
        AppendHexNumber(u16, c.value, c.minDigits);
        EXPECT_EQ(u16, wide(c.text));
        uint64_t back = 1;
        ASSERT_TRUE(ParseHexNumber(std::string_view(c.text), back, c.minDigits, c.maxDigits));
        EXPECT_EQ(back, c.value);
        back = 1;
        ASSERT_TRUE(ParseHexNumber(std::u16string_view(u16), back, c.minDigits, c.maxDigits));
        EXPECT_EQ(back, c.value);
    }
    EXPECT_EQ(HexText(0x1F4), "0x1F4");
}

// The window's list keeps a row as numbers only when its texts are exactly
// what it would write again; everything else stays text.
TEST(CodecHexNumber, TakesOnlyTheTextItWrites)
{
    const struct {
        const char* text;
        int minDigits, maxDigits;
    } rejected[] = {
        {"0x1a", 2, 8},        // lower-case digit
        {"0X1A", 2, 8},        // upper-case X
        {"0x01F4", 2, 8},      // a zero more than the value needs
        {"0x00A3C", 4, 4},     // five digits for a unit
        {"0xA3C", 4, 4},       // three digits for a unit
        {"0x1", 2, 8},         // one digit
        {"0x", 2, 8},          // no digits
        {"1A", 2, 8},          // no prefix
        {"", 2, 8},            //
        {"0x123456789", 2, 8}, // more than 32 bits
        {"0x1G", 2, 8},        // not a digit
        {" 0x1A", 2, 8},       // white space
        {"0x1A ", 2, 8},       //
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.text);
        uint64_t v = 7;
        EXPECT_FALSE(ParseHexNumber(std::string_view(c.text), v, c.minDigits, c.maxDigits));
        EXPECT_FALSE(ParseHexNumber(std::u16string_view(wide(c.text)), v, c.minDigits, c.maxDigits));
        EXPECT_EQ(v, 7u);
    }
}

// Digits alone: what people type into the window's Block and Unit boxes and
// into gdfs's VAR and --block, where either case is taken.
TEST(CodecHexDigits, ReadsEitherCaseUnlessToldOtherwise)
{
    const struct {
        const char* text;
        bool any, upper;
        uint64_t value;
    } cases[] = {
        {"1A", true, true, 0x1A},
        {"1a", true, false, 0x1A},
        {"aBcD", true, false, 0xABCD},
        {"0", true, true, 0},
        {"0009", true, true, 9},
        {"FFFFFFFFFFFFFFFF", true, true, UINT64_MAX},
        {"10000000000000000", true, true, UINT64_MAX}, // past 64 bits reads as too large
        {"", false, false, 0},
        {"0x1A", false, false, 0},
        {"1G", false, false, 0},
        {"1 A", false, false, 0},
        {"-1", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = 0;
        EXPECT_EQ(ParseHexDigits(std::string_view(c.text), v, THexCase::Any), c.any);
        if (c.any) {
            EXPECT_EQ(v, c.value);
        }
        EXPECT_EQ(ParseHexDigits(std::u16string_view(wide(c.text)), v, THexCase::UpperOnly), c.upper);
        if (c.upper) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(CodecHexDigits, EveryCharacterHasOneValueOrNone)
{
    for (int c = 0; c < 0x10000; ++c) {
        int want = -1;
        if (c >= '0' && c <= '9')
            want = c - '0';
        else if (c >= 'A' && c <= 'F')
            want = c - 'A' + 10;
        const int lower = c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        EXPECT_EQ(HexDigitValue(char16_t(c), THexCase::UpperOnly), want) << c;
        EXPECT_EQ(HexDigitValue(char16_t(c)), want >= 0 ? want : lower) << c;
        if (c < 0x100) {
            EXPECT_EQ(HexDigitValue(char(c)), want >= 0 ? want : lower) << c;
        }
    }
}

// Bare digits of a fixed width: the hex view's bytes, gdfs list --keys and
// --blocks, export file names.
TEST(CodecHexDigits, FixedWidthKeepsTheLowDigits)
{
    const struct {
        uint64_t value;
        int digits;
        const char* text;
    } cases[] = {
        {0x1A, 2, "1A"}, {0x7, 2, "07"}, {0x0A3C, 4, "0A3C"}, {0x1234, 2, "34"}, {0, 1, "0"}, {0xABC, 5, "00ABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string s;
        AppendHexDigits(s, c.value, c.digits);
        EXPECT_EQ(s, c.text);
        uint64_t back = 0;
        ASSERT_TRUE(ParseHexDigits(std::string_view(s), back, THexCase::UpperOnly));
        EXPECT_EQ(back, c.value & ((uint64_t{1} << (4 * c.digits)) - 1));
    }
}

// "0x1A:0x9E3F": how gdfs names a variable; any block or unit out of range
// keeps its low bytes, as the file does.
TEST(CodecVarText, BlockTwoDigitsUnitFour)
{
    const struct {
        int32_t block, unit;
        const char* var;
        const char* unit4;
    } cases[] = {
        {0x1A, 0x9E3F, "0x1A:0x9E3F", "0x9E3F"},
        {0x1, 0xABC, "0x01:0x0ABC", "0x0ABC"},
        {0, 0, "0x00:0x0000", "0x0000"},
        {0x1FF, 0x1FFFF, "0xFF:0xFFFF", "0xFFFF"},
        {-1, -1, "0xFF:0xFFFF", "0xFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.var);
        EXPECT_EQ(VarText(c.block, c.unit), c.var);
        EXPECT_EQ(UnitText(c.unit), c.unit4);
        const std::string_view var(c.var);
        const auto colon = var.find(':');
        uint64_t block = 0, unit = 0;
        ASSERT_TRUE(ParseHexNumber(var.substr(0, colon), block, 2, 2));
        ASSERT_TRUE(ParseHexNumber(var.substr(colon + 1), unit, 4, 4));
        EXPECT_EQ(block, static_cast<uint64_t>(c.block & 0xFF));
        EXPECT_EQ(unit, static_cast<uint64_t>(c.unit & 0xFFFF));
    }
}

// "AA BB CC": patches, --hex and the hex view's accessible text.
TEST(CodecHexBytes, WrittenSpacedReadWithOrWithoutSpaces)
{
    const struct {
        std::vector<uint8_t> bytes;
        const char* text;
    } written[] = {
        {{}, ""},
        {{0x0F}, "0F"},
        {{0xAA, 0xBB, 0xCC}, "AA BB CC"},
        {{0x00, 0x7F, 0x80, 0xFF}, "00 7F 80 FF"},
    };
    for (const auto& c : written) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HexBytesText(c.bytes), c.text);
        std::u16string u16;
        AppendHexBytes(u16, c.bytes);
        EXPECT_EQ(u16, wide(c.text));
        std::vector<uint8_t> back;
        EXPECT_EQ(ParseHexBytes(std::string_view(c.text), back), std::string_view::npos);
        EXPECT_EQ(back, c.bytes);
    }

    const struct {
        const char* text;
        std::size_t stop; // npos: all read
        std::vector<uint8_t> before;
    } read[] = {
        {"aabbcc", std::string_view::npos, {0xAA, 0xBB, 0xCC}},
        {" AA\tbb\r\nCc ", std::string_view::npos, {0xAA, 0xBB, 0xCC}},
        {"   ", std::string_view::npos, {}},
        {"ABC", 2, {0xAB}},     // a digit whose pair ends with the text
        {"AB C D", 3, {0xAB}},  // ... or with white space
        {"A", 0, {}},           //
        {"AG", 1, {}},          // not a digit in second place
        {"G0", 0, {}},          // ... in first place
        {"0x12", 1, {}},        // a prefix is not a byte
        {"AA,BB", 2, {0xAA}},   // nor is a comma
        {"AA BB -", 6, {0xAA, 0xBB}},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> out;
        EXPECT_EQ(ParseHexBytes(std::string_view(c.text), out), c.stop);
        EXPECT_EQ(out, c.before);
    }
}

// The layout's numbers: little-endian whatever the machine, the length
// signed, the unit low byte first.
TEST(CodecRecords, NumbersAndHeadsReadBackAsWritten)
{
    for (const int32_t v : {0, 1, 0x7F, 0x80, 0x1234, 8192, -1, INT32_MIN, INT32_MAX}) {
        std::vector<uint8_t> out;
        AppendInt32LE(out, v);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], static_cast<uint8_t>(v)) << v;
        EXPECT_EQ(ReadInt32LE(out.data()), v);
    }
    std::vector<uint8_t> head;
    AppendRecordHead(head, 0x1A, 0x3F, 0x9E, -5);
    ASSERT_EQ(head.size(), RecordHeadSize);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x1A, 0x3F, 0x9E, 0xFB, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(RecordUnit(head.data()), 0x9E3F);
    EXPECT_EQ(RecordKey(head.data()), 0x1A9E3Fu);
    EXPECT_EQ(RecordLength(head.data()), -5);
}

} // namespace
