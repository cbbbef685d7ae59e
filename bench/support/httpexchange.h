#pragma once
// One HTTP request and its whole reply (head and Content-Length body) on a
// blocking socket, for benchmarks that drive an HTTP server.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

// False on any failure.
inline bool httpExchange(int fd, const std::string& request, std::string& buffer)
{
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    buffer.clear();
    char chunk[8192];
    for (;;) {
        const size_t head = buffer.find("\r\n\r\n");
        if (head != std::string::npos) {
            const size_t at = buffer.find("Content-Length:");
            const size_t length = at < head ? std::strtoul(buffer.c_str() + at + 15, nullptr, 10) : 0;
            if (buffer.size() >= head + 4 + length) return true;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}
