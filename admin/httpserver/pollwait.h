#pragma once
// What the HTTP server and client threads block on: one poll() over the
// descriptors their machines named, a wake-up pipe and the earliest deadline.
// poll() has no FD_SETSIZE limit, so any descriptor number may be waited on.

#include "core/fdowner.h"

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

// Milliseconds of the monotonic clock: never goes back, only differences count.
int64_t steadyMs() noexcept;

// The descriptors and the deadline of one wait. Not thread-safe: one per pass.
class waitSet {
public:
    void addRead(int fd);
    void addWrite(int fd);
    void addReadAll(const std::vector<int>& fds);
    void addWriteAll(const std::vector<int>& fds);
    // Wake no later than this steadyMs() value; 0 means no deadline.
    void wakeBy(int64_t deadline) noexcept;
    // Do not block at all (a machine still has work without waiting).
    void wakeNow() noexcept { m_now = true; }

    // The poll() time-out in milliseconds that the deadlines give (-1: none).
    int timeoutMs() const noexcept;
    // Blocks until a descriptor is ready or the earliest deadline has passed.
    // Returns poll()'s result; an interrupted wait returns 0.
    int wait();
    size_t size() const noexcept { return m_fds.size(); }

private:
    std::vector<pollfd> m_fds;
    int64_t m_deadline = 0;
    bool m_now = false;
};

// A self-pipe: any thread calls wake() to end a poll() that waits on readFd().
// Both ends are non-blocking and close-on-exec; a full pipe loses no wake-up.
class wakePipe {
public:
    // Throws std::runtime_error with failureText when the pipe cannot be made.
    explicit wakePipe(const std::string& failureText);
    wakePipe(const wakePipe&) = delete;
    wakePipe& operator=(const wakePipe&) = delete;

    int readFd() const noexcept { return m_read.get(); }
    void wake() noexcept;
    // Empties the pipe; called by the waiting thread after its poll().
    void drain() noexcept;

private:
    fdOwner m_read;
    fdOwner m_write;
};
