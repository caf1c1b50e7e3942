// The GDFS backup layout: a little-endian 32-bit record count, then per
// record block, unit low byte, unit high byte, a 32-bit data length and the
// data bytes. No magic, no checksum, no trailer.
#pragma once

#include "Codec.h"
#include "VariableTable.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

struct TReadProgress {
    // Once, after the table is sized and before the first record.
    std::function<void(int32_t count)> OnCount;
    // Once per record in file order: i from 1, its record index, its stored size.
    std::function<void(int32_t i, int32_t recordIndex, int32_t size)> OnRecord;
};

// Fills an empty table from a whole file's bytes. Never reads outside
// `bytes`. A file that contradicts its own counts throws BackupError naming
// the first bad record; the records before it stay in the table and have
// been reported through OnRecord.
void ReadBackup(std::span<const uint8_t> bytes, TVariableTable& table, const TReadProgress& progress = {});

// The same, but the buffer is taken over (before OnCount; until then `bytes`
// is left as it was). Where the data is most of the file, the table keeps it
// and each record's data stays where it lies, which saves copying every data
// byte once; otherwise the data is copied and the buffer's memory given back
// while it is read.
void ReadBackup(TBulkBytes&& bytes, TVariableTable& table, const TReadProgress& progress = {});

// The backup bytes for the records named by `order`, leaving out records
// of size 0, made a piece at a time in one pass, so that a large backup
// need not be in memory whole: the record count goes first in the file but
// is known last (head()). A record of a bad size, or an index outside the
// table, throws RangeError when it is reached. The table must not change
// meanwhile.
class TBackupWriter {
public:
    // `recordsAt(first, into)` fills `into` with the record indices of
    // entries `first`, `first + 1`... of `count`: a batch at a time, so that
    // a list of 16 million rows need not be copied to be saved.
    using TRecordsAt = std::function<void(std::size_t first, std::span<int32_t> into)>;
    TBackupWriter(const TVariableTable& table, TRecordsAt recordsAt, std::size_t count);
    TBackupWriter(const TVariableTable& table, std::span<const int32_t> order);
    // The next whole records into `into`, which must hold at least
    // MaxPiece bytes; returns how many bytes it filled, 0 at the end. The
    // first piece starts with a count of 0, which head() puts right.
    std::size_t next(std::span<uint8_t> into);
    // The file's first bytes, the count of what next() made.
    std::span<const uint8_t> head() const { return head_; }
    static constexpr std::size_t MaxPiece = RecordHeadSize + MaxVariableData;

private:
    const TVariableTable& table_;
    TRecordsAt recordsAt_;
    std::vector<int32_t> batch_;
    std::size_t count_ = 0, at_ = 0;
    int32_t written_ = 0;
    bool started_ = false;
    uint8_t head_[BackupHeaderSize] = {};
};

// Appends the backup bytes for the records named by `order` to `out`, as
// TBackupWriter makes them.
void WriteBackup(const TVariableTable& table, std::span<const int32_t> order, std::vector<uint8_t>& out);
