// The admin server over loopback: its URL table, who it lets in, and how it
// slows down a peer that guesses passwords.
#include "admin/apiauth.h"
#include "admin/apiserver.h"
#include "admin/register.h"
#include "admin/tests/support/apiclient.h"
#include "admin/vuhandlers.h"
#include "audio/link.h"
#include "core/stringutil.h"
#include "core/tests/support/freeports.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/control.h"
#include "engine/decodethread.h"
#include "engine/tests/support/runfixture.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

namespace {

// The fixture and peerGuesses set this as adminpassword, and the clients that should get in send
// the same constant, so a change here needs no other edit.
const std::string password = "a-password-of-our-own";

// On Linux /proc/self/task holds one numbered directory per thread. Names that begin with a dot
// are left out so that "." and ".." don't add to the count, and a directory that can't be opened
// gives 0.
int threadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Atomic because the hook may run on a thread other than that of the test body that reads the
// count.
std::atomic<int> hookCalls{0};

// Each test leaves the process as it found it: the flags and the hook
// counter are back to their defaults.
class adminServerTest : public ::testing::Test {
protected:
    // These credentials are in force before a test body begins. A test that needs others declares
    // its own configOverride in the body, which as a local is gone before this member is.
    adminServerTest() : settings({{"adminuser", "admin"}, {"adminpassword", password}}) { hookCalls = 0; }
    // Servers that are locals of a test body are destroyed before the fixture is, so these resets
    // come after the last request they served. A kill flag left set would fail the tests that
    // expect iskilled() to be false.
    ~adminServerTest() override
    {
        hookCalls = 0;
        setkill(false);
        nextTrackFlag = 0;
        reloadPlaylistFlag = 0;
        setTimeShift(0.0);
    }
    configOverride settings;
};

// Every queued URL asks for the admin's credentials and names the realm.
TEST_F(adminServerTest, queuedUrlsWithoutCredentialsGetTheChallenge)
{
    apiTestServer srv;
    apiClient anonymous(srv.port);
    anonymous.anonymous();
    apiClient wrong(srv.port, "admin", "not-it");
    for (const char* url : {"/quit", "/api", "/rotatelogs", "/nextsong", "/loadplaylist", "/toggleshuffle", "/kickdj",
                            "/restart", "/timeshift?t=5", "/writeconfig"}) {
        SCOPED_TRACE(url);
        const apiHttpReply r = anonymous.get(url);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"cvmixd\"");
        // Pins the size of apiUnauthorizedPage in bytes, so an edit that makes the page longer or
        // shorter has to change this number too.
        EXPECT_EQ(r.header("Content-Length"), "78");
        EXPECT_EQ(r.body, apiUnauthorizedPage);
    }
    // Credentials that are sent but wrong get the same status as none at all. The checks that
    // follow read the state that restart, nextsong, timeshift and the other URLs would have
    // changed had one of them been acted on.
    EXPECT_EQ(wrong.get("/restart").status, 401);
    EXPECT_FALSE(iskilled());
    EXPECT_EQ(srv.restarts(), 0);
    EXPECT_EQ(nextTrackFlag.load(), 0);
    EXPECT_EQ(timeShift.load(), 0.0);
}

// A row added to the control table is served behind the credentials with no
// other change to the admin server.
TEST_F(adminServerTest, everyRowOfTheControlTableIsServedBehindTheCredentials)
{
    apiTestServer srv;
    apiClient anonymous(srv.port);
    anonymous.anonymous();
    // The paths come from the table itself, so a new row is tested without an edit here. A row
    // with credentials set to false fails the first expectation, even if its URL happens to answer
    // 401.
    for (const controlUrl& url : controlUrls()) {
        SCOPED_TRACE(url.path);
        EXPECT_TRUE(url.credentials);
        EXPECT_EQ(anonymous.get(url.path).status, 401);
    }
}

TEST_F(adminServerTest, controlUrlsActWithCredentials)
{
    const std::string ok = "<html><body>OK</body></html>";
    apiTestServer srv;
    apiClient admin(srv.port, "admin", password);

    // The page goes first, the action follows it.
    EXPECT_EQ(admin.get("/nextsong").body, ok);
    EXPECT_TRUE(eventually([] { return nextTrackFlag.load() == 1; }));
    EXPECT_EQ(admin.get("/loadplaylist").body, ok);
    EXPECT_TRUE(eventually([] { return reloadPlaylistFlag.load() == 1; }));
    // The starting value is read and not assumed. The first toggle must leave it and the second
    // must come back to it, which also leaves the option as the test found it.
    const int shuffle = gConfig.shuffle();
    EXPECT_EQ(admin.get("/toggleshuffle").body, ok);
    EXPECT_TRUE(eventually([&] { return gConfig.shuffle() != shuffle; }));
    admin.get("/toggleshuffle");
    EXPECT_TRUE(eventually([&] { return gConfig.shuffle() == shuffle; }));
    EXPECT_EQ(admin.get("/kickdj?duration=00:01:00").body, ok);
    EXPECT_EQ(admin.get("/rotatelogs").body, ok);
    EXPECT_EQ(admin.get("/timeshift?t=7").body, ok);
    // Read without eventually, unlike the flags above: the shift has to be in force by the time
    // the client holds the reply.
    EXPECT_EQ(timeShift.load(), 7.0);
    // The page tells the shift that was in force when the request came, not the one it asks for.
    // With 0.0 in force t=7 was answered OK, and with 7 in force t=9 is answered 7.
    EXPECT_EQ(admin.get("/timeshift?t=9").body, "<html><body>7</body></html>");

    EXPECT_EQ(admin.get("/restart").body, ok);
    EXPECT_TRUE(eventually([&] { return srv.restarts() == 1; }));
    // A restart must raise only the restart count and leave the kill flag alone. Quit therefore
    // comes last: once it has run, this check could no longer tell the two apart.
    EXPECT_FALSE(iskilled());
    const apiHttpReply quit = admin.get("/quit");
    EXPECT_EQ(quit.status, 200);
    EXPECT_EQ(quit.header("Content-Type"), "text/html");
    EXPECT_EQ(quit.body, ok);
    EXPECT_TRUE(eventually([] { return iskilled(); }));
    EXPECT_TRUE(srv.failure.stopRequested());
}

TEST_F(adminServerTest, openWhenUserAndPasswordAreBothEmpty)
{
    // Lies over the fixture's credentials until the test ends. It has to come before the server,
    // which is meant to run with both options empty.
    configOverride open({{"adminuser", ""}, {"adminpassword", ""}});
    apiTestServer srv;
    apiClient anonymous(srv.port);
    anonymous.anonymous();
    EXPECT_EQ(anonymous.get("/nextsong").status, 200);
    // With no user and password set, credentials that match nothing are let in as well, so a
    // client that still sends old ones is not locked out.
    EXPECT_EQ(apiClient(srv.port, "someone", "anything").get("/nextsong").status, 200);
}

TEST_F(adminServerTest, policyFileAndVuStreamsNeedNoCredentials)
{
    tempFolder dir;
    const std::string policy = "<cross-domain-policy><allow-access-from domain=\"*\"/></cross-domain-policy>";
    dir.write("policy.xml", policy);
    configOverride file({{"flashpolicyfile", dir.path("policy.xml")}});
    apiTestServer srv;
    apiClient anonymous(srv.port);
    anonymous.anonymous();
    const apiHttpReply r = anonymous.get("/crossdomain.xml");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/xml");
    EXPECT_EQ(r.body, policy);

    // Until the VU streams install their hooks, the socket is closed at once.
    for (const char* url : {"/vu.bin", "/vumeterleft", "/vumeterright"}) {
        SCOPED_TRACE(url);
        // A bare socket instead of apiClient, since the expected result is a close with no HTTP
        // reply to parse.
        testPeer peer(srv.port);
        peer.send(std::string("GET ") + url + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(peer.closedWithoutReply());
    }
}

void answeringHook(refPtr<httpServer_RequestEntry> request, int socket)
{
    // Counted before the reply is sent, so a test that has read the reply also finds the call in
    // hookCalls.
    hookCalls += 1;
    const std::string reply = "HTTP/1.0 200 OK\r\n\r\nhook " + request->path() + " " +
                              request->requestQuery().keyValue<uniString::utf8>("period", "100").hideAsString();
    (void)::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
    socketOps::tSOCKET fd = socket;
    // The hook is handed the raw socket and ends the exchange itself. The peer in the test reads
    // until this close, which also marks the end of a reply that carries no Content-Length.
    socketOps::closeTCPSocket(fd);
}

TEST_F(adminServerTest, vuUrlsCallTheHandlersItIsMadeWith)
{
    // Only two of the three hooks are filled in. The right meter stays empty so that the same
    // server shows both a URL with a handler and one without.
    vuSocketHandlers vu;
    vu.vuBin = answeringHook;
    vu.vuMeterLeft = answeringHook;
    apiTestServer srv(optionsOnly(), standardApiOperations(), quickLogins(), vu);
    // The port is a parameter because two servers are asked. closedWithoutReply is called just to
    // wait for the close and its verdict is dropped, as the hook does reply; pending then gives
    // the bytes that came, or an empty string.
    auto fetch = [&](int port, const std::string& url) {
        testPeer peer(port);
        peer.send("GET " + url + " HTTP/1.1\r\n\r\n");
        peer.closedWithoutReply();
        return peer.pending();
    };
    // The hook echoes the path without its query and the period taken from it: period=250 gives
    // "hook /vu.bin 250". The next URL has no query, so the hook's fallback of 100 appears.
    EXPECT_EQ(fetch(srv.port, "/vu.bin?period=250"), "HTTP/1.0 200 OK\r\n\r\nhook /vu.bin 250");
    EXPECT_EQ(fetch(srv.port, "/vumeterleft"), "HTTP/1.0 200 OK\r\n\r\nhook /vumeterleft 100");
    // A URL without a handler closes its socket.
    EXPECT_EQ(fetch(srv.port, "/vumeterright"), "");
    EXPECT_EQ(hookCalls.load(), 2);
    // Handlers belong to the server they were passed to, not to the process. This one is made
    // without them while the first still runs, so /vu.bin just closes and the count stays at 2.
    apiTestServer plain;
    EXPECT_EQ(fetch(plain.port, "/vu.bin"), "");
    EXPECT_EQ(hookCalls.load(), 2);
}

TEST_F(adminServerTest, aTakenPortFailsTheStartWithoutLeavingAThread)
{
    apiTestServer first;
    // Counted once the first server has served an exchange: its threads all
    // run by then.
    apiClient anonymous(first.port);
    anonymous.anonymous();
    ASSERT_EQ(anonymous.get("/api").status, 401);
    const int before = threadCount();
    try {
        // Startup failure is reported by an exception from the constructor. Any thread begun
        // before the bind failed must be ended by then, as no object is left whose destructor
        // could join it.
        apiServer second(first.port, standardApiOperations(), optionsOnly());
        FAIL() << "a second server on the same port started";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test. The size
        // check after it demands that some reason follows the prefix, without fixing the system's
        // wording.
        EXPECT_EQ(std::string(e.what()).rfind("API server startup error. ", 0), 0u) << e.what();
        EXPECT_GT(std::string(e.what()).size(), std::string("API server startup error. ").size());
    }
    // A joined thread may still be listed for a moment as it leaves.
    EXPECT_TRUE(eventually([&] { return threadCount() == before; })) << threadCount() << " threads, " << before
                                                                      << " before";
}

TEST_F(adminServerTest, pagesOfAnotherHostAreRefused)
{
    apiTestServer srv;
    apiClient admin(srv.port, "admin", password);
    const std::string self = "127.0.0.1:" + std::to_string(srv.port);
    // Each header string holds whole lines with their line ends, as they are added to the request
    // as they stand. An empty string is a client that sends no browser headers. One row pairs the
    // server's own Origin with a foreign Referer and expects 403, so a good Origin does not
    // outweigh a bad Referer.
    struct originCase {
        std::string headers;
        int status;
    } cases[] = {
        {"Origin: http://evil.example\r\n", 403},
        {"Origin: null\r\n", 403},
        {"Referer: http://evil.example/page.html\r\n", 403},
        {"Origin: http://" + self + "\r\nReferer: http://evil.example/\r\n", 403},
        {"Origin: http://127.0.0.1:1\r\n", 403},
        {"Origin: https://" + self + "\r\n", 403},
        {"Sec-Fetch-Site: cross-site\r\n", 403},
        {"Sec-Fetch-Site: Same-Site\r\n", 403},
        {"Sec-Fetch-Site: same-origin\r\nOrigin: http://" + self + "\r\n", 200},
        {"Sec-Fetch-Site: none\r\n", 200},
        {"Origin: http://" + self + "\r\n", 200},
        {"Referer: http://" + self + "/admin.html?x=1\r\n", 200},
        {"", 200},
    };
    // The credentials are right in every case, so a 403 can only come from the page check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        EXPECT_EQ(admin.get("/nextsong", c.headers).status, c.status);
    }
    // The same for the XML API, also without credentials.
    EXPECT_EQ(admin.post({{"op", "quit"}, {"seq", "1"}}, "Origin: http://evil.example\r\n").status, 403);
    apiClient anonymous(srv.port);
    anonymous.anonymous();
    // 403 and not 401: the page check comes before the credentials, so a foreign page isn't even
    // given the password challenge.
    EXPECT_EQ(anonymous.get("/quit", "Origin: http://evil.example\r\n").status, 403);
    EXPECT_FALSE(iskilled());
}

TEST_F(adminServerTest, theBuiltInPasswordStillServesThisHostAndWarns)
{
    // Has to exist before the server does, because the warning looked for below is logged without
    // any call of the test's asking for it.
    logCapture log;
    // Only the password is replaced. The user name "admin" still comes from the fixture, which is
    // why the client below sends it.
    configOverride builtIn(config::optionChanges_t{{"adminpassword", config::builtInAdminPassword()}});
    apiTestServer srv;
    EXPECT_EQ(apiClient(srv.port, "admin", config::builtInAdminPassword()).get("/nextsong").status, 200);
    bool warned = false;
    for (const std::string& r : log.records())
        if (r.rfind("W [API] The admin password is the built-in default", 0) == 0) warned = true;
    EXPECT_TRUE(warned);
}

// A weak password leaves the API to this host's peers, so a page that DNS
// rebinding brings here must not pass for one of them.
TEST_F(adminServerTest, whileThePasswordIsWeakOnlyThisHostsNamesAreServed)
{
    configOverride open({{"adminuser", ""}, {"adminpassword", ""}});
    apiTestServer srv;
    // Builds the request by hand because the Host header is what is being tested. An empty
    // argument sends a request with no Host at all, which is served: a browser always sends one,
    // so its absence does not point to a page.
    auto status = [&](const std::string& headers) {
        testPeer peer(srv.port);
        peer.send("GET /nextsong HTTP/1.1\r\n" + headers + "\r\n");
        return parseHttpReply(peer.readResponse()).status;
    };
    const std::string port = std::to_string(srv.port);
    EXPECT_EQ(status("Host: evil.example:" + port + "\r\n"), 403);
    EXPECT_EQ(status("Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n"), 403);
    EXPECT_EQ(status("Host: 127.0.0.1.evil.example:" + port + "\r\n"), 403);
    // Has to stand before the three requests below, which are served and raise this flag
    // themselves.
    EXPECT_EQ(nextTrackFlag.load(), 0);
    EXPECT_EQ(status("Host: localhost:" + port + "\r\n"), 200);
    EXPECT_EQ(status("Host: 127.0.0.1:" + port + "\r\n"), 200);
    EXPECT_EQ(status(""), 200);
}

// Sec-Fetch-Site, Origin and Referer against Host; Host against the password.
TEST(apiAccessTest, pagesOfAnotherOriginAndHostsOfAnotherName)
{
    // An empty host, origin, referer or fetchSite means that the header is absent, not that it is
    // sent empty. bound comes last and has a default so that only the rows about the listening
    // address need to name it.
    struct accessCase {
        const char* name;
        std::string host, origin, referer, fetchSite;
        bool weak;
        apiAccess expected;
        std::string bound = "";
    } cases[] = {
        {"no browser headers", "127.0.0.1:8080", "", "", "", false, apiAccess::allowed},
        {"same-origin", "127.0.0.1:8080", "", "", "same-origin", false, apiAccess::allowed},
        {"typed in", "127.0.0.1:8080", "", "", "none", false, apiAccess::allowed},
        {"cross-site", "127.0.0.1:8080", "", "", "cross-site", false, apiAccess::crossSite},
        {"same-site", "127.0.0.1:8080", "", "", "same-site", false, apiAccess::crossSite},
        {"unknown site word", "127.0.0.1:8080", "", "", "bogus", false, apiAccess::crossSite},
        {"cross-site beats a right origin", "127.0.0.1:8080", "http://127.0.0.1:8080", "", "cross-site", false,
         apiAccess::crossSite},
        {"own origin", "127.0.0.1:8080", "http://127.0.0.1:8080", "", "", false, apiAccess::allowed},
        {"another port", "127.0.0.1:8080", "http://127.0.0.1:9090", "", "", false, apiAccess::otherOrigin},
        {"the default port", "127.0.0.1:8080", "http://127.0.0.1", "", "", false, apiAccess::otherOrigin},
        {"default port both", "127.0.0.1", "http://127.0.0.1:80", "", "", false, apiAccess::allowed},
        {"another scheme", "127.0.0.1:8080", "https://127.0.0.1:8080", "", "", false, apiAccess::otherOrigin},
        {"another address", "127.0.0.1:8080", "http://127.0.0.2:8080", "", "", false, apiAccess::otherOrigin},
        {"null", "127.0.0.1:8080", "null", "", "", false, apiAccess::otherOrigin},
        {"user info", "127.0.0.1:8080", "http://x@127.0.0.1:8080", "", "", false, apiAccess::otherOrigin},
        {"origin without host", "", "http://127.0.0.1:8080", "", "", false, apiAccess::otherOrigin},
        {"case of the host", "LOCALHOST:8080", "http://localhost:8080", "", "", false, apiAccess::allowed},
        {"IPv6", "[::1]:8080", "http://[::1]:8080", "", "", false, apiAccess::allowed},
        {"own referer", "127.0.0.1:8080", "", "http://127.0.0.1:8080/a.html?b=1", "", false, apiAccess::allowed},
        {"referer of another port", "127.0.0.1:8080", "", "http://127.0.0.1:9090/", "", false, apiAccess::otherOrigin},
        {"rebinding, strong password", "evil.example:8080", "http://evil.example:8080", "", "", false,
         apiAccess::otherHost},
        {"a DNS name, no origin", "radio.example:8080", "", "", "", false, apiAccess::allowed},
        {"a LAN address and its page", "192.168.1.5:8080", "http://192.168.1.5:8080", "", "", false, apiAccess::allowed},
        {"weak: another name", "evil.example:8080", "", "", "", true, apiAccess::otherHost},
        {"weak: a name that looks like loopback", "127.0.0.1.evil.example", "", "", "", true, apiAccess::otherHost},
        {"weak: user info", "evil.example@127.0.0.1", "", "", "", true, apiAccess::otherHost},
        {"weak: localhost", "localhost:8080", "", "", "", true, apiAccess::allowed},
        {"weak: loopback range", "127.0.0.2:8080", "", "", "", true, apiAccess::allowed},
        {"weak: IPv6 loopback", "[::1]:8080", "", "", "", true, apiAccess::allowed},
        {"weak: a LAN address", "192.168.1.5:8080", "", "", "", true, apiAccess::otherHost},
        {"weak: the bound address", "192.168.1.5:8080", "", "", "", true, apiAccess::allowed, "192.168.1.5"},
        {"weak: bound to every address", "0.0.0.0:8080", "", "", "", true, apiAccess::otherHost, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apiAccessInput in;
        // The peer is loopback in every row, so remotePeer can't hide the result a row is about.
        // That rule is tested in theDecision.
        in.peerAddress = "127.0.0.1";
        // The has flags are derived from the strings. For "origin without host" this gives hasHost
        // false and hasOrigin true, and the result is otherOrigin because there is nothing to
        // compare the origin with. A foreign DNS name as Host is refused under a strong password
        // only when an origin comes with it: radio.example alone is allowed, evil.example with a
        // matching Origin is otherHost.
        in.hasHost = !c.host.empty();
        in.host = c.host;
        in.hasOrigin = !c.origin.empty();
        in.origin = c.origin;
        in.hasReferer = !c.referer.empty();
        in.referer = c.referer;
        in.hasFetchSite = !c.fetchSite.empty();
        in.fetchSite = c.fetchSite;
        in.boundAddress = c.bound;
        in.weakPassword = c.weak; // user and password empty: open, once the page and host pass
        EXPECT_EQ(apiCheckAccess(in), c.expected);
    }
    // A Host header that is there but empty can't be written as a row above, where empty means
    // absent. Under a weak password it counts as another host, while a request with no Host header
    // is served.
    apiAccessInput emptyHost;
    emptyHost.hasHost = true;
    emptyHost.peerAddress = "127.0.0.1";
    emptyHost.weakPassword = true;
    EXPECT_EQ(apiCheckAccess(emptyHost), apiAccess::otherHost);
}

TEST(apiAccessTest, theDecision)
{
    // The encoded word alone, without "Basic ". "admin:pw" is 8 bytes, which base64 turns into 12
    // characters ending in one "=". The "fill cut" row looks for that sign: a pair of 9 bytes
    // would have none, the cut would remove nothing and the row would fail.
    const std::string right = apiClient::basic("admin", "pw");
    struct accessCase {
        const char* name;
        std::string peer;
        std::string authorization;
        std::string user, pass;
        bool weak;
        apiAccess expected;
    } cases[] = {
        {"right", "127.0.0.1", "Basic " + right, "admin", "pw", false, apiAccess::allowed},
        {"the word alone", "127.0.0.1", right, "admin", "pw", false, apiAccess::allowed},
        {"another scheme word", "10.0.0.9", "Digest " + right, "admin", "pw", false, apiAccess::allowed},
        {"blanks around", "10.0.0.9", "  Basic   " + right + "   ", "admin", "pw", false, apiAccess::allowed},
        {"case differs", "127.0.0.1", "Basic " + stringUtil::toLower(right), "admin", "pw", false, apiAccess::badCredentials},
        {"fill cut", "127.0.0.1", "Basic " + right.substr(0, right.find('=')), "admin", "pw", false, apiAccess::badCredentials},
        {"longer", "127.0.0.1", "Basic " + right + "A", "admin", "pw", false, apiAccess::badCredentials},
        {"none", "127.0.0.1", "", "admin", "pw", false, apiAccess::badCredentials},
        {"empty password", "127.0.0.1", "Basic " + apiClient::basic("admin", ""), "admin", "", true, apiAccess::allowed},
        {"both empty", "127.0.0.1", "", "", "", true, apiAccess::allowed},
        {"weak, from elsewhere", "192.168.1.5", "Basic " + right, "admin", "pw", true, apiAccess::remotePeer},
        {"both empty, from elsewhere", "192.168.1.5", "", "", "", true, apiAccess::remotePeer},
        {"weak, loopback range", "127.9.9.9", "Basic " + right, "admin", "pw", true, apiAccess::allowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apiAccessInput in;
        in.peerAddress = c.peer;
        in.authorization = c.authorization;
        in.user = c.user;
        in.password = c.pass;
        in.weakPassword = c.weak;
        EXPECT_EQ(apiCheckAccess(in), c.expected);
    }
    EXPECT_TRUE(apiWeakPassword(""));
    EXPECT_TRUE(apiWeakPassword(config::builtInAdminPassword()));
    EXPECT_FALSE(apiWeakPassword("mine"));
    EXPECT_TRUE(apiConstantTimeEquals("abc", "abc"));
    EXPECT_FALSE(apiConstantTimeEquals("abd", "abc"));
    EXPECT_FALSE(apiConstantTimeEquals("ab", "abc"));
    // The length of 4 keeps the zero byte in the string; without it the literal would end at "abc"
    // and be equal. The comparison has to go by length and not stop at a zero.
    EXPECT_FALSE(apiConstantTimeEquals(std::string("abc\0", 4), "abc"));
    EXPECT_FALSE(apiConstantTimeEquals("", "a"));
}

// ---- failed logins ----

apiLoginThrottle::limits longPenalty()
{
    // With both delays at one minute, the first refusal already waits as long as any later one. It
    // stays in the queue for the whole test unless a bound or the server's stop sends it out.
    apiLoginThrottle::limits l;
    l.firstDelayMs = 60000;
    l.maxDelayMs = 60000;
    return l;
}

TEST_F(adminServerTest, rightCredentialsAreServedAtOnceWhileAGuessFromTheSameAddressWaits)
{
    // Held by pointer so that the test can destroy the server while the guess is still waiting and
    // then look at what the guess received.
    auto srv = std::make_unique<apiTestServer>(optionsOnly(), standardApiOperations(), longPenalty());
    auto guess = std::async(std::launch::async, [&] { return apiClient(srv->port, "admin", "guess").get("/nextsong"); });
    // The guess blocks on its own thread. Going on before it is counted as waiting could let the
    // right logins through before there was any penalty to get past.
    ASSERT_TRUE(eventually([&] { return srv->server.logins().waitingCount() == 1; }));
    // The operator behind the same NAT or proxy.
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(apiClient(srv->port, "admin", password).get("/nextsong").status, 200);
        EXPECT_TRUE(eventually([] { return nextTrackFlag.load() == 1; }));
        // Cleared on each pass, so that the next one proves its own request and not the flag of
        // the one before.
        nextTrackFlag = 0;
    }
    EXPECT_EQ(srv->server.logins().waitingCount(), 1u);
    srv.reset();
    EXPECT_EQ(guess.get().status, 401);
}

TEST_F(adminServerTest, aWrongGuessIsAnsweredLateAndTheNextOneLater)
{
    apiLoginThrottle::limits slow = quickLogins();
    slow.firstDelayMs = 600;
    slow.maxDelayMs = 1200;
    apiTestServer srv(optionsOnly(), standardApiOperations(), slow);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(apiClient(srv.port, "admin", "guess").get("/nextsong").status, 401);
    // The bounds lie a little under the configured delays, 550 for 600 ms and 1100 for 1200 ms, to
    // leave room for timer rounding. The second guess uses another password but comes from the
    // same address, so the delay grows by peer and not by password.
    EXPECT_GE(msSince(start), 550);
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(apiClient(srv.port, "admin", "guess2").get("/nextsong").status, 401);
    EXPECT_GE(msSince(again), 1100);
    EXPECT_EQ(nextTrackFlag.load(), 0);
}

TEST_F(adminServerTest, refusalsWaitingAreBoundedPerPeerAndSentWhenTheServerStops)
{
    apiLoginThrottle::limits l;
    l.firstDelayMs = 60000;
    l.maxDelayMs = 60000;
    l.maxWaitingPerPeer = 3;
    auto srv = std::make_unique<apiTestServer>(optionsOnly(), standardApiOperations(), l);
    std::vector<std::future<apiHttpReply>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] { return apiClient(srv->port, "admin", "x").get("/api"); }));
        // Each guess must be counted before the next one starts, so that exactly three are waiting
        // when the bound is tried.
        ASSERT_TRUE(eventually([&] { return srv->server.logins().waitingCount() == static_cast<size_t>(i + 1); }));
    }
    // Over the peer's bound: answered at once, unchecked.
    EXPECT_EQ(apiClient(srv->port, "admin", password).get("/nextsong").status, 401);
    // Still 3: the refusal above was sent at once and did not take a place in the queue.
    EXPECT_EQ(srv->server.logins().waitingCount(), 3u);
    // The refusals have nearly a minute left to wait, so the replies collected below can only come
    // from the server's stop.
    srv.reset();
    for (auto& w : waiting) EXPECT_EQ(w.get().status, 401);
    EXPECT_EQ(nextTrackFlag.load(), 0);
}

struct peerGuesses {
    explicit peerGuesses(const apiLoginThrottle::limits& l)
        : srv(std::make_unique<apiTestServer>(optionsOnly(), standardApiOperations(), l))
    {
    }
    std::future<int> from(const std::string& address)
    {
        // The port is copied into the lambda, so the guess never touches srv, which stop() may
        // destroy while the guess is still waiting for its reply.
        return std::async(std::launch::async, [port = srv->port, address] {
            testPeer peer(port, "127.0.0.1", address);
            peer.send("GET /api HTTP/1.1\r\nAuthorization: Basic " + apiClient::basic("admin", "x") + "\r\n\r\n");
            return parseHttpReply(peer.readResponse(30000)).status;
        });
    }
    bool waiting(size_t n)
    {
        return eventually([&] { return srv->server.logins().waitingCount() == n; });
    }
    size_t peers() { return srv->server.logins().peerCount(); }
    // The refusals still waiting go out as the server stops.
    void stop() { srv.reset(); }

    // Must stay declared before srv. Members are built in this order and destroyed in reverse, so
    // the password is set before the server starts and holds until it has gone.
    configOverride settings{{"adminuser", "admin"}, {"adminpassword", password}};
    std::unique_ptr<apiTestServer> srv;
};

TEST(apiLoginThrottleTest, atTheTotalBoundTheEarliestRefusalGoesFirst)
{
    apiLoginThrottle::limits l = longPenalty();
    l.maxWaiting = 2;
    peerGuesses g(l);
    auto first = g.from("127.0.0.2");
    // Waiting for the count after each guess fixes the order of arrival, and with it which refusal
    // is the earliest.
    ASSERT_TRUE(g.waiting(1));
    auto second = g.from("127.0.0.3");
    ASSERT_TRUE(g.waiting(2));
    auto third = g.from("127.0.0.4");
    EXPECT_EQ(first.get(), 401);
    // The third guess takes the place the first one left, so the count is back at 2. The second
    // must still be unanswered: wait_for with 0 only asks, and timeout means no result yet.
    EXPECT_TRUE(g.waiting(2));
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Pushing a refusal out does not forget its peer. All three addresses keep their records,
    // although only two refusals are waiting.
    EXPECT_EQ(g.peers(), 3u);
    g.stop();
    EXPECT_EQ(second.get(), 401);
    EXPECT_EQ(third.get(), 401);
}

TEST(apiLoginThrottleTest, thePeersRememberedAreBounded)
{
    apiLoginThrottle::limits l = longPenalty();
    // Here the records are bounded and not the queue. The third address makes the first one's
    // record go, so the peer count ends at 2, where the total bound above left 3.
    l.maxPeers = 2;
    peerGuesses g(l);
    auto first = g.from("127.0.0.2");
    ASSERT_TRUE(g.waiting(1));
    auto second = g.from("127.0.0.3");
    ASSERT_TRUE(g.waiting(2));
    auto third = g.from("127.0.0.4");
    // The peer forgotten gets its refusal with its record.
    EXPECT_EQ(first.get(), 401);
    EXPECT_TRUE(g.waiting(2));
    EXPECT_EQ(g.peers(), 2u);
    g.stop();
    EXPECT_EQ(second.get(), 401);
    EXPECT_EQ(third.get(), 401);
}

} // namespace

namespace {

void setAdminPort(int port)
{
    // A named object, because begin and end must belong to the same container.
    const config::optionChanges_t change{{"adminport", std::to_string(port)}};
    gConfig.setOptions(change.begin(), change.end());
}

// Starts (or restarts) the run's admin server on a free port; the port.
int startOnAFreePort(const std::function<void()>& start)
{
    // A port found free can be taken before the server binds it, so a failed start is tried again
    // with another one. Attempts 0 to 20 give 21 tries, after which the last error goes to the
    // caller. Only std::runtime_error is retried.
    for (int attempt = 0;; ++attempt) {
        const int port = testports::freePorts();
        // Has to come before start(), which takes the port from the configuration and not as an
        // argument.
        setAdminPort(port);
        try {
            start();
            return port;
        } catch (const std::runtime_error&) {
            if (attempt == 20) throw; // someone took it between the check and the bind
        }
    }
}

bool answersOn(int port)
{
    try {
        apiClient client(port, "admin", password);
        // Makes a whole exchange and not just a connection. The callers that expect true keep a
        // mainLoopThread alive meanwhile, so that the server's queue is served; those that expect
        // false after a stop need none.
        return client.post({{"op", "test"}, {"seq", "1"}}).status == 200;
    } catch (const std::exception&) {
        return false; // nothing listens
    }
}

// Serves the queue of one admin server as the main loop does.
class mainLoopThread {
public:
    explicit mainLoopThread(adminServer& server) : m_server(server), m_thread([this] { run(); }) {}
    ~mainLoopThread()
    {
        // The flag must be set before the event. The other way round, the thread could wake, find
        // m_stop still false and wait again with nobody left to wake it, and join would never
        // return.
        m_stop = true;
        m_server.requestQueueEvent().set();
        m_thread.join();
    }

private:
    void run()
    {
        runParts parts;
        parts.admin = &m_server;
        while (!m_stop) {
            m_server.requestQueueEvent().wait();
            // Asked again after the wait, because the destructor sets the same event only to end
            // the loop.
            if (!m_stop) handleWebEvent(parts);
        }
    }
    adminServer& m_server;
    std::atomic<bool> m_stop{false};
    // Declared last so that m_server and m_stop are ready before the thread that reads them
    // starts.
    std::thread m_thread;
};

// What the main loop waits on for the server's requests, or 0 without a place.
std::uintptr_t adminSlot()
{
    // The index is checked against the array before use, so noAdminEventIndex or an index left
    // over from a longer array gives 0 and not a read out of range.
    if (adminEventIndex < 0 || adminEventIndex >= static_cast<int>(controlArray.size())) return 0;
    return reinterpret_cast<std::uintptr_t>(controlArray[static_cast<size_t>(adminEventIndex)]);
}

// Gives the event's address as a number, to be compared with adminSlot(). Both give 0 when there
// is nothing to name, so the test asserts that the server exists before it compares them.
std::uintptr_t requestEventOf(adminServer* server)
{
    return server ? reinterpret_cast<std::uintptr_t>(&server->requestQueueEvent()) : 0;
}

// The daemon's row, through the run's start, restart message, stop and shut-down.
TEST_F(adminServerTest, theRunsAdminServerMovesToTheNewPortOnRestart)
{
    runFixture run;
    registerAdminComponents(run.kinds());
    configOverride keep({{"adminport", "0"}});
    const int first = startOnAFreePort([&] { ASSERT_TRUE(run.run.start("Admin server")); });
    // The ASSERT_TRUE in the lambda leaves only the lambda, so a failed start still returns a
    // port. This check stops the test before the pointer is used.
    ASSERT_NE(run.parts().admin, nullptr);
    ASSERT_NE(adminEventIndex, noAdminEventIndex);
    const int slot = adminEventIndex;
    const size_t waited = controlArray.size();
    EXPECT_EQ(adminSlot(), requestEventOf(run.parts().admin));
    {
        // The block ends the loop before the restart. The loop holds a reference to this server
        // and waits on its event, neither of which may be used once the server is replaced.
        mainLoopThread loop(*run.parts().admin);
        EXPECT_TRUE(answersOn(first));
    }

    logCapture log;
    const int second = startOnAFreePort([&] { ASSERT_TRUE(run.run.restartOn(msg_t::ADMIN_RESTART)); });
    const auto records = log.records();
    EXPECT_NE(std::find(records.begin(), records.end(), "I [MAIN] Admin server restart"), records.end())
        << testing::PrintToString(records);
    ASSERT_NE(run.parts().admin, nullptr);
    EXPECT_EQ(adminEventIndex, slot) << "the restarted server waits in the same place";
    EXPECT_EQ(controlArray.size(), waited);
    EXPECT_EQ(adminSlot(), requestEventOf(run.parts().admin));
    {
        mainLoopThread loop(*run.parts().admin);
        EXPECT_TRUE(answersOn(second));
        // The old port must have been given up, not just joined by a new one.
        EXPECT_FALSE(answersOn(first));
    }

    // Taken while the server is still there, since parts().admin is null after the stop. It is
    // kept as a number and only compared, never followed.
    const std::uintptr_t stopped = requestEventOf(run.parts().admin);
    run.run.stop("Admin server");
    EXPECT_EQ(run.parts().admin, nullptr);
    EXPECT_FALSE(run.run.running("Admin server"));
    EXPECT_FALSE(answersOn(second));
    EXPECT_NE(adminSlot(), 0u) << "the place stays for the next server";
    EXPECT_NE(adminSlot(), stopped) << "never the event of a server that went";

    const int third = startOnAFreePort([&] { ASSERT_TRUE(run.run.start("Admin server")); });
    EXPECT_EQ(adminEventIndex, slot);
    EXPECT_EQ(adminSlot(), requestEventOf(run.parts().admin));
    run.run.shutDown();
    EXPECT_EQ(run.parts().admin, nullptr);
    EXPECT_FALSE(answersOn(third));
    // Unlike stop(), which keeps the place for a later start, shutDown() gives it up: the index
    // goes back to its "none" value and the array ends empty.
    EXPECT_EQ(adminEventIndex, noAdminEventIndex);
    EXPECT_TRUE(controlArray.empty());
}

} // namespace
