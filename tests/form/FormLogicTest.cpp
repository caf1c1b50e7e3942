// The window's rules without a window: the logic driven through a face whose
// list is a row store, as a list view keeps it, and which records what it is
// told and answers what it is asked.
#include "FormLogic.h"
#include "FormTexts.h"

#include "../backup/FileTestSupport.h"
#include "BackupGen.h"
#include "Codec.h"
#include "Recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using backupgen::backupBytes;
using backupgen::Rec;
using filetest::Bytes;
using filetest::put;
using filetest::slurp;

// Hex text of v for the list's fields, with minDigits passed on to AppendHexNumber. Listed and
// InsertRow use it, so the fake writes and looks up the same texts the logic's rows carry.
std::u16string hex16(uint32_t v, int minDigits)
{
    std::u16string s;
    AppendHexNumber(s, v, minDigits);
    return s;
}

// std::to_string gives ASCII digits only, so widening each char to char16_t is exact: 8192 becomes
// u"8192".
std::u16string dec16(uint32_t v)
{
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

// Stands in for the window. Its list is a real TRowStore, every Tell and Ask is recorded, and Ask
// answers from `answers`. resetting_ refers to the fixture's flag, so the fake sees the value the
// logic raises and lowers during a load.
class FakeFace : public TFormFace {
public:
    // Holds only a reference, so the bool must outlive the fake; the fixture declares `resetting`
    // before `face` for this reason.
    explicit FakeFace(const bool& resetting) : resetting_(resetting) {}

    TRowStore list;
    // -1 means no row is selected; SelectedRow returns it and the Add and Store tests compare
    // against it.
    int32_t selected = -1;
    // The byte view's contents. SizeBytes sets its length and zero-fills it; ShowBytes then
    // overwrites it from the start.
    std::vector<uint8_t> view;
    std::vector<std::pair<TBox, std::string>> told;
    std::vector<std::string> asked;
    std::vector<bool> answers; // in turn; No once they run out
    // Whether the reset flag was up at the moment Empty ran; the first test expects it was, so the
    // list is emptied inside the reset.
    bool emptiedResetting = false;
    std::vector<std::string> load; // the load's steps, in order

    int32_t Rows() override { return list.count(); }
    // Size reads field 3, the decimal size, and any other kind reads field 4, the decimal record
    // number. A text that decimalField refuses throws, so a test fails loudly instead of reading
    // 0.
    int32_t RowNumber(int32_t row, TRowNumber what) override
    {
        uint32_t v = 0;
        if (!list.decimalField(row, what == TRowNumber::Size ? 3 : 4, v))
            throw std::runtime_error("not a number");
        return static_cast<int32_t>(v);
    }
    // The key's bits 16–23 give the block as two hex digits and its low 16 bits the unit as four:
    // key 0x010110 asks for block 01, unit 0110.
    bool Listed(TVariableKey key) override { return list.containsPair(hex16(key >> 16 & 0xFF, 2), hex16(key & 0xFFFF, 4)); }
    // The row must exist before setField can write it. The five fields go in the order RowNumber
    // reads them: block, unit, hex size, decimal size, record.
    void InsertRow(int32_t at, const TNumberRow& r) override
    {
        list.insert(at);
        const std::u16string texts[] = {hex16(r.block, 2), hex16(r.unit, 4), hex16(r.size, 2), dec16(r.size),
                                        dec16(r.record)};
        for (int f = 0; f < 5; ++f)
            list.setField(at, f, texts[f]);
    }
    // Goes straight to the store's appendNumbers, which refuses rows whose block and unit are
    // already listed, so a load's batches are deduplicated as the real list would do it.
    void AppendRows(std::span<const TNumberRow> rows) override { list.appendNumbers(rows); }
    // Writes both size texts, hex in field 2 and decimal in field 3, so RowNumber(Size) and
    // field(row, 2) agree. The Select test uses this to plant a size larger than a variable holds.
    void SetRowSize(int32_t row, int32_t size) override
    {
        list.setField(row, 2, hex16(static_cast<uint32_t>(size), 2));
        list.setField(row, 3, dec16(static_cast<uint32_t>(size)));
    }
    int32_t SelectedRow() override { return selected; }
    void SelectRow(int32_t row) override { selected = row; }
    // Clears the list, the view and the selection together, and logs "emptied" as the load's first
    // step.
    void Empty() override
    {
        emptiedResetting = resetting_;
        list.clear();
        view.clear();
        selected = -1;
        load.push_back("emptied");
    }
    // The log entry shows whether the reset flag was up when the load began; a plain load expects
    // "starting".
    void LoadStarting() override { load.push_back(resetting_ ? "starting, resetting" : "starting"); }
    void LoadCounted(int32_t count, int32_t records) override
    {
        load.push_back("count " + std::to_string(count) + " of " + std::to_string(records));
    }
    void LoadRead(int32_t read) override { load.push_back("read " + std::to_string(read)); }
    void LoadEnded() override { load.push_back("ended"); }
    // The view is resized only here. ShowBytes copies into the existing vector, so it needs a
    // SizeBytes of at least n first.
    void SizeBytes(int32_t size) override { view.assign(static_cast<std::size_t>(size), 0); }
    void ShowBytes(const uint8_t* bytes, int32_t n) override { std::copy(bytes, bytes + n, view.begin()); }
    // Returns min(view length, max) bytes: with 8292 bytes shown and max 8192, 8192 are copied and
    // returned.
    int32_t ShownBytes(uint8_t* out, int32_t max) override
    {
        const auto n = std::min<std::size_t>(view.size(), static_cast<std::size_t>(max));
        std::copy_n(view.begin(), n, out);
        return static_cast<int32_t>(n);
    }
    // The whole view's length, even when ShownBytes is capped by max; the cut-store warning counts
    // the bytes past the limit against this.
    int64_t ShownSize() override { return static_cast<int64_t>(view.size()); }
    void Tell(TBox kind, const std::string& text) override { told.emplace_back(kind, text); }
    // The i-th question gets answers[i-1]. Once the questions outnumber the answers, the reply is
    // No: with answers {true}, the second Ask returns false.
    bool Ask(const std::string& question) override
    {
        asked.push_back(question);
        return asked.size() <= answers.size() && answers[asked.size() - 1];
    }

    // Record numbers of all rows in list order; the tests compare this to say which records became
    // rows and where.
    std::vector<int32_t> records()
    {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < Rows(); ++i)
            out.push_back(RowNumber(i, TRowNumber::Record));
        return out;
    }

private:
    const bool& resetting_;
};

// mkdtemp fills in the XXXXXX in place and creates the folder, so each fixture gets its own
// folder. A failure throws before any test runs.
fs::path scratchFolder()
{
    char tmpl[] = "/tmp/form-logic-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("no scratch folder");
    return tmpl;
}

class FormLogicTest : public ::testing::Test {
protected:
    // Removes the scratch folder and everything the test wrote into it.
    ~FormLogicTest() override { fs::remove_all(dir); }

    // Process on a file holding `recs`.
    void loadRecs(const std::vector<Rec>& recs)
    {
        // Each call overwrites in.gdfs, so a test can load again in the same folder.
        put(dir / "in.gdfs", backupBytes(recs));
        logic.Process((dir / "in.gdfs").string(), face);
    }

    // Members are built in declaration order. resetting must come before logic and face, which
    // both bind it by reference, and table must come before the logic that uses it.
    const fs::path dir = scratchFolder();
    TVariableTable table;
    bool resetting = false;
    TFormLogic logic{table, resetting};
    FakeFace face{resetting};
};

// Rows as (unit high, unit low): (01,10), (01,20), (02,05), in blocks 1, 1, 2.
const std::vector<Rec> ThreeRows = {
    {0x01, 0x0110, {0x11, 0x12}},
    {0x01, 0x0120, {0x21, 0x22, 0x23}},
    {0x02, 0x0205, {0x31}},
};

// Record 2 repeats (01,0110) and is not listed. Record 3 has the same unit in block 02 and is
// listed, because the pair is block and unit. All four records stay in the table, and the reset
// flag is down again once the load is over.
TEST_F(FormLogicTest, ProcessListsTheFirstRecordOfEachBlockAndUnit)
{
    loadRecs({{0x01, 0x0110, {0x11}}, {0x01, 0x0120, {0x21}}, {0x01, 0x0110, {0x99}}, {0x02, 0x0110, {}}});
    EXPECT_FALSE(resetting);
    EXPECT_TRUE(face.emptiedResetting);
    EXPECT_EQ(face.records(), (std::vector<int32_t>{0, 1, 3}));
    EXPECT_EQ(table.length(), 4);
    const std::vector<std::string> steps = {"emptied", "starting", "count 4 of 4", "read 4", "ended"};
    EXPECT_EQ(face.load, steps);
}

// Cutting the final byte leaves the third record short. Rows 0 and 1 stay, the log stops at "read
// 2" and the reset flag is lowered even though Process throws.
TEST_F(FormLogicTest, ProcessOfADamagedFileKeepsTheRowsBeforeTheDamageAndThrows)
{
    Bytes bytes = backupBytes(ThreeRows);
    bytes.resize(bytes.size() - 1); // the last record's data is cut short
    put(dir / "in.gdfs", bytes);
    EXPECT_THROW(logic.Process((dir / "in.gdfs").string(), face), BackupError);
    EXPECT_EQ(face.records(), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(face.load.back(), "read 2"); // and never "ended"
    EXPECT_FALSE(resetting);
}

// Lets a case tack bytes onto a whole backup, as the trailing-bytes case does.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ThreeRows is 4 + 9 + 10 + 8 = 31 bytes: its last record starts at 0x17.
struct LoadCase {
    // Shown by SCOPED_TRACE, so a failure names its case.
    const char* name;
    Bytes file;
    // What the warning after the load must say, in order; none: no warning.
    std::vector<std::string> says;
};

// A record takes 7 bytes plus its data. The 2-byte count in the header leaves ThreeRows' last
// record, 8 bytes at 0x17, past the count. In "all of them", the offset is 4 + 8 + 9 + 8 = 29 =
// 0x1D, and the last record takes 7 + 8193 = 8200 bytes. That record lies past the count of 3, so
// only that loss is reported, not its length. Empty variables and identical duplicates give no
// warning.
std::vector<LoadCase> loadCases()
{
    const Rec a{0x01, 0x0110, {0x11}};
    const Rec b{0x01, 0x0120, {0x21, 0x22}};
    return {
        {"clean", backupBytes(ThreeRows), {}},
        {"empty variables only", backupBytes({a, {0x01, 0x0130, {}}, b, {0x02, 0x0000, {}}}), {}},
        {"identical duplicate", backupBytes({a, b, a}), {}},
        {"differing duplicate", backupBytes({a, b, {0x01, 0x0110, {0x99}}}),
         {"- 1 duplicate with bytes of its own (0x01:0x0110 at record 2)\n"}},
        {"over-long record", backupBytes({a, {0x01, 0x0120, Bytes(MaxVariableData + 8, 0x5A)}, b}),
         {"- 8 bytes past 8192 in 1 over-long record (0x01:0x0120 at record 1)\n"}},
        {"a record past the header's count", backupBytes(ThreeRows, 2),
         {"- 1 record after the header's count (8 bytes from 0x17)\n"}},
        {"trailing bytes", backupBytes(ThreeRows) + Bytes{1, 2, 3}, {"- 3 bytes after the last record (from 0x1F)\n"}},
        {"all of them", backupBytes({a, b, {0x01, 0x0110, {0x98}}, {0x03, 0x0001, Bytes(MaxVariableData + 1, 1)}}, 3),
         {"- 1 duplicate with bytes of its own (0x01:0x0110 at record 2)\n",
          "- 1 record after the header's count (8200 bytes from 0x1D)\n"}},
    };
}

TEST_F(FormLogicTest, ProcessSaysOnceWhatASaveOfTheListWouldNotWriteBack)
{
    for (const LoadCase& c : loadCases()) {
        SCOPED_TRACE(c.name);
        face.told.clear();
        put(dir / "in.gdfs", c.file);
        logic.Process((dir / "in.gdfs").string(), face);
        if (c.says.empty()) {
            // Printing told[0] is reached only when told is not empty, since EXPECT_TRUE streams
            // its message only on failure.
            EXPECT_TRUE(face.told.empty()) << face.told[0].second;
            continue;
        }
        ASSERT_EQ(face.told.size(), 1u);
        EXPECT_EQ(face.told[0].first, TFormFace::TBox::Warning);
        const std::string& text = face.told[0].second;
        // The file, each loss in turn, and where to see all of it.
        std::size_t at = text.find((dir / "in.gdfs").string());
        EXPECT_EQ(at, 1u) << text;
        for (const std::string& part : c.says) {
            const std::size_t found = text.find(part, at);
            EXPECT_NE(found, std::string::npos) << part << " in\n" << text;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_NE(text.find("gdfs check \"" + (dir / "in.gdfs").string() + "\" lists all"), std::string::npos) << text;
        // Only the load's final log entry is checked: the warning is raised once the whole load
        // has run.
        EXPECT_EQ(face.load.back(), "ended"); // after the load, not in the middle of it
    }
}

// Records 0–69 are units 0–69. Record 70 repeats unit 3 with other bytes, record 71 is new, and
// record 72 repeats unit 5 with the same bytes, which is not a loss. Records 73–76 repeat units
// 6–9 with other bytes, and record 77 is new. That makes 70 + 2 = 72 rows and 5 differing
// duplicates, of which the warning names the first three and then "...".
TEST_F(FormLogicTest, ProcessNamesTheFirstDuplicatesAcrossRowBatches)
{
    // 70 distinct variables; then repeats of units 3 (other bytes), 5 (the
    // same bytes) and 6, 7, 8, 9 (other bytes) among new ones, past a batch
    // of rows.
    std::vector<Rec> recs;
    for (uint16_t u = 0; u < 70; ++u)
        recs.push_back({0x01, u, {static_cast<uint8_t>(u)}});
    recs.push_back({0x01, 3, {0xEE}});
    recs.push_back({0x02, 0, {0x01}});
    recs.push_back({0x01, 5, {5}});
    for (uint16_t u = 6; u < 10; ++u)
        recs.push_back({0x01, u, {0xEE}});
    recs.push_back({0x02, 1, {0x01}});
    loadRecs(recs);
    EXPECT_EQ(face.Rows(), 72);
    ASSERT_EQ(face.told.size(), 1u);
    EXPECT_NE(face.told[0].second.find("- 5 duplicates with bytes of their own (0x01:0x0003 at record 70, 0x01:0x0006 "
                                       "at record 73, 0x01:0x0007 at record 74, ...)\n"),
              std::string::npos)
        << face.told[0].second;
}

// Records sit at 0x04, 0x0C, 0x14 and 0x1C. The last needs 7 + 2 = 9 bytes, but the cut leaves 8.
// Three records were read, and the duplicate makes them two variables. Everything goes into the
// exception text and nothing is told.
TEST_F(FormLogicTest, ADamagedLoadSaysHowManyRecordsWereReadAndKept)
{
    const Rec a{0x01, 0x0110, {0x11}};
    Bytes bytes = backupBytes({a, {0x01, 0x0120, {0x21}}, a, {0x02, 0x0205, {0x31, 0x32}}});
    bytes.resize(bytes.size() - 1); // the last record's data is cut short
    put(dir / "in.gdfs", bytes);
    try {
        logic.Process((dir / "in.gdfs").string(), face);
        ADD_FAILURE() << "no error";
    } catch (const BackupError& e) {
        EXPECT_STREQ(e.what(), "Record 3 at offset 0x1C runs past the end of the file (needs 9 bytes, 8 left); 3 of 4 "
                               "records were read. The list keeps those 3 records as 2 variables; a save writes "
                               "only them.");
    }
    EXPECT_EQ(face.records(), (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(face.told.empty()); // the error box says it all
}

TEST_F(FormLogicTest, ProcessNotesAnInterruptedSaveBeforeReading)
{
    // Builds what a save leaves behind: a copy of the old bytes and an info note beside the file.
    // Process must warn with RecoveryNotice plus a full stop and still list all three rows.
    const Bytes old = backupBytes(ThreeRows);
    put(dir / "a.gdfs", old);
    TRecoveryCopy copy;
    copy.file = (dir / "a.gdfs").string();
    copy.copy = (dir / ".a.gdfs.tavilon-old-AAAAAA").string();
    copy.info = (dir / ".a.gdfs.tavilon-info-AAAAAA").string();
    copy.size = static_cast<int64_t>(old.size());
    put(copy.copy, old);
    const std::string note = RecoveryInfoText(copy);
    put(copy.info, Bytes(note.begin(), note.end()));

    logic.Process(copy.file, face);
    ASSERT_EQ(face.told.size(), 1u);
    EXPECT_EQ(face.told[0].first, TFormFace::TBox::Warning);
    EXPECT_EQ(face.told[0].second, RecoveryNotice(copy) + ".");
    EXPECT_EQ(face.Rows(), 3);
}

// Row 1 shows its three bytes. While resetting, row 0 shows only its length of 2 as zeros. A
// planted size of MaxVariableData + 1 throws RangeError.
TEST_F(FormLogicTest, SelectShowsTheRowsBytesAndOnlyItsSizeWhileResetting)
{
    loadRecs(ThreeRows);
    logic.Select(1, face);
    EXPECT_EQ(face.view, (Bytes{0x21, 0x22, 0x23}));
    resetting = true;
    logic.Select(0, face);
    EXPECT_EQ(face.view, (Bytes{0, 0}));
    resetting = false;
    // A row whose size says more than a variable holds.
    face.SetRowSize(2, MaxVariableData + 1);
    EXPECT_THROW(logic.Select(2, face), RangeError);
}

// Each case loads afresh, so row 1 starts as (01,0120) with 3 bytes. View byte i is i * 7, so a
// cut shows which bytes were kept. With none selected, the row keeps size 3 and bytes 21 22 23.
TEST_F(FormLogicTest, StoreGivesTheSelectedVariableTheBytesShownCutToTheLimit)
{
    struct Case {
        const char* name;
        int32_t selected;
        std::size_t shown;
        int32_t stored; // the row's size after; -1: the row is left alone
    } cases[] = {
        {"none selected", -1, 5, -1},
        {"a few bytes", 1, 5, 5},
        {"nothing shown", 1, 0, 0},
        {"at the limit", 1, MaxVariableData, MaxVariableData},
        {"past the limit", 1, MaxVariableData + 100, MaxVariableData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadRecs(ThreeRows);
        face.selected = c.selected;
        face.view.resize(c.shown);
        for (std::size_t i = 0; i < c.shown; ++i)
            face.view[i] = static_cast<uint8_t>(i * 7);
        logic.Store(face);
        // Both size texts in the row and the table entry must move together; record 1 is row 1
        // here because ThreeRows loads in list order.
        const int32_t expected = c.stored < 0 ? 3 : c.stored;
        EXPECT_EQ(face.RowNumber(1, TRowNumber::Size), expected);
        EXPECT_EQ(face.list.field(1, 2), hex16(static_cast<uint32_t>(expected), 2));
        EXPECT_EQ(table[1].Size, expected);
        Bytes held(static_cast<std::size_t>(table[1].Size));
        table[1].Data.copyTo(held.data(), held.size());
        const Bytes want = c.stored < 0 ? Bytes{0x21, 0x22, 0x23} : Bytes(face.view.begin(), face.view.begin() + expected);
        EXPECT_EQ(held, want);
    }
}

// The table always ends at MaxVariableData, here 8192. Only a store past it warns, with the count
// of dropped bytes and the singular for one.
TEST_F(FormLogicTest, AStoreThatCutsSaysHowManyBytesWereNotStored)
{
    const struct {
        std::size_t shown;
        const char* says; // nullptr: nothing
    } cases[] = {
        {MaxVariableData, nullptr},
        {MaxVariableData + 1, "The 1 byte past them was not stored"},
        {MaxVariableData + 300, "The 300 bytes past them were not stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        loadRecs(ThreeRows);
        face.told.clear();
        face.selected = 1;
        face.view.assign(c.shown, 0x42);
        logic.Store(face);
        EXPECT_EQ(table[1].Size, MaxVariableData);
        if (!c.says) {
            EXPECT_TRUE(face.told.empty());
            continue;
        }
        ASSERT_EQ(face.told.size(), 1u);
        EXPECT_EQ(face.told[0].first, TFormFace::TBox::Warning);
        EXPECT_NE(face.told[0].second.find("Only the first 8192 bytes were stored"), std::string::npos);
        EXPECT_NE(face.told[0].second.find(c.says), std::string::npos) << face.told[0].second;
    }
}

// The expected order comes from a TWorkingCopy given the same file, whose Add returns -1 for a
// listed pair. Only the low byte and then the high byte decide the place: (01,0130) goes after
// (02,05). The selection is the target row when it exists. A listed pair still takes a record, so
// the table has 4 either way.
TEST_F(FormLogicTest, AddPutsTheVariableWhereTheWorkingCopyWould)
{
    struct Case {
        const char16_t* block;
        const char16_t* unit;
        int32_t row;   // where it goes, and the row selected when that is a row; -1 none
        bool inserted; // false: already listed
    } cases[] = {
        {u"01", u"0115", 1, true},  // before (01,20): both bytes at least
        {u"01", u"0105", 0, true},  // before the first
        {u"01", u"0130", 3, true},  // (02,05) has a lower low byte: at the end
        {u"07", u"0110", 0, true},  // the block is not compared
        {u"ff", u"FFFF", 3, true},  // digits of either case
        {u"1", u"0000", 0, true},   // one digit
        {u"01", u"0110", 0, false}, // listed: selects the row where it would go
        {u"02", u"0205", 2, false},
    };
    for (const Case& c : cases) {
        const std::u16string block = c.block, unit = c.unit;
        SCOPED_TRACE(std::string(block.begin(), block.end()) + ":" + std::string(unit.begin(), unit.end()));
        loadRecs(ThreeRows);
        logic.Add(block, unit, face);

        TWorkingCopy wc;
        wc.Load(backupBytes(ThreeRows));
        // The unit text is split into its high and low two-digit halves, as the working copy takes
        // them.
        const auto b = TFormLogic::ParseHex(block);
        const auto hi = TFormLogic::ParseHex(unit.substr(0, 2));
        const auto lo = TFormLogic::ParseHex(unit.substr(2, 2));
        ASSERT_TRUE(b && hi && lo);
        const int32_t unitRow = wc.Add(*b, *hi, *lo);
        EXPECT_EQ(unitRow, c.inserted ? c.row : -1);
        EXPECT_EQ(face.records(), std::vector<int32_t>(wc.Order().begin(), wc.Order().end()));

        EXPECT_EQ(face.Rows(), c.inserted ? 4 : 3);
        EXPECT_EQ(face.selected, c.row < face.Rows() ? c.row : -1);
        EXPECT_EQ(table.length(), 4); // a record is taken either way
        if (c.inserted) {
            // A new row has size 0 and the next record number, 3.
            EXPECT_EQ(face.list.field(c.row, 0), hex16(static_cast<uint32_t>(*b), 2));
            EXPECT_EQ(face.RowNumber(c.row, TRowNumber::Size), 0);
            EXPECT_EQ(face.RowNumber(c.row, TRowNumber::Record), 3);
        }
        EXPECT_TRUE(face.told.empty());
    }
}

// Refused: an empty block or unit, non-hex digits, a two-digit unit, a space, a sign and a "0x"
// prefix. Each gets the one Plain box, and the list and selection stay as loaded.
TEST_F(FormLogicTest, AddWithTextsThatAreNotHexSaysGrowUpAndListsNothing)
{
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"", u"0110"},   {u"0g", u"0110"}, {u"01", u"01"},  {u"01", u""},
        {u"01", u"zz10"}, {u"01", u"01 0"}, {u"-1", u"0110"}, {u"01", u"0x10"},
    };
    for (const auto& [block, unit] : cases) {
        const std::u16string b = block, u = unit;
        SCOPED_TRACE(std::string(b.begin(), b.end()) + ":" + std::string(u.begin(), u.end()));
        loadRecs(ThreeRows);
        face.told.clear();
        logic.Add(b, u, face);
        ASSERT_EQ(face.told.size(), 1u);
        EXPECT_EQ(face.told[0].first, TFormFace::TBox::Plain);
        EXPECT_EQ(face.told[0].second, "Grow up...\r\n...enter correct values.");
        EXPECT_EQ(face.records(), (std::vector<int32_t>{0, 1, 2}));
        EXPECT_EQ(face.selected, -1);
    }
}

// (03,0100) has the lowest low byte and goes to row 0, which pushes (01,0110) to row 1; that row
// is then emptied. (04,0300) ends at row 4 and gets E1 E2. The save skips both empty rows and
// writes the rest in list order.
TEST_F(FormLogicTest, SaveWritesTheRowsInListOrderLeavingEmptyOnesOut)
{
    loadRecs(ThreeRows);
    logic.Add(u"03", u"0100", face); // row 0, empty: left out
    logic.Add(u"04", u"0300", face); // the end
    face.selected = 4;
    face.view = {0xE1, 0xE2};
    logic.Store(face);
    face.selected = 1;
    face.view = {};
    logic.Store(face); // (01,10) emptied: left out
    const fs::path out = dir / "out.gdfs";
    logic.Save(out.string(), face);
    EXPECT_EQ(slurp(out), backupBytes({ThreeRows[1], ThreeRows[2], {0x04, 0x0300, {0xE1, 0xE2}}}));
    EXPECT_TRUE(face.asked.empty());
    EXPECT_TRUE(face.told.empty());
}

TEST_F(FormLogicTest, SaveAsksBeforeWritingOverAFileThatChangedOnDisk)
{
    struct Case {
        const char* name;
        bool changed;
        std::vector<bool> answers;
        std::size_t questions;
        bool written;
    } cases[] = {
        {"unchanged", false, {}, 0, true},
        {"changed, no", true, {false}, 1, false},
        {"changed, yes", true, {true}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadRecs(ThreeRows);
        const fs::path in = dir / "in.gdfs";
        // A one-record backup whose size differs from ThreeRows' 31 bytes.
        const Bytes theirs = backupBytes({{0x09, 0x0909, {0x09}}});
        if (c.changed) {
            // Another size, so the stamp differs whatever the clock's grain.
            put(in, theirs);
        }
        face.asked.clear();
        face.answers = c.answers;
        logic.Save(in.string(), face);
        ASSERT_EQ(face.asked.size(), c.questions);
        if (c.questions) {
            EXPECT_EQ(face.asked[0], "\"" + os::SaveTarget(in.string()) +
                                         "\" has changed on disk since this window last read or saved it. Save "
                                         "over it, and lose those changes?");
        }
        // After a No the file keeps the other writer's bytes; after a Yes or no change it holds
        // the list.
        EXPECT_EQ(slurp(in), c.written ? backupBytes(ThreeRows) : theirs);
        // Asked once about that version: the next Save writes without asking.
        face.answers.clear();
        logic.Save(in.string(), face);
        EXPECT_EQ(face.asked.size(), c.questions + (c.written ? 0 : 1));
    }
}

// Offset shows start, Length shows count, and Selection shows start and end, each with at least
// two hex digits: count 2 reads "0x02". A start of -1 shows as sixteen F digits.
TEST(FormLogicStatus, ReadsTheByteViewsSelection)
{
    struct Case {
        int64_t start, end, count;
        const char *offset, *length, *selection;
    } cases[] = {
        {0, 0, 0, "0x00", "0x00", "0x00 - 0x00"},
        {0x1F, 0x10, 0x10, "0x1F", "0x10", "0x1F - 0x10"},
        {0x1FFF, 0x2000, 2, "0x1FFF", "0x02", "0x1FFF - 0x2000"},
        {-1, -1, 0, "0xFFFFFFFFFFFFFFFF", "0x00", "0xFFFFFFFFFFFFFFFF - 0xFFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        const TStatusLine s = TFormLogic::Status(c.start, c.end, c.count);
        EXPECT_EQ(s.offset.caption, "Offset");
        EXPECT_EQ(s.length.caption, "Length");
        EXPECT_EQ(s.selection.caption, "Selection");
        EXPECT_EQ(s.offset.text, c.offset);
        EXPECT_EQ(s.length.text, c.length);
        EXPECT_EQ(s.selection.text, c.selection);
    }
}

// A full stop is added after plain text, a slash and a UTF-8 é, but not after a full stop or a
// double quote, and an empty text stays empty.
TEST(FormTextsTest, ErrorTextAddsAFullStopOnlyAfterABytePastIt)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Range check error", "Range check error."}, {"stop.", "stop."},   {"quote\"", "quote\""},
        {"slash/", "slash/."},                       {"", ""},             {"ends in \xC3\xA9", "ends in \xC3\xA9."},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(FormTexts::ErrorText(in), out) << in;
    EXPECT_EQ(FormTexts::NotAnInteger("1x"), "'1x' is not a valid integer value");
}

} // namespace
