#include "BackupFormat.h"

#include <algorithm>
#include <cstdio>
#include <string>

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

[[noreturn]] void truncated(int64_t i, int32_t count, std::size_t offset, std::size_t needs, std::size_t left)
{
    std::string msg = recordPlace(i, count, offset);
    if (left == 0)
        msg += " is missing: the file ends there";
    else
        msg += " runs past the end of the file (needs " + std::to_string(needs) + " bytes, " + std::to_string(left) +
               " left)";
    throw BackupError(msg);
}

} // namespace

void ReadBackup(std::span<const uint8_t> bytes, TVariableTable& table, const TReadProgress& progress)
{
    if (bytes.size() < BackupHeaderSize)
        throw BackupError("The file is too short to be a GDFS backup (" + std::to_string(bytes.size()) +
                          " bytes; the header alone takes 4)");

    const int32_t count = readInt32LE(bytes.data());
    if (count < 0)
        throw RangeError();

    // Every record takes at least its head, so a count beyond this is a lie
    // about the file; reserving room for it could ask for gigabytes.
    const std::size_t fits = (bytes.size() - BackupHeaderSize) / RecordHeadSize;
    const auto slots = static_cast<int32_t>(std::min<std::size_t>(static_cast<std::size_t>(count), fits));
    table.setLength(slots);
    if (progress.OnCount)
        progress.OnCount(count);

    std::size_t p = BackupHeaderSize;
    for (int64_t i = 1; i <= count; ++i) {
        const std::size_t left = bytes.size() - p;
        const auto index = static_cast<int32_t>(i - 1);
        try {
            if (left < RecordHeadSize)
                truncated(i, count, p, RecordHeadSize, left);
            const uint8_t* head = bytes.data() + p;
            const int32_t length = readInt32LE(head + 3);
            if (length < 0)
                throw BackupError(recordPlace(i, count, p) + " has a negative data length (" +
                                  std::to_string(length) + ")");
            const std::size_t needs = RecordHeadSize + static_cast<std::size_t>(length);
            if (needs > left)
                truncated(i, count, p, needs, left);

            TVariableRecord& r = table[index];
            r.Block = head[0];
            r.UnitLo = head[1];
            r.UnitHi = head[2];
            // Over-long data is cut to what a variable holds, but skipped in full.
            const int32_t kept = std::min(length, MaxVariableData);
            r.Size = kept;
            r.Data.assign(head + RecordHeadSize, static_cast<std::size_t>(kept));
            p += needs;
        } catch (const BackupError&) {
            // Keep exactly the records that were read and reported.
            table.setLength(index);
            throw;
        }
        if (progress.OnRecord)
            progress.OnRecord(static_cast<int32_t>(i), index, table[index].Size);
    }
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
