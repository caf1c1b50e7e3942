// One bit for every block and unit the format allows (2^24 keys, 2 MB):
// "is this block and unit listed already?", asked once per record of a load.
#pragma once

#include "BulkAllocator.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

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

// A set for one of many small jobs (a fleet's files, one after the other).
// Up to 65,536 keys it is a small hash table, which stays in the cache where
// the 2 MB of bits would cost a cache miss per key and a mapping per file;
// past that it moves to the bits, one mapping a thread keeps for the next.
class TKeyScratch {
public:
    using Key = TKeySet::Key;
    TKeyScratch() = default;
    // Room for about `expected` keys from the start.
    explicit TKeyScratch(std::size_t expected)
    {
        if (expected > MostSmall)
            toBits();
        else
            while (slots_.size() < expected * 2)
                slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, Empty);
    }
    ~TKeyScratch()
    {
        if (big_ == &shared()) {
            big_->clear();
            busy() = false;
        }
    }
    TKeyScratch(const TKeyScratch&) = delete;
    TKeyScratch& operator=(const TKeyScratch&) = delete;

    bool contains(Key k) const
    {
        if (big_)
            return big_->contains(k);
        if (slots_.empty())
            return false;
        for (std::size_t i = slotOf(k);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == k)
                return true;
            if (slots_[i] == Empty)
                return false;
        }
    }
    void insert(Key k)
    {
        if (!big_ && (count_ + 1) * 2 > slots_.size())
            grow();
        if (big_) {
            big_->insert(k);
            return;
        }
        place(k);
    }

private:
    static constexpr Key Empty = ~Key{0}; // no key: keys have 24 bits
    static constexpr std::size_t MostSmall = std::size_t{1} << 16;

    std::size_t slotOf(Key k) const
    {
        return static_cast<std::size_t>((uint64_t{k} * 0x9E3779B97F4A7C15ull) >> 40) & (slots_.size() - 1);
    }
    void place(Key k)
    {
        for (std::size_t i = slotOf(k);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == k)
                return;
            if (slots_[i] == Empty) {
                slots_[i] = k;
                ++count_;
                return;
            }
        }
    }
    void toBits()
    {
        big_ = busy() ? &own_ : &shared();
        busy() = true;
        for (const Key k : slots_)
            if (k != Empty)
                big_->insert(k);
        slots_ = {};
    }
    void grow()
    {
        if (count_ >= MostSmall) {
            toBits();
            return;
        }
        std::vector<Key> old(slots_.size() < 1024 ? 1024 : slots_.size() * 2, Empty);
        old.swap(slots_);
        count_ = 0;
        for (const Key k : old)
            if (k != Empty)
                place(k);
    }
    static TKeySet& shared()
    {
        thread_local TKeySet s;
        return s;
    }
    static bool& busy()
    {
        thread_local bool b = false;
        return b;
    }

    std::vector<Key> slots_;
    std::size_t count_ = 0;
    TKeySet* big_ = nullptr;
    TKeySet own_; // maps nothing unless a second big set is wanted at once
};
