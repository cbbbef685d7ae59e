#pragma once
// Process-wide run flag, scaled clock and small stateless helpers.
// All functions are thread-safe.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// true asks every thread of the daemon to stop. Written through setkill so
// that sleepers in killableWait wake at once.
extern std::atomic<bool> killFlag;
static_assert(std::atomic<bool>::is_always_lock_free, "killFlag must be lock-free");

// Factor applied by scaledCurrentTimeMs. Written only by the service main
// routine before it starts the threads that read the clock.
extern int64_t clockMultiplier;

bool iskilled() noexcept;
// Stores the flag; setting it wakes every thread blocked in killableWait and
// every registered killWakeup.
void setkill(bool value);

// Waits up to timeout or until the kill flag is set; returns iskilled().
bool killableWait(std::chrono::milliseconds timeout);

// A blocked waiter's registration with the kill flag: while it lives,
// setkill(true) calls wake(context) after storing the flag, so a wait on a
// condition of its own ends at once. wake runs under the flag's lock and may
// take only leaf locks (never one held while a killWakeup is made or dropped).
class killWakeup {
public:
    using wake_t = void (*)(void* context) noexcept;
    killWakeup(wake_t wake, void* context);
    // Once it returns, wake is not called any more.
    ~killWakeup();
    killWakeup(const killWakeup&) = delete;
    killWakeup& operator=(const killWakeup&) = delete;

private:
    friend void setkill(bool value);
    wake_t m_wake;
    void* m_context;
    killWakeup* m_prev = nullptr;
    killWakeup* m_next = nullptr;
};

// Wall-clock milliseconds times clockMultiplier.
int64_t scaledCurrentTimeMs();

// select() on no descriptors; returns what select returns (0 after the full time).
int sleepSelect(unsigned int seconds, unsigned int microseconds);

// Appends the RFC 4648 Base64 form of count bytes (no line breaks) to out.
void base64EncodeBytes(const void* bytes, size_t count, std::string& out);
