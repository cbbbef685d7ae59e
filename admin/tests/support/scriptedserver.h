#pragma once
// Test support: a tiny HTTP server written from the byte format, for the
// client tests. It accepts one connection at a time, reads each request head
// (and its Content-Length body), records it and writes the next scripted reply.

#include "admin/httpserver/pollwait.h"
#include "core/socketops.h"
#include "core/sync.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class scriptedServer {
public:
    struct step {
        std::string reply;
        bool closeAfter = false; // close the connection once the reply is out
        bool silent = false;     // never answer this request
    };

    explicit scriptedServer(std::vector<step> steps) : m_steps(std::move(steps)), m_stop("scriptedServer pipe")
    {
        m_listen.reset(socketOps::createTCPSocketTHROW());
        socketOps::bindTHROW(m_listen.get(), 0, "127.0.0.1");
        socketOps::listenTHROW(m_listen.get(), 8);
        socketOps::endpoint e;
        socketOps::getSockNameTHROW(m_listen.get(), e);
        port = e.port;
        m_thread = std::thread([this] { run(); });
    }
    ~scriptedServer()
    {
        m_done = true;
        m_stop.wake();
        m_thread.join();
    }

    std::vector<std::string> requests()
    {
        stackLock sl(m_lock);
        return m_requests;
    }
    int connections() const { return m_connections; }

    int port = 0;

private:
    void run()
    {
        socketOps::uniqueSocket conn;
        std::string in;
        while (!m_done) {
            pollfd p[3] = {{m_stop.readFd(), POLLIN, 0}, {m_listen.get(), POLLIN, 0}, {conn.get(), POLLIN, 0}};
            ::poll(p, conn.valid() ? 3 : 2, -1);
            if (p[1].revents & POLLIN) {
                conn.reset(::accept(m_listen.get(), nullptr, nullptr));
                in.clear();
                ++m_connections;
            } else if (conn.valid() && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[65536];
                const ssize_t n = ::recv(conn.get(), buf, sizeof(buf), 0);
                if (n <= 0) conn.reset();
                else in.append(buf, static_cast<size_t>(n));
                while (conn.valid() && answerOne(conn, in)) {
                }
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
        {
            stackLock sl(m_lock);
            m_requests.push_back(in.substr(0, head + 4 + length));
        }
        in.erase(0, head + 4 + length);
        const step s = m_next < m_steps.size() ? m_steps[m_next++] : step{"", true, false};
        if (s.silent) return true;
        ::send(conn.get(), s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
        if (s.closeAfter) conn.reset();
        return true;
    }

    std::vector<step> m_steps;
    size_t m_next = 0;
    wakePipe m_stop;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_connections{0};
    socketOps::uniqueSocket m_listen;
    OVN_namespace::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};
