#pragma once
// Test support: a blocking loopback TCP client whose reads end at a generous
// deadline, for the servers of the live inputs.

#include "core/fdowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

class loopClient {
public:
    explicit loopClient(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
    }
    void send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    void shutdownWrite() { ::shutdown(m_fd.get(), SHUT_WR); }
    // Everything until the server closes; closed is false (and the test
    // fails) when the deadline came first.
    std::string readToEnd(bool* closed = nullptr)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                return got;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        if (closed) *closed = false;
        ADD_FAILURE() << "the server did not close the connection in time";
        return got;
    }

private:
    fdOwner m_fd;
};

// One request, the whole reply.
inline std::string loopExchange(uint16_t port, const std::string& request)
{
    loopClient c(port);
    c.send(request);
    return c.readToEnd();
}
