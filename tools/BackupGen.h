// Makes GDFS backup files for tests, fuzz seeds, benchmarks and examples.
// Encodes the layout on its own, without the backup library, so that files
// it makes are an independent check of the reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace backupgen {

inline constexpr int32_t MaxData = 8192;

// splitmix64: tiny, and the same sequence on every platform and library,
// so a variant number names one file everywhere.
class Rng {
public:
    explicit Rng(uint64_t start) : state_(start) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi]; the modulo bias is irrelevant for test data.
    uint64_t between(uint64_t lo, uint64_t hi)
    {
        const uint64_t span = hi - lo + 1;
        return span == 0 ? next() : lo + next() % span;
    }

private:
    uint64_t state_;
};

inline void putInt32LE(std::vector<uint8_t>& out, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void setInt32LE(std::vector<uint8_t>& out, std::size_t at, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k)
        out.at(at + static_cast<std::size_t>(k)) = static_cast<uint8_t>(v >> (8 * k));
}

// One record head: block, unit low byte, unit high byte, data length.
inline void putHead(std::vector<uint8_t>& out, uint8_t block, uint16_t unit, int32_t length)
{
    out.push_back(block);
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
    putInt32LE(out, length);
}

inline void putRecord(std::vector<uint8_t>& out, uint8_t block, uint16_t unit, const std::vector<uint8_t>& data)
{
    putHead(out, block, unit, static_cast<int32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// One record of a hand-made backup.
struct Rec {
    uint8_t block;
    uint16_t unit;
    std::vector<uint8_t> data;
};

// A backup holding `recs`; a `count` of 0 or more replaces the header's count.
inline std::vector<uint8_t> backupBytes(const std::vector<Rec>& recs, int32_t count = -1)
{
    std::vector<uint8_t> out;
    putInt32LE(out, count < 0 ? static_cast<int32_t>(recs.size()) : count);
    for (const Rec& r : recs)
        putRecord(out, r.block, r.unit, r.data);
    return out;
}

enum class DataKind { Random, Text, Mixed };

enum class Malformed {
    None,
    ShortFile,      // fewer than the 4 header bytes
    NegativeCount,  // header count below 0
    CountTooLarge,  // header claims more records than the file holds
    CutHead,        // file ends inside a record's 7-byte head
    CutData,        // file ends inside a record's data
    NegativeLength, // a record's data length is below 0
};

struct MalformedName {
    const char* name;
    Malformed kind;
};
inline constexpr MalformedName MalformedNames[] = {
    {"short", Malformed::ShortFile},       {"negative-count", Malformed::NegativeCount},
    {"count-too-large", Malformed::CountTooLarge}, {"cut-head", Malformed::CutHead},
    {"cut-data", Malformed::CutData},      {"negative-length", Malformed::NegativeLength},
};

struct Options {
    int32_t count = 100;
    int32_t minSize = 16; // data bytes per record, uniform in [minSize, maxSize]
    int32_t maxSize = 16;
    int32_t duplicates = 0; // records that reuse an earlier record's block and unit
    int32_t overlong = 0;   // records longer than MaxData (cut on reading)
    DataKind data = DataKind::Random;
    Malformed malformed = Malformed::None;
    int32_t damaged = 0; // record (from 1) that cut-head/cut-data/negative-length hit; 0 = the last
    uint64_t variant = 1;
};

struct GenRecord {
    uint8_t block;
    uint16_t unit;
    int32_t length; // as written in the file
    std::size_t offset;
};

struct GenFile {
    std::vector<uint8_t> bytes;
    std::vector<GenRecord> records; // as generated, before any damage
    int32_t claimedCount = 0;       // what the header says after damage
    int32_t readableRecords = 0;    // records a careful reader can keep
};

namespace detail {

inline void fillText(Rng& rng, uint8_t* dst, std::size_t n)
{
    static const char* const words[] = {"PUMP", "VALVE", "SETPOINT", "MODE=AUTO", "TEMP", "25.0C", "OPEN",
                                        "CLOSED", "SPEED", "1450rpm", "ALARM", "OFF", "LEVEL", "72%",
                                        "STATION", "NORTH", "LINE-2", "READY", "PRESSURE", "3.4bar"};
    std::string text;
    while (text.size() < n) {
        text += words[rng.between(0, std::size(words) - 1)];
        text += rng.between(0, 3) == 0 ? "; " : " ";
    }
    std::memcpy(dst, text.data(), n);
}

inline void fillRandom(Rng& rng, uint8_t* dst, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = rng.next();
        std::memcpy(dst + i, &v, 8);
    }
    for (uint64_t v = rng.next(); i < n; ++i, v >>= 8)
        dst[i] = static_cast<uint8_t>(v);
}

// Marks `how` distinct positions out of [first, n).
inline std::vector<bool> pickPositions(Rng& rng, int32_t n, int32_t first, int32_t how)
{
    std::vector<bool> picked(static_cast<std::size_t>(std::max(n, 0)), false);
    std::vector<int32_t> pool;
    for (int32_t i = first; i < n; ++i)
        pool.push_back(i);
    how = std::min<int32_t>(how, static_cast<int32_t>(pool.size()));
    for (int32_t k = 0; k < how; ++k) {
        const auto j = static_cast<std::size_t>(rng.between(static_cast<uint64_t>(k), pool.size() - 1));
        std::swap(pool[static_cast<std::size_t>(k)], pool[j]);
        picked[static_cast<std::size_t>(pool[static_cast<std::size_t>(k)])] = true;
    }
    return picked;
}

} // namespace detail

// Throws std::invalid_argument on options that describe no file.
inline GenFile generate(const Options& o)
{
    if (o.count < 0)
        throw std::invalid_argument("count must not be negative");
    if (o.minSize < 0 || o.maxSize < o.minSize)
        throw std::invalid_argument("sizes must satisfy 0 <= min <= max");
    if (o.duplicates < 0 || o.overlong < 0 || o.duplicates + o.overlong > o.count)
        throw std::invalid_argument("duplicates and over-long records must fit in the count");
    if (o.duplicates > 0 && o.duplicates >= o.count)
        throw std::invalid_argument("a duplicate needs an earlier record to repeat");
    if (o.count - o.duplicates > (1 << 24))
        throw std::invalid_argument("more records than distinct block/unit pairs");
    const bool damagesRecord = o.malformed == Malformed::CutHead || o.malformed == Malformed::CutData ||
                               o.malformed == Malformed::NegativeLength;
    if (damagesRecord && o.count == 0)
        throw std::invalid_argument("this kind of damage needs at least one record");
    if (o.damaged < 0 || o.damaged > o.count)
        throw std::invalid_argument("the damaged record must be one of the records");
    const int32_t damaged = o.damaged == 0 ? o.count : o.damaged;

    Rng rng(o.variant);
    const auto dup = detail::pickPositions(rng, o.count, 1, o.duplicates);
    const auto over = detail::pickPositions(rng, o.count, 0, o.overlong);
    std::vector<bool> used(std::size_t{1} << 24, false);

    GenFile f;
    putInt32LE(f.bytes, o.count);
    for (int32_t i = 0; i < o.count; ++i) {
        GenRecord r{};
        const auto ui = static_cast<std::size_t>(i);
        if (dup[ui]) {
            const GenRecord& earlier = f.records[rng.between(0, ui - 1)];
            r.block = earlier.block;
            r.unit = earlier.unit;
        } else {
            uint32_t key;
            do
                key = static_cast<uint32_t>(rng.next() & 0xFFFFFF);
            while (used[key]);
            used[key] = true;
            r.block = static_cast<uint8_t>(key >> 16);
            r.unit = static_cast<uint16_t>(key);
        }
        r.length = over[ui] ? static_cast<int32_t>(rng.between(MaxData + 1, 2 * MaxData))
                            : static_cast<int32_t>(rng.between(static_cast<uint64_t>(o.minSize),
                                                               static_cast<uint64_t>(o.maxSize)));
        // Cutting into the data needs data to cut into.
        if (o.malformed == Malformed::CutData && i + 1 == damaged && r.length == 0)
            r.length = 1;
        r.offset = f.bytes.size();
        putHead(f.bytes, r.block, r.unit, r.length);
        const std::size_t at = f.bytes.size();
        f.bytes.resize(at + static_cast<std::size_t>(r.length));
        const bool text = o.data == DataKind::Text || (o.data == DataKind::Mixed && i % 2 == 0);
        if (text)
            detail::fillText(rng, f.bytes.data() + at, static_cast<std::size_t>(r.length));
        else
            detail::fillRandom(rng, f.bytes.data() + at, static_cast<std::size_t>(r.length));
        f.records.push_back(r);
    }
    f.claimedCount = o.count;
    f.readableRecords = o.count;

    switch (o.malformed) {
    case Malformed::None:
        break;
    case Malformed::ShortFile:
        f.bytes.resize(std::min<std::size_t>(f.bytes.size(), rng.between(0, 3)));
        f.readableRecords = 0;
        break;
    case Malformed::NegativeCount:
        f.claimedCount = -1 - static_cast<int32_t>(rng.between(0, std::numeric_limits<int32_t>::max()));
        setInt32LE(f.bytes, 0, f.claimedCount);
        f.readableRecords = 0;
        break;
    case Malformed::CountTooLarge:
        f.claimedCount = static_cast<int32_t>(
            rng.between(static_cast<uint64_t>(o.count) + 1, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
        setInt32LE(f.bytes, 0, f.claimedCount);
        break;
    case Malformed::CutHead: {
        const GenRecord& r = f.records[static_cast<std::size_t>(damaged - 1)];
        f.bytes.resize(r.offset + rng.between(1, 6));
        f.readableRecords = damaged - 1;
        break;
    }
    case Malformed::CutData: {
        const GenRecord& r = f.records[static_cast<std::size_t>(damaged - 1)];
        f.bytes.resize(r.offset + 7 + rng.between(0, static_cast<uint64_t>(r.length) - 1));
        f.readableRecords = damaged - 1;
        break;
    }
    case Malformed::NegativeLength: {
        const GenRecord& r = f.records[static_cast<std::size_t>(damaged - 1)];
        setInt32LE(f.bytes, r.offset + 3, -static_cast<int32_t>(rng.between(1, 100000)));
        f.readableRecords = damaged - 1;
        break;
    }
    }
    return f;
}

} // namespace backupgen
