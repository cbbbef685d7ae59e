#pragma once
// Test support: the two ends the HTTP tests talk to over loopback. testPeer is
// a blocking client that writes raw request bytes and reads replies as the
// byte format gives them; testServer runs a real runner with one listener on
// a port the kernel picks; queueAnswerer plays the main loop; serverSideQueues
// reads what the server's sockets hold in the kernel.

#include "admin/httpserver/runner.h"
#include "core/socketops.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

class testPeer {
public:
    // from: the local address, so that tests can be several peers
    // (127.0.0.2, 127.0.0.3 ... are all this host). receiveBuffer: a fixed
    // receive buffer of about that many bytes (0: the kernel's, which grows
    // as the peer reads), so that a slow reader stays slow for the server.
    explicit testPeer(int port, const std::string& address = "127.0.0.1", const std::string& from = "",
                      int receiveBuffer = 0)
    {
        m_fd.reset(socketOps::createTCPSocketTHROW());
        if (receiveBuffer > 0) ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (!from.empty()) socketOps::bindTHROW(m_fd.get(), 0, from);
        socketOps::connectTHROW(m_fd.get(), address, port);
    }
    int fd() const { return m_fd.get(); }

    void send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("testPeer: send failed");
            done += static_cast<size_t>(n);
        }
    }
    void shutdownWrite() { ::shutdown(m_fd.get(), SHUT_WR); }

    // One whole reply: head up to the empty line, then Content-Length bytes.
    // Empty when the server closed (or nothing came within timeoutMs) first.
    std::string readResponse(int timeoutMs = 5000)
    {
        size_t headEnd;
        while ((headEnd = m_pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill(timeoutMs)) return {};
        headEnd += 4;
        const size_t lengthAt = m_pending.find("Content-Length:");
        const size_t length =
            lengthAt < headEnd ? std::strtoul(m_pending.c_str() + lengthAt + 15, nullptr, 10) : 0;
        while (m_pending.size() < headEnd + length)
            if (!fill(timeoutMs)) return {};
        std::string reply = m_pending.substr(0, headEnd + length);
        m_pending.erase(0, headEnd + length);
        return reply;
    }

    // True when the server closes (or resets) within timeoutMs and sends
    // nothing more before that.
    bool closedWithoutReply(int timeoutMs = 5000)
    {
        const size_t before = m_pending.size();
        while (fill(timeoutMs)) {
        }
        return m_closed && m_pending.size() == before;
    }
    bool closed() const { return m_closed; }
    const std::string& pending() const { return m_pending; }

private:
    // False once closed or when nothing came within timeoutMs.
    bool fill(int timeoutMs)
    {
        if (m_closed) return false;
        pollfd p{m_fd.get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(m_fd.get(), buf, sizeof(buf), 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_pending.append(buf, static_cast<size_t>(n));
        return true;
    }

    socketOps::uniqueSocket m_fd;
    std::string m_pending;
    bool m_closed = false;
};

// The server's side of its established connections on a port, from the
// kernel's table: what each holds unsent or unacknowledged (tx_queue) and
// unread (rx_queue).
struct serverQueues {
    size_t connections = 0;
    size_t stuck = 0; // holding reply bytes that the peer has not taken
    size_t largestTx = 0;
    size_t largestRx = 0;
    size_t totalTx = 0;
    size_t totalRx = 0;
};

inline serverQueues serverSideQueues(int port)
{
    serverQueues q;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const size_t colon = local.find(':'), split = queues.find(':');
        if (colon == std::string::npos || split == std::string::npos || state != "01") continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != static_cast<unsigned long>(port)) continue;
        const size_t tx = std::stoul(queues.substr(0, split), nullptr, 16);
        const size_t rx = std::stoul(queues.substr(split + 1), nullptr, 16);
        ++q.connections;
        if (tx > 0) ++q.stuck;
        q.largestTx = std::max(q.largestTx, tx);
        q.largestRx = std::max(q.largestRx, rx);
        q.totalTx += tx;
        q.totalRx += rx;
    }
    return q;
}

inline httpServer_Limits shortLimits()
{
    httpServer_Limits l;
    l.m_idleTimeoutMs = 5000;
    l.m_requestTimeoutMs = 5000;
    return l;
}

// A runner with one listener on 127.0.0.1 and a port the kernel picks.
class testServer {
public:
    explicit testServer(const httpServer_Limits& limits = shortLimits(), int shutdownUs = 2000000)
        : runner(config(limits, shutdownUs)), listener(runner.createListener(0, "127.0.0.1", {}, {}))
    {
        socketOps::endpoint bound;
        (*listener).getBoundEndpoint(bound);
        port = bound.port;
    }
    httpServer_SocketListener& l() { return *listener; }

    httpServer_Runner runner;
    httpServer_Runner::listenerPtr listener;
    int port = 0;

private:
    static httpServer_Runner::threadConfig config(const httpServer_Limits& limits, int shutdownUs)
    {
        httpServer_Runner::threadConfig c;
        c.m_limits = limits;
        c.m_shutdownTimeout = shutdownUs;
        return c;
    }
};

// Plays the main loop: waits on the listener's queue event and hands every
// queued request to the handler on its own thread.
class queueAnswerer {
public:
    using handler_t = std::function<void(refPtr<httpServer_RequestEntry>)>;

    queueAnswerer(httpServer_SocketListener& listener, handler_t handler)
        : m_listener(listener), m_handler(std::move(handler)), m_thread([this] { run(); })
    {
    }
    ~queueAnswerer()
    {
        m_stop = true;
        m_listener.getRequestQueueEvent().set();
        m_thread.join();
    }
    int served() const { return m_served; }

private:
    void run()
    {
        while (!m_stop) {
            m_listener.getRequestQueueEvent().wait();
            while (auto r = m_listener.getRequestQueueEntry()) {
                ++m_served;
                try {
                    m_handler(r);
                } catch (...) {
                    // A failed handler answers nothing; the server must cope.
                }
            }
        }
    }

    httpServer_SocketListener& m_listener;
    handler_t m_handler;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_served{0};
    std::thread m_thread;
};

// Waits (checking every few milliseconds) until done() holds or timeoutMs
// has passed; whether it holds.
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline long msSince(std::chrono::steady_clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// The text of what f throws, or "(none)".
inline std::string failureOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(none)";
}

// The reply that simpleResponse and literal actions produce.
inline std::string okReply(const std::string& contentType, const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}
