// The DJ title web server with the title update behind "/admin.cgi", spoken
// to over loopback by a small client; the DJ manager and the endpoint manager
// are fakes that record what reaches them.
#include "inputs/titleweb.h"

#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "engine/tests/support/titlerecorder.h"
#include "inputs/tests/support/loopclient.h"
#include "inputs/djmanager.h"
#include "inputs/titleupdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The Content-Length of 39 is the exact size of the page after the empty line, so a change to the
// handler's body text must change both.
const std::string accepted =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 39\r\n\r\n<html><body>Title Updated</body></html>";
// Kept apart from the page because a HEAD request gets this part alone.
const std::string notFoundHead =
    "HTTP/1.0 404 Not Found: Hostrel\r\nWWW-authenticate: basic realm=\"Hostrel\"\r\nContent-type: text/html\r\n\r\n";
// The one answer to every refused update, whether the login, the password format, the mode or the
// path was wrong, so the peer cannot tell which it was; the tests find the reason in the log
// instead.
const std::string notFound =
    notFoundHead + "<HTML><HEAD><title>Request Not Found</title></HEAD><BODY>Request Not Found</BODY></HTML>";
const std::string badRequest =
    "HTTP/1.0 400 Bad Request\r\n\r\n<HTML><HEAD><title>Bad Request</title></HEAD><BODY>Bad Request</BODY></HTML>";
// Sent only by a server built with both a user and a password, before any handler is looked up.
const std::string unauthorized =
    "HTTP/1.0 401 Unauthorized\r\nServer: Hostrel\r\nWWW-authenticate: basic realm=\"Hostrel\"\r\nContent-type: "
    "text/html\r\n\r\n<HTML><HEAD><title>Unauthorized</title></HEAD><BODY>Unauthorized</BODY></HTML>";
// Not one of the status texts djTitleWebServer builds: the HTTP layer sends it by itself when a
// request has too many header lines, and the title handler is not run. Its 57 bytes are again the
// exact length of the page.
const std::string headTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type:text/html\r\nConnection: close\r\n"
    "Content-Length:57\r\n\r\n<html><body>Request Header Fields Too Large</body></html>";

// Holds at most one DJ. The test thread changes it through onAir and offAir while the server's
// thread asks activeDJInfo, so all three take m_lock.
class fakeDJs : public djSourceProvider {
public:
    bool activeDJInfo(djMapInfo& record, std::string& streamType, std::string& peerAddress, int& peerPort) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        // The out parameters stay untouched here; the title update reads the record only after a
        // true result.
        if (!m_active) return false;
        record = m_dj;
        // The title update asks for stream type, peer and port but uses none of them, so fixed
        // values are enough.
        streamType = "audio/mpeg";
        peerAddress = "127.0.0.1";
        peerPort = 1;
        return true;
    }
    // The title update does not call these two; they exist because the interface demands them.
    void disallowTransition() override {}
    void allowTransition() override {}
    void onAir(const std::string& login, const std::string& password)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_active = true;
        // Replaces whoever was on the air before, so the last call decides which login and
        // password are accepted.
        m_dj = djMapInfo(1, login, password);
    }
    void offAir()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_active = false;
    }

private:
    std::mutex m_lock;
    bool m_active = false;
    djMapInfo m_dj;
};

using client = loopClient;

std::string exchange(uint16_t port, const std::string& request) { return loopExchange(port, request); }

// The query goes in as it stands: callers escape what must not end a value or the request line,
// such as "&" or a space.
std::string updateRequest(const std::string& query) { return "GET /admin.cgi?" + query + " HTTP/1.0\r\n\r\n"; }

// A substring match, case-sensitive, so that tests need not know what else a record carries, such
// as the peer's address.
bool anyContains(const std::vector<std::string>& texts, const std::string& part)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// Gives each test a running server with the title update registered and no DJ on the air. The
// update holds plain pointers to djs and titles, so both must outlive the server: it is declared
// last, hence destroyed first, and TearDown drops it earlier still. The log capture is declared
// first and so outlives everything that posts to it.
class TitleWebTest : public ::testing::Test {
protected:
    void SetUp() override { start(djTitleWebServer::timing()); }
    // May be called again inside a test to replace the server from SetUp with one of other
    // timeouts or connection bound.
    void start(const djTitleWebServer::timing& t, int maxConnections = 16)
    {
        // The old server goes before the new one is built, so two never feed the same fakes.
        server.reset();
        // Port 0 lets the system choose a free one, which tests read back with port(). Empty user
        // and password mean that no Authorization header is asked for.
        server = std::make_unique<djTitleWebServer>(0, maxConnections, "", "", 128000, djTitleUpdate(&djs, &titles), t);
        ASSERT_EQ(server->addTitleUpdateHandler("/admin.cgi", "text/html"), 1);
    }
    void TearDown() override { server.reset(); }

    logCapture log;
    fakeDJs djs;
    fakes::titleRecorder titles{source_t::S_DJ("dj")};
    std::unique_ptr<djTitleWebServer> server;
};

} // namespace

TEST_F(TitleWebTest, RepliesByteForByte)
{
    // One server and one DJ serve all cases in turn, so a case that left a title behind would show
    // up in the count of its own round.
    djs.onAir("dj", "secret");
    const struct {
        // Names the case in the trace of a failed check.
        const char* what;
        std::string request;
        std::string reply;
        const char* warning; // logged refusal, or null
        // Whether exactly one title must reach the recorder; otherwise there must be none.
        bool titleSent;
    } cases[] = {
        {"accepted", updateRequest("pass=dj%3Asecret&mode=updinfo&song=Hello%20World"), accepted, nullptr, true},
        {"plain colon, any order", updateRequest("song=Hello%20World&mode=updinfo&url=x&pass=dj:secret"), accepted,
         nullptr, true},
        {"lower-case method, HTTP/1.1",
         "get /admin.cgi?pass=dj:secret&mode=updinfo&song=Hello%20World HTTP/1.1\r\nHost: x\r\n\r\n", accepted, nullptr,
         true},
        {"POST with a body",
         "POST /admin.cgi?pass=dj:secret&mode=updinfo&song=Hello%20World HTTP/1.0\r\n"
         "Content-Length: 5\r\n\r\nhello",
         accepted, nullptr, true},
        {"wrong password", updateRequest("pass=dj:wrong&mode=updinfo&song=SECRETTITLE"), notFound,
         "[TITLEUPDATE] Invalid DJ login or password", false},
        {"password prefix", updateRequest("pass=dj:secre&mode=updinfo&song=SECRETTITLE"), notFound,
         "[TITLEUPDATE] Invalid DJ login or password", false},
        {"password longer", updateRequest("pass=dj:secrets&mode=updinfo&song=x"), notFound,
         "[TITLEUPDATE] Invalid DJ login or password", false},
        {"another login", updateRequest("pass=other:secret&mode=updinfo&song=x"), notFound,
         "[TITLEUPDATE] Invalid DJ login or password", false},
        {"no colon", updateRequest("pass=djsecret&mode=updinfo&song=x"), notFound,
         "[TITLEUPDATE] DJ password has bad format", false},
        {"no query", "GET /admin.cgi HTTP/1.0\r\n\r\n", notFound, "[TITLEUPDATE] DJ password has bad format", false},
        {"no mode", updateRequest("pass=dj:secret&song=x"), notFound, "[TITLEUPDATE] Invalid metadata command", false},
        {"other mode", updateRequest("pass=dj:secret&mode=Updinfo&song=x"), notFound,
         "[TITLEUPDATE] Invalid metadata command", false},
        {"unknown method", "DELETE /admin.cgi?pass=dj:secret&mode=updinfo&song=x HTTP/1.0\r\n\r\n", badRequest, nullptr,
         false},
        {"path in other case", "GET /Admin.cgi?pass=dj:secret&mode=updinfo&song=x HTTP/1.0\r\n\r\n", notFound, nullptr,
         false},
        {"path with a slash", "GET /admin.cgi/?pass=dj:secret&mode=updinfo&song=x HTTP/1.0\r\n\r\n", notFound, nullptr,
         false},
        {"HEAD of a missing path", "HEAD /nothing HTTP/1.0\r\n\r\n", notFoundHead, nullptr, false},
        {"request line and 23 headers",
         "GET /admin.cgi?pass=dj:secret&mode=updinfo&song=x HTTP/1.0\r\n" +
             [] {
                 std::string h;
                 // With the request line these make 24 lines, the most the server takes: its limit
                 // counts 23 headers.
                 for (int i = 0; i < 23; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
                 return h + "\r\n";
             }(),
         accepted, nullptr, true},
        {"24 headers",
         "GET /admin.cgi?pass=dj:secret&mode=updinfo&song=x HTTP/1.0\r\n" +
             [] {
                 std::string h;
                 // One header more than the limit, so the otherwise valid update is turned down
                 // before its query is looked at.
                 for (int i = 0; i < 24; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
                 return h + "\r\n";
             }(),
         headTooLarge, nullptr, false},
        // Framing that two readers could split differently: closed without a reply.
        {"empty request", "\r\n", "", nullptr, false},
        {"folded header", "GET /admin.cgi?pass=dj:secret&mode=updinfo&song=x HTTP/1.0\r\nX-A: 1\r\n  folded\r\n\r\n",
         "", nullptr, false},
        {"two lengths",
         "POST /admin.cgi?pass=dj:secret&mode=updinfo&song=x HTTP/1.0\r\nContent-Length: 1\r\n"
         "Content-Length: 2\r\n\r\nab",
         "", nullptr, false},
        {"bare LF", "GET /admin.cgi?pass=dj:secret&mode=updinfo&song=x HTTP/1.0\n\n", "", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler logs and relays before its reply is sent, so once the exchange returns, the
        // records and titles below are already there.
        EXPECT_EQ(exchange(server->port(), c.request), c.reply);
        const auto texts = log.texts();
        if (c.warning) {
            EXPECT_TRUE(anyContains(texts, c.warning));
        }
        // The title is logged only once the DJ is known, and no password ever.
        EXPECT_FALSE(anyContains(texts, "SECRETTITLE"));
        // The case tells the two checks apart: "SECRETTITLE" is a song, "secret" the password. The
        // malformed "djsecret" and the longer "secrets" contain it too, so logging a refused value
        // would also fail here.
        EXPECT_FALSE(anyContains(texts, "secret"));
        // Taking empties the recorder for the next case.
        const auto sent = titles.take();
        ASSERT_EQ(sent.size(), c.titleSent ? 1u : 0u);
        if (c.titleSent) {
            // The source carries the login of the query, which by then has been found equal to
            // that of the DJ on the air.
            EXPECT_EQ(sent[0].source.djName().hideAsString(), "dj");
            EXPECT_EQ(sent[0].source.which(), source_t::DJ);
            EXPECT_TRUE(sent[0].entry.fromCorvaneDJ());
            EXPECT_TRUE(anyContains(texts, "[TITLEUPDATE] Relaying DJ metadata"));
        }
    }
}

TEST_F(TitleWebTest, WithoutADJOnAirEveryUpdateIsRefused)
{
    // The missing DJ is noticed before the query is judged, so a right password, an empty query
    // and one without credentials all give the same reply and record.
    for (const char* query : {"pass=dj:secret&mode=updinfo&song=x", "", "mode=updinfo"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(exchange(server->port(), updateRequest(query)), notFound);
        EXPECT_TRUE(anyContains(log.texts(), "[TITLEUPDATE] No DJ connected"));
    }
    djs.onAir("dj", "secret");
    EXPECT_EQ(exchange(server->port(), updateRequest("pass=dj:secret&mode=updinfo&song=x")), accepted);
    // The handler asks for the active DJ on every request, so going off the air takes effect with
    // the next update, though the same query was accepted just before.
    djs.offAir();
    EXPECT_EQ(exchange(server->port(), updateRequest("pass=dj:secret&mode=updinfo&song=x")), notFound);
    EXPECT_EQ(titles.take().size(), 1u);
}

// Decoded from the URL form once: what arrives is plain text for the senders to escape.
// n times U+6771 escaped, and as text.
std::string cjk(size_t n)
{
    std::string s;
    // Nine bytes a character in this form: 40 of them are 360 bytes, past the 256 the handler
    // keeps of a value.
    for (size_t i = 0; i < n; ++i) s += "%E6%9D%B1";
    return s;
}
std::string cjkText(size_t n)
{
    std::string s;
    // Three bytes a character, the form in which the title must arrive.
    for (size_t i = 0; i < n; ++i) s += "\xE6\x9D\xB1";
    return s;
}

TEST_F(TitleWebTest, TitlesAreDecodedOnce)
{
    // The colon in the password checks that credentials are split at the first one: "dj:pa:ss"
    // gives login "dj" and password "pa:ss".
    djs.onAir("dj", "pa:ss");
    const struct {
        std::string song;
        std::string title;
    } cases[] = {
        {"%2541", "%41"},
        {"a+b", "a+b"},
        {"%E9t%E9", "\xC3\xA9t\xC3\xA9"},
        {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
        {"%E2%82%AC%20%CE%A9%20%D0%96%20%E6%9D%B1", "\xE2\x82\xAC \xCE\xA9 \xD0\x96 \xE6\x9D\xB1"},
        {"100%", "100%"},
        {"%01bell%07", "bell"},
        {"a%09b", "a\tb"},
        {"%26amp%3B%3Cb%3E", "&amp;<b>"},
        {std::string(300, 'x'), std::string(256, 'x')},
        // Cut at 256 bytes: the character cut in two goes, the rest stays UTF-8.
        {cjk(40), cjkText(28)},
        {"x" + cjk(40), "x" + cjkText(28)},
        {"xx" + cjk(40), "xx" + cjkText(28)},
        {std::string(248, 'x') + "%C3%A9%C3%A9", std::string(248, 'x') + "\xC3\xA9"},
        {std::string(250, 'x') + "%C3%A9%C3%A9", std::string(250, 'x') + "\xC3\xA9"},
    };
    // For the cut cases, 28 characters take 252 of the 256 bytes. The 4 left are "%E6%": the lone
    // "%" goes before decoding, the lead byte E6 after it. One "x" in front leaves "%E6", two
    // leave "%E". With 248 "x" one escaped character ends at 254 and "%C" is dropped; with 250 it
    // ends at exactly 256 and stays whole.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.song);
        // The query is split at "&" before anything is decoded, so an escaped "%26" stays inside
        // the song.
        ASSERT_EQ(exchange(server->port(), updateRequest("mode=updinfo&pass=dj%3Apa%3Ass&song=" + c.song)), accepted);
        const auto sent = titles.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].title, c.title);
    }
    // Control characters reach the log escaped.
    EXPECT_TRUE(anyContains(log.texts(), "[TITLEUPDATE] Receiving DJ metadata \"a\\x09b\""));
}

// A terminal acts on C1 controls as on ESC: the title record shows them as bytes.
TEST_F(TitleWebTest, TitlesReachTheLogWithoutWhatATerminalActsOn)
{
    djs.onAir("dj", "pw");
    const struct {
        std::string song;
        std::string logged;
    } cases[] = {
        {"%c2%9b31m", "\\xc2\\x9b31m"},
        {"a%e2%80%a8b", "a\\xe2\\x80\\xa8b"},
        {"%C3%A9t%C3%A9%20%E6%9D%B1", "\xC3\xA9t\xC3\xA9 \xE6\x9D\xB1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.song);
        ASSERT_EQ(exchange(server->port(), updateRequest("mode=updinfo&pass=dj%3Apw&song=" + c.song)), accepted);
        // Only the log is escaped; the title itself is still relayed.
        EXPECT_EQ(titles.take().size(), 1u);
        const auto texts = log.texts();
        // Printable text beyond ASCII must stay readable, as the last case shows; escaping every
        // high byte would fail it.
        EXPECT_TRUE(anyContains(texts, "[TITLEUPDATE] Receiving DJ metadata \"" + c.logged + "\""))
            << ::testing::PrintToString(texts);
        // Looks for the raw bytes of U+009B in every record, not just the one that quotes the
        // title.
        for (const auto& t : texts) EXPECT_EQ(t.find("\xC2\x9B"), std::string::npos) << t;
    }
}

TEST_F(TitleWebTest, AskedCredentialsAreChecked)
{
    // Replaces the server from SetUp by one that asks for a user and password. The old one still
    // runs while this is built, which works because each gets its own port.
    server = std::make_unique<djTitleWebServer>(0, 16, "admin", "pw", 128000, djTitleUpdate(&djs, &titles));
    ASSERT_EQ(server->addTitleUpdateHandler("/admin.cgi", "text/html"), 1);
    // A path can be registered once; the second try changes nothing and reports -1.
    EXPECT_EQ(server->addTitleUpdateHandler("/admin.cgi", "text/html"), -1);
    djs.onAir("dj", "secret");
    // Ends after the request line, so each request below can add its own headers and the closing
    // empty line.
    const std::string line = "GET /admin.cgi?pass=dj:secret&mode=updinfo&song=x HTTP/1.0\r\n";
    EXPECT_EQ(exchange(server->port(), line + "\r\n"), unauthorized);
    // One character too many after the right value: the whole rest of the header is compared, not
    // a prefix.
    EXPECT_EQ(exchange(server->port(), line + "Authorization: Basic YWRtaW46cHc=x\r\n\r\n"), unauthorized);
    EXPECT_EQ(exchange(server->port(), line + "Authorization: Basic YWRtaW46cHc=\r\n\r\n"), accepted);
    // The two requests answered with 401 never reached the title update.
    EXPECT_EQ(titles.take().size(), 1u);
}

TEST_F(TitleWebTest, IdleAndSlowPeersTimeOut)
{
    // Both timeouts are 300 ms, short enough for a test to wait out.
    start(djTitleWebServer::timing{300, 300});
    client idle(server->port());
    client slow(server->port());
    // No line end follows, so the request stays incomplete and must run into a timeout although
    // bytes have arrived.
    slow.send("GET /admin.cgi?pass=dj:secret");
    bool closed = false;
    // An empty text alone could also mean that nothing came yet; the flag tells that the server
    // ended the connection.
    EXPECT_EQ(idle.readToEnd(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(slow.readToEnd(&closed), "");
    EXPECT_TRUE(closed);
}

// Idle peers holding every slot cannot lock the DJ out: the oldest idle one goes.
TEST_F(TitleWebTest, AtTheBoundTheOldestIdlePeerMakesRoom)
{
    // Ten-minute timeouts, so that a closed connection below cannot come from a timeout.
    start(djTitleWebServer::timing{600000, 600000}, 16);
    djs.onAir("dj", "secret");
    std::vector<std::unique_ptr<client>> idle;
    // All come from the loopback address, for which the server allows half of its 16 slots, so the
    // bound for one peer is passed as well.
    for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<client>(server->port()));
    EXPECT_EQ(exchange(server->port(), updateRequest("pass=dj:secret&mode=updinfo&song=x")), accepted);
    bool closed = false;
    // The first to connect is the oldest, and the one expected to have been closed.
    EXPECT_EQ(idle.front()->readToEnd(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(titles.take().size(), 1u);
}

TEST(TitleUpdateSecrets, SameSecretComparesWholeTexts)
{
    EXPECT_TRUE(sameSecret("", ""));
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "ab"));
    EXPECT_FALSE(sameSecret("ab", "abc"));
    // The length is given so that the string keeps its zero byte. sameSecret reads bytes past the
    // shorter end as 0, so the second byte matches; the differing lengths and the "b" still make
    // the texts unequal.
    EXPECT_FALSE(sameSecret(std::string("a\0b", 3), "a"));
}

// The real DJ manager behind the server: refused updates count among its
// failed logins for the peer's address and the login the update names.
TEST(TitleWebLockout, GuessesLockOutThatLoginFromThatAddress)
{
    logCapture log;
    // The manager's clock, set by hand so that the lockout can end without waiting; atomic because
    // the server's thread reads it too.
    std::atomic<time_t> now{1000000};
    djMgr mgr([&now] { return now.load(); });
    mgr.setDJMap({{"dj", djMapInfo(1, "dj", "secret")}, {"other", djMapInfo(1, "other", "o-secret")}});
    mgr.enableDJ("dj", false);
    bool archive = false;
    // Puts "dj" on the air from an address other than the loopback one the updates come from, so
    // the lockout below hits only the latter.
    ASSERT_EQ(mgr.requestRunPermission("dj", "secret", "10.0.0.1", 1, archive), djAuthority::RUN_GRANTED);
    fakes::titleRecorder titles{source_t::S_DJ("dj")};
    // The manager is passed twice: as the source of the active DJ and as the guard that counts
    // failed logins.
    djTitleWebServer server(0, 16, "", "", 128000, djTitleUpdate(&mgr, &titles, &mgr));
    ASSERT_EQ(server.addTitleUpdateHandler("/admin.cgi", "text/html"), 1);
    const std::string right = updateRequest("pass=dj:secret&mode=updinfo&song=x");

    // Shows that the query is right before any guess, so its later refusal can only come from the
    // lockout.
    EXPECT_EQ(exchange(server.port(), right), accepted);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(exchange(server.port(), updateRequest("pass=dj:guess" + std::to_string(i) + "&mode=updinfo")),
                  notFound);
    // The guard is asked before the credentials are compared, so this update is refused without a
    // record of its own.
    EXPECT_EQ(exchange(server.port(), right), notFound) << "locked out: even the right password";
    EXPECT_EQ(mgr.requestRunPermission("dj", "secret", "127.0.0.1", 1, archive), djAuthority::RUN_DENIED)
        << "and the DJ login from that address";
    EXPECT_EQ(exchange(server.port(), updateRequest("pass=other:guess&mode=updinfo")), notFound);
    EXPECT_TRUE(mgr.loginAllowed("127.0.0.1", "other")) << "a login not on the air has a count of its own";
    EXPECT_TRUE(mgr.loginAllowed("10.0.0.9", "dj"));
    // Only the update before the guesses was relayed; the locked-out one was not.
    EXPECT_EQ(titles.take().size(), 1u);

    const auto texts = log.texts();
    const auto count = [&](const std::string& part) {
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count("[TITLEUPDATE] Invalid DJ login or password from 127.0.0.1"), 1)
        << "once a minute for the address, whatever the login";
    EXPECT_EQ(count("Too many failed DJ logins from 127.0.0.1 for DJ `dj'"), 1);

    // 301 seconds later the lockout must be over, and the same query works again.
    now += 301;
    EXPECT_EQ(exchange(server.port(), right), accepted);
}
