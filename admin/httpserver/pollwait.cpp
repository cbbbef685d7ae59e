#include "admin/httpserver/pollwait.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <stdexcept>
#include <system_error>

int64_t steadyMs() noexcept
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void waitSet::addRead(int fd) { m_fds.push_back(pollfd{fd, POLLIN, 0}); }

void waitSet::addWrite(int fd) { m_fds.push_back(pollfd{fd, POLLOUT, 0}); }

void waitSet::addReadAll(const std::vector<int>& fds)
{
    for (int fd : fds) addRead(fd);
}

void waitSet::addWriteAll(const std::vector<int>& fds)
{
    for (int fd : fds) addWrite(fd);
}

void waitSet::wakeBy(int64_t deadline) noexcept
{
    if (deadline > 0 && (m_deadline == 0 || deadline < m_deadline)) m_deadline = deadline;
}

int waitSet::timeoutMs() const noexcept
{
    if (m_now) return 0;
    if (m_deadline == 0) return -1;
    // One millisecond more, so that the deadline has surely passed on waking.
    const int64_t left = m_deadline - steadyMs() + 1;
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

int waitSet::wait()
{
    const int n = ::poll(m_fds.data(), static_cast<nfds_t>(m_fds.size()), timeoutMs());
    return (n < 0 && errno == EINTR) ? 0 : n;
}

wakePipe::wakePipe(const std::string& failureText)
{
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error(failureText);
    m_read.reset(fds[0]);
    m_write.reset(fds[1]);
}

void wakePipe::wake() noexcept
{
    const char byte = 0x13;
    // A full pipe already holds a wake-up; nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t n = ::write(m_write.get(), &byte, 1);
}

void wakePipe::drain() noexcept
{
    char buf[256];
    while (::read(m_read.get(), buf, sizeof(buf)) > 0) {
    }
}

socketWatch::socketWatch()
{
    m_epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (m_epoll.get() < 0) throw std::runtime_error("socketWatch: could not create epoll instance");
}

uint32_t socketWatch::watch(int fd, uint32_t was, bool read, bool write, uint64_t key)
{
    uint32_t events = 0;
    if (read) events |= EPOLLIN | EPOLLRDHUP;
    if (write) events |= EPOLLOUT;
    if (events == 0) {
        // A peer that hangs up must not wake us while the machine waits for
        // something else.
        if (was != 0) forget(fd);
        return 0;
    }
    if (events == was) return was;
    epoll_event e{};
    e.events = events;
    e.data.u64 = key;
    if (::epoll_ctl(m_epoll.get(), was == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e) != 0)
        throw std::system_error(errno, std::generic_category(), "socketWatch::watch");
    return events;
}

void socketWatch::forget(int fd) noexcept
{
    epoll_event unused{};
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, &unused);
}

bool socketWatch::takeReady(std::vector<uint64_t>& keys, int max)
{
    m_events.resize(static_cast<size_t>(max));
    const int n = ::epoll_wait(m_epoll.get(), m_events.data(), max, 0);
    for (int i = 0; i < n; ++i) {
        // epoll_event is packed: its data is not aligned, so it is copied out
        // before anything takes a reference to it.
        const uint64_t key = m_events[static_cast<size_t>(i)].data.u64;
        keys.push_back(key);
    }
    return n == max;
}
