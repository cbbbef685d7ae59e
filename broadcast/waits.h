#pragma once
// The waits of the broadcast threads. Every wait blocks (on a condition
// variable or in poll) and ends at once when its component is stopped or the
// global stop flag is set.
// Durations on the scaled clock shrink by the global time multiplier, so a
// daemon (or a test) that runs time faster also waits less.

#include "core/fdowner.h"
#include "core/runflag.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Steady milliseconds times clockMultiplier.
int64_t scaledSteadyMs();
// Wall-clock milliseconds since the epoch: the clock of title send times.
int64_t epochMs();
// The real time a wait of scaledMs on the scaled clock takes (at least 0).
std::chrono::milliseconds scaledToReal(int64_t scaledMs);

// Wakes the waits of one component. stop() is for good: every wait, now and
// later, ends at once and stopped() is true. notify() ends the waits that run
// now so they test their condition again. Thread-safe.
class wakeSignal {
public:
    // Throws std::system_error when the descriptor cannot be made.
    wakeSignal();
    wakeSignal(const wakeSignal&) = delete;
    wakeSignal& operator=(const wakeSignal&) = delete;

    void stop() noexcept;
    void notify() noexcept;
    // stop() was called or the global stop flag is set.
    bool stopped() const noexcept;

    // Waits at most `timeout` for ready() to hold; true when it holds. ready()
    // runs under the signal's own lock (a leaf lock for it).
    template <typename Ready> bool waitFor(std::chrono::milliseconds timeout, Ready ready)
    {
        std::unique_lock<std::mutex> l(m_lock);
        m_wake.wait_for(l, timeout, [&] { return stoppedLocked() || ready(); });
        counted();
        return !stoppedLocked() && ready();
    }
    // Waits without limit until ready() holds or the signal is stopped; false when stopped.
    template <typename Ready> bool waitUntilReady(Ready ready)
    {
        std::unique_lock<std::mutex> l(m_lock);
        m_wake.wait(l, [&] { return stoppedLocked() || ready(); });
        counted();
        return !stoppedLocked();
    }
    // Sleeps `timeout` unless stopped first; returns stopped().
    bool sleepFor(std::chrono::milliseconds timeout);
    bool sleepScaled(int64_t scaledMs) { return sleepFor(scaledToReal(scaledMs)); }

    // Waits at most `timeout` until the socket has `events` (POLLIN/POLLOUT):
    // 1 ready (also on an error or hang-up, which the next call reports), 0
    // timed out, -1 stopped. Throws std::system_error when poll fails.
    int pollSocket(int fd, short events, std::chrono::milliseconds timeout) const;

    // How often a wait of this signal has returned (each poll, each end of a
    // condition wait): what the thread that waits on it costs when idle.
    uint64_t wakeups() const noexcept { return m_wakeups.load(std::memory_order_relaxed); }

private:
    bool stoppedLocked() const { return m_stopped || iskilled(); }
    void counted() const noexcept { m_wakeups.fetch_add(1, std::memory_order_relaxed); }
    // Wakes the waits so they see the stop flag (run by setkill).
    static void interrupt(void* self) noexcept;

    // Taken by setkill's wake-up after the flag's own lock, never before it.
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopped = false; // guarded by m_lock
    fdOwner m_wakeFd;       // readable once stopped or interrupted, for poll
    mutable std::atomic<uint64_t> m_wakeups{0};
    killWakeup m_kill{&wakeSignal::interrupt, this}; // last: goes first
};
