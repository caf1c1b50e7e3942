// A names catalogue: read strictly, entry by entry; its names taken wherever a
// command takes VAR; and shown by the listings only when --names asks.
#include "GdfsRun.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

using nlohmann::json;

namespace {

// Every entry except "spare" points into 1A:9E3F. "pump" has no "at" or "type", so it stands for
// the whole variable. "at" may be a number or a hex string, as in "0x4".
const char* const Catalogue = R"({"names": [
  {"name": "pump", "var": "1A:9E3F", "description": "pump settings"},
  {"name": "pump.speed", "var": "1A:9E3F", "at": 2, "type": "u16le", "unit": "rpm"},
  {"name": "pump.label", "var": "1A:9E3F", "at": "0x4", "type": "text", "length": 3},
  {"name": "pump.far", "var": "1A:9E3F", "at": 6, "type": "u32be"},
  {"name": "spare", "var": "2B:0001", "type": "hex"}
]})";

class GdfsNames : public GdfsTest {
protected:
    void SetUp() override
    {
        GdfsTest::SetUp();
        put(path("names.json"), std::string(Catalogue));
        // In a.gdfs, 1A:9E3F holds 8 bytes: DC 05 at offset 2 reads as u16le 0x05DC = 1500, and
        // offsets 4–6 hold "abc". The last byte of 07:0110 differs from b.gdfs.
        put(path("a.gdfs"), backupBytes({{0x1A, 0x9E3F, {0x00, 0x00, 0xDC, 0x05, 'a', 'b', 'c', 0x00}},
                                         {0x07, 0x0110, {0x59, 0x88, 0xB6}}}));
        // In b.gdfs, 1A:9E3F holds 10 bytes: 10 27 at offset 2 is 10000, and offsets 6–9 are 7A 00
        // 01 02, which read as u32be give 0x7A000102 = 2046820610.
        put(path("b.gdfs"), backupBytes({{0x1A, 0x9E3F, {0x00, 0x00, 0x10, 0x27, 'x', 'y', 'z', 0x00, 0x01, 0x02}},
                                         {0x07, 0x0110, {0x59, 0x88, 0xB7}}}));
    }
};

struct BadCatalogue {
    const char* name;
    const char* text;
    const char* message; // in the first line of stderr
};

void PrintTo(const BadCatalogue& c, std::ostream* os)
{
    *os << c.name;
}

// Entries are counted from 1, while the JSON pointer indexes the array from 0. PastAnyVariable
// fails because 8190 + 4 bytes of u32le = 8194, which is past 8192.
const BadCatalogue Bad[] = {
    {"NotJson", R"({"names": [)", "bad.json: not a names catalogue: "},
    {"NoNamesArray", R"({"entries": []})", "with a \"names\" array"},
    {"BadVar", R"({"names": [{"name": "a", "var": "1A:9E3F"}, {"name": "b", "var": "1A9E3F"}]})",
     "entry 2 (/names/1): \"1A9E3F\" is not a variable"},
    {"UnknownType", R"({"names": [{"name": "a", "var": "1A:9E3F", "type": "u17"}]})",
     "entry 1 (/names/0): type \"u17\": expected one of u8"},
    {"DefinedTwice", R"({"names": [{"name": "a", "var": "1A:9E3F"}, {"name": "a", "var": "1A:0001"}]})",
     "entry 2 (/names/1): the name \"a\" is already defined by entry 1"},
    {"UnknownField", R"({"names": [{"name": "a", "var": "1A:9E3F", "typ": "u8"}]})",
     "entry 1 (/names/0): unknown field \"typ\""},
    {"NoName", R"({"names": [{"var": "1A:9E3F"}]})", "entry 1 (/names/0): no \"name\""},
    {"NameLikeAVar", R"({"names": [{"name": "1A:9E3F", "var": "1A:9E3F"}]})", "entry 1 (/names/0): name \"1A:9E3F\""},
    {"LengthOnANumber", R"({"names": [{"name": "a", "var": "1:1", "type": "u8", "length": 2}]})",
     "entry 1 (/names/0): \"length\" goes with hex and text"},
    {"PastAnyVariable", R"({"names": [{"name": "a", "var": "1:1", "at": 8190, "type": "u32le"}]})",
     "entry 1 (/names/0): it ends past 8192 bytes"},
    {"BadOffset", R"({"names": [{"name": "a", "var": "1:1", "at": "12x"}]})", "entry 1 (/names/0): \"at\""},
};

class GdfsBadCatalogue : public GdfsTest, public ::testing::WithParamInterface<BadCatalogue> {};

TEST_P(GdfsBadCatalogue, IsAnErrorNamingTheEntry)
{
    // The data file is valid, so the only error comes from the catalogue, and nothing reaches
    // stdout.
    put(path("bad.json"), std::string(GetParam().text));
    put(path("a.gdfs"), backupBytes({{0x1A, 0x9E3F, {1}}}));
    const RunResult r = run({"list", "a.gdfs", "--names", "bad.json"});
    expectError(r, GetParam().message);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, GdfsBadCatalogue, ::testing::ValuesIn(Bad),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdfsNames, AreTakenWhereverVarIs)
{
    // get: the name gives the offset, the type and the length.
    EXPECT_EQ(run({"get", "a.gdfs", "b.gdfs", "pump.speed", "--names", "names.json"}).out,
              "a.gdfs\t1500\nb.gdfs\t10000\n");
    EXPECT_EQ(run({"get", "a.gdfs", "pump.label", "--names", "names.json"}).out, "a.gdfs\tabc\n");
    // A name already fixes the offset and type, so adding --at is an error with exit 2.
    const RunResult twice = run({"get", "a.gdfs", "pump.speed", "--at", "1", "--names", "names.json"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find("leave out --at and --as"), std::string::npos) << twice.err;
    // An entry past the variable's end in one file is that file's short row.
    const RunResult far = run({"get", "a.gdfs", "b.gdfs", "pump.far", "--names", "names.json"});
    EXPECT_EQ(far.status, 1) << far.err;
    EXPECT_EQ(far.out, "a.gdfs\t-\tshort: 0x1A:0x9E3F holds 8 bytes; u32be at 0x06 needs 4\nb.gdfs\t2046820610\n");

    // "pump" has no "at" or "type", so dump prints all 8 bytes of the variable.
    EXPECT_EQ(run({"dump", "a.gdfs", "pump", "--raw", "--names", "names.json"}).out, std::string("\0\0\xDC\x05" "abc\0", 8));
    // a.gdfs has no 2B:0001 yet, so grep restricted to "spare" finds nothing and exits 1.
    EXPECT_EQ(run({"grep", "59 88", "a.gdfs", "--var", "spare", "--names", "names.json"}).status, 1);
    EXPECT_EQ(run({"grep", "DC 05", "a.gdfs", "--var", "pump", "--names", "names.json", "-c"}).out, "a.gdfs:1\n");
    // Ignoring "pump" hides the 1A:9E3F change while the 07:0110 change is still reported.
    const RunResult ignored = run({"diff", "a.gdfs", "b.gdfs", "--ignore", "pump", "--names", "names.json"});
    EXPECT_EQ(ignored.out.find("0x1A:0x9E3F"), std::string::npos) << ignored.out;
    EXPECT_NE(ignored.out.find("0x07:0x0110"), std::string::npos) << ignored.out;

    // The edits: add, set and remove by name.
    ASSERT_EQ(run({"add", "a.gdfs", "spare", "--hex", "AA", "--in-place", "--names", "names.json"}).status, 0);
    ASSERT_EQ(run({"set", "a.gdfs", "spare", "--hex", "BB CC", "--in-place", "--names", "names.json"}).status, 0);
    // The VAR "2B:1" names the same variable as the catalogue's "2B:0001".
    EXPECT_EQ(run({"dump", "a.gdfs", "2B:1", "--raw"}).out, "\xBB\xCC");
    ASSERT_EQ(run({"remove", "a.gdfs", "spare", "--in-place", "--names", "names.json"}).status, 0);
    // After removal, dumping that variable fails with status 2.
    EXPECT_EQ(run({"dump", "a.gdfs", "2B:1"}).status, 2);

    // The same through the environment.
    EXPECT_EQ(runShell("GDFS_NAMES=names.json gdfs get a.gdfs pump.speed").out, "a.gdfs\t1500\n");
    // Without a catalogue a name is not a VAR, and says what it needs.
    const RunResult none = run({"dump", "a.gdfs", "pump"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("--names NAMES or GDFS_NAMES"), std::string::npos) << none.err;
    const RunResult unknown = run({"dump", "a.gdfs", "valve", "--names", "names.json"});
    EXPECT_NE(unknown.err.find("\"valve\" is neither a VAR"), std::string::npos) << unknown.err;
}

TEST_F(GdfsNames, ListingsShowThemOnlyWhenAskedOnTheCommandLine)
{
    const std::vector<std::string> names = {"--names", "names.json"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), names.begin(), names.end());
        return run(args);
    };
    // Only the catalogue entry that covers a whole variable ("pump") names a listing row. 07:0110
    // has no entry, so its Name column is empty and its JSON "name" is null.
    const std::string list = with({"list", "a.gdfs"}).out;
    EXPECT_EQ(list, "Block  Unit    Size    Decimal  Record  Offset      Name\n"
                    "0x1A   0x9E3F  0x08          8       0  0x04        pump\n"
                    "0x07   0x0110  0x03          3       1  0x13\n");
    const json j = json::parse(with({"list", "a.gdfs", "--json"}).out);
    EXPECT_EQ(j["variables"][0]["name"], "pump");
    EXPECT_TRUE(j["variables"][1]["name"].is_null());
    EXPECT_EQ(firstLine(with({"dump", "a.gdfs", "pump"}).out), "0x1A:0x9E3F (pump)");
    // 8 → 10 bytes: within the first 8, offsets 2–6 differ (5 bytes, the first at 0x02), and the 2
    // extra bytes make 7.
    EXPECT_EQ(firstLine(with({"diff", "a.gdfs", "b.gdfs"}).out),
              "changed: 0x1A:0x9E3F (pump): 0x08 -> 0x0A bytes, first difference at 0x02, 7 bytes differ");
    EXPECT_EQ(json::parse(with({"diff", "a.gdfs", "b.gdfs", "--json"}).out)["changed"][0]["name"], "pump");
    // The match is shown in brackets, with the variable's bytes around it.
    EXPECT_EQ(with({"grep", "DC 05", "a.gdfs"}).out, "a.gdfs:0x1A:0x9E3F (pump):0x02: 00 00 [DC 05] 61 62 63 00\n");
    EXPECT_EQ(json::parse(with({"grep", "DC 05", "a.gdfs", "--json"}).out)["name"], "pump");

    // The environment alone changes no listing; get fills its name column.
    const std::string env = "GDFS_NAMES=names.json ";
    EXPECT_EQ(runShell(env + "gdfs list a.gdfs").out, run({"list", "a.gdfs"}).out);
    EXPECT_EQ(runShell(env + "gdfs list a.gdfs --json").out, run({"list", "a.gdfs", "--json"}).out);
    EXPECT_EQ(runShell(env + "gdfs diff a.gdfs b.gdfs --json").out, run({"diff", "a.gdfs", "b.gdfs", "--json"}).out);
    EXPECT_EQ(runShell(env + "gdfs grep 'DC 05' a.gdfs --json").out, run({"grep", "DC 05", "a.gdfs", "--json"}).out);
    EXPECT_EQ(json::parse(runShell(env + "gdfs get a.gdfs 1A:9E3F --at 2 --as u16le --json").out)["name"],
              "pump.speed");
    EXPECT_TRUE(json::parse(run({"get", "a.gdfs", "1A:9E3F", "--at", "2", "--as", "u16le", "--json"}).out)["name"]
                    .is_null());
    // The CSV rows end in CRLF, and an ok row has an empty message field.
    EXPECT_EQ(with({"get", "a.gdfs", "pump.label", "--csv"}).out,
              "file,var,name,offset,type,value,hex,status,message\r\n"
              "a.gdfs,0x1A:0x9E3F,pump.label,4,text,abc,61 62 63,ok,\r\n");
    // --keys and --blocks never change.
    for (const char* form : {"--keys", "--blocks"})
        EXPECT_EQ(with({"list", "a.gdfs", form}).out, run({"list", "a.gdfs", form}).out) << form;
}

} // namespace
