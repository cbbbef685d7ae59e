// The HTTP server over real loopback connections: how requests are read, which
// action answers them, the reply bytes and the keep-alive rule.
#include "admin/httpserver/listener.h"
#include "admin/httpserver/requestentry.h"
#include "admin/httpserver/runner.h"
#include "admin/tests/support/httppeer.h"
#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <memory>
#include <string>
#include <vector>

namespace {

// The request as the echo handler reports it: method|path|version|query|headers|body.
std::string describe(const httpServer_RequestEntry& r)
{
    std::string query, headers;
    for (const auto& e : r.requestQuery()) query += e.getKey().hideAsString() + "=" + e.getValue().hideAsString() + "&";
    for (const auto& [name, value] : r.headers()) headers += name + "=" + value + ";";
    return r.method() + "|" + r.path() + "|" + r.version() + "|" + query + "|" + headers + "|" + r.requestBody();
}

// Every path is queued and answered with its own description.
class echoServer : public ::testing::Test {
protected:
    echoServer()
    {
        srv.l().setDefaultEventDrivenAction(tagAsUserData(1));
    }
    std::string ask(const std::string& request)
    {
        testPeer peer(srv.port);
        peer.send(request);
        const std::string reply = peer.readResponse();
        const size_t body = reply.find("\r\n\r\n");
        return body == std::string::npos ? "(no reply)" : reply.substr(body + 4);
    }

    testServer srv;
    queueAnswerer main{srv.l(), [](refPtr<httpServer_RequestEntry> r) { r->simpleResponse(describe(*r), "text/plain"); }};
};

struct parseCase {
    const char* name;
    std::string request;
    std::string expected;
};

TEST_F(echoServer, readsRequestLinesHeadersAndBodies)
{
    const std::vector<parseCase> cases = {
        {"plain", "GET /index.html HTTP/1.1\r\n\r\n", "GET|/index.html|HTTP/1.1|||"},
        {"absolute target", "GET http://host:8000/api?seq=1 HTTP/1.1\r\n\r\n", "GET|/api|HTTP/1.1|seq=1&||"},
        {"empty method", " / HTTP/1.1\r\n\r\n", "|/|HTTP/1.1|||"},
        {"version keeps its blank", "GET / HTTP/1.1 extra\r\n\r\n", "GET|/|HTTP/1.1 extra|||"},
        {"question mark alone", "GET /path? HTTP/1.1\r\n\r\n", "GET|/path|HTTP/1.1|||"},
        {"query without value", "GET /p?a=1&b HTTP/1.1\r\n\r\n", "GET|/p|HTTP/1.1|a=1&b=&||"},
        {"escapes stay in the path", "GET /a%20b HTTP/1.1\r\n\r\n", "GET|/a%20b|HTTP/1.1|||"},
        {"header blanks stripped", "POST / HTTP/1.1\r\nContent-Length:  12 \r\n\r\nhello world!",
         "POST|/|HTTP/1.1||content-length=12;|hello world!"},
        {"repeated name keeps the last", "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n", "GET|/|HTTP/1.1||x-a=2;|"},
        {"value keeps its colons", "GET / HTTP/1.1\r\nHost: a:80\r\n\r\n", "GET|/|HTTP/1.1||host=a:80;|"},
        {"tab around a value", "GET / HTTP/1.1\r\nX-A:\t1 2\t\r\n\r\n", "GET|/|HTTP/1.1||x-a=1 2;|"},
        {"same length twice is one", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
         "POST|/|HTTP/1.1||content-length=2;|ok"},
        {"identity coding means no body", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
         "POST|/|HTTP/1.1||transfer-encoding=identity;|"},
        {"chunked, capital C", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5;name=v\r\nhello\r\n0\r\n\r\n",
         "POST|/|HTTP/1.1||transfer-encoding=Chunked;|hello"},
        {"chunks and a trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T:  v \r\n\r\n",
         "POST|/|HTTP/1.1||transfer-encoding=chunked;x-t=v;|abc0123456789"},
        {"no length means no body", "POST / HTTP/1.1\r\n\r\n", "POST|/|HTTP/1.1|||"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.expected) << c.name;
}

// A literal with its zero bytes.
template <size_t N> std::string withNul(const char (&text)[N]) { return std::string(text, N - 1); }

// Each head below could be split into requests in more than one way; a second
// request hidden in it must never be answered.
TEST_F(echoServer, ambiguousFramingClosesWithoutReply)
{
    const std::string post = "POST /first HTTP/1.1\r\n";
    const std::string hidden = "GET /smuggled HTTP/1.1\r\n\r\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"length and coding", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden},
        {"coding and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 30\r\n\r\n0\r\n\r\n" + hidden},
        {"identity coding and length", post + "Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n" + hidden},
        {"two lengths", post + "Content-Length: 0\r\nContent-Length: 26\r\n\r\n" + hidden},
        {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n" + hidden},
        {"blank before the colon", post + "Content-Length : 26\r\n\r\n" + hidden},
        {"tab before the colon", post + "Content-Length\t: 26\r\n\r\n" + hidden},
        {"blank inside the name", post + "Content Length: 26\r\n\r\n" + hidden},
        {"folded line", post + "X-A: 1\r\n Content-Length: 26\r\n\r\n" + hidden},
        {"folded by a tab", post + "X-A: 1\r\n\tContent-Length: 26\r\n\r\n" + hidden},
        {"header ended by LF alone", post + "X-A: 1\nContent-Length: 26\r\n\r\n" + hidden},
        {"request line ended by LF alone", "POST /first HTTP/1.1\nContent-Length: 26\r\n\r\n" + hidden},
        {"head ended by LF alone", post + "X-A: 1\r\n\n" + hidden},
        {"CR inside a header", post + "X-A: 1\rContent-Length: 26\r\n\r\n" + hidden},
        {"CR inside the request line", "POST /first\rX HTTP/1.1\r\n\r\n" + hidden},
        {"NUL inside a header", post + withNul("X-A: 1\0\r\n\r\n") + hidden},
        {"NUL inside the request line", withNul("GET /a\0b HTTP/1.1\r\n\r\n") + hidden},
        {"vertical tab around a length", post + "Content-Length: \v26\r\n\r\n" + hidden},
        {"chunk data without its CR LF", post + "Transfer-Encoding: chunked\r\n\r\n2\r\nabXX0\r\n\r\n" + hidden},
        {"length as a list", post + "Content-Length: 0, 0\r\n\r\n" + hidden},
    };
    for (const auto& [name, bytes] : cases) {
        testPeer peer(srv.port);
        peer.send(bytes);
        EXPECT_TRUE(peer.closedWithoutReply(3000)) << name << ": " << peer.pending();
    }
}

TEST_F(echoServer, bodyArrivingInPiecesIsWaitedFor)
{
    testPeer peer(srv.port);
    peer.send("POST /x HTTP/1.1\r\nContent-Len");
    peer.send("gth: 10\r\n\r\n01234");
    EXPECT_EQ(peer.readResponse(200), "");
    peer.send("56789");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "POST|/x|HTTP/1.1||content-length=10;|0123456789"));
}

TEST_F(echoServer, requestOnKeptConnectionStartsAfresh)
{
    testPeer peer(srv.port);
    peer.send("POST /a?x=1 HTTP/1.1\r\nX-One: 1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_NE(peer.readResponse().find("POST|/a|HTTP/1.1|x=1&|content-length=3;x-one=1;|abc"), std::string::npos);
    peer.send("GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "GET|/b|HTTP/1.1|||"));
}

// ---- actions and replies ----

class dispatchServer : public ::testing::Test {
protected:
    std::string ask(const std::string& request)
    {
        testPeer peer(srv.port);
        peer.send(request);
        return peer.readResponse();
    }
    testServer srv;
    tempFolder dir{"httpfile"};
};

const std::string notFound = "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html\r\nContent-Length:91\r\n\r\n"
                             "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Hostrel)</BODY></HTML>";

TEST_F(dispatchServer, pathsMatchWholeAndTheDefaultAnswersTheRest)
{
    srv.l().addLiteralUrl("/api", "text/xml", "<r/>");
    EXPECT_EQ(ask("GET /api HTTP/1.1\r\n\r\n"), okReply("text/xml", "<r/>"));
    EXPECT_EQ(ask("GET /api?x=1 HTTP/1.1\r\n\r\n"), okReply("text/xml", "<r/>"));
    // The default action is a 200 literal of the not-found page, as it always was.
    const std::string fallback = okReply("text/html", notFoundPage);
    EXPECT_EQ(ask("GET /API HTTP/1.1\r\n\r\n"), fallback);
    EXPECT_EQ(ask("GET /api/ HTTP/1.1\r\n\r\n"), fallback);
    srv.l().removePath("/api");
    EXPECT_EQ(ask("GET /api HTTP/1.1\r\n\r\n"), fallback);
    srv.l().setDefaultLiteralAction("text/plain", "nothing here");
    EXPECT_EQ(ask("GET /else HTTP/1.1\r\n\r\n"), okReply("text/plain", "nothing here"));
}

TEST_F(dispatchServer, fileActionServesOnlyItsFile)
{
    const std::string content(1000, 'x');
    srv.l().addFileUrl("/crossdomain.xml", "text/xml", dir.file("policy.xml", content));
    dir.file("secret.txt", "do not serve");
    EXPECT_EQ(ask("GET /crossdomain.xml?x=1 HTTP/1.1\r\n\r\n"), okReply("text/xml", content));
    // A path naming another file, or climbing out, never reaches the file system.
    srv.l().setDefaultAction(httpServer_Actions::action(httpServer_Actions::action::none, "", ""));
    EXPECT_EQ(ask("GET /secret.txt HTTP/1.1\r\n\r\n"), notFound);
    EXPECT_EQ(ask("GET /crossdomain.xml/../secret.txt HTTP/1.1\r\n\r\n"), notFound);
    EXPECT_EQ(ask("GET " + dir.path("secret.txt") + " HTTP/1.1\r\n\r\n"), notFound);
}

TEST_F(dispatchServer, missingEmptyOrSpecialFileIsNotFound)
{
    srv.l().addFileUrl("/missing", "text/xml", dir.path("none.xml"));
    srv.l().addFileUrl("/empty", "text/xml", dir.file("empty.xml", ""));
    srv.l().addFileUrl("/folder", "text/xml", dir.path());
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    srv.l().addFileUrl("/fifo", "text/xml", fifo);
    for (const char* path : {"/missing", "/empty", "/folder", "/fifo"})
        EXPECT_EQ(ask(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"), notFound) << path;
}

TEST_F(dispatchServer, mainLoopSeesTagPeerAndHeaders)
{
    refPtr<httpServer_RequestEntry> seen;
    auto main = std::make_unique<queueAnswerer>(srv.l(), [&](refPtr<httpServer_RequestEntry> r) {
        seen = r;
        r->simpleResponse("done", "text/plain");
    });
    srv.l().addEventDrivenUrl("/tagged", 7);
    srv.l().addEventDrivenUrl("/tagged", 9); // replaces the first tag
    EXPECT_EQ(ask("GET /tagged HTTP/1.1\r\nContent-Type: text/xml\r\n\r\n"), okReply("text/plain", "done"));
    main.reset();
    ASSERT_TRUE(seen);
    EXPECT_EQ(userDataAsTag(seen->userData()), 9);
    EXPECT_EQ(seen->peerAddress(), "127.0.0.1");
    EXPECT_GT(seen->peerPort(), 0);
    EXPECT_EQ(seen->header("content-type"), "text/xml");
    EXPECT_EQ(seen->header("Content-Type"), "");
    EXPECT_TRUE(seen->answered());
    EXPECT_TRUE(srv.l().requestQueueEmpty());
    EXPECT_FALSE(srv.l().getRequestQueueEntry());
}

// Set by each test that uses it: a callback is a plain function.
std::atomic<int> readyCalls{0};
bool readyOnSecondCall(refPtr<httpServer_RequestEntry> r)
{
    const int calls = ++readyCalls;
    if (calls < 2) return false;
    r->response() = okReply("text/plain", "called " + std::to_string(calls));
    return true;
}

TEST_F(dispatchServer, callbackThatIsNotReadyIsAskedAgain)
{
    readyCalls = 0;
    srv.l().addCallbackUrl("/cb", readyOnSecondCall, nullptr);
    EXPECT_EQ(ask("GET /cb HTTP/1.1\r\n\r\n"), okReply("text/plain", "called 2"));
}

std::atomic<int> handedSocket{-1};
void takeSocket(refPtr<httpServer_RequestEntry>, int socket) { handedSocket = socket; }

TEST_F(dispatchServer, socketCallbackTakesTheOpenSocket)
{
    handedSocket = -1;
    srv.l().addSocketCallbackUrl("/stream", takeSocket, nullptr);
    testPeer peer(srv.port);
    peer.send("GET /stream HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 200 && handedSocket < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(handedSocket, 0);
    // Still open, still non-blocking, and nothing was sent on it.
    EXPECT_NE(::fcntl(handedSocket, F_GETFL) & O_NONBLOCK, 0);
    const std::string hello = "stream data";
    ASSERT_EQ(::send(handedSocket, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    EXPECT_FALSE(peer.closedWithoutReply(300));
    EXPECT_EQ(peer.pending(), hello);
    ::close(handedSocket);
}

struct keepCase {
    const char* name;
    std::string request;
    bool kept;
    bool saysKeepAlive = false; // an HTTP/1.0 client is told, or it waits for the close
};

TEST_F(dispatchServer, keepAliveRule)
{
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    const std::vector<keepCase> cases = {
        {"1.0 without header", "GET / HTTP/1.0\r\n\r\n", false},
        {"1.0 with Keep-Alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, true},
        {"1.1 without header", "GET / HTTP/1.1\r\n\r\n", true},
        {"1.1 with cLoSe", "GET / HTTP/1.1\r\nConnection: cLoSe\r\n\r\n", false},
        {"1.1 with close, TE", "GET / HTTP/1.1\r\nConnection: close, TE\r\n\r\n", true},
        {"lower-case version", "GET / http/1.0\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        testPeer peer(srv.port);
        peer.send(c.request);
        std::string expected = okReply("text/plain", "ok");
        if (c.saysKeepAlive) expected.insert(expected.find("\r\n") + 2, "Connection: keep-alive\r\n");
        EXPECT_EQ(peer.readResponse(), expected) << c.name;
        EXPECT_EQ(peer.closedWithoutReply(c.kept ? 200 : 3000), !c.kept) << c.name;
    }
}

// A client that reads to the end of the connection (a benchmark tool, a
// script) must learn from the reply that the connection stays: an HTTP/1.0
// request that asked to keep it gets a reply that says so, a reply of the main
// loop included; one whose head says otherwise ends the connection.
TEST(http10KeepAlive, theReplySaysSoOrTheConnectionCloses)
{
    testServer srv;
    srv.l().setDefaultEventDrivenAction(tagAsUserData(1));
    queueAnswerer main(srv.l(), [](refPtr<httpServer_RequestEntry> r) {
        if (r->path() == "/closing")
            r->rawResponse("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno");
        else
            r->simpleResponse("yes", "text/plain");
    });
    testPeer peer(srv.port);
    for (int i = 0; i < 2; ++i) {
        peer.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(peer.readResponse(), "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type:text/plain\r\n"
                                       "Content-Length:3\r\n\r\nyes");
    }
    peer.send("GET /closing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno");
    EXPECT_TRUE(peer.closedWithoutReply());
}

TEST_F(dispatchServer, largeReplyIsSentWhole)
{
    std::string body(3 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    srv.l().addLiteralUrl("/big", "application/octet-stream", body);
    EXPECT_EQ(ask("GET /big HTTP/1.1\r\n\r\n"), okReply("application/octet-stream", body));
}

// ---- the server's own answers ----

std::string closingReply(const std::string& status, const std::string& text)
{
    const std::string page = "<html><body>" + text + "</body></html>";
    return "HTTP/1.1 " + status + "\r\nContent-Type:text/html\r\nConnection: close\r\nContent-Length:" +
           std::to_string(page.size()) + "\r\n\r\n" + page;
}
const std::string bodyTooLarge = closingReply("413 Payload Too Large", "Payload Too Large");
const std::string headTooLarge = closingReply("431 Request Header Fields Too Large", "Request Header Fields Too Large");
const std::string goAhead = "HTTP/1.1 100 Continue\r\n\r\n";

// A GET head of exactly size bytes, in lines that each keep within the line bound.
std::string headOfSize(size_t size)
{
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; head.size() + 2 < size; ++i) {
        const std::string name = "H" + std::to_string(i) + ":";
        const size_t room = size - 2 - head.size();
        // Never leave a rest too short for a line of its own.
        size_t line = std::min<size_t>(room, 8000);
        if (room - line != 0 && room - line < 16) line -= 16;
        head += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    }
    return head + "\r\n";
}

struct refusalCase {
    const char* name;
    std::string bytes;
    std::string reply;
};

TEST(refusals, oversizedRequestsAreToldWhyThenClosed)
{
    httpServer_Limits l = shortLimits();
    l.m_maxBodySize = 1024;
    testServer srv(l);
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    const std::string post = "POST / HTTP/1.1\r\n";
    std::string manyHeaders = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) manyHeaders += "H" + std::to_string(i) + ": v\r\n";
    const std::vector<refusalCase> cases = {
        {"length over the cap", post + "Content-Length: 1025\r\n\r\n", bodyTooLarge},
        {"overflowing length", post + "Content-Length: 99999999999999999999999\r\n\r\n", bodyTooLarge},
        {"overflowing chunk size", post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffffff\r\n", bodyTooLarge},
        {"chunks over the cap",
         post + "Transfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'a') + "\r\n201\r\n", bodyTooLarge},
        {"over the cap with the body sent along", post + "Content-Length: 200000\r\n\r\n" + std::string(200000, 'b'),
         bodyTooLarge},
        {"request line too long", "GET /" + std::string(9000, 'a'), headTooLarge},
        {"header line too long", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), headTooLarge},
        {"complete overlong line", "GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", headTooLarge},
        {"too many headers", manyHeaders + "\r\n", headTooLarge},
        {"head over 64 KiB", headOfSize(65537), headTooLarge},
        {"head over 64 KiB, not yet ended", headOfSize(70000).substr(0, 69000), headTooLarge},
        {"trailers over the cap", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + headOfSize(65536).substr(16),
         headTooLarge},
    };
    for (const auto& c : cases) {
        testPeer peer(srv.port);
        peer.send(c.bytes);
        EXPECT_EQ(peer.readResponse(), c.reply) << c.name;
        // Closing its side, as a client does, ends the server's draining at once.
        peer.shutdownWrite();
        EXPECT_TRUE(peer.closedWithoutReply()) << c.name;
    }
    testPeer full(srv.port);
    ASSERT_EQ(headOfSize(65536).size(), 65536u);
    full.send(headOfSize(65536));
    EXPECT_EQ(full.readResponse(), okReply("text/plain", "ok"));
}

TEST_F(dispatchServer, expectContinueGetsTheGoAheadBeforeTheBody)
{
    srv.l().addLiteralUrl("/up", "text/plain", "ok");
    testPeer peer(srv.port);
    peer.send("POST /up HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), goAhead);
    peer.send("body");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "ok"));
    peer.send("POST /up HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), goAhead);
    peer.send("4\r\nbody\r\n0\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "ok"));
    // No body to wait for, the body already on its way, or a client that does
    // not know the interim reply: the answer comes first.
    for (const char* head : {"POST /up HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
                             "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody",
                             "POST /up HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"}) {
        peer.send(head);
        const bool http10 = std::string(head).find("1.0") != std::string::npos;
        if (http10) peer.send("body");
        std::string expected = okReply("text/plain", "ok");
        if (http10) expected.insert(expected.find("\r\n") + 2, "Connection: keep-alive\r\n");
        EXPECT_EQ(peer.readResponse(), expected) << head;
    }
    // A body that would be refused is refused before it is sent.
    testPeer big(srv.port);
    big.send("POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n");
    EXPECT_EQ(big.readResponse(), bodyTooLarge);
}

TEST_F(dispatchServer, headGetsTheHeadAlone)
{
    srv.l().addLiteralUrl("/", "text/plain", "hello");
    srv.l().addFileUrl("/f", "text/xml", dir.file("f.xml", "<x/>"));
    testPeer peer(srv.port);
    peer.send("HEAD / HTTP/1.1\r\n\r\nHEAD /f HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    peer.closedWithoutReply();
    const std::string plain = okReply("text/plain", "hello"), file = okReply("text/xml", "<x/>");
    EXPECT_EQ(peer.pending(), plain.substr(0, plain.size() - 5) + file.substr(0, file.size() - 4) + plain);
}

TEST(answers, mainLoopAnswersWhatItTookHoweverLate)
{
    httpServer_Limits l = shortLimits();
    l.m_answerTimeoutMs = 100;
    testServer srv(l);
    srv.l().addEventDrivenUrl("/api", 1);
    OVN_namespace::mutex lock;
    refPtr<httpServer_RequestEntry> taken;
    event tookIt(true);
    queueAnswerer main(srv.l(), [&](refPtr<httpServer_RequestEntry> r) {
        stackLock sl(lock);
        taken = r;
        tookIt.set();
    });
    testPeer peer(srv.port);
    peer.send("POST /api HTTP/1.1\r\nContent-Length: 2\r\n\r\nop");
    ASSERT_TRUE(tookIt.timedWait(5000));
    // Well past the answer time-out nothing has been sent in the main loop's name.
    EXPECT_EQ(peer.readResponse(600), "");
    {
        stackLock sl(lock);
        taken->simpleResponse("done", "text/plain");
    }
    EXPECT_EQ(peer.readResponse(), okReply("text/plain", "done"));
}

TEST(answers, stopAnswersUntakenRequestsWithAClosing503)
{
    auto srv = std::make_unique<testServer>();
    srv->l().addEventDrivenUrl("/api", 1);
    testPeer peer(srv->port);
    peer.send("GET /api HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 1000 && srv->l().requestQueueEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(srv->l().requestQueueEmpty());
    srv.reset();
    EXPECT_EQ(peer.readResponse(), closingReply("503 Service Unavailable", "Service Unavailable"));
    EXPECT_TRUE(peer.closedWithoutReply());
}

bool failingCallback(refPtr<httpServer_RequestEntry>) { throw std::runtime_error("handler failed"); }

TEST_F(dispatchServer, failedCallbackGetsAClosing500)
{
    srv.l().addCallbackUrl("/cb", failingCallback, nullptr);
    testPeer peer(srv.port);
    peer.send("GET /cb HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.readResponse(), closingReply("500 Internal Server Error", "Internal Server Error"));
    peer.shutdownWrite();
    EXPECT_TRUE(peer.closedWithoutReply());
}

// ---- time-outs ----

TEST(headTimeOut, headMustArriveSoonerThanTheBody)
{
    httpServer_Limits l = shortLimits();
    l.m_headTimeoutMs = 300;
    testServer srv(l);
    srv.l().addLiteralUrl("/", "text/plain", "ok");
    const auto start = std::chrono::steady_clock::now();
    testPeer slowHead(srv.port);
    slowHead.send("GET / HTTP/1.1\r\nX: ");
    EXPECT_TRUE(slowHead.closedWithoutReply(4000));
    EXPECT_LT(msSince(start), 4000); // well before the request's own 5 s
    // A head that came in time leaves the body the request's whole time.
    testPeer slowBody(srv.port);
    slowBody.send("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbo");
    EXPECT_FALSE(slowBody.closedWithoutReply(900));
    slowBody.send("dy");
    EXPECT_EQ(slowBody.readResponse(), okReply("text/plain", "ok"));
}

// ---- with curl ----

// curl's output, or "" when it could not run.
std::string curl(const std::string& arguments)
{
    std::string out;
    FILE* p = ::popen(("curl --http1.1 -s -S --max-time 20 " + arguments + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(withCurl, expectContinueAndHead)
{
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    testServer srv;
    srv.l().setDefaultEventDrivenAction(tagAsUserData(1));
    queueAnswerer main(srv.l(), [](refPtr<httpServer_RequestEntry> r) {
        r->simpleResponse(r->method() + " " + r->requestBody(), "text/plain");
    });
    const std::string url = " http://127.0.0.1:" + std::to_string(srv.port) + "/x";
    // Without the go-ahead curl would wait its whole minute and run out of time.
    EXPECT_EQ(curl("--expect100-timeout 60 -H 'Expect: 100-continue' --data-binary 'a=1&b=2'" + url), "POST a=1&b=2");
    const std::string head = curl("-I" + url);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length:5"), std::string::npos) << head;
    EXPECT_EQ(head.find("HEAD "), std::string::npos) << head;
}

// ---- peer address lists ----

TEST(addressLists, entriesMatchByTextPartWithWildcards)
{
    EXPECT_TRUE(addressMatches("192.168.0.7", "192.168.*.*"));
    EXPECT_TRUE(addressMatches("10.0.0.1", "10.0.0.1"));
    EXPECT_FALSE(addressMatches("10.0.0.01", "10.0.0.1"));
    EXPECT_TRUE(addressMatches("1..2.3.4", "1.2.3.4")); // empty parts are dropped
    EXPECT_THROW(addressMatches("1.2.3", "1.2.3.4"), std::runtime_error);
    EXPECT_THROW(addressMatches("1.2.3.4", "1.2.3"), std::runtime_error);
}

TEST(addressLists, whiteListWinsAndBlackListedPeersGetNoReply)
{
    httpServer_Runner runner;
    const auto open = runner.createListener(0, "127.0.0.1", {{"127.0.0.*", 0}}, {{"127.*.*.*", 0}});
    const auto shut = runner.createListener(0, "127.0.0.2", {{"10.0.0.1", 0}}, {{"127.*.*.*", 0}});
    for (auto* l : {&open, &shut}) (**l).addLiteralUrl("/", "text/plain", "ok");
    socketOps::endpoint a, b;
    (*open).getBoundEndpoint(a);
    (*shut).getBoundEndpoint(b);
    testPeer allowed(a.port);
    allowed.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(allowed.readResponse(), okReply("text/plain", "ok"));
    testPeer refused(b.port, "127.0.0.2");
    refused.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(refused.closedWithoutReply());
}

// ---- the request entry ----

TEST(requestEntry, simpleResponseBytes)
{
    refPtr<httpServer_RequestEntry> r(new httpServer_RequestEntry);
    r->simpleResponse("<html><body>OK</body></html>", "text/html");
    EXPECT_EQ(r->response(), "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:28\r\n\r\n"
                             "<html><body>OK</body></html>");
    refPtr<httpServer_RequestEntry> e(new httpServer_RequestEntry);
    e->simpleResponse("", "text/plain");
    EXPECT_EQ(e->response(), "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:0\r\n\r\n");
    refPtr<httpServer_RequestEntry> z(new httpServer_RequestEntry);
    z->simpleResponse("ab\0de", 5, "x/y");
    EXPECT_EQ(z->response(), std::string("HTTP/1.1 200 OK\r\nContent-Type:x/y\r\nContent-Length:5\r\n\r\nab\0de", 60));
}

TEST(requestEntry, answersOnlyOnce)
{
    refPtr<httpServer_RequestEntry> r(new httpServer_RequestEntry);
    EXPECT_FALSE(r->answered());
    EXPECT_TRUE(r->statusResponse("HTTP/1.1 503 Service Unavailable\r\n", "busy"));
    const std::string first = r->response();
    r->simpleResponse("late", "text/plain");
    EXPECT_FALSE(r->signalResponse());
    EXPECT_FALSE(r->rawResponse("HTTP/1.1 200 OK\r\n\r\nlate"));
    EXPECT_EQ(r->response(), first);
    EXPECT_TRUE(r->answered());
    refPtr<httpServer_RequestEntry> raw(new httpServer_RequestEntry);
    EXPECT_TRUE(raw->rawResponse("HTTP/1.1 401 Unauthorized\r\n\r\n"));
    EXPECT_FALSE(raw->statusResponse("HTTP/1.1 503 Service Unavailable\r\n", "busy"));
    EXPECT_EQ(raw->response(), "HTTP/1.1 401 Unauthorized\r\n\r\n");
}

class loggedEntry : public ::testing::Test {
protected:
    std::string logTextOf(const std::string& request)
    {
        std::string text;
        queueAnswerer main(srv.l(), [&](refPtr<httpServer_RequestEntry> r) {
            text = r->logText();
            r->simpleResponse("", "text/plain");
        });
        testPeer peer(srv.port);
        peer.send(request);
        peer.readResponse();
        return text;
    }
    testServer srv;
};

TEST_F(loggedEntry, logTextHoldsNoCredentialsAndNoControlBytes)
{
    srv.l().addEventDrivenUrl("/api", 1);
    const std::string text = logTextOf("POST /api?pass=hunter2 HTTP/1.1\r\nAuthorization: Basic YWRtaW46aHVudGVyMg==\r\n"
                                       "Cookie: s=1\r\nUser-Agent: a\x1b[31mred\tx\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(text.find("YWRtaW46"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("s=1"), std::string::npos);
    EXPECT_NE(text.find("user-agent: a\\x1B[31mred\\x09x"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.rfind("POST /api?... HTTP/1.1", 0), 0u) << text;
}

TEST(logEscape, capsAndEscapes)
{
    EXPECT_EQ(httpLogEscape("a\r\nb\\c", 100), "a\\x0D\\x0Ab\\x5Cc");
    EXPECT_EQ(httpLogEscape(std::string(300, 'x'), 10), std::string(10, 'x') + "...");
    EXPECT_EQ(httpLogEscape("\x7f", 5), "\\x7F");
}

} // namespace
