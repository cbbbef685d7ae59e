// The real daemon with a Corvane 1 DJ on the air: the DJ's titles come in
// through the title web server on djport and reach the endpoint's server,
// decoded once on the way in and escaped once by the sender.

#include "broadcast/tests/support/corvaneserver.h"
#include "core/tests/fixtures/subprocess.h"
#include "core/tests/support/freeports.h"
#include "inputs/tests/support/djclient.h"
#include "inputs/tests/support/djonair.h"
#include "inputs/tests/support/loopclient.h"

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";
// Replies are compared whole, so the length has to fit the body: 12 characters of opening tags, 13
// of text and 14 of closing tags make 39.
const std::string accepted =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 39\r\n\r\n<html><body>Title Updated</body></html>";
// The one refusal for every reason: no DJ on the air, a wrong password and an unknown login all
// get these same bytes. Only the log tells some of them apart.
const std::string notFound =
    "HTTP/1.0 404 Not Found: Hostrel\r\nWWW-authenticate: basic realm=\"Hostrel\"\r\nContent-type: text/html\r\n\r\n"
    "<HTML><HEAD><title>Request Not Found</title></HEAD><BODY>Request Not Found</BODY></HTML>";

// Something accepts connections on the loopback port.
bool listening(int port)
{
    fdOwner probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Decodes in a single pass and does not look at its own output again, so "%2541" gives "%41" and
// not "A". The test relies on this to tell one round of escaping from two.
std::string percentDecoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%4" at the end fails the bound and is copied as
        // it stands. The digit checks also keep stoi from throwing on something like "%zz".
        if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// The song= value of a title request to the endpoint's server.
std::string songOf(const std::string& request)
{
    // The 6 added below is the length of "&song=". The value is returned still escaped.
    const size_t from = request.find("&song=");
    if (from == std::string::npos) return "";
    // The value ends at the next parameter or at the space before the HTTP version. With neither,
    // end is npos and substr simply runs to the end of the request.
    const size_t end = request.find_first_of(" &", from + 6);
    return request.substr(from + 6, end - from - 6);
}

class TitleWebOnTheAir : public ::testing::Test {
protected:
    // Descendants the daemon leaves behind are handed to this process instead of init.
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override
    {
        const std::string song = dir.file("song.wav");
        const std::string djWav = dir.file("dj.wav");
        mp3 = dir.file("dj.mp3");
        // The order matters, as lame reads the dj.wav that the second sox call writes. A failed
        // command ends SetUp with a fatal failure, and gtest then skips the test body.
        for (const std::string& cmd :
             {"sox -n -r 44100 -c 2 -b 16 " + song + " synth 3 sine 330 vol 0.3",
              "sox -n -r 44100 -c 2 -b 16 " + djWav + " synth 20 sine 660 vol 0.3",
              "lame --quiet -b 128 " + djWav + " " + mp3})
            ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox and lame are needed: " << cmd;
        dir.write("songs.lst", song + "\n");
        dir.write("calendar.xml", djonair::calendarLettingIn("ann"));
    }
    // The password pw:1 holds a colon itself, so in pass=ann:pw:1 only the first colon can
    // separate login and password.
    std::string config(int serverPort)
    {
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\ndjport=" + std::to_string(djport) + "\ndjbroadcasts=" + dir.path() +
                            "/\ndjlogin_1=ann\ndjpassword_1=pw:1\n"
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(serverPort) +
                            "\npassword_1=src\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
        return dir.file("d.conf");
    }
    // The query goes out exactly as given, so each caller chooses its own escapes.
    std::string update(const std::string& query)
    {
        return loopExchange(static_cast<uint16_t>(djport), "GET /admin.cgi?" + query + " HTTP/1.0\r\n\r\n");
    }
    // From another address, whose refusals are not held back behind this one's.
    std::string updateFrom(const std::string& from, const std::string& query)
    {
        djtest::djClient c(djport, from);
        c.send("GET /admin.cgi?" + query + " HTTP/1.0\r\n\r\n");
        std::string reply;
        c.waitClosed(20s, &reply);
        return reply;
    }

    tempDir dir;
    // Built from dir, which therefore has to be declared before it.
    const std::string log = dir.file("d.log");
    std::string mp3;
    // The title web server takes this port and the DJ listener the one after it, hence two ports.
    const int djport = testports::freePorts(2);
};

} // namespace

TEST_F(TitleWebOnTheAir, OnlyTheDJOnTheAirSetsTitlesAndTheyArriveDecodedOnce)
{
    // Declared before the child: the configuration needs its port, and locals go in reverse order,
    // so it outlives the child object.
    fakeCorvaneServer server;
    childProcess child({daemonPath, config(server.port())});
    ASSERT_TRUE(server.waitFor([&] { return !server.sessionsLocked().empty(); }, 30s)) << readFile(log);

    // Nobody on the air yet. The title web server starts after the DJ listener.
    ASSERT_TRUE(djtest::waitUntil([&] { return listening(djport + 1) && listening(djport); }, 30s)) << readFile(log);
    // The login is right and still refused, because no DJ is connected yet.
    EXPECT_EQ(update("pass=ann:pw:1&mode=updinfo&song=early"), notFound);

    // The calendar enables the account within a pass of its own.
    std::unique_ptr<djtest::djClient> dj;
    // Each try makes a new client, since a login is refused until the calendar has enabled ann.
    // The client of the successful try stays in dj and is the connection that streams below.
    ASSERT_TRUE(djtest::waitUntil([&] {
        dj = std::make_unique<djtest::djClient>(djport + 1);
        return djtest::corvaneLogin(*dj, "ann", "pw:1") == djtest::corvaneAccepted;
    }, 30s)) << readFile(log);
    // The blank line ends the stream header; the 20 seconds of MP3 follow in the same send.
    ASSERT_TRUE(dj->send("content-type:audio/mpeg\r\nicy-name:ann\r\n\r\n" + readFile(mp3)));

    // A wrong password, then an unknown login. Both carry a marker title that must turn up neither
    // at the endpoint's server nor in the log.
    EXPECT_EQ(updateFrom("127.0.0.2", "pass=ann:wrong&mode=updinfo&song=SECRETTITLE"), notFound);
    EXPECT_EQ(updateFrom("127.0.0.2", "pass=bob:pw:1&mode=updinfo&song=SECRETTITLE"), notFound);
    // Here the colons of pass are escaped too, so it must be decoded before it is split. In the
    // title %2541 becomes %41, %20 a space, and the single byte E9 is expected onward as the UTF-8
    // pair C3 A9. Decoding twice would turn %41 into A.
    EXPECT_EQ(update("pass=ann%3Apw%3A1&mode=updinfo&song=%2541%20caf%E9"), accepted);

    // The sender escapes the plain title once: decoded once there, it is what the DJ meant.
    ASSERT_TRUE(server.waitFor([&] {
        // Any match will do, as the list may hold other titles too.
        const auto& titles = server.titlesLocked();
        return std::any_of(titles.begin(), titles.end(),
                           [](const auto& t) { return percentDecoded(songOf(t.text)) == "%41 caf\xC3\xA9"; });
    }, 30s)) << readFile(log);
    // The refused updates were answered before the accepted one was sent, so with that one arrived
    // a leaked marker would be expected here as well.
    for (const auto& t : server.titles()) EXPECT_EQ(t.text.find("SECRETTITLE"), std::string::npos) << t.text;

    ::kill(child.pid(), SIGTERM);
    // Waiting for the exit first means the log read next is complete.
    EXPECT_EQ(child.wait(20s), 0) << readFile(log);
    const std::string logText = readFile(log);
    // This line stems from the early update, the next from the two refused logins.
    EXPECT_NE(logText.find("[TITLEUPDATE] No DJ connected"), std::string::npos);
    EXPECT_NE(logText.find("[TITLEUPDATE] Invalid DJ login or password"), std::string::npos);
    EXPECT_NE(logText.find("[TITLEUPDATE] Receiving DJ metadata \"%41 caf\xC3\xA9\""), std::string::npos) << logText;
    EXPECT_EQ(logText.find("SECRETTITLE"), std::string::npos);
    EXPECT_EQ(logText.find("pw:1"), std::string::npos);
}
