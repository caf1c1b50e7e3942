/*
 * Edits a backup's bytes in memory without writing to them. The constructor walks the record heads
 * once into a compact list of offset, length, key and counted flag. Changed data goes into side
 * buffers in replaced_, indexed by Record::data, and current() picks either such a buffer or a
 * span of the original. While no record is added, removed or resized and the count stands
 * (sameLayout), Bytes() patches a copy of the original in place and Runs() compares only replaced
 * records. Otherwise Bytes() rebuilds the header, every head and its data, then appends the
 * trailing bytes unchanged.
 */
#include "ExactEdit.h"

#include "KeySet.h"

#include <algorithm>
#include <cstring>

TExactEdit::TExactEdit(std::span<const uint8_t> bytes) : TExactEdit(bytes, nullptr) {}

TExactEdit::TExactEdit(std::span<const uint8_t> bytes, const TReadAt& read) : bytes_(bytes)
{
    // A file shorter than the header, or with a negative count, is marked damaged and keeps no
    // records, so every index-taking call then has nothing to index.
    if (bytes.size() < BackupHeaderSize || ReadInt32LE(bytes.data()) < 0) {
        damaged_ = true;
        return;
    }
    count_ = originalCount_ = ReadInt32LE(bytes.data());
    // No more records than heads fit in the file.
    records_.reserve(std::min<std::size_t>(static_cast<std::size_t>(count_), bytes.size() / RecordHeadSize));
    // `keep` false makes a dry pass that only counts records; `counted` marks the records that lie
    // inside the header's count. The walk's result is the offset where the records it walked end.
    auto walk = [&](std::size_t at, int64_t limit, int64_t& walked, bool counted, bool keep) {
        auto visit = [&](std::size_t offset, int32_t length, const uint8_t* head) {
            if (keep)
                records_.push_back({offset, length, RecordKey(head), NoData, counted});
        };
        // With `read`, heads come through the callback instead of the span, so a mapped file is
        // not touched page by page.
        if (read)
            return WalkRecordHeads(read, bytes.size(), at, limit, walked, visit);
        return WalkRecords(bytes, at, limit, walked,
                           [&](std::size_t offset, int32_t length) { visit(offset, length, bytes.data() + offset); });
    };
    int64_t walked = 0;
    endOfRecords_ = walk(BackupHeaderSize, count_, walked, true, true);
    // The file ends, or a head fails, before the header's count of records: damaged.
    if (walked < count_) {
        damaged_ = true;
        return;
    }
    // Records past the count are records only when they fill the rest of the
    // file; anything else there is bytes, kept as they are.
    int64_t extra = 0;
    // The dry pass pushes nothing, so a tail that is not whole records up to the last byte stays
    // trailing bytes and endOfRecords_ keeps pointing at its start.
    if (walk(endOfRecords_, INT32_MAX, extra, false, false) == bytes.size() && extra > 0) {
        records_.reserve(records_.size() + static_cast<std::size_t>(extra));
        endOfRecords_ = walk(endOfRecords_, INT32_MAX, extra, false, true);
    }
}

std::span<const uint8_t> TExactEdit::original(const Record& r) const
{
    // An added record has no original bytes.
    if (r.offset == NoOffset)
        return {};
    // The length is read from the original head, not r.length, so a resized record still yields
    // what the file stored.
    return bytes_.subspan(r.offset + RecordHeadSize, static_cast<std::size_t>(RecordLength(bytes_.data() + r.offset)));
}

std::span<const uint8_t> TExactEdit::current(const Record& r) const
{
    return r.data != NoData ? std::span<const uint8_t>(replaced_[static_cast<std::size_t>(r.data)]) : original(r);
}

std::span<const uint8_t> TExactEdit::Data(int32_t record) const
{
    // at() throws std::out_of_range for an index outside the records.
    return current(records_.at(static_cast<std::size_t>(record)));
}

// A record gets one slot in replaced_ the first time it is replaced; later replacements reuse that
// slot.
void TExactEdit::replace(Record& r, std::span<const uint8_t> bytes)
{
    if (r.data == NoData) {
        r.data = static_cast<int32_t>(replaced_.size());
        replaced_.emplace_back();
    }
    replaced_[static_cast<std::size_t>(r.data)].assign(bytes.begin(), bytes.end());
}

std::vector<uint8_t>& TExactEdit::editable(Record& r)
{
    // Copies the original data first, so a partial overwrite keeps the bytes it does not name.
    if (r.data == NoData)
        replace(r, original(r));
    return replaced_[static_cast<std::size_t>(r.data)];
}

int32_t TExactEdit::RecordAt(int32_t listIndex) const
{
    if (listIndex < 0 || listIndex >= count_)
        return -1;
    return listIndex; // counted records come first, in file order
}

int32_t TExactEdit::Listed(uint32_t key) const
{
    // Stops at the first record past the count, since counted records come first.
    for (std::size_t i = 0; i < records_.size() && records_[i].counted; ++i)
        if (records_[i].key == key)
            return static_cast<int32_t>(i);
    return -1;
}

void TExactEdit::SetVariable(int32_t record, std::span<const uint8_t> bytes)
{
    Record& r = records_.at(static_cast<std::size_t>(record));
    // Example: a record storing 10000 bytes takes exactly 8192, written at offset 0. Its length
    // stays 10000 and the layout is unchanged.
    if (r.length > MaxVariableData) {
        if (bytes.size() != static_cast<std::size_t>(MaxVariableData))
            throw ExactEditError("it is an over-long record (" + std::to_string(r.length) +
                                 " bytes stored), whose bytes past 8192 an exact edit keeps: give exactly 8192 "
                                 "bytes, which replace its first 8192");
        Overwrite(record, 0, bytes);
        return;
    }
    if (bytes.size() > static_cast<std::size_t>(MaxVariableData))
        throw ExactEditError("a variable holds at most 8192 bytes, not " + std::to_string(bytes.size()));
    // Only a change of length marks the layout. The same length keeps the in-place path, where
    // Runs() lists just the differing bytes.
    if (static_cast<int64_t>(bytes.size()) != r.length)
        layoutChanged_ = true;
    replace(r, bytes);
    r.length = static_cast<int32_t>(bytes.size());
}

void TExactEdit::Overwrite(int32_t record, std::size_t offset, std::span<const uint8_t> bytes, bool grow)
{
    Record& r = records_.at(static_cast<std::size_t>(record));
    const auto length = static_cast<std::size_t>(r.length);
    const std::size_t end = offset + bytes.size();
    // Example: length 100, offset 98, 4 bytes gives end 102. Without `grow` this throws; with it
    // the data grows to 102 bytes.
    if (end > length) {
        if (!grow)
            throw ExactEditError("bytes " + std::to_string(offset) + " to " + std::to_string(end - 1) +
                                 " lie past the end of its " + std::to_string(length) + " bytes");
        if (end > static_cast<std::size_t>(MaxVariableData))
            throw ExactEditError("a variable holds at most 8192 bytes, not " + std::to_string(end));
    }
    std::vector<uint8_t>& d = editable(r);
    if (end > d.size()) {
        // Zero-fills any gap between the old end and `offset` before the copy.
        d.resize(end, 0);
        r.length = static_cast<int32_t>(end);
        layoutChanged_ = true;
    }
    std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(offset));
}

int32_t TExactEdit::AddVariable(uint32_t key, std::span<const uint8_t> bytes)
{
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(MaxVariableData))
        throw ExactEditError("a variable holds 1 to 8192 bytes, not " + std::to_string(bytes.size()));
    const int32_t listed = Listed(key);
    if (listed >= 0 && records_[static_cast<std::size_t>(listed)].length > 0)
        throw ExactEditError("it is listed already");
    // The unit's high and low bytes, compared one by one below.
    const uint32_t hi = key >> 8 & 0xFF, lo = key & 0xFF;
    std::size_t at = 0;
    // The key is listed by an empty record: the new one takes its index and the empty one moves to
    // just after it.
    if (listed >= 0) {
        at = static_cast<std::size_t>(listed);
    } else {
        // "Add variable"'s place among the listed records: a save of the
        // window lists the new one where a default edit would have put it.
        TKeySet seen;
        // Only the first counted record of each key is looked at, as that is the one a load lists.
        // Example: new unit 0x0203 passes 0x0105 (high byte 1 < 2) and stops before 0x0304.
        while (at < records_.size() && records_[at].counted) {
            const uint32_t k = records_[at].key;
            if (!seen.contains(k)) {
                seen.insert(k);
                if ((k >> 8 & 0xFF) >= hi && (k & 0xFF) >= lo)
                    break;
            }
            ++at;
        }
    }
    Record r;
    r.offset = NoOffset;
    r.length = static_cast<int32_t>(bytes.size());
    r.key = key;
    r.counted = true;
    replace(r, bytes);
    // Later records shift up by one, so record indices held by a caller past `at` become stale.
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(at), std::move(r));
    ++count_;
    layoutChanged_ = true;
    return static_cast<int32_t>(at);
}

void TExactEdit::RemoveRecord(int32_t record)
{
    // No bounds check: `record` must be a valid index.
    const auto at = records_.begin() + record;
    if (at->counted)
        --count_;
    records_.erase(at);
    layoutChanged_ = true;
}

int32_t TExactEdit::RemoveEvery(uint32_t key, int32_t* counted)
{
    int32_t removed = 0, wasCounted = 0;
    std::erase_if(records_, [&](const Record& r) {
        if (r.key != key)
            return false;
        ++removed;
        // Adds 1 for each removed record the header counted.
        wasCounted += r.counted;
        return true;
    });
    count_ -= wasCounted;
    layoutChanged_ = layoutChanged_ || removed > 0;
    if (counted)
        *counted = wasCounted;
    return removed;
}

int32_t TExactEdit::RemoveVariable(uint32_t key)
{
    int32_t removed = 0;
    // The first listed record is always removed, even an empty one. After that, removal stops at
    // an empty record, which then lists the key as empty. This undoes an AddVariable made before
    // an empty record.
    for (int32_t r = Listed(key); r >= 0; r = Listed(key)) {
        if (removed > 0 && records_[static_cast<std::size_t>(r)].length == 0)
            break;
        RemoveRecord(r);
        ++removed;
    }
    return removed;
}

int64_t TExactEdit::NewSize() const
{
    // Header, then a head plus current length for each record, then the trailing bytes from
    // endOfRecords_.
    auto size = static_cast<int64_t>(BackupHeaderSize);
    for (const Record& r : records_)
        size += static_cast<int64_t>(RecordHeadSize) + r.length;
    return size + static_cast<int64_t>(bytes_.size() - endOfRecords_);
}

std::vector<uint8_t> TExactEdit::Bytes() const
{
    // Every record keeps its offset and length here, so its data lands at offset plus head size in
    // the copy.
    if (sameLayout()) {
        // Every record where it was: the original with the replaced data.
        std::vector<uint8_t> out(bytes_.begin(), bytes_.end());
        for (const Record& r : records_)
            if (r.data != NoData) {
                const std::vector<uint8_t>& d = replaced_[static_cast<std::size_t>(r.data)];
                std::copy(d.begin(), d.end(), out.begin() + static_cast<std::ptrdiff_t>(r.offset + RecordHeadSize));
            }
        return out;
    }
    std::vector<uint8_t> out;
    out.reserve(static_cast<std::size_t>(NewSize()));
    // The header carries the current count, which adds and removals have changed.
    AppendInt32LE(out, count_);
    for (const Record& r : records_) {
        // An original record keeps its first three head bytes; an added one builds them from the
        // key's bits 16..23, 0..7, then 8..15. The length is written afresh after them.
        if (r.offset != NoOffset)
            out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(r.offset),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(r.offset + 3));
        else
            out.insert(out.end(), {static_cast<uint8_t>(r.key >> 16), static_cast<uint8_t>(r.key),
                                   static_cast<uint8_t>(r.key >> 8)});
        AppendInt32LE(out, r.length);
        const std::span<const uint8_t> d = current(r);
        out.insert(out.end(), d.begin(), d.end());
    }
    out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(endOfRecords_), bytes_.end());
    return out;
}

bool TExactEdit::sameLayout() const
{
    return !layoutChanged_ && count_ == originalCount_;
}

namespace {

// Runs of differing bytes between `was` and `now` (the same length), which
// lie at `base` in the file; appended to `runs`, joining close ones.
void addRuns(std::span<const uint8_t> was, std::span<const uint8_t> now, std::size_t base, std::size_t join,
             std::vector<TFileRun>& runs)
{
    std::size_t i = 0;
    while (i < was.size()) {
        // std::mismatch finds where a run starts; the loop below extends it while the bytes keep
        // differing.
        const auto m = std::mismatch(was.begin() + static_cast<std::ptrdiff_t>(i), was.end(),
                                     now.begin() + static_cast<std::ptrdiff_t>(i));
        if (m.first == was.end())
            return;
        const auto start = static_cast<std::size_t>(m.first - was.begin());
        std::size_t end = start + 1;
        while (end < was.size() && was[end] != now[end])
            ++end;
        const auto offset = static_cast<int64_t>(base + start);
        // Example: join 16, previous run ends at 100, a new one starts at 110. The gap of 10 is
        // under 16, so the previous run grows through 110..end, equal bytes included.
        if (!runs.empty() && offset - (runs.back().offset + static_cast<int64_t>(runs.back().after.size())) <
                                 static_cast<int64_t>(join)) {
            TFileRun& last = runs.back();
            // Position within `was` where the previous run ends; this holds only if that run was
            // made with the same `base`.
            const auto from = static_cast<std::size_t>(last.offset) - base + last.after.size();
            last.before.insert(last.before.end(), was.begin() + static_cast<std::ptrdiff_t>(from),
                               was.begin() + static_cast<std::ptrdiff_t>(end));
            last.after.insert(last.after.end(), now.begin() + static_cast<std::ptrdiff_t>(from),
                              now.begin() + static_cast<std::ptrdiff_t>(end));
        } else {
            runs.push_back({offset, {was.begin() + static_cast<std::ptrdiff_t>(start),
                                     was.begin() + static_cast<std::ptrdiff_t>(end)},
                            {now.begin() + static_cast<std::ptrdiff_t>(start),
                             now.begin() + static_cast<std::ptrdiff_t>(end)}});
        }
        i = end;
    }
}

} // namespace

std::vector<TFileRun> TExactEdit::Runs(std::size_t join) const
{
    std::vector<TFileRun> runs;
    if (!sameLayout()) {
        // Records moved: compare the whole file (only ever of the same size).
        const std::vector<uint8_t> now = Bytes();
        // A file whose size changed yields no runs.
        if (now.size() == bytes_.size())
            addRuns(bytes_, now, 0, join, runs);
        return runs;
    }
    // Each record where it was: only the replaced data can differ. Runs of
    // two records are never joined, as their heads lie between them.
    for (const Record& r : records_) {
        if (r.data == NoData)
            continue;
        // Each record collects its runs apart, so `from` in addRuns always refers to that record's
        // data.
        std::vector<TFileRun> mine;
        addRuns(original(r), current(r), r.offset + RecordHeadSize, join, mine);
        runs.insert(runs.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    }
    return runs;
}

bool TExactEdit::Changed() const
{
    if (!sameLayout())
        return true;
    // Replaced data equal to the original, as after SetVariable with identical bytes, counts as
    // unchanged.
    return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
        if (r.data == NoData)
            return false;
        const std::span<const uint8_t> now = current(r), was = original(r);
        return !std::equal(now.begin(), now.end(), was.begin(), was.end());
    });
}
