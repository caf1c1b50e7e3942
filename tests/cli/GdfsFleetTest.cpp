// gdfs get and grep over a small fleet of generated backups in nested
// folders, and the rule for files that cannot be read; dump and check of a
// damaged file.
#include "GdfsRun.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

using nlohmann::json;

namespace {

std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::vector<json> jsonLines(const std::string& s)
{
    std::vector<json> out;
    for (const std::string& l : lines(s))
        out.push_back(json::parse(l));
    return out;
}

Bytes textBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A backup as the fixture knows it: its records in file order, those past
// the header's count included, and whether it is cut.
struct Known {
    std::string name; // relative to the fleet folder
    std::vector<Rec> recs;
    int32_t count = -1; // header's count when not recs.size()
    std::size_t cutTo = 0; // bytes kept, 0: whole
    Bytes bytes() const
    {
        Bytes b = backupBytes(recs, count);
        if (cutTo)
            b.resize(cutTo);
        return b;
    }
};

constexpr uint16_t Unit = 0x9E3F;
constexpr uint8_t Block = 0x1A;

class GdfsFleetTest : public GdfsTest {
protected:
    // Thirty backups in three site folders, each with 0x1A:0x9E3F holding
    // its number and a text, and random others; plus the odd ones below.
    void makeFleet()
    {
        backupgen::Rng rng(7);
        const char* sites[] = {"north", "south/a", "south/b"};
        for (int s = 0; s < 3; ++s)
            for (int k = 0; k < 10; ++k) {
                Known f;
                char name[64];
                std::snprintf(name, sizeof name, "%s/dev-%02d.gdfs", sites[s], k);
                f.name = name;
                const auto n = static_cast<uint8_t>(s * 10 + k);
                f.recs.push_back({0x12, 0x0A3C, textBytes("PUMP-" + std::to_string(n) + " SETPOINT")});
                f.recs.push_back({Block, Unit, {n, 0x59, 0x88, 0xB6, 0x00, 'V', 'a', 'l', 'v', 'e'}});
                for (int r = 0; r < 6; ++r) {
                    Bytes d(rng.between(1, 40));
                    for (uint8_t& b : d)
                        b = static_cast<uint8_t>(rng.between(0, 3) == 0 ? 0x59 : rng.next());
                    f.recs.push_back({static_cast<uint8_t>(0x20 + r), static_cast<uint16_t>(rng.next()), d});
                }
                known.push_back(f);
            }
        // A duplicate of 0x1A:0x9E3F with bytes of its own, an over-long
        // record whose tail holds the pattern, and records past the count.
        Known odd;
        odd.name = "north/odd.GDFS";
        odd.recs = {{Block, Unit, {0x01, 0x02, 0x03}},
                    {0x30, 0x0001, Bytes(8200, 0x11)},
                    {Block, Unit, {0x59, 0x88, 0xB6, 'p', 'u', 'm', 'p'}},
                    {0x31, 0x0002, {0xAA, 0x59, 0x88, 0xB6}}};
        odd.recs[1].data[8190] = 0x59;
        odd.recs[1].data[8191] = 0x88;
        odd.recs[1].data[8192] = 0xB6;
        odd.count = 3;
        known.push_back(odd);
        // No 0x1A:0x9E3F at all.
        Known missing;
        missing.name = "south/missing.gdfs";
        missing.recs = {{0x12, 0x0A3C, textBytes("PUMP-99")}};
        known.push_back(missing);
        // Cut inside its third record's data: the first two are readable.
        Known damaged;
        damaged.name = "south/b/damaged.gdfs";
        damaged.recs = {{0x12, 0x0A3C, textBytes("PUMP-77")},
                        {0x40, 0x0001, {0x59, 0x88, 0xB6}},
                        {Block, Unit, textBytes("0123456789")}};
        damaged.cutTo = backupBytes(damaged.recs).size() - 4;
        known.push_back(damaged);
        for (const Known& f : known) {
            fs::create_directories(path("fleet/" + f.name).parent_path());
            put(path("fleet/" + f.name), f.bytes());
        }
        put(path("fleet/north/notes.txt"), std::string("59 88 B6 is not in a backup"));
    }

    std::vector<Known> known;
};

// A hit as the naive search of each record's bytes finds it.
using Hit = std::tuple<std::string, int, std::size_t, std::string>; // file, record, offset, where

std::vector<Hit> naiveHits(const std::vector<Known>& files, const Bytes& needle, const std::vector<bool>& any,
                           bool foldCase)
{
    auto fold = [&](uint8_t b) { return foldCase && b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b; };
    std::vector<Hit> hits;
    for (const Known& f : files) {
        const Bytes whole = f.bytes();
        std::set<uint32_t> seen;
        std::size_t at = 4;
        for (std::size_t i = 0; i < f.recs.size(); ++i) {
            const Rec& r = f.recs[i];
            at += 7 + r.data.size();
            if (at > whole.size())
                break; // the damage: this record is not readable
            const uint32_t key = uint32_t{r.block} << 16 | r.unit;
            const bool counted = f.count < 0 || static_cast<int32_t>(i) < f.count;
            const bool first = seen.insert(key).second || !counted;
            for (std::size_t o = 0; o + needle.size() <= r.data.size(); ++o) {
                bool match = true;
                for (std::size_t j = 0; j < needle.size() && match; ++j)
                    match = any[j] || fold(r.data[o + j]) == fold(needle[j]);
                if (!match)
                    continue;
                std::string where = !counted ? "uncounted" : !first ? "dropped"
                                    : o + needle.size() > 8192  ? "overlong"
                                                                : "listed";
                hits.emplace_back("fleet/" + f.name, static_cast<int>(i), o, where);
            }
        }
    }
    std::sort(hits.begin(), hits.end());
    return hits;
}

std::vector<Hit> hitsOf(const std::string& out)
{
    std::vector<Hit> hits;
    for (const json& j : jsonLines(out))
        if (j.contains("offset"))
            hits.emplace_back(j["file"], j["record"], j["offset"], j["where"]);
    std::sort(hits.begin(), hits.end());
    return hits;
}

TEST_F(GdfsFleetTest, GrepFindsWhatANaiveSearchOfEachRecordFinds)
{
    makeFleet();
    struct Case {
        std::vector<std::string> args;
        Bytes needle;
        std::vector<bool> any;
        bool foldCase;
    };
    const std::vector<Case> cases = {
        {{"59 88 B6"}, {0x59, 0x88, 0xB6}, {false, false, false}, false},
        {{"59??B6"}, {0x59, 0, 0xB6}, {false, true, false}, false},
        {{"5959"}, {0x59, 0x59}, {false, false}, false},
        {{"--text", "pump"}, textBytes("pump"), {false, false, false, false}, false},
        {{"--text", "pump", "-i"}, textBytes("pump"), {false, false, false, false}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"grep", "--json", "-r", "fleet"};
        args.insert(args.begin() + 1, c.args.begin(), c.args.end());
        const RunResult r = run(args);
        const std::vector<Hit> expected = naiveHits(known, c.needle, c.any, c.foldCase);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(hitsOf(r.out), expected) << c.args[0];
        // The damaged file's readable part is searched; it still makes exit 2.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("fleet/south/b/damaged.gdfs: "), std::string::npos) << r.err;
    }
    // Each place a save would not keep is reached by the fixture.
    const std::vector<Hit> all = naiveHits(known, {0x59, 0x88, 0xB6}, {false, false, false}, false);
    for (const char* where : {"listed", "dropped", "overlong", "uncounted"})
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Hit& h) { return std::get<3>(h) == where; }))
            << where;
}

TEST_F(GdfsFleetTest, GrepNeverMatchesAcrossTwoRecords)
{
    // The end of one record's data, the next record's head and the start of
    // its data: together in the file, never in one variable.
    put(path("two.gdfs"), backupBytes({{0x01, 0x0001, {0xDE, 0xAD}}, {0x02, 0x0002, {0xBE, 0xEF}}}));
    const Bytes file = slurp(path("two.gdfs"));
    const Bytes across(file.begin() + 12, file.begin() + 21); // AD, the head, BE
    ASSERT_EQ(across.front(), 0xAD);
    ASSERT_EQ(across.back(), 0xBE);
    std::string hex;
    for (uint8_t b : across) {
        char t[4];
        std::snprintf(t, sizeof t, "%02X", b);
        hex += t;
    }
    const RunResult r = run({"grep", hex, "two.gdfs"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(GdfsFleetTest, GrepLinesNameFileVariableOffsetAndPlace)
{
    makeFleet();
    const RunResult r = run({"grep", "59 88 B6", "fleet/north/odd.GDFS", "fleet/north/dev-03.gdfs"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines(r.out);
    const std::vector<std::string> expected = {
        "fleet/north/odd.GDFS:0x30:0x0001:0x1FFE: 11 11 11 11 11 11 11 11 [59 88 B6] 11 11 11 11 11 11 11 (past "
        "8192)",
        "fleet/north/odd.GDFS:0x1A:0x9E3F:0x00: [59 88 B6] 70 75 6D 70 (dropped duplicate)",
        "fleet/north/odd.GDFS:0x31:0x0002:0x01: AA [59 88 B6] (past the count)",
        "fleet/north/dev-03.gdfs:0x1A:0x9E3F:0x01: 03 [59 88 B6] 00 56 61 6C 76 65",
    };
    ASSERT_GE(got.size(), expected.size()) << r.out;
    for (const std::string& line : expected)
        EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line << "\n" << r.out;
    // -l names each file once, -c counts per file, --var keeps one variable.
    EXPECT_EQ(run({"grep", "-l", "59 88 B6", "fleet/north/odd.GDFS", "fleet/south/missing.gdfs"}).out,
              "fleet/north/odd.GDFS\n");
    EXPECT_EQ(run({"grep", "-c", "59 88 B6", "fleet/north/odd.GDFS", "fleet/south/missing.gdfs"}).out,
              "fleet/north/odd.GDFS:3\nfleet/south/missing.gdfs:0\n");
    EXPECT_EQ(run({"grep", "--var", "1a:9e3f", "-c", "59 88 B6", "fleet/north/odd.GDFS"}).out,
              "fleet/north/odd.GDFS:1\n");
}

TEST_F(GdfsFleetTest, WalksFoldersForGdfsNamesInAnyCaseUnlessIncludeSays)
{
    makeFleet();
    const RunResult r = run({"grep", "-l", "--text", "PUMP", "-r", "fleet"});
    const std::vector<std::string> got = lines(r.out);
    // The thirty, missing and the readable part of damaged; odd has "pump" only.
    EXPECT_EQ(got.size(), 32u) << r.out;
    EXPECT_EQ(std::count(got.begin(), got.end(), "fleet/north/notes.txt"), 0);
    // Any name --include matches; a file that is no backup is a damaged one.
    const RunResult txt = run({"get", "-r", "fleet", "--include", "*.TXT", "1a:9e3f"});
    EXPECT_EQ(txt.out.rfind("fleet/north/notes.txt\t-\tdamaged: ", 0), 0u) << txt.out;
    EXPECT_EQ(lines(txt.out).size(), 1u) << txt.out;
    EXPECT_EQ(txt.status, 2);
    // Without -r a folder is a file that cannot be read: the others go on.
    const RunResult folder = run({"get", "fleet/north", "fleet/north/dev-01.gdfs", "1a:9e3f", "--as", "u8"});
    EXPECT_EQ(folder.status, 2);
    EXPECT_EQ(lines(folder.out).at(1), "fleet/north/dev-01.gdfs\t1");
    EXPECT_NE(folder.err.find("-r"), std::string::npos) << folder.err;
}

TEST_F(GdfsFleetTest, GetReadsEveryTypeFromKnownBytes)
{
    // Offsets 0..: 81 FE 12 34 56 78 9A BC DE F0, then 1.5f LE, 0.1 BE, text.
    Bytes v = {0x81, 0xFE, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    const float f = 0.1f;
    uint32_t fu;
    std::memcpy(&fu, &f, 4);
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(fu >> (8 * i))); // at 10, little-endian
    const double d = 0.1;
    uint64_t du;
    std::memcpy(&du, &d, 8);
    for (int i = 7; i >= 0; --i)
        v.push_back(static_cast<uint8_t>(du >> (8 * i))); // at 14, big-endian
    for (char c : std::string("A,\"b\"\\\t"))
        v.push_back(static_cast<uint8_t>(c)); // at 22
    put(path("types.gdfs"), backupBytes({{Block, Unit, v}}));
    struct Case {
        const char* as;
        const char* at;
        const char* value;
    };
    const Case cases[] = {
        {"u8", "0", "129"},
        {"i8", "0", "-127"},
        {"u16le", "0", "65153"},
        {"u16be", "0", "33278"},
        {"i16le", "0", "-383"},
        {"i16be", "0", "-32258"},
        {"u32le", "2", "2018915346"},
        {"u32be", "2", "305419896"},
        {"i32le", "0x06", "-253838182"},
        {"i32be", "6", "-1698898192"},
        {"u64le", "2", "17356517385562371090"},
        {"u64be", "2", "1311768467463790320"},
        {"i64le", "2", "-1090226688147180526"},
        {"i64be", "0", "-9079799782733997380"},
        {"f32le", "10", "0.1"},
        {"f32be", "10", "-429492128"},
        {"f64be", "14", "0.1"},
        {"f64le", "14", "-1.5423487136675799e-180"},
        {"hex", "0x14", "99 9A 41 2C 22 62 22 5C 09"},
        {"text", "22", "A,\"b\"\\x5C\\x09"},
    };
    for (const Case& c : cases) {
        const RunResult r = run({"get", "types.gdfs", "1a:9e3f", "--as", c.as, "--at", c.at});
        EXPECT_EQ(r.status, 0) << c.as << r.err;
        EXPECT_EQ(r.out, "types.gdfs\t" + std::string(c.value) + "\n") << c.as << " at " << c.at;
    }
    // Without --as: the whole variable; a value that would run past its end
    // is a row of its own, exit 1.
    EXPECT_EQ(run({"get", "types.gdfs", "1a:9e3f", "--at", "27"}).out, "types.gdfs\t5C 09\n");
    const RunResult shortRow = run({"get", "types.gdfs", "1a:9e3f", "--at", "26", "--as", "u32le"});
    EXPECT_EQ(shortRow.status, 1);
    EXPECT_EQ(shortRow.out, "types.gdfs\t-\tshort: 0x1A:0x9E3F holds 29 bytes; u32le at 0x1A needs 4\n");
    // CSV quotes what needs it, and reads back the text exactly.
    const RunResult csv = run({"get", "types.gdfs", "1a:9e3f", "--as", "text", "--at", "22", "--csv"});
    EXPECT_EQ(csv.out, "file,var,name,offset,type,value,hex,status,message\r\n"
                       "types.gdfs,0x1A:0x9E3F,,22,text,\"A,\"\"b\"\"\\x5C\\x09\",41 2C 22 62 22 5C 09,ok,\r\n");
}

TEST_F(GdfsFleetTest, GetGivesOneRowPerFileWithAStatus)
{
    makeFleet();
    const RunResult r = run({"get", "--json", "-r", "fleet", "1A:9E3F", "--as", "u8"});
    EXPECT_EQ(r.status, 2) << r.err;
    std::map<std::string, json> rows;
    for (const json& j : jsonLines(r.out))
        rows[j["file"]] = j;
    EXPECT_EQ(rows.size(), 33u) << r.out;
    EXPECT_EQ(rows["fleet/south/a/dev-04.gdfs"]["value"], "14");
    EXPECT_EQ(rows["fleet/south/a/dev-04.gdfs"]["hex"], "0E");
    EXPECT_EQ(rows["fleet/south/a/dev-04.gdfs"]["status"], "ok");
    // The listed one of two: the first.
    EXPECT_EQ(rows["fleet/north/odd.GDFS"]["value"], "1");
    EXPECT_EQ(rows["fleet/south/missing.gdfs"]["status"], "missing");
    EXPECT_TRUE(rows["fleet/south/missing.gdfs"]["value"].is_null());
    const json& bad = rows["fleet/south/b/damaged.gdfs"];
    EXPECT_EQ(bad["status"], "damaged");
    EXPECT_NE(bad["message"].get<std::string>().find("damaged"), std::string::npos) << bad;
    // Said on stderr too, once.
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("gdfs: fleet/south/b/damaged.gdfs: ", 0), 0u) << r.err;
    // The text form of the same rows.
    const RunResult text = run({"get", "fleet/south/missing.gdfs", "fleet/south/b/damaged.gdfs", "1a:9e3f"});
    const std::vector<std::string> got = lines(text.out);
    ASSERT_EQ(got.size(), 2u) << text.out;
    EXPECT_EQ(got[0], "fleet/south/missing.gdfs\t-\tmissing: 0x1A:0x9E3F is not listed");
    EXPECT_EQ(got[1].rfind("fleet/south/b/damaged.gdfs\t-\tdamaged: ", 0), 0u) << got[1];
}

TEST_F(GdfsFleetTest, ExitStatuses)
{
    makeFleet();
    const std::string a = "fleet/north/dev-00.gdfs", missing = "fleet/south/missing.gdfs",
                      damaged = "fleet/south/b/damaged.gdfs";
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"get", a, "fleet/north/dev-01.gdfs", "1a:9e3f"}, 0},
        {{"get", a, missing, "1a:9e3f"}, 1},
        {{"get", a, "1a:9e3f", "--at", "9", "--as", "u16le"}, 1},
        {{"get", missing, damaged, "1a:9e3f"}, 2},
        {{"get", a, "nosuch.gdfs", "1a:9e3f"}, 2},
        {{"get", a, "1a:9e3f", "--as", "u24"}, 2},
        {{"get", a, "1a:9e3f", "--at", "x"}, 2},
        {{"grep", "59 88 B6", a}, 0},
        {{"grep", "FF EE DD CC", a}, 1},
        {{"grep", "59 88 B6", a, damaged}, 2},
        {{"grep", "59 88 B6", a, "nosuch.gdfs"}, 2},
        {{"grep", "5", a}, 2},
        {{"grep", "?? ??", a}, 2},
        {{"grep", "59", "-i", a}, 2},
        {{"check", a, damaged}, 2},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        std::string cmd;
        for (const std::string& w : c.args)
            cmd += w + " ";
        EXPECT_EQ(r.status, c.status) << cmd << "\n" << r.out << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.err.rfind("gdfs: ", 0), 0u) << cmd << r.err;
        }
    }
}

TEST_F(GdfsFleetTest, DumpOfADamagedFileGivesTheSameBytesEverywhere)
{
    makeFleet();
    const std::string damaged = "fleet/south/b/damaged.gdfs";
    const RunResult bare = run({"dump", damaged, "40:0001", "--raw"});
    const RunResult dash = run({"dump", damaged, "40:0001", "--raw", "-o", "-"});
    const RunResult file = run({"dump", damaged, "40:0001", "--raw", "-o", "out.bin"});
    EXPECT_EQ(bare.out, std::string("\x59\x88\xB6"));
    EXPECT_EQ(dash.out, bare.out);
    EXPECT_EQ(slurpText(path("out.bin")), bare.out);
    for (const RunResult* r : {&bare, &dash, &file})
        expectError(*r, "damaged");
    // One the damage hides is not said to be missing from the backup.
    const RunResult hidden = run({"dump", damaged, "1a:9e3f", "--raw", "-o", "hidden.bin"});
    expectError(hidden, "is not among them");
    EXPECT_FALSE(fs::exists(path("hidden.bin")));
}

TEST_F(GdfsFleetTest, CheckAllOfADamagedFileListsEachFindingOnce)
{
    // Two dropped duplicates and an empty variable before the damage.
    std::vector<Rec> recs = {{1, 1, {1}}, {1, 1, {2}}, {1, 1, {3}}, {2, 2, {}}, {3, 3, {1, 2, 3, 4}}};
    Bytes b = backupBytes(recs);
    b.resize(b.size() - 2);
    put(path("cut.gdfs"), b);
    const RunResult r = run({"check", "--all", "cut.gdfs"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.find("more"), std::string::npos) << r.out;
    const std::vector<std::string> got = lines(r.out);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("  ", 0) == 0; }), 3)
        << r.out;
}

// One byte-run patch carries a field to every device that holds its old
// bytes, whatever else differs in that variable (here its first byte, the
// device's number); a whole-variable patch from the same backups fits one.
TEST_F(GdfsFleetTest, AByteRunPatchCarriesAFieldAcrossTheFleetAndUndoesExactly)
{
    makeFleet();
    std::vector<std::string> devices;
    std::map<std::string, Bytes> original;
    for (const Known& f : known)
        if (f.name.find("/dev-") != std::string::npos) {
            devices.push_back("fleet/" + f.name);
            original["fleet/" + f.name] = f.bytes();
        }
    ASSERT_EQ(devices.size(), 30u);
    // One device holds another value in the field.
    const std::string other = "fleet/south/a/dev-03.gdfs";
    ASSERT_EQ(run({"set", other, "1a:9e3f", "--at", "4", "--u8", "7", "--in-place"}).status, 0);
    for (Known& f : known)
        if ("fleet/" + f.name == other) {
            f.recs[1].data[4] = 0x07;
            original[other] = f.bytes();
        }
    ASSERT_EQ(slurp(path(other)), original[other]);

    put(path("golden.gdfs"), original["fleet/north/dev-00.gdfs"]);
    ASSERT_EQ(run({"set", "golden.gdfs", "1a:9e3f", "--at", "4", "--u8", "5", "-o", "edited.gdfs"}).status, 0);
    EXPECT_EQ(run({"diff", "--patch", "--bytes", "golden.gdfs", "edited.gdfs", "-o", "field.json"}).status, 1);
    EXPECT_EQ(json::parse(slurpText(path("field.json"))),
              json::parse(R"({"format": "gdfs-patch", "version": 2, "changes": [
                  {"var": "0x1A:0x9E3F", "runs": [{"at": 4, "old": "00", "new": "05"}]}]})"));
    EXPECT_EQ(run({"diff", "--patch", "golden.gdfs", "edited.gdfs", "-o", "whole.json"}).status, 1);

    auto results = [&](const RunResult& r) {
        std::map<std::string, std::string> out;
        for (const json& j : jsonLines(r.out))
            out[j["file"]] = j["result"];
        return out;
    };
    auto withArgs = [&](std::vector<std::string> args, const std::vector<std::string>& files,
                        std::vector<std::string> tail) {
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };

    // Dry run: the whole-variable patch fits only the golden device; the
    // byte-run one every device but the one with another value.
    const auto whole = results(run(withArgs({"apply", "whole.json"}, devices, {"--check", "--json"})));
    EXPECT_EQ(std::count_if(whole.begin(), whole.end(), [](const auto& e) { return e.second == "would_apply"; }), 1);
    const RunResult check = run(withArgs({"apply", "field.json"}, devices, {"--check", "--json"}));
    EXPECT_EQ(check.status, 1) << check.err;
    for (const auto& [file, result] : results(check))
        EXPECT_EQ(result, file == other ? "mismatch" : "would_apply") << file;
    for (const std::string& d : devices)
        EXPECT_EQ(slurp(path(d)), original[d]) << d << " changed by --check";

    const RunResult applied = run(withArgs({"apply", "field.json"}, devices, {"--in-place"}));
    EXPECT_EQ(applied.status, 1) << applied.err;
    EXPECT_NE(applied.out.find(other + ": does not match; left as it is:\n  0x1A:0x9E3F: at 0x04 expected 00, found 07\n"),
              std::string::npos)
        << applied.out;
    for (const Known& f : known) {
        const std::string file = "fleet/" + f.name;
        if (original.count(file) == 0)
            continue;
        if (file == other) {
            EXPECT_EQ(slurp(path(file)), original[file]);
            continue;
        }
        Known patched = f;
        patched.recs[1].data[4] = 0x05; // only the field; the device's own byte 0 stays
        EXPECT_EQ(slurp(path(file)), patched.bytes()) << file;
    }
    EXPECT_EQ(results(run(withArgs({"apply", "field.json"}, devices, {"--check", "--json"})))["fleet/north/dev-07.gdfs"],
              "already_applied");

    // Undone on three devices: the identical files again.
    const std::vector<std::string> three = {"fleet/north/dev-01.gdfs", "fleet/south/a/dev-05.gdfs",
                                            "fleet/south/b/dev-09.gdfs"};
    const RunResult undone = run(withArgs({"apply", "-R", "field.json"}, three, {"--in-place"}));
    EXPECT_EQ(undone.status, 0) << undone.err;
    for (const std::string& d : three)
        EXPECT_EQ(slurp(path(d)), original[d]) << d;
    // Undone again, or undone where it was never applied: nothing to undo.
    const auto again = results(run(withArgs({"apply", "-R", "field.json"}, three, {"--check", "--json"})));
    for (const std::string& d : three)
        EXPECT_EQ(again.at(d), "not_applied") << d;
    EXPECT_EQ(run({"apply", "-R", "field.json", other, "--check"}).status, 1);
    const RunResult never = run({"apply", "-R", "field.json", "golden.gdfs", "--in-place"});
    EXPECT_EQ(never.out, "golden.gdfs: not applied (it holds the patch's old bytes), so nothing to undo; left as it "
                         "is\n");
}

} // namespace
