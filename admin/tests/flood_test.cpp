// The admin server under floods from many loopback addresses, of requests
// whose bodies never arrive and of pipelined requests whose replies are never
// read: the operator's requests are still answered, promptly, and almost never
// closed unanswered.
#include "admin/tests/support/apiclient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string password = "a-password-of-our-own";

// What each connection of a flood sends: text, count times over, as fast as
// the server takes it.
struct floodLoad {
    std::string text;
    size_t count = 1;
};

// One flood thread: keeps `held` connections going, each from the next of the
// flood's addresses, each sends its load and reads nothing; one is replaced
// the moment the server ends it. An ended one is not closed at once (the
// server waits for that before it lets a refused one go): the thread keeps as
// many ended ones open, the oldest closed first.
class floodThread {
public:
    floodThread(int port, const std::vector<std::string>& froms, size_t firstFrom, size_t held, const floodLoad& load,
                int stopFd)
        : m_port(port), m_froms(froms), m_nextFrom(firstFrom), m_stopFd(stopFd),
          m_total(load.text.size() * load.count), m_sockets(held)
    {
        // Whole texts, so that the stream goes on where a block ends.
        const size_t perBlock = std::clamp<size_t>((64 << 10) / load.text.size(), 1, load.count);
        for (size_t i = 0; i < perBlock; ++i) m_block += load.text;
        m_thread = std::thread([this] { run(); });
    }
    ~floodThread() { m_thread.join(); }
    long connections() const { return m_connections; }

private:
    struct floodSocket {
        socketOps::uniqueSocket s;
        size_t sent = 0;
    };

    void open(floodSocket& f)
    {
        f = floodSocket();
        const std::string& from = m_froms[m_nextFrom++ % m_froms.size()];
        try {
            socketOps::uniqueSocket fresh(socketOps::createTCPSocketTHROW());
            // What the flood holds unsent stays small: the server's hold is measured.
            const int queue = 64 << 10;
            ::setsockopt(fresh.get(), SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
            socketOps::bindTHROW(fresh.get(), 0, from);
            socketOps::connectTHROW(fresh.get(), "127.0.0.1", m_port);
            socketOps::setNonblockTHROW(fresh.get(), true);
            f.s = std::move(fresh);
            if (!pump(f)) {
                f = floodSocket();
                return;
            }
            ++m_connections;
        } catch (const std::runtime_error&) {
            // Refused or reset at once: the next round tries again.
        }
    }

    // Sends what the socket takes; false when the server has ended it.
    bool pump(floodSocket& f)
    {
        while (f.sent < m_total) {
            const size_t at = f.sent % m_block.size();
            const size_t length = std::min(m_block.size() - at, m_total - f.sent);
            const ssize_t n = ::send(f.s.get(), m_block.data() + at, length, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            f.sent += static_cast<size_t>(n);
        }
        return true;
    }

    void run()
    {
        std::vector<pollfd> fds;
        for (;;) {
            bool missing = false;
            for (auto& f : m_sockets) {
                if (!f.s.valid()) open(f);
                missing = missing || !f.s.valid();
            }
            fds.assign(1, pollfd{m_stopFd, POLLIN, 0});
            for (auto& f : m_sockets) {
                const short more = f.sent < m_total ? POLLOUT : 0;
                fds.push_back(pollfd{f.s.valid() ? f.s.get() : -1, static_cast<short>(POLLRDHUP | more), 0});
            }
            // A connect that failed is tried again after a pause; else the server's moves wake us.
            if (::poll(fds.data(), fds.size(), missing ? 20 : -1) < 0) continue;
            if (fds[0].revents != 0) return;
            for (size_t i = 0; i < m_sockets.size(); ++i) {
                const short got = fds[i + 1].revents;
                if (got == 0) continue;
                if ((got & (POLLRDHUP | POLLHUP | POLLERR)) == 0 && pump(m_sockets[i])) continue;
                // A refusal, a reset or the close: this one is done, a new one takes its place.
                char buf[512];
                while (::recv(m_sockets[i].s.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                }
                m_ended.push_back(std::move(m_sockets[i].s));
                if (m_ended.size() > m_sockets.size()) m_ended.pop_front();
            }
        }
    }

    const int m_port;
    const std::vector<std::string>& m_froms;
    size_t m_nextFrom;
    const int m_stopFd;
    const size_t m_total;
    std::string m_block;
    std::vector<floodSocket> m_sockets;
    std::deque<socketOps::uniqueSocket> m_ended;
    std::atomic<long> m_connections{0};
    std::thread m_thread;
};

// `threads` flood threads of `held` connections each, from `addresses`
// loopback addresses; each thread's load is loadOf(its number).
class flood {
public:
    flood(int port, int threads, size_t held, size_t addresses, const std::function<floodLoad(int)>& loadOf)
    {
        if (::pipe(m_stop) != 0) throw std::runtime_error("flood: pipe");
        for (size_t i = 0; i < addresses; ++i)
            m_froms.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
        for (int t = 0; t < threads; ++t)
            m_threads.push_back(
                std::make_unique<floodThread>(port, m_froms, static_cast<size_t>(t) * 53, held, loadOf(t), m_stop[0]));
    }
    ~flood()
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

struct operatorTally {
    int served = 0, late = 0, unanswered = 0, total = 0;
    long ms = 0;
};

// The operator's requests one after the other while a flood lasts: at least
// 100 and 3 s of them; a server that hangs ends it at 20 s. between() runs
// after each.
operatorTally operatorRequests(int port, const std::function<void()>& between = [] {})
{
    operatorTally t;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    while (t.total < 400 && msSince(start) < 20000 && (t.total < 100 || msSince(start) < 3000)) {
        switch (operatorRequest(port, status)) {
        case outcome::served: ++t.served; break;
        case outcome::late: ++t.late; break;
        case outcome::unanswered: ++t.unanswered; break;
        }
        ++t.total;
        between();
    }
    t.ms = msSince(start);
    return t;
}

// At least 95 % answered 200 within 1 s, at most 1 in 50 closed unanswered.
void expectServed(const operatorTally& t, const std::string& context)
{
    EXPECT_GE(t.served * 100, t.total * 95) << t.served << " of " << t.total << " served within 1 s, " << t.late
                                            << " late, " << t.unanswered << " unanswered; " << context;
    EXPECT_LE(t.unanswered * 50, t.total) << t.unanswered << " of " << t.total << " closed unanswered; " << context;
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

    // Half the threads declare a body over the size bound (refused with 413),
    // half one within it (read, and waited for until the request's time-out).
    const auto bodyHead = [&](int thread) {
        return floodLoad{"POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port) +
                         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         (thread % 2 == 0 ? "100000000" : "1000000") + "\r\n\r\n"};
    };
    flood bodies(srv.port, 8, 64, 400, bodyHead);
    // The slots are full and being fought over before the operator asks.
    ASSERT_TRUE(eventually([&] { return bodies.connections() > 1000; }, 20000)) << bodies.connections();
    const long floodBefore = bodies.connections();
    const operatorTally t = operatorRequests(srv.port);
    const long floodDuring = bodies.connections() - floodBefore;
    // The flood went on all the while: every operator request met it.
    EXPECT_GT(floodDuring, 4 * t.total);
    expectServed(t, "flood connections " + std::to_string(floodDuring));
}

TEST_F(floodTest, operatorIsServedWhilePipelinedRequestsWhoseRepliesAreNeverReadFillThePort)
{
    apiTestServer srv;
    int status = 0;
    ASSERT_EQ(operatorRequest(srv.port, status), outcome::served) << status;

    // 256 connections, as many as the port takes, from 16 addresses (16 each,
    // within the bound per address), each with 40,000 requests for a page that
    // is not there (their replies would take 6 MB), none reading a reply.
    const std::string nope = "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    flood unread(srv.port, 8, 32, 16, [&](int) { return floodLoad{nope, 40000}; });
    serverQueues q;
    size_t largestTx = 0, largestRx = 0;
    const auto sample = [&] {
        const serverQueues before = q;
        q = serverSideQueues(srv.port);
        largestTx = std::max(largestTx, q.largestTx);
        largestRx = std::max(largestRx, q.largestRx);
        return q.totalTx == before.totalTx && q.totalRx == before.totalRx;
    };
    // Before the operator asks, every slot holds replies its peer does not
    // take, and the server neither reads nor sends any more of the flood. (A
    // server that queues replies while it has memory for them takes a while
    // to get there.)
    ASSERT_TRUE(eventually([&] { return sample() && q.stuck >= 250; }, 60000))
        << q.stuck << " of " << q.connections << " hold replies";
    // And a few more, so that every slot is fought over.
    flood more(srv.port, 1, 8, 16, [&](int) { return floodLoad{nope, 40000}; });
    int requests = 0;
    // The kernel's table is slow to read: a sample every tenth request.
    const operatorTally t = operatorRequests(srv.port, [&] {
        if (++requests % 10 == 0) sample();
    });
    sample();
    expectServed(t, std::to_string(q.stuck) + " of " + std::to_string(q.connections) + " connections held replies");
    // What one connection that reads nothing makes the server hold in the kernel.
    EXPECT_LT(largestTx, 256u << 10) << "largest send queue";
    std::cout << "largest send queue " << largestTx << ", largest receive queue " << largestRx << ", flood connections "
              << unread.connections() + more.connections() << ", " << t.total << " requests in " << t.ms << " ms\n";
}

} // namespace
