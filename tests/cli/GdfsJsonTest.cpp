// With --json every outcome is JSON on stdout, errors too; check takes many
// files at once.
#include "GdfsRun.h"

#include <nlohmann/json.hpp>

#include <sstream>

using nlohmann::json;

namespace {

const std::vector<Rec> Clean = {{0x07, 0x0110, {0xA1}}, {0x07, 0x0120, {0xB1, 0xB2}}};

// Cutting the last byte damages the final record, record 1. The listing test below expects it at
// offset 12 (0xC), so only record 0 can be listed.
Bytes damaged()
{
    Bytes b = backupBytes(Clean);
    b.resize(b.size() - 1);
    return b;
}

// Every line of stdout is one JSON document.
std::vector<json> jsonLines(const std::string& out)
{
    std::vector<json> docs;
    std::istringstream in(out);
    // With exceptions off, a line that is not JSON becomes a discarded value instead of throwing,
    // so the test fails on a comparison rather than aborting.
    for (std::string line; std::getline(in, line);)
        docs.push_back(json::parse(line, nullptr, false));
    return docs;
}

class GdfsJson : public GdfsTest {
protected:
    void SetUp() override
    {
        GdfsTest::SetUp();
        put(path("clean.gdfs"), backupBytes(Clean));
        // The third record repeats 0x07:0x0110 with different bytes. Check reports it as a
        // "duplicate" finding and exits 1 for this file.
        put(path("lossy.gdfs"), backupBytes({Clean[0], Clean[1], {0x07, 0x0110, {0xD1}}}));
        put(path("bad.gdfs"), damaged());
        // A directory is passed where a file is expected, to make one of the failing runs below.
        fs::create_directory(path("folder"));
    }
};

TEST_F(GdfsJson, EveryErrorIsAJsonDocumentWithItsMessage)
{
    // The list covers I/O failures, damage, a missing diff operand, an unknown option and "-"
    // given twice. Each run must exit 2, start stderr with "gdfs: ", and print one JSON object
    // whose "error" text also appears in stderr.
    const std::vector<std::vector<std::string>> failing = {
        {"list", "missing.gdfs", "--json"},
        {"list", "folder", "--json"},
        {"check", "missing.gdfs", "--json"},
        {"diff", "clean.gdfs", "bad.gdfs", "--json"},
        {"diff", "clean.gdfs", "--json"},
        {"list", "--json", "--bogus", "clean.gdfs"},
        {"check", "--json", "-", "-"},
    };
    for (const auto& args : failing) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << r.out;
        // An rfind from position 0 returns 0 only when stderr begins with the prefix.
        EXPECT_EQ(r.err.rfind("gdfs: ", 0), 0u) << r.err;
        const json j = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.out;
        ASSERT_TRUE(j["error"].is_string()) << r.out;
        EXPECT_NE(r.err.find(j["error"].get<std::string>()), std::string::npos) << r.err;
    }
}

TEST_F(GdfsJson, ADamagedFilesListingSaysSoAndWhere)
{
    const RunResult r = run({"list", "bad.gdfs", "--json"});
    EXPECT_EQ(r.status, 2);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["count"], 1);
    EXPECT_EQ(j["variables"][0]["var"], "0x07:0x0110");
    // 12 is the same offset the message gives in hex as 0xC.
    EXPECT_EQ(j["damaged_at"], 12);
    EXPECT_NE(j["error"].get<std::string>().find("record 1 at offset 0xC"), std::string::npos) << j;
    // Each var feeds back as VAR.
    const RunResult dump = run({"dump", "clean.gdfs", j["variables"][0]["var"].get<std::string>(), "--raw"});
    EXPECT_EQ(dump.out, "\xA1");
    const json whole = json::parse(run({"list", "clean.gdfs", "--json"}).out);
    EXPECT_TRUE(whole["error"].is_null());
    EXPECT_TRUE(whole["damaged_at"].is_null());
}

TEST_F(GdfsJson, CheckOfManyFilesReportsEachAndExitsWithTheWorst)
{
    struct Case {
        std::vector<std::string> files;
        int status;
    };
    // The exit status is the worst across the files: 0 for clean, 1 for a duplicate, 2 for damage.
    // Naming the same clean file twice still gives two reports.
    for (const Case& c : {Case{{"clean.gdfs"}, 0}, Case{{"clean.gdfs", "lossy.gdfs"}, 1},
                          Case{{"bad.gdfs", "clean.gdfs", "lossy.gdfs"}, 2}, Case{{"clean.gdfs", "clean.gdfs"}, 0}}) {
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const RunResult text = run(args);
        EXPECT_EQ(text.status, c.status) << text.out << text.err;
        // One summary line per file, in order, each followed by its findings.
        std::size_t at = 0;
        for (const std::string& f : c.files) {
            at = text.out.find(f + ": ", at);
            ASSERT_NE(at, std::string::npos) << f << "\n" << text.out;
            // A summary must begin a line: it is at the start of stdout or follows a newline.
            EXPECT_TRUE(at == 0 || text.out[at - 1] == '\n');
            ++at;
        }
        args.push_back("--json");
        const RunResult j = run(args);
        EXPECT_EQ(j.status, c.status);
        const std::vector<json> docs = jsonLines(j.out);
        // --json writes one JSON line per file, in the same order as the files were given.
        ASSERT_EQ(docs.size(), c.files.size()) << j.out;
        for (std::size_t i = 0; i < docs.size(); ++i)
            EXPECT_EQ(docs[i]["file"], c.files[i]);
    }
    // A missing file still gets its own document, holding an error, and does not stop the files
    // before it from being reported.
    const RunResult three = run({"check", "clean.gdfs", "lossy.gdfs", "bad.gdfs", "missing.gdfs", "--json"});
    const std::vector<json> docs = jsonLines(three.out);
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_TRUE(docs[0]["findings"].empty());
    EXPECT_EQ(docs[1]["findings"][0]["kind"], "duplicate");
    EXPECT_EQ(docs[2]["damaged_at"], 12);
    EXPECT_TRUE(docs[3]["error"].is_string());
    // Damage and a missing file each get their line on stderr.
    EXPECT_NE(three.err.find("gdfs: bad.gdfs: "), std::string::npos) << three.err;
    EXPECT_NE(three.err.find("missing.gdfs\". No such file"), std::string::npos) << three.err;
}

TEST_F(GdfsJson, CheckListsTheFirstHundredFindingsUnlessAll)
{
    // 150 empty variables in block 0x01, each one a finding, so check exits 1.
    std::vector<Rec> many;
    for (uint16_t u = 0; u < 150; ++u)
        many.push_back({0x01, u, {}});
    put(path("empty.gdfs"), backupBytes(many));
    const RunResult some = run({"check", "empty.gdfs"});
    EXPECT_EQ(some.status, 1);
    // By default only 100 findings are shown, and 150 − 100 = 50 are summed up in the closing
    // line.
    EXPECT_NE(some.out.find("  ... and 50 more (gdfs check --all empty.gdfs lists every one)\n"), std::string::npos);
    const RunResult all = run({"check", "--all", "empty.gdfs"});
    // With --all, the 151 lines are one summary line plus 150 finding lines.
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 151);
    // JSON output lists every finding whether or not --all is given.
    EXPECT_EQ(json::parse(run({"check", "--json", "empty.gdfs"}).out)["findings"].size(), 150u);
}

} // namespace
