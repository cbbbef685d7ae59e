// The real daemon with a DJ that sends in real time, as an encoder does: the
// listener must never wait long for a byte, neither when the DJ takes over
// through a cross-fade nor while the DJ's uplink stalls and the DJ stays
// connected.

#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/djdaemon.h"
#include "daemon/tests/support/liveair.h"
#include "inputs/tests/support/djclient.h"
#include "inputs/tests/support/djonair.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

using djdaemon::daemonPath;
// 320 kbit/s: the encoder's buffer then holds about 6.5 s, which a playlist
// keeps full; a gap in the audio path longer than that reaches the listener.
constexpr double airBytesPerSecond = 40000.0;

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class LiveAir : public djdaemon::test {
protected:
    // The daemon on the air with a playlist, the DJ listener taking connections.
    void startDaemon(int xfade)
    {
        server.emplace(0, air.hooks());
        air.watch(*server);
        dir.write("songs.lst", djonair::makeSongs(dir.file(""), {440, 550, 660}, 3.0, 0.3));
        dir.write("calendar.xml", djonair::calendarLettingIn("owl"));
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=" + std::to_string(xfade) + "\nautodumpsourcetime=30\n"
                            "djdebug=1\ncorvanedebug=1\ndjport=" + std::to_string(djPort) +
                            "\ndjlogin_1=owl\ndjpassword_1=owl-secret\ndjpriority_1=1\n"
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server->port()) +
                            "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=320000\nsamplerate_1=44100\nchannels_1=2\n");
        child.emplace(std::vector<std::string>{daemonPath, dir.file("d.conf")});
        ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[DJMGR] DJ `owl' enabled"); }, 30s)) << readFile(log);
        ASSERT_TRUE(server->waitFor([&] { return air.bytes() >= 160000; }, 30s)) << readFile(log);
        ASSERT_TRUE(waitUntil([&] { return djtest::listening(djPort + 1); }, 20s))
            << readFile(log);
    }
    // Waits until `seconds` more of the stream reached the server.
    bool streamFor(double seconds)
    {
        const size_t until = air.bytes() + static_cast<size_t>(seconds * airBytesPerSecond);
        return server->waitFor([&] { return air.bytes() >= until; }, 60s);
    }
    liveair::receiver air; // drops a source that is silent for 10 s
    std::optional<corvaneServerCore> server;
};

TEST_F(LiveAir, ADJTakingOverThroughACrossfadeLeavesNoHole)
{
    // A fade longer than the encoder's buffer: a gap after it cannot hide in the buffer.
    ASSERT_NO_FATAL_FAILURE(startDaemon(10));
    const std::string stream = djonair::makeToneMp3(dir.file("dj.mp3"), 40.0, 1500, 0.5);
    djtest::djClient dj(djPort + 1);
    ASSERT_EQ(djtest::corvaneLogin(dj, "owl", "owl-secret"), djtest::corvaneAccepted) << readFile(log);
    const auto login = liveair::clock_t::now();
    std::printf("  buffered at the login: %.2f s\n", double(djonair::lastBufferedBytes(log)) / airBytesPerSecond);
    ASSERT_TRUE(dj.send("content-type:audio/mpeg\r\n\r\n"));
    liveair::pacedDJ sender(dj, stream, djonair::streamBytesPerSecond);
    ASSERT_TRUE(waitUntil([&] { return fileContains(log, "Decoding DJ stream"); }, 20s)) << readFile(log);
    // Well past the fade and as long again after it.
    ASSERT_TRUE(streamFor(25.0)) << readFile(log);
    const auto wait = air.longestWait(login, liveair::clock_t::now());
    std::printf("  longest wait for a byte after the login: %.2f s\n", wait.count());
    EXPECT_LT(wait.count(), 1.0) << readFile(log);
    EXPECT_EQ(air.drops(), 0);
}

TEST_F(LiveAir, ADJWhoseUplinkStallsKeepsTheAirAndTheListenerFed)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon(0));
    const std::string stream = djonair::makeToneMp3(dir.file("dj.mp3"), 30.0, 1500, 0.5);
    djtest::djClient dj(djPort + 1);
    ASSERT_EQ(djtest::corvaneLogin(dj, "owl", "owl-secret"), djtest::corvaneAccepted) << readFile(log);
    ASSERT_TRUE(dj.send("content-type:audio/mpeg\r\n\r\n"));
    // Longer than the encoder's buffer and the server's patience with a silent
    // source together, shorter than the DJ's own time-out.
    liveair::pacedDJ sender(dj, stream, djonair::streamBytesPerSecond, liveair::seconds_t(3), 18s);
    ASSERT_TRUE(waitUntil([&] { return sender.stalledAt() != liveair::clock_t::time_point{}; }, 30s));
    const auto stalled = sender.stalledAt();
    std::printf("  buffered at the stall: %.2f s\n", double(djonair::lastBufferedBytes(log)) / airBytesPerSecond);
    const auto resumes = sender.resumedAt();
    ASSERT_TRUE(waitUntil([&] { return sender.sentSeconds() >= 6.0; }, 40s)) << readFile(log);
    ASSERT_GT(liveair::clock_t::now(), resumes);
    ASSERT_TRUE(streamFor(2.0)) << readFile(log);

    const auto wait = air.longestWait(stalled, liveair::clock_t::now());
    std::printf("  longest wait for a byte from the stall on: %.2f s\n", wait.count());
    EXPECT_LT(wait.count(), 2.0);
    EXPECT_EQ(air.drops(), 0) << "the server dropped the silent source";
    const std::string text = readFile(log);
    EXPECT_EQ(countOf(text, "[DECODE] The DJ source on the air delivers no audio"), 1u) << text;
    EXPECT_EQ(countOf(text, "[DECODE] The DJ source delivers audio again"), 1u) << text;
}

} // namespace
