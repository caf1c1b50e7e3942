#include "BackupFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// A record is named by its index from 0, as gdfs list shows it.
std::string recordPlace(int64_t index, std::size_t offset)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "record %lld at offset 0x%zX", static_cast<long long>(index), offset);
    return buf;
}

// How far the read got: the records before the bad one were read.
std::string readCount(int64_t read, int32_t count)
{
    return "; " + std::to_string(read) + " of " + std::to_string(count) +
           (count == 1 ? " record was read" : " records were read");
}

std::string truncatedText(int64_t index, int32_t count, std::size_t offset, std::size_t needs, std::size_t left)
{
    std::string msg = recordPlace(index, offset);
    if (left == 0)
        msg += " is missing: the file ends there";
    else
        msg += " runs past the end of the file (needs " + std::to_string(needs) + " bytes, " + std::to_string(left) +
               " left)";
    return msg + readCount(index, count);
}

} // namespace

namespace {

struct Survey {
    int32_t valid = 0;         // records that lie wholly inside the file
    std::size_t dataBytes = 0; // the bytes they keep
    std::string error;         // why the next record could not be read, if any
};

// Walks the record heads once, before anything is allocated, so that the
// table and its data block are sized by what the file really holds.
Survey survey(std::span<const uint8_t> bytes, int32_t count)
{
    Survey s;
    int64_t walked = 0;
    const std::size_t p = WalkRecords(bytes, BackupHeaderSize, count, walked, [&](std::size_t, int32_t length) {
        s.dataBytes += static_cast<std::size_t>(std::min(length, MaxVariableData));
    });
    s.valid = static_cast<int32_t>(walked);
    if (walked == count)
        return s;
    // Why the next record could not be read; it is the first not read.
    const int64_t i = walked;
    const std::size_t left = bytes.size() - p;
    if (left < RecordHeadSize) {
        s.error = truncatedText(i, count, p, RecordHeadSize, left);
        return s;
    }
    const int32_t length = RecordLength(bytes.data() + p);
    if (length < 0)
        s.error = recordPlace(i, p) + " has a negative data length (" + std::to_string(length) + ")" +
                  readCount(i, count);
    else
        s.error = truncatedText(i, count, p, RecordHeadSize + static_cast<std::size_t>(length), left);
    return s;
}

} // namespace

namespace {

// `adopt`, when given, holds the same bytes as `bytes` and is taken over:
// kept by the table, or read and freed here. Otherwise the kept data is
// copied into a block of its own.
constexpr std::size_t DiscardStep = std::size_t{4} << 20;

void readBackup(std::span<const uint8_t> bytes, TBulkBytes* adopt, TVariableTable& table,
                const TReadProgress& progress)
{
    if (bytes.size() < BackupHeaderSize)
        throw BackupError("The file is too short to be a GDFS backup (" + std::to_string(bytes.size()) +
                          " bytes; the header alone takes 4)");

    const int32_t count = ReadInt32LE(bytes.data());
    if (count < 0)
        throw RangeError();

    // A count the file cannot hold must not make us reserve room for it:
    // the table gets only the records that are really there.
    const Survey s = survey(bytes, count);
    table.setLength(s.valid);
    // Where the data is most of the file, the table keeps the whole buffer.
    // Where the record heads are (a million tiny variables), the data is
    // copied out and the buffer given back as it is read, so the heads
    // never sit in memory beside the records made of them.
    const bool keepFile = adopt && s.dataBytes > 0 && s.dataBytes >= bytes.size() / 2;
    TBulkBytes reading;
    if (adopt && !keepFile)
        reading = std::move(*adopt);
    uint8_t* block = nullptr;
    uint8_t* base = nullptr;
    try {
        if (keepFile)
            base = table.adoptBlock(std::move(*adopt));
        else
            block = table.allocateBlock(s.dataBytes);
    } catch (const BackupError&) {
        table.setLength(0);
        throw;
    }
    if (progress.OnCount)
        progress.OnCount(count);
    std::size_t given = 0; // bytes of `reading` given back

    int32_t index = 0;
    int64_t walked = 0;
    WalkRecords(bytes, BackupHeaderSize, s.valid, walked, [&](std::size_t p, int32_t length) {
        const uint8_t* head = bytes.data() + p;
        // Over-long data is cut to what a variable holds, but skipped in full.
        const int32_t kept = std::min(length, MaxVariableData);
        TVariableRecord& r = table[index];
        r.Block = head[0];
        r.UnitLo = head[1];
        r.UnitHi = head[2];
        r.Size = kept;
        if (kept > 0) {
            const auto n = static_cast<std::size_t>(kept);
            if (base) {
                table.attachData(index, base + p + RecordHeadSize, n);
            } else {
                std::memcpy(block, head + RecordHeadSize, n);
                table.attachData(index, block, n);
                block += kept;
            }
        }
        const std::size_t next = p + RecordHeadSize + static_cast<std::size_t>(length);
        if (next - given >= DiscardStep && !reading.empty()) {
            const std::size_t upTo = next / DiscardStep * DiscardStep;
            os::DiscardBulk(reading.data() + given, upTo - given);
            given = upTo;
        }
        ++index;
        if (progress.OnRecord)
            progress.OnRecord(index, index - 1, kept);
    });
    if (!s.error.empty())
        throw BackupError(s.error);
}

} // namespace

void ReadBackup(std::span<const uint8_t> bytes, TVariableTable& table, const TReadProgress& progress)
{
    readBackup(bytes, nullptr, table, progress);
}

void ReadBackup(TBulkBytes&& bytes, TVariableTable& table, const TReadProgress& progress)
{
    readBackup(std::span<const uint8_t>(bytes.data(), bytes.size()), &bytes, table, progress);
}

TBackupWriter::TBackupWriter(const TVariableTable& table, TRecordsAt recordsAt, std::size_t count)
    : table_(table), recordsAt_(std::move(recordsAt)), batch_(4096), count_(count)
{
}

TBackupWriter::TBackupWriter(const TVariableTable& table, std::span<const int32_t> order)
    : TBackupWriter(
          table,
          [order](std::size_t first, std::span<int32_t> into) {
              std::copy_n(order.begin() + static_cast<std::ptrdiff_t>(first), into.size(), into.begin());
          },
          order.size())
{
}

std::size_t TBackupWriter::next(std::span<uint8_t> into)
{
    std::size_t filled = 0;
    if (!started_) {
        PutInt32LE(into.data(), 0);
        filled = BackupHeaderSize;
        started_ = true;
    }
    while (at_ < count_) {
        // One batch of rows, or what of it fits.
        const std::size_t first = at_;
        const std::size_t n = std::min(batch_.size(), count_ - first);
        recordsAt_(first, std::span(batch_.data(), n));
        std::size_t k = 0;
        for (; k < n; ++k) {
            const TVariableRecord& r = table_[batch_[k]];
            if (r.Size == 0)
                continue;
            if (r.Size < 0 || r.Size > MaxVariableData)
                throw RangeError();
            const std::size_t size = RecordHeadSize + static_cast<std::size_t>(r.Size);
            if (into.size() - filled < size)
                break;
            PutRecordHead(into.data() + filled, r.Block, r.UnitLo, r.UnitHi, r.Size);
            r.Data.copyTo(into.data() + filled + RecordHeadSize, static_cast<std::size_t>(r.Size));
            filled += size;
            ++written_;
        }
        at_ = first + k;
        if (k < n)
            break;
    }
    PutInt32LE(head_, written_);
    return filled;
}

void WriteBackup(const TVariableTable& table, std::span<const int32_t> order, std::vector<uint8_t>& out)
{
    // Sized and checked first: nothing is made from a table that cannot be.
    std::size_t bytes = BackupHeaderSize;
    for (int32_t index : order) {
        const TVariableRecord& r = table[index];
        if (r.Size != 0) {
            if (r.Size < 0 || r.Size > MaxVariableData)
                throw RangeError();
            bytes += RecordHeadSize + static_cast<std::size_t>(r.Size);
        }
    }
    TBackupWriter w(table, order);
    const std::size_t start = out.size();
    out.resize(start + bytes);
    std::size_t at = start;
    while (const std::size_t n = w.next(std::span(out).subspan(at)))
        at += n;
    std::copy(w.head().begin(), w.head().end(), out.begin() + static_cast<std::ptrdiff_t>(start));
}
