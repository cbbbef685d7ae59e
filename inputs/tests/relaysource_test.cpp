// The relay thread against a loopback stream server: Corvane 1 and Pelorin
// streams reach the ring and the titles, the pending list switches by
// priority, a connection waits while transitions are disallowed, redirects
// are bounded, bad headers are refused, and stop() ends every wait at once.

#include "broadcast/plrnframe.h"
#include "core/tests/support/logcapture.h"
#include "inputs/relaysource.h"
#include "inputs/tests/support/relayfakes.h"
#include "inputs/tests/support/relayserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr auto deadline = 20s;

std::string audio(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i) % 26);
    return s;
}

std::string icyBlock(const std::string& text)
{
    const size_t units = (text.size() + 15) / 16;
    std::string b(1, static_cast<char>(units));
    b += text;
    b.resize(1 + units * 16, '\0');
    return b;
}

relayStreamServer::route icyRoute(const std::string& body, int metaint = 64, bool closeAfter = false)
{
    return {"ICY 200 OK\r\nContent-Type: audio/mpeg\r\nicy-br:128\r\nicy-metaint:" + std::to_string(metaint) + "\r\n\r\n",
            body, closeAfter};
}

// The daemon's ports as the relay reads them, changed by the test while it runs.
class daemonPortSet {
public:
    relayPortsFn fn()
    {
        return [this] {
            std::lock_guard<std::mutex> l(m_lock);
            return m_ports;
        };
    }
    void set(std::set<int> ports)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_ports = std::move(ports);
    }

private:
    std::mutex m_lock;
    std::set<int> m_ports;
};

// Stands where a port of the daemon would be: a loopback listener that
// nobody should reach. A connection stays in its backlog, so it is seen
// without a thread that accepts.
class untouchedPort {
public:
    untouchedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("untouchedPort: cannot listen");
        m_port = ntohs(sa.sin_port);
    }
    ~untouchedPort() { ::close(m_fd); }
    untouchedPort(const untouchedPort&) = delete;
    untouchedPort& operator=(const untouchedPort&) = delete;

    int port() const { return m_port; }
    bool reached() const
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

class relayThread : public ::testing::Test {
protected:
    void SetUp() override { relay.start(); }
    void TearDown() override
    {
        relay.stop();
        relay.join();
    }

    bool active(std::string* url = nullptr)
    {
        std::string type, source;
        int bitrate = 0;
        const bool on = relay.activeRelayInfo(type, bitrate, source);
        if (url) *url = source;
        return on;
    }
    bool activeOn(const std::string& url)
    {
        std::string now;
        return active(&now) && now == url;
    }
    template <typename P> bool eventually(P p)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!p()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Whatever changes next wakes one of these: the ring, the titles or the server.
            ring.waitForData(ring.readAvail(), 20ms);
        }
        return true;
    }
    // Every log text so far.
    const std::vector<std::string>& lines()
    {
        for (auto& t : log.texts()) seen.push_back(t);
        return seen;
    }
    size_t linesWith(const std::string& text)
    {
        const auto& all = lines();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    std::string ringText()
    {
        std::string out(ring.readAvail(), '\0');
        out.resize(ring.peek(out.data(), static_cast<unsigned int>(out.size())));
        return out;
    }

    logCapture log;
    std::vector<std::string> seen;
    inputBuffer_t ring{1 << 20};
    fakeRelayTitles titles;
    relayStreamServer server;
    daemonPortSet daemon;
    sourceRelay relay{ring, titles, daemon.fn(), sourceRelay::timing{15000ms, 50ms, 5}};
};

TEST_F(relayThread, corvane1StreamReachesRingAndTitlesUntilTheServerDrops)
{
    const std::string a = audio(64, 0), b = audio(64, 1);
    server.setRoute("/live", icyRoute(a + icyBlock("StreamTitle='Caf\xc3\xa9 & Bar - It''s 100%';") + b));
    // A protected stream: the URL's credentials are what opens it.
    server.setHeaderFor("/live", [](const std::string& request) {
        return request.find("\r\nAuthorization: Basic ZGo6czNjcmV0\r\n") == std::string::npos
                   ? std::string("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n")
                   : icyRoute("").header;
    });
    const std::string url = "http://dj:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/live";
    relay.enableRelay(url, 5);

    ASSERT_TRUE(titles.waitFor([&] { return !titles.posted.empty(); }, deadline));
    ASSERT_TRUE(eventually([&] { return ring.readAvail() >= 128; }));
    EXPECT_EQ(ringText(), a + b);
    EXPECT_EQ(titles.titles(), std::vector<std::string>{"Caf\xc3\xa9 & Bar - It''s 100%"});
    std::string type, shown;
    int bitrate = 0;
    ASSERT_TRUE(relay.activeRelayInfo(type, bitrate, shown));
    EXPECT_EQ(type, "mpeg");
    EXPECT_EQ(bitrate, 128);
    EXPECT_EQ(shown, server.url("/live"));
    EXPECT_TRUE(relay.activeRelayInfo());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /live HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                        "\r\nUser-Agent: Pelorin/2.1 cvmixd/"))
        << requests[0];
    EXPECT_NE(requests[0].find("\r\nIcy-MetaData:1\r\n"), std::string::npos);

    // More audio while it plays, then the server drops the stream.
    const std::string c = audio(30, 2);
    server.push("/live", std::string(1, '\0') + c);
    ASSERT_TRUE(eventually([&] { return ring.readAvail() >= 158; }));
    EXPECT_EQ(ringText(), a + b + c);
    server.drop("/live");
    ASSERT_TRUE(titles.waitFor([&] { return titles.forgets == 1; }, deadline));
    EXPECT_EQ(ring.readAvail(), 0u);
    // And it comes back after the pause.
    ASSERT_TRUE(server.waitFor([](relayStreamServer& s) { return s.requestCountLocked() >= 2; }, deadline));
    ASSERT_TRUE(eventually([&] { return active(); }));
    EXPECT_EQ(linesWith("[SOURCERELAY] Connection closed by peer"), 1u);
    // The status line, not any text with 401 in it (the port may hold it).
    EXPECT_EQ(linesWith(" 401 Unauthorized"), 0u);
    for (const auto& l : lines()) {
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        EXPECT_EQ(l.find("ZGo6czNjcmV0"), std::string::npos) << l;
    }
}

TEST_F(relayThread, pelorinFramedStream)
{
    const std::string a = audio(1000, 4), b = audio(500, 5);
    std::string piece("\0\x07\0\x01\0\x01", 6);
    server.setRoute("/p", {"HTTP/1.0 200 OK\r\ncontent-type: misc/pelorin(audio/aacp)\r\npelorin-bitrate:64\r\n"
                           "pelorin-max-msg:16377\r\n\r\n",
                           plrnFrame(plrnMsg::AUDIO_AAC, a) + plrnFrame(plrnMsg::METADATAXMLNEW, piece + "<m/>") +
                               plrnFrame(plrnMsg::AUDIO_AAC, b),
                           false});
    relay.enableRelay(server.url("/p"), 1);
    ASSERT_TRUE(titles.waitFor([&] { return !titles.posted.empty(); }, deadline));
    ASSERT_TRUE(eventually([&] { return ring.readAvail() >= 1500; }));
    EXPECT_EQ(ringText(), a + b);
    {
        std::string type, shown;
        int bitrate = 0;
        ASSERT_TRUE(relay.activeRelayInfo(type, bitrate, shown));
        EXPECT_EQ(type, "aacp");
        EXPECT_EQ(bitrate, 64);
    }
    ASSERT_TRUE(titles.waitFor([&] { return titles.posted.size() == 1; }, deadline));
    EXPECT_EQ(titles.posted[0].rawMetadata, "<m/>");
    EXPECT_TRUE(titles.posted[0].fromPlrnDJ2());
}

TEST_F(relayThread, highestPrioritySourceIsRelayedAndTheOthersWait)
{
    for (const char* p : {"/low", "/high", "/same"}) server.setRoute(p, icyRoute("", 0));
    const std::string low = server.url("/low"), high = server.url("/high"), same = server.url("/same");
    relay.enableRelay(low, 1);
    ASSERT_TRUE(eventually([&] { return activeOn(low); }));

    relay.enableRelay(high, 9);
    ASSERT_TRUE(eventually([&] { return activeOn(high); }));
    EXPECT_EQ(linesWith("[SOURCERELAY] Connection aborted for http://127.0.0.1:" + std::to_string(server.port()) +
                        "/low (1)"),
              1u);
    ASSERT_TRUE(server.waitFor([](relayStreamServer& s) { return s.openLocked("/low") == 0; }, deadline));

    // The same priority goes behind: nothing changes.
    relay.enableRelay(same, 9);
    relay.disableRelay(server.url("/nothing"), 9);
    EXPECT_EQ(linesWith("[SOURCERELAY] Could not disable relay event http://127.0.0.1:" +
                        std::to_string(server.port()) + "/nothing (9)"),
              1u);
    relay.disableRelay(high, 9);
    ASSERT_TRUE(eventually([&] { return activeOn(same); }));
    relay.disableRelay(same, 9);
    ASSERT_TRUE(eventually([&] { return activeOn(low); }));
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/low", "/high", "/same", "/low"}));
    relay.disableRelay(low, 1);
    ASSERT_TRUE(eventually([&] { return !active(); }));
    EXPECT_THROW(relay.enableRelay("   ", 1), std::runtime_error);
}

TEST_F(relayThread, aConnectionWaitsWhileTransitionsAreDisallowed)
{
    server.setRoute("/s", icyRoute(audio(10, 0), 0));
    relay.disallowTransition();
    relay.enableRelay(server.url("/s"), 1);
    ASSERT_TRUE(server.waitFor([](relayStreamServer& s) { return s.requestCountLocked() == 1; }, deadline));
    // Connected and answered, yet it stays off the air and its audio stays in the socket.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(active());
    EXPECT_EQ(ring.readAvail(), 0u);
    relay.allowTransition();
    ASSERT_TRUE(eventually([&] { return ring.readAvail() == 10; }));
    EXPECT_TRUE(active());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(relayThread, redirectsAreFollowedAFewTimesOnly)
{
    // /a -> /b (same server) -> a stream.
    server.setRoute("/a", {"HTTP/1.1 302 Found\r\nLocation: " + server.url("/b") + "\r\n\r\n", "", true});
    server.setRoute("/b", {"HTTP/1.0 301 Moved\r\nLocation: /c\r\n\r\n", "", true});
    server.setRoute("/c", icyRoute(audio(5, 0), 0));
    relay.enableRelay(server.url("/a"), 2);
    ASSERT_TRUE(eventually([&] { return ring.readAvail() == 5; }));
    std::string shown;
    ASSERT_TRUE(active(&shown));
    EXPECT_EQ(shown, server.url("/a")) << "the pending source stays what the calendar gave";
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/a", "/b", "/c"}));
    relay.disableRelay(server.url("/a"), 2);
    ASSERT_TRUE(eventually([&] { return !active(); }));

    // A chain longer than five redirects is refused and started over.
    for (int i = 0; i < 8; ++i)
        server.setRoute("/r" + std::to_string(i),
                        {"HTTP/1.0 302 Found\r\nLocation: /r" + std::to_string(i + 1) + "\r\n\r\n", "", true});
    relay.enableRelay(server.url("/r0"), 2);
    ASSERT_TRUE(server.waitFor([](relayStreamServer& s) { return s.requestCountLocked() >= 3 + 6 + 1; }, deadline));
    const auto paths = server.paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + 3, paths.begin() + 10),
              (std::vector<std::string>{"/r0", "/r1", "/r2", "/r3", "/r4", "/r5", "/r0"}));
    EXPECT_EQ(linesWith("[SOURCERELAY] Too many redirects for " + server.url("/r0") + " (2)"), 1u);
    EXPECT_FALSE(active());
}

TEST_F(relayThread, redirectsAreFollowedAtOnceAndOnlyToHttp)
{
    // The pause after a failure is long here: a redirect that waited for it would never arrive.
    sourceRelay slow{ring, titles, daemon.fn(), sourceRelay::timing{15000ms, 3600s, 5}};
    slow.start();
    for (int i = 0; i < 5; ++i)
        server.setRoute("/h" + std::to_string(i),
                        {"HTTP/1.0 302 Found\r\nLocation: " + server.url("/h" + std::to_string(i + 1)) + "\r\n\r\n", "", true});
    server.setRoute("/h5", icyRoute(audio(7, 0), 0));
    slow.enableRelay(server.url("/h0"), 1);
    ASSERT_TRUE(eventually([&] { return ring.readAvail() == 7; }));
    EXPECT_EQ(server.paths().size(), 6u);
    slow.stop();
    slow.join();

    // A location of another scheme is no host name: refused, nothing else is asked.
    server.setRoute("/f", {"HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n", "", true});
    const size_t before = server.requests().size();
    relay.enableRelay(server.url("/f"), 1);
    ASSERT_TRUE(server.waitFor([&](relayStreamServer& s) { return s.requestCountLocked() >= before + 3; }, deadline));
    const auto paths = server.paths();
    for (size_t i = before; i < paths.size(); ++i) EXPECT_EQ(paths[i], "/f");
    EXPECT_EQ(linesWith("[SOURCERELAY] Bad redirect"), 1u);
    EXPECT_FALSE(active());
}

// An upstream that sends the relay to the admin URLs: a GET from loopback
// would act on them. Neither by redirect nor by URL is such a port reached,
// and a refusal that comes back with every reconnect is logged once.
TEST_F(relayThread, theDaemonsOwnPortsAreNeverReached)
{
    untouchedPort admin;
    daemon.set({admin.port()});
    const std::string adminPort = std::to_string(admin.port());
    // Another target with every answer: the spell is the kind of refusal, not the text.
    const auto answers = std::make_shared<int>(0); // the server thread's
    server.setRoute("/go", {"", "", true});
    server.setHeaderFor("/go", [answers, adminPort](const std::string&) {
        return "HTTP/1.1 302 Found\r\nLocation: http://localhost:" + adminPort + "/quit?n=" +
               std::to_string(++*answers) + "\r\n\r\n";
    });
    relay.enableRelay(server.url("/go"), 1);
    ASSERT_TRUE(server.waitFor([](relayStreamServer& s) { return s.requestCountLocked() >= 4; }, deadline));
    EXPECT_EQ(linesWith("[SOURCERELAY] Bad redirect to http://localhost:" + adminPort + "/quit?n=1 (1): a port of this daemon"),
              1u);
    EXPECT_EQ(linesWith("Bad redirect to"), 1u) << ::testing::PrintToString(lines());
    relay.disableRelay(server.url("/go"), 1);

    // The same port named by a calendar event: refused before any connect.
    const std::string direct = "http://127.0.0.1:" + adminPort + "/toggleshuffle";
    relay.enableRelay(direct, 1);
    ASSERT_TRUE(eventually([&] { return linesWith("Relay url names a port of this daemon") == 1; }));
    EXPECT_FALSE(admin.reached());
    EXPECT_FALSE(active());

    // The ports are read at every connection: a port the daemon takes at run time is refused at once.
    relay.disableRelay(direct, 1);
    server.setRoute("/ok", icyRoute(audio(3, 0), 0));
    daemon.set({admin.port(), server.port()});
    relay.enableRelay(server.url("/ok"), 1);
    ASSERT_TRUE(eventually([&] { return linesWith("Relay url names a port of this daemon") == 2; }));
    relay.disableRelay(server.url("/ok"), 1);
    EXPECT_EQ(server.paths().back(), "/go");

    // A server on loopback may send the relay to another loopback port, by name.
    daemon.set({admin.port()});
    server.setRoute("/hop", {"HTTP/1.0 302 Found\r\nLocation: http://localhost:" + std::to_string(server.port()) +
                                 "/ok\r\n\r\n",
                             "", true});
    relay.enableRelay(server.url("/hop"), 1);
    ASSERT_TRUE(eventually([&] { return ring.readAvail() == 3; }));
    const auto paths = server.paths();
    EXPECT_EQ(std::vector<std::string>(paths.end() - 2, paths.end()), (std::vector<std::string>{"/hop", "/ok"}));
    EXPECT_FALSE(admin.reached());
}

TEST_F(relayThread, aStreamNoDecoderTakesFromARelayIsRefusedBeforeItGoesOnTheAir)
{
    server.setRoute("/ogg", {"HTTP/1.0 200 OK\r\nContent-Type: application/ogg\r\nicy-br:128\r\n\r\n",
                             "OggS" + audio(4000, 0), false});
    relay.enableRelay(server.url("/ogg"), 1);
    // Put on the air, it would stay there; refused, it is tried again.
    ASSERT_TRUE(server.waitFor([](relayStreamServer& s) { return s.requestCountLocked() >= 3; }, deadline));
    EXPECT_FALSE(active());
    EXPECT_EQ(ring.readAvail(), 0u);
    EXPECT_EQ(linesWith("[SOURCERELAY] No relay decoder for type ogg"), 1u);
}

TEST_F(relayThread, aMountThatIsDownIsLoggedOncePerSpellWhateverItsHeadersSay)
{
    // Every answer has another Date:, as a real server's has every second.
    const auto answers = std::make_shared<int>(0); // the server thread's
    const auto dated = [answers](const std::string& status) {
        return [answers, status](const std::string&) {
            return status + "\r\nDate: " + std::to_string(++*answers) + "\r\n\r\n";
        };
    };
    server.setRoute("/down", {"", "", true});
    server.setHeaderFor("/down", dated("HTTP/1.0 404 Not Found"));
    relay.enableRelay(server.url("/down"), 1);
    ASSERT_TRUE(server.waitFor([](relayStreamServer& s) { return s.requestCountLocked() >= 4; }, deadline));
    // One information and one error record.
    EXPECT_EQ(linesWith("HTTP/1.0 404 Not Found"), 2u) << ::testing::PrintToString(lines());

    // Another failure is news, and so is the first one when it comes back.
    server.setHeaderFor("/down", dated("HTTP/1.0 503 Busy"));
    ASSERT_TRUE(eventually([&] { return linesWith("HTTP/1.0 503 Busy") == 2; }));
    server.setHeaderFor("/down", dated("HTTP/1.0 404 Not Found"));
    ASSERT_TRUE(eventually([&] { return linesWith("HTTP/1.0 404 Not Found") == 4; }));
    relay.disableRelay(server.url("/down"), 1);

    // A redirect chain that ends refused: each answer of it once per spell.
    server.setRoute("/hop", {"", "", true});
    server.setHeaderFor("/hop", dated("HTTP/1.0 302 Found\r\nLocation: /down"));
    const size_t before = server.requests().size();
    relay.enableRelay(server.url("/hop"), 1);
    ASSERT_TRUE(server.waitFor([&](relayStreamServer& s) { return s.requestCountLocked() >= before + 8; }, deadline));
    EXPECT_EQ(linesWith("HTTP/1.0 302 Found"), 1u);
    EXPECT_EQ(linesWith("[SOURCERELAY] Redirecting"), 1u);
    EXPECT_EQ(linesWith("HTTP/1.0 404 Not Found"), 6u) << "another source begins its own spell";
}

TEST_F(relayThread, badHeadersAreRefusedAndLoggedOncePerSpell)
{
    server.setRoute("/neg", icyRoute(audio(100, 0), -5, true));
    relay.enableRelay(server.url("/neg"), 1);
    ASSERT_TRUE(server.waitFor([](relayStreamServer& s) { return s.requestCountLocked() >= 3; }, deadline));
    EXPECT_EQ(linesWith("[SOURCERELAY] Bad icy-metaint -5"), 1u);
    EXPECT_EQ(ring.readAvail(), 0u);
    EXPECT_TRUE(titles.posted.empty());

    // A response with terminal escapes reaches the log escaped.
    relay.disableRelay(server.url("/neg"), 1);
    server.setRoute("/esc", {"HTTP/1.0 404 \x1b]0;pwned\x07 \x9b" "31m \xc2\x9b" "31m\r\n\r\n", "", true});
    const size_t before = server.requests().size();
    relay.enableRelay(server.url("/esc"), 1);
    ASSERT_TRUE(server.waitFor([&](relayStreamServer& s) { return s.requestCountLocked() >= before + 2; }, deadline));
    for (const auto& l : lines()) EXPECT_EQ(l.find_first_of("\x1b\x9b"), std::string::npos) << l;
    EXPECT_GE(linesWith("HTTP/1.0 404 \\x1b]0;pwned\\x07 \\x9b31m \\xc2\\x9b31m\\x0d\\x0a\\x0d\\x0a"), 1u);

    // A header that never ends is refused at 10 kB.
    relay.disableRelay(server.url("/esc"), 1);
    server.setRoute("/long", {"HTTP/1.0 200 OK\r\n" + std::string(20000, 'x'), "", false});
    relay.enableRelay(server.url("/long"), 1);
    ASSERT_TRUE(eventually([&] { return linesWith("Response end not found within first 10k of data") == 1; }));
}

TEST_F(relayThread, stopEndsEveryWaitAtOnce)
{
    // Connected to a silent stream: the relay waits on its socket.
    server.setRoute("/quiet", icyRoute("", 0));
    relay.enableRelay(server.url("/quiet"), 1);
    ASSERT_TRUE(eventually([&] { return active(); }));
    const auto t0 = std::chrono::steady_clock::now();
    relay.stop();
    relay.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(active());
    EXPECT_EQ(titles.forgets, 1) << ::testing::PrintToString(lines());
    const auto& all = lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "[SOURCERELAY] Connection aborted for " + server.url("/quiet") + " (1)");
    EXPECT_EQ(all.back(), "[SOURCERELAY] Thread exiting");
}

TEST(relayIdle, stopWhileNoSourceIsPending)
{
    logCapture log;
    inputBuffer_t ring(1 << 12);
    fakeRelayTitles titles;
    sourceRelay relay(ring, titles, [] { return std::set<int>{}; });
    relay.start();
    const auto t0 = std::chrono::steady_clock::now();
    relay.stop();
    relay.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

} // namespace
