// The real daemon on the air: a playlist of short WAV files goes out as one
// Corvane 1 MP3 stream to a loopback server, with its titles, and a server that
// is down at start is reached once it comes up.

#include "broadcast/tests/support/corvaneserver.h"
#include "audio/tests/support/tonesongs.h"
#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/mp3stream.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";
const std::vector<std::string> songs{"alpha", "bravo", "charlie"};

// The song= value of a title request.
std::string songOf(const std::string& request)
{
    const size_t from = request.find("&song=");
    if (from == std::string::npos) return "";
    const size_t end = request.find(' ', from);
    return request.substr(from + 6, end - from - 6);
}

size_t linesContaining(const std::string& log, const std::string& text)
{
    const auto lines = logLines(log);
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class OnTheAir : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override
    {
        std::vector<tonesongs::song> tones;
        for (size_t i = 0; i < songs.size(); ++i)
            tones.push_back({dir.file(songs[i] + ".wav"), 330.0 + 110.0 * double(i), 0.3});
        dir.write("songs.lst", tonesongs::makePlaylist(tones, 1));
    }

    // One Corvane 1 MP3 endpoint at 128 kbit/s on the server's ports.
    std::string config(int port, const std::string& extra = "")
    {
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\n"
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(port) +
                            "\npassword_1=on-air&pass\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\n"
                            "channels_1=2\n" + extra);
        return dir.file("d.conf");
    }
    static size_t audioBytes(const fakeCorvaneServer& s)
    {
        size_t n = 0;
        for (const auto& session : s.sessionsLocked()) n += session.audio.size();
        return n;
    }
    void stop(childProcess& child)
    {
        ::kill(child.pid(), SIGTERM);
        EXPECT_EQ(child.wait(15s), 0) << readFile(log);
    }

    tempDir dir;
    const std::string log = dir.file("d.log");
};

TEST_F(OnTheAir, PlaylistGoesOutAsAGrowingMp3StreamWithItsTitlesInOrder)
{
    fakeCorvaneServer server;
    childProcess child({daemonPath, config(server.port())});

    ASSERT_TRUE(server.waitFor([&] { return audioBytes(server) >= 16000; }, 15s)) << readFile(log);
    const auto first = server.sessions();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].passwordLine, "on-air&pass\r\n");
    EXPECT_NE(first[0].header.find("content-type:audio/mpeg\r\n"), std::string::npos) << first[0].header;
    EXPECT_NE(first[0].header.find("icy-br:128\r\n"), std::string::npos) << first[0].header;
    EXPECT_NE(first[0].header.find("icy-prebuffer:64000\r\n"), std::string::npos) << first[0].header;

    // Four titles: every file once and the first again, in playlist order.
    ASSERT_TRUE(server.waitFor([&] { return server.titlesLocked().size() >= 4; }, 20s)) << readFile(log);
    const auto titles = server.titles();
    std::vector<std::string> sung;
    for (const auto& t : titles) sung.push_back(songOf(t.text));
    const auto start = std::find(songs.begin(), songs.end(), sung[0]);
    ASSERT_NE(start, songs.end()) << titles[0].text;
    for (size_t i = 0; i < sung.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sung[i], songs[(static_cast<size_t>(start - songs.begin()) + i) % songs.size()]) << titles[i].text;
        EXPECT_TRUE(titles[i].text.starts_with("GET /admin.cgi?pass=on-air%26pass&mode=updinfo&song=")) << titles[i].text;
    }
    // A title goes out about when its one-second file starts playing.
    for (size_t i = 1; i < titles.size(); ++i) EXPECT_LT(titles[i].when - titles[i - 1].when, 3s);

    // The stream kept growing at about its bit rate and is MP3 of the endpoint's format.
    const auto now = server.sessions();
    ASSERT_EQ(now.size(), 1u);
    const auto aired = std::chrono::duration<double>(std::chrono::steady_clock::now() - now[0].firstAudio).count();
    EXPECT_GT(now[0].audio.size(), first[0].audio.size());
    EXPECT_GT(static_cast<double>(now[0].audio.size()), 16000.0 * aired * 0.8);
    const mp3stream::decoded d = mp3stream::decode(now[0].audio);
    EXPECT_EQ(d.sampleRate, 44100);
    EXPECT_EQ(d.channels, 2);
    // 128 kbit/s: 16000 bytes carry one second, 176400 bytes of PCM.
    const double seconds = static_cast<double>(d.pcmBytes()) / 176400.0;
    EXPECT_NEAR(seconds, static_cast<double>(now[0].audio.size()) / 16000.0, 0.5);

    stop(child);
    EXPECT_FALSE(fileContains(log, "on-air&pass")) << "the password reached the log";
}

TEST_F(OnTheAir, ServerDownAtStartIsReachedOnceItComesUp)
{
    fakeCorvaneServer server;
    server.down();
    // Ten times the clock: the 30 s reconnect wait takes 3 s.
    childProcess child({daemonPath, config(server.port(), "timemultiplier=10\n")});
    const std::string failure = " Error connecting to stream host [waiting 30s]";
    ASSERT_TRUE(waitUntil([&] { return linesContaining(log, failure) == 1; }, 10s)) << readFile(log);
    // Two more attempts fail while it stays down; the failure is still logged once.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(child.wait(0ms), -1) << "the daemon ended";
    EXPECT_EQ(linesContaining(log, failure), 1u) << readFile(log);
    EXPECT_EQ(server.sourceConnections(), 0u);

    server.up();
    const auto upAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.waitFor([&] { return audioBytes(server) >= 16000; }, 10s)) << readFile(log);
    // Within one reconnect wait (3 s here) and the time to log in and send a little.
    EXPECT_LT(server.sessions().front().firstAudio - upAt, 4500ms);
    EXPECT_EQ(linesContaining(log, failure), 1u);
    stop(child);
}

// A server that answers the login only after a while and turns down a title
// for a source it does not have: the first title comes with the stream, not
// seconds after it.
TEST_F(OnTheAir, TheFirstTitleComesWithTheStream)
{
    fakeCorvaneServer server;
    server.setTitleReply(fakeCorvaneServer::titleReply::sourceOnly);
    server.setLogin(fakeCorvaneServer::login::held);
    childProcess child({daemonPath, config(server.port())});
    const auto loggingIn = [&] {
        return !server.sessionsLocked().empty() && !server.sessionsLocked()[0].passwordLine.empty();
    };
    ASSERT_TRUE(server.waitFor(loggingIn, 15s)) << readFile(log);
    std::this_thread::sleep_for(500ms); // the server's own pace
    server.setLogin(fakeCorvaneServer::login::accept);
    const auto t = server.titleAfterStream(0, 0);
    ASSERT_TRUE(t) << readFile(log);
    EXPECT_EQ(t->early, 0u) << "titles before the stream was up";
    EXPECT_LT(t->lag, 1s) << "a listener would see the title late";
    EXPECT_EQ(linesContaining(log, "[CORVANEMETADATA] waitToSend"), 0u) << readFile(log);
    stop(child);
}

// A server on its way back takes the connection and drops it at once: that
// try is logged with its reason and its wait, once for the spell.
TEST_F(OnTheAir, ATryDroppedAfterTheConnectIsLoggedWithItsWait)
{
    fakeCorvaneServer server;
    childProcess child({daemonPath, config(server.port(), "timemultiplier=10\n")});
    ASSERT_TRUE(server.waitFor([&] { return audioBytes(server) >= 16000; }, 15s)) << readFile(log);
    server.setLogin(fakeCorvaneServer::login::hangUp);
    server.dropSources();
    ASSERT_TRUE(server.waitFor([&] { return server.sourceConnectionsLocked() >= 4; }, 15s)) << readFile(log);
    const std::string wait = " Disconnecting from stream host [waiting 10s]";
    ASSERT_TRUE(waitUntil([&] { return linesContaining(log, wait) == 2; })) << readFile(log);
    EXPECT_EQ(linesContaining(log, " Error logging in to stream host: "), 1u) << readFile(log);
    EXPECT_EQ(linesContaining(log, " Connected to host server"), 1u) << "a try without its failure: " << readFile(log);
    server.setLogin(fakeCorvaneServer::login::accept);
    ASSERT_TRUE(server.waitFor([&] { return server.streamingLocked(); }, 15s)) << readFile(log);
    EXPECT_EQ(linesContaining(log, wait), 2u) << readFile(log);
    stop(child);
}

} // namespace
