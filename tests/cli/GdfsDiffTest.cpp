// diff says when two files differ where the listed variables do not: in what
// a save leaves out; diff --all compares them record by record.
#include "GdfsRun.h"

#include <nlohmann/json.hpp>

#include <ostream>

using nlohmann::json;

namespace {

// Three records that every case builds on; the records appended after them are numbered from 3.
const std::vector<Rec> Clean = {
    {0x07, 0x0110, {0xA1}},
    {0x07, 0x0120, {0xB1, 0xB2}},
    {0x07, 0x0205, {0xC1, 0xC2, 0xC3}},
};

// Appends records after Clean's three, so the first one added is record 3.
std::vector<Rec> cleanWith(std::initializer_list<Rec> extra)
{
    std::vector<Rec> r = Clean;
    r.insert(r.end(), extra);
    return r;
}

// Appends raw bytes after the encoded records, making bytes after the last record.
Bytes plus(Bytes b, const Bytes& tail)
{
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// 9000 bytes is 0x2328, more than 8192 (0x2000). Cutting this to 8192 bytes makes it differ from
// 0x2000 onward, which is 9000-8192 = 808 bytes.
Bytes longRec(uint8_t tail)
{
    Bytes d(9000, 0x4C);
    d.back() = tail;
    return d;
}

struct HiddenCase {
    const char* name;
    Bytes a, b;
    const char* summary;   // the one line of diff after its fixed start
    const char* allLines;  // what diff --all prints
};

void PrintTo(const HiddenCase& c, std::ostream* os)
{
    *os << c.name;
}

// In each pair the listed variables agree, so only the files differ. In HeaderCount, b's header
// counts 3 records, so its fourth record's 8 encoded bytes show as bytes after the last record. In
// RecordOrder, the repeat moved to record 1 shifts the records after it, so records 1 to 3 all
// differ.
const HiddenCase Cases[] = {
    {"DroppedDuplicate", backupBytes(cleanWith({{0x07, 0x0110, {0xD1}}})), backupBytes(Clean),
     "a.gdfs holds 4 records, b.gdfs 3, the headers count 4 and 3 records",
     "record 3: only in a.gdfs: 0x07:0x0110 (0x01 bytes)\nheader: a.gdfs counts 4 records, b.gdfs 3\n"},
    {"DuplicateBytes", backupBytes(cleanWith({{0x07, 0x0110, {0xD1}}})),
     backupBytes(cleanWith({{0x07, 0x0110, {0xD2}}})), "1 record differs (first: record 3)",
     "record 3: 0x07:0x0110: 0x01 bytes, first difference at 0x00, 1 byte differs\n"},
    {"OverlongTail", backupBytes(cleanWith({{0x07, 0x0300, longRec(1)}})),
     backupBytes(cleanWith({{0x07, 0x0300, longRec(2)}})), "1 record differs (first: record 3)",
     "record 3: 0x07:0x0300: 0x2328 bytes, first difference at 0x2327, 1 byte differs\n"},
    {"OverlongCut", backupBytes(cleanWith({{0x07, 0x0300, longRec(1)}})),
     backupBytes(cleanWith({{0x07, 0x0300, Bytes(8192, 0x4C)}})), "1 record differs (first: record 3)",
     "record 3: 0x07:0x0300: 0x2328 -> 0x2000 bytes, first difference at 0x2000, 808 bytes differ\n"},
    {"TrailingBytes", plus(backupBytes(Clean), {1, 2, 3}), backupBytes(Clean),
     "the bytes after the last record differ (3 bytes and 0 bytes)",
     "after the last record: a.gdfs has 3 bytes, b.gdfs 0 bytes\n"},
    // The same bytes, but b's header counts the duplicate out.
    {"HeaderCount", backupBytes(cleanWith({{0x07, 0x0110, {0xD1}}})),
     backupBytes(cleanWith({{0x07, 0x0110, {0xD1}}}), 3),
     "a.gdfs holds 4 records, b.gdfs 3, the headers count 4 and 3 records, the bytes after the last record differ "
     "(0 bytes and 8 bytes)",
     "record 3: only in a.gdfs: 0x07:0x0110 (0x01 bytes)\nheader: a.gdfs counts 4 records, b.gdfs 3\n"
     "after the last record: a.gdfs has 0 bytes, b.gdfs 8 bytes\n"},
    {"RecordOrder", backupBytes({Clean[0], {0x07, 0x0110, {0xD1}}, Clean[1], Clean[2]}),
     backupBytes(cleanWith({{0x07, 0x0110, {0xD1}}})), "3 records differ (first: record 1)",
     "record 1: 0x07:0x0110 in a.gdfs, 0x07:0x0120 in b.gdfs\nrecord 2: 0x07:0x0120 in a.gdfs, 0x07:0x0205 in "
     "b.gdfs\nrecord 3: 0x07:0x0205 in a.gdfs, 0x07:0x0110 in b.gdfs\n"},
};

class GdfsHiddenDiff : public GdfsTest, public ::testing::WithParamInterface<HiddenCase> {};

TEST_P(GdfsHiddenDiff, DiffSaysSoInOneLineAndDiffAllRecordByRecord)
{
    const HiddenCase& c = GetParam();
    put(path("a.gdfs"), c.a);
    put(path("b.gdfs"), c.b);
    const RunResult r = run({"diff", "a.gdfs", "b.gdfs"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The default diff reports such a difference in one fixed-form line.
    EXPECT_EQ(r.out, "the listed variables are the same, but the files are not: " + std::string(c.summary) +
                         "; gdfs diff --all compares record by record\n");
    const RunResult all = run({"diff", "--all", "a.gdfs", "b.gdfs"});
    EXPECT_EQ(all.status, 1) << all.err;
    EXPECT_EQ(all.out, c.allLines);
    const json j = json::parse(run({"diff", "--json", "a.gdfs", "b.gdfs"}).out);
    // The JSON "hidden" field repeats that line's text.
    EXPECT_EQ(j["hidden"], json(firstLine(r.out)));
    // nlohmann's parse throws on bad input, so reaching this check already shows that --all --json
    // printed valid JSON.
    EXPECT_FALSE(json::parse(run({"diff", "--all", "--json", "a.gdfs", "b.gdfs"}).out).is_discarded());
    // Each file is the same as itself.
    for (const char* f : {"a.gdfs", "b.gdfs"})
        for (const char* mode : {"", "--all"}) {
            // The empty mode string adds no argument, so each file is diffed against itself both
            // plainly and with --all.
            std::vector<std::string> args = {"diff", f, f};
            if (*mode)
                args.push_back(mode);
            const RunResult self = run(args);
            EXPECT_EQ(self.status, 0) << f << " " << mode << self.out;
            EXPECT_EQ(self.out, "");
        }
}

INSTANTIATE_TEST_SUITE_P(Kinds, GdfsHiddenDiff, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
