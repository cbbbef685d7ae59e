#pragma once
// The one owner of a file descriptor: closes it when it goes. Move-only.

#include <unistd.h>

#include <utility>

class fdOwner {
public:
    explicit fdOwner(int fd = -1) noexcept : m_fd(fd) {}
    ~fdOwner() { reset(); }
    fdOwner(fdOwner&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    fdOwner& operator=(fdOwner&& o) noexcept
    {
        if (this != &o) reset(std::exchange(o.m_fd, -1));
        return *this;
    }
    fdOwner(const fdOwner&) = delete;
    fdOwner& operator=(const fdOwner&) = delete;

    int get() const noexcept { return m_fd; }
    bool isOpen() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) noexcept
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and tells whether close() succeeded.
    bool close() noexcept
    {
        const int fd = std::exchange(m_fd, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};
