// gdfs set --at: a field of a variable changed, the rest of the file kept;
// typed values in both byte orders, the variable's end, --grow, and --expect
// as a compare-and-swap that writes nothing when other bytes are there.
#include "GdfsRun.h"

#include <ostream>

namespace {

// The variable the edits work on, between two others.
const Bytes Held = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

// Builds the whole backup three times over in these tests: the input, the expected output and the
// check that the input is untouched. The variable under test sits between one-byte and two-byte
// neighbours, so a write that spills or shifts shows up as a changed file.
Bytes backupWith(const Bytes& field)
{
    // Each triple is block, unit and data; the middle one is the variable the cases address as
    // 1a:9e3f.
    return backupBytes({{0x01, 0x0001, {0xAA}}, {0x1A, 0x9E3F, field}, {0x02, 0x0002, {0xBB, 0xCC}}});
}

// Held with `bytes` put at `at`, grown with zeros where they end past it.
Bytes heldWith(std::size_t at, const Bytes& bytes)
{
    // Starts from the ten held bytes and widens to at + bytes.size() only when that is larger, so
    // the gap is zero-filled. For example, heldWith(12, {0x01, 0x02}) gives 14 bytes with 0x00 at
    // 10 and 11, and heldWith(4, {0xE8, 0x03}) keeps 10 bytes and replaces only bytes 4 and 5.
    Bytes b = Held;
    b.resize(std::max(b.size(), at + bytes.size()), 0);
    // The cast is needed because the iterator offset is signed while at is a size; the resize
    // above keeps the copy inside the buffer.
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

// One row of the parameterised test. A status of 0 means result is compared and message is
// ignored. Any other status means result is ignored and message must appear in stderr's first
// line.
struct FieldCase {
    const char* name;
    std::vector<std::string> args; // after "set in.gdfs 1a:9e3f" (or the name in args[0] when it has no ':')
    int status;
    Bytes result;        // the variable after a successful edit
    const char* message; // the first line of stderr holds this (a failure)
};

// Lets GoogleTest print only the case name when a row fails, instead of the raw bytes of the
// struct.
void PrintTo(const FieldCase& c, std::ostream* os)
{
    *os << c.name;
}

// Combines GdfsTest's file and run helpers with the FieldCase parameters.
class FieldEdit : public GdfsTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldEdit, ChangesOnlyTheNamedBytes)
{
    const FieldCase& c = GetParam();
    // Every case starts from the same input, holding Held in the middle variable.
    put(path("in.gdfs"), backupWith(Held));
    // The catalogue gives three names for the same variable, in upper case while the cases use
    // lower case. pump is the whole variable, pump.speed is a u16be at 2 and pump.tag is two hex
    // bytes at 6.
    put(path("names.json"), std::string(R"({"names": [
        {"name": "pump", "var": "1A:9E3F"},
        {"name": "pump.speed", "var": "1A:9E3F", "at": 2, "type": "u16be"},
        {"name": "pump.tag", "var": "1A:9E3F", "at": 6, "type": "hex", "length": 2}]})"));
    std::vector<std::string> args = {"set", "in.gdfs"};
    // A case naming a catalogue entry, so that args[0] starts with "pump", gets no variable key.
    // Any other case, including one with no args, gets 1a:9e3f inserted after the file name.
    if (c.args.empty() || c.args[0].rfind("pump", 0) != 0)
        args.push_back("1a:9e3f");
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The catalogue and output options go last, after the case's own options.
    for (const char* a : {"--names", "names.json", "-o", "out.gdfs"})
        args.push_back(a);
    const RunResult r = run(args);
    // Stops here on a wrong status, with stderr printed, so the checks on the output below never
    // run against an outcome the case did not expect.
    ASSERT_EQ(r.status, c.status) << r.err;
    // Holds for both outcomes: the edit goes to out.gdfs through -o, so in.gdfs must stay byte for
    // byte.
    EXPECT_EQ(slurp(path("in.gdfs")), backupWith(Held));
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
        // Compares the whole file, so header and neighbour records must match too, not only the
        // edited variable.
        EXPECT_EQ(slurp(path("out.gdfs")), backupWith(c.result));
        return;
    }
    // A refused edit must not leave a partial output file.
    EXPECT_FALSE(fs::exists(path("out.gdfs")));
    EXPECT_EQ(r.err.rfind("gdfs: ", 0), 0u) << r.err;
    // Only the first line is searched, and for a substring, so a message may carry more text after
    // it.
    EXPECT_NE(firstLine(r.err).find(c.message), std::string::npos) << r.err;
}

// The lambda names each instance after its case, so names must be unique identifiers. Several rows
// rest on Held's bytes. I16beAtStart: 65536 - 300 = 0xFED4. ExpectTypedMatches: 21828 = 0x5544,
// which read little-endian is Held's 44 55 at 4. ExpectBigEndianMatches and FieldNameWithHex:
// 0x2233 = 8755, Held's 22 33 at 2 read big-endian. ExpectFloatMatches expects the f32le reading
// of 00 11 22 33. PastAnyVariable: 8190 + 4 = 8194 = 0x2002, past 8192.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldEdit,
    ::testing::Values(
        // Every number type, both byte orders, at the start, middle and end.
        FieldCase{"U8AtStart", {"--at", "0", "--u8", "255"}, 0, heldWith(0, {0xFF}), ""},
        FieldCase{"I8AtEnd", {"--at", "9", "--i8", "-2"}, 0, heldWith(9, {0xFE}), ""},
        FieldCase{"U16leInMiddle", {"--at", "4", "--u16le", "1000"}, 0, heldWith(4, {0xE8, 0x03}), ""},
        FieldCase{"U16beInMiddle", {"--at", "0x4", "--u16be", "1000"}, 0, heldWith(4, {0x03, 0xE8}), ""},
        FieldCase{"I16leAtEnd", {"--at", "8", "--i16le", "-2"}, 0, heldWith(8, {0xFE, 0xFF}), ""},
        FieldCase{"I16beAtStart", {"--at", "0", "--i16be", "-300"}, 0, heldWith(0, {0xFE, 0xD4}), ""},
        FieldCase{"U32leAsHex", {"--at", "3", "--u32le", "0x12345678"}, 0, heldWith(3, {0x78, 0x56, 0x34, 0x12}), ""},
        FieldCase{"U32beAtEnd", {"--at", "6", "--u32be", "305419896"}, 0, heldWith(6, {0x12, 0x34, 0x56, 0x78}), ""},
        FieldCase{"I32leAtStart", {"--at", "0", "--i32le", "-1"}, 0, heldWith(0, {0xFF, 0xFF, 0xFF, 0xFF}), ""},
        FieldCase{"I32beLowest", {"--at", "2", "--i32be", "-2147483648"}, 0, heldWith(2, {0x80, 0, 0, 0}), ""},
        FieldCase{"U64leHighest", {"--at", "2", "--u64le", "18446744073709551615"}, 0, heldWith(2, Bytes(8, 0xFF)),
                  ""},
        FieldCase{"U64beInMiddle", {"--at", "1", "--u64be", "1"}, 0, heldWith(1, {0, 0, 0, 0, 0, 0, 0, 1}), ""},
        FieldCase{"I64leLowest", {"--at", "0", "--i64le", "-9223372036854775808"}, 0,
                  heldWith(0, {0, 0, 0, 0, 0, 0, 0, 0x80}), ""},
        FieldCase{"I64beAtEnd", {"--at", "2", "--i64be", "-2"}, 0,
                  heldWith(2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), ""},
        FieldCase{"F32leInMiddle", {"--at", "4", "--f32le", "1.5"}, 0, heldWith(4, {0x00, 0x00, 0xC0, 0x3F}), ""},
        FieldCase{"F32beAtEnd", {"--at", "6", "--f32be", "-2"}, 0, heldWith(6, {0xC0, 0x00, 0x00, 0x00}), ""},
        FieldCase{"F64leAtStart", {"--at", "0", "--f64le", "0.1"}, 0,
                  heldWith(0, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}), ""},
        FieldCase{"F64beAtEnd", {"--at", "2", "--f64be", "2.5"}, 0, heldWith(2, {0x40, 0x04, 0, 0, 0, 0, 0, 0}), ""},
        FieldCase{"HexInMiddle", {"--at", "5", "--hex", "AA BB"}, 0, heldWith(5, {0xAA, 0xBB}), ""},
        // The variable's end.
        FieldCase{"PastTheEndRefused", {"--at", "9", "--u16le", "1"}, 2, {},
                  "0x1A:0x9E3F in in.gdfs holds 10 bytes; u16le at 0x09 would end at 0x0B, past its end (--grow"},
        FieldCase{"AfterTheEndRefused", {"--at", "10", "--hex", "01"}, 2, {}, "1 byte at 0x0A would end at 0x0B"},
        FieldCase{"GrowAcrossTheEnd", {"--at", "8", "--u32le", "1", "--grow"}, 0, heldWith(8, {1, 0, 0, 0}), ""},
        FieldCase{"GrowFillsTheGapWithZeros", {"--at", "12", "--u16be", "0x0102", "--grow"}, 0,
                  heldWith(12, {0x01, 0x02}), ""},
        FieldCase{"PastAnyVariable", {"--at", "8190", "--u32le", "1", "--grow"}, 2, {},
                  "4 bytes at 0x1FFE would end at 0x2002, past 8192 bytes"},
        // --expect: compare and swap.
        FieldCase{"ExpectMatches", {"--at", "4", "--u8", "1", "--expect", "44 55"}, 0, heldWith(4, {0x01}), ""},
        FieldCase{"ExpectTypedMatches", {"--at", "4", "--u16le", "7", "--expect-u16le", "21828"}, 0,
                  heldWith(4, {0x07, 0x00}), ""},
        FieldCase{"ExpectBigEndianMatches", {"--at", "2", "--i16be", "-1", "--expect-i16be", "0x2233"}, 0,
                  heldWith(2, {0xFF, 0xFF}), ""},
        FieldCase{"ExpectFloatMatches", {"--at", "0", "--f32le", "2", "--expect-f32le", "3.773402568185702e-08"}, 0,
                  heldWith(0, {0x00, 0x00, 0x00, 0x40}), ""},
        FieldCase{"ExpectDiffers", {"--at", "4", "--u8", "1", "--expect", "45"}, 1, {},
                  "in.gdfs: 0x1A:0x9E3F at 0x04: expected 45, found 44; nothing was written"},
        FieldCase{"ExpectTypedDiffers", {"--at", "4", "--u16le", "7", "--expect-u16le", "1"}, 1, {},
                  "at 0x04: expected 01 00 (u16le 1), found 44 55 (u16le 21828); nothing was written"},
        FieldCase{"ExpectPastTheEnd", {"--at", "9", "--hex", "01", "--expect", "99 00"}, 1, {},
                  "at 0x09: expected 99 00, found 99 (the variable holds 10 bytes)"},
        FieldCase{"ExpectAfterTheEndWithGrow", {"--at", "10", "--hex", "01", "--grow", "--expect", "00"}, 1, {},
                  "at 0x0A: expected 00, found nothing (the variable holds 10 bytes)"},
        FieldCase{"ExpectWholeVariable", {"--hex", "01", "--expect", "00112233445566778899"}, 0, {0x01}, ""},
        FieldCase{"ExpectWholeVariableDiffers", {"--hex", "01", "--expect", "00 11"}, 1, {},
                  "0x1A:0x9E3F: expected 2 bytes 00 11, found 10 bytes 00 11 22"},
        // Names from the catalogue: a field's gives offset and type.
        FieldCase{"FieldName", {"pump.speed", "--u16be", "258"}, 0, heldWith(2, {0x01, 0x02}), ""},
        FieldCase{"FieldNameWithHex", {"pump.speed", "--hex", "0A 0B", "--expect-u16be", "8755"}, 0,
                  heldWith(2, {0x0A, 0x0B}), ""},
        FieldCase{"FieldNameOfBytes", {"pump.tag", "--hex", "01 02"}, 0, heldWith(6, {0x01, 0x02}), ""},
        FieldCase{"VariableNameWithAt", {"pump", "--at", "1", "--u8", "9"}, 0, heldWith(1, {0x09}), ""},
        FieldCase{"FieldNameOtherType", {"pump.speed", "--u16le", "258"}, 2, {},
                  "pump.speed is u16be in the catalogue: give its value with --u16be or its bytes with --hex"},
        FieldCase{"FieldNameWrongLength", {"pump.tag", "--hex", "01"}, 2, {},
                  "pump.tag is 2 bytes in the catalogue; --hex gives 1"},
        FieldCase{"FieldNameWithAt", {"pump.speed", "--at", "1", "--u16be", "1"}, 2, {},
                  "pump.speed is a name from the catalogue, which gives its offset: leave out --at"},
        // Values and options that do not go together.
        FieldCase{"ValueOutOfRange", {"--at", "0", "--u8", "256"}, 2, {},
                  "--u8 \"256\" as u8: expected a whole number from 0 to 255"},
        FieldCase{"SignedOutOfRange", {"--at", "0", "--i16le", "-32769"}, 2, {},
                  "--i16le \"-32769\" as i16le: expected a whole number from -32768 to 32767"},
        FieldCase{"FloatNotANumber", {"--at", "0", "--f64le", "1,5"}, 2, {}, "--f64le \"1,5\" as f64le: expected a number"},
        FieldCase{"FloatOutOfRange", {"--at", "0", "--f32le", "1e39"}, 2, {}, "--f32le \"1e39\" as f32le: expected a number"},
        FieldCase{"TypedWithoutAt", {"--u8", "1"}, 2, {}, "--u8 writes a value at an offset: give --at OFFSET"},
        FieldCase{"GrowWithoutAt", {"--hex", "01", "--grow"}, 2, {}, "--grow lengthens a variable for a field"},
        FieldCase{"TwoValues", {"--at", "0", "--u8", "1", "--i8", "1"}, 2, {}, "give one of --u8 and --i8"},
        FieldCase{"ValueAndHex", {"--at", "0", "--u8", "1", "--hex", "01"}, 2, {}, "give the new bytes once"},
        FieldCase{"TwoExpects", {"--at", "0", "--u8", "1", "--expect", "00", "--expect-u8", "0"}, 2, {},
                  "give one of --expect and --expect-u8"}),
    [](const auto& info) { return std::string(info.param.name); });

// --in-place with --expect: exit 1 leaves the file byte for byte, and a match
// changes the field on each device whatever the rest of its variable holds.
TEST_F(GdfsTest, ExpectInPlaceIsACompareAndSwap)
{
    Bytes other = Held;
    // b differs from a outside the field, so its success shows that --expect compares only the
    // named bytes.
    other[0] = 0x42; // a per-device byte elsewhere in the variable
    put(path("a.gdfs"), backupWith(Held));
    put(path("b.gdfs"), backupWith(other));
    // c holds 0x45 at offset 4, so --expect-u8 0x44 fails for it alone.
    put(path("c.gdfs"), backupWith(heldWith(4, {0x45})));
    for (const char* f : {"a.gdfs", "b.gdfs", "c.gdfs"}) {
        const Bytes before = slurp(path(f));
        // --in-place writes back to the named file, so a mismatch must leave it exactly as it was.
        const RunResult r = run({"set", f, "1a:9e3f", "--at", "4", "--u8", "0x99", "--expect-u8", "0x44", "--in-place"});
        if (std::string(f) == "c.gdfs") {
            EXPECT_EQ(r.status, 1) << r.err;
            // On a mismatch, the whole of stderr is this one line, with both the hex and the u8
            // reading of each side.
            EXPECT_EQ(r.err, "gdfs: c.gdfs: 0x1A:0x9E3F at 0x04: expected 44 (u8 68), found 45 (u8 69); nothing was "
                             "written\n");
            EXPECT_EQ(slurp(path(f)), before);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        // Starts from the file's own bytes, so b's 0x42 at byte 0 is expected to survive. Worked:
        // 4 + 8 + 7 + 4 = 23 is the single byte that changes.
        Bytes want = before;
        // Header 4, first record 7 + 1, then the variable's head 7: its byte 4.
        want[4 + 8 + 7 + 4] = 0x99;
        EXPECT_EQ(slurp(path(f)), want);
    }
    // The help text for set must document exit status 1 for a failed --expect.
    EXPECT_NE(helpText("set").find("1 not as expected (--expect)"), std::string::npos);
}

} // namespace
