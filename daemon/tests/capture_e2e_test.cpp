// The real daemon capturing from a sound device: ALSA's file plugin over the
// null device stands in for the card, reading a 1 kHz tone from a FIFO that
// the test writes at the PCM rate, as a card delivers it. That tone, not the
// playlist's 330 Hz one, goes out to the endpoint's server whole: at its pitch
// and level second by second, and without a word of lost audio.

#include "broadcast/tests/support/corvaneserver.h"
#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/mp3stream.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// The root mean square of one channel over a stretch, on the 16-bit scale.
double rms(const mp3stream::decoded& d, double fromSeconds, double toSeconds)
{
    const size_t first = static_cast<size_t>(fromSeconds * d.sampleRate);
    const size_t last = std::min(d.samples.size() / 2, static_cast<size_t>(toSeconds * d.sampleRate));
    if (last <= first) return 0;
    double sum = 0;
    for (size_t i = first; i < last; ++i) sum += double(d.samples[2 * i]) * d.samples[2 * i];
    return std::sqrt(sum / static_cast<double>(last - first));
}

// Writes a 1 kHz stereo tone at half scale into a FIFO at 44.1 kHz, paced by
// the steady clock, until told to stop; then closes it.
class realTimeTone {
public:
    explicit realTimeTone(std::string fifo) : m_fifo(std::move(fifo))
    {
        if (::mkfifo(m_fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + m_fifo);
        m_thread = std::thread([this] { run(); });
    }
    ~realTimeTone()
    {
        m_stop = true;
        // Opening the read side frees a writer still waiting for its reader.
        const int fd = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK);
        m_thread.join();
        if (fd >= 0) ::close(fd);
    }

private:
    void run()
    {
        const int fd = ::open(m_fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        // 1024 frames of 4 bytes: within a pipe's atomic write, so every read
        // of the device ends on a frame.
        constexpr size_t frames = 1024;
        std::vector<int16_t> block(frames * 2);
        const auto period = std::chrono::nanoseconds(1000000000LL * frames / 44100);
        auto next = std::chrono::steady_clock::now();
        for (size_t n = 0; !m_stop;) {
            for (size_t i = 0; i < frames; ++i, ++n) {
                const auto v = static_cast<int16_t>(16384.0 * std::sin(2 * M_PI * 1000.0 * double(n) / 44100.0));
                block[2 * i] = block[2 * i + 1] = v;
            }
            if (::write(fd, block.data(), block.size() * sizeof(int16_t)) < 0) break;
            next += period;
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
    }

    const std::string m_fifo;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

size_t audioBytes(const fakeCorvaneServer& s)
{
    size_t n = 0;
    for (const auto& session : s.sessionsLocked()) n += session.audio.size();
    return n;
}

} // namespace

TEST(CaptureOnTheAir, TheDeviceAudioGoesOutWholeInPlaceOfThePlaylist)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The tone's writer learns of a closed device from its write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    tempDir dir;
    const std::string log = dir.file("d.log");
    const std::string song = dir.file("song.wav");
    const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + song + " synth 30 sine 330 vol 0.3";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox is needed: " << cmd;
    dir.write("songs.lst", song + "\n");
    realTimeTone tone(dir.file("tone.fifo"));
    dir.write(".asoundrc", "pcm.captest {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \"" +
                               dir.file("tone.fifo") + "\"\n format \"raw\"\n}\n");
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

    // Eight seconds of the stream; the first half second may hold the playlist.
    constexpr double seconds = 8;
    ASSERT_TRUE(server.waitFor([&] { return audioBytes(server) >= 16000 * seconds; }, 60s)) << readFile(log);
    const auto sessions = server.sessions();
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(20s), 0) << readFile(log);

    ASSERT_EQ(sessions.size(), 1u);
    const mp3stream::decoded d = mp3stream::decode(sessions[0].audio);
    ASSERT_EQ(d.sampleRate, 44100);
    ASSERT_EQ(d.channels, 2);
    // Half a second at a time: the tone's pitch, and a level that holds (the
    // gain stages may move it, but a gap or a stretch of lost audio would not).
    std::vector<double> levels;
    for (double at = 1.0; at + 0.5 <= seconds - 0.5; at += 0.5) {
        EXPECT_NEAR(toneHz(d, at, at + 0.5), 1000.0, 20.0) << "at " << at << " s";
        levels.push_back(rms(d, at, at + 0.5));
    }
    const double first = levels.front();
    EXPECT_GT(first, 3000.0);
    for (size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], first, 0.15 * first) << "at " << 1.0 + 0.5 * i;
    const std::string logText = readFile(log);
    EXPECT_NE(logText.find("[MAIN] Starting audio capture"), std::string::npos);
    EXPECT_EQ(logText.find("[captureMac] snd_"), std::string::npos) << logText;
    EXPECT_EQ(logText.find("[captureMac] Processing delay"), std::string::npos) << logText;
}
