// The VU meters of the real daemon: while it plays a tone to a loopback
// Corvane 1 server, a client of the admin port's /vu.bin gets frames with the
// tone's levels on both channels, and /vumeterleft sends the picture of that
// level.

#include "admin/tests/vutestpeer.h"
#include "broadcast/tests/support/corvaneserver.h"
#include "core/tests/fixtures/subprocess.h"
#include "core/tests/support/freeports.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <string>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";

// A GET on the admin port once the daemon listens there.
fdOwner get(int port, const std::string& target)
{
    fdOwner fd;
    const bool connected = waitUntil(
        [&] {
            fd.reset(socketOps::createTCPSocketTHROW());
            return socketOps::connectSocket(fd.get(), "127.0.0.1", port) == 0;
        },
        25s);
    if (!connected) throw std::runtime_error("the admin port never opened");
    const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("request not sent");
    return fd;
}

class VuMetersOnTheAir : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    std::string config(int serverPort)
    {
        // Mean |sample| of a sine at 0.5 of full scale: 10430, level 74 (the
        // gain stage may move it a little).
        if (std::system(("sox -n -r 44100 -c 2 -b 16 '" + dir.file("tone.wav") +
                         "' synth 2 sine 440 vol 0.5 >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("sox failed");
        dir.write("songs.lst", dir.file("tone.wav") + "\n");
        ::mkdir(dir.file("pictures").c_str(), 0700);
        for (int n = 0; n <= 102; ++n)
            dir.write("pictures/vuimage_" + std::to_string(n) + ".gif", "picture " + std::to_string(n));
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\nadminport=" + std::to_string(adminPort) +
                            "\nvuimagedirectory=" + dir.file("pictures/") +
                            "\nvuimagesuffix=gif\nvuimagemimetype=image/gif\n"
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(serverPort) +
                            "\npassword_1=vu\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
        return dir.file("d.conf");
    }

    tempDir dir;
    const std::string log = dir.file("d.log");
    const int adminPort = testports::freePorts();
};

TEST_F(VuMetersOnTheAir, TheAdminPortStreamsTheLevelsAndPicturesOfTheTone)
{
    fakeCorvaneServer server;
    childProcess child({daemonPath, config(server.port())});

    // The admin port opens before its URLs are registered, and a request in
    // between gets the default reply: ask again until the stream answers.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: misc/cv-vu\r\n\r\n";
    fdOwner levels;
    std::string pending, answer;
    ASSERT_TRUE(waitUntil(
        [&] {
            levels = get(adminPort, "/vu.bin?period=20");
            pending.clear();
            answer = vutest::readExactly(levels.get(), head.size(), pending);
            return answer == head;
        },
        25s))
        << answer << "\n" << readFile(log);
    bool toneLevels = false;
    while (!toneLevels) {
        const std::string frame = vutest::readExactly(levels.get(), 3, pending);
        ASSERT_EQ(frame.size(), 3u) << readFile(log);
        ASSERT_EQ(frame[0], '\xA5');
        const int left = static_cast<unsigned char>(frame[1]), right = static_cast<unsigned char>(frame[2]);
        ASSERT_EQ(left, right); // the same tone on both channels
        toneLevels = left >= 60 && left <= 90; // level 74 before the gain stage
    }

    fdOwner picture = get(adminPort, "/vumeterleft");
    std::string stream;
    const auto deadline = vutest::clock_t_::now() + 20s;
    // A whole part (the next boundary behind it) showing the picture of a tone level.
    auto toneShown = [&] {
        for (int n = 60; n <= 90; ++n)
            if (stream.find("\r\n--qorvblendix\r\nContent-Type: image/gif\r\n\r\npicture " + std::to_string(n) +
                            "\r\n--qorvblendix\r\n") != std::string::npos)
                return true;
        return false;
    };
    while (!toneShown() && vutest::readMore(picture.get(), stream, deadline)) {
    }
    const std::string pictureHead = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=qorvblendix\r\n";
    EXPECT_EQ(stream.rfind(pictureHead, 0), 0u) << stream;
    EXPECT_TRUE(toneShown()) << stream;

    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(15s), 0) << readFile(log);
    EXPECT_TRUE(fileContains(log, "[VUPUSH] 103 VU images loaded for left channel")) << readFile(log);
}

} // namespace
