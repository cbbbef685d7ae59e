// The HTTP client against the project's own server and against a scripted
// peer that sends exactly the bytes a case needs.
#include "admin/httpclient/connection.h"
#include "admin/httpclient/request.h"
#include "admin/httpclient/runner.h"
#include "admin/tests/support/httppeer.h"
#include "admin/tests/support/scriptedserver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using requestPtr = refPtr<httpClient_Request>;
using entryPtr = refPtr<httpClient_RequestResponseEntry>;

// Where the forms that return a body put what the test does not look at.
thread_local std::string ignored;

requestPtr get(int port, const std::string& path, int timeoutMs = 5000)
{
    requestPtr r(new httpClient_Request("127.0.0.1", port, path));
    r->setTimeout(timeoutMs);
    return r;
}

// A port where nothing listens.
int closedPort()
{
    socketOps::uniqueSocket s(socketOps::createTCPSocketTHROW());
    socketOps::bindTHROW(s.get(), 0, "127.0.0.1");
    socketOps::endpoint e;
    socketOps::getSockNameTHROW(s.get(), e);
    return e.port;
}

TEST(clientRequest, requestTextByteForByte)
{
    httpClient_Request plain("example.org", 8080, "/a b");
    EXPECT_EQ(httpClient_Connection::formatRequest(plain),
              "GET /a%20b HTTP/1.1\r\nAccept: */*\r\nHost: example.org\r\nContent-Length:0\r\n\r\n");
    httpClient_Request post("h", 80, "POST", "/api");
    post.setBody("op=test");
    post.setHeader("Content-Length", "99"); // never sent beside the real one
    post.setHeader("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(httpClient_Connection::formatRequest(post),
              "POST /api HTTP/1.1\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: h\r\n"
              "Content-Length:7\r\n\r\nop=test");
}

// ---- against the server ----

class clientAndServer : public ::testing::Test {
protected:
    clientAndServer()
    {
        srv.l().addLiteralUrl("/plain", "text/plain", "hello");
        srv.l().addEventDrivenUrl("/who", 1);
    }
    testServer srv;
    // Answers with the client's port, so that the tests see which connection came.
    queueAnswerer main{srv.l(), [](refPtr<httpServer_RequestEntry> r) {
                           r->simpleResponse(std::to_string(r->peerPort()) + " " + r->method() + " " + r->requestBody(),
                                             "text/plain");
                       }};
    httpClient_Runner runner;
};

TEST_F(clientAndServer, plainResponseOnEveryForm)
{
    std::string version, body;
    int status = 0;
    std::map<std::string, std::string> headers;
    get(srv.port, "/plain")->execute(version, status, headers, body, runner);
    EXPECT_EQ(version, "HTTP/1.1");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(headers.at("Content-Type"), "text/plain");
    EXPECT_EQ(runner.connectionCount(), 0u);
    std::string alone;
    get(srv.port, "/plain")->execute(alone);
    EXPECT_EQ(alone, "hello");
    int missing = 0;
    std::string page;
    get(srv.port, "/nothing")->execute(missing, page, runner);
    EXPECT_EQ(missing, 200); // the default action answers 200 with the not-found page
    EXPECT_NE(page.find("Resource Not Found"), std::string::npos);
}

struct progress {
    std::vector<std::string> texts;
    std::vector<std::string> errors;
    entryPtr response;
    event done{true};
};

void onResponse(requestPtr, entryPtr e, void* p)
{
    static_cast<progress*>(p)->response = e;
    static_cast<progress*>(p)->done.set();
}
void onError(requestPtr, const std::string& text, void* p)
{
    static_cast<progress*>(p)->errors.push_back(text);
    static_cast<progress*>(p)->done.set();
}
void onStatus(requestPtr, const std::string& text, void* p) { static_cast<progress*>(p)->texts.push_back(text); }

TEST_F(clientAndServer, keptConnectionCarriesTheNextRequest)
{
    const auto c = runner.createConnection({"127.0.0.1", srv.port});
    progress first, second;
    (*c).queueRequest(get(srv.port, "/who"), onResponse, onError, onStatus, &first);
    ASSERT_TRUE(first.done.timedWait(5000));
    requestPtr post = (*c).makeRequest("POST", "/who");
    post->setBody("form");
    (*c).queueRequest(post, onResponse, onError, onStatus, &second);
    ASSERT_TRUE(second.done.timedWait(5000));
    const std::string a = first.response->getBody(), b = second.response->getBody();
    EXPECT_EQ(a.substr(0, a.find(' ')), b.substr(0, b.find(' '))) << "a new connection was made";
    EXPECT_EQ(b.substr(b.find(' ')), " POST form");
    EXPECT_EQ(first.texts, (std::vector<std::string>{"Connecting", "Sending request", "Reading response status",
                                                     "Reading response headers",
                                                     "Reading response body (identity encoding)"}));
    EXPECT_EQ(second.texts.front(), "Sending request");
    runner.removeConnection(c);
}

TEST_F(clientAndServer, connectionTheServerClosedWhileIdleIsRenewed)
{
    httpServer_Limits quick = shortLimits();
    quick.m_idleTimeoutMs = 100;
    testServer impatient(quick);
    impatient.l().addLiteralUrl("/", "text/plain", "again");
    const auto c = runner.createConnection({"127.0.0.1", impatient.port});
    std::string body;
    get(impatient.port, "/")->execute(body, *c);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    get(impatient.port, "/")->execute(body, *c);
    EXPECT_EQ(body, "again");
    runner.removeConnection(c);
}

TEST_F(clientAndServer, socketsAboveTheSelectLimitWork)
{
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (saved.rlim_max < 1400) GTEST_SKIP() << "descriptor limit too low";
    rlimit more = saved;
    more.rlim_cur = std::min<rlim_t>(4096, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &more);
    std::vector<int> filler;
    while (filler.empty() || filler.back() < FD_SETSIZE + 50) filler.push_back(::open("/dev/null", O_RDONLY));
    std::string body;
    get(srv.port, "/plain")->execute(body, runner);
    EXPECT_EQ(body, "hello");
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// ---- failures, attempts and time-outs ----

TEST(clientFailures, refusedConnectGivesUpAfterOneAttempt)
{
    httpClient_Runner runner;
    const int port = closedPort();
    EXPECT_EQ(failureOf([&] { get(port, "/")->execute(ignored, runner); }), "Connection refused");
    EXPECT_EQ(runner.connectionCount(), 0u);
}

TEST(clientFailures, everyAttemptButTheLastIsReportedAsProgress)
{
    httpClient_Runner runner;
    const int port = closedPort();
    const auto c = runner.createConnection({"127.0.0.1", port});
    requestPtr r = get(port, "/");
    r->setMaxErrors(3);
    progress p;
    (*c).queueRequest(r, onResponse, onError, onStatus, &p);
    ASSERT_TRUE(p.done.timedWait(5000));
    EXPECT_EQ(p.errors, std::vector<std::string>{"Connection refused"});
    std::vector<std::string> connecting, failures;
    for (const auto& t : p.texts) (t == "Connecting" ? connecting : failures).push_back(t);
    EXPECT_EQ(connecting.size(), 3u);
    EXPECT_EQ(failures, (std::vector<std::string>{"Connection refused", "Connection refused"}));
    runner.removeConnection(c);
}

bool neverContinue(requestPtr, void*) { return false; }

TEST(clientFailures, abortFromTheContinueCallback)
{
    httpClient_Runner runner;
    const int port = closedPort();
    const auto c = runner.createConnection({"127.0.0.1", port});
    progress p;
    (*c).queueRequest(get(port, "/"), onResponse, onError, onStatus, neverContinue, &p);
    ASSERT_TRUE(p.done.timedWait(5000));
    EXPECT_EQ(p.errors, std::vector<std::string>{"User abort"});
    runner.removeConnection(c);
}

TEST(clientFailures, serverThatNeverAnswersTimesOut)
{
    scriptedServer silent({{"", false, true}});
    httpClient_Runner runner;
    const auto start = clock_type::now();
    EXPECT_EQ(failureOf([&] { get(silent.port, "/", 200)->execute(ignored, runner); }), "Timeout");
    EXPECT_LT(msSince(start), 2000);
    EXPECT_GE(msSince(start), 190);
}

TEST(clientFailures, blockingWaitHasALimitEvenWithoutARequestTimeOut)
{
    scriptedServer silent({{"", false, true}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    httpClient_Runner runner;
    requestPtr r = get(silent.port, "/", 0);
    r->setWaitLimit(200);
    const auto start = clock_type::now();
    EXPECT_EQ(failureOf([&] { r->execute(ignored, runner); }), "Timeout");
    EXPECT_LT(msSince(start), 2000);
    // The runner goes on serving others.
    std::string body;
    get(silent.port, "/")->execute(body, runner);
    EXPECT_EQ(body, "ok");
}

TEST(clientFailures, connectThatNeverCompletesTimesOut)
{
    // A listener that never accepts: once its queue is full, connects hang.
    socketOps::uniqueSocket full(socketOps::createTCPSocketTHROW());
    socketOps::bindTHROW(full.get(), 0, "127.0.0.1");
    socketOps::listenTHROW(full.get(), 0);
    socketOps::endpoint e;
    socketOps::getSockNameTHROW(full.get(), e);
    std::vector<std::unique_ptr<socketOps::uniqueSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<socketOps::uniqueSocket>(socketOps::createTCPSocketTHROW()));
        socketOps::setNonblock(fillers.back()->get(), true);
        socketOps::connectSocket(fillers.back()->get(), "127.0.0.1", e.port);
    }
    httpClient_Runner runner;
    const std::string failure = failureOf([&] { get(e.port, "/", 300)->execute(ignored, runner); });
    if (failure == "Timeout") GTEST_SKIP() << "this kernel completed the connect";
    EXPECT_EQ(failure, "Connect timeout");
}

TEST(clientFailures, queueingForAnotherHostOrPortIsRefused)
{
    httpClient_Runner runner;
    const auto c = runner.createConnection({"127.0.0.1", 80});
    requestPtr otherHost(new httpClient_Request("127.0.0.1 ", 80, "/"));
    EXPECT_EQ(failureOf([&] { (*c).queueRequest(otherHost); }),
              "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>) - IP host in "
              "request does not match connection object");
    requestPtr otherPort(new httpClient_Request("127.0.0.1", 81, "/"));
    EXPECT_NE(failureOf([&] { (*c).queueRequest(otherPort); }).find("IP port in request does not match"),
              std::string::npos);
    requestPtr injected(new httpClient_Request("127.0.0.1", 80, "/"));
    injected->setHeader("X", "a\r\nEvil: 1");
    EXPECT_NE(failureOf([&] { (*c).queueRequest(injected); }).find("Line break"), std::string::npos);
    runner.removeConnection(c);
    EXPECT_EQ(failureOf([&] { runner.removeConnection(c); }),
              "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, trigger> >) "
              "Connection for 127.0.0.1:80 does not exist");
}

TEST(clientFailures, descriptorTakesLiteralsAndLooksUpNames)
{
    const httpClient_Connection::connectionDescriptor literal("10.0.0.7", 80);
    EXPECT_EQ(literal.m_address, "10.0.0.7");
    // A name is looked up (localhost comes from the hosts file, not from a name server).
    const httpClient_Connection::connectionDescriptor local("localhost", 80);
    EXPECT_EQ(local.m_host, "localhost");
    EXPECT_EQ(local.m_address, "127.0.0.1");
}

TEST(clientFailures, destroyingTheRunnerCallsNoCallback)
{
    scriptedServer silent({{"", false, true}});
    auto runner = std::make_unique<httpClient_Runner>();
    const auto c = runner->createConnection({"127.0.0.1", silent.port});
    progress p;
    (*c).queueRequest(get(silent.port, "/"), onResponse, onError, nullptr, &p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = clock_type::now();
    runner.reset();
    EXPECT_LT(msSince(start), 500);
    EXPECT_FALSE(p.done.timedWait(0));
}

// The error callback runs while its request still heads the queue: a status
// report it makes reaches that request, not the one behind it.
struct probe {
    httpClient_Connection* connection = nullptr;
    progress failing, behind;
};

void reportFromErrorCallback(requestPtr, const std::string& text, void* p)
{
    auto& pr = *static_cast<probe*>(p);
    pr.connection->notifyStatus("still the head");
    pr.failing.errors.push_back(text);
    pr.failing.done.set();
}
void failingStatus(requestPtr, const std::string& text, void* p) { static_cast<probe*>(p)->failing.texts.push_back(text); }
void behindStatus(requestPtr, const std::string& text, void* p) { static_cast<probe*>(p)->behind.texts.push_back(text); }
void behindError(requestPtr, const std::string& text, void* p)
{
    static_cast<probe*>(p)->behind.errors.push_back(text);
    static_cast<probe*>(p)->behind.done.set();
}

TEST(clientFailures, errorCallbackRunsBeforeTheRequestLeavesTheQueue)
{
    httpClient_Runner runner;
    const int port = closedPort();
    const auto c = runner.createConnection({"127.0.0.1", port});
    probe p;
    p.connection = &static_cast<httpClient_Connection&>(*c);
    (*c).queueRequest(get(port, "/"), nullptr, reportFromErrorCallback, failingStatus, &p);
    (*c).queueRequest(get(port, "/"), nullptr, behindError, behindStatus, &p);
    ASSERT_TRUE(p.behind.done.timedWait(5000));
    EXPECT_EQ(p.failing.errors, std::vector<std::string>{"Connection refused"});
    EXPECT_EQ(p.failing.texts.back(), "still the head");
    EXPECT_EQ(std::count(p.behind.texts.begin(), p.behind.texts.end(), "still the head"), 0);
    runner.removeConnection(c);
}

// Throws something that is no std::exception once the state that reports
// the given progress text has begun.
struct thrower {
    std::string after;
    bool armed = false;
    progress seen;
};
void armOnText(requestPtr, const std::string& text, void* p)
{
    auto& t = *static_cast<thrower*>(p);
    t.armed = t.armed || text == t.after;
}
bool throwWhenArmed(requestPtr, void* p)
{
    if (static_cast<thrower*>(p)->armed) throw 42;
    return true;
}
void throwerError(requestPtr, const std::string& text, void* p)
{
    static_cast<thrower*>(p)->seen.errors.push_back(text);
    static_cast<thrower*>(p)->seen.done.set();
}

TEST(clientFailures, unknownExceptionsNameTheirState)
{
    const std::string sig = "(const httpClient_Connection::message_t&) - Unknown exception";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sending request", "trigger httpClient_Connection::sendRequestState" + sig},
        {"Reading response status", "trigger httpClient_Connection::readStatusLineState" + sig},
        {"Reading response headers", "trigger httpClient_Connection::readHeaderLineState" + sig},
        {"Reading response body (identity encoding)", "trigger httpClient_Connection::readBodyState" + sig},
        {"Reading response body (chunked encoding)", "trigger httpClient_Connection::readBodyChunkedState" + sig + "."},
    };
    httpClient_Runner runner;
    for (const auto& [text, failure] : cases) {
        const bool chunked = text.find("chunked") != std::string::npos;
        scriptedServer peer({{chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"
                                      : "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"}});
        const auto c = runner.createConnection({"127.0.0.1", peer.port});
        thrower t;
        t.after = text;
        (*c).queueRequest(get(peer.port, "/"), nullptr, throwerError, armOnText, throwWhenArmed, &t);
        ASSERT_TRUE(t.seen.done.timedWait(5000)) << text;
        EXPECT_EQ(t.seen.errors, std::vector<std::string>{failure}) << text;
        runner.removeConnection(c);
    }
}

// Takes every descriptor there is for the life of the object: the limit goes
// down to the highest one open, and the gaps below it are filled.
class noDescriptorsLeft {
public:
    noDescriptorsLeft()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 2;
        for (int fd = 0; fd < 65536; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        rlimit l = m_saved;
        l.rlim_cur = static_cast<rlim_t>(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &l);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) m_filler.push_back(fd);
    }
    ~noDescriptorsLeft()
    {
        for (int fd : m_filler) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_filler;
};

TEST(clientFailures, runnerWithoutItsPipeSaysWhichPipe)
{
    std::string failure;
    // A runner and a caught failure first, while descriptors are free: the
    // undefined-behaviour checker's type checks then need none of their own below.
    { httpClient_Runner first; }
    EXPECT_EQ(failureOf([] { throw std::runtime_error("first"); }), "first");
    {
        noDescriptorsLeft none;
        failure = failureOf([] { httpClient_Runner runner; });
    }
    EXPECT_EQ(failure, "httpClient_Runner error creating 'wake-up' pipe");
}

// ---- response forms, from the scripted peer ----

struct responseCase {
    const char* name;
    std::string reply;
    std::string failure; // empty: the body below is expected
    std::string body;
};

TEST(clientResponses, bodiesAndMalformedResponses)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<responseCase> cases = {
        {"exact length", ok + "Content-Length: 5\r\n\r\nhello", "", "hello"},
        {"bytes past the length", ok + "Content-Length: 2\r\n\r\nhello", "", "he"},
        {"chunked with extension and trailer",
         ok + "transfer-encoding: Chunked\r\n\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\nX-T: t\r\n\r\n", "",
         "abcdefghijklmnopqrstuvwxyz123"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", ""},
        {"reason of several words", "HTTP/1.1 404 Not Found Here\r\nContent-Length: 0\r\n\r\n", "", ""},
        {"one blank in the status line", "HTTP/1.1 200\r\n\r\n", "Badly formed server response", ""},
        {"header without colon", ok + "Broken\r\n\r\n", "Badly formed server response", ""},
        {"unknown coding", ok + "Transfer-Encoding: gzip\r\n\r\n", "Unsupported transfer encoding (gzip)", ""},
        {"negative length", ok + "Content-Length: -1\r\n\r\n", "Bad Content-Length", ""},
        {"length with junk", ok + "Content-Length: 5x\r\n\r\nhello", "Bad Content-Length", ""},
        {"length over the bound", ok + "Content-Length: 1000001\r\n\r\n", "Response too large", ""},
        {"chunk size without digits", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "Bad chunk size", ""},
        {"negative chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n", "Bad chunk size", ""},
        {"overflowing chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n",
         "Response too large", ""},
    };
    for (const auto& c : cases) {
        scriptedServer peer({{c.reply, true}});
        httpClient_Runner runner;
        requestPtr r = get(peer.port, "/");
        r->setMaxResponseSize(1000000);
        entryPtr e;
        const std::string failure = failureOf([&] { r->execute(e, runner); });
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "(none)") << c.name;
            if (e) {
                EXPECT_EQ(e->getBody(), c.body) << c.name;
            }
        } else {
            EXPECT_EQ(failure, c.failure) << c.name;
        }
    }
}

TEST(clientResponses, trailersJoinTheHeadersAndTheReasonIsKept)
{
    scriptedServer peer({{"HTTP/1.0 201 Made It\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n0\r\nX-A: 2\r\n\r\n"}});
    httpClient_Runner runner;
    entryPtr e;
    get(peer.port, "/")->execute(e, runner);
    EXPECT_EQ(e->getHttpVersion(), "HTTP/1.0");
    EXPECT_EQ(e->getStatusCode(), 201);
    EXPECT_EQ(e->getReason(), "Made It");
    EXPECT_EQ(e->getHeaders().at("X-A"), "2");
}

TEST(clientResponses, bodyToTheEndOfTheStreamAndCloseRenewTheConnection)
{
    scriptedServer peer({{"HTTP/1.1 200 OK\r\n\r\nuntil close", true},
                         {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 1\r\n\r\na"},
                         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"},
                         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nc"}});
    httpClient_Runner runner;
    const auto c = runner.createConnection({"127.0.0.1", peer.port});
    std::vector<std::string> bodies(4);
    for (auto& b : bodies) get(peer.port, "/")->execute(b, *c);
    EXPECT_EQ(bodies, (std::vector<std::string>{"until close", "a", "b", "c"}));
    EXPECT_EQ(peer.connections(), 3);
    runner.removeConnection(c);
}

TEST(clientResponses, bodyCutShortIsAFailure)
{
    scriptedServer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true}});
    httpClient_Runner runner;
    EXPECT_EQ(failureOf([&] { get(peer.port, "/")->execute(ignored, runner); }), "Premature end of stream");
}

// ---- httpGet ----

TEST(httpGet, urlForms)
{
    int status = 0;
    std::string body;
    for (const char* bad : {"HTTP://127.0.0.1/", "ftp://127.0.0.1/", "x http://127.0.0.1/", ""})
        EXPECT_EQ(failureOf([&] { httpGet(bad, status, body); }), "Not an http url") << bad;
    EXPECT_EQ(failureOf([&] { httpGet("http://:8080/x", status, body); }), "Address is blank");
    scriptedServer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
                         {"HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n"}});
    httpGet("http://127.0.0.1:" + std::to_string(peer.port) + "/a%20b?b=c#d", status, body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "abc");
    httpGet("http://127.0.0.1:" + std::to_string(peer.port), status, body);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "");
    const auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, sent[0].find("\r\n")), "GET /a%20b?b=c HTTP/1.1");
    EXPECT_NE(sent[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_EQ(sent[1].substr(0, sent[1].find("\r\n")), "GET / HTTP/1.1");
}

TEST(httpGet, targetGoesAsGiven)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a%2Fb?x=%2F", "/a%2Fb?x=%2F"},
        {"/search?q=a+b&r=%2B", "/search?q=a+b&r=%2B"},
        {"/p;v=1/~u?a=1&a=2&=&b", "/p;v=1/~u?a=1&a=2&=&b"},
        {"/%7e%zz", "/%7e%zz"},
        // What a request line cannot carry is escaped, nothing else.
        {"/a b\t\x7f\xc3\xa9", "/a%20b%09%7F%C3%A9"},
        {"/a\r\nX: 1", "/a%0D%0AX:%201"},
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::vector<scriptedServer::step> steps(cases.size(), scriptedServer::step{ok});
    scriptedServer peer(steps);
    int status = 0;
    std::string body;
    for (const auto& c : cases) httpGet("http://127.0.0.1:" + std::to_string(peer.port) + c.first + "#frag", status, body);
    const auto sent = peer.requests();
    ASSERT_EQ(sent.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(sent[i].substr(0, sent[i].find("\r\n")), "GET " + cases[i].second + " HTTP/1.1") << cases[i].first;
    // A target set by hand with a line break is refused before it is sent.
    httpClient_Runner runner;
    const auto c = runner.createConnection({"127.0.0.1", peer.port});
    requestPtr r = get(peer.port, "/");
    r->setTarget("/a HTTP/1.1\r\nX: 1");
    EXPECT_NE(failureOf([&] { (*c).queueRequest(r); }).find("Blank or control character"), std::string::npos);
    runner.removeConnection(c);
}

} // namespace
