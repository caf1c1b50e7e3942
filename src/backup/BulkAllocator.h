// An allocator for the few big buffers of a load: the file's bytes, the
// record array and the block of record data. Large blocks are mapped on their
// own and asked for 2 MB pages, which cuts the page faults of first writing
// them several hundredfold (on virtual machines a fault is expensive).
// Elements are default-initialised, so a buffer about to be overwritten is
// not zeroed first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// Big blocks straight from the system (defined with the platform): nullptr
// when there is no memory.
namespace os {
void* MapBulk(std::size_t bytes);
void UnmapBulk(void* p, std::size_t bytes);
// Gives the memory of a part of a buffer back while the buffer lives on;
// the part must not be read again. Does nothing where that is not possible.
void DiscardBulk(void* p, std::size_t bytes);
} // namespace os

template <typename T>
class BulkAllocator {
public:
    using value_type = T;

    BulkAllocator() noexcept = default;
    template <typename U>
    BulkAllocator(const BulkAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < MapThreshold)
            return std::allocator<T>().allocate(n);
        void* p = os::MapBulk(bytes);
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < MapThreshold)
            std::allocator<T>().deallocate(p, n);
        else
            os::UnmapBulk(p, bytes);
    }

    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        if constexpr (sizeof...(Args) == 0 && std::is_trivially_default_constructible_v<U>)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const BulkAllocator&, const BulkAllocator&) noexcept { return true; }

private:
    static constexpr std::size_t MapThreshold = std::size_t{2} << 20;
};

using TBulkBytes = std::vector<uint8_t, BulkAllocator<uint8_t>>;
