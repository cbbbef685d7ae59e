#pragma once
// Test support: how often the calling thread has gone to sleep or been
// switched out, to tell a wait that blocks from one that polls.

#include <sys/resource.h>

// Voluntary and involuntary context switches of the calling thread so far.
inline long threadContextSwitches()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// A wait that blocks costs a switch or two however long it lasts; one that
// polls every few milliseconds costs dozens in a fifth of a second.
constexpr long blockingWaitSwitches = 5;
