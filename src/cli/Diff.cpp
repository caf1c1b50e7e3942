// gdfs diff: two backups compared variable by variable, record by record,
// or as a patch.
#include "Apply.h"
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Fleet.h"
#include "Loss.h"
#include "Names.h"
#include "Output.h"
#include "Patch.h"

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
    // The shorter length bounds the scan; `differing` starts as the count of bytes present on one
    // side only, so sizes 5 and 3 give 2 before any byte is compared.
    const std::size_t common = std::min(a.size(), b.size());
    first = -1;
    differing = static_cast<int64_t>(std::max(a.size(), b.size()) - common);
    // One memcmp settles an equal common part, and the per-byte loop runs only when it finds a
    // difference there.
    if (std::memcmp(a.data(), b.data(), common) != 0) {
        for (std::size_t i = 0; i < common; ++i)
            if (a[i] != b[i]) {
                if (first < 0)
                    first = static_cast<int64_t>(i);
                ++differing;
            }
    }
    // With the common part equal but the lengths different, the first difference is where the
    // shorter side ends: [1,2,3] against [1,2] gives first 2 and differing 1.
    if (first < 0 && a.size() != b.size())
        first = static_cast<int64_t>(common);
    // True exactly when some position differs; `first` stays -1 only in that equal case.
    return differing != 0;
}

// Equal sizes and equal bytes are settled in place when both records have at least Size bytes
// allocated. Otherwise both are copied into stack buffers of MaxVariableData bytes, so each Size
// must be at most that. The result, `first` and `differing` are as compareBytes gives them.
bool compareData(const TVariableRecord& a, const TVariableRecord& b, int64_t& first, int64_t& differing)
{
    // Most variables of two related backups are equal: settle those in place.
    if (a.Size == b.Size && a.Data.allocated() >= static_cast<std::size_t>(a.Size) &&
        b.Data.allocated() >= static_cast<std::size_t>(b.Size) &&
        (a.Size == 0 ||
         std::memcmp(a.Data.allocatedBytes(), b.Data.allocatedBytes(), static_cast<std::size_t>(a.Size)) == 0)) {
        // The fast path reports equality the way compareBytes would: no first difference and no
        // differing bytes.
        first = -1;
        differing = 0;
        return false;
    }
    // Fixed-size stack buffers, filled with exactly Size bytes each by copyTo.
    uint8_t da[MaxVariableData], db[MaxVariableData];
    a.Data.copyTo(da, static_cast<std::size_t>(a.Size));
    b.Data.copyTo(db, static_cast<std::size_t>(b.Size));
    return compareBytes(std::span(da, static_cast<std::size_t>(a.Size)), std::span(db, static_cast<std::size_t>(b.Size)),
                        first, differing);
}

// A file as diff sees it: its bytes as read, and its load.
struct TSide {
    // The path as given on the command line, used in messages, text lines and the JSON "file"
    // field.
    std::string name;
    // Kept beside the load so record() and trailing() can view the file's own bytes. Those spans
    // point into it and last only as long as this TSide.
    TFileBytes raw;
    // Held by pointer so the TSide can be returned by value from loadSide.
    std::unique_ptr<TWorkingCopy> wc;

    // Count of records in file order, dropped duplicates included, unlike Rows(), which counts the
    // listed variables.
    int32_t records() const { return wc->Table().length(); }
    // A record's head and data, over-long tail included, as the file holds it.
    std::span<const uint8_t> record(int32_t i) const
    {
        // The head plus the stored length from the record's offset, so a tail beyond the
        // variable's size is compared too.
        return std::span(raw.data() + wc->RecordOffset(i),
                         RecordHeadSize + static_cast<std::size_t>(wc->StoredLength(i)));
    }
    std::span<const uint8_t> trailing() const
    {
        // Empty when the last record ends exactly at the end of the file.
        return std::span(raw.data() + wc->EndOfRecords(), raw.size() - wc->EndOfRecords());
    }
};

// Reads the whole input and loads it. Any load error ends the comparison for this path with a
// CommandError that names it.
TSide loadSide(const std::string& path)
{
    TSide s{path, readInput(path), std::make_unique<TWorkingCopy>()};
    s.wc->Load(std::span<const uint8_t>(s.raw.data(), s.raw.size()));
    // A non-empty LoadError means the backup is damaged; diff refuses it rather than comparing
    // only the readable part.
    if (!s.wc->LoadError().empty())
        throw CommandError(path + ": " + loadProblem(*s.wc) +
                           "; cannot compare a damaged backup (gdfs check shows what is readable)");
    return s;
}

// One record position where the files differ.
struct TRecordDiff {
    // Position in file order, the same number in both files.
    int32_t record;
    // One of these is false when that file has fewer records than `record + 1`.
    bool inA, inB;
    // Both hold the same variable key at this position. Only then are the data compared byte by
    // byte.
    bool sameVar;
    int64_t firstDifference = -1; // in the data, when sameVar
    int64_t differing = 0;
};

// A record-level comparison. any() is what makes --all exit with ExitDiffers.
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
    // Running to the larger count reports every record past the shorter file's end as present on
    // one side only.
    const int32_t n = std::max(A.records(), B.records());
    for (int32_t i = 0; i < n; ++i) {
        const bool inA = i < A.records(), inB = i < B.records();
        if (!inA || !inB) {
            // A one-sided entry leaves sameVar false, so no byte counts are computed or printed
            // for it.
            d.records.push_back({i, inA, inB, false});
            continue;
        }
        const std::span<const uint8_t> ra = A.record(i), rb = B.record(i);
        // Byte-identical head and data, tail included, are left out of the report.
        if (ra.size() == rb.size() && std::memcmp(ra.data(), rb.data(), ra.size()) == 0)
            continue;
        // When the keys differ, the report names the two variables instead of counting bytes.
        TRecordDiff r{i, true, true, KeyOf(A.wc->Table()[i]) == KeyOf(B.wc->Table()[i])};
        if (r.sameVar)
            compareBytes(ra.subspan(RecordHeadSize), rb.subspan(RecordHeadSize), r.firstDifference, r.differing);
        d.records.push_back(r);
    }
    // Only the counts the headers hold are compared, not the header bytes.
    d.headerDiffers = A.wc->HeaderCount() != B.wc->HeaderCount();
    const auto ta = A.trailing(), tb = B.trailing();
    // The memcmp runs only when the sizes are equal, by short-circuit.
    d.trailingDiffers = ta.size() != tb.size() || std::memcmp(ta.data(), tb.data(), ta.size()) != 0;
    return d;
}

std::string bytesText(std::size_t n)
{
    // Singular only for exactly one: 1 gives "1 byte", 0 gives "0 bytes".
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// What differs where a save does not look, in one line.
std::string hiddenSummary(const TSide& A, const TSide& B, const TFileDiff& d)
{
    // Parts are joined with ", "; the lambda adds the separator only after the first part.
    std::string s;
    auto part = [&](const std::string& p) { s += (s.empty() ? "" : ", ") + p; };
    if (A.records() != B.records())
        part(A.name + " holds " + std::to_string(A.records()) + " records, " + B.name + " " +
             std::to_string(B.records()));
    // Counts only records both files hold. A record on one side only is covered by the
    // record-count part.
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
    // The sentence always ends by pointing to --all, which shows each of these record by record.
    return "the listed variables are the same, but the files are not: " + s +
           "; gdfs diff --all compares record by record";
}

// A fragment without braces, spliced into the objects the callers build.
std::string varJson(const TVariableRecord& r)
{
    return "\"var\": " + jsonText(varOf(r)) + ", \"block\": " + std::to_string(r.Block) +
           ", \"unit\": " + std::to_string(unitOf(r));
}

int diffRecords(const TSide& A, const TSide& B, bool asJson)
{
    const TFileDiff d = compareRecords(A, B);
    std::string text;
    // The stored length, over-long tail included, not the variable's Size.
    auto size = [](const TSide& s, int32_t i) { return static_cast<uint64_t>(s.wc->StoredLength(i)); };
    if (asJson) {
        text = "{\"file\": " + jsonText(B.name) + ", \"records\": [";
        for (std::size_t k = 0; k < d.records.size(); ++k) {
            const TRecordDiff& r = d.records[k];
            text += k == 0 ? "\n" : ",\n";
            text += "{\"record\": " + std::to_string(r.record);
            // The same shape for both sides, under "a" and "b"; a side that lacks the record gives
            // null.
            for (const TSide* s : {&A, &B}) {
                const bool in = s == &A ? r.inA : r.inB;
                text += std::string(", \"") + (s == &A ? "a" : "b") + "\": ";
                text += in ? "{" + varJson(s->wc->Table()[r.record]) + ", \"size\": " +
                                 std::to_string(size(*s, r.record)) + ", \"offset\": " +
                                 std::to_string(s->wc->RecordOffset(r.record)) + "}"
                           : std::string("null");
            }
            // Byte counts are null unless both positions hold the same variable.
            text += ", \"first_difference\": " +
                    (r.sameVar ? std::to_string(r.firstDifference) : std::string("null")) +
                    ", \"differing_bytes\": " + (r.sameVar ? std::to_string(r.differing) : std::string("null")) + "}";
            // Called after each record's entry is appended; whatever is left goes out through emit
            // at the end.
            emitIfLarge(text);
        }
        // A newline comes before the closing bracket only when some entry was written.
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
                // `s` is the file that holds the one-sided record.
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
                // The size is printed once, or as "A -> B" when the stored lengths differ.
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
    // ExitDiffers for any record, header-count or trailing difference.
    return d.any() ? ExitDiffers : ExitOk;
}

// Each entry packs a 24-bit key above the row number in the low 32 bits, so key 0x0A0B0C at row 5
// becomes 0x000A0B0C00000005. Three stable counting passes on bits 32–55 then sort the entries by
// key, each carrying its row.
std::vector<uint64_t> sortedKeys(const TWorkingCopy& wc)
{
    std::vector<uint64_t> keys(static_cast<std::size_t>(wc.Rows()));
    for (int32_t i = 0; i < wc.Rows(); ++i)
        keys[static_cast<std::size_t>(i)] = uint64_t{KeyOf(wc.RowRecord(i))} << 32 | static_cast<uint32_t>(i);
    // Keys are 24 bits and unique: three byte-wide counting passes beat a
    // comparison sort on a million rows.
    std::vector<uint64_t> other(keys.size());
    // The shifts 32, 40 and 48 cover exactly the key's 24 bits, lowest byte first. Any bits above
    // 55 are not sorted on.
    for (int shift = 32; shift < 56; shift += 8) {
        // With counts kept one slot up, the prefix sums make counts[d] the first output slot for
        // digit d. Digits 0, 0, 1 give starts 0 and 2.
        std::size_t counts[257] = {};
        for (uint64_t k : keys)
            ++counts[((k >> shift) & 0xFF) + 1];
        for (int d = 0; d < 256; ++d)
            counts[d + 1] += counts[d];
        for (uint64_t k : keys)
            other[counts[(k >> shift) & 0xFF]++] = k;
        // After each pass `keys` holds that pass's result, and `other` is reused as the next
        // pass's output.
        keys.swap(other);
    }
    return keys;
}

// Dropped duplicates by VAR, in file order, as the nth repeat of each.
std::vector<std::pair<uint64_t, int32_t>> duplicates(const TWorkingCopy& wc)
{
    // Takes only records that DuplicateOf marks as repeats of another. `nth` numbers each key's
    // repeats in file order, so records 3 and 9 both repeating key K become (K<<32|0, 3) and
    // (K<<32|1, 9). After sorting, the repeats of two files can be paired by key and rank.
    std::vector<std::pair<uint64_t, int32_t>> out;
    std::vector<uint32_t> seen;
    for (int32_t rec = 0; rec < wc.Table().length(); ++rec) {
        if (wc.DuplicateOf(rec) < 0)
            continue;
        const uint32_t key = KeyOf(wc.Table()[rec]);
        // A linear count over the repeats seen so far.
        const auto nth = static_cast<uint64_t>(std::count(seen.begin(), seen.end(), key));
        seen.push_back(key);
        out.push_back({uint64_t{key} << 32 | nth, rec});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A repeat that holds bytes of its own in either file, and differs.
struct TDupDiff {
    int32_t recA = -1, recB = -1; // -1: the other file has no such repeat
    // The same meaning as in TChange, filled only when both files hold the repeat.
    int64_t firstDifference = -1;
    int64_t differing = 0;
};

using TRun = TChangedRun;

// Diff --bytes shows changes as patches carry them.
std::vector<TRun> changedRuns(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    // Runs carry offset and end. The --bytes text and JSON print each run's bytes from both sides
    // through part().
    return ChangedRuns(a, b);
}

// Clips the run to this side's length and gives empty when the run starts past its end. With 10
// bytes and a run from 8 to 12, bytes 8 and 9 are returned.
std::span<const uint8_t> part(std::span<const uint8_t> s, const TRun& r)
{
    if (r.offset >= s.size())
        return {};
    return s.subspan(r.offset, std::min(r.end, s.size()) - r.offset);
}

std::vector<uint8_t> dataOf(const TVariableRecord& r)
{
    // Exactly Size bytes, the span changedRuns compares.
    std::vector<uint8_t> d(static_cast<std::size_t>(r.Size));
    r.Data.copyTo(d.data(), d.size());
    return d;
}

struct TDiffOptions {
    bool all = false, asJson = false, summary = false, bytes = false;
    // Packed as block<<16 | unit in RegisterDiff and looked up against KeyOf by binary_search, so
    // it must stay sorted.
    std::vector<uint32_t> ignore; // sorted keys
    bool many = false;             // more than one FILE: prefix and one-line JSON
};

// The name beside a VAR when --names asks for it.
std::string shownName(const TVariableRecord& r)
{
    // Empty without --names, and also when the catalogue has no name for the variable.
    return namesShown() ? catalogue()->nameOf(r.Block, unitOf(r)) : std::string();
}

std::string varShown(const TVariableRecord& r)
{
    const std::string n = shownName(r);
    // "VAR (name)" when a name is known, otherwise VAR alone.
    return n.empty() ? varOf(r) : varOf(r) + " (" + n + ")";
}

std::string nameJson(const TVariableRecord& r)
{
    // Without --names the JSON has no "name" key at all; with it, the key is null when no name is
    // known.
    if (!namesShown())
        return {};
    const std::string n = shownName(r);
    return ", \"name\": " + (n.empty() ? std::string("null") : jsonText(n));
}

// Variable by variable as the window lists them; `all`: record by record in
// file order, as the bytes lie.
int diffPair(const TSide& A, const TSide& B, const TDiffOptions& o)
{
    if (o.all)
        return diffRecords(A, B, o.asJson);
    const std::string& a = A.name;
    const std::string& b = B.name;
    const TWorkingCopy* const wa = A.wc.get();
    const TWorkingCopy* const wb = B.wc.get();
    const auto ignored = [&](const TVariableRecord& r) {
        return std::binary_search(o.ignore.begin(), o.ignore.end(), KeyOf(r));
    };

    // Both lists sorted by key, so one merge pass pairs the variables the two files share.
    const std::vector<uint64_t> ka = sortedKeys(*wa), kb = sortedKeys(*wb);
    std::vector<int32_t> onlyA, onlyB;
    std::vector<TChange> changed;
    // Indexed by A's row: B's row holding the same key, or -1 for a variable only in A.
    std::vector<int32_t> rowInB(ka.size(), -1);
    std::size_t i = 0, j = 0;
    // UINT64_MAX marks an exhausted list. Keys fit in 24 bits after the shift, so a real key never
    // equals it.
    while (i < ka.size() || j < kb.size()) {
        const uint64_t keyA = i < ka.size() ? ka[i] >> 32 : UINT64_MAX;
        const uint64_t keyB = j < kb.size() ? kb[j] >> 32 : UINT64_MAX;
        if (keyA < keyB) {
            // The low 32 bits are the row in list order.
            onlyA.push_back(static_cast<int32_t>(ka[i++] & 0xFFFFFFFF));
        } else if (keyB < keyA) {
            onlyB.push_back(static_cast<int32_t>(kb[j++] & 0xFFFFFFFF));
        } else {
            const auto ra = static_cast<int32_t>(ka[i++] & 0xFFFFFFFF);
            const auto rb = static_cast<int32_t>(kb[j++] & 0xFFFFFFFF);
            rowInB[static_cast<std::size_t>(ra)] = rb;
        }
    }
    // Ignored keys are removed from the one-sided lists here. The loop over shared rows checks
    // them itself.
    if (!o.ignore.empty()) {
        std::erase_if(onlyA, [&](int32_t row) { return ignored(wa->RowRecord(row)); });
        std::erase_if(onlyB, [&](int32_t row) { return ignored(wb->RowRecord(row)); });
    }
    // In list order, so the data of both files is read front to back.
    for (std::size_t ra = 0; ra < rowInB.size(); ++ra) {
        const int32_t rb = rowInB[ra];
        // Skips rows only in A and ignored variables.
        if (rb < 0 || (!o.ignore.empty() && ignored(wa->RowRecord(static_cast<int32_t>(ra)))))
            continue;
        TChange c{static_cast<int32_t>(ra), rb, -1, 0};
        // Only variables whose data differ are kept, with first offset and count.
        if (compareData(wa->RowRecord(c.rowA), wb->RowRecord(rb), c.firstDifference, c.differing))
            changed.push_back(c);
    }
    // The merge pushed rows in key order; sorting by row lists them as each file's window does.
    std::sort(onlyA.begin(), onlyA.end());
    std::sort(onlyB.begin(), onlyB.end());
    // The variables both hold must come in the same relative order.
    bool orderDiffers = false;
    // Walking A's rows in order, B's matching rows must never decrease. A rows 0 and 1 mapping to
    // B rows 4 and 2 sets orderDiffers. Ignored variables take part in this check.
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

    // A save leaves repeats out, but one with bytes of its own is data a
    // user may be after: said whatever else differs.
    std::vector<TDupDiff> dups;
    {
        // `own` asks whether a record is among the repeats FindSaveLoss says a save would lose.
        // The binary_search there needs that list sorted.
        const TSaveLoss la = FindSaveLoss(*wa), lb = FindSaveLoss(*wb);
        const auto da = duplicates(*wa), db = duplicates(*wb);
        std::size_t p = 0, q = 0;
        auto own = [](const TSaveLoss& l, int32_t rec) {
            return std::binary_search(l.duplicates.begin(), l.duplicates.end(), rec);
        };
        // Equal (key, rank) pairs match the nth repeat in A with the nth in B; a key present on
        // one side leaves the other index -1.
        while (p < da.size() || q < db.size()) {
            const uint64_t kA = p < da.size() ? da[p].first : UINT64_MAX;
            const uint64_t kB = q < db.size() ? db[q].first : UINT64_MAX;
            TDupDiff d;
            // Both branches run when the keys are equal, taking one entry from each list.
            if (kA <= kB)
                d.recA = da[p++].second;
            if (kB <= kA)
                d.recB = db[q++].second;
            // The variable is read from A when A holds the repeat, otherwise from B.
            const TVariableRecord& r = wa->Table().length() > 0 && d.recA >= 0 ? wa->Table()[d.recA]
                                                                               : wb->Table()[d.recB];
            // A repeat is reported only if at least one side's copy holds bytes of its own, and
            // never if its key is ignored.
            if (ignored(r) || !((d.recA >= 0 && own(la, d.recA)) || (d.recB >= 0 && own(lb, d.recB))))
                continue;
            // Paired repeats with equal data are not a difference.
            if (d.recA >= 0 && d.recB >= 0 &&
                !compareData(wa->Table()[d.recA], wb->Table()[d.recB], d.firstDifference, d.differing))
                continue;
            dups.push_back(d);
        }
    }

    // The listed view agrees: same variables, same data and same relative order.
    const bool listedSame = onlyA.empty() && onlyB.empty() && changed.empty() && !orderDiffers;
    std::string hidden;
    // Only without --ignore, and only when the raw files differ, is the record-level summary
    // computed to say where.
    if (listedSame && o.ignore.empty() &&
        (A.raw.size() != B.raw.size() || std::memcmp(A.raw.data(), B.raw.data(), A.raw.size()) != 0))
        hidden = hiddenSummary(A, B, compareRecords(A, B));
    // The one line covers the repeats when nothing else differs.
    const bool dupLines = !hidden.empty() ? false : true;
    // Equal only when the listed view agrees, nothing hidden differs and no repeat with bytes of
    // its own differs.
    const bool same = listedSame && hidden.empty() && dups.empty();

    // With several FILEs each text line starts with the compared file's name.
    const std::string prefix = o.many ? b + ": " : std::string();
    std::string text;
    // --summary prints counts only, one line or one JSON object per file, and exits without
    // listing anything.
    if (o.summary) {
        if (o.asJson) {
            text = "{\"file\": " + jsonText(b) + ", \"changed\": " + std::to_string(changed.size()) +
                   ", \"only_a\": " + std::to_string(onlyA.size()) + ", \"only_b\": " +
                   std::to_string(onlyB.size()) + ", \"duplicates\": " + std::to_string(dups.size()) +
                   ", \"order_differs\": " + (orderDiffers ? "true" : "false") +
                   ", \"hidden\": " + (hidden.empty() ? std::string("null") : jsonText(hidden)) +
                   ", \"same\": " + (same ? "true" : "false") + "}\n";
        } else {
            text = b + ": " + std::to_string(changed.size()) + " changed, " + std::to_string(onlyA.size()) +
                   " only in " + a + ", " + std::to_string(onlyB.size()) + " only in " + b;
            if (!dups.empty())
                text += ", " + std::to_string(dups.size()) + (dups.size() == 1 ? " duplicate differs" : " duplicates differ");
            if (orderDiffers)
                text += ", listed in a different order";
            if (!hidden.empty())
                text += ", the files differ where a save does not look";
            text += "\n";
        }
        emit(text);
        return same ? ExitOk : ExitDiffers;
    }
    // With several FILEs each JSON object stays on one line, so the output holds one object per
    // line.
    const std::string nl = o.many ? "" : "\n";
    // Each run becomes an object with its offset and the old and new bytes in hex. A side shorter
    // than the run gives an empty string.
    auto runsJson = [&](std::span<const uint8_t> da, std::span<const uint8_t> db) {
        std::string s = ", \"runs\": [";
        const std::vector<TRun> runs = changedRuns(da, db);
        for (std::size_t k = 0; k < runs.size(); ++k)
            s += (k ? ", " : "") + std::string("{\"offset\": ") + std::to_string(runs[k].offset) + ", \"old\": \"" +
                 HexBytesText(part(da, runs[k])) + "\", \"new\": \"" + HexBytesText(part(db, runs[k])) + "\"}";
        return s + "]";
    };
    // Runs are joined with "; at " as "OFFSET: OLD -> NEW", and "(none)" stands for bytes one side
    // lacks.
    auto runsText = [&](std::span<const uint8_t> da, std::span<const uint8_t> db) {
        std::string s;
        for (const TRun& r : changedRuns(da, db)) {
            s += s.empty() ? " at " : "; at ";
            appendHexText(s, r.offset);
            s += ": ";
            const auto pa = part(da, r), pb = part(db, r);
            s += pa.empty() ? "(none)" : HexBytesText(pa);
            s += " -> ";
            s += pb.empty() ? "(none)" : HexBytesText(pb);
        }
        return s;
    };
    if (o.asJson) {
        // Rows are mapped through Order() to record numbers, so "record" is the variable's
        // position in the file.
        auto side = [&](const char* name, const std::vector<int32_t>& rows, const TWorkingCopy& wc) {
            text += std::string("\"") + name + "\": [";
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const int32_t rec = wc.Order()[static_cast<std::size_t>(rows[k])];
                const TVariableRecord& r = wc.Table()[rec];
                text += k == 0 ? nl : "," + nl;
                text += "{" + varJson(r) + nameJson(r) + ", \"size\": " + std::to_string(r.Size) +
                        ", \"record\": " + std::to_string(rec) + "}";
                emitIfLarge(text);
            }
            text += rows.empty() ? "]" : nl + "]";
        };
        text = "{\"file\": " + jsonText(b) + ", ";
        side("only_a", onlyA, *wa);
        text += ", ";
        side("only_b", onlyB, *wb);
        text += ", \"changed\": [";
        // record_a and record_b are file positions taken through Order(), not the row numbers kept
        // in TChange.
        for (std::size_t k = 0; k < changed.size(); ++k) {
            const TChange& c = changed[k];
            const TVariableRecord& ra = wa->RowRecord(c.rowA);
            const TVariableRecord& rb = wb->RowRecord(c.rowB);
            text += k == 0 ? nl : "," + nl;
            text += "{" + varJson(ra) + nameJson(ra) + ", \"size_a\": " + std::to_string(ra.Size) +
                    ", \"size_b\": " + std::to_string(rb.Size) +
                    ", \"record_a\": " + std::to_string(wa->Order()[static_cast<std::size_t>(c.rowA)]) +
                    ", \"record_b\": " + std::to_string(wb->Order()[static_cast<std::size_t>(c.rowB)]) +
                    ", \"first_difference\": " + std::to_string(c.firstDifference) +
                    ", \"differing_bytes\": " + std::to_string(c.differing);
            // With --bytes, the runs are added beside the first-difference fields rather than
            // replacing them.
            if (o.bytes)
                text += runsJson(dataOf(ra), dataOf(rb));
            text += "}";
            emitIfLarge(text);
        }
        text += changed.empty() ? "]" : nl + "]";
        text += ", \"duplicates\": [";
        // Repeats hold record numbers directly, and null marks the file that lacks the repeat.
        for (std::size_t k = 0; k < dups.size(); ++k) {
            const TDupDiff& d = dups[k];
            const TVariableRecord& r = d.recA >= 0 ? wa->Table()[d.recA] : wb->Table()[d.recB];
            text += k == 0 ? nl : "," + nl;
            text += "{" + varJson(r) + nameJson(r) + ", \"record_a\": " +
                    (d.recA >= 0 ? std::to_string(d.recA) : std::string("null")) + ", \"record_b\": " +
                    (d.recB >= 0 ? std::to_string(d.recB) : std::string("null")) + ", \"first_difference\": " +
                    (d.recA >= 0 && d.recB >= 0 ? std::to_string(d.firstDifference) : std::string("null")) +
                    ", \"differing_bytes\": " +
                    (d.recA >= 0 && d.recB >= 0 ? std::to_string(d.differing) : std::string("null"));
            // Runs need both sides, so a one-sided repeat gets none.
            if (o.bytes && d.recA >= 0 && d.recB >= 0)
                text += runsJson(dataOf(wa->Table()[d.recA]), dataOf(wb->Table()[d.recB]));
            text += "}";
        }
        text += dups.empty() ? "]" : nl + "]";
        text += std::string(", \"order_differs\": ") + (orderDiffers ? "true" : "false") +
                ", \"hidden\": " + (hidden.empty() ? std::string("null") : jsonText(hidden)) + "}\n";
    } else {
        auto sideText = [&](const std::string& name, const std::vector<int32_t>& rows, const TWorkingCopy& wc) {
            for (int32_t row : rows) {
                const TVariableRecord& r = wc.RowRecord(row);
                text += prefix + "only in " + name + ": " + varShown(r) + " (";
                appendHexText(text, static_cast<uint64_t>(r.Size));
                text += " bytes)\n";
                emitIfLarge(text);
            }
        };
        sideText(a, onlyA, *wa);
        sideText(b, onlyB, *wb);
        // Prints "SIZE bytes", or "A -> B bytes" when the sizes differ.
        auto sizes = [&](int64_t sa, int64_t sb) {
            appendHexText(text, static_cast<uint64_t>(sa));
            if (sa != sb) {
                text += " -> ";
                appendHexText(text, static_cast<uint64_t>(sb));
            }
            text += " bytes";
        };
        // With --bytes the runs replace the first-difference and count text.
        auto difference = [&](const TVariableRecord& ra, const TVariableRecord& rb, int64_t first, int64_t n) {
            sizes(ra.Size, rb.Size);
            if (o.bytes) {
                text += "," + runsText(dataOf(ra), dataOf(rb)) + "\n";
                return;
            }
            text += ", first difference at ";
            appendHexText(text, static_cast<uint64_t>(first));
            text += ", " + std::to_string(n) + (n == 1 ? " byte differs\n" : " bytes differ\n");
        };
        for (const TChange& c : changed) {
            const TVariableRecord& ra = wa->RowRecord(c.rowA);
            text += prefix + "changed: " + varShown(ra) + ": ";
            difference(ra, wb->RowRecord(c.rowB), c.firstDifference, c.differing);
            emitIfLarge(text);
        }
        // Off when the hidden line is printed, since it covers the repeats.
        if (dupLines)
            for (const TDupDiff& d : dups) {
                // A repeat only one file holds is printed with its own byte count and no
                // comparison.
                if (d.recA < 0 || d.recB < 0) {
                    const TSide& s = d.recA >= 0 ? A : B;
                    const int32_t rec = d.recA >= 0 ? d.recA : d.recB;
                    const TVariableRecord& r = s.wc->Table()[rec];
                    text += prefix + "duplicate only in " + s.name + ": " + varShown(r) + " (record " +
                            std::to_string(rec) + ", ";
                    appendHexText(text, static_cast<uint64_t>(r.Size));
                    text += " bytes of its own)\n";
                    continue;
                }
                const TVariableRecord& ra = wa->Table()[d.recA];
                text += prefix + "duplicate: " + varShown(ra) + " (record " + std::to_string(d.recA) +
                        (d.recA == d.recB ? "" : " and " + std::to_string(d.recB)) + "): ";
                difference(ra, wb->Table()[d.recB], d.firstDifference, d.differing);
            }
        if (orderDiffers)
            text += prefix + "the variables both hold are listed in a different order\n";
        if (!hidden.empty())
            text += prefix + hidden + "\n";
    }
    emit(text);
    return same ? ExitOk : ExitDiffers;
}

// GOLDEN against each FILE: a FILE that cannot be read or is damaged is said
// in its own row and on stderr, and the next one goes on.
int diffCommand(const std::string& golden, const std::vector<std::string>& files, const TDiffOptions& o)
{
    // Every path, GOLDEN included, goes to checkOneStdin together.
    std::vector<const std::string*> inputs{&golden};
    for (const std::string& f : files)
        inputs.push_back(&f);
    checkOneStdin(inputs);
    // GOLDEN is loaded once; a failure here is not caught and ends the command.
    const TSide A = loadSide(golden);
    int status = ExitOk;
    for (const std::string& f : files) {
        std::string failure;
        try {
            const TSide B = loadSide(f);
            // The worst status wins: ExitDiffers over ExitOk, and ExitError over both.
            status = std::max(status, diffPair(A, B, o));
            continue;
        } catch (const UsageError&) {
            throw;
        } catch (const std::bad_alloc&) {
            failure = f + ": Out of memory";
        } catch (const std::exception& e) {
            failure = e.what();
            // Every message is made to name the file it concerns.
            if (failure.find(f) == std::string::npos)
                failure = f + ": " + failure;
        }
        status = ExitError;
        // The row drops the leading "FILE: " its own label already gives, so "x.gdfs: truncated"
        // becomes "truncated".
        const std::string own = failure.rfind(f + ": ", 0) == 0 ? failure.substr(f.size() + 2) : failure;
        // A single file in plain text gets no row of its own; its failure shows only through
        // complainAbout.
        if (o.asJson)
            emit("{\"file\": " + jsonText(f) + ", \"error\": " + jsonText(own) + "}\n");
        else if (o.many || o.summary)
            emit(f + ": error: " + own + "\n");
        // stderr always gets the full message with the file's name.
        complainAbout(failure);
    }
    return status;
}

// --json and --all are other forms of the report, which --patch replaces.
int diffPatch(const std::string& a, const std::string& b, bool otherReport, bool asPatch,
              const std::optional<std::string>& out, bool byteRuns)
{
    // Reached with -o alone as well as with --patch, so -o without --patch is refused here.
    if (!asPatch)
        throw UsageError("-o PATCH goes with --patch");
    if (otherReport)
        throw UsageError("--patch writes a patch instead of the report: give it without --json and --all");
    // Byte runs go to the patch only with --bytes.
    return DiffPatchCommand(a, b, out, byteRuns);
}

} // namespace

void RegisterDiff(CLI::App& cmd, TCommandLine& line)
{
    struct TArgs {
        std::string a;
        std::vector<std::string> files;
        TDiffOptions o;
        // Raw VAR or name strings, parsed into keys once the command runs.
        std::vector<std::string> ignore;
        bool asPatch = false;
        std::optional<std::string> patchOut;
    };
    const auto a = describe<TArgs>(cmd, line, "compare backups with a golden one variable by variable",
                                   "gdfs diff GOLDEN FILE... [--ignore VAR] [--summary | --bytes] [--json] | "
                                   "gdfs diff A B --all [--json] | gdfs diff A B --patch [--bytes] [-o PATCH]");
    cmd.add_option("GOLDEN", a->a, "the backup to compare with (- for standard input)")->required();
    cmd.add_option("FILE", a->files, "the backups compared with GOLDEN, each on its own")->required();
    cmd.add_option("--ignore", a->ignore, "leave VAR out of the comparison; repeatable")
        ->type_name("VAR")
        ->allow_extra_args(false);
    cmd.add_flag("--summary", a->o.summary, "one line per FILE: how many variables differ");
    cmd.add_flag("--bytes", a->o.bytes, "each change as runs of bytes: offset, old and new");
    cmd.add_flag("--all", a->o.all, "record by record in file order, as the bytes lie");
    cmd.add_flag("--json", a->o.asJson, "JSON: one object per FILE (fields in man gdfs)");
    cmd.add_flag("--patch", a->asPatch, "write the patch from A to B instead (see gdfs apply)");
    cmd.add_option("-o,--output", a->patchOut, "with --patch: write the patch to PATCH instead of stdout")
        ->type_name("PATCH");
    cmd.footer(footer("  gdfs diff before.gdfs after.gdfs\n  gdfs diff site-a.gdfs fleet/*.gdfs --summary\n"
                      "  gdfs diff site-a.gdfs fleet/east.gdfs --bytes --ignore BD:2B62\n"
                      "  gdfs diff --patch before.gdfs after.gdfs -o change.json\n"
                      "  gdfs diff --patch --bytes site-a.gdfs fleet/east.gdfs -o field.json",
                      "Each FILE is compared with GOLDEN: the variables only in one of them, the ones whose bytes "
                      "differ, and any dropped duplicate with bytes of its own that differs. With more than one "
                      "FILE each line begins with \"FILE: \". --summary gives one line per file: \"FILE: N "
                      "changed, N only in GOLDEN, N only in FILE\". --bytes gives each change as runs of changed "
                      "bytes, runs fewer than 4 bytes apart joined: \"at OFFSET: OLD -> NEW\". When the listed "
                      "variables agree but the files do not (dropped duplicates, over-long tails, bytes after "
                      "the last record, the header's count), one line says so. --all and --patch take one FILE. --patch --bytes writes each "
                      "changed variable that keeps its length as its runs of changed bytes, which apply checks "
                      "alone: the patch then fits every backup holding those bytes, whatever else its variables "
                      "hold.\n\n"
                      "Exit status: 0 every FILE is the same as GOLDEN; 1 some FILE differs; 2 some FILE is "
                      "damaged or cannot be read (said in its row and on stderr; the others are still compared), "
                      "or an error."));
    // The parsed values are read when the command runs, not at registration.
    line.run = [a, name = cmd.get_name()] {
        std::vector<std::string> files;
        // File patterns are expanded only when GOLDEN is given; oneMatching must yield one path
        // for GOLDEN, while each FILE may match several.
        if (!a->a.empty()) {
            a->a = oneMatching(a->a, name);
            for (const std::string& f : a->files)
                for (const std::string& m : matching(f))
                    files.push_back(m);
        }
        // Set after expansion, so a single pattern that matches several files counts as many.
        a->o.many = files.size() > 1;
        // -o without --patch also comes here so diffPatch can reject it with its own message.
        if (a->asPatch || a->patchOut) {
            if (files.size() != 1)
                throw UsageError("--patch writes the patch from one backup to another: give exactly one FILE");
            if (a->o.summary || !a->ignore.empty())
                throw UsageError("--patch writes a patch instead of the report: leave out --summary and --ignore");
            // --json and --all both count as another form of report, which a patch cannot be
            // combined with.
            return diffPatch(a->a, files[0], a->o.asJson || a->o.all, a->asPatch, a->patchOut, a->o.bytes);
        }
        // --all compares exactly two files' records, so it takes no options that act on variables.
        if (a->o.all && (files.size() != 1 || a->o.summary || a->o.bytes || !a->ignore.empty()))
            throw UsageError("--all compares two files record by record: give one FILE, without --summary, "
                             "--bytes and --ignore");
        if (a->o.summary && a->o.bytes)
            throw UsageError("--summary counts the changes and --bytes shows them: give one");
        for (const std::string& v : a->ignore) {
            const TVarAddress var = parseVarOrName(v);
            // Must take the form KeyOf gives, or the binary_search in diffPair will not find the
            // key.
            a->o.ignore.push_back(static_cast<uint32_t>(var.block) << 16 | static_cast<uint32_t>(var.unit));
        }
        // Sorted for binary_search; a repeated --ignore only leaves an equal key twice.
        std::sort(a->o.ignore.begin(), a->o.ignore.end());
        return diffCommand(a->a, files, a->o);
    };
}
