#pragma once
// A TCP port that something else listens on, on every address, for as long
// as the object lives: what a daemon that wants it meets.

#include "core/fdowner.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

class heldPort {
public:
    heldPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t n = sizeof a;
        if (!m_fd.isOpen() || ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_fd.get(), 1) != 0 || ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("heldPort: no port");
        m_port = ntohs(a.sin_port);
    }
    int port() const { return m_port; }

private:
    fdOwner m_fd;
    int m_port = 0;
};
