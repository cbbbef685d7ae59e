#pragma once
// Test support: ports for a daemon under test to bind.
//
// A port the kernel hands out (bind to 0) lies in its range for outgoing
// connections, where any of the many client sockets of parallel tests may take
// it between our check and the daemon's bind. These come from below that range,
// where only a listener that names its port can take one.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace testports {

// The first port of the kernel's range for outgoing connections.
inline int firstOutgoingPort()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(range >> low) || low <= 0) low = 32768;
    return low;
}

// Bound without SO_REUSEADDR: a port some socket still holds in TIME_WAIT counts as taken.
inline bool bindable(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A port p with p … p + count - 1 free just now.
inline int freePorts(int count = 1)
{
    thread_local std::mt19937 pick(std::random_device{}());
    int low = 10000, high = firstOutgoingPort() - count;
    if (high - low < 1000) { // no room below the range: anywhere, and hope
        low = 10000;
        high = 65535 - count;
    }
    for (int tries = 0; tries < 500; ++tries) {
        const int p = std::uniform_int_distribution<int>(low, high)(pick);
        bool free = true;
        for (int i = 0; i < count && free; ++i) free = bindable(p + i);
        if (free) return p;
    }
    throw std::runtime_error("freePorts: none free");
}

} // namespace testports
