#pragma once
// Test support: the server side of the Pelorin framed protocol on loopback
// (port 0). It checks every frame it receives (sync byte, zero reserved
// byte, terminator, and the payload limit: 16377 until its own payload-size
// reply names a smaller one), records them per connection, and answers
// requests by a policy: a reply, silence, or a dropped connection. It can stop
// reading (every connection, or one that has taken some audio), send a frame
// of its own, and drop the current connection. It can also read slowly for a
// while from its first connection on, as a distant server does at first.

#include "core/tests/support/serverloop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class fakePlrnServer {
public:
    struct frame {
        uint16_t type = 0;
        std::string payload;
        std::chrono::system_clock::time_point at{}; // when it arrived whole
    };
    struct session {
        std::vector<frame> frames;
        std::string error; // the first malformed frame's fault; the connection was dropped
        bool closed = false;
        size_t payloadLimit = 16377; // as negotiated
    };
    struct answer {
        enum kind_t { reply, silent, drop };
        kind_t kind = reply;
        std::string payload;
        int type = -1; // -1: the request's type
    };
    // Called on the server thread under its lock, for every frame received.
    using policy_t = std::function<answer(const frame& request, size_t session)>;

    // The answers of a willing server: every negotiation request accepted,
    // file announcements acknowledged, nothing else answered.
    static answer willing(const frame& f)
    {
        switch (f.type) {
        case 0x1009: return {answer::reply, "ACK:serverkey"};
        case 0x1001: return {answer::reply, "ACK:2.1:Allowed"};
        case 0x1003: return {answer::reply, "ACK:240"};
        case 0x1008: return {answer::reply, "ACK:16377"};
        case 0x1040:
        case 0x1002:
        case 0x1100:
        case 0x1101:
        case 0x1102:
        case 0x1103:
        case 0x1006:
        case 0x1004:
        case 0x1050: return {answer::reply, "ACK"};
        default: return {answer::silent, ""};
        }
    }

    // port 0: any free one.
    explicit fakePlrnServer(int port = 0)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A small window (taken over by every accepted connection), so a
        // server that stops reading soon blocks its sender.
        const int small = 16384;
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_listener, 8) != 0)
            throw std::runtime_error("fakePlrnServer: cannot listen");
        socklen_t len = sizeof sa;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_policy = [](const frame& f, size_t) { return willing(f); };
        m_loop.start([this](std::vector<pollfd>& fds) { watch(fds); },
                     [this](const std::vector<pollfd>& fds) { ready(fds); });
    }
    ~fakePlrnServer()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_slowQuit = true;
        }
        m_slowWake.notify_all();
        if (m_slowTicks.joinable()) m_slowTicks.join();
        m_loop.stop();
        for (auto& [fd, c] : m_connections) ::close(fd);
        ::close(m_listener);
    }
    fakePlrnServer(const fakePlrnServer&) = delete;
    fakePlrnServer& operator=(const fakePlrnServer&) = delete;

    int port() const { return m_port; }
    void setPolicy(policy_t p)
    {
        change([&] { m_policy = std::move(p); });
    }
    // The connections stop (or start again) taking bytes.
    void setReading(bool on)
    {
        change([&] { m_reading = on; });
    }
    // The next connection to have received that many bytes of audio payload
    // stops taking bytes for good (it stays open); later ones read as before.
    void holdAfterAudio(size_t bytes)
    {
        change([&] { m_holdAfter = bytes; });
    }
    // From the first connection on, every connection takes at most
    // bytesPerSecond for `span`, then reads at once again. Before any connection.
    void readSlowlyFor(size_t bytesPerSecond, std::chrono::milliseconds span)
    {
        change([&] {
            m_slowRate = bytesPerSecond;
            m_slowSpan = span;
        });
        m_slowTicks = std::thread([this] { grantSlowReads(); });
    }
    // Sends a frame on the newest connection.
    void sendFrame(uint16_t type, const std::string& payload)
    {
        change([&] {
            if (!m_connections.empty()) sendFrameTo(m_connections.rbegin()->first, type, payload);
        });
    }
    void dropConnections()
    {
        change([&] {
            for (auto& [fd, c] : m_connections) closeSession(fd, c);
            m_connections.clear();
        });
    }

    std::vector<session> sessions() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sessions;
    }
    // Waits until pred() (called under the server's lock) holds; false after the timeout.
    bool waitFor(std::function<bool()> pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, timeout, pred);
    }
    // For waitFor predicates: the recordings without taking the lock again.
    const std::vector<session>& sessionsLocked() const { return m_sessions; }

private:
    struct connection {
        size_t session = 0;
        std::string in;
        size_t audio = 0; // payload bytes of audio frames
        bool held = false;
        size_t allowance = 0; // what a slow read may still take
    };

    static constexpr std::chrono::milliseconds slowTick{50};
    bool slowNow() const
    {
        return m_slowRate > 0 && (m_slowFrom == std::chrono::steady_clock::time_point{} ||
                                  std::chrono::steady_clock::now() < m_slowFrom + m_slowSpan);
    }
    // Each tick grants every connection its share, until the slow span ends.
    void grantSlowReads()
    {
        std::unique_lock<std::mutex> l(m_lock);
        for (auto next = std::chrono::steady_clock::now() + slowTick;; next += slowTick) {
            if (m_slowWake.wait_until(l, next, [&] { return m_slowQuit; })) return;
            const bool slow = slowNow();
            const size_t share = m_slowRate * slowTick.count() / 1000;
            for (auto& [fd, c] : m_connections) c.allowance = std::min(c.allowance + share, 2 * share);
            l.unlock();
            change([] {}); // the loop watches the connections again
            l.lock();
            if (!slow) {
                m_slowRate = 0;
                return;
            }
        }
    }

    template <typename F> void change(F f) { m_loop.change(f); }

    void watch(std::vector<pollfd>& fds)
    {
        fds.push_back({m_listener, POLLIN, 0});
        if (m_reading)
            for (auto& [fd, c] : m_connections)
                if (!c.held && (c.allowance > 0 || !slowNow())) fds.push_back({fd, POLLIN, 0});
    }
    void ready(const std::vector<pollfd>& fds)
    {
        if (fds[1].revents) accept();
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents) serve(fds[i].fd);
    }
    void accept()
    {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        m_connections[fd] = connection{m_sessions.size(), {}};
        if (m_slowRate > 0 && m_slowFrom == std::chrono::steady_clock::time_point{})
            m_slowFrom = std::chrono::steady_clock::now();
        m_sessions.emplace_back();
    }
    void closeSession(int fd, connection& c)
    {
        ::close(fd);
        m_sessions[c.session].closed = true;
    }
    void drop(int fd)
    {
        closeSession(fd, m_connections[fd]);
        m_connections.erase(fd);
    }
    static void sendFrameTo(int fd, uint16_t type, const std::string& payload)
    {
        std::string f{char(0x5A),
                      char(0),
                      char(type >> 8),
                      char(type & 0xFF),
                      char(payload.size() >> 8),
                      char(payload.size() & 0xFF)};
        f += payload;
        f.push_back('\0');
        (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    }

    void serve(int fd)
    {
        char buf[65536];
        connection& c = m_connections[fd];
        const bool slow = slowNow();
        const ssize_t got = ::recv(fd, buf, slow ? std::min(sizeof buf, c.allowance) : sizeof buf, 0);
        if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) drop(fd);
            return;
        }
        if (slow) c.allowance -= static_cast<size_t>(got);
        c.in.append(buf, static_cast<size_t>(got));
        while (c.in.size() >= 6) {
            const auto b = [&](size_t i) { return static_cast<unsigned char>(c.in[i]); };
            const size_t length = (size_t(b(4)) << 8) | b(5);
            session& s = m_sessions[c.session];
            const char* fault = b(0) != 0x5A              ? "no sync byte"
                                : b(1) != 0               ? "reserved byte not zero"
                                : length > s.payloadLimit ? "payload larger than negotiated"
                                                          : nullptr;
            if (!fault && c.in.size() < length + 7) return;
            if (!fault && b(length + 6) != 0) fault = "not null terminated";
            if (fault) {
                s.error = fault;
                return drop(fd);
            }
            const frame f{static_cast<uint16_t>((b(2) << 8) | b(3)), c.in.substr(6, length),
                          std::chrono::system_clock::now()};
            c.in.erase(0, length + 7);
            s.frames.push_back(f);
            if (f.type == 0x7000 || f.type == 0x8003) c.audio += f.payload.size();
            if (m_holdAfter && c.audio >= m_holdAfter) {
                m_holdAfter = 0;
                c.held = true;
            }
            const answer a = m_policy(f, c.session);
            if (a.kind == answer::drop) return drop(fd);
            if (a.kind != answer::reply) continue;
            sendFrameTo(fd, a.type < 0 ? f.type : static_cast<uint16_t>(a.type), a.payload);
            if (f.type == 0x1008 && a.type < 0 && a.payload.starts_with("ACK:")) {
                const long agreed = std::strtol(a.payload.c_str() + 4, nullptr, 10);
                if (agreed > 0 && agreed < 16377) s.payloadLimit = static_cast<size_t>(agreed);
            }
        }
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    // Guarded by m_lock:
    policy_t m_policy;
    bool m_reading = true;
    size_t m_holdAfter = 0;
    size_t m_slowRate = 0; // bytes a second; 0: reads at once
    std::chrono::milliseconds m_slowSpan{0};
    std::chrono::steady_clock::time_point m_slowFrom{}; // the first connection
    bool m_slowQuit = false;
    std::condition_variable m_slowWake;
    std::vector<session> m_sessions;
    std::map<int, connection> m_connections;
    // Fixed after construction:
    int m_listener = -1;
    int m_port = 0;
    loopbackServerLoop m_loop{m_lock, m_changed};
    std::thread m_slowTicks;
};
