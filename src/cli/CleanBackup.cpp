/*
 * Reads a backup's records straight from its bytes, and judges and applies a patch on them without
 * a working copy. Survey walks the header's count of records once and keeps each record's offset.
 * It accepts the file only when every key is distinct, every length is 1 to MaxVariableData, the
 * walk reaches the count and it ends exactly at the file's end. Judge pairs each patch change with
 * its row by key and hands the current bytes to JudgeHeld. Apply takes that judgement and rebuilds
 * the file: unchanged records are copied in runs, changed ones are rewritten and added ones are
 * inserted.
 */
#include "CleanBackup.h"

#include "BackupFormat.h"
#include "KeySet.h"
#include "WorkingCopy.h"

#include <unordered_map>

std::optional<TCleanBackup> TCleanBackup::Survey(std::span<const uint8_t> bytes)
{
    if (bytes.size() < BackupHeaderSize)
        return std::nullopt;
    const int32_t count = ReadInt32LE(bytes.data());
    if (count < 0)
        return std::nullopt;
    TCleanBackup b;
    b.bytes_ = bytes;
    // Caps the reservation by the file size, so a huge header count in a small file cannot reserve
    // far more than the file could hold.
    b.heads_.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), bytes.size() / (RecordHeadSize + 1)));
    TKeyScratch seen(b.heads_.capacity());
    bool clean = true;
    int64_t walked = 0;
    const std::size_t end = WalkRecords(bytes, BackupHeaderSize, count, walked, [&](std::size_t at, int32_t length) {
        const TVariableKey key = RecordKey(bytes.data() + at);
        // A record that fails any test makes the whole file unclean, but the walk continues so
        // that walked and end are still found.
        clean = clean && length >= 1 && length <= MaxVariableData && !seen.contains(key);
        seen.insert(key);
        b.heads_.push_back(at);
    });
    // A shortfall against the count, or bytes left after the last record, means a save would not
    // give back the same bytes.
    if (!clean || walked != count || end != bytes.size())
        return std::nullopt;
    return b;
}

TJudgement TCleanBackup::Judge(const TPatch& patch) const
{
    const std::size_t n = patch.changes.size();
    TKeyScratch named;
    std::unordered_map<TVariableKey, std::size_t> change;
    for (std::size_t i = 0; i < n; ++i) {
        const TPatchChange& c = patch.changes[i];
        const TVariableKey key = MakeKey(c.block, c.unit >> 8, c.unit & 0xFF);
        named.insert(key);
        // emplace keeps the first index, so if the patch names one variable twice, the first
        // change gets the row.
        change.emplace(key, i);
    }
    std::vector<int32_t> rows(n, -1);
    std::vector<std::optional<std::vector<uint8_t>>> held(n);
    for (std::size_t row = 0; row < heads_.size(); ++row) {
        const uint8_t* head = bytes_.data() + heads_[row];
        // Keys are distinct in a surveyed file, so each change gets at most one row.
        if (!named.contains(RecordKey(head)))
            continue;
        const std::size_t i = change.at(RecordKey(head));
        rows[i] = static_cast<int32_t>(row);
        held[i].emplace(head + RecordHeadSize, head + RecordHeadSize + RecordLength(head));
    }
    return JudgeHeld(patch, std::move(rows), held);
}

std::vector<uint8_t> TCleanBackup::Apply(const TPatch& patch, const TJudgement& judged) const
{
    // The rows after the edits, as ApplyPatch leaves them: a record index,
    // or -1 - k for the variable change k adds.
    std::vector<char> removed(heads_.size(), 0);
    std::unordered_map<int32_t, std::size_t> replaced;
    for (std::size_t k = 0; k < patch.changes.size(); ++k) {
        const int32_t row = judged.rows[k];
        if (row >= 0 && patch.changes[k].removes())
            removed[static_cast<std::size_t>(row)] = 1;
        else if (row >= 0)
            replaced.emplace(row, k);
    }
    std::vector<int32_t> rows;
    rows.reserve(heads_.size() + patch.changes.size());
    for (std::size_t r = 0; r < heads_.size(); ++r)
        if (!removed[r])
            rows.push_back(static_cast<int32_t>(r));
    // Returns (high, low) unit bytes. An existing row takes them from head bytes 2 and 1, the
    // order AppendRecordHead writes. An added row, coded as -1 - k, takes them from change k.
    auto unitBytes = [&](int32_t row) {
        if (row >= 0) {
            const uint8_t* head = bytes_.data() + heads_[static_cast<std::size_t>(row)];
            return std::pair<int32_t, int32_t>(head[2], head[1]);
        }
        const int32_t unit = patch.changes[static_cast<std::size_t>(-1 - row)].unit;
        return std::pair<int32_t, int32_t>(unit >> 8, unit & 0xFF);
    };
    for (std::size_t k = 0; k < patch.changes.size(); ++k) {
        const TPatchChange& c = patch.changes[k];
        // Only changes that add a variable not already present are inserted, in patch order. Later
        // additions are compared against earlier ones too.
        if (!c.adds() || judged.rows[k] >= 0)
            continue;
        // "Add variable": before the first row whose unit bytes are each at
        // least the new one's.
        auto at = rows.begin();
        for (; at != rows.end(); ++at) {
            const auto [hi, lo] = unitBytes(*at);
            // For example, new unit 0x0A3C passes a row 0x0B10, since 0x10 < 0x3C, and stops at
            // 0x0B40. With no such row it goes at the end.
            if (hi >= (c.unit >> 8) && lo >= (c.unit & 0xFF))
                break;
        }
        rows.insert(at, -1 - static_cast<int32_t>(k));
    }

    std::vector<uint8_t> out;
    out.reserve(bytes_.size() + patch.changes.size() * (RecordHeadSize + MaxVariableData));
    // The new header count is the number of rows after removals and additions.
    AppendInt32LE(out, static_cast<int32_t>(rows.size()));
    auto putRecord = [&](int32_t block, int32_t unit, const std::vector<uint8_t>& data) {
        AppendRecordHead(out, block, unit & 0xFF, unit >> 8, static_cast<int32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    };
    // Untouched records that follow each other in the file go in one copy.
    std::size_t runFrom = 0, runTo = 0;
    auto flush = [&] {
        out.insert(out.end(), bytes_.data() + runFrom, bytes_.data() + runTo);
        runFrom = runTo = 0;
    };
    for (int32_t row : rows) {
        const auto it = row >= 0 ? replaced.find(row) : replaced.end();
        if (row >= 0 && it == replaced.end()) {
            const std::size_t from = heads_[static_cast<std::size_t>(row)];
            const std::size_t to = from + RecordHeadSize + static_cast<std::size_t>(RecordLength(bytes_.data() + from));
            // A gap means a removed or changed record lies between, so the pending run is written
            // before a new one starts.
            if (from != runTo) {
                flush();
                runFrom = from;
            }
            runTo = to;
            continue;
        }
        // Flushes the pending run first, so the rewritten record lands in row order.
        flush();
        const TPatchChange& c = patch.changes[row >= 0 ? it->second : static_cast<std::size_t>(-1 - row)];
        // Run-wise changes are applied to the record's current data bytes. Other changes write
        // their `after` bytes whole.
        if (c.byRuns()) {
            const uint8_t* head = bytes_.data() + heads_[static_cast<std::size_t>(row)];
            putRecord(c.block, c.unit,
                      ChangedBytes(c, std::span(head + RecordHeadSize, static_cast<std::size_t>(RecordLength(head)))));
        } else {
            putRecord(c.block, c.unit, *c.after);
        }
    }
    // Writes the last pending run.
    flush();
    return out;
}
