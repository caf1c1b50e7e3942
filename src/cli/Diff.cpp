// gdfs diff: two backups compared variable by variable, record by record,
// or as a patch.
#include "Apply.h"
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Output.h"

#include "BackupFormat.h"
#include "Platform.h"
#include "WorkingCopy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

using namespace cli;

namespace {

struct TChange {
    int32_t rowA, rowB;
    int64_t firstDifference;
    int64_t differing;
};

// Positions whose bytes differ, a byte present on one side only counting too.
bool compareBytes(std::span<const uint8_t> a, std::span<const uint8_t> b, int64_t& first, int64_t& differing)
{
    const std::size_t common = std::min(a.size(), b.size());
    first = -1;
    differing = static_cast<int64_t>(std::max(a.size(), b.size()) - common);
    if (std::memcmp(a.data(), b.data(), common) != 0) {
        for (std::size_t i = 0; i < common; ++i)
            if (a[i] != b[i]) {
                if (first < 0)
                    first = static_cast<int64_t>(i);
                ++differing;
            }
    }
    if (first < 0 && a.size() != b.size())
        first = static_cast<int64_t>(common);
    return differing != 0;
}

bool compareData(const TVariableRecord& a, const TVariableRecord& b, int64_t& first, int64_t& differing)
{
    // Most variables of two related backups are equal: settle those in place.
    if (a.Size == b.Size && a.Data.allocated() >= static_cast<std::size_t>(a.Size) &&
        b.Data.allocated() >= static_cast<std::size_t>(b.Size) &&
        (a.Size == 0 ||
         std::memcmp(a.Data.allocatedBytes(), b.Data.allocatedBytes(), static_cast<std::size_t>(a.Size)) == 0)) {
        first = -1;
        differing = 0;
        return false;
    }
    uint8_t da[MaxVariableData], db[MaxVariableData];
    a.Data.copyTo(da, static_cast<std::size_t>(a.Size));
    b.Data.copyTo(db, static_cast<std::size_t>(b.Size));
    return compareBytes(std::span(da, static_cast<std::size_t>(a.Size)), std::span(db, static_cast<std::size_t>(b.Size)),
                        first, differing);
}

// A file as diff sees it: its bytes as read, and its load.
struct TSide {
    std::string name;
    TFileBytes raw;
    std::unique_ptr<TWorkingCopy> wc;

    int32_t records() const { return wc->Table().length(); }
    // A record's head and data, over-long tail included, as the file holds it.
    std::span<const uint8_t> record(int32_t i) const
    {
        return std::span(raw.data() + wc->RecordOffset(i),
                         RecordHeadSize + static_cast<std::size_t>(wc->StoredLength(i)));
    }
    std::span<const uint8_t> trailing() const
    {
        return std::span(raw.data() + wc->EndOfRecords(), raw.size() - wc->EndOfRecords());
    }
};

TSide loadSide(const std::string& path)
{
    TSide s{path, readInput(path), std::make_unique<TWorkingCopy>()};
    s.wc->Load(std::span<const uint8_t>(s.raw.data(), s.raw.size()));
    if (!s.wc->LoadError().empty())
        throw CommandError(path + ": " + loadProblem(*s.wc) +
                           "; cannot compare a damaged backup (gdfs check shows what is readable)");
    return s;
}

// One record position where the files differ.
struct TRecordDiff {
    int32_t record;
    bool inA, inB;
    bool sameVar;
    int64_t firstDifference = -1; // in the data, when sameVar
    int64_t differing = 0;
};

struct TFileDiff {
    std::vector<TRecordDiff> records;
    bool headerDiffers = false;
    bool trailingDiffers = false;
    bool any() const { return !records.empty() || headerDiffers || trailingDiffers; }
};

// Record by record in file order, over-long tails and all.
TFileDiff compareRecords(const TSide& A, const TSide& B)
{
    TFileDiff d;
    const int32_t n = std::max(A.records(), B.records());
    for (int32_t i = 0; i < n; ++i) {
        const bool inA = i < A.records(), inB = i < B.records();
        if (!inA || !inB) {
            d.records.push_back({i, inA, inB, false});
            continue;
        }
        const std::span<const uint8_t> ra = A.record(i), rb = B.record(i);
        if (ra.size() == rb.size() && std::memcmp(ra.data(), rb.data(), ra.size()) == 0)
            continue;
        TRecordDiff r{i, true, true, KeyOf(A.wc->Table()[i]) == KeyOf(B.wc->Table()[i])};
        if (r.sameVar)
            compareBytes(ra.subspan(RecordHeadSize), rb.subspan(RecordHeadSize), r.firstDifference, r.differing);
        d.records.push_back(r);
    }
    d.headerDiffers = A.wc->HeaderCount() != B.wc->HeaderCount();
    const auto ta = A.trailing(), tb = B.trailing();
    d.trailingDiffers = ta.size() != tb.size() || std::memcmp(ta.data(), tb.data(), ta.size()) != 0;
    return d;
}

std::string bytesText(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// What differs where a save does not look, in one line.
std::string hiddenSummary(const TSide& A, const TSide& B, const TFileDiff& d)
{
    std::string s;
    auto part = [&](const std::string& p) { s += (s.empty() ? "" : ", ") + p; };
    if (A.records() != B.records())
        part(A.name + " holds " + std::to_string(A.records()) + " records, " + B.name + " " +
             std::to_string(B.records()));
    std::size_t both = 0;
    int32_t firstBoth = -1;
    for (const TRecordDiff& r : d.records)
        if (r.inA && r.inB) {
            both += 1;
            if (firstBoth < 0)
                firstBoth = r.record;
        }
    if (both > 0)
        part(std::to_string(both) + (both == 1 ? " record differs" : " records differ") + " (first: record " +
             std::to_string(firstBoth) + ")");
    if (d.headerDiffers)
        part("the headers count " + std::to_string(A.wc->HeaderCount()) + " and " +
             std::to_string(B.wc->HeaderCount()) + " records");
    if (d.trailingDiffers)
        part("the bytes after the last record differ (" + bytesText(A.trailing().size()) + " and " +
             bytesText(B.trailing().size()) + ")");
    return "the listed variables are the same, but the files are not: " + s +
           "; gdfs diff --all compares record by record";
}

std::string varJson(const TVariableRecord& r)
{
    return "\"var\": " + jsonText(varOf(r)) + ", \"block\": " + std::to_string(r.Block) +
           ", \"unit\": " + std::to_string(unitOf(r));
}

int diffRecords(const TSide& A, const TSide& B, bool asJson)
{
    const TFileDiff d = compareRecords(A, B);
    std::string text;
    auto size = [](const TSide& s, int32_t i) { return static_cast<uint64_t>(s.wc->StoredLength(i)); };
    if (asJson) {
        text = "{\"records\": [";
        for (std::size_t k = 0; k < d.records.size(); ++k) {
            const TRecordDiff& r = d.records[k];
            text += k == 0 ? "\n" : ",\n";
            text += "{\"record\": " + std::to_string(r.record);
            for (const TSide* s : {&A, &B}) {
                const bool in = s == &A ? r.inA : r.inB;
                text += std::string(", \"") + (s == &A ? "a" : "b") + "\": ";
                text += in ? "{" + varJson(s->wc->Table()[r.record]) + ", \"size\": " +
                                 std::to_string(size(*s, r.record)) + ", \"offset\": " +
                                 std::to_string(s->wc->RecordOffset(r.record)) + "}"
                           : std::string("null");
            }
            text += ", \"first_difference\": " +
                    (r.sameVar ? std::to_string(r.firstDifference) : std::string("null")) +
                    ", \"differing_bytes\": " + (r.sameVar ? std::to_string(r.differing) : std::string("null")) + "}";
            emitIfLarge(text);
        }
        text += d.records.empty() ? "]" : "\n]";
        text += ", \"header_a\": " + std::to_string(A.wc->HeaderCount()) +
                ", \"header_b\": " + std::to_string(B.wc->HeaderCount()) +
                ", \"trailing_a\": " + std::to_string(A.trailing().size()) +
                ", \"trailing_b\": " + std::to_string(B.trailing().size()) +
                ", \"trailing_differs\": " + (d.trailingDiffers ? "true" : "false") + "}\n";
    } else {
        for (const TRecordDiff& r : d.records) {
            text += "record " + std::to_string(r.record) + ": ";
            if (!r.inA || !r.inB) {
                const TSide& s = r.inA ? A : B;
                text += "only in " + s.name + ": " + varOf(s.wc->Table()[r.record]) + " (";
                appendHexText(text, size(s, r.record));
                text += " bytes)\n";
            } else if (!r.sameVar) {
                text += varOf(A.wc->Table()[r.record]) + " in " + A.name + ", " + varOf(B.wc->Table()[r.record]) +
                        " in " + B.name + "\n";
            } else {
                text += varOf(A.wc->Table()[r.record]) + ": ";
                appendHexText(text, size(A, r.record));
                if (size(A, r.record) != size(B, r.record)) {
                    text += " -> ";
                    appendHexText(text, size(B, r.record));
                }
                text += " bytes, first difference at ";
                appendHexText(text, static_cast<uint64_t>(r.firstDifference));
                text += ", " + std::to_string(r.differing) + (r.differing == 1 ? " byte differs\n" : " bytes differ\n");
            }
            emitIfLarge(text);
        }
        if (d.headerDiffers)
            text += "header: " + A.name + " counts " + std::to_string(A.wc->HeaderCount()) + " records, " + B.name +
                    " " + std::to_string(B.wc->HeaderCount()) + "\n";
        if (d.trailingDiffers)
            text += "after the last record: " + A.name + " has " + bytesText(A.trailing().size()) + ", " + B.name +
                    " " + bytesText(B.trailing().size()) +
                    (A.trailing().size() == B.trailing().size() ? ", not the same\n" : "\n");
    }
    emit(text);
    return d.any() ? ExitDiffers : ExitOk;
}

std::vector<uint64_t> sortedKeys(const TWorkingCopy& wc)
{
    std::vector<uint64_t> keys(static_cast<std::size_t>(wc.Rows()));
    for (int32_t i = 0; i < wc.Rows(); ++i)
        keys[static_cast<std::size_t>(i)] = uint64_t{KeyOf(wc.RowRecord(i))} << 32 | static_cast<uint32_t>(i);
    // Keys are 24 bits and unique: three byte-wide counting passes beat a
    // comparison sort on a million rows.
    std::vector<uint64_t> other(keys.size());
    for (int shift = 32; shift < 56; shift += 8) {
        std::size_t counts[257] = {};
        for (uint64_t k : keys)
            ++counts[((k >> shift) & 0xFF) + 1];
        for (int d = 0; d < 256; ++d)
            counts[d + 1] += counts[d];
        for (uint64_t k : keys)
            other[counts[(k >> shift) & 0xFF]++] = k;
        keys.swap(other);
    }
    return keys;
}

// Variable by variable as the window lists them; `all`: record by record in
// file order, as the bytes lie.
int diffCommand(const std::string& a, const std::string& b, bool all, bool asJson)
{
    checkOneStdin({&a, &b});
    const TSide A = loadSide(a);
    const TSide B = loadSide(b);
    if (all)
        return diffRecords(A, B, asJson);
    const TWorkingCopy* const wa = A.wc.get();
    const TWorkingCopy* const wb = B.wc.get();

    const std::vector<uint64_t> ka = sortedKeys(*wa), kb = sortedKeys(*wb);
    std::vector<int32_t> onlyA, onlyB;
    std::vector<TChange> changed;
    std::vector<int32_t> rowInB(ka.size(), -1);
    std::size_t i = 0, j = 0;
    while (i < ka.size() || j < kb.size()) {
        const uint64_t keyA = i < ka.size() ? ka[i] >> 32 : UINT64_MAX;
        const uint64_t keyB = j < kb.size() ? kb[j] >> 32 : UINT64_MAX;
        if (keyA < keyB) {
            onlyA.push_back(static_cast<int32_t>(ka[i++] & 0xFFFFFFFF));
        } else if (keyB < keyA) {
            onlyB.push_back(static_cast<int32_t>(kb[j++] & 0xFFFFFFFF));
        } else {
            const auto ra = static_cast<int32_t>(ka[i++] & 0xFFFFFFFF);
            const auto rb = static_cast<int32_t>(kb[j++] & 0xFFFFFFFF);
            rowInB[static_cast<std::size_t>(ra)] = rb;
        }
    }
    // In list order, so the data of both files is read front to back.
    for (std::size_t ra = 0; ra < rowInB.size(); ++ra) {
        const int32_t rb = rowInB[ra];
        if (rb < 0)
            continue;
        TChange c{static_cast<int32_t>(ra), rb, -1, 0};
        if (compareData(wa->RowRecord(c.rowA), wb->RowRecord(rb), c.firstDifference, c.differing))
            changed.push_back(c);
    }
    std::sort(onlyA.begin(), onlyA.end());
    std::sort(onlyB.begin(), onlyB.end());
    // The variables both hold must come in the same relative order.
    bool orderDiffers = false;
    int32_t lastB = -1;
    for (int32_t rb : rowInB) {
        if (rb < 0)
            continue;
        if (rb < lastB) {
            orderDiffers = true;
            break;
        }
        lastB = rb;
    }

    const bool listedSame = onlyA.empty() && onlyB.empty() && changed.empty() && !orderDiffers;
    std::string hidden;
    if (listedSame && (A.raw.size() != B.raw.size() || std::memcmp(A.raw.data(), B.raw.data(), A.raw.size()) != 0))
        hidden = hiddenSummary(A, B, compareRecords(A, B));

    std::string text;
    if (asJson) {
        auto side = [&](const char* name, const std::vector<int32_t>& rows, const TWorkingCopy& wc) {
            text += std::string("\"") + name + "\": [";
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const int32_t rec = wc.Order()[static_cast<std::size_t>(rows[k])];
                const TVariableRecord& r = wc.Table()[rec];
                text += k == 0 ? "\n" : ",\n";
                text += "{" + varJson(r) + ", \"size\": " + std::to_string(r.Size) + ", \"record\": " + std::to_string(rec) + "}";
                emitIfLarge(text);
            }
            text += rows.empty() ? "]" : "\n]";
        };
        text = "{";
        side("only_a", onlyA, *wa);
        text += ", ";
        side("only_b", onlyB, *wb);
        text += ", \"changed\": [";
        for (std::size_t k = 0; k < changed.size(); ++k) {
            const TChange& c = changed[k];
            const TVariableRecord& ra = wa->RowRecord(c.rowA);
            const TVariableRecord& rb = wb->RowRecord(c.rowB);
            text += k == 0 ? "\n" : ",\n";
            text += "{" + varJson(ra) + ", \"size_a\": " + std::to_string(ra.Size) + ", \"size_b\": " + std::to_string(rb.Size) +
                    ", \"record_a\": " + std::to_string(wa->Order()[static_cast<std::size_t>(c.rowA)]) +
                    ", \"record_b\": " + std::to_string(wb->Order()[static_cast<std::size_t>(c.rowB)]) +
                    ", \"first_difference\": " + std::to_string(c.firstDifference) +
                    ", \"differing_bytes\": " + std::to_string(c.differing) + "}";
            emitIfLarge(text);
        }
        text += changed.empty() ? "]" : "\n]";
        text += std::string(", \"order_differs\": ") + (orderDiffers ? "true" : "false") +
                ", \"hidden\": " + (hidden.empty() ? std::string("null") : jsonText(hidden)) + "}\n";
    } else {
        auto sideText = [&](const std::string& name, const std::vector<int32_t>& rows, const TWorkingCopy& wc) {
            for (int32_t row : rows) {
                const TVariableRecord& r = wc.RowRecord(row);
                text += "only in " + name + ": " + varOf(r) + " (";
                appendHexText(text, static_cast<uint64_t>(r.Size));
                text += " bytes)\n";
                emitIfLarge(text);
            }
        };
        sideText(a, onlyA, *wa);
        sideText(b, onlyB, *wb);
        for (const TChange& c : changed) {
            const TVariableRecord& ra = wa->RowRecord(c.rowA);
            const TVariableRecord& rb = wb->RowRecord(c.rowB);
            text += "changed: " + varOf(ra) + ": ";
            appendHexText(text, static_cast<uint64_t>(ra.Size));
            if (ra.Size != rb.Size) {
                text += " -> ";
                appendHexText(text, static_cast<uint64_t>(rb.Size));
            }
            text += " bytes, first difference at ";
            appendHexText(text, static_cast<uint64_t>(c.firstDifference));
            text += ", " + std::to_string(c.differing) + (c.differing == 1 ? " byte differs\n" : " bytes differ\n");
            emitIfLarge(text);
        }
        if (orderDiffers)
            text += "the variables both hold are listed in a different order\n";
        if (!hidden.empty())
            text += hidden + "\n";
    }
    emit(text);
    return listedSame && hidden.empty() ? ExitOk : ExitDiffers;
}

// --json and --all are other forms of the report, which --patch replaces.
int diffPatch(const std::string& a, const std::string& b, bool otherReport, bool asPatch,
              const std::optional<std::string>& out)
{
    if (!asPatch)
        throw UsageError("-o PATCH goes with --patch");
    if (otherReport)
        throw UsageError("--patch writes a patch instead of the report: give it without --json and --all");
    return DiffPatchCommand(a, b, out);
}

} // namespace

void RegisterDiff(CLI::App& cmd, TCommandLine& line)
{
    struct TArgs {
        std::string a, b;
        bool all = false;
        bool asJson = false;
        bool asPatch = false;
        std::optional<std::string> patchOut;
    };
    const auto a = describe<TArgs>(cmd, line, "compare two backups variable by variable",
                                   "gdfs diff A B [--all] [--json | --patch [-o PATCH]]");
    cmd.add_option("A", a->a, "the first backup (- for standard input)")->required();
    cmd.add_option("B", a->b, "the second backup")->required();
    cmd.add_flag("--all", a->all, "record by record in file order, as the bytes lie");
    cmd.add_flag("--json", a->asJson, "one JSON document (fields in man gdfs)");
    cmd.add_flag("--patch", a->asPatch, "write the patch from A to B instead (see gdfs apply)");
    cmd.add_option("-o,--output", a->patchOut, "with --patch: write the patch to PATCH instead of stdout")
        ->type_name("PATCH");
    cmd.footer(footer("  gdfs diff before.gdfs after.gdfs\n  gdfs diff --patch before.gdfs after.gdfs -o change.json",
                      "When the listed variables agree but the files do not (dropped duplicates, over-long "
                      "tails, bytes after the last record, the header's count), one line says so. Exit status: "
                      "0 same; 1 different; 2 error."));
    line.run = [a, name = cmd.get_name()] {
        if (!a->a.empty()) {
            a->a = oneMatching(a->a, name);
            a->b = oneMatching(a->b, name);
        }
        return a->asPatch || a->patchOut ? diffPatch(a->a, a->b, a->asJson || a->all, a->asPatch, a->patchOut)
                                         : diffCommand(a->a, a->b, a->all, a->asJson);
    };
}
