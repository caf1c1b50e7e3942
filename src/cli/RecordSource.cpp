#include "RecordSource.h"

#include "BackupFormat.h"
#include "CommandSupport.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t KeySpace = std::size_t{1} << 24;

TVariableKey keyAt(const uint8_t* head)
{
    return MakeKey(head[0], head[2], head[1]);
}

} // namespace

TRecordSource::TRecordSource(const std::string& path) : bytes_(cli::readInput(path))
{
    if (scan())
        return;
    // Damaged: the window's load says what and where.
    seen_ = {};
    firstBytes_ = {};
    wc_ = std::make_unique<TWorkingCopy>();
    wc_->Load(std::span<const uint8_t>(bytes_.data(), bytes_.size()));
    bytes_ = {};
    countFrom(*wc_);
}

bool TRecordSource::scan()
{
    if (bytes_.size() < BackupHeaderSize)
        return false;
    int32_t count = 0;
    std::memcpy(&count, bytes_.data(), sizeof count);
    if (count < 0)
        return false;
    seen_.assign(KeySpace / 64, 0);
    firstBytes_.resize(KeySpace * sizeof(int32_t));
    auto* first = reinterpret_cast<int32_t*>(firstBytes_.data());
    const std::span<const uint8_t> bytes(bytes_.data(), bytes_.size());
    int64_t read = 0;
    int32_t index = 0;
    end_ = WalkRecords(bytes, BackupHeaderSize, count, read, [&](std::size_t at, int32_t length) {
        const TVariableKey key = keyAt(bytes_.data() + at);
        uint64_t& word = seen_[key >> 6];
        const uint64_t bit = uint64_t{1} << (key & 63);
        if (word & bit) {
            ++dropped_;
        } else {
            word |= bit;
            first[key] = index;
            empty_ += length == 0;
            overlong_ += length > MaxVariableData;
        }
        ++index;
    });
    if (read < count)
        return false;
    count_ = count;
    int64_t extra = 0;
    if (WalkRecords(bytes, end_, INT32_MAX, extra, [](std::size_t, int32_t) {}) == bytes.size())
        uncounted_ = static_cast<int32_t>(extra);
    return true;
}

void TRecordSource::countFrom(const TWorkingCopy& wc)
{
    count_ = wc.Table().length();
    dropped_ = static_cast<int32_t>(wc.DroppedRecords().size());
    for (int32_t r : wc.Order())
        empty_ += wc.Table()[r].Size == 0;
    for (int32_t r : wc.OverlongRecords())
        overlong_ += wc.DuplicateOf(r) < 0;
    end_ = wc.EndOfRecords();
    uncounted_ = wc.UncountedRecords();
}

void TRecordSource::ForEach(const std::function<void(const TRecordInfo&)>& visit) const
{
    TRecordInfo info{};
    if (wc_) {
        for (int32_t i = 0; i < count_; ++i) {
            const TVariableRecord& r = wc_->Table()[i];
            info = {i, r.Block, r.UnitHi << 8 | r.UnitLo, wc_->StoredLength(i), wc_->RecordOffset(i),
                    wc_->DuplicateOf(i)};
            visit(info);
        }
        return;
    }
    const auto* first = reinterpret_cast<const int32_t*>(firstBytes_.data());
    int64_t read = 0;
    WalkRecords(std::span<const uint8_t>(bytes_.data(), bytes_.size()), BackupHeaderSize, count_, read,
                [&](std::size_t at, int32_t length) {
                    const uint8_t* h = bytes_.data() + at;
                    const TVariableKey key = keyAt(h);
                    const int32_t f = first[key];
                    info = {info.index, h[0], h[2] << 8 | h[1], length, at, f == info.index ? -1 : f};
                    visit(info);
                    ++info.index;
                });
}
