/*
 * Keeps each variable's bytes, up to 8192, in one 64-bit word that points either into a block the
 * table owns or at a buffer of the variable's own. The records sit in one vector whose growth
 * failures come out as RangeError or OutOfMemoryError. A load sizes the table with setLength, gets
 * a block from allocateBlock or adoptBlock, then calls attachData for each record. A later write
 * through operator[], assign or reserve that goes past a record's bytes moves the record into its
 * own buffer, zero-filled past what it had.
 */
#include "VariableTable.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

// On a 64-bit platform this is three one-byte fields, one byte of padding, the 4-byte Size and the
// 8-byte word.
static_assert(sizeof(void*) != 8 || sizeof(TVariableRecord) == 16, "a record takes 16 bytes");

TVariableData::~TVariableData()
{
    release();
}

static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 2, "an owned buffer's address leaves bit 0 free");

// The first HeadBytes hold cap as a uint16_t, which allocated() reads back (8192 fits). The data
// starts right after them.
uint8_t* TVariableData::allocateOwned(std::size_t cap)
{
    auto* h = static_cast<uint8_t*>(::operator new(HeadBytes + cap));
    const auto n = static_cast<uint16_t>(cap);
    std::memcpy(h, &n, sizeof n);
    return h;
}

// Overwrites the word without freeing an owned buffer, so attachData releases first.
void TVariableData::attach(uint8_t* bytes, std::size_t n)
{
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bytes));
    // No bytes gives the empty word, which reads as all zero without any storage.
    if (n == 0) {
        word_ = 0;
    } else if ((address & ~AddressMask) == 0) {
        word_ = address << 1 | static_cast<uint64_t>(n) << CapShift;
    } else {
        // A tagged or high address is copied into a buffer of its own, so the record no longer
        // depends on the block.
        uint8_t* h = allocateOwned(n);
        std::memcpy(h + HeadBytes, bytes, n);
        word_ = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)) | Owned;
    }
}

void TVariableData::release()
{
    // Only an owned buffer is freed; bytes in a table's block belong to the table.
    if (owned())
        ::operator delete(head());
    word_ = 0;
}

TVariableData::TVariableData(const TVariableData& other)
{
    *this = other;
}

// A copy always owns its bytes, so it may outlive the table it came from.
TVariableData& TVariableData::operator=(const TVariableData& other)
{
    if (this == &other)
        return *this;
    // The new buffer is made before release(), so a failed allocation leaves this as it was. Only
    // the allocated bytes are copied, because the rest read as 0 anyway.
    const std::size_t cap = other.allocated();
    uint64_t copy = 0;
    if (cap > 0) {
        uint8_t* h = allocateOwned(cap);
        std::memcpy(h + HeadBytes, other.buf(), cap);
        copy = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)) | Owned;
    }
    release();
    word_ = copy;
    return *this;
}

// The source is left as the empty word, reading as all zero.
TVariableData::TVariableData(TVariableData&& other) noexcept : word_(std::exchange(other.word_, 0)) {}

TVariableData& TVariableData::operator=(TVariableData&& other) noexcept
{
    if (this != &other) {
        release();
        word_ = std::exchange(other.word_, 0);
    }
    return *this;
}

void TVariableData::reserve(std::size_t n)
{
    const std::size_t cap = allocated();
    if (n <= cap)
        return;
    // Grow by doubling from a small start so byte-by-byte writes stay linear.
    std::size_t newCap = std::max<std::size_t>({n, std::size_t{16}, cap * 2});
    // Capped at 8192. For example, cap 16 with n 17 gives 32, while cap 5000 gives 10000, which is
    // cut to 8192.
    newCap = std::min<std::size_t>(newCap, size());
    uint8_t* h = allocateOwned(newCap);
    uint8_t* grown = h + HeadBytes;
    if (cap > 0)
        std::memcpy(grown, buf(), cap);
    // New room is zeroed so that it still reads as the zero-initialised array promises.
    std::memset(grown + cap, 0, newCap - cap);
    // This frees only an old owned buffer. A record that pointed into a block now has its own copy
    // instead.
    release();
    word_ = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)) | Owned;
}

uint8_t TVariableData::operator[](std::size_t i) const
{
    if (i >= size())
        throw RangeError();
    // Reading past the allocated bytes costs no allocation.
    return i < allocated() ? buf()[i] : 0;
}

uint8_t& TVariableData::operator[](std::size_t i)
{
    if (i >= size())
        throw RangeError();
    // Grows so that byte i exists. The reference points into the current buffer, which a later
    // growth frees.
    reserve(i + 1);
    return buf()[i];
}

void TVariableData::assign(const uint8_t* src, std::size_t n)
{
    if (n > size())
        throw RangeError();
    // An empty copy allocates nothing. Either way, bytes past n keep what they held.
    if (n == 0)
        return;
    reserve(n);
    std::memcpy(buf(), src, n);
}

void TVariableData::copyTo(uint8_t* dst, std::size_t n) const
{
    if (n > size())
        throw RangeError();
    const std::size_t have = std::min<std::size_t>(n, allocated());
    if (have > 0)
        std::memcpy(dst, buf(), have);
    // Bytes never allocated are handed out as zeros.
    if (n > have)
        std::memset(dst + have, 0, n - have);
}

void TVariableTable::clear()
{
    // Swapping with a fresh vector gives the memory back, which clear() would keep. The records go
    // before the blocks they may point into.
    decltype(records_)().swap(records_);
    blocks_.clear();
}

uint8_t* TVariableTable::allocateBlock(std::size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    // Both an exhausted allocator and a size beyond max_size() become OutOfMemoryError.
    try {
        TBulkBytes block;
        block.resize(bytes);
        blocks_.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    } catch (const std::length_error&) {
        throw OutOfMemoryError();
    }
    return blocks_.back().data();
}

uint8_t* TVariableTable::adoptBlock(TBulkBytes&& block)
{
    try {
        blocks_.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    return blocks_.back().data();
}

void TVariableTable::attachData(int64_t index, uint8_t* block, std::size_t n)
{
    // Both n and the index (through operator[]) are checked before the record's old data is
    // released.
    if (n > TVariableData::size())
        throw RangeError();
    TVariableData& data = (*this)[index].Data;
    data.release();
    data.attach(block, n);
}

void TVariableTable::setLength(int64_t n)
{
    if (n < 0)
        throw RangeError();
    // Record indexes travel as 32-bit signed numbers.
    if (n > std::numeric_limits<int32_t>::max())
        throw RangeError();
    const auto count = static_cast<std::size_t>(n);
    try {
        if (count < records_.size()) {
            // Shrinking destroys the cut records, which frees their own buffers.
            records_.resize(count);
        } else {
            // A fresh vector, so a failed allocation leaves the table untouched.
            // Room for a quarter more, so that adding variables after a load
            // does not move every record (and hold them twice meanwhile); room
            // never written costs no memory.
            decltype(records_) grown;
            try {
                grown.reserve(count + count / 4);
            } catch (const std::bad_alloc&) {
                // If the extra quarter cannot be had, only the exact count is tried, and its
                // failure reaches the outer catch. For example, count 1000 first tries 1250.
                grown.reserve(count);
            }
            std::move(records_.begin(), records_.end(), std::back_inserter(grown));
            // The added records are value-initialised, with zero fields and empty data.
            grown.resize(count);
            records_.swap(grown);
        }
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    } catch (const std::length_error&) {
        throw OutOfMemoryError();
    }
}

int32_t TVariableTable::growByOne()
{
    // This keeps the returned index within int32_t.
    if (records_.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw RangeError();
    try {
        records_.emplace_back();
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    return static_cast<int32_t>(records_.size() - 1);
}

TVariableRecord& TVariableTable::operator[](int64_t index)
{
    // The negative case is checked first, so the unsigned cast cannot wrap a negative index into
    // range.
    if (index < 0 || static_cast<uint64_t>(index) >= records_.size())
        throw RangeError();
    return records_[static_cast<std::size_t>(index)];
}

const TVariableRecord& TVariableTable::operator[](int64_t index) const
{
    if (index < 0 || static_cast<uint64_t>(index) >= records_.size())
        throw RangeError();
    return records_[static_cast<std::size_t>(index)];
}
