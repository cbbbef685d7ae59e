#pragma once
// Test support: a DJ's side of a loopback connection, blocking with deadlines,
// and a wait for a condition another thread makes true.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace djtest {

using namespace std::chrono_literals;

// Polls done() until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class djClient {
public:
    // from: the loopback address to connect from, 127.0.0.1 when empty.
    explicit djClient(int port, const std::string& from = {})
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw std::runtime_error("djClient: socket");
        if (!from.empty()) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from.c_str(), &own.sin_addr) != 1 ||
                ::bind(m_fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0) {
                ::close(m_fd);
                throw std::runtime_error("djClient: bind " + from);
            }
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            ::close(m_fd);
            throw std::runtime_error("djClient: connect");
        }
    }
    ~djClient() { close(); }
    djClient(const djClient&) = delete;
    djClient& operator=(const djClient&) = delete;

    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    // All bytes; false when the peer is gone.
    bool send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Up to n bytes: returns once n came, the peer closed or the deadline passed.
    std::string read(size_t n, std::chrono::milliseconds timeout = 20s)
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < n && !m_closed) {
            if (!readable(deadline)) break;
            char buf[4096];
            const ssize_t k = ::recv(m_fd, buf, std::min(sizeof(buf), n - got.size()), 0);
            if (k <= 0) {
                m_closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(k));
        }
        return got;
    }

    // true once the peer has closed (end of stream or reset) within the
    // deadline; bytes that came first go to *before.
    bool waitClosed(std::chrono::milliseconds timeout = 20s, std::string* before = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_closed) {
            if (!readable(deadline)) return false;
            char buf[4096];
            const ssize_t k = ::recv(m_fd, buf, sizeof(buf), 0);
            if (k <= 0) m_closed = true;
            else if (before) before->append(buf, static_cast<size_t>(k));
        }
        return true;
    }

private:
    bool readable(std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    int m_fd = -1;
    bool m_closed = false;
};

// Whether a listener on loopback takes connections on port now (a listener
// binds on its own thread, after the daemon has started).
inline bool listening(int port)
{
    try {
        djClient probe(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The Corvane 1 DJ's login: the credentials line, then the server's answer
// (the 20-byte acceptance, the 18-byte refusal, or what came before it closed).
inline std::string corvaneLogin(djClient& c, const std::string& login, const std::string& password,
                                std::chrono::milliseconds timeout = 20s)
{
    c.send(login + ":" + password + "\r\n");
    const std::string first = c.read(2, timeout);
    if (first == "OK") return first + c.read(18, timeout);
    return first + c.read(16, timeout);
}

constexpr const char* corvaneAccepted = "OK2\r\nicy-caps:11\r\n\r\n";
constexpr const char* corvaneRefused = "invalid password\r\n";

} // namespace djtest
