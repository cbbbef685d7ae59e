// The admin server under a flood of requests whose bodies never arrive, from
// hundreds of loopback addresses: the operator's requests are still answered,
// promptly, and almost never closed unanswered.
#include "admin/tests/support/apiclient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string password = "a-password-of-our-own";

// One flood thread: keeps `held` connections going, each from the next of the
// flood's addresses, each sends the head of a POST whose body never comes and
// is replaced the moment the server ends it. An ended one is not closed at
// once (the server waits for that before it lets a refused one go): the
// thread keeps as many ended ones open, the oldest closed first.
class floodThread {
public:
    floodThread(int port, const std::vector<std::string>& froms, size_t firstFrom, size_t held,
                const std::string& contentLength, int stopFd)
        : m_port(port), m_froms(froms), m_nextFrom(firstFrom), m_stopFd(stopFd),
          m_head("POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + contentLength + "\r\n\r\n"),
          m_sockets(held)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~floodThread() { m_thread.join(); }
    long connections() const { return m_connections; }

private:
    void open(socketOps::uniqueSocket& s)
    {
        s = socketOps::uniqueSocket();
        const std::string& from = m_froms[m_nextFrom++ % m_froms.size()];
        try {
            socketOps::uniqueSocket fresh(socketOps::createTCPSocketTHROW());
            socketOps::bindTHROW(fresh.get(), 0, from);
            socketOps::connectTHROW(fresh.get(), "127.0.0.1", m_port);
            if (::send(fresh.get(), m_head.data(), m_head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m_head.size()))
                return;
            s = std::move(fresh);
            ++m_connections;
        } catch (const std::runtime_error&) {
            // Refused or reset at once: the next round tries again.
        }
    }

    void run()
    {
        std::vector<pollfd> fds;
        for (;;) {
            bool missing = false;
            for (auto& s : m_sockets) {
                if (!s.valid()) open(s);
                missing = missing || !s.valid();
            }
            fds.assign(1, pollfd{m_stopFd, POLLIN, 0});
            for (auto& s : m_sockets) fds.push_back(pollfd{s.valid() ? s.get() : -1, POLLIN, 0});
            // A connect that failed is tried again after a pause; else the server's moves wake us.
            if (::poll(fds.data(), fds.size(), missing ? 20 : -1) < 0) continue;
            if (fds[0].revents != 0) return;
            for (size_t i = 0; i < m_sockets.size(); ++i) {
                if (fds[i + 1].revents == 0) continue;
                // A refusal, a reset or the close: this one is done, a new one takes its place.
                char buf[512];
                while (::recv(m_sockets[i].get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                }
                m_ended.push_back(std::move(m_sockets[i]));
                if (m_ended.size() > m_sockets.size()) m_ended.pop_front();
            }
        }
    }

    const int m_port;
    const std::vector<std::string>& m_froms;
    size_t m_nextFrom;
    const int m_stopFd;
    const std::string m_head;
    std::vector<socketOps::uniqueSocket> m_sockets;
    std::deque<socketOps::uniqueSocket> m_ended;
    std::atomic<long> m_connections{0};
    std::thread m_thread;
};

// Half the threads declare a body over the size bound (refused with 413), half
// one within it (read, and waited for until the request's time-out).
class bodyFlood {
public:
    bodyFlood(int port, int threads, size_t held, size_t addresses)
    {
        if (::pipe(m_stop) != 0) throw std::runtime_error("bodyFlood: pipe");
        for (size_t i = 0; i < addresses; ++i)
            m_froms.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
        for (int t = 0; t < threads; ++t)
            m_threads.push_back(std::make_unique<floodThread>(port, m_froms, static_cast<size_t>(t) * 53, held,
                                                              t % 2 == 0 ? "100000000" : "1000000", m_stop[0]));
    }
    ~bodyFlood()
    {
        [[maybe_unused]] const ssize_t n = ::write(m_stop[1], "x", 1);
        m_threads.clear();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    long connections() const
    {
        long n = 0;
        for (const auto& t : m_threads) n += t->connections();
        return n;
    }

private:
    int m_stop[2] = {-1, -1};
    std::vector<std::string> m_froms;
    std::vector<std::unique_ptr<floodThread>> m_threads;
};

enum class outcome { served, late, unanswered };

// One authenticated API request on a new connection, as the operator's tool sends it.
outcome operatorRequest(int port, int& statusSeen)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string body = "op=test&seq=1";
    const std::string request = "POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Basic " + apiClient::basic("admin", password) +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    try {
        testPeer peer(port);
        peer.send(request);
        const apiHttpReply r = parseHttpReply(peer.readResponse(3000));
        statusSeen = r.status;
        if (r.status == 0) return outcome::unanswered;
        return r.status == 200 && msSince(start) <= 1000 ? outcome::served : outcome::late;
    } catch (const std::runtime_error&) {
        statusSeen = 0;
        return outcome::unanswered;
    }
}

class floodTest : public ::testing::Test {
protected:
    configOverride settings{{"adminuser", "admin"}, {"adminpassword", password}};
};

TEST_F(floodTest, operatorIsServedWhileBodiesThatNeverArriveFloodThePort)
{
    apiTestServer srv;
    int status = 0;
    ASSERT_EQ(operatorRequest(srv.port, status), outcome::served) << status;

    bodyFlood flood(srv.port, 8, 64, 400);
    // The slots are full and being fought over before the operator asks.
    ASSERT_TRUE(eventually([&] { return flood.connections() > 1000; }, 20000)) << flood.connections();
    const long floodBefore = flood.connections();
    int served = 0, late = 0, unanswered = 0, total = 0;
    const auto start = std::chrono::steady_clock::now();
    // At least 100 requests and 3 s of flood; a server that hangs ends it at 20 s.
    while (total < 400 && msSince(start) < 20000 && (total < 100 || msSince(start) < 3000)) {
        switch (operatorRequest(srv.port, status)) {
        case outcome::served: ++served; break;
        case outcome::late: ++late; break;
        case outcome::unanswered: ++unanswered; break;
        }
        ++total;
    }
    const long floodDuring = flood.connections() - floodBefore;
    // The flood went on all the while: every operator request met it.
    EXPECT_GT(floodDuring, 4 * total);
    EXPECT_GE(served * 100, total * 95) << served << " of " << total << " served within 1 s, " << late << " late, "
                                        << unanswered << " unanswered; flood connections " << floodDuring;
    EXPECT_LE(unanswered * 50, total) << unanswered << " of " << total << " closed unanswered";
}

} // namespace
