#pragma once
// The relay thread's waits: each blocks in poll() on the socket and on one
// wake-up descriptor, and ends at once when the relay is stopped, the global
// stop flag is set, or poke() says the pending list or the transition flag
// changed. Only the relay thread waits; the rest is thread-safe.

#include "core/fdowner.h"
#include "core/runflag.h"

#include <atomic>
#include <chrono>

class relayWake {
public:
    // Throws std::system_error when the descriptor cannot be made.
    relayWake();
    relayWake(const relayWake&) = delete;
    relayWake& operator=(const relayWake&) = delete;

    void stop() noexcept;
    void poke() noexcept;
    // stop() was called or the global stop flag is set.
    bool stopped() const noexcept { return m_stopped.load() || iskilled(); }

    enum result { ready, timedOut, stoppedNow, poked };
    // Waits at most timeout for events (POLLIN/POLLOUT) on fd; fd -1 waits
    // for the time, a poke or the stop only. An error or hang-up of fd reads as ready.
    result wait(int fd, short events, std::chrono::milliseconds timeout);

private:
    static void interrupt(void* self) noexcept;

    std::atomic<bool> m_stopped{false};
    fdOwner m_wakeFd; // readable after a poke, a stop or the stop flag
    killWakeup m_kill{&relayWake::interrupt, this}; // last: goes first
};
