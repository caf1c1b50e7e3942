// The GDFS backup layout: a little-endian 32-bit record count, then per
// record block, unit low byte, unit high byte, a 32-bit data length and the
// data bytes. No magic, no checksum, no trailer.
#pragma once

#include "VariableTable.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

inline constexpr std::size_t BackupHeaderSize = 4;
inline constexpr std::size_t RecordHeadSize = 7;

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

// The same, but the table takes over the buffer and each record's data stays
// where it lies in it, which saves copying every data byte once. Until the
// table has taken it (before OnCount), `bytes` is left as it was.
void ReadBackup(TBulkBytes&& bytes, TVariableTable& table, const TReadProgress& progress = {});

// Walks whole records from offset `at`, at most `limit` of them, calling
// visit(offset, length) for each, `length` being the data length as stored
// (it may exceed MaxVariableData). Stops at the first record that does not
// fit in `bytes`. Returns where it stopped; `walked` counts the records seen.
template <typename Visit>
std::size_t WalkRecords(std::span<const uint8_t> bytes, std::size_t at, int64_t limit, int64_t& walked, Visit&& visit)
{
    walked = 0;
    while (walked < limit && bytes.size() - at >= RecordHeadSize) {
        const uint8_t* h = bytes.data() + at;
        const auto length =
            static_cast<int32_t>(uint32_t{h[3]} | uint32_t{h[4]} << 8 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 24);
        if (length < 0 || static_cast<std::size_t>(length) > bytes.size() - at - RecordHeadSize)
            break;
        visit(at, length);
        at += RecordHeadSize + static_cast<std::size_t>(length);
        ++walked;
    }
    return at;
}

// Appends the backup bytes for the records named by `order` to `out`,
// leaving out records of size 0. An index outside the table throws RangeError.
void WriteBackup(const TVariableTable& table, std::span<const int32_t> order, std::vector<uint8_t>& out);
