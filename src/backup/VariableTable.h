// The working copy of a backup: one table of variable records, addressed by
// record index. Standard C++ only; nothing here knows about a window.
#pragma once

#include "BulkAllocator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

inline constexpr int32_t MaxVariableData = 8192;

// Every failure of this layer carries the text the user is shown.
class BackupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RangeError : public BackupError {
public:
    RangeError() : BackupError("Range check error") {}
};

// An interrupting signal stopped a save or an export early; what it had made
// is gone.
class InterruptedError : public BackupError {
public:
    using BackupError::BackupError;
};

class OutOfMemoryError : public BackupError {
public:
    OutOfMemoryError() : BackupError("Out of memory") {}
};

// Behaves like a zero-initialised array of MaxVariableData bytes, but only
// allocates as far as it has ever been written: a million small variables
// must not cost 8 KB each. It never shrinks, so bytes past a record's Size
// keep what they last held.
//
// A loaded record's bytes may live in a block its table owns (one block per
// load instead of one allocation per record); writing past them moves the
// record to a buffer of its own.
class TVariableData {
public:
    TVariableData() = default;
    ~TVariableData();
    TVariableData(const TVariableData& other);
    TVariableData& operator=(const TVariableData& other);
    TVariableData(TVariableData&& other) noexcept;
    TVariableData& operator=(TVariableData&& other) noexcept;

    static constexpr std::size_t size() { return MaxVariableData; }

    // Index outside 0..8191 throws RangeError.
    uint8_t operator[](std::size_t i) const;
    uint8_t& operator[](std::size_t i);

    // Bulk copies of bytes [0, n); n above 8192 throws RangeError.
    void assign(const uint8_t* src, std::size_t n);
    void copyTo(uint8_t* dst, std::size_t n) const;

    // Bytes actually allocated (all of them readable through operator[]).
    std::size_t allocated() const { return cap_; }
    // The allocated bytes in place, for reading many without a copy; the
    // bytes past them up to 8192 read as 0.
    const uint8_t* allocatedBytes() const { return buf_; }

private:
    friend class TVariableTable;
    void reserve(std::size_t n);
    void release();

    uint8_t* buf_ = nullptr;
    uint32_t cap_ = 0;
    bool owned_ = false;
};

struct TVariableRecord {
    int32_t Block = 0;
    int32_t UnitHi = 0;
    int32_t UnitLo = 0;
    int32_t Size = 0;
    TVariableData Data;
};

class TVariableTable {
public:
    // Empties the table (a load starts here).
    void clear();
    // Afterwards exactly n zero-filled records. Negative n throws RangeError
    // and leaves the table as it was; n too large for memory throws
    // OutOfMemoryError, also leaving the table as it was.
    void setLength(int64_t n);
    // Appends one zero-filled record and returns its record index.
    int32_t growByOne();
    int32_t length() const { return static_cast<int32_t>(records_.size()); }
    int32_t highIndex() const { return length() - 1; }

    // Index outside 0..highIndex() throws RangeError.
    TVariableRecord& operator[](int64_t index);
    const TVariableRecord& operator[](int64_t index) const;

    // Bulk loading: one block the table owns (released by clear()), whose
    // pieces become records' data through attachData(). A record keeps any
    // earlier data only until it is attached.
    uint8_t* allocateBlock(std::size_t bytes);
    // Takes over a buffer (a whole file's bytes) so records can point into it.
    uint8_t* adoptBlock(TBulkBytes&& block);
    void attachData(int64_t index, uint8_t* block, std::size_t n);

private:
    // Declared first so they outlive the records that point into them.
    std::vector<TBulkBytes> blocks_;
    std::vector<TVariableRecord, BulkAllocator<TVariableRecord>> records_;
};
