// What the window's working copy means, without the window: which records a
// load lists (the first of each block and unit), where "Add variable" puts a
// new one, and what a save writes (list order, empty variables left out).
// The command-line tool builds on this; the window follows the same rules.
#pragma once

#include "BulkAllocator.h"
#include "KeySet.h"
#include "SaveLoss.h"
#include "VariableTable.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Block in bits 16..23, unit in bits 0..15.
using TVariableKey = uint32_t;

inline TVariableKey MakeKey(int32_t block, int32_t unitHi, int32_t unitLo)
{
    return static_cast<TVariableKey>((block & 0xFF) << 16 | (unitHi & 0xFF) << 8 | (unitLo & 0xFF));
}

inline TVariableKey KeyOf(const TVariableRecord& r)
{
    return MakeKey(r.Block, r.UnitHi, r.UnitLo);
}

// "Add variable"'s position among `rows` rows, recordOf(i) being row i's
// variable: the first row whose unit high byte and unit low byte are each at
// least the new one's (the block is not compared); `rows` when none is. The
// window asks its list, which is its order; TWorkingCopy its own order.
template <typename RecordOf>
int32_t AddPositionAmong(int32_t rows, RecordOf&& recordOf, int32_t unitHi, int32_t unitLo)
{
    for (int32_t i = 0; i < rows; ++i) {
        const TVariableRecord& r = recordOf(i);
        if (r.UnitHi >= unitHi && r.UnitLo >= unitLo)
            return i;
    }
    return rows;
}

// "Save temporary modified variable": the variable takes these bytes, cut to
// MaxVariableData.
void StoreVariable(TVariableRecord& r, std::span<const uint8_t> bytes);

class TWorkingCopy {
public:
    TWorkingCopy();

    // Loads a whole file's bytes as Process does: every readable record into
    // the table, a row for the first record of each block and unit. A damaged
    // file keeps the rows of the records before the damage; the reader's
    // message is then in LoadError() instead of being thrown, so callers can
    // still show what was readable.
    void Load(TBulkBytes&& bytes);
    void Load(std::span<const uint8_t> bytes);

    // Empty when the whole file was read.
    const std::string& LoadError() const { return loadError_; }

    const TVariableTable& Table() const { return table_; }
    // The record index of each row, top to bottom.
    const std::vector<int32_t>& Order() const { return order_; }
    int32_t Rows() const { return static_cast<int32_t>(order_.size()); }
    const TVariableRecord& RowRecord(int32_t row) const { return table_[order_.at(static_cast<std::size_t>(row))]; }

    bool IsListed(TVariableKey key) const;
    // The row showing this block and unit, or -1.
    int32_t RowOf(TVariableKey key) const;
    // The row showing this record, or -1 (a dropped duplicate has none).
    int32_t RowOfRecord(int32_t record) const;

    // "Add variable"'s position: AddPositionAmong this copy's rows.
    int32_t AddPosition(int32_t unitHi, int32_t unitLo) const;
    // Reserves a record and inserts an empty variable at AddPosition, as the
    // window does. Returns the new row, or -1 when the block and unit are
    // already listed (the reserved record then stays without a row).
    int32_t Add(int32_t block, int32_t unitHi, int32_t unitLo);
    // StoreVariable into the row's variable.
    void Store(int32_t row, std::span<const uint8_t> bytes);
    // Leaves the row's variable out of the working copy.
    void Remove(int32_t row);

    // The bytes a save writes: rows in order, empty variables left out.
    std::vector<uint8_t> Save() const;

    // What the load saw in the file, per record index of a loaded record.
    const TFileShape& Shape() const { return shape_; }
    std::size_t FileSize() const { return shape_.fileSize; }
    // The record count the header claims (0 for a file too short to hold one).
    int32_t HeaderCount() const { return shape_.headerCount; }
    std::size_t RecordOffset(int32_t record) const { return offsets_.at(static_cast<std::size_t>(record)); }
    // The data length written in the record's head (may exceed 8192).
    int64_t StoredLength(int32_t record) const { return shape_.StoredLength(record, table_); }
    // The records of the file whose length is over MaxVariableData.
    const std::vector<int32_t>& OverlongRecords() const { return shape_.overlong; }
    // For a record the load dropped: the listed record with the same block and
    // unit; -1 for a listed record.
    int32_t DuplicateOf(int32_t record) const;
    const std::vector<int32_t>& DroppedRecords() const { return dropped_; }
    // DuplicateOf each of DroppedRecords.
    const std::vector<int32_t>& DroppedOf() const { return droppedOf_; }
    // Where the bytes after the last record begin (FileSize() when none),
    // meaningful only when LoadError() is empty.
    std::size_t EndOfRecords() const { return shape_.endOfRecords; }
    // How many whole records follow the header's count, when the bytes after
    // the last record are nothing but such records; 0 otherwise.
    int32_t UncountedRecords() const { return shape_.uncounted; }

private:
    void listRecords();
    void setListed(TVariableKey key, bool on);

    TVariableTable table_;
    std::vector<int32_t> order_;
    TKeySet listed_;
    std::string loadError_;

    TFileShape shape_;
    std::vector<std::size_t> offsets_;
    std::vector<int32_t> dropped_;
    std::vector<int32_t> droppedOf_;
};
