#include "inputs/microserver.h"

#include "core/runflag.h"
#include "core/tests/support/logcapture.h"
#include "inputs/tests/support/djclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using djtest::djClient;
using djtest::waitUntil;

// What the test protocols report to the test thread.
struct probe {
    std::atomic<int> created{0};
    std::atomic<int> deleted{0};
    std::atomic<int> slices{0};
    std::atomic<int> fastSlices{0};
    std::atomic<int> throws{0};
};

// Echoes what it reads; "bye" ends it; "fast" asks to be called again at
// once from then on; "slow" asks for 0.9 s; "throw" throws once; "in" marks
// it as let in (it no longer gives way at the total bound).
class echoProtocol : public microProtocol {
public:
    explicit echoProtocol(probe& p) : m_probe(p) { ++m_probe.created; }
    ~echoProtocol() override { ++m_probe.deleted; }

    timeSliceResult timeSlice(int fd) override
    {
        ++m_probe.slices;
        timeSliceResult r;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            const std::string got(buf, static_cast<size_t>(n));
            if (got == "bye") {
                r.nextOperationIsProtocolDelete();
                return r;
            }
            if (got == "fast") m_mode = 1;
            if (got == "slow") m_mode = 2;
            if (got == "in") m_in = true;
            if (got == "throw") {
                ++m_probe.throws;
                throw std::runtime_error("slice failed");
            }
            (void)::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        } else if (n == 0) {
            r.nextOperationIsProtocolDelete();
            return r;
        }
        r.nextOperationIsSocketRead();
        if (m_mode == 1) {
            ++m_probe.fastSlices;
            r.transitionImmediatelyToNextState();
        } else if (m_mode == 2) {
            r.timeoutMicroseconds = 900000;
        }
        return r;
    }
    bool stillLoggingIn() const override { return !m_in; }

private:
    probe& m_probe;
    int m_mode = 0;
    bool m_in = false;
};

class echoServer : public microServer {
public:
    echoServer(probe& p, const microServerLimits& limits = {}) : microServer(0, 1, limits), m_probe(p) {}

protected:
    std::unique_ptr<microProtocol> createProtocolObject(const std::string&, int) override
    {
        return std::make_unique<echoProtocol>(m_probe);
    }

private:
    probe& m_probe;
};

class MicroServer : public ::testing::Test {
protected:
    void start(const microServerLimits& limits = {})
    {
        server = std::make_unique<echoServer>(p, limits);
        thread = std::thread([this] { (*server)(); });
    }
    void TearDown() override
    {
        if (server) server->stop();
        if (thread.joinable()) thread.join();
        server.reset();
        setkill(false);
    }
    // Waits until the server has taken the connection and echoes on it.
    static void echoes(djClient& c, const std::string& text)
    {
        ASSERT_TRUE(c.send(text));
        EXPECT_EQ(c.read(text.size()), text);
    }

    logCapture log;
    probe p;
    std::unique_ptr<echoServer> server;
    std::thread thread;
};

TEST_F(MicroServer, ServesConnectionsAndDeletesFinishedOnesAtOnce)
{
    start();
    djClient a(server->port());
    djClient b(server->port());
    echoes(a, "one");
    echoes(b, "two");
    ASSERT_TRUE(a.send("bye"));
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(waitUntil([&] { return p.deleted == 1; }));
    echoes(b, "still here");
    b.close();
    EXPECT_TRUE(waitUntil([&] { return p.deleted == 2; }));
}

TEST_F(MicroServer, StopEndsAWaitAtOnceAndTheDestructorDeletesWhatIsLeft)
{
    start();
    djClient a(server->port());
    echoes(a, "x");
    const auto before = std::chrono::steady_clock::now();
    server->stop();
    thread.join();
    // A pass waits at most one second without a stop; a stop ends it at once.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
    EXPECT_EQ(p.deleted, 0);
    server.reset();
    EXPECT_EQ(p.deleted, 1);
    EXPECT_TRUE(a.waitClosed());
}

TEST_F(MicroServer, TheStopFlagEndsTheLoop)
{
    start();
    const auto before = std::chrono::steady_clock::now();
    setkill(true);
    thread.join();
    // The flag wakes the wait instead of being seen at the next one-second pass.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
}

// Idle, the server sleeps until a connection arrives; an open connection is
// called at least once a second, so that it notices its own time limits.
TEST_F(MicroServer, WithoutConnectionsOnlyANewcomerWakesIt)
{
    start();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(server->wakeups(), 0u);

    djClient a(server->port());
    echoes(a, "x");
    EXPECT_GT(server->wakeups(), 0u);
    const int slices = p.slices;
    EXPECT_TRUE(waitUntil([&] { return p.slices >= slices + 2; }, 10s));
    a.close();
    ASSERT_TRUE(waitUntil([&] { return p.deleted == 1; }));
}

TEST_F(MicroServer, ASecondServerOnTheSamePortCannotOpenIt)
{
    start();
    try {
        struct other : microServer {
            explicit other(int port) : microServer(port, 1) {}
            std::unique_ptr<microProtocol> createProtocolObject(const std::string&, int) override { return nullptr; }
        } second(server->port());
        FAIL() << "bound twice";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error opening port " + std::to_string(server->port()) + " because ", 0),
                  0u)
            << e.what();
    }
}

TEST_F(MicroServer, AThrowingSliceIsLoggedAndCalledAgain)
{
    start();
    djClient a(server->port());
    ASSERT_TRUE(a.send("throw"));
    ASSERT_TRUE(waitUntil([&] { return p.throws == 1; }));
    echoes(a, "after");
    bool logged = false;
    for (const auto& r : log.records()) logged = logged || r == "E [MICROSERVER] slice failed";
    EXPECT_TRUE(logged);
}

// One connection that asks to be called again at once is not held back by
// another that asks for 0.9 s: the shortest wait of a pass wins.
TEST_F(MicroServer, ACallAgainAtOnceIsNotDelayedByALongerWait)
{
    start();
    djClient slow(server->port());
    echoes(slow, "slow");
    djClient fast(server->port());
    echoes(fast, "fast");
    EXPECT_TRUE(waitUntil([&] { return p.fastSlices > 200; }, 10s));
}

TEST_F(MicroServer, APeerIsRefusedAtItsOwnBound)
{
    start({8, 2});
    djClient a(server->port());
    djClient b(server->port());
    echoes(a, "a");
    echoes(b, "b");
    djClient c(server->port());
    EXPECT_TRUE(c.waitClosed());
    echoes(a, "a again");
}

// At the total bound the oldest connection still logging in goes, and the
// ones already let in stay.
TEST_F(MicroServer, AtTheTotalBoundTheOldestStillLoggingInGoes)
{
    start({3, 8});
    djClient in(server->port());
    echoes(in, "in");
    djClient idle1(server->port());
    echoes(idle1, "1");
    djClient idle2(server->port());
    echoes(idle2, "2");
    djClient newcomer(server->port());
    echoes(newcomer, "new");
    EXPECT_TRUE(idle1.waitClosed());
    echoes(in, "in still");
    echoes(idle2, "2 still");
}

} // namespace
