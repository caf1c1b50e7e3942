// One bit for every block and unit the format allows (2^24 keys, 2 MB):
// "is this block and unit listed already?", asked once per record of a load.
#pragma once

#include "BulkAllocator.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

class TKeySet {
public:
    // Block in bits 16..23, unit in bits 0..15 (TVariableKey, RecordKey).
    using Key = uint32_t;
    static constexpr std::size_t Keys = std::size_t{1} << 24;

    // No memory until the first insert().
    TKeySet() = default;
    ~TKeySet() { release(); }
    TKeySet(const TKeySet& other) { *this = other; }
    TKeySet& operator=(const TKeySet& other)
    {
        if (this == &other)
            return *this;
        if (!other.words_) {
            clear();
            return *this;
        }
        allocate();
        std::memcpy(words_, other.words_, Bytes);
        return *this;
    }
    TKeySet(TKeySet&& other) noexcept : base_(std::exchange(other.base_, nullptr)), words_(std::exchange(other.words_, nullptr)) {}
    TKeySet& operator=(TKeySet&& other) noexcept
    {
        if (this != &other) {
            release();
            base_ = std::exchange(other.base_, nullptr);
            words_ = std::exchange(other.words_, nullptr);
        }
        return *this;
    }

    bool contains(Key k) const { return words_ && (words_[k >> 6] >> (k & 63) & 1); }
    void insert(Key k)
    {
        allocate();
        words_[k >> 6] |= uint64_t{1} << (k & 63);
    }
    void erase(Key k)
    {
        if (words_)
            words_[k >> 6] &= ~(uint64_t{1} << (k & 63));
    }
    // For a batch of questions: start fetching the key's word (after allocate()).
    void prefetch(Key k) const { __builtin_prefetch(&words_[k >> 6]); }

    // Every bit off; the memory stays for the next load (a fresh mapping
    // would be faulted in page by page).
    void clear()
    {
        if (words_)
            std::memset(words_, 0, Bytes);
    }
    // Every bit off and the memory given back.
    void release()
    {
        if (base_)
            os::UnmapBulk(base_, MapBytes);
        base_ = nullptr;
        words_ = nullptr;
    }
    // Maps the bits, all off, if they are not yet. Throws std::bad_alloc.
    void allocate()
    {
        if (words_)
            return;
        // Asked at random: on one aligned large page a question costs one
        // cache line and no page-table walk. The mapping is one page larger
        // so that an aligned start lies inside it; what is never touched
        // costs no memory.
        void* p = os::MapBulk(MapBytes);
        if (!p)
            throw std::bad_alloc();
        const auto start = reinterpret_cast<uintptr_t>(p);
        const uintptr_t aligned = (start + LargePage - 1) & ~uintptr_t{LargePage - 1};
        base_ = p;
        words_ = reinterpret_cast<uint64_t*>(aligned);
    }

private:
    static constexpr std::size_t Bytes = Keys / 8;
    static constexpr std::size_t LargePage = std::size_t{2} << 20;
    static constexpr std::size_t MapBytes = Bytes + LargePage;

    void* base_ = nullptr;
    uint64_t* words_ = nullptr;
};
