#include "BackupFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

int32_t readInt32LE(const uint8_t* p)
{
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return static_cast<int32_t>(v);
}

void appendInt32LE(std::vector<uint8_t>& out, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 24));
}

std::string recordPlace(int64_t i, int32_t count, std::size_t offset)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "Record %lld of %d at offset 0x%zX", static_cast<long long>(i), count, offset);
    return buf;
}

std::string truncatedText(int64_t i, int32_t count, std::size_t offset, std::size_t needs, std::size_t left)
{
    std::string msg = recordPlace(i, count, offset);
    if (left == 0)
        msg += " is missing: the file ends there";
    else
        msg += " runs past the end of the file (needs " + std::to_string(needs) + " bytes, " + std::to_string(left) +
               " left)";
    return msg;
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
    std::size_t p = BackupHeaderSize;
    for (int64_t i = 1; i <= count; ++i) {
        const std::size_t left = bytes.size() - p;
        if (left < RecordHeadSize) {
            s.error = truncatedText(i, count, p, RecordHeadSize, left);
            break;
        }
        const int32_t length = readInt32LE(bytes.data() + p + 3);
        if (length < 0) {
            s.error = recordPlace(i, count, p) + " has a negative data length (" + std::to_string(length) + ")";
            break;
        }
        const std::size_t needs = RecordHeadSize + static_cast<std::size_t>(length);
        if (needs > left) {
            s.error = truncatedText(i, count, p, needs, left);
            break;
        }
        s.valid = static_cast<int32_t>(i);
        s.dataBytes += static_cast<std::size_t>(std::min(length, MaxVariableData));
        p += needs;
    }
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

    const int32_t count = readInt32LE(bytes.data());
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

    std::size_t p = BackupHeaderSize;
    for (int32_t index = 0; index < s.valid; ++index) {
        const uint8_t* head = bytes.data() + p;
        const int32_t length = readInt32LE(head + 3);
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
        p += RecordHeadSize + static_cast<std::size_t>(length);
        if (p - given >= DiscardStep && !reading.empty()) {
            const std::size_t upTo = p / DiscardStep * DiscardStep;
            os::DiscardBulk(reading.data() + given, upTo - given);
            given = upTo;
        }
        if (progress.OnRecord)
            progress.OnRecord(index + 1, index, kept);
    }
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

void WriteBackup(const TVariableTable& table, std::span<const int32_t> order, std::vector<uint8_t>& out)
{
    int32_t written = 0;
    std::size_t bytes = BackupHeaderSize;
    for (int32_t index : order) {
        const TVariableRecord& r = table[index];
        if (r.Size != 0) {
            if (r.Size < 0 || r.Size > MaxVariableData)
                throw RangeError();
            ++written;
            bytes += RecordHeadSize + static_cast<std::size_t>(r.Size);
        }
    }

    out.reserve(out.size() + bytes);
    appendInt32LE(out, written);
    for (int32_t index : order) {
        const TVariableRecord& r = table[index];
        if (r.Size == 0)
            continue;
        out.push_back(static_cast<uint8_t>(r.Block));
        out.push_back(static_cast<uint8_t>(r.UnitLo));
        out.push_back(static_cast<uint8_t>(r.UnitHi));
        appendInt32LE(out, r.Size);
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(r.Size));
        r.Data.copyTo(out.data() + at, static_cast<std::size_t>(r.Size));
    }
}
