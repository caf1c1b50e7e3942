/*
 * Holds a loaded backup as a table of records plus rows: order_ gives each row's record index, and
 * listed_ holds the keys that have a row, so a key has at most one row. Load fills the table, then
 * listRecords makes one row per key from the first record carrying it. Later records with the same
 * key are noted as dropped. Add, Store and Remove edit rows, and Save hands the table and the rows
 * to WriteBackup.
 */
#include "WorkingCopy.h"

#include "BackupFormat.h"

#include <algorithm>
#include <utility>

TWorkingCopy::TWorkingCopy() = default;

void TWorkingCopy::Load(TBulkBytes&& bytes)
{
    table_.clear();
    order_.clear();
    listed_.clear();
    loadError_.clear();
    offsets_.clear();
    // The bytes are surveyed before ReadBackup takes them.
    shape_ = SurveyFile(std::span<const uint8_t>(bytes.data(), bytes.size()), &offsets_);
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
        // Records are walked in file order, so the first with a key wins and dropped_ ends up
        // ascending, which DuplicateOf's binary search relies on.
        if (IsListed(key)) {
            dropped_.push_back(i);
        } else {
            setListed(key, true);
            order_.push_back(i);
        }
    }
    droppedOf_ = FirstOfEach(table_, dropped_);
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
    // A linear scan, which the set check above spares for keys without a row.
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

int32_t TWorkingCopy::DuplicateOf(int32_t record) const
{
    // droppedOf_ is read at the same position as dropped_.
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
    // The record is appended before the key check, so a duplicate key leaves an unlisted record in
    // the table and returns -1.
    const int32_t R = table_.growByOne();
    TVariableRecord& r = table_[R];
    // Only the low 8 bits are kept; for example, unitHi 0x1234 becomes 0x34.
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
    // Longer input is cut to 8192 bytes. Size marks how many count, and bytes past it keep earlier
    // values.
    const std::size_t n = std::min<std::size_t>(bytes.size(), MaxVariableData);
    r.Data.assign(bytes.data(), n);
    r.Size = static_cast<int32_t>(n);
}

void TWorkingCopy::Store(int32_t row, std::span<const uint8_t> bytes)
{
    // A row outside order_ throws std::out_of_range from at(), not RangeError.
    StoreVariable(table_[order_.at(static_cast<std::size_t>(row))], bytes);
}

void TWorkingCopy::Remove(int32_t row)
{
    const auto at = order_.begin() + row;
    // Only the row and its listing go; the record stays in the table.
    setListed(KeyOf(table_[order_.at(static_cast<std::size_t>(row))]), false);
    order_.erase(at);
}

std::vector<uint8_t> TWorkingCopy::Save() const
{
    std::vector<uint8_t> out;
    WriteBackup(table_, order_, out);
    return out;
}
