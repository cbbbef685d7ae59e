/*
 * Runs the socket helpers on real sockets, mostly over the loopback interface, and checks results,
 * output arguments and error texts. The fixture opens a listener for a test, and connectPair adds
 * a connected client and server, both non-blocking, held by owners that close them. Many helpers
 * whose names end in THROW report failure by exception, and whatOf turns its text into a string to
 * compare; others return a code. The data tests alternate between waiting in socketSelect and
 * calling send or receive.
 */
#include "core/socketops.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace socketOps;

namespace {

// Catches std::runtime_error and its subclasses; another type would pass through and fail the
// test. The fixed text for "nothing thrown" makes a missing exception show up in the comparison.
std::string whatOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

bool waitReadable(tSOCKET fd, bool write = false)
{
    // Built anew for a call because select on Linux writes the time left back into it.
    timeval tv{2, 0};
    const std::vector<int> one{fd}, none;
    return (write ? socketSelect(none, one, &tv) : socketSelect(one, none, &tv)) > 0;
}

// F_GETFD changes nothing and fails on a closed descriptor. The kernel may give the number to the
// next socket opened, so ask before opening another.
bool isOpen(tSOCKET fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A loopback listener on a port the kernel picks.
class loopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener.reset(createTCPSocketTHROW());
        bindTHROW(listener.get(), 0, "127.0.0.1");
        listenTHROW(listener.get(), 8);
        std::string addr;
        getSockNameTHROW(listener.get(), addr, port);
        ASSERT_EQ(addr, "127.0.0.1");
        ASSERT_GT(port, 0);
    }

    // A connected pair: client (non-blocking) and the accepted server side.
    void connectPair()
    {
        client.reset(createTCPSocketTHROW());
        // The kernel completes the connection in the listen queue, so one thread can connect first
        // and accept afterwards. Both ends become non-blocking after that, which lets these two
        // calls simply block.
        connectTHROW(client.get(), "127.0.0.1", port);
        endpoint peer;
        server.reset(acceptTHROW(listener.get(), peer, false));
        setNonblockTHROW(client.get(), true);
        setNonblockTHROW(server.get(), true);
    }

    uniqueSocket listener, client, server;
    int port = 0;
};

} // namespace

TEST(socketOpsEndpoint, comparesTextAndPortAndFormats)
{
    const endpoint a("10.0.0.1", 8000);
    EXPECT_TRUE(a == endpoint("10.0.0.1", 8000));
    EXPECT_FALSE(a == endpoint("10.0.0.1", 8001));
    // The comparison is on the text alone and resolves no names, so two spellings of one host
    // differ.
    EXPECT_FALSE(endpoint("localhost", 8000) == endpoint("127.0.0.1", 8000));
    EXPECT_EQ(endpointToString(a), "10.0.0.1:8000");
    const endpoint d;
    EXPECT_EQ(d.address, "");
    EXPECT_EQ(d.port, 0);
}

TEST_F(loopback, connectAndAcceptReportBothEnds)
{
    uniqueSocket c(createTCPSocketTHROW());
    connectTHROW(c.get(), endpoint("127.0.0.1", port));
    std::string addr = "x";
    int peerPort = -5;
    uniqueSocket s(acceptTHROW(listener.get(), addr, peerPort, false));
    ASSERT_TRUE(s.valid());

    endpoint local;
    getSockNameTHROW(c.get(), local);
    EXPECT_EQ(addr, "127.0.0.1");
    // The peer port that the server sees is the client's own local port.
    EXPECT_EQ(peerPort, local.port);

    endpoint remote;
    EXPECT_EQ(getPeerName(c.get(), remote), 0);
    EXPECT_EQ(remote, endpoint("127.0.0.1", port));
}

TEST_F(loopback, nonBlockingAcceptWithNothingPending)
{
    setNonblockTHROW(listener.get(), true);
    std::string addr = "keep";
    int p = 77;
    // The last argument turns "nothing pending" into the result -1 with the outputs left alone.
    // With false the same state throws the text of EAGAIN.
    EXPECT_EQ(acceptTHROW(listener.get(), addr, p, true), -1);
    EXPECT_EQ(addr, "keep");
    EXPECT_EQ(p, 77);
    EXPECT_EQ(whatOf([&] { acceptTHROW(listener.get(), addr, p, false); }), errString(EAGAIN));
}

TEST_F(loopback, nonBlockingConnectStatus)
{
    // Bound but not listening: the port stays ours and refuses connections.
    uniqueSocket closed(createTCPSocketTHROW());
    bindTHROW(closed.get(), endpoint("127.0.0.1", 0));
    endpoint closedAt;
    getSockNameTHROW(closed.get(), closedAt);

    auto poll = [](tSOCKET fd, std::string& error) {
        // 1 means still connecting, 0 failed and 2 connected. A socket becomes writable when its
        // connect ends either way, so the loop waits for that before asking again, for at most 100
        // rounds.
        int st = 1;
        for (int i = 0; i < 100 && st == 1; ++i) {
            waitReadable(fd, true);
            st = connectStatus(fd, error);
        }
        return st;
    };

    uniqueSocket refused(createTCPSocketTHROW());
    ASSERT_EQ(setNonblock(refused.get(), true), 0);
    // A non-blocking connect may finish at once or return -1 with EINPROGRESS. Both lead on to the
    // poll, which must come to the same answer.
    if (connectSocket(refused.get(), closedAt) == -1) {
        ASSERT_EQ(errCode(), EINPROGRESS);
    }
    std::string error;
    EXPECT_EQ(poll(refused.get(), error), 0);
    EXPECT_EQ(error, errString(ECONNREFUSED));

    uniqueSocket good(createTCPSocketTHROW());
    setNonblockTHROW(good.get(), true);
    if (connectSocket(good.get(), "127.0.0.1", port) == -1) {
        ASSERT_EQ(errCode(), EINPROGRESS);
    }
    error.clear();
    EXPECT_EQ(poll(good.get(), error), 2);
    EXPECT_EQ(error, "");
}

TEST_F(loopback, recvNonBlockHonoursLimitAndSeesClose)
{
    connectPair();
    std::string s = "ab";
    recvNonBlockTHROW<std::string, 10240>(client.get(), s, 100);
    EXPECT_EQ(s, "ab"); // nothing available yet

    // The length is given so that the zero byte stays in the string: the transfer must go by count
    // and not stop at a terminator.
    sendBuf out(std::string("hello\0world", 11));
    ASSERT_TRUE(sendTHROW(server.get(), out));
    ASSERT_TRUE(waitReadable(client.get()));

    // The limit applies to the whole string, not to this call. With "ab" held, a limit of 3 takes
    // 1 byte, and the limit of 1 below takes none.
    recvNonBlockTHROW<std::string, 10240>(client.get(), s, s.size() + 1);
    EXPECT_EQ(s, "abh");
    recvNonBlockTHROW<std::string, 10240>(client.get(), s, 1); // already longer
    EXPECT_EQ(s, "abh");
    std::string rest;
    // One call need not bring all 10 remaining bytes, so the loop goes on until they are there or
    // nothing arrives for 2 seconds.
    while (rest.size() < 10 && waitReadable(client.get()))
        recvNonBlockTHROW<std::string, 4>(client.get(), rest, 1000);
    EXPECT_EQ(rest, std::string("ello\0world", 10));

    server.reset();
    ASSERT_TRUE(waitReadable(client.get()));
    // A closed peer also makes the socket readable. The receive throws for it, so it cannot be
    // mistaken for "nothing available yet", which returns quietly.
    EXPECT_EQ(whatOf([&] { recvNonBlockTHROW<std::string, 10240>(client.get(), rest, 1000); }),
              "Connection closed by peer");
}

TEST_F(loopback, sendResumesAfterWouldBlock)
{
    connectPair();
    sendBuf empty("");
    EXPECT_TRUE(sendTHROW(server.get(), empty));

    // A small send buffer against a payload of 1 MiB makes the first send stop part-way while
    // nobody reads.
    const int small = 4096;
    ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::string payload(1 << 20, '\0');
    // i * 7 alone would repeat every 256 bytes. Adding i / 251 breaks that period, so a lost or
    // doubled stretch of 256 bytes does not go unnoticed.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    sendBuf buf(payload);

    // false means that bytes are left. buf.sent holds the position, so later calls must pass the
    // same buf to go on from there.
    ASSERT_FALSE(sendTHROW(server.get(), buf));
    EXPECT_GT(buf.sent, 0u);
    EXPECT_LT(buf.sent, payload.size());

    std::string got;
    bool done = false;
    while (!done || got.size() < payload.size()) {
        // The server is watched for writing just while data is left. Once done, a socket with room
        // would make select return at once and the loop spin.
        const std::vector<int> rd{client.get()}, wr = done ? std::vector<int>{} : std::vector<int>{server.get()};
        timeval tv{2, 0};
        ASSERT_GT(socketSelect(rd, wr, &tv), 0);
        // Runs even when just the server was ready, which is harmless because a receive with
        // nothing available leaves the string as it is.
        recvNonBlockTHROW<std::string, 10240>(client.get(), got, payload.size());
        if (!done) done = sendTHROW(server.get(), buf);
    }
    EXPECT_TRUE(buf.complete());
    EXPECT_TRUE(got == payload);
}

TEST_F(loopback, sendToVanishedPeerThrowsSocketError)
{
    connectPair();
    client.reset();
    std::string what;
    // The first sends can succeed, as the kernel accepts bytes before it learns that the peer is
    // gone. Waiting for readability between tries gives the reset time to arrive.
    for (int i = 0; i < 50 && what.empty(); ++i) {
        sendBuf b(std::string(1000, 'x'));
        what = whatOf([&] { sendTHROW(server.get(), b); });
        if (what == "(no exception)") what.clear();
        waitReadable(server.get());
    }
    // Which of the two errors appears depends on when the reset arrives relative to the send, so
    // both are accepted.
    EXPECT_TRUE(what == "Socket error " + std::to_string(EPIPE) || what == "Socket error " + std::to_string(ECONNRESET))
        << what;
}

TEST_F(loopback, socketSelectTimesOutAndRefusesUnsettableDescriptors)
{
    connectPair();
    const std::vector<int> rd{client.get()}, none;
    timeval tv{0, 20000};
    EXPECT_EQ(socketSelect(rd, none, &tv), 0);
    tv = {0, 1000};
    // With two empty sets there is nothing to become ready, so this waits out its time and returns
    // 0.
    EXPECT_EQ(socketSelect(none, none, &tv), 0);
    tv = {0, 0};
    EXPECT_EQ(socketSelect(none, rd, &tv), 1); // writable

    tv = {0, 0};
    errno = 0;
    // An fd_set has room for descriptors below FD_SETSIZE, and setting a higher one would write
    // outside it. The helpers must refuse such a number with EINVAL.
    EXPECT_EQ(socketSelect(std::vector<int>{FD_SETSIZE}, none, &tv), -1);
    EXPECT_EQ(errno, EINVAL);
    std::string error;
    EXPECT_EQ(connectStatus(FD_SETSIZE + 5, error), 0);
    EXPECT_EQ(error, errString(EINVAL));
}

TEST_F(loopback, errorTexts)
{
    uniqueSocket other(createTCPSocketTHROW());
    // The listener already holds this port on the same address, hence EADDRINUSE.
    EXPECT_EQ(whatOf([&] { bindTHROW(other.get(), port, "127.0.0.1"); }),
              "Could not bind to 127.0.0.1:" + std::to_string(port) + " because " + errString(EADDRINUSE));

    uniqueSocket bound(createTCPSocketTHROW());
    bindTHROW(bound.get(), endpoint("127.0.0.1", 0));
    endpoint at;
    getSockNameTHROW(bound.get(), at);
    uniqueSocket c(createTCPSocketTHROW());
    EXPECT_EQ(whatOf([&] { connectTHROW(c.get(), at); }),
              "Could not connect to " + endpointToString(at) + " because " + errString(ECONNREFUSED));

    const std::string badFd = errString(EBADF);
    EXPECT_EQ(whatOf([] { setNonblockTHROW(-1, true); }),
              "socketOps::setNonblockTHROW() - Could not get socket flags because " + badFd);
    EXPECT_EQ(whatOf([] { listenTHROW(-1, 5); }), "Could not call listen() on socket because " + badFd);
    std::string a;
    int p = 0;
    EXPECT_EQ(whatOf([&] { getPeerNameTHROW(-1, a, p); }), badFd);
    EXPECT_EQ(whatOf([&] { acceptTHROW(-1, a, p, true); }), "Could not call accept() on socket because " + badFd);
    EXPECT_EQ(errString(ECONNREFUSED), std::strerror(ECONNREFUSED));
}

TEST(socketOpsBind, defaultEndpointBindsAllInterfaces)
{
    uniqueSocket s(createTCPSocketTHROW());
    bindTHROW(s.get(), endpoint());
    // Starts from values that a bound socket cannot have, so the checks show that both fields were
    // written.
    endpoint at("x", -1);
    getSockNameTHROW(s.get(), at);
    EXPECT_EQ(at.address, "0.0.0.0");
    EXPECT_GT(at.port, 0);
    // A second bind of the same socket fails; the empty address stays empty.
    EXPECT_EQ(whatOf([&] { bindTHROW(s.get(), endpoint()); }), "Could not bind to :0 because " + errString(EINVAL));
}

TEST(socketOpsNames, peerAndSockNameOutputsOnFailure)
{
    uniqueSocket s(createTCPSocketTHROW());
    std::string addr = "old";
    int port = 9;
    // A socket that is not connected has no peer. This failure clears the outputs, whereas the
    // failing getSockName below leaves them alone, so callers cannot count on one rule for both.
    EXPECT_EQ(getPeerName(s.get(), addr, port), -1);
    EXPECT_EQ(addr, "");
    EXPECT_EQ(port, 0);

    addr = "old";
    port = 9;
    EXPECT_EQ(getSockName(-1, addr, port), -1);
    EXPECT_EQ(addr, "old");
    EXPECT_EQ(port, 9);
}

TEST(socketOpsNames, hostToAddress)
{
    for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string addr = "junk";
        EXPECT_EQ(hostToAddress(addr, host, 0), 0) << host;
        EXPECT_EQ(addr, "127.0.0.1") << host;
        EXPECT_EQ(hostToAddressTHROW(host, 8000), "127.0.0.1") << host;
    }
    std::string addr = "junk";
    // The resolver decides which error code comes back, so the test checks for non-zero and reuses
    // the code for the text expected from the throwing form.
    const int rc = hostToAddress(addr, "no such host", 0);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(addr, "");
    EXPECT_EQ(hostToAddress("no such host", 80), "");
    EXPECT_EQ(whatOf([] { hostToAddressTHROW("no such host", 0); }), gai_strerror(rc));
}

TEST(socketOpsNames, addressToHostOfLoopback)
{
    std::string host = "unchanged";
    ASSERT_EQ(addressToHost(endpoint("127.0.0.1", 0), host), 0);
    EXPECT_FALSE(host.empty());
    EXPECT_NE(host, "unchanged");
}

TEST(socketOpsClose, variableFormResetsAndIgnoresInvalid)
{
    tSOCKET none = cINVALID_SOCKET;
    closeTCPSocket(none);
    EXPECT_EQ(none, cINVALID_SOCKET);

    tSOCKET fd = createTCPSocketTHROW();
    // The close sets the variable to cINVALID_SOCKET, so a copy of the number is needed to ask
    // whether the descriptor is really closed.
    const tSOCKET copy = fd;
    closeTCPSocket(fd);
    EXPECT_EQ(fd, cINVALID_SOCKET);
    EXPECT_FALSE(isOpen(copy));

    uniqueSocket owner(createTCPSocketTHROW());
    const tSOCKET held = owner.get();
    uniqueSocket moved(std::move(owner));
    // A move leaves the old owner empty, so the descriptor is closed once. A second close could
    // hit another socket that had been given the same number.
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), held);
    moved.reset();
    EXPECT_FALSE(isOpen(held));
}
