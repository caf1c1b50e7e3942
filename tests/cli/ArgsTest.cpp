// VAR, record index and hex byte texts, and the manifest check, in-process.
#include "Args.h"
#include "Manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the VAR table: the text given to ParseVar, the block and unit it must yield when
// accepted, and for refused text a phrase the error message must contain.
struct VarCase {
    const char* text;
    int32_t block; // -1: an error containing `error`
    // Only checked when block is 0 or more; the refused rows put 0 here and it is never looked at.
    int32_t unit;
    // Searched for as a substring of the message, so it can be any distinctive part of the reason
    // rather than the whole message.
    const char* error;
};

// Lets googletest name a failing row by its quoted text instead of dumping the struct's bytes;
// argument-dependent lookup finds it because it sits in the same namespace as VarCase.
void PrintTo(const VarCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

// An empty fixture whose only job is to carry VarCase as the parameter type for TEST_P.
class VarParsing : public ::testing::TestWithParam<VarCase> {};

TEST_P(VarParsing, AcceptsBlockColonUnitInHexOrQuotesTheText)
{
    const VarCase& c = GetParam();
    // A block of 0 or more marks a text that must parse, and any other value marks one that must
    // throw UsageError.
    if (c.block >= 0) {
        const TVarAddress v = ParseVar(c.text);
        EXPECT_EQ(v.block, c.block);
        EXPECT_EQ(v.unit, c.unit);
        return;
    }
    // Each refusal's message must hold three things: the input in double quotes, the row's own
    // reason, and the common hint. For "12" that is "\"12\"", "is not a variable" and "expected
    // BLOCK:UNIT in hexadecimal".
    try {
        ParseVar(c.text);
        // FAIL() returns from the test body, so this is reached only when ParseVar returned
        // instead of throwing.
        FAIL() << "accepted";
    } catch (const UsageError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("\"" + std::string(c.text) + "\""), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
        EXPECT_NE(msg.find("expected BLOCK:UNIT in hexadecimal"), std::string::npos) << msg;
    }
}

// The accepted rows show that the 0x prefix is optional in either case and that leading zeros
// beyond the field's width are allowed ("0012:00000A3C" gives 0x12:0x0A3C), so the limit is
// checked on the value. "100:0" is 0x100, which is 256, one over the block's limit. A twenty-digit
// unit still reads as "unit is over FFFF" rather than as a syntax error. Inner spaces, signs, a
// bare 0x, a third field and the empty text are all refused as not a variable.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarParsing,
    ::testing::Values(VarCase{"12:0A3C", 0x12, 0x0A3C, ""}, VarCase{"0x12:0x0a3c", 0x12, 0x0A3C, ""},
                      VarCase{"0X12:0XA3C", 0x12, 0x0A3C, ""}, VarCase{"1:ABC", 0x01, 0x0ABC, ""},
                      VarCase{"ff:ffff", 0xFF, 0xFFFF, ""}, VarCase{"0:0", 0, 0, ""},
                      VarCase{"0012:00000A3C", 0x12, 0x0A3C, ""}, VarCase{"12", -1, 0, "is not a variable"},
                      VarCase{"12:", -1, 0, "is not a variable"}, VarCase{":0A3C", -1, 0, "is not a variable"},
                      VarCase{"0x:12", -1, 0, "is not a variable"}, VarCase{"12:0A3C:1", -1, 0, "is not a variable"},
                      VarCase{"1G:0A3C", -1, 0, "is not a variable"}, VarCase{"12: 0A3C", -1, 0, "is not a variable"},
                      VarCase{"-1:0A3C", -1, 0, "is not a variable"}, VarCase{"12-0A3C", -1, 0, "is not a variable"},
                      VarCase{"100:0", -1, 0, "block is over FF"}, VarCase{"1:10000", -1, 0, "unit is over FFFF"},
                      VarCase{"1:FFFFFFFFFFFFFFFFFFFF", -1, 0, "unit is over FFFF"}, VarCase{"", -1, 0, "is not a variable"}));

// Only plain decimal digits are accepted. 2147483647, the largest int32_t, passes, and one more
// (2147483648) is refused with the same message as the syntax errors. Signs, a leading space, hex
// and fractions are refused too.
TEST(RecordIndexParsing, DecimalFromZeroOnly)
{
    EXPECT_EQ(ParseRecordIndex("0"), 0);
    EXPECT_EQ(ParseRecordIndex("2147483647"), 2147483647);
    for (const char* bad : {"", "-1", "0x10", "1.5", " 3", "2147483648", "99999999999"}) {
        try {
            ParseRecordIndex(bad);
            // ADD_FAILURE, unlike FAIL, lets the loop go on, so one accepted input does not hide
            // the checks of the inputs after it.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find("expected a whole number from 0"), std::string::npos) << e.what();
        }
    }
}

// One row of the hex-bytes table: the input text, the bytes it must decode to, and the phrase a
// refusal must contain.
struct HexCase {
    const char* text;
    std::vector<uint8_t> bytes;
    const char* error; // nullptr: accepted
};

class HexBytesParsing : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexBytesParsing, PairsOfDigitsWithOptionalSpaces)
{
    const HexCase& c = GetParam();
    // A null error marks a row that must be accepted; its bytes are then compared whole.
    if (!c.error) {
        EXPECT_EQ(ParseHexBytes(c.text), c.bytes);
        return;
    }
    try {
        ParseHexBytes(c.text);
        FAIL() << "accepted";
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
}

// Spaces and tabs may fall anywhere and do not split bytes: " 01\t0203 " gives 01 02 03. Digits
// are counted across the whitespace, so "A BB" holds three digits and is odd. The empty text gives
// an empty vector and is accepted. A leading 0x gets its own message instead of "not a hex digit".
INSTANTIATE_TEST_SUITE_P(Cases, HexBytesParsing,
                         ::testing::Values(HexCase{"AA BB CC", {0xAA, 0xBB, 0xCC}, nullptr},
                                           HexCase{"aabbcc", {0xAA, 0xBB, 0xCC}, nullptr},
                                           HexCase{" 01\t0203 ", {0x01, 0x02, 0x03}, nullptr},
                                           HexCase{"", {}, nullptr}, HexCase{"A BB", {}, "odd number of digits"},
                                           HexCase{"AAB", {}, "odd number of digits"},
                                           HexCase{"0xAA", {}, "without 0x"},
                                           HexCase{"AA,BB", {}, "not a hex digit"},
                                           HexCase{"GG", {}, "not a hex digit"}));

// The accepted range is 1 to 8192 bytes. Zero is refused too, and the message points the user to
// "gdfs remove".
TEST(DataSize, OneTo8192Bytes)
{
    EXPECT_NO_THROW(CheckDataSize(1, "x"));
    EXPECT_NO_THROW(CheckDataSize(8192, "x"));
    EXPECT_THROW(CheckDataSize(8193, "x"), UsageError);
    try {
        CheckDataSize(0, "--hex \"\"");
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("gdfs remove"), std::string::npos) << e.what();
    }
}

// HexText writes at least two uppercase digits with no padding past that (0x1F4 stays three
// digits). UnitText always pads to four digits, and VarText joins a two-digit block and a
// four-digit unit with a colon.
TEST(HexTexts, AsTheWindowWritesThem)
{
    EXPECT_EQ(HexText(0), "0x00");
    EXPECT_EQ(HexText(0x1F4), "0x1F4");
    EXPECT_EQ(HexText(0x2000), "0x2000");
    EXPECT_EQ(UnitText(0x0A3C), "0x0A3C");
    EXPECT_EQ(VarText(0x1, 0xABC), "0x01:0x0ABC");
}

// ---- manifest -------------------------------------------------------------

const char* const GoodManifest = R"({"format": "gdfs-export", "version": 1, "variables": [
 {"block": 18, "unit": 2620, "size": 3, "file": "12-0A3C.bin"},
 {"block": 1, "unit": 0, "size": 0, "file": "sub/01-0000.bin"}]})";

// The second entry shows that a size of 0 and a file in a subfolder are both accepted here,
// although CheckDataSize refuses 0. Unit 2620 is 0x0A3C and block 18 is 0x12, which is why
// ExportFileName gives "12-0A3C.bin".
TEST(Manifest, ReadsWhatItWrites)
{
    const std::vector<TManifestEntry> entries = ParseManifest(GoodManifest);
    const std::vector<TManifestEntry> expected = {{18, 2620, 3, "12-0A3C.bin"}, {1, 0, 0, "sub/01-0000.bin"}};
    EXPECT_EQ(entries, expected);
    // WriteManifest's output must parse back to the same entries, field for field.
    EXPECT_EQ(ParseManifest(WriteManifest(entries)), entries);
    EXPECT_EQ(ExportFileName(0x12, 0x0A3C), "12-0A3C.bin");
}

// Encodes each char16_t as two bytes in the byte order asked for, after a U+FEFF mark unless mark
// is false. 'A' (0x0041) becomes 41 00 little-endian and 00 41 big-endian. Characters outside the
// BMP are already surrogate pairs in a u16string, so they come out as four bytes.
std::string utf16(const std::u16string& text, bool littleEndian, bool mark = true)
{
    std::string out;
    // Adding a char16_t pointer to a u16string gives a u16string, so the mark, when present, is
    // simply the first code unit looped over.
    for (char16_t c : (mark ? u"\uFEFF" : u"") + text) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += littleEndian ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

// Notepad's "Unicode" and PowerShell 5's default are UTF-16 with a mark.
TEST(Manifest, ReadsUtf16WithAByteOrderMark)
{
    // The é and the emoji need two bytes and a surrogate pair in UTF-16, so the decoder has to
    // join pairs and convert to match the narrow expected name.
    const std::u16string text = u"{\"format\": \"gdfs-export\", \"version\": 1, \"variables\": ["
                                u"{\"block\": 18, \"unit\": 2620, \"size\": 3, \"file\": \"caf\u00e9-\U0001F600.bin\"}]}";
    const std::vector<TManifestEntry> expected = {{18, 2620, 3, "caf\u00e9-\U0001F600.bin"}};
    // The same text in both byte orders must give the same entry.
    for (bool le : {true, false})
        EXPECT_EQ(ParseManifest(utf16(text, le)), expected) << (le ? "little-endian" : "big-endian");
}

// Every refusal must start with "manifest.json: " and the specific reason, include the advice to
// save as UTF-8, and stay on a single line.
TEST(Manifest, RefusesUtf16ItCannotReadInOneLine)
{
    const std::string noMark = utf16(u"{\"format\": 1}", true, false);
    // The lone high surrogate D800 followed by 'x' is not a valid pair. The mark takes bytes 0 and
    // 1 and `{"format": "` is twelve code units (bytes 2 to 25), so D800 starts at byte 26, the
    // offset the message must name.
    const std::string brokenPair = utf16(u"{\"format\": \"\xD800x\"}", true);
    // "{}" with a mark is six bytes, and the extra "x" leaves seven, an odd length no UTF-16 text
    // can have.
    const std::string cut = utf16(u"{}", false) + "x";
    for (const auto& [text, error] : {std::pair{noMark, "saved as UTF-16 without a byte order mark"},
                                      std::pair{brokenPair, "saved as UTF-16 with a broken character at byte 26"},
                                      std::pair{cut, "saved as UTF-16 but cut off"}}) {
        try {
            ParseManifest(text);
            ADD_FAILURE() << "accepted: " << error;
        } catch (const ManifestError& e) {
            const std::string what = e.what();
            // rfind with a start position of 0 matches only at the front, so this is a prefix
            // test.
            EXPECT_EQ(what.rfind(std::string("manifest.json: ") + error, 0), 0u) << what;
            EXPECT_NE(what.find("save it as UTF-8"), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

// The name becomes the test's name through the lambda at the end of the instantiation, so it must
// be usable as an identifier.
struct ManifestCase {
    const char* name;
    const char* text;
    const char* error;
};

class ManifestRefuses : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestRefuses, WithAMessageNamingTheEntry)
{
    try {
        ParseManifest(GetParam().text);
        FAIL() << "accepted";
    } catch (const ManifestError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
        // Every manifest error, whatever its cause, starts by naming manifest.json.
        EXPECT_EQ(std::string(e.what()).rfind("manifest.json: ", 0), 0u) << e.what();
    }
}

// Builds a manifest whose variables[0] is a valid entry (block 1, unit 2, file a.bin) and whose
// variables[1] is the text x, so entry errors are reported at index 1. The Duplicate row reuses
// block 1 and unit 2 to clash with variables[0].
#define V(x) R"({"format": "gdfs-export", "version": 1, "variables": [{"block": 1, "unit": 2, "size": 3, "file": "a.bin"}, )" x "]}"

// An entry error names the index and, when the entry has a string "file", that name in quotes; "7"
// has none, so only the index appears. OverLong keeps the same 8192 limit as CheckDataSize. The
// duplicate is printed in VarText's form, 0x01:0x0002. A name that is not a string is echoed as
// its JSON value, 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRefuses,
    ::testing::Values(
        ManifestCase{"NotJson", "{\"format\": ", "not valid JSON"},
        ManifestCase{"NotAnObject", "[1, 2]", "expected a JSON object"},
        ManifestCase{"MissingTopField", R"({"format": "gdfs-export", "version": 1})", "\"variables\" is missing"},
        ManifestCase{"ExtraTopField", R"({"format": "gdfs-export", "version": 1, "variables": [], "x": 1})",
                     "unexpected field \"x\""},
        ManifestCase{"WrongFormat", R"({"format": "zip", "version": 1, "variables": []})", "expected \"gdfs-export\""},
        ManifestCase{"WrongVersion", R"({"format": "gdfs-export", "version": 2, "variables": []})", "expected 1"},
        ManifestCase{"VariablesNotArray", R"({"format": "gdfs-export", "version": 1, "variables": {}})",
                     "expected an array"},
        ManifestCase{"EntryNotObject", V("7"), "variables[1]: expected an object"},
        ManifestCase{"MissingEntryField", V(R"({"block": 1, "unit": 3, "file": "b.bin"})"),
                     "variables[1] (\"b.bin\"): the field \"size\" is missing"},
        ManifestCase{"ExtraEntryField", V(R"({"block": 1, "unit": 3, "size": 1, "file": "b.bin", "crc": 0})"),
                     "variables[1] (\"b.bin\"): unexpected field \"crc\""},
        ManifestCase{"OverLong", V(R"({"block": 1, "unit": 3, "size": 8193, "file": "b.bin"})"),
                     "variables[1] (\"b.bin\"): \"size\" is 8193, over 8192"},
        ManifestCase{"NegativeSize", V(R"({"block": 1, "unit": 3, "size": -1, "file": "b.bin"})"), "below 0"},
        ManifestCase{"FractionalUnit", V(R"({"block": 1, "unit": 3.5, "size": 1, "file": "b.bin"})"),
                     "not a number"},
        ManifestCase{"BlockTooBig", V(R"({"block": 256, "unit": 3, "size": 1, "file": "b.bin"})"), "over 255"},
        ManifestCase{"UnitTooBig", V(R"({"block": 1, "unit": 65536, "size": 1, "file": "b.bin"})"), "over 65535"},
        ManifestCase{"Duplicate", V(R"({"block": 1, "unit": 2, "size": 1, "file": "b.bin"})"),
                     "variables[1] (\"b.bin\"): block and unit 0x01:0x0002 repeat variables[0]"},
        ManifestCase{"DotDot", V(R"({"block": 1, "unit": 3, "size": 1, "file": "../b.bin"})"), "leaves the folder"},
        ManifestCase{"DotDotInside", V(R"({"block": 1, "unit": 3, "size": 1, "file": "x/../../b"})"),
                     "leaves the folder"},
        ManifestCase{"Absolute", V(R"({"block": 1, "unit": 3, "size": 1, "file": "/etc/passwd"})"),
                     "absolute path"},
        // Windows spellings are judged the same on every system.
        ManifestCase{"DotDotBackslash", V(R"({"block": 1, "unit": 3, "size": 1, "file": "x\\..\\..\\b"})"),
                     "leaves the folder"},
        ManifestCase{"AbsoluteBackslash", V(R"({"block": 1, "unit": 3, "size": 1, "file": "\\tmp\\b.bin"})"),
                     "absolute path"},
        ManifestCase{"Drive", V(R"({"block": 1, "unit": 3, "size": 1, "file": "C:b.bin"})"), "absolute path"},
        ManifestCase{"EmptyName", V(R"({"block": 1, "unit": 3, "size": 1, "file": ""})"), "\"file\" is empty"},
        ManifestCase{"NameNotString", V(R"({"block": 1, "unit": 3, "size": 1, "file": 5})"), "\"file\" is 5"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef V

} // namespace
