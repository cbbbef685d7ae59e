/*
 * Keeps the process-wide stop flag and wakes whatever blocks on it; the scaled clock, the
 * select-based sleep and the Base64 encoder beside it share no state with the flag. Reading the
 * flag takes no lock. Storing it through setkill, waiting for it and linking or unlinking a
 * wake-up all go through the one mutex in killWaker.
 */
#include "core/runflag.h"

#include <sys/select.h>
#include <sys/time.h>

#include <condition_variable>
#include <mutex>

std::atomic<bool> killFlag{false};
int64_t clockMultiplier = 1;

namespace {

// Sleepers wait on this; setkill stores the flag under its mutex so a
// sleeper that has just tested the flag cannot miss the wake-up.
struct killWaker {
    std::mutex lock;
    std::condition_variable wake;
    killWakeup* first = nullptr; // registered wake-ups, guarded by lock
};

killWaker& waker()
{
    static killWaker w;
    return w;
}

const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

bool iskilled() noexcept
{
    return killFlag.load(std::memory_order_relaxed);
}

void setkill(bool value)
{
    killWaker& w = waker();
    {
        std::lock_guard<std::mutex> g(w.lock);
        killFlag.store(value, std::memory_order_relaxed);
        // Runs with the lock held, so no node can be destroyed during its call: the destructor
        // needs the same lock to unlink it.
        if (value)
            for (killWakeup* k = w.first; k; k = k->m_next) k->m_wake(k->m_context);
    }
    if (value) w.wake.notify_all();
}

killWakeup::killWakeup(wake_t wake, void* context) : m_wake(wake), m_context(context)
{
    killWaker& w = waker();
    std::lock_guard<std::mutex> g(w.lock);
    m_next = w.first;
    if (m_next) m_next->m_prev = this;
    w.first = this;
}

killWakeup::~killWakeup()
{
    killWaker& w = waker();
    std::lock_guard<std::mutex> g(w.lock);
    if (m_prev) m_prev->m_next = m_next;
    else w.first = m_next;
    if (m_next) m_next->m_prev = m_prev;
}

bool killableWait(std::chrono::milliseconds timeout)
{
    killWaker& w = waker();
    std::unique_lock<std::mutex> l(w.lock);
    // The predicate is tested before the first wait too, so a flag already set returns at once; a
    // spurious wake-up just waits on.
    return w.wake.wait_for(l, timeout, [] { return iskilled(); });
}

int64_t scaledCurrentTimeMs()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
    return ms * clockMultiplier;
}

int sleepSelect(unsigned int seconds, unsigned int microseconds)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>(microseconds);
    return select(0, nullptr, nullptr, nullptr, &tv);
}

void base64EncodeBytes(const void* bytes, size_t count, std::string& out)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve(out.size() + (count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += base64Alphabet[(v >> 6) & 63];
        out += base64Alphabet[v & 63];
    }
    const size_t left = count - i;
    if (left == 0) return;
    // The one or two bytes left fill the top of the 24 bits, zeros below: 0x4D alone gives indices
    // 19 and 16, hence "TQ==".
    const unsigned v = (p[i] << 16) | (left == 2 ? p[i + 1] << 8 : 0);
    out += base64Alphabet[(v >> 18) & 63];
    out += base64Alphabet[(v >> 12) & 63];
    out += left == 2 ? base64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
}
