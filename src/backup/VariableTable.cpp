#include "VariableTable.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>


TVariableData::~TVariableData()
{
    release();
}

void TVariableData::release()
{
    if (owned_)
        delete[] buf_;
    buf_ = nullptr;
    cap_ = 0;
    owned_ = false;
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
    uint8_t* copy = nullptr;
    if (other.cap_ > 0) {
        copy = new uint8_t[other.cap_];
        std::memcpy(copy, other.buf_, other.cap_);
    }
    release();
    buf_ = copy;
    cap_ = other.cap_;
    owned_ = copy != nullptr;
    return *this;
}

TVariableData::TVariableData(TVariableData&& other) noexcept
    : buf_(std::exchange(other.buf_, nullptr)), cap_(std::exchange(other.cap_, 0)),
      owned_(std::exchange(other.owned_, false))
{
}

TVariableData& TVariableData::operator=(TVariableData&& other) noexcept
{
    if (this != &other) {
        release();
        buf_ = std::exchange(other.buf_, nullptr);
        cap_ = std::exchange(other.cap_, 0);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

void TVariableData::reserve(std::size_t n)
{
    if (n <= cap_)
        return;
    // Grow by doubling from a small start so byte-by-byte writes stay linear.
    std::size_t newCap = std::max<std::size_t>({n, std::size_t{16}, std::size_t{cap_} * 2});
    newCap = std::min<std::size_t>(newCap, size());
    auto* grown = new uint8_t[newCap];
    if (cap_ > 0)
        std::memcpy(grown, buf_, cap_);
    std::memset(grown + cap_, 0, newCap - cap_);
    release();
    buf_ = grown;
    cap_ = static_cast<uint32_t>(newCap);
    owned_ = true;
}

uint8_t TVariableData::operator[](std::size_t i) const
{
    if (i >= size())
        throw RangeError();
    return i < cap_ ? buf_[i] : 0;
}

uint8_t& TVariableData::operator[](std::size_t i)
{
    if (i >= size())
        throw RangeError();
    reserve(i + 1);
    return buf_[i];
}

void TVariableData::assign(const uint8_t* src, std::size_t n)
{
    if (n > size())
        throw RangeError();
    if (n == 0)
        return;
    reserve(n);
    std::memcpy(buf_, src, n);
}

void TVariableData::copyTo(uint8_t* dst, std::size_t n) const
{
    if (n > size())
        throw RangeError();
    const std::size_t have = std::min<std::size_t>(n, cap_);
    if (have > 0)
        std::memcpy(dst, buf_, have);
    if (n > have)
        std::memset(dst + have, 0, n - have);
}

void TVariableTable::clear()
{
    decltype(records_)().swap(records_);
    blocks_.clear();
}

uint8_t* TVariableTable::allocateBlock(std::size_t bytes)
{
    if (bytes == 0)
        return nullptr;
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
    if (n > TVariableData::size())
        throw RangeError();
    TVariableData& data = (*this)[index].Data;
    data.release();
    data.buf_ = n > 0 ? block : nullptr;
    data.cap_ = static_cast<uint32_t>(n);
    data.owned_ = false;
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
            records_.resize(count);
        } else {
            // A fresh vector, so a failed allocation leaves the table untouched.
            decltype(records_) grown;
            grown.reserve(count);
            std::move(records_.begin(), records_.end(), std::back_inserter(grown));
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
