#pragma once
// Test support: a tiny HTTP server written from the byte format, for the
// client tests. It accepts one connection at a time, reads each request head
// (and its Content-Length body), records it and writes the next scripted reply.

#include "core/socketops.h"
#include "core/tests/support/serverloop.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

class scriptedServer {
public:
    struct step {
        std::string reply;
        bool closeAfter = false; // close the connection once the reply is out
        bool silent = false;     // never answer this request
    };

    explicit scriptedServer(std::vector<step> steps) : m_steps(std::move(steps))
    {
        m_listen.reset(socketOps::createTCPSocketTHROW());
        socketOps::bindTHROW(m_listen.get(), 0, "127.0.0.1");
        socketOps::listenTHROW(m_listen.get(), 8);
        socketOps::endpoint e;
        socketOps::getSockNameTHROW(m_listen.get(), e);
        port = e.port;
        m_loop.start([this](std::vector<pollfd>& fds) { watch(fds); },
                     [this](const std::vector<pollfd>& fds) { ready(fds); });
    }
    ~scriptedServer() { m_loop.stop(); }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_requests;
    }
    int connections() const { return m_connections; }

    int port = 0;

private:
    void watch(std::vector<pollfd>& fds)
    {
        fds.push_back({m_listen.get(), POLLIN, 0});
        if (m_conn.valid()) fds.push_back({m_conn.get(), POLLIN, 0});
    }
    void ready(const std::vector<pollfd>& p)
    {
        if (p[1].revents & POLLIN) {
            m_conn.reset(::accept(m_listen.get(), nullptr, nullptr));
            m_in.clear();
            ++m_connections;
        } else if (p.size() > 2 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[65536];
            const ssize_t n = ::recv(m_conn.get(), buf, sizeof(buf), 0);
            if (n <= 0) m_conn.reset();
            else m_in.append(buf, static_cast<size_t>(n));
            while (m_conn.valid() && answerOne(m_conn, m_in)) {
            }
        }
    }

    // One complete buffered request answered; false when none is complete.
    bool answerOne(socketOps::uniqueSocket& conn, std::string& in)
    {
        const size_t head = in.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        const size_t lengthAt = in.find("Content-Length:");
        const size_t length = lengthAt < head ? std::strtoul(in.c_str() + lengthAt + 15, nullptr, 10) : 0;
        if (in.size() < head + 4 + length) return false;
        m_requests.push_back(in.substr(0, head + 4 + length));
        in.erase(0, head + 4 + length);
        const step s = m_next < m_steps.size() ? m_steps[m_next++] : step{"", true, false};
        if (s.silent) return true;
        ::send(conn.get(), s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
        if (s.closeAfter) conn.reset();
        return true;
    }

    std::vector<step> m_steps;
    std::atomic<int> m_connections{0};
    socketOps::uniqueSocket m_listen;
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock, on the server thread:
    size_t m_next = 0;
    socketOps::uniqueSocket m_conn;
    std::string m_in;
    std::vector<std::string> m_requests;
    loopbackServerLoop m_loop{m_lock, m_changed};
};
