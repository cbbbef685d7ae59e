#pragma once
// What the HTTP server and client threads block on: one poll() over the
// descriptors their machines named, a wake-up pipe and the earliest deadline.
// poll() has no FD_SETSIZE limit, so any descriptor number may be waited on.

#include "core/fdowner.h"

#include <poll.h>
#include <sys/epoll.h>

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

// The sockets of many machines, watched by the kernel from one wait to the
// next (level-triggered epoll), so that finding the ready ones costs what is
// ready, not what is open. fd() itself is readable while any watched socket is
// ready, so it goes into an outer waitSet. Not thread-safe.
class socketWatch {
public:
    // Throws std::runtime_error when the kernel object cannot be made.
    socketWatch();
    socketWatch(const socketWatch&) = delete;
    socketWatch& operator=(const socketWatch&) = delete;

    int fd() const noexcept { return m_epoll.get(); }
    // Watches fd for reading and/or writing (neither: stops watching), with
    // key handed back while it is ready. was is what it is watched for now
    // (0: not at all). Returns what it is watched for afterwards. Throws
    // std::system_error.
    uint32_t watch(int fd, uint32_t was, bool read, bool write, uint64_t key);
    // Stops watching fd; a descriptor closed already is no error.
    void forget(int fd) noexcept;
    // Appends the keys of up to max ready sockets, without waiting; true when
    // more may be ready.
    bool takeReady(std::vector<uint64_t>& keys, int max = 256);

private:
    fdOwner m_epoll;
    std::vector<epoll_event> m_events; // room for what one takeReady collects
};
