// Spawn attributes that start a child with SIGINT, SIGTERM and SIGHUP at
// their defaults: whoever started the tests may ignore them (a background
// job ignores SIGINT), and the program under test must get them as a
// terminal would send them.
#pragma once

#include <csignal>
#include <spawn.h>

struct TDefaultStopSignals {
    posix_spawnattr_t attr;

    TDefaultStopSignals()
    {
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int s : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    ~TDefaultStopSignals() { posix_spawnattr_destroy(&attr); }
    TDefaultStopSignals(const TDefaultStopSignals&) = delete;
    TDefaultStopSignals& operator=(const TDefaultStopSignals&) = delete;
};
