// The HTTP server thread: its listener list, its sleep and its stop.
#include "admin/httpserver/runner.h"
#include "admin/tests/support/httppeer.h"
#include "core/tests/support/freeports.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

TEST(runner, secondListenerOnTheSameEndpointIsRefused)
{
    httpServer_Runner runner;
    const int port = testports::freePorts();
    const auto first = runner.createListener(port, "127.0.0.1", {}, {});
    (*first).addLiteralUrl("/", "text/plain", "first");
    EXPECT_EQ(failureOf([&] { runner.createListener(port, "127.0.0.1", {}, {}); }),
              "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)"
              " -  Listener for 127.0.0.1:" +
                  std::to_string(port) + " already exists");
    testPeer peer(port);
    peer.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "first"));
}

TEST(runner, emptyAddressAndAnyAddressAreDifferentEndpoints)
{
    httpServer_Runner runner;
    runner.createListener(0, "", {}, {});
    EXPECT_NO_THROW(runner.createListener(0, "0.0.0.0", {}, {}));
    EXPECT_NE(failureOf([&] { runner.createListener(0, "", {}, {}); }).find("already exists"), std::string::npos);
}

TEST(runner, removedListenerStopsServing)
{
    testServer srv;
    const int port = srv.port;
    EXPECT_EQ(failureOf([&] { srv.runner.removeListener(socketOps::endpoint("127.0.0.1", 1)); }),
              "void httpServer_Runner::removeListener(const socketOps::endpoint&) -  Listener for 127.0.0.1:1 does not "
              "exist");
    httpServer_Runner::listenerPtr stranger(
        new refCountedTimeSlicer<httpServer_SocketListener, trigger>(socketOps::endpoint("10.0.0.9", 81),
                                                                     std::list<socketOps::endpoint>(),
                                                                     std::list<socketOps::endpoint>()));
    EXPECT_NE(failureOf([&] { srv.runner.removeListener(stranger); }).find("Listener for 10.0.0.9:81 does not exist"),
              std::string::npos);
    srv.runner.removeListener(srv.listener);
    EXPECT_THROW(testPeer{port}, std::runtime_error);
}

TEST(runner, emptyRunnerStopsAtOnce)
{
    auto runner = std::make_unique<httpServer_Runner>();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = clock_type::now();
    runner.reset();
    EXPECT_LT(msSince(start), 500);
}

TEST(runner, unfinishedExchangeHoldsTheStopForTheTimeOutOnly)
{
    auto srv = std::make_unique<testServer>(shortLimits(), 400000);
    testPeer peer(srv->port);
    peer.send("GET / HTTP/1.1\r\nX-Half: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = clock_type::now();
    srv.reset();
    const long took = msSince(start);
    EXPECT_GE(took, 350);
    EXPECT_LT(took, 1500);
    EXPECT_TRUE(peer.closedWithoutReply(1000));
}

TEST(runner, idleConnectionFinishesAtTheStopAndTheThreadSleeps)
{
    auto srv = std::make_unique<testServer>(shortLimits(), 5000000);
    srv->l().addLiteralUrl("/", "text/plain", "ok");
    testPeer kept(srv->port);
    kept.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(kept.readResponse(), okReply("text/plain", "ok"));
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::getrusage(RUSAGE_SELF, &after);
    const long usedUs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000L +
                        (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                        (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000L +
                        (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    EXPECT_LT(usedUs, 30000) << "the idle server thread keeps waking";
    const auto start = clock_type::now();
    srv.reset();
    EXPECT_LT(msSince(start), 500);
    EXPECT_TRUE(kept.closedWithoutReply(1000));
}

TEST(runner, idleConnectionsGetNoSliceWhileAnotherIsServed)
{
    httpServer_Limits l;
    l.m_maxConnectionsPerPeer = 1000;
    testServer srv(l);
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    std::vector<std::unique_ptr<testPeer>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<testPeer>(srv.port));
        idle.back()->send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_EQ(idle.back()->readResponse(), okReply("text/plain", "ok"));
    }
    testPeer active(srv.port);
    ASSERT_TRUE(eventually([&] { return srv.l().connectionCount() == 101; }));
    const uint64_t before = srv.l().connectionSlices();
    for (int i = 0; i < 20; ++i) {
        active.send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_EQ(active.readResponse(), okReply("text/plain", "ok"));
    }
    // A few slices per request for the active one; slicing everyone would be 100 a pass.
    EXPECT_LT(srv.l().connectionSlices() - before, 100u);
}

TEST(runner, listenerAddedWhileTheThreadSleepsServesAtOnce)
{
    httpServer_Runner runner;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = clock_type::now();
    const auto l = runner.createListener(0, "127.0.0.1", {}, {});
    (*l).addLiteralUrl("/", "text/plain", "new");
    socketOps::endpoint bound;
    (*l).getBoundEndpoint(bound);
    testPeer peer(bound.port);
    peer.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "new"));
    EXPECT_LT(msSince(start), 1000);
}

TEST(runner, listenerThatCannotBindIsNotAdded)
{
    testServer srv;
    httpServer_Runner other;
    try {
        other.createListener(srv.port, "127.0.0.1", {}, {});
        FAIL() << "bound a port in use";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not bind to 127.0.0.1:" + std::to_string(srv.port), 0), 0u)
            << e.what();
    }
    // Not in the list: adding it again gives the same bind error, not "already exists".
    EXPECT_THROW(other.createListener(srv.port, "127.0.0.1", {}, {}), std::runtime_error);
}

} // namespace
