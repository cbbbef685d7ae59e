// Several requests in one stream: each is read up to its own end and answered
// in order, whatever the receives cut them into.
#include "admin/httpserver/runner.h"
#include "admin/tests/support/httppeer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class pipelined : public ::testing::Test {
protected:
    pipelined() { srv.l().setDefaultEventDrivenAction(tagAsUserData(1)); }

    // Each request is answered with its path and body.
    testServer srv;
    queueAnswerer main{srv.l(), [](refPtr<httpServer_RequestEntry> r) {
                           r->simpleResponse(r->path() + ":" + r->requestBody(), "text/plain");
                       }};
};

TEST_F(pipelined, requestsInOneSendAreAnsweredInOrder)
{
    testPeer peer(srv.port);
    peer.send("POST /one HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
              "GET /two HTTP/1.1\r\n\r\n"
              "POST /three HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"
              "POST /four HTTP/1.1\r\nContent-Length: 1\r\n\r\nz");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "/one:abc"));
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "/two:"));
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "/three:xy"));
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "/four:z"));
}

TEST_F(pipelined, bytesPastTheLengthBeginTheNextRequest)
{
    testPeer peer(srv.port);
    peer.send("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789GET /");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "/a:0123456789"));
    EXPECT_EQ(peer.readResponse(200), "");
    peer.send("b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "/b:"));
}

TEST_F(pipelined, requestsFollowedByHalfCloseAreAllAnswered)
{
    testPeer peer(srv.port);
    peer.send("GET /x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\n\r\n");
    peer.shutdownWrite();
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "/x:"));
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "/y:"));
    EXPECT_TRUE(peer.closedWithoutReply());
}

TEST_F(pipelined, nothingIsReadAfterARequestThatCloses)
{
    testPeer peer(srv.port);
    peer.send("GET /x HTTP/1.1\r\nConnection: close\r\n\r\nGET /y HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "/x:"));
    EXPECT_TRUE(peer.closedWithoutReply());
}

TEST_F(pipelined, longPipelineAndAnotherClientBothGetServed)
{
    std::string many;
    const int count = 300;
    for (int i = 0; i < count; ++i) many += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    testPeer busy(srv.port);
    busy.send(many);
    testPeer other(srv.port);
    other.send("GET /other HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.readResponse(), okReply("text/plain", "/other:"));
    for (int i = 0; i < count; ++i) ASSERT_EQ(busy.readResponse(), okReply("text/plain", "/" + std::to_string(i) + ":"));
}

// A client that sends a long pipeline and reads nothing until the server has
// stopped answering it for want of room: the rest is answered as it reads.
TEST_F(pipelined, repliesReadLateAllArriveInOrder)
{
    const int count = 20000;
    std::string many;
    for (int i = 0; i < count; ++i) many += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    testPeer late(srv.port);
    std::thread sender([&] { late.send(many); });
    // Replies wait in the server's send queue: the client's window is full.
    ASSERT_TRUE(eventually([&] { return serverSideQueues(srv.port).largestTx > (16 << 10); }, 10000));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(late.readResponse(), okReply("text/plain", "/" + std::to_string(i) + ":")) << i;
    sender.join();
}

} // namespace
