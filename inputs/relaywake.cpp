/*
 * Lets other threads cut short the relay thread's poll(): stop() and poke() both write to an
 * eventfd that wait() polls beside the socket. A stop stays set and ends every later wait too,
 * while a poke is used up by the wait that reports it.
 */
#include "inputs/relaywake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

relayWake::relayWake() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_wakeFd) throw std::system_error(errno, std::generic_category(), "relayWake: eventfd");
}

void relayWake::stop() noexcept
{
    // Set before the write, or the woken thread could find no stop and report a mere poke.
    m_stopped = true;
    interrupt(this);
}

void relayWake::poke() noexcept { interrupt(this); }

void relayWake::interrupt(void* self) noexcept
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(static_cast<relayWake*>(self)->m_wakeFd.get(), &one, sizeof one);
}

relayWake::result relayWake::wait(int fd, short events, std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{fd, events, 0}, {m_wakeFd.get(), POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stopped()) return stoppedNow;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int n = ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "relayWake: poll");
        if (stopped()) return stoppedNow;
        // Tested before the socket, so a poke wins when both are ready. Several pokes add up in
        // the counter, and one read clears them all.
        if (fds[1].revents != 0) {
            uint64_t drained = 0;
            [[maybe_unused]] const ssize_t r = ::read(m_wakeFd.get(), &drained, sizeof drained);
            return poked;
        }
        if (n == 0) return timedOut;
        if (fds[0].revents != 0) return ready;
    }
}
