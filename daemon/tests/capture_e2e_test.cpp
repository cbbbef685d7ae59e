// The real daemon capturing from a sound device: ALSA's file plugin over the
// null device stands in for the card, playing a 1 kHz tone, and that tone,
// not the playlist's 330 Hz one, goes out to the endpoint's server.

#include "broadcast/tests/support/corvaneserver.h"
#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/mp3stream.h"

#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";

// The frequency of a tone in one channel, from its rising zero crossings.
double toneHz(const mp3stream::decoded& d, double fromSeconds, double toSeconds)
{
    const size_t frames = d.samples.size() / 2;
    const size_t first = static_cast<size_t>(fromSeconds * d.sampleRate);
    const size_t last = std::min(frames, static_cast<size_t>(toSeconds * d.sampleRate));
    if (last <= first + 1) return 0;
    size_t rising = 0;
    for (size_t i = first + 1; i < last; ++i)
        if (d.samples[2 * (i - 1)] < 0 && d.samples[2 * i] >= 0) ++rising;
    return static_cast<double>(rising) * d.sampleRate / static_cast<double>(last - first);
}

size_t audioBytes(const fakeCorvaneServer& s)
{
    size_t n = 0;
    for (const auto& session : s.sessionsLocked()) n += session.audio.size();
    return n;
}

} // namespace

TEST(CaptureOnTheAir, TheDeviceAudioGoesOutInPlaceOfThePlaylist)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    tempDir dir;
    const std::string log = dir.file("d.log");
    const std::string song = dir.file("song.wav");
    const std::string tone = dir.file("tone.raw");
    for (const std::string& cmd : {"sox -n -r 44100 -c 2 -b 16 " + song + " synth 10 sine 330 vol 0.3",
                                   "sox -n -r 44100 -c 2 -b 16 -e signed-integer -L -t raw " + tone +
                                       " synth 5 sine 1000 vol 0.5"})
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox is needed: " << cmd;
    dir.write("songs.lst", song + "\n");
    dir.write(".asoundrc", "pcm.captest {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \"" + tone +
                               "\"\n format \"raw\"\n}\n");
    fakeCorvaneServer server;
    dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                        "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                        "\nshuffle=0\nxfade=0\ncapture=1\ncapturedevice=captest\ncapturesamplerate=44100\n"
                        "capturechannels=2\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" +
                        std::to_string(server.port()) +
                        "\npassword_1=src\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
    // ALSA reads ~/.asoundrc; the child inherits this process's HOME.
    ASSERT_EQ(::setenv("HOME", dir.path().c_str(), 1), 0);
    childProcess child({daemonPath, dir.file("d.conf")});

    // Three seconds of the stream.
    ASSERT_TRUE(server.waitFor([&] { return audioBytes(server) >= 48000; }, 30s)) << readFile(log);
    const auto sessions = server.sessions();
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(20s), 0) << readFile(log);

    ASSERT_EQ(sessions.size(), 1u);
    const mp3stream::decoded d = mp3stream::decode(sessions[0].audio);
    ASSERT_EQ(d.sampleRate, 44100);
    ASSERT_EQ(d.channels, 2);
    EXPECT_NEAR(toneHz(d, 0.5, 2.5), 1000.0, 30.0) << readFile(log);
    const std::string logText = readFile(log);
    EXPECT_NE(logText.find("[MAIN] Starting audio capture"), std::string::npos);
    EXPECT_EQ(logText.find("[captureMac] snd_"), std::string::npos) << logText;
}
