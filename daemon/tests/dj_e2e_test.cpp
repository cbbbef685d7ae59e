// The real daemon with a live DJ: while a playlist plays, a Corvane 1 DJ logs
// in; its audio reaches the loopback server right behind the audio the
// encoder had buffered, and once the DJ leaves the playlist comes back with
// its title sent again.

#include "core/tests/fixtures/subprocess.h"
#include "inputs/tests/support/djclient.h"
#include "inputs/tests/support/djonair.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

// Drives the real daemon as a child process and judges it by what a loopback server receives. The
// fixture writes the playlist, calendar and configuration, and waits until the daemon streams and
// its DJ port listens. Each test then logs DJs in over sockets, notes how many bytes had arrived
// at each login, and stops the daemon before it decodes the whole stream. Every source has its own
// tone, so the decoded audio shows who was on the air and when; byte counts, frames and arrival
// times convert into one another through the constant bitrate.
const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";
const std::vector<double> songTones{440, 550, 660};
constexpr double songLevel = 0.3;
constexpr double djTone = 1500;
constexpr double djLevel = 0.5;

class LiveDJ : public ::testing::Test {
protected:
    // Orphaned descendants of the daemon are reparented to this process instead of init, so they
    // can still be waited for here.
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    // With hawk, a second account of higher priority, let in by a second event.
    std::string config(int serverPort, bool hawk = false)
    {
        dir.write("songs.lst", djonair::makeSongs(dir.file(""), songTones, 3.0, songLevel));
        dir.write("calendar.xml", djonair::calendarLettingIn(hawk ? std::vector<std::string>{"owl", "hawk"}
                                                                  : std::vector<std::string>{"owl"}));
        // bitrate_1 sets the scale of the byte counts in the tests: 128000 bits a second are 16000
        // bytes, so 2 * 16000 means two seconds of audio.
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\ndjdebug=1\ncorvanedebug=1\n"
                            "djport=" + std::to_string(djPort) + "\ndjlogin_1=owl\ndjpassword_1=owl-secret\n"
                            "djpriority_1=1\n" + (hawk ? "djlogin_2=hawk\ndjpassword_2=hawk-secret\ndjpriority_2=5\n" : "") +
                            "djbroadcasts=" + dir.file("rec") + "\n"
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(serverPort) +
                            "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
        return dir.file("d.conf");
    }

    // Once the daemon plays and its DJ listener (bound on its own thread) takes connections.
    void waitForTheDJPort(corvaneServerCore& server, djonair::air& air)
    {
        ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[DJMGR] DJ `owl' enabled"); }, 20s)) << readFile(log);
        // 48000 bytes are three seconds of playlist, so a login always interrupts a stream that is
        // already running.
        ASSERT_TRUE(server.waitFor([&] { return air.audioBytes() >= 48000 && !air.titles().empty(); }, 20s))
            << readFile(log);
        ASSERT_TRUE(waitUntil([&] { return djtest::listening(djPort + 1); }, 20s))
            << readFile(log);
    }

    // Declared before log, whose initializer calls dir.file(); members are initialized in the
    // order of declaration.
    tempDir dir;
    const std::string log = dir.file("d.log");
    const int djPort = djonair::freeDJPortPair();
};

TEST_F(LiveDJ, TakesOverRightBehindTheBufferAndThePlaylistComesBack)
{
    const std::string djStream = djonair::makeToneMp3(dir.file("dj.mp3"), 40.0, djTone, djLevel);
    // air outlives the server that calls its hooks, and the server outlives the child that streams
    // to it, since locals are destroyed in reverse order.
    djonair::air air;
    corvaneServerCore server(0, air.hooks());
    childProcess child({daemonPath, config(server.port())});
    waitForTheDJPort(server, air);
    // A failed ASSERT in the helper returns only from the helper, so the test has to stop itself
    // here.
    ASSERT_FALSE(HasFatalFailure());

    // A wrong password first: refused with the exact reply, and never logged.
    {
        djtest::djClient wrong(djPort + 1);
        EXPECT_EQ(djtest::corvaneLogin(wrong, "owl", "not-it"), djtest::corvaneRefused);
    }

    djtest::djClient dj(djPort + 1);
    ASSERT_EQ(djtest::corvaneLogin(dj, "owl", "owl-secret"), djtest::corvaneAccepted) << readFile(log);
    const auto loggedIn = djonair::clock_t::now();
    // Taken right at the login, before any DJ audio is sent: what had arrived, and what the
    // encoder still held in front of the DJ.
    const size_t receivedAtLogin = air.audioBytes();
    const long buffered = djonair::lastBufferedBytes(log);
    ASSERT_GE(buffered, 0) << "the stream logs its buffer";
    ASSERT_TRUE(dj.send("icy-name:Owl\r\ncontent-type:audio/mpeg\r\n\r\n" + djStream));

    // The DJ's tone is on the air once the buffered audio has gone out.
    const size_t titlesBeforeLeaving = air.titles().size();
    const double bufferedSeconds = static_cast<double>(buffered) / djonair::streamBytesPerSecond;
    // With 64000 bytes buffered, this waits for 96000 more than at the login: four seconds of old
    // audio, then two of the DJ.
    const size_t enough = receivedAtLogin + static_cast<size_t>(buffered) + 2 * 16000;
    ASSERT_TRUE(server.waitFor([&] { return air.audioBytes() >= enough; }, std::chrono::seconds(40)))
        << readFile(log);
    dj.close();
    const auto left = djonair::clock_t::now();

    // The playlist again, with a title of its own after the DJ left.
    const auto playlistTitleAfterLeaving = [&] {
        const auto t = air.titles();
        // The count was taken while the DJ was still connected, so a title from that time could
        // pass it; the comparison with left rules that out.
        return t.size() > titlesBeforeLeaving && t.back().when > left && t.back().song.starts_with("song");
    };
    ASSERT_TRUE(server.waitFor(playlistTitleAfterLeaving, std::chrono::seconds(60))) << readFile(log);
    const size_t resumedBy = air.audioBytes() + 2 * 16000;
    ASSERT_TRUE(server.waitFor([&] { return air.audioBytes() >= resumedBy; }, std::chrono::seconds(60)));
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(15s), 0) << readFile(log);

    const std::vector<float> mono = djonair::decodeMono(air.audio());
    // Bytes to frames: 160000 bytes at the login are 10 s, so at 44100 Hz the search starts at
    // frame 441000.
    const long loginFrame = static_cast<long>(static_cast<double>(receivedAtLogin) * djonair::sampleRate /
                                              djonair::streamBytesPerSecond);
    const long djStarts = djonair::toneStart(mono, static_cast<size_t>(loginFrame), djTone, djLevel);
    ASSERT_GE(djStarts, 0) << "the DJ's tone never reached the server";
    const auto djOnAir = air.arrivalOf(djonair::offsetOfFrame(djStarts));
    // Zero means the DJ came exactly behind the buffer. With 4 s buffered, a tone arriving 4.6 s
    // after the login gives 0.6 and passes; one arriving after 2.5 s gives -1.5 and fails as a
    // jump.
    const double delay = std::chrono::duration<double>(djOnAir - loggedIn).count() - bufferedSeconds;
    EXPECT_LT(delay, 1.5) << "buffered " << bufferedSeconds << " s at the login";
    EXPECT_GT(delay, -1.0) << "the DJ jumped the buffered audio: buffered " << bufferedSeconds << " s";

    // The playlist's tones follow the DJ's.
    long resumed = -1;
    for (double hz : songTones) {
        const long at = djonair::toneStart(mono, static_cast<size_t>(djStarts), hz, songLevel);
        // Any of the songs may be the one that returns, so the earliest start among the tones
        // found counts.
        if (at > djStarts && (resumed < 0 || at < resumed)) resumed = at;
    }
    EXPECT_GT(resumed, djStarts) << "the playlist did not come back";

    const std::string text = readFile(log);
    EXPECT_EQ(text.find("owl-secret"), std::string::npos) << "a DJ password reached the log";
    EXPECT_EQ(text.find("not-it"), std::string::npos) << "a DJ password reached the log";
}

// A DJ of higher priority displaces the one on the air: the first DJ's tone
// gives way to the second's without the playlist in between.
TEST_F(LiveDJ, AHigherPriorityDJTakesOverWithoutThePlaylistBetween)
{
    constexpr double hawkTone = 2500;
    const std::string owlStream = djonair::makeToneMp3(dir.file("owl.mp3"), 40.0, djTone, djLevel);
    const std::string hawkStream = djonair::makeToneMp3(dir.file("hawk.mp3"), 40.0, hawkTone, djLevel);
    djonair::air air;
    corvaneServerCore server(0, air.hooks());
    childProcess child({daemonPath, config(server.port(), true)});
    waitForTheDJPort(server, air);
    ASSERT_FALSE(HasFatalFailure());

    djtest::djClient owl(djPort + 1);
    ASSERT_EQ(djtest::corvaneLogin(owl, "owl", "owl-secret"), djtest::corvaneAccepted) << readFile(log);
    const size_t owlAt = air.audioBytes();
    const long buffered = djonair::lastBufferedBytes(log);
    ASSERT_GE(buffered, 0) << "the stream logs its buffer";
    ASSERT_TRUE(owl.send("content-type:audio/mpeg\r\n\r\n" + owlStream));
    // Two seconds of the first DJ on the air.
    ASSERT_TRUE(server.waitFor([&] { return air.audioBytes() >= owlAt + buffered + 2 * 16000; }, 40s))
        << readFile(log);

    djtest::djClient hawk(djPort + 1);
    ASSERT_EQ(djtest::corvaneLogin(hawk, "hawk", "hawk-secret"), djtest::corvaneAccepted) << readFile(log);
    const size_t hawkAt = air.audioBytes();
    ASSERT_TRUE(hawk.send("content-type:audio/mpeg\r\n\r\n" + hawkStream));
    const long bufferedAtHawk = djonair::lastBufferedBytes(log);
    // Waits for the larger of the two buffer readings plus three seconds. buffered was checked to
    // be non-negative, so the maximum also keeps a negative reading from turning into a huge
    // size_t.
    ASSERT_TRUE(server.waitFor(
        [&] { return air.audioBytes() >= hawkAt + static_cast<size_t>(std::max(bufferedAtHawk, buffered)) + 3 * 16000; },
        40s))
        << readFile(log);
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(15s), 0) << readFile(log);

    const std::vector<float> mono = djonair::decodeMono(air.audio());
    const auto frameOf = [](size_t offset) {
        return static_cast<long>(static_cast<double>(offset) * djonair::sampleRate / djonair::streamBytesPerSecond);
    };
    const long owlStarts = djonair::toneStart(mono, static_cast<size_t>(frameOf(owlAt)), djTone, djLevel);
    ASSERT_GE(owlStarts, 0) << "the first DJ never reached the server";
    const long hawkStarts = djonair::toneStart(mono, static_cast<size_t>(owlStarts), hawkTone, djLevel);
    ASSERT_GT(hawkStarts, owlStarts) << "the second DJ never reached the server";
    // Where the first DJ's tone last held, up to the second's.
    long owlEnds = owlStarts;
    // Steps of 10 ms over windows of 50 ms (441 and 2205 frames). The loop runs on after a weak
    // window, so a brief dip does not count as the end; the last window at half level or more
    // does.
    for (long at = owlStarts; at + 2205 <= hawkStarts; at += 441)
        if (onair::toneLevel(mono, static_cast<size_t>(at), djTone) >= 0.5 * djLevel) owlEnds = at + 2205;
    // Only the stretch between the two DJs is checked, against 0.25 * 0.3 = 0.075. If it is
    // shorter than one window, nothing is left to check.
    for (long at = owlEnds; at + 2205 <= hawkStarts; at += 441)
        for (double hz : songTones)
            EXPECT_LT(onair::toneLevel(mono, static_cast<size_t>(at), hz), 0.25 * songLevel)
                << "the playlist's " << hz << " Hz at " << static_cast<double>(at) / djonair::sampleRate << " s";
    EXPECT_LT(static_cast<double>(hawkStarts - owlEnds) / djonair::sampleRate, 1.0) << "a gap between the DJs";
}

} // namespace
