#pragma once
// Test support: a loopback HTTP stream server for the relay. Each path has a
// route: the response header block and body bytes it sends, then either the
// connection closes (a redirect, a refusal, a drop mid-stream) or stays open
// for push(). It records every request. Routes may change while it runs,
// and a route's header may be made from each request.

#include "core/tests/support/serverloop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class relayStreamServer {
public:
    struct route {
        std::string header; // the whole response header, with its empty line
        std::string body;
        bool closeAfter = false;
    };

    relayStreamServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("relayStreamServer: cannot listen");
        m_port = ntohs(sa.sin_port);
        m_loop.start([this](std::vector<pollfd>& fds) { watch(fds); },
                     [this](const std::vector<pollfd>& fds) { ready(fds); });
    }
    ~relayStreamServer()
    {
        m_loop.stop();
        for (auto& c : m_conns) ::close(c.fd);
        ::close(m_listen);
    }
    relayStreamServer(const relayStreamServer&) = delete;
    relayStreamServer& operator=(const relayStreamServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    void setRoute(const std::string& path, route r)
    {
        m_loop.change([&] { m_routes[path] = std::move(r); });
    }
    // The path's header is made from each request (its whole text) instead;
    // called on the server thread under its lock.
    using headerFn = std::function<std::string(const std::string& request)>;
    void setHeaderFor(const std::string& path, headerFn f)
    {
        m_loop.change([&] { m_headerFns[path] = std::move(f); });
    }
    // Appends bytes to every open connection of that path.
    void push(const std::string& path, const std::string& bytes)
    {
        m_loop.change([&] {
            for (auto& c : m_conns)
                if (c.routed && c.path == path && !c.closing) c.out += bytes;
        });
    }
    // Closes every connection of that path once its bytes are out.
    void drop(const std::string& path)
    {
        m_loop.change([&] {
            for (auto& c : m_conns)
                if (c.path == path) c.closing = true;
        });
    }

    // The request texts in arrival order.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_requests;
    }
    // The paths asked for, in order.
    std::vector<std::string> paths()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_paths;
    }
    size_t openConnections(const std::string& path)
    {
        std::lock_guard<std::mutex> l(m_lock);
        size_t n = 0;
        for (auto& c : m_conns) n += c.path == path && c.routed ? 1 : 0;
        return n;
    }
    template <typename Pred> bool waitFor(Pred p, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, timeout, [&] { return p(*this); });
    }
    // For waitFor predicates, which run under the lock.
    size_t requestCountLocked() const { return m_requests.size(); }
    size_t openLocked(const std::string& path) const
    {
        size_t n = 0;
        for (auto& c : m_conns) n += c.path == path && c.routed ? 1 : 0;
        return n;
    }

private:
    struct conn {
        int fd;
        std::string in;
        std::string path;
        bool routed = false;
        std::string out;
        bool closing = false;
    };

    void watch(std::vector<pollfd>& fds)
    {
        fds.push_back({m_listen, POLLIN, 0});
        for (auto& c : m_conns)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    void ready(const std::vector<pollfd>& fds)
    {
        std::vector<conn> keep;
        for (size_t i = 0; i < m_conns.size(); ++i) {
            conn& c = m_conns[i];
            const short ev = fds[2 + i].revents;
            bool alive = true;
            if (ev & (POLLIN | POLLHUP | POLLERR)) alive = readFrom(c);
            if (alive && !c.out.empty()) alive = writeTo(c);
            if (alive && c.closing && c.out.empty()) alive = false;
            if (alive) {
                keep.push_back(c);
            } else {
                ::close(c.fd);
            }
        }
        m_conns.swap(keep);
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) m_conns.push_back(conn{fd, "", "", false, "", false});
        }
    }
    bool readFrom(conn& c)
    {
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
        if (n < 0 || c.routed) return true;
        c.in.append(buf, static_cast<size_t>(n));
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        m_requests.push_back(c.in.substr(0, end + 4));
        const size_t sp = c.in.find(' ');
        c.path = c.in.substr(sp + 1, c.in.find(' ', sp + 1) - sp - 1);
        m_paths.push_back(c.path);
        c.routed = true;
        const auto it = m_routes.find(c.path);
        if (it == m_routes.end()) {
            c.out = "HTTP/1.0 404 Not Found\r\n\r\n";
            c.closing = true;
        } else {
            const auto fn = m_headerFns.find(c.path);
            c.out = (fn == m_headerFns.end() ? it->second.header : fn->second(m_requests.back())) + it->second.body;
            c.closing = it->second.closeAfter;
        }
        return writeTo(c);
    }
    static bool writeTo(conn& c)
    {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN;
        c.out.erase(0, static_cast<size_t>(n));
        return true;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_listen = -1;
    int m_port = 0;
    std::map<std::string, route> m_routes; // m_lock, as is everything below
    std::map<std::string, headerFn> m_headerFns;
    std::vector<conn> m_conns;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_paths;
    loopbackServerLoop m_loop{m_lock, m_changed};
};
