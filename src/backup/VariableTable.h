// The working copy of a backup: one table of variable records, addressed by
// record index. Standard C++ only; nothing here knows about a window.
#pragma once

#include "BulkAllocator.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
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
//
// One word, whose bit 0 tells two kinds apart, so that a pointer is never
// cut where the platform keeps a tag in its top byte (ARM top-byte ignore,
// MTE, HWASan: the tag must come back on every access):
//  1: a buffer of its own: the whole pointer, tag and all, bit 0 aside (the
//     allocation is aligned); its length sits in two bytes in front of it.
//  0: bytes in a table's block: the address shifted up by one, below 2^48
//     and without a tag, and the length above it. A tagged or higher
//     address is copied into a buffer of its own instead.
// A table of every key the format allows holds 16 million of these.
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
    std::size_t allocated() const
    {
        if (!owned())
            return static_cast<std::size_t>(word_ >> CapShift & CapMask);
        uint16_t n;
        std::memcpy(&n, head(), sizeof n);
        return n;
    }
    // The allocated bytes in place, for reading many without a copy; the
    // bytes past them up to 8192 read as 0.
    const uint8_t* allocatedBytes() const { return buf(); }

private:
    friend class TVariableTable;
    static constexpr uint64_t Owned = 1;
    static constexpr int CapShift = 49;
    static constexpr uint64_t CapMask = 0x3FFF; // up to 8192
    static constexpr uint64_t AddressMask = (uint64_t{1} << 48) - 1;
    static constexpr std::size_t HeadBytes = sizeof(uint16_t);

    bool owned() const { return (word_ & Owned) != 0; }
    uint8_t* head() const { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(word_ & ~Owned)); }
    uint8_t* buf() const
    {
        if (owned())
            return head() + HeadBytes;
        return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(word_ >> 1 & AddressMask));
    }
    // A buffer of its own for `cap` bytes, uninitialised; the previous one
    // stays for the caller to copy from and free.
    uint8_t* allocateOwned(std::size_t cap);
    // Points at bytes that outlive this (a table's block).
    void attach(uint8_t* bytes, std::size_t n);
    void reserve(std::size_t n);
    void release();

    uint64_t word_ = 0;
};

// A field that holds a byte value (0 to 255) in one byte and reads as the
// 32-bit number it stands for. Like the writer, it keeps only the low 8 bits
// of anything larger.
class TByteField {
public:
    TByteField() = default;
    TByteField(int32_t v) : v_(static_cast<uint8_t>(v)) {}
    operator int32_t() const { return v_; }

private:
    uint8_t v_ = 0;
};

// 16 bytes: a load of every key the format allows keeps 16 million of them.
struct TVariableRecord {
    TByteField Block;
    TByteField UnitHi;
    TByteField UnitLo;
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
