// What one peer cannot make the server do: malformed and oversized requests
// close without a reply, idle and slow peers time out, the connection slots
// are bounded without locking anyone out, running out of descriptors backs off, and every queued request is
// answered once, also when its handler fails or the server stops.
#include "admin/httpserver/runner.h"
#include "admin/tests/support/httppeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The bound on the body is inclusive: closeWithoutReply ends with a body of exactly 1024 bytes,
// which must still be served.
httpServer_Limits smallLimits()
{
    httpServer_Limits l = shortLimits();
    l.m_maxBodySize = 1024;
    return l;
}

struct badCase {
    const char* name;
    std::string bytes;
    bool halfClose; // the fault shows only once the peer stops sending
};

// Each case gets a connection of its own, so a close can only come from that case's bytes. The two
// well-formed requests at the end show that the server still serves after all these faults, and
// that the bounds are not one too tight.
TEST(malformedRequests, closeWithoutReply)
{
    testServer srv(smallLimits());
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    // Only the request line: each case adds its own headers and the blank line that ends the head.
    const std::string head = "POST / HTTP/1.1\r\n";
    const std::vector<badCase> cases = {
        {"one blank only", "GET /\r\n\r\n", false},
        {"no blank at all", "GET\r\n\r\n", false},
        {"empty target", "GET  HTTP/1.1\r\n\r\n", false},
        {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", false},
        {"no protocol specifier", "GET host/api HTTP/1.1\r\n\r\n", false},
        {"no host", "GET http:// HTTP/1.1\r\n\r\n", false},
        {"no path", "GET http://host:80 HTTP/1.1\r\n\r\n", false},
        {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", false},
        {"trailer without colon", head + "Transfer-Encoding: chunked\r\n\r\n0\r\nbad\r\n\r\n", false},
        {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\n", false},
        {"coding list", head + "Transfer-Encoding: chunked, gzip\r\n\r\n", false},
        {"negative length", head + "Content-Length: -1\r\n\r\n", false},
        {"length with junk", head + "Content-Length: 12abc\r\n\r\n", false},
        {"empty length", head + "Content-Length:\r\n\r\n", false},
        {"chunk size without digits", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", false},
        {"negative chunk size", head + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", false},
        {"chunk size with 0x", head + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", false},
        {"lines ended by LF alone", "GET / HTTP/1.1\n\n", true},
        {"peer closes inside the head", "GET / HTTP/1.1\r\nHost: x", true},
        {"peer closes inside the body", head + "Content-Length: 10\r\n\r\n0123", true},
        {"peer closes inside a chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true},
    };
    for (const auto& c : cases) {
        testPeer peer(srv.port);
        peer.send(c.bytes);
        if (c.halfClose) peer.shutdownWrite();
        EXPECT_TRUE(peer.closedWithoutReply(3000)) << c.name;
    }
    // The largest requests the limits allow still pass.
    std::string most = "GET / HTTP/1.1\r\n";
    // H0 to H98 are 99 header lines; with the X line below the request has 100.
    for (int i = 0; i < 99; ++i) most += "H" + std::to_string(i) + ": v\r\n";
    // The name, colon and blank take 3 bytes, so with 8189 of value the line is 8192 bytes long
    // before its CRLF.
    most += "X: " + std::string(8189, 'a') + "\r\n\r\n";
    testPeer full(srv.port);
    full.send(most);
    EXPECT_EQ(full.readResponse(), okReply("text/plain", "ok"));
    testPeer body(srv.port);
    body.send(head + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'b'));
    EXPECT_EQ(body.readResponse(), okReply("text/plain", "ok"));
}

// ---- time-outs and the connection count ----

httpServer_Limits quickLimits()
{
    httpServer_Limits l;
    // The idle time-out is shorter than the request time-out, so a test can tell them apart: a
    // peer that sends something every 50 ms never meets the 200 ms one, but still meets the 300 ms
    // one.
    l.m_idleTimeoutMs = 200;
    l.m_requestTimeoutMs = 300;
    l.m_sendTimeoutMs = 300;
    l.m_answerTimeoutMs = 300;
    return l;
}

TEST(slowPeers, idleConnectionIsClosed)
{
    testServer srv(quickLimits());
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    const auto start = clock_type::now();
    testPeer silent(srv.port);
    EXPECT_TRUE(silent.closedWithoutReply(3000));
    // A server that closed at once would pass the check above too. The lower bound shows that it
    // did wait, with 50 ms of slack below the idle time-out of 200 ms.
    EXPECT_GE(msSince(start), 150);
    // The same after a reply on a kept connection.
    testPeer kept(srv.port);
    kept.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(kept.readResponse(), okReply("text/plain", "ok"));
    EXPECT_TRUE(kept.closedWithoutReply(3000));
}

// The header line X is never ended, so the head stays incomplete however many bytes arrive. Only a
// limit on the whole request can end it: a time-out restarted by each byte would let the loop run
// its full 60 rounds, about 3 s, past the 2 s allowed below.
TEST(slowPeers, tricklingRequestIsCutOff)
{
    testServer srv(quickLimits());
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    testPeer slow(srv.port);
    const auto start = clock_type::now();
    slow.send("GET / HTTP/1.1\r\nX: ");
    bool closed = false;
    // A byte every 50 ms keeps the idle time short but never ends the request.
    for (int i = 0; i < 60 && !closed; ++i) {
        try {
            // Sending to a connection the server has already closed may throw. The loop then ends
            // with closed still false, and the last check looks for the close once more.
            slow.send("a");
        } catch (const std::runtime_error&) {
            break;
        }
        // Also the pause between two bytes: it waits up to 50 ms for the close.
        closed = slow.closedWithoutReply(50);
    }
    EXPECT_LT(msSince(start), 2000);
    EXPECT_TRUE(closed || slow.closedWithoutReply(1000));
}

TEST(slowPeers, peerThatDoesNotReadItsReplyIsDropped)
{
    testServer srv(quickLimits());
    // 16 MiB, meant to be more than the kernel's socket buffers take, so that the server still has
    // part of the reply to send when the peer stops reading.
    const std::string body(16 << 20, 'x');
    srv.l().addLiteralUrl("/big", "text/plain", body);
    testPeer lazy(srv.port);
    lazy.send("GET /big HTTP/1.1\r\n\r\n");
    // Well past the send time-out of 300 ms, and nothing is read meanwhile: reading would make
    // room and count as progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const auto start = clock_type::now();
    while (!lazy.closedWithoutReply(200) && msSince(start) < 5000) {
    }
    EXPECT_TRUE(lazy.closed());
    // The close alone could also follow a complete reply. Fewer bytes than the body show that the
    // reply was cut off.
    EXPECT_LT(lazy.pending().size(), body.size());
}

// ---- connection slots: a bound never locks the operator out ----

const std::string getRoot = "GET / HTTP/1.1\r\n\r\n";

// Holds queued requests unanswered, as a busy main loop does.
std::vector<refPtr<httpServer_RequestEntry>> takeQueued(httpServer_SocketListener& l, size_t count)
{
    std::vector<refPtr<httpServer_RequestEntry>> taken;
    // The result of the wait is not looked at: after a time-out the vector is just shorter, so
    // callers check its size. Each try empties the queue, so it can also hold more than count.
    eventually([&] {
        while (auto r = l.getRequestQueueEntry()) taken.push_back(r);
        return taken.size() >= count;
    });
    return taken;
}

// One of the two bounds is 3 and the other 100, out of reach of this test's few connections, so
// each run meets just one of them.
struct slotBound {
    const char* name;
    size_t maxConnections;
    size_t maxPerPeer;
};

// Four connections from one address meet a bound of three, first with idle ones to choose from,
// then with all of them busy. Using one address lets the same steps test both the total and the
// per-peer bound.
TEST(connectionSlots, atABoundTheOldestIdleGoesAndOnlyBusyOnesTurnANewcomerAway)
{
    const std::vector<slotBound> bounds = {{"total bound", 3, 100}, {"per-peer bound", 100, 3}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.name);
        httpServer_Limits l = shortLimits();
        l.m_maxConnections = b.maxConnections;
        l.m_maxConnectionsPerPeer = b.maxPerPeer;
        // Far longer than the test holds requests back, so that a busy connection is not ended by
        // the answer time-out in place of the bound.
        l.m_answerTimeoutMs = 30000;
        testServer srv(l);
        srv.l().addLiteralUrl("/", "text/plain", "ok");
        srv.l().addEventDrivenUrl("/api", 1);
        const std::string peer = "127.0.0.2";
        auto a = std::make_unique<testPeer>(srv.port, "127.0.0.1", peer);
        testPeer c2(srv.port, "127.0.0.1", peer), c3(srv.port, "127.0.0.1", peer);
        // A connect succeeds in the kernel before the server accepts it. Without this wait the
        // fourth could arrive while the server still counts fewer than three, and nothing would
        // have to go.
        ASSERT_TRUE(eventually([&] { return srv.l().connectionCount() == 3; }));
        // The newcomer is served at once; the oldest idle one made room.
        const auto start = clock_type::now();
        testPeer c4(srv.port, "127.0.0.1", peer);
        c4.send(getRoot);
        EXPECT_EQ(c4.readResponse(1000), okReply("text/plain", "ok"));
        EXPECT_LT(msSince(start), 1000);
        EXPECT_TRUE(a->closedWithoutReply());
        // Exactly one connection had to make room, so the second oldest must still be served.
        c2.send(getRoot);
        EXPECT_EQ(c2.readResponse(), okReply("text/plain", "ok"));
        // All three wait for the main loop: nobody can make room, the newcomer goes.
        for (testPeer* p : {&c2, &c3, &c4}) p->send("GET /api HTTP/1.1\r\n\r\n");
        // A connection counts as busy only once its request is queued. A newcomer sent earlier
        // could still push out one of the three.
        auto held = takeQueued(srv.l(), 3);
        ASSERT_EQ(held.size(), 3u);
        testPeer refused(srv.port, "127.0.0.1", peer);
        EXPECT_TRUE(refused.closedWithoutReply());
        // Only the per-peer run has room for another address: there the total bound is 100, while
        // in the other run the three busy connections fill it.
        if (b.maxPerPeer == 3) {
            // Another address is not held back by this one's bound.
            testPeer other(srv.port, "127.0.0.1", "127.0.0.3");
            other.send(getRoot);
            EXPECT_EQ(other.readResponse(), okReply("text/plain", "ok"));
        }
        // The held requests are still answerable after the refusal, which shows that turning the
        // newcomer away cost the busy connections nothing.
        for (auto& r : held) r->simpleResponse("done", "text/plain");
        for (testPeer* p : {&c2, &c3, &c4}) EXPECT_EQ(p->readResponse(), okReply("text/plain", "done"));
    }
}

// A reply that its peer stopped taking holds its slot only until it stalls;
// one that its peer takes, however slowly, is never closed for a newcomer.
TEST(connectionSlots, aStalledReplyGivesItsSlotToANewcomer)
{
    // Two slots, both taken by replies in progress, so a newcomer can be served only if one of
    // them is given up.
    httpServer_Limits l = shortLimits();
    l.m_maxConnections = 2;
    l.m_stalledReplyMs = 1000;
    testServer srv(l);
    const std::string big(2 << 20, 'x');
    srv.l().addLiteralUrl("/big", "text/plain", big);
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    testPeer stuck(srv.port, "127.0.0.1", "127.0.0.2"), reader(srv.port, "127.0.0.1", "127.0.0.3", 16 << 10);
    stuck.send("GET /big HTTP/1.1\r\n\r\n");
    reader.send("GET /big HTTP/1.1\r\n\r\n");
    // Both replies must be held up on the server's side first. Otherwise a newcomer might find a
    // connection that is merely idle.
    ASSERT_TRUE(eventually([&] { return serverSideQueues(srv.port).stuck == 2; }));
    // The reader takes its reply in small pieces, for longer than the stall.
    const std::string whole = okReply("text/plain", big);
    std::string read;
    std::atomic<size_t> readSoFar{0};
    std::thread slowReader([&] {
        char piece[8192];
        pollfd p{reader.fd(), POLLIN, 0};
        while (read.size() < whole.size() && ::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::recv(reader.fd(), piece, sizeof piece, 0);
            if (n <= 0) break;
            read.append(piece, static_cast<size_t>(n));
            // The main thread reads this count while the reader runs. The string itself is not
            // shared until after the join.
            readSoFar = read.size();
            // At most 8192 bytes every 20 ms: 2 MiB are 256 such pieces, so the reply takes over 5
            // s, several times the stall bound of 1000 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = clock_type::now();
    bool served = false;
    size_t readWhenServed = 0;
    // Newcomers are turned away until the stuck reply counts as stalled, so each round tries with
    // a new connection.
    while (!served && msSince(start) < 10000) {
        testPeer newcomer(srv.port, "127.0.0.1", "127.0.0.4");
        newcomer.send(getRoot);
        // Taken before the answer is waited for, so it tells how far the reader was when this
        // newcomer came.
        readWhenServed = readSoFar;
        served = newcomer.readResponse(1000) == okReply("text/plain", "ok");
    }
    EXPECT_TRUE(served);
    // Long before the reader's reply is all in the kernel and its slot idle.
    EXPECT_LT(readWhenServed, whole.size() / 2);
    slowReader.join();
    // Compared as a bool, so that a failure prints the two sizes and not megabytes of text.
    EXPECT_TRUE(read == whole) << read.size() << " of " << whole.size() << " bytes";
    while (!stuck.closedWithoutReply(200) && msSince(start) < 15000) {
    }
    EXPECT_TRUE(stuck.closed());
    // The stuck peer got only a part: its reply was given up, not finished.
    EXPECT_LT(stuck.pending().size(), big.size());
}

// Peers that connect and then send nothing or half a head, from several
// addresses, and reconnect the moment the server closes them.
class connectionFlood {
public:
    connectionFlood(int port, const std::vector<std::string>& froms, int perAddress) : m_port(port)
    {
        if (::pipe(m_stop) != 0) throw std::runtime_error("connectionFlood: pipe");
        // Every second peer of an address is a slow one: of 10, five send half a head and five
        // send nothing.
        for (const auto& from : froms)
            for (int i = 0; i < perAddress; ++i) m_peers.push_back(peer{from, i % 2 == 1, socketOps::uniqueSocket()});
        // The first connects run in the constructor, so a failure throws into the test. The thread
        // starts after them and from then on is alone in using m_peers.
        for (auto& p : m_peers) connect(p);
        m_thread = std::thread([this] { run(); });
    }
    ~connectionFlood()
    {
        // The byte makes the pipe readable, which ends the thread's endless poll. The join has to
        // come before the pipe is closed, as the thread still polls it.
        [[maybe_unused]] const ssize_t n = ::write(m_stop[1], "x", 1);
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    int reconnects() const { return m_reconnects; }

private:
    struct peer {
        std::string from;
        bool slow;
        socketOps::uniqueSocket s;
    };

    void connect(peer& p)
    {
        p.s = socketOps::uniqueSocket(socketOps::createTCPSocketTHROW());
        socketOps::bindTHROW(p.s.get(), 0, p.from);
        socketOps::connectTHROW(p.s.get(), "127.0.0.1", m_port);
        // The blank line that would end the head never comes, so the server has to go on waiting
        // for it.
        const std::string half = "GET / HTTP/1.1\r\nX-Slow: ";
        if (p.slow) [[maybe_unused]] const ssize_t n = ::send(p.s.get(), half.data(), half.size(), MSG_NOSIGNAL);
    }

    void run()
    {
        std::vector<pollfd> fds;
        for (;;) {
            // Entry 0 is the stop pipe, so peer i is at entry i + 1. The list is built anew each
            // round because a reconnect changes the peer's descriptor.
            fds.assign(1, pollfd{m_stop[0], POLLIN, 0});
            for (auto& p : m_peers) fds.push_back(pollfd{p.s.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) return;
            for (size_t i = 0; i < m_peers.size(); ++i) {
                if (fds[i + 1].revents == 0) continue;
                char buf[256];
                // Bytes received mean that the connection still lives. An end of stream or an
                // error means that the server closed it, and the peer connects again.
                if (::recv(m_peers[i].s.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) continue;
                try {
                    connect(m_peers[i]);
                    ++m_reconnects;
                } catch (const std::runtime_error&) {
                    // The next round tries again.
                }
            }
        }
    }

    int m_port;
    int m_stop[2] = {-1, -1};
    std::vector<peer> m_peers;
    std::atomic<int> m_reconnects{0};
    std::thread m_thread;
};

TEST(connectionSlots, floodOfIdleAndSlowPeersAtTheBoundLeavesAClientItsAnswer)
{
    httpServer_Limits l = shortLimits();
    // Both time-outs outlast the test, so a slot becomes free only because the server closes
    // somebody for a newcomer.
    l.m_idleTimeoutMs = 30000;
    l.m_requestTimeoutMs = 30000;
    l.m_maxConnections = 48;
    l.m_maxConnectionsPerPeer = 8;
    testServer srv(l);
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    // 70 peers for 48 slots, 10 on each address for 8 per peer; the client's
    // own address floods too.
    connectionFlood flood(srv.port, {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                                     "127.0.0.7"},
                          10);
    // Seven addresses with 8 each could hold 56, more than the 48 slots, so both bounds are at
    // work. More than 50 reconnects show that connections are already being replaced.
    ASSERT_TRUE(eventually([&] { return srv.l().connectionCount() == 48 && flood.reconnects() > 50; }, 10000));
    // The first address is one of the flood's and so meets the per-peer bound; the other is the
    // client's alone and meets only the total one.
    for (const char* from : {"127.0.0.1", "127.0.0.9", "127.0.0.1", "127.0.0.9", "127.0.0.1"}) {
        const auto start = clock_type::now();
        testPeer client(srv.port, "127.0.0.1", from);
        client.send(getRoot);
        EXPECT_EQ(client.readResponse(1000), okReply("text/plain", "ok")) << from;
        EXPECT_LT(msSince(start), 1000) << from;
    }
    EXPECT_LE(srv.l().connectionCount(), 48u);
}

struct bodyBound {
    const char* name;
    size_t total;
    size_t perPeer;
    const char* second; // the address of the body that pushes the first one out
};

TEST(connectionSlots, atABodyBoundTheIdlestBodyGoesAndSmallBodiesTakeNoSlot)
{
    const std::vector<bodyBound> bounds = {{"total bound", 2, 8, "127.0.0.3"}, {"per-peer bound", 8, 1, "127.0.0.2"}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.name);
        httpServer_Limits l = shortLimits();
        l.m_maxBodiesAtOnce = b.total;
        l.m_maxBodiesPerPeer = b.perPeer;
        // The bound between small and large: a declared length of 4 is still small, one of 10 is
        // not.
        l.m_maxSmallBody = 4;
        testServer srv(l);
        srv.l().addLiteralUrl("/", "text/plain", "ok");
        // Five of the ten bytes declared, so the body stays unfinished until the test sends the
        // other five.
        const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345";
        testPeer first(srv.port, "127.0.0.1", "127.0.0.2"), other(srv.port, "127.0.0.1", "127.0.0.4");
        first.send(head);
        // Waiting here makes this body the one idle longest, whatever comes after it.
        ASSERT_TRUE(eventually([&] { return srv.l().bodiesBeingRead() == 1; }));
        // Small bodies, never finished, from the same peer: they hold no body slot.
        std::vector<std::unique_ptr<testPeer>> small;
        for (int i = 0; i < 3; ++i) {
            small.push_back(std::make_unique<testPeer>(srv.port, "127.0.0.1", "127.0.0.2"));
            small.back()->send("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n1");
        }
        // The count takes in small bodies too: one large and three small. Only the bounds pass
        // over the small ones.
        ASSERT_TRUE(eventually([&] { return srv.l().bodiesBeingRead() == 4; }));
        // With a total of 2 a second large body is needed to reach the bound; with 1 per peer the
        // first alone reaches it.
        if (b.total == 2) {
            other.send(head);
            ASSERT_TRUE(eventually([&] { return srv.l().bodiesBeingRead() == 5; }));
        }
        // Every body is idle now: the one idle longest goes for the newcomer.
        testPeer second(srv.port, "127.0.0.1", b.second);
        second.send(head);
        EXPECT_TRUE(first.closedWithoutReply());
        std::vector<testPeer*> finishing = {&second};
        if (b.total == 2) finishing.push_back(&other);
        for (testPeer* p : finishing) {
            p->send("67890");
            EXPECT_EQ(p->readResponse(), okReply("text/plain", "ok"));
        }
        // One byte plus these three make the declared 4. All three are answered, so none was
        // closed to make room for the large body.
        for (auto& p : small) {
            p->send("234");
            EXPECT_EQ(p->readResponse(), okReply("text/plain", "ok"));
        }
        EXPECT_TRUE(eventually([&] { return srv.l().bodiesBeingRead() == 0; }));
    }
}

// Gives 0 when the value cannot be read, which makes the caller skip its test.
int systemBacklog()
{
    int value = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%d", &value) != 1) value = 0;
        std::fclose(f);
    }
    return value;
}

TEST(connectionSlots, burstOfConnectsWaitsInTheKernelQueueUntilAccepted)
{
    // The kernel cuts a listener's backlog to this system value, so the burst stays below it: 128
    // gives 127 clients, 4096 gives 200, and an unreadable 0 gives -1 and a skip.
    const int count = std::min(200, systemBacklog() - 1);
    if (count < 20) GTEST_SKIP() << "system backlog too small";
    // Listening, but nobody accepts yet: the queue alone holds the burst.
    httpServer_Runner::listenerPtr l(new refCountedTimeSlicer<httpServer_SocketListener, trigger>(
        socketOps::endpoint("127.0.0.1", 0), std::list<socketOps::endpoint>(), std::list<socketOps::endpoint>()));
    (*l).openSocket();
    socketOps::endpoint bound;
    (*l).getBoundEndpoint(bound);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(bound.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<socketOps::uniqueSocket> clients;
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(socketOps::createTCPSocketTHROW());
        // With blocking sockets a connect that found the queue full would hang the loop instead of
        // failing the test.
        socketOps::setNonblockTHROW(clients.back().get(), true);
        const int r = ::connect(clients.back().get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << i;
        fds.push_back(pollfd{clients.back().get(), POLLOUT, 0});
    }
    size_t connected = 0;
    const auto start = clock_type::now();
    while (connected < fds.size() && msSince(start) < 5000) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (auto& p : fds) {
            if (p.revents == 0) continue;
            int error = 0;
            socklen_t len = sizeof(error);
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            // Being writable only says that the connect has ended; SO_ERROR says whether it
            // succeeded.
            EXPECT_EQ(error, 0);
            // Descriptor 7 becomes -8. The extra 1 makes 0 negative as well, and each client is
            // counted once.
            p.fd = -p.fd - 1; // done: poll passes over it
            ++connected;
        }
    }
    EXPECT_EQ(connected, fds.size());
}

// ---- descriptors ----

double cpuSeconds()
{
    // User and system time of the whole process, so the server's thread is included. The test's
    // own thread sleeps while it is measured.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int highestOpenDescriptor()
{
    int highest = 2;
    for (int fd = 0; fd < 65536; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    return highest;
}

// Sets the soft descriptor limit for the life of the object.
class descriptorLimit {
public:
    explicit descriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit l = m_saved;
        // An unprivileged process cannot raise its soft limit above the hard one, so the wish is
        // cut to that; callers that need a certain number look at max().
        l.rlim_cur = std::min(soft, m_saved.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
    ~descriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    rlim_t max() const { return m_saved.rlim_max; }

private:
    rlimit m_saved{};
};

TEST(descriptors, runningOutBacksOffInsteadOfSpinning)
{
    testServer srv;
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    testPeer waiting(srv.port); // connected in the kernel, not yet accepted
    // The limit is one more than the highest number that may be handed out: with 12 the highest
    // open, 13 allows none above it.
    std::unique_ptr<descriptorLimit> none(new descriptorLimit(static_cast<rlim_t>(highestOpenDescriptor() + 1)));
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A thread that retried without a pause would use close to the whole 0.6 s.
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.15) << "the server thread spins on accept";
    none.reset();
    waiting.send("GET / HTTP/1.1\r\n\r\n");
    // The connection waited in the kernel's queue all along and must be served once descriptors
    // are free again, with time allowed for the back-off to end.
    EXPECT_EQ(waiting.readResponse(5000), okReply("text/plain", "ok"));
}

TEST(descriptors, socketsAboveTheSelectLimitAreServed)
{
    descriptorLimit plenty(4096);
    // The filler goes up to FD_SETSIZE + 50, which is 1074 where FD_SETSIZE is 1024. The rest is
    // for the sockets of the server and the peer.
    if (plenty.max() < 1400) GTEST_SKIP() << "descriptor limit too low";
    std::vector<int> filler;
    while (filler.empty() || filler.back() < FD_SETSIZE + 50) filler.push_back(::open("/dev/null", O_RDONLY));
    // Started after the filler, so that its descriptors too come from above the limit.
    testServer srv;
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    testPeer peer(srv.port);
    ASSERT_GT(peer.fd(), FD_SETSIZE);
    peer.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "ok"));
    for (int fd : filler) ::close(fd);
}

// A callback that keeps a duplicate of the socket it is given and closes the original.
std::atomic<int> keptDuplicate{-1};
void keepDuplicate(refPtr<httpServer_RequestEntry>, int socket)
{
    // The duplicate keeps the open socket alive after the close. On Linux an epoll registration
    // lasts as long as that open socket, so closing the number alone would not end one.
    keptDuplicate = ::dup(socket);
    ::close(socket);
}

TEST(descriptors, socketGivenAwayWakesTheServerNoMore)
{
    testServer srv;
    srv.l().addSocketCallbackUrl("/take", keepDuplicate, nullptr);
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    testPeer taken(srv.port);
    // The body in a second send, so that the server watches the socket before it gives it away.
    taken.send("POST /take HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return srv.l().bodiesBeingRead() == 1; }));
    taken.send("x");
    ASSERT_TRUE(eventually([] { return keptDuplicate >= 0; }));
    // The server must have let go of the connection before the extra bytes arrive, or it could
    // rightly read them.
    ASSERT_TRUE(eventually([&] { return srv.l().connectionCount() == 0; }));
    // Unread bytes on the socket that somebody else now holds.
    taken.send("more bytes");
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A thread woken again and again by the unread bytes would use most of the 0.3 s.
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.1) << "the server thread is woken by a socket it gave away";
    testPeer other(srv.port);
    other.send(getRoot);
    EXPECT_EQ(other.readResponse(), okReply("text/plain", "ok"));
    ::close(keptDuplicate.exchange(-1));
}

// ---- every queued request is answered once ----

bool throwingCallback(refPtr<httpServer_RequestEntry>) { throw std::runtime_error("handler failed"); }

TEST(answeredOnce, callbackThatThrowsGetsAnErrorReply)
{
    testServer srv;
    srv.l().addCallbackUrl("/cb", throwingCallback, nullptr);
    testPeer peer(srv.port);
    peer.send("GET /cb HTTP/1.1\r\n\r\n");
    // The whole reply is compared: 12 bytes of opening tags, 21 of text and 14 of closing tags
    // make the length of 47.
    EXPECT_EQ(peer.readResponse(),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type:text/html\r\nConnection: close\r\nContent-Length:47\r\n\r\n"
              "<html><body>Internal Server Error</body></html>");
    EXPECT_TRUE(peer.closedWithoutReply());
}

const std::string unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Type:text/html\r\nConnection: close\r\n"
                                "Content-Length:45\r\n\r\n"
                                "<html><body>Service Unavailable</body></html>";

TEST(answeredOnce, stoppingAnswersWhatTheMainLoopHasNotTaken)
{
    auto srv = std::make_unique<testServer>(shortLimits(), 3000000);
    srv->l().addEventDrivenUrl("/api", 1);
    const int port = srv->port;
    testPeer a(port), b(port);
    a.send("GET /api HTTP/1.1\r\n\r\n");
    // Two requests in one send: the second is still behind the first when the server stops.
    b.send("GET /api HTTP/1.1\r\n\r\nGET /api HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 400 && srv->l().requestQueueEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The queue is known to hold one request by now; the pause lets the other connection's request
    // get there too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One request is taken and one stays queued, so the stop meets both kinds.
    const refPtr<httpServer_RequestEntry> taken = srv->l().getRequestQueueEntry();
    ASSERT_TRUE(taken);
    const auto start = clock_type::now();
    std::thread late([&] {
        // Taken before the stop: the main loop still answers it itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        taken->simpleResponse("mine", "text/plain");
    });
    // Runs while the late thread still sleeps, so the stop has to wait for the answer to the taken
    // request.
    srv.reset();
    late.join();
    EXPECT_LT(msSince(start), 2500);
    const std::string first = a.readResponse(), second = b.readResponse();
    // Which connection's request was queued first is not fixed, so either may have the main loop's
    // answer, but not both.
    EXPECT_TRUE((first == okReply("text/plain", "mine") && second == unavailable) ||
                (first == unavailable && second == okReply("text/plain", "mine")))
        << first << "\n" << second;
    // A request behind the stop is not read at all.
    EXPECT_TRUE(a.closedWithoutReply());
    // The second request of this connection gets neither an answer nor a 503, just the close.
    EXPECT_TRUE(b.closedWithoutReply());
    // The port can be served again at once, as after a restart.
    httpServer_Runner again;
    // The same port number as before: connections just closed on it must not keep a new listener
    // from binding.
    const auto l = again.createListener(port, "127.0.0.1", {}, {});
    (*l).addLiteralUrl("/", "text/plain", "back");
    testPeer c(port);
    c.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readResponse(), okReply("text/plain", "back"));
}

} // namespace
