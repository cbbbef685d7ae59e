// The real daemon with a Pelorin DJ: while a playlist plays to a loopback
// Corvane 1 server, a DJ logs in with the 2.1 cipher, streams a tone of its
// own and sends a title; its audio and title reach the server, and the
// playlist comes back once the DJ has left.

#include "broadcast/plrncipher.h"
#include "broadcast/plrnframe.h"
#include "broadcast/tests/support/corvaneserver.h"
#include "audio/tests/support/tonesongs.h"
#include "core/tests/fixtures/subprocess.h"
#include "core/tests/support/freeports.h"
#include "daemon/tests/support/mp3stream.h"
#include "inputs/tests/support/djclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";
constexpr const char* djKey = "e2e-cipher-key";
constexpr const char* djPassword = "night-pass";

std::string encipher(const std::string& text)
{
    return xteaEncryptToHex(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                            reinterpret_cast<const unsigned char*>(djKey), std::strlen(djKey));
}

// The stream in tenths of a second by pitch: 'P' the playlist's low tones,
// 'D' the DJ's high one, '.' quiet or unclear. Zero crossings of the left
// channel: 330 to 550 Hz give at most about 110 a tenth, 3 kHz about 600.
std::string pitchTrack(const std::string& mp3)
{
    const mp3stream::decoded d = mp3stream::decode(mp3);
    std::string track;
    if (d.channels < 1 || d.sampleRate <= 0) return track;
    const size_t frames = d.samples.size() / static_cast<size_t>(d.channels);
    const size_t window = static_cast<size_t>(d.sampleRate) / 10;
    for (size_t start = 0; start + window <= frames; start += window) {
        int crossings = 0, peak = 0;
        for (size_t i = start + 1; i < start + window; ++i) {
            const int a = d.samples[(i - 1) * size_t(d.channels)], b = d.samples[i * size_t(d.channels)];
            if ((a < 0) != (b < 0)) ++crossings;
            peak = std::max(peak, std::abs(b));
        }
        if (peak < 1000) track += '.';
        else if (crossings > 400) track += 'D';
        else if (crossings < 150) track += 'P';
        else track += '.';
    }
    return track;
}

// The playlist, at least a second of the DJ after it, and at least a second of the playlist after that.
bool djCameAndWent(const std::string& track, size_t djTenths)
{
    const size_t dj = track.find(std::string(djTenths, 'D'));
    if (dj == std::string::npos || track.find('P') > dj) return false;
    return track.find("PPPPPPPPPP", dj) != std::string::npos;
}

class plrnDJ : public djtest::djClient {
public:
    using djClient::djClient;
    bool frame(uint16_t type, const std::string& payload) { return send(plrnFrame(type, payload)); }
    // The reply text to one request of that type; empty when none came.
    std::string ask(uint16_t type, const std::string& text)
    {
        if (!frame(type, text + '\0')) return "";
        const std::string header = read(plrnHeaderSize);
        if (header.size() != plrnHeaderSize || plrnFrameHeader(type, 0)[2] != header[2] ||
            plrnFrameHeader(type, 0)[3] != header[3])
            return "";
        const size_t length = (uint8_t(header[4]) << 8) | uint8_t(header[5]);
        std::string rest = read(length + 1);
        if (rest.size() != length + 1) return "";
        rest.resize(length);
        while (!rest.empty() && rest.back() == '\0') rest.pop_back();
        return rest;
    }
};

class PelorinDJOnTheAir : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override
    {
        std::vector<tonesongs::song> songs;
        for (int i = 0; i < 3; ++i)
            songs.push_back({dir.file("song" + std::to_string(i) + ".wav"), 330.0 + 110 * i, 0.3});
        dir.write("songs.lst", tonesongs::makePlaylist(songs, 1));
        const std::string cmd = "sox -n -r 44100 -c 2 " + dir.file("dj.mp3") + " synth 2 sine 3000 vol 0.3";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        djAudio = readFile(dir.file("dj.mp3"));
        ASSERT_GT(djAudio.size(), 16000u);
        // The account is on from midnight every day, for as long as the daemon runs.
        dir.write("calendar.xml", "<eventlist><event type=\"dj\"><dj archive=\"0\">night</dj>"
                                  "<calendar starttime=\"00:00:00\" repeat=\"127\"/></event></eventlist>");
    }

    std::string config(int serverPort, int djPort)
    {
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\n"
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(serverPort) +
                            "\npassword_1=server-pass\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\n"
                            "channels_1=2\ndjport2=" + std::to_string(djPort) + "\ndjcipher=" + djKey +
                            "\ndjlogin_1=night\ndjpassword_1=" + djPassword + "\ndjpriority_1=3\n");
        return dir.file("d.conf");
    }
    static std::string aired(const fakeCorvaneServer& s)
    {
        std::string all;
        for (const auto& session : s.sessions()) all += session.audio;
        return all;
    }
    // Under the server's lock (waitFor, underLock).
    static size_t airedBytesLocked(const fakeCorvaneServer& s)
    {
        size_t n = 0;
        for (const auto& session : s.sessionsLocked()) n += session.audio.size();
        return n;
    }

    tempDir dir;
    const std::string log = dir.file("d.log");
    std::string djAudio;
};

TEST_F(PelorinDJOnTheAir, TheDJTakesOverAndThePlaylistComesBack)
{
    fakeCorvaneServer server;
    const int djPort = testports::freePorts();
    ASSERT_NE(djPort, 0);
    childProcess child({daemonPath, config(server.port(), djPort)});
    ASSERT_TRUE(server.waitFor([&] { return airedBytesLocked(server) >= 32000; }, 30s)) << readFile(log);

    std::unique_ptr<plrnDJ> dj;
    ASSERT_TRUE(djtest::waitUntil([&] {
        try {
            dj = std::make_unique<plrnDJ>(djPort);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    })) << readFile(log);
    ASSERT_EQ(dj->ask(plrnMsg::CIPHER, "2.1"), std::string("ACK:") + djKey);
    ASSERT_EQ(dj->ask(plrnMsg::AUTHENTICATIONREQUEST, "2.1:1:" + encipher("night") + ":" + encipher(djPassword)),
              "ACK:2.1:Allow")
        << readFile(log);
    ASSERT_EQ(dj->ask(plrnMsg::MSGMIMETYPE, "audio/mpeg"), "ACK:Ok");
    ASSERT_EQ(dj->ask(plrnMsg::STANDBY, ""), "ACK:Data transfer mode");
    const std::string song = "<metadata><song><name>Night Show</name><artist>Lumen</artist></song></metadata>";
    ASSERT_TRUE(dj->frame(plrnMsg::METADATAXML, std::string("\0\1\0\1\0\1", 6) + song));

    // The DJ keeps about a second ahead of what the server has: audio goes
    // out as the server takes it, until two seconds of the DJ have aired.
    size_t at = 0;
    bool djAired = false;
    for (int second = 0; second < 120 && !djAired; ++second) {
        for (size_t sent = 0; sent < 16000; sent += 4000, at = (at + 4000) % djAudio.size())
            ASSERT_TRUE(dj->frame(plrnMsg::AUDIO_MPEG, djAudio.substr(at, 4000)));
        const size_t before = server.underLock([&] { return airedBytesLocked(server); });
        server.waitFor([&] { return airedBytesLocked(server) >= before + 16000; }, 10s);
        djAired = pitchTrack(aired(server)).find(std::string(20, 'D')) != std::string::npos;
    }
    ASSERT_TRUE(djAired) << pitchTrack(aired(server)) << readFile(log);
    ASSERT_EQ(dj->ask(plrnMsg::TERMINATE, ""), "ACK:Ok");
    EXPECT_TRUE(dj->waitClosed());

    std::string track;
    ASSERT_TRUE(djtest::waitUntil(
        [&] {
            track = pitchTrack(aired(server));
            return djCameAndWent(track, 20);
        },
        60s))
        << track;

    ASSERT_TRUE(server.waitFor(
        [&] {
            for (const auto& t : server.titlesLocked())
                if (t.text.find("Night") != std::string::npos && t.text.find("Lumen") != std::string::npos) return true;
            return false;
        },
        30s))
        << readFile(log);

    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(15s), 0) << readFile(log);
    EXPECT_TRUE(fileContains(log, "[DJPROTOCOLPLRN] DJ `night' connected using version 2.1"));
    EXPECT_TRUE(fileContains(log, "[DJPROTOCOLPLRN] Terminate received from DJ `night'"));
    EXPECT_FALSE(fileContains(log, djPassword)) << "the DJ's password reached the log";
    EXPECT_FALSE(fileContains(log, encipher(djPassword))) << "the enciphered password reached the log";
}

} // namespace
