#pragma once
// Test support for the VU streams: the client end of a stream over loopback
// (or a socket pair), read against a deadline, and waits for a condition.

#include "core/fdowner.h"
#include "core/socketops.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace vutest {

using clock_t_ = std::chrono::steady_clock;
constexpr std::chrono::seconds patience{20};

// The client end and the server end (non-blocking, as the HTTP connection hands it over).
struct socketEnds {
    fdOwner client;
    int server = -1; // handed to the code under test, which owns it
};

inline socketEnds socketPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    socketOps::setNonblockTHROW(fds[1], true);
    return {fdOwner(fds[0]), fds[1]};
}

// A TCP connection over loopback from the local address `from` (127.0.0.x).
class loopbackListener {
public:
    loopbackListener()
    {
        m_fd.reset(socketOps::createTCPSocketTHROW());
        socketOps::bindTHROW(m_fd.get(), 0, "127.0.0.1");
        socketOps::listenTHROW(m_fd.get(), 64);
        std::string address;
        socketOps::getSockNameTHROW(m_fd.get(), address, m_port);
    }
    int port() const { return m_port; }
    int fd() const { return m_fd.get(); }

    // small: the least socket buffers at both ends, so a client that does not
    // read soon holds up its sender. The server end is left blocking: the code
    // under test must not rely on the mode it is handed.
    socketEnds connect(const std::string& from = "127.0.0.1", bool small = false)
    {
        socketEnds ends;
        ends.client.reset(socketOps::createTCPSocketTHROW());
        const int least = 1;
        if (small) ::setsockopt(ends.client.get(), SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
        socketOps::bindTHROW(ends.client.get(), 0, from);
        socketOps::connectTHROW(ends.client.get(), "127.0.0.1", m_port);
        std::string address;
        int port = 0;
        ends.server = socketOps::acceptTHROW(m_fd.get(), address, port, false);
        if (small) ::setsockopt(ends.server, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
        return ends;
    }

private:
    fdOwner m_fd;
    int m_port = 0;
};

// Appends what arrives within the time left; false on end of stream or time-out.
inline bool readMore(int fd, std::string& into, clock_t_::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk); // a socket or a pipe
    if (n <= 0) return false;
    into.append(chunk, static_cast<size_t>(n));
    return true;
}

// Exactly n bytes (fewer when the stream ended or time ran out).
inline std::string readExactly(int fd, size_t n, std::string& pending)
{
    const auto deadline = clock_t_::now() + patience;
    while (pending.size() < n && readMore(fd, pending, deadline)) {
    }
    std::string out = pending.substr(0, n);
    pending.erase(0, out.size());
    return out;
}

// true once the peer closed; what arrives before is appended to seen.
inline bool waitForEnd(int fd, std::string* seen = nullptr)
{
    const auto deadline = clock_t_::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
        if (seen) seen->append(chunk, static_cast<size_t>(n));
    }
}

// true once pred() holds.
template <typename P> bool eventually(P pred)
{
    const auto deadline = clock_t_::now() + patience;
    while (!pred()) {
        if (clock_t_::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vutest
