/*
 * Sorts what saving a loaded backup would leave out of the file into what is lost and what is left
 * out without loss, and words both for a person. SurveyFile walks a whole file's record heads
 * once, noting the header's count, where readable records end, which records are over-long with
 * their stored lengths, and any whole records past the count. FindSaveLoss joins that shape with a
 * load's dropped duplicates, each paired by FirstOfEach with the record it repeats, and its listed
 * order, skipping records an edit asks for. LossParts, DescribeLoss and DescribeLeftOut turn the
 * result into comma-joined text.
 */
#include "SaveLoss.h"

#include "Codec.h"
#include "WorkingCopy.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace {

bool sameBytes(const TVariableRecord& a, const TVariableRecord& b)
{
    // Sizes are compared first, so memcmp below only ever runs over two equal lengths; stored
    // lengths are judged by the caller.
    if (a.Size != b.Size)
        return false;
    uint8_t da[MaxVariableData], db[MaxVariableData];
    a.Data.copyTo(da, static_cast<std::size_t>(a.Size));
    b.Data.copyTo(db, static_cast<std::size_t>(b.Size));
    return std::memcmp(da, db, static_cast<std::size_t>(a.Size)) == 0;
}

std::string counted(std::size_t n, const std::string& one, const std::string& many)
{
    // counted(1, "byte", "bytes") gives "1 byte"; 0 gives "0 bytes".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string s;
    for (const std::string& part : parts)
        s += (s.empty() ? "" : ", ") + part;
    return s;
}

} // namespace

int64_t TFileShape::StoredLength(int32_t record, const TVariableTable& table) const
{
    // `overlong` is ascending and `overlongLength` is parallel to it, so a binary search finds the
    // stored length; e.g. overlong {4} with length {8292} gives 8292 for record 4.
    const auto it = std::lower_bound(overlong.begin(), overlong.end(), record);
    if (it != overlong.end() && *it == record)
        return overlongLength[static_cast<std::size_t>(it - overlong.begin())];
    // A record that is not over-long was kept at full size, so the table's size is its stored
    // length.
    return table[record].Size;
}

// The table keeps only the cut size; a save is judged against the file as
// written.
TFileShape SurveyFile(std::span<const uint8_t> bytes, std::vector<std::size_t>* offsets)
{
    TFileShape s;
    s.fileSize = bytes.size();
    s.endOfRecords = bytes.size();
    if (bytes.size() < BackupHeaderSize)
        return s;
    const int32_t count = ReadInt32LE(bytes.data());
    s.headerCount = count;
    // Capped by how many record heads the remaining bytes could hold, so a huge header count
    // cannot reserve more than the file could ever fill.
    if (offsets && count > 0)
        offsets->reserve(
            static_cast<std::size_t>(std::min<int64_t>(count, (bytes.size() - BackupHeaderSize) / RecordHeadSize)));
    int64_t read = 0;
    int32_t index = 0;
    std::size_t p = WalkRecords(bytes, BackupHeaderSize, count, read, [&](std::size_t at, int32_t length) {
        if (length > MaxVariableData) {
            s.overlong.push_back(index);
            s.overlongLength.push_back(length);
        }
        if (offsets)
            offsets->push_back(at);
        // Records come in file order, so `overlong` is filled ascending, as StoredLength's search
        // needs.
        ++index;
    });
    s.endOfRecords = p;
    // The walk stopped short of the header's count: the rest is damage, not surveyed here.
    if (read < count)
        return s;
    // A header that counts too few hides the rest: say so when the rest is
    // exactly a run of records.
    int64_t extra = 0;
    // The tail is walked as if uncounted; only a walk that ends exactly at the file's end reports
    // records, otherwise `uncounted` stays 0 and the tail counts as plain bytes.
    p = WalkRecords(bytes, p, INT32_MAX, extra, [](std::size_t, int32_t) {});
    if (p == bytes.size())
        s.uncounted = static_cast<int32_t>(extra);
    return s;
}

std::vector<int32_t> FirstOfEach(const TVariableTable& table, std::span<const int32_t> dropped)
{
    // Duplicates are rare: find the records they repeat in one pass.
    std::unordered_map<TVariableKey, int32_t> first;
    for (int32_t d : dropped)
        first.emplace(KeyOf(table[d]), -1);
    // `dropped` is ascending and a repeated record lies before its duplicate, so only records
    // below the last dropped one need a look.
    const int32_t n = dropped.empty() ? 0 : dropped.back();
    for (int32_t r = 0; r < n; ++r) {
        const auto it = first.find(KeyOf(table[r]));
        // Only the first match is kept: e.g. dropped {7} with records 2 and 5 sharing its key
        // gives 2.
        if (it != first.end() && it->second < 0)
            it->second = r;
    }
    std::vector<int32_t> of;
    of.reserve(dropped.size());
    for (int32_t d : dropped)
        of.push_back(first.at(KeyOf(table[d])));
    return of;
}

TSaveLoss FindSaveLoss(const TLoadFacts& load, std::span<const int32_t> asked)
{
    TSaveLoss loss;
    auto isAsked = [&](int32_t r) { return std::find(asked.begin(), asked.end(), r) != asked.end(); };
    const TVariableTable& t = load.table;
    const TFileShape& shape = load.shape;
    for (std::size_t k = 0; k < load.dropped.size(); ++k) {
        const int32_t d = load.dropped[k];
        const int32_t of = load.droppedOf[k];
        if (isAsked(d))
            continue;
        // Equal table bytes alone are not enough: if one of the pair was over-long, its stored
        // tail differs and is lost.
        if (sameBytes(t[d], t[of]) && shape.StoredLength(d, t) == shape.StoredLength(of, t))
            loss.sameDuplicates.push_back(d);
        else
            loss.duplicates.push_back(d);
    }
    for (std::size_t k = 0; k < shape.overlong.size(); ++k) {
        const int32_t r = shape.overlong[k];
        // A dropped duplicate is lost whole, counted above.
        if (isAsked(r) || std::binary_search(load.dropped.begin(), load.dropped.end(), r))
            continue;
        loss.overlong.push_back(r);
        // Bytes past the cut: a stored length of 8292 adds 100.
        loss.overlongBytes += shape.overlongLength[k] - MaxVariableData;
    }
    for (int32_t r : load.order)
        if (t[r].Size == 0 && !isAsked(r))
            loss.empty.push_back(r);
    // trailingBytes also covers any uncounted records, so Lossy() sees them through it.
    if (!load.damaged && shape.endOfRecords < shape.fileSize) {
        loss.trailingAt = shape.endOfRecords;
        loss.trailingBytes = shape.fileSize - shape.endOfRecords;
        loss.uncountedRecords = shape.uncounted;
    }
    return loss;
}

TSaveLoss FindSaveLoss(const TWorkingCopy& wc, std::span<const int32_t> asked)
{
    return FindSaveLoss(TLoadFacts{wc.Table(), wc.Shape(), wc.DroppedRecords(), wc.DroppedOf(), wc.Order(),
                                   !wc.LoadError().empty()},
                        asked);
}

std::string RecordList(const std::vector<int32_t>& records)
{
    // {5, 6, 9, 12} gives "records 5, 6, 9, ...".
    std::string s = records.size() == 1 ? "record " : "records ";
    for (std::size_t i = 0; i < records.size() && i < ShownRecords; ++i)
        s += (i ? ", " : "") + std::to_string(records[i]);
    if (records.size() > ShownRecords)
        s += ", ...";
    return s;
}

std::vector<std::string> LossParts(const TSaveLoss& loss, const TNameRecords& names)
{
    std::vector<std::string> parts;
    if (!loss.duplicates.empty())
        parts.push_back(counted(loss.duplicates.size(), "duplicate", "duplicates") + " with bytes of " +
                        (loss.duplicates.size() == 1 ? "its" : "their") + " own (" + names(loss.duplicates) + ")");
    if (!loss.overlong.empty())
        parts.push_back(counted(static_cast<std::size_t>(loss.overlongBytes), "byte", "bytes") + " past 8192 in " +
                        counted(loss.overlong.size(), "over-long record", "over-long records") + " (" +
                        names(loss.overlong) + ")");
    // Uncounted records and other trailing bytes are mutually exclusive; the records' part still
    // cites the trailing byte count and offset.
    if (loss.uncountedRecords > 0)
        parts.push_back(counted(static_cast<std::size_t>(loss.uncountedRecords), "record", "records") +
                        " after the header's count (" + counted(loss.trailingBytes, "byte", "bytes") + " from " +
                        HexText(loss.trailingAt) + ")");
    else if (loss.trailingBytes > 0)
        parts.push_back(counted(loss.trailingBytes, "byte", "bytes") + " after the last record (from " +
                        HexText(loss.trailingAt) + ")");
    return parts;
}

std::string DescribeLoss(const TSaveLoss& loss)
{
    // Records are named by the default RecordList.
    return joined(LossParts(loss));
}

std::string DescribeLeftOut(const TSaveLoss& loss)
{
    // Left-out records are always named by RecordList, never by a caller's namer.
    std::vector<std::string> parts;
    if (!loss.empty.empty())
        parts.push_back(counted(loss.empty.size(), "empty variable", "empty variables") + " (" +
                        RecordList(loss.empty) + ")");
    if (!loss.sameDuplicates.empty())
        parts.push_back(counted(loss.sameDuplicates.size(), "duplicate", "duplicates") + " equal to the listed " +
                        (loss.sameDuplicates.size() == 1 ? "variable" : "variables") + " (" +
                        RecordList(loss.sameDuplicates) + ")");
    return joined(parts);
}
