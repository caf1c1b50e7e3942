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

// Appends the backup bytes for the records named by `order` to `out`,
// leaving out records of size 0. An index outside the table throws RangeError.
void WriteBackup(const TVariableTable& table, std::span<const int32_t> order, std::vector<uint8_t>& out);
