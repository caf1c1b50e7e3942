// Edits of a backup's own bytes that keep everything they do not name: empty
// variables, duplicates, over-long records, records past the header's count,
// bytes after the last record, and the order of records. What a load would
// list is decided as a load decides it: the first counted record of a block
// and unit is the variable.
#pragma once

#include "Codec.h"
#include "SavePolicy.h"
#include "VariableTable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// An exact edit that cannot be made as asked; nothing was changed.
class ExactEditError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TExactEdit {
public:
    // Walks the record heads of a whole file's bytes, which must outlive
    // this. Damaged() when the header's count cannot be read in full.
    explicit TExactEdit(std::span<const uint8_t> bytes);
    // The same bytes mapped from a file, whose record heads are walked by
    // reading it through `read` (returning how many bytes it read): a walk
    // through the mapping would touch a page per record of a big file.
    using TReadAt = std::function<std::size_t(std::size_t offset, uint8_t* into, std::size_t n)>;
    TExactEdit(std::span<const uint8_t> bytes, const TReadAt& read);

    bool Damaged() const { return damaged_; }
    int32_t HeaderCount() const { return count_; }
    // The records as they stand now, in file order: counted ones first, then
    // those past the count (only when the bytes after the counted records
    // are nothing but whole records; otherwise they are trailing bytes).
    int32_t Records() const { return static_cast<int32_t>(records_.size()); }
    uint32_t KeyOf(int32_t record) const { return records_[static_cast<std::size_t>(record)].key; }
    bool Counted(int32_t record) const { return records_[static_cast<std::size_t>(record)].counted; }
    // The data as it stands now, all of it (an over-long record's too).
    std::span<const uint8_t> Data(int32_t record) const;
    // A counted record's index as gdfs list numbers it (from 0), or -1.
    int32_t RecordAt(int32_t listIndex) const;

    // The record a load lists for this block and unit: the first counted
    // one. -1 when there is none.
    int32_t Listed(uint32_t key) const;

    // The record takes these bytes. The same length changes only the bytes
    // that differ. An over-long record keeps its bytes past 8192, so it
    // takes exactly 8192 bytes, which replace its first 8192.
    void SetVariable(int32_t record, std::span<const uint8_t> bytes);
    // Bytes at `offset` in the record's data; past its end only with `grow`,
    // which fills any gap with zeros.
    void Overwrite(int32_t record, std::size_t offset, std::span<const uint8_t> bytes, bool grow = false);
    // A new counted record of `bytes` (1 to 8192) where "Add variable" puts
    // it: before the first listed record whose unit high and low bytes are
    // each at least the new one's, else after the last counted record. Where
    // the key is listed by an empty record, just before that one, which then
    // repeats it. The header's count grows by one.
    int32_t AddVariable(uint32_t key, std::span<const uint8_t> bytes);
    // Every record of the key, counted or past the count; returns how many,
    // `counted` how many of them the header counted (the count falls by those).
    int32_t RemoveEvery(uint32_t key, int32_t* counted = nullptr);
    // The listed record, and the ones that would be listed after it while
    // they hold bytes, so that the variable reads as absent (empty or gone)
    // and a record added before an empty one comes off again exactly.
    int32_t RemoveVariable(uint32_t key);
    // One record; the count falls by one if it was counted.
    void RemoveRecord(int32_t record);

    // The file as edited.
    int64_t OldSize() const { return static_cast<int64_t>(bytes_.size()); }
    int64_t NewSize() const;
    std::vector<uint8_t> Bytes() const;
    // Where a file of the same size differs from the original: its runs of
    // changed bytes with their old and new contents, ascending; runs fewer
    // than `join` bytes apart are joined. Only when NewSize() == OldSize().
    std::vector<TFileRun> Runs(std::size_t join = 16) const;
    bool Changed() const;

private:
    // Small, as a file has a record for each of up to millions of variables;
    // replaced data lies beside them.
    struct Record {
        std::size_t offset = 0; // of the head in the original; NoOffset for an added one
        int32_t length = 0;     // data length as stored now
        uint32_t key = 0;
        int32_t data = NoData;  // index of the replaced data in replaced_
        bool counted = true;
    };
    static constexpr std::size_t NoOffset = SIZE_MAX;
    static constexpr int32_t NoData = -1;

    std::span<const uint8_t> original(const Record& r) const;
    std::span<const uint8_t> current(const Record& r) const;
    std::vector<uint8_t>& editable(Record& r);
    void replace(Record& r, std::span<const uint8_t> bytes);
    bool sameLayout() const;

    std::span<const uint8_t> bytes_;
    std::vector<Record> records_;
    std::vector<std::vector<uint8_t>> replaced_;
    int32_t count_ = 0, originalCount_ = 0;
    std::size_t endOfRecords_ = 0; // where the walked records end (trailing bytes from here)
    bool damaged_ = false;
    bool layoutChanged_ = false;
};
