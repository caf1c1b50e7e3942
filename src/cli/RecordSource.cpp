#include "RecordSource.h"

#include "BackupFormat.h"
#include "CommandSupport.h"

#include <algorithm>

TRecordSource::TRecordSource(const std::string& path) : bytes_(cli::readInput(path))
{
    if (scan())
        return;
    // Damaged: the window's load says what and where.
    seen_.release();
    first_ = {};
    listedBits_ = {};
    wc_ = std::make_unique<TWorkingCopy>();
    wc_->Load(std::span<const uint8_t>(bytes_.data(), bytes_.size()));
    bytes_ = {};
    countFrom(*wc_);
}

bool TRecordSource::scan()
{
    if (bytes_.size() < BackupHeaderSize)
        return false;
    const int32_t count = ReadInt32LE(bytes_.data());
    if (count < 0)
        return false;
    seen_.allocate();
    // Not zeroed: only the entries of keys seen are written and read, and
    // only when the file repeats a key.
    first_.resize(TKeySet::Keys);
    const std::span<const uint8_t> bytes(bytes_.data(), bytes_.size());
    // No more records than heads fit in the file, whatever the count says.
    const std::size_t most = std::min<std::size_t>(static_cast<std::size_t>(count),
                                                   (bytes.size() - BackupHeaderSize) / RecordHeadSize);
    listedBits_.assign(most / 64 + 1, 0);
    int64_t read = 0;
    int32_t index = 0;
    end_ = WalkRecords(bytes, BackupHeaderSize, count, read, [&](std::size_t at, int32_t length) {
        const TVariableKey key = RecordKey(bytes_.data() + at);
        if (seen_.contains(key)) {
            ++dropped_;
        } else {
            seen_.insert(key);
            listedBits_[static_cast<std::size_t>(index) >> 6] |= uint64_t{1} << (index & 63);
            empty_ += length == 0;
            overlong_ += length > MaxVariableData;
        }
        ++index;
    });
    if (read < count)
        return false;
    // Only a repeat asks which record it repeats: a file without any does
    // without the table's cache miss per record.
    if (dropped_ > 0) {
        int64_t again = 0;
        int32_t i = 0;
        WalkRecords(bytes, BackupHeaderSize, count, again, [&](std::size_t at, int32_t) {
            const auto k = static_cast<std::size_t>(i);
            if ((listedBits_[k >> 6] >> (k & 63)) & 1)
                first_[RecordKey(bytes_.data() + at)] = i;
            ++i;
        });
    }
    count_ = count;
    int64_t extra = 0;
    if (WalkRecords(bytes, end_, INT32_MAX, extra, [](std::size_t, int32_t) {}) == bytes.size())
        uncounted_ = static_cast<int32_t>(extra);
    return true;
}

void TRecordSource::countFrom(const TWorkingCopy& wc)
{
    // The scan that found the damage counted the records before it already.
    count_ = wc.Table().length();
    dropped_ = static_cast<int32_t>(wc.DroppedRecords().size());
    empty_ = overlong_ = 0;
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
    int64_t read = 0;
    WalkRecords(std::span<const uint8_t>(bytes_.data(), bytes_.size()), BackupHeaderSize, count_, read,
                [&](std::size_t at, int32_t length) {
                    const uint8_t* h = bytes_.data() + at;
                    const auto i = static_cast<std::size_t>(info.index);
                    const bool listed = (listedBits_[i >> 6] >> (i & 63)) & 1;
                    info = {info.index, h[0], RecordUnit(h), length, at, listed ? -1 : first_[RecordKey(h)]};
                    visit(info);
                    ++info.index;
                });
}
