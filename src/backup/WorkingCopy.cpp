#include "WorkingCopy.h"

#include "BackupFormat.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

TWorkingCopy::TWorkingCopy() = default;

// Where each readable record lies and how long it says it is; the table only
// keeps the cut size, and a save is judged against the file as written.
void TWorkingCopy::survey(std::span<const uint8_t> bytes)
{
    fileSize_ = bytes.size();
    endOfRecords_ = bytes.size();
    offsets_.clear();
    overlong_.clear();
    overlongLength_.clear();
    headerCount_ = 0;
    uncounted_ = 0;
    if (bytes.size() < BackupHeaderSize)
        return;
    const int32_t count = ReadInt32LE(bytes.data());
    headerCount_ = count;
    if (count > 0)
        offsets_.reserve(static_cast<std::size_t>(
            std::min<int64_t>(count, (bytes.size() - BackupHeaderSize) / RecordHeadSize)));
    int64_t read = 0;
    std::size_t p = WalkRecords(bytes, BackupHeaderSize, count, read, [&](std::size_t at, int32_t length) {
        if (length > MaxVariableData) {
            overlong_.push_back(static_cast<int32_t>(offsets_.size()));
            overlongLength_.push_back(length);
        }
        offsets_.push_back(at);
    });
    endOfRecords_ = p;
    if (read < count)
        return;
    // A header that counts too few hides the rest: say so when the rest is
    // exactly a run of records.
    int64_t extra = 0;
    p = WalkRecords(bytes, p, INT32_MAX, extra, [](std::size_t, int32_t) {});
    if (p == bytes.size())
        uncounted_ = static_cast<int32_t>(extra);
}

void TWorkingCopy::Load(TBulkBytes&& bytes)
{
    table_.clear();
    order_.clear();
    listed_.clear();
    loadError_.clear();
    survey(std::span<const uint8_t>(bytes.data(), bytes.size()));
    try {
        ReadBackup(std::move(bytes), table_);
    } catch (const BackupError& e) {
        loadError_ = e.what();
    }
    listRecords();
}

void TWorkingCopy::Load(std::span<const uint8_t> bytes)
{
    Load(TBulkBytes(bytes.begin(), bytes.end()));
}

void TWorkingCopy::listRecords()
{
    dropped_.clear();
    droppedOf_.clear();
    const int32_t n = table_.length();
    order_.reserve(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const TVariableKey key = KeyOf(table_[i]);
        if (IsListed(key)) {
            dropped_.push_back(i);
        } else {
            setListed(key, true);
            order_.push_back(i);
        }
    }
    if (dropped_.empty())
        return;
    // Duplicates are rare: find the records they repeat in one pass.
    std::unordered_map<TVariableKey, int32_t> first;
    for (int32_t d : dropped_)
        first.emplace(KeyOf(table_[d]), -1);
    for (int32_t r : order_) {
        const auto it = first.find(KeyOf(table_[r]));
        if (it != first.end() && it->second < 0)
            it->second = r;
    }
    droppedOf_.reserve(dropped_.size());
    for (int32_t d : dropped_)
        droppedOf_.push_back(first.at(KeyOf(table_[d])));
}

bool TWorkingCopy::IsListed(TVariableKey key) const
{
    return listed_.contains(key);
}

void TWorkingCopy::setListed(TVariableKey key, bool on)
{
    if (on)
        listed_.insert(key);
    else
        listed_.erase(key);
}

int32_t TWorkingCopy::RowOf(TVariableKey key) const
{
    if (!IsListed(key))
        return -1;
    for (std::size_t i = 0; i < order_.size(); ++i)
        if (KeyOf(table_[order_[i]]) == key)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t TWorkingCopy::RowOfRecord(int32_t record) const
{
    const auto it = std::find(order_.begin(), order_.end(), record);
    return it == order_.end() ? -1 : static_cast<int32_t>(it - order_.begin());
}

int64_t TWorkingCopy::StoredLength(int32_t record) const
{
    const auto it = std::lower_bound(overlong_.begin(), overlong_.end(), record);
    if (it != overlong_.end() && *it == record)
        return overlongLength_[static_cast<std::size_t>(it - overlong_.begin())];
    return table_[record].Size;
}

int32_t TWorkingCopy::DuplicateOf(int32_t record) const
{
    const auto it = std::lower_bound(dropped_.begin(), dropped_.end(), record);
    if (it != dropped_.end() && *it == record)
        return droppedOf_[static_cast<std::size_t>(it - dropped_.begin())];
    return -1;
}

int32_t TWorkingCopy::AddPosition(int32_t unitHi, int32_t unitLo) const
{
    return AddPositionAmong(Rows(), [this](int32_t i) -> const TVariableRecord& { return RowRecord(i); }, unitHi,
                            unitLo);
}

int32_t TWorkingCopy::Add(int32_t block, int32_t unitHi, int32_t unitLo)
{
    const int32_t R = table_.growByOne();
    TVariableRecord& r = table_[R];
    r.Block = block & 0xFF;
    r.UnitHi = unitHi & 0xFF;
    r.UnitLo = unitLo & 0xFF;
    r.Size = 0;
    const TVariableKey key = KeyOf(r);
    if (IsListed(key))
        return -1;
    const int32_t P = AddPosition(r.UnitHi, r.UnitLo);
    order_.insert(order_.begin() + P, R);
    setListed(key, true);
    return P;
}

void StoreVariable(TVariableRecord& r, std::span<const uint8_t> bytes)
{
    const std::size_t n = std::min<std::size_t>(bytes.size(), MaxVariableData);
    r.Data.assign(bytes.data(), n);
    r.Size = static_cast<int32_t>(n);
}

void TWorkingCopy::Store(int32_t row, std::span<const uint8_t> bytes)
{
    StoreVariable(table_[order_.at(static_cast<std::size_t>(row))], bytes);
}

void TWorkingCopy::Remove(int32_t row)
{
    const auto at = order_.begin() + row;
    setListed(KeyOf(table_[order_.at(static_cast<std::size_t>(row))]), false);
    order_.erase(at);
}

std::vector<uint8_t> TWorkingCopy::Save() const
{
    std::vector<uint8_t> out;
    WriteBackup(table_, order_, out);
    return out;
}
