// The real daemon with two Corvane 1 endpoints on loopback test servers: one
// server takes the stream and then stops reading, and the other endpoint's
// listeners must not notice. The stuck endpoint's send blocks until its bound
// gives it up; meanwhile its encoder must not fill and hold the link.

#include "broadcast/tests/support/corvaneservercore.h"
#include "audio/tests/support/tonesongs.h"
#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/arrivals.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";

class StuckServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override
    {
        std::vector<tonesongs::song> songs;
        for (int i = 0; i < 3; ++i)
            songs.push_back({dir.file("song" + std::to_string(i) + ".wav"), 330.0 + 110 * i, 0.3});
        dir.write("songs.lst", tonesongs::makePlaylist(songs, 2));
    }

    static std::string corvaneEndpoint(int n, int port)
    {
        const std::string i = std::to_string(n);
        return "outprotocol_" + i + "=1\nserverip_" + i + "=127.0.0.1\nserverport_" + i + "=" +
               std::to_string(port) + "\npassword_" + i + "=pw\nencoder_" + i + "=mp3\nbitrate_" + i +
               "=128000\nsamplerate_" + i + "=44100\nchannels_" + i + "=2\n";
    }
    std::string config(const std::string& extra)
    {
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\n" + extra);
        return dir.file("d.conf");
    }
    void stop(childProcess& child)
    {
        ::kill(child.pid(), SIGTERM);
        EXPECT_EQ(child.wait(15s), 0) << readFile(log);
    }

    tempDir dir;
    const std::string log = dir.file("d.log");
};

TEST_F(StuckServer, ACorvaneServerThatStopsReadingLeavesTheOtherEndpointOnTheAir)
{
    // Three times the clock: the 30 s no-progress bound takes 10 s, while the
    // stuck endpoint's encoder buffer (16 s of audio) would be full in about 5.
    constexpr int multiplier = 3;
    constexpr double bytesPerSecond = 128000 / 8.0 * multiplier;

    airtime::arrivalLog stuckAudio, healthyAudio;
    corvaneServerHooks stuckHooks = stuckAudio.corvaneHooks();
    stuckHooks.sourceReceiveBuffer = 8192; // holds little once it stops reading
    corvaneServerCore stuck(0, stuckHooks);
    corvaneServerCore healthy(0, healthyAudio.corvaneHooks());

    childProcess child({daemonPath, config(corvaneEndpoint(1, stuck.port()) + corvaneEndpoint(2, healthy.port()) +
                                           "timemultiplier=" + std::to_string(multiplier) + "\n")});

    // Both stream; then the first server stops reading, for good.
    const auto started = airtime::clock_t::now();
    ASSERT_TRUE(stuckAudio.waitPast(started, 30s)) << readFile(log);
    ASSERT_TRUE(healthyAudio.waitPast(started, 30s)) << readFile(log);
    stuck.setReading(false);
    const auto from = airtime::clock_t::now();

    // The stuck connection is given up within its bound; a little more air after that.
    ASSERT_TRUE(stuck.waitFor([&] { return stuck.sourceConnectionsLocked() >= 2; }, 60s)) << readFile(log);
    const auto until = airtime::clock_t::now() + 2s;
    ASSERT_TRUE(healthyAudio.waitPast(until, 30s)) << readFile(log);
    stop(child);

    // Throughout, the other endpoint kept its rate and never went quiet for long.
    const airtime::arrivalLog::span s = healthyAudio.between(from, until);
    const auto gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(s.longestGap).count();
    std::printf("healthy endpoint over %.1f s: longest wait for a byte %lld ms (%lld ms of stream time), %zu bytes\n",
                s.seconds, static_cast<long long>(gapMs), static_cast<long long>(gapMs * multiplier), s.bytes);
    EXPECT_GT(s.seconds, 8.0) << "the bound gave the stuck connection up too soon to show anything";
    EXPECT_LT(s.longestGap, 2s) << "the healthy endpoint went quiet";
    EXPECT_GT(static_cast<double>(s.bytes), 0.6 * bytesPerSecond * s.seconds);
    EXPECT_TRUE(fileContains(log, "Send timed out")) << readFile(log);
}

} // namespace
