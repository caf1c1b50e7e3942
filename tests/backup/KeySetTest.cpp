// The scratch key set a fleet's files share: a small table that moves to the
// thread's bits when it grows, and leaves nothing behind for the next file.
#include "KeySet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

namespace {

using Key = TKeyScratch::Key;

// Random keys over the whole range, every tenth one repeated, and the edges.
std::vector<Key> keysFor(std::size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Key> keys;
    for (std::size_t i = 0; i < n; ++i)
        keys.push_back(i % 10 == 9 ? keys[i / 2] : rng() & 0xFFFFFF);
    if (n > 0) {
        keys.push_back(0);
        keys.push_back(0xFFFFFF);
    }
    return keys;
}

void expectSame(const TKeyScratch& s, const std::set<Key>& want, uint32_t seed)
{
    for (const Key k : want)
        ASSERT_TRUE(s.contains(k)) << k;
    std::mt19937 rng(seed ^ 0x5A5A);
    for (int i = 0; i < 20000; ++i) {
        const Key k = rng() & 0xFFFFFF;
        ASSERT_EQ(s.contains(k), want.count(k) == 1) << k;
    }
}

TEST(KeyScratch, HoldsWhatWasInsertedAndTheNextStartsEmpty)
{
    // Around the size where it moves to the bits, with and without a hint.
    for (const std::size_t n : {0u, 1u, 1000u, 65535u, 65536u, 65537u, 300000u}) {
        for (const bool hinted : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (hinted ? " hinted" : ""));
            const std::vector<Key> keys = keysFor(n, static_cast<uint32_t>(n));
            const std::set<Key> want(keys.begin(), keys.end());
            {
                TKeyScratch s = hinted ? TKeyScratch(n) : TKeyScratch();
                for (const Key k : keys)
                    s.insert(k);
                expectSame(s, want, static_cast<uint32_t>(n));
            }
            const TKeyScratch next;
            for (const Key k : keys)
                ASSERT_FALSE(next.contains(k)) << k;
        }
    }
}

TEST(KeyScratch, TwoLargeOnesAtOnceDoNotShareTheBits)
{
    const std::vector<Key> a = keysFor(100000, 1), b = keysFor(100000, 2);
    TKeyScratch first, second;
    for (const Key k : a)
        first.insert(k);
    for (const Key k : b)
        second.insert(k);
    expectSame(first, std::set<Key>(a.begin(), a.end()), 1);
    expectSame(second, std::set<Key>(b.begin(), b.end()), 2);
}

} // namespace
