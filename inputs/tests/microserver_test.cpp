#include "inputs/microserver.h"

#include "core/runflag.h"
#include "inputs/tests/support/djclient.h"
#include "inputs/tests/support/taggedlog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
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

    taggedLogCapture log;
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

// Refused connections cost the peer nothing, so their records must not grow
// with them: one per spell, the rest summed up when it ends, and each names
// the port's kind and the peer, so the log's limit per peer holds them too.
class MicroServerSpells : public MicroServer {
protected:
    microServerLimits limits(size_t total, size_t perPeer)
    {
        microServerLimits l{total, perPeer};
        l.logAs = OVN_logger::outsideSource::policyPort;
        l.clock = [this] { return t0 + std::chrono::seconds(elapsed.load()); };
        return l;
    }
    // Every record so far whose text holds what.
    std::vector<taggedLogCapture::record> recordsWith(const std::string& what)
    {
        for (auto& r : log.take()) all.push_back(r);
        std::vector<taggedLogCapture::record> out;
        std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                     [&](const auto& r) { return r.text.find(what) != std::string::npos; });
        return out;
    }
    static void expectTagged(const std::vector<taggedLogCapture::record>& records)
    {
        for (const auto& r : records) {
            EXPECT_EQ(r.type, 'W') << r.text;
            EXPECT_EQ(r.from.source, OVN_logger::outsideSource::policyPort) << r.text;
            EXPECT_EQ(r.from.key, "127.0.0.1") << r.text;
        }
    }
    void refusedOnce()
    {
        djClient c(server->port());
        EXPECT_TRUE(c.waitClosed());
    }

    const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    std::atomic<long> elapsed{0}; // seconds on the server's clock
    std::vector<taggedLogCapture::record> all;
};

TEST_F(MicroServerSpells, AFloodOfRefusedConnectionsIsOneRecordPerSpell)
{
    start(limits(8, 2));
    djClient a(server->port());
    djClient b(server->port());
    echoes(a, "a");
    echoes(b, "b");
    for (int i = 0; i < 20; ++i) refusedOnce();
    const auto first = recordsWith("Too many connections from 127.0.0.1");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, "[MICROSERVER] Too many connections from 127.0.0.1. Connection refused.");
    expectTagged(first);

    // Its end sums up the rest, also while nothing else happens.
    elapsed = 61;
    server->poke();
    ASSERT_TRUE(waitUntil([&] { return recordsWith("Too many connections from 127.0.0.1").size() == 2; }));
    const auto summed = recordsWith("Too many connections from 127.0.0.1");
    EXPECT_EQ(summed[1].text, "[MICROSERVER] Too many connections from 127.0.0.1: 19 more refused or dropped");
    expectTagged(summed);

    // A refusal after it is a new spell; one alone has nothing to sum up.
    refusedOnce();
    elapsed = 200;
    server->poke();
    refusedOnce();
    echoes(a, "a again");
    const auto later = recordsWith("Too many connections from 127.0.0.1");
    ASSERT_EQ(later.size(), 4u);
    EXPECT_EQ(later[2].text, later[0].text);
    EXPECT_EQ(later[3].text, later[0].text);
}

TEST_F(MicroServerSpells, AtTheTotalBoundOneRecordPerSpell)
{
    start(limits(3, 8));
    djClient in(server->port());
    echoes(in, "in");
    std::vector<std::unique_ptr<djClient>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::make_unique<djClient>(server->port()));
        echoes(*waiting.back(), "w");
    }
    // Each newcomer made room by dropping the oldest still logging in.
    for (size_t i = 0; i + 2 < waiting.size(); ++i) EXPECT_TRUE(waiting[i]->waitClosed()) << i;
    echoes(in, "in still");
    const auto records = recordsWith("Connection limit reached");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "[MICROSERVER] Connection limit reached. Dropping the oldest waiting connection from 127.0.0.1");
    expectTagged(records);

    elapsed = 61;
    server->poke();
    ASSERT_TRUE(waitUntil([&] { return recordsWith("Connection limit reached").size() == 2; }));
    EXPECT_EQ(recordsWith("Connection limit reached")[1].text,
              "[MICROSERVER] Connection limit reached: 5 more refused or dropped");
}

} // namespace
