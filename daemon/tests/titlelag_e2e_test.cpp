// The real daemon on the air: every title reaches the Corvane 1 server within
// half a second of the first byte of its song's audio, without cross-fade,
// with cross-fade on for songs too short to fade, and for songs that fade.

#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/titlelag.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <csignal>
#include <string>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";

struct lagCase {
    const char* name;
    const char* crossfade; // the xfade and xfadethreshold lines
    double songSeconds;    // a fading song also plays on its own for a while
};

class TitleLag : public ::testing::TestWithParam<lagCase> {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    std::string config(int port)
    {
        dir.write("songs.lst", titlelag::makeSongs(dir.file(""), 6, GetParam().songSeconds));
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\n" + GetParam().crossfade +
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(port) +
                            "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
        return dir.file("d.conf");
    }

    tempDir dir;
    const std::string log = dir.file("d.log");
};

TEST_P(TitleLag, EveryTitleWithinHalfASecondOfItsAudio)
{
    titlelag::air air;
    corvaneServerCore server(0, air.hooks());
    childProcess child({daemonPath, config(server.port())});
    // Six titles: five song starts after the first, all on the air by then.
    ASSERT_TRUE(server.waitFor([&] { return air.titleCount() >= 6; }, 60s)) << readFile(log);
    const size_t aired = air.audioBytes();
    ASSERT_TRUE(server.waitFor([&] { return air.audioBytes() >= aired + 32000; }, 20s)) << readFile(log);
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(15s), 0) << readFile(log);

    std::string mismatch;
    const std::vector<double> lags = air.lags(mismatch);
    EXPECT_EQ(mismatch, "");
    ASSERT_GE(lags.size(), 4u) << "song starts found on the air";
    std::string all;
    for (double l : lags) all += std::to_string(l) + " ";
    SCOPED_TRACE("lags " + all);
    for (size_t i = 0; i < lags.size(); ++i) {
        EXPECT_GT(lags[i], -0.5) << "title " << i + 1 << " ahead of its audio";
        EXPECT_LT(lags[i], 0.5) << "title " << i + 1 << " behind its audio";
    }
}

INSTANTIATE_TEST_SUITE_P(Crossfade, TitleLag,
                         ::testing::Values(lagCase{"off", "xfade=0\n", 3.0},
                                           lagCase{"songs_too_short", "xfade=2\nxfadethreshold=10\n", 3.0},
                                           lagCase{"songs_fade", "xfade=2\nxfadethreshold=2\n", 6.0}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
