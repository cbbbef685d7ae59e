// What one peer cannot make the server do: malformed and oversized requests
// close without a reply, idle and slow peers time out, the connection count is
// capped, running out of descriptors backs off, and every queued request is
// answered once, also when its handler fails or the server stops.
#include "admin/httpserver/runner.h"
#include "admin/tests/support/httppeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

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

TEST(malformedRequests, closeWithoutReply)
{
    testServer srv(smallLimits());
    srv.l().addLiteralUrl("/", "text/plain", "ok");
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
    for (int i = 0; i < 99; ++i) most += "H" + std::to_string(i) + ": v\r\n";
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
    EXPECT_GE(msSince(start), 150);
    // The same after a reply on a kept connection.
    testPeer kept(srv.port);
    kept.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(kept.readResponse(), okReply("text/plain", "ok"));
    EXPECT_TRUE(kept.closedWithoutReply(3000));
}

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
            slow.send("a");
        } catch (const std::runtime_error&) {
            break;
        }
        closed = slow.closedWithoutReply(50);
    }
    EXPECT_LT(msSince(start), 2000);
    EXPECT_TRUE(closed || slow.closedWithoutReply(1000));
}

TEST(slowPeers, peerThatDoesNotReadItsReplyIsDropped)
{
    testServer srv(quickLimits());
    const std::string body(16 << 20, 'x');
    srv.l().addLiteralUrl("/big", "text/plain", body);
    testPeer lazy(srv.port);
    lazy.send("GET /big HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const auto start = clock_type::now();
    while (!lazy.closedWithoutReply(200) && msSince(start) < 5000) {
    }
    EXPECT_TRUE(lazy.closed());
    EXPECT_LT(lazy.pending().size(), body.size());
}

TEST(connectionCount, peersBeyondTheCapAreClosedAtOnce)
{
    httpServer_Limits l = shortLimits();
    l.m_maxConnections = 2;
    testServer srv(l);
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    testPeer first(srv.port), second(srv.port);
    first.send("GET / HTTP/1.1\r\n\r\n");
    second.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(first.readResponse(), okReply("text/plain", "ok"));
    EXPECT_EQ(second.readResponse(), okReply("text/plain", "ok"));
    testPeer third(srv.port);
    EXPECT_TRUE(third.closedWithoutReply(2000));
    // The two kept ones are still served, and a slot that frees up is used again.
    first.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(first.readResponse(), okReply("text/plain", "ok"));
    EXPECT_TRUE(first.closedWithoutReply());
    testPeer fourth(srv.port);
    fourth.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fourth.readResponse(), okReply("text/plain", "ok"));
}

// ---- descriptors ----

double cpuSeconds()
{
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
    std::unique_ptr<descriptorLimit> none(new descriptorLimit(static_cast<rlim_t>(highestOpenDescriptor() + 1)));
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.15) << "the server thread spins on accept";
    none.reset();
    waiting.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(waiting.readResponse(5000), okReply("text/plain", "ok"));
}

TEST(descriptors, socketsAboveTheSelectLimitAreServed)
{
    descriptorLimit plenty(4096);
    if (plenty.max() < 1400) GTEST_SKIP() << "descriptor limit too low";
    std::vector<int> filler;
    while (filler.empty() || filler.back() < FD_SETSIZE + 50) filler.push_back(::open("/dev/null", O_RDONLY));
    testServer srv;
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    testPeer peer(srv.port);
    ASSERT_GT(peer.fd(), FD_SETSIZE);
    peer.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "ok"));
    for (int fd : filler) ::close(fd);
}

// ---- every queued request is answered once ----

bool throwingCallback(refPtr<httpServer_RequestEntry>) { throw std::runtime_error("handler failed"); }

TEST(answeredOnce, callbackThatThrowsGetsAnErrorReply)
{
    testServer srv;
    srv.l().addCallbackUrl("/cb", throwingCallback, nullptr);
    testPeer peer(srv.port);
    peer.send("GET /cb HTTP/1.1\r\n\r\n");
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
    b.send("GET /api HTTP/1.1\r\n\r\nGET /api HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 400 && srv->l().requestQueueEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const refPtr<httpServer_RequestEntry> taken = srv->l().getRequestQueueEntry();
    ASSERT_TRUE(taken);
    const auto start = clock_type::now();
    std::thread late([&] {
        // Taken before the stop: the main loop still answers it itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        taken->simpleResponse("mine", "text/plain");
    });
    srv.reset();
    late.join();
    EXPECT_LT(msSince(start), 2500);
    const std::string first = a.readResponse(), second = b.readResponse();
    EXPECT_TRUE((first == okReply("text/plain", "mine") && second == unavailable) ||
                (first == unavailable && second == okReply("text/plain", "mine")))
        << first << "\n" << second;
    // A request behind the stop is not read at all.
    EXPECT_TRUE(a.closedWithoutReply());
    EXPECT_TRUE(b.closedWithoutReply());
    // The port can be served again at once, as after a restart.
    httpServer_Runner again;
    const auto l = again.createListener(port, "127.0.0.1", {}, {});
    (*l).addLiteralUrl("/", "text/plain", "back");
    testPeer c(port);
    c.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readResponse(), okReply("text/plain", "back"));
}

} // namespace
