// The seed of a test's random choices: TAVILON_SEED when it is set, so a
// failed run's choices can be made again, else a fresh one. Printed either
// way, since only the printed seed can replay a failure.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <random>

inline unsigned TestSeed()
{
    unsigned seed = 0;
    const char* env = std::getenv("TAVILON_SEED");
    if (env && *env) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(env, &end, 10);
        if (*end != '\0' || value > UINT_MAX)
            ADD_FAILURE() << "TAVILON_SEED=" << env << " is not a seed (a whole number up to " << UINT_MAX << ")";
        seed = static_cast<unsigned>(value);
    } else {
        seed = std::random_device{}();
    }
    std::cout << "[ seed     ] " << seed << " (TAVILON_SEED=" << seed << " makes the same choices)\n";
    return seed;
}
