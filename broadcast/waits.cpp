#include "broadcast/waits.h"

#include "core/runflag.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace {

int64_t multiplier() { return clockMultiplier > 0 ? clockMultiplier : 1; }

int pollTimeout(std::chrono::milliseconds timeout)
{
    return static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT_MAX));
}

} // namespace

int64_t scaledSteadyMs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() * multiplier();
}

int64_t epochMs()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::chrono::milliseconds scaledToReal(int64_t scaledMs)
{
    if (scaledMs <= 0) return std::chrono::milliseconds(0);
    const int64_t m = multiplier();
    return std::chrono::milliseconds((scaledMs + m - 1) / m);
}

wakeSignal::wakeSignal() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_wakeFd) throw std::system_error(errno, std::generic_category(), "wakeSignal: eventfd");
}

void wakeSignal::stop() noexcept
{
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stopped = true;
    }
    interrupt(this);
}

void wakeSignal::interrupt(void* self) noexcept
{
    auto* w = static_cast<wakeSignal*>(self);
    // Taking the lock orders the wake-up after a waiter's test of its condition.
    { std::lock_guard<std::mutex> l(w->m_lock); }
    w->m_wake.notify_all();
    const uint64_t one = 1;
    // Read back only while nothing stops the waits: then polls see it at once.
    [[maybe_unused]] const ssize_t n = ::write(w->m_wakeFd.get(), &one, sizeof one);
}

void wakeSignal::notify() noexcept
{
    // Taking the lock orders the notification after a waiter's test of its condition.
    {
        std::lock_guard<std::mutex> l(m_lock);
    }
    m_wake.notify_all();
}

bool wakeSignal::stopped() const noexcept
{
    if (iskilled()) return true;
    std::lock_guard<std::mutex> l(m_lock);
    return m_stopped;
}

bool wakeSignal::sleepFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> l(m_lock);
    m_wake.wait_for(l, timeout, [&] { return stoppedLocked(); });
    counted();
    return stoppedLocked();
}

int wakeSignal::pollSocket(int fd, short events, std::chrono::milliseconds timeout) const
{
    pollfd fds[2] = {{fd, events, 0}, {m_wakeFd.get(), POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounded up: a wait of less than a millisecond that became poll(…, 0)
        // would return at once, and the caller would spin until its time came.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int n = ::poll(fds, 2, pollTimeout(left));
        counted();
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "pollSocket: poll");
        if (stopped()) return -1;
        if (fds[1].revents != 0) {
            // A stop flag set and cleared again since: nothing to stop for now.
            uint64_t drained = 0;
            [[maybe_unused]] const ssize_t r = ::read(m_wakeFd.get(), &drained, sizeof drained);
            if (fds[0].revents == 0) continue;
        }
        return n == 0 ? 0 : 1;
    }
}
