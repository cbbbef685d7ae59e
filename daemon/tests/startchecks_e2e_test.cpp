// What a start refuses, met by the real daemon while it is on the air: a
// restart after a hand edit that could not start is refused and the station
// plays on; and the log switch of the file.

#include "audio/tests/support/tonesongs.h"
#include "broadcast/tests/support/corvaneserver.h"
#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/admindaemon.h"
#include "daemon/tests/support/heldport.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;
using admindaemon::textAt;

namespace {

const std::string adminPassword = "e2e-restart-admin";

// Whether one line of the file holds both texts.
bool lineWith(const std::string& file, const std::string& a, const std::string& b)
{
    for (const std::string& line : logLines(file))
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    return false;
}

class RestartOnTheAir : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override
    {
        dir.write("songs.lst", tonesongs::makePlaylist({{dir.file("tone.wav"), 440, 0.3}}, 3));
        ASSERT_TRUE(station.start([&](int port) { writeConfig(port, ""); })) << readFile(log);
    }
    // The file as the daemon started on it, with edit appended: a later line wins.
    void writeConfig(int adminPort, const std::string& edit) const
    {
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\nadminport=" + std::to_string(adminPort) +
                            "\nadminuser=admin\nadminpassword=" + adminPassword +
                            "\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
                            "\npassword_1=stream-secret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\n"
                            "channels_1=2\nendpointname_1=main\n" + edit);
    }
    // Under the server's lock (its waitFor and underLock).
    size_t streamedLocked() const
    {
        size_t bytes = 0;
        for (const auto& s : server.sessionsLocked()) bytes += s.audio.size();
        return bytes;
    }
    // A change waiting for a restart marks every reply until the next run starts.
    bool marked() const { return textAt(station.api("op=test&seq=m").body, "restart") == "1"; }

    tempDir dir;
    const std::string log = dir.file("d.log");
    fakeCorvaneServer server;
    admindaemon::daemon station{dir.file("d.conf"), log, "admin", adminPassword};
};

TEST_F(RestartOnTheAir, ARestartThatCouldNotStartIsRefusedAndTheStationPlaysOn)
{
    ASSERT_TRUE(server.waitFor([&] { return streamedLocked() > 16384; }, 30s)) << readFile(log);
    ASSERT_EQ(textAt(station.api("op=setoptions&seq=g&genre=Jazz").body, "restart"), "1");

    const heldPort taken;
    const std::string missingFolder = dir.file("gone/d.log");
    const struct {
        std::string edit;
        std::string cause; // in the reply and the log record
    } edits[] = {
        {"encoder_1=ogg\n", "Endpoint 1 (main): encoder refused: there is no encoder of type"},
        {"logfile=" + missingFolder + "\n", "The log file " + missingFolder + " cannot be opened for appending"},
        {"adminport=" + std::to_string(taken.port()) + "\n",
         "API server startup error. Could not bind to :" + std::to_string(taken.port()) + " because Address already in use"},
        {"djport=18600\ndjport2=18601\n", "You need to change"},
    };
    const std::string refused = "Restart refused, the station stays on the air as it is: ";
    const size_t before = server.underLock([&] { return streamedLocked(); });
    for (const auto& e : edits) {
        SCOPED_TRACE(e.edit);
        writeConfig(station.port(), e.edit);
        const curlReply control = station.get("/restart");
        EXPECT_EQ(control.status, 500);
        EXPECT_NE(control.body.find(refused), std::string::npos) << control.body;
        EXPECT_NE(control.body.find(e.cause), std::string::npos) << control.body;
        const curlReply api = station.api("op=restart&seq=r");
        EXPECT_EQ(api.status, 200);
        EXPECT_EQ(textAt(api.body, "error").rfind(refused + e.cause, 0), 0u) << api.body;
        EXPECT_TRUE(waitUntil([&] { return lineWith(log, "E\tmsg:[MAIN] " + refused, e.cause); })) << readFile(log);
        EXPECT_TRUE(marked()) << "the run was restarted";
    }
    EXPECT_TRUE(station.running()) << readFile(log);
    // Still the same connection, still sending: a second of audio more.
    EXPECT_TRUE(server.waitFor([&] { return streamedLocked() > before + 16000; }, 20s)) << readFile(log);
    EXPECT_EQ(server.sourceConnections(), 1u) << readFile(log);
    EXPECT_FALSE(std::filesystem::exists(dir.file("gone")));

    // A file that can start restarts as before.
    writeConfig(station.port(), "");
    const curlReply ok = station.get("/restart");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "<html><body>OK</body></html>");
    ASSERT_TRUE(waitUntil([&] { return station.answering() && !marked(); }, 20s)) << readFile(log);
    EXPECT_TRUE(server.waitFor([&] { return server.sourceConnectionsLocked() == 2; }, 20s)) << readFile(log);
    EXPECT_EQ(station.stop(), 0) << readFile(log);
    for (const char* file : {"d.log", "d_1.log"})
        EXPECT_FALSE(fileContains(dir.file(file), "stream-secret") || fileContains(dir.file(file), adminPassword));
}

// log=0 switches the log off wherever it stands and whether or not a file is
// named: nothing goes to the console, the built-in file or the named one.
TEST(LogSwitch, LogZeroLogsNowhere)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const tempDir dir;
    const std::string named = dir.file("named.log");
    const std::string builtIn = "/tmp/cvmixd.log";
    for (const std::string& lines : {std::string("log=0\n"), "log=0\nlogfile=" + named + "\n",
                                     "logfile=" + named + "\nlog=0\n"}) {
        SCOPED_TRACE(lines);
        admindaemon::daemon quiet{dir.file("q.conf"), "", "admin", adminPassword};
        ASSERT_TRUE(quiet.start([&](int port) {
            dir.write("q.conf", lines + "configrewrite=0\ncalendarrewrite=0\ncalendarfile=" + dir.file("c.xml") +
                                    "\nplaylistfile=" + dir.file("none.lst") + "\nadminport=" + std::to_string(port) +
                                    "\nadminuser=admin\nadminpassword=" + adminPassword + "\n");
        }));
        std::vector<std::string> open;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(quiet.process().pid()) + "/fd")) {
            std::error_code ec;
            open.push_back(std::filesystem::read_symlink(fd.path(), ec).string());
        }
        EXPECT_EQ(std::count(open.begin(), open.end(), builtIn), 0);
        EXPECT_EQ(std::count(open.begin(), open.end(), named), 0);
        ASSERT_EQ(quiet.stop(), 0);
        EXPECT_EQ(quiet.process().out(), "");
        EXPECT_EQ(quiet.process().err(), "");
        EXPECT_FALSE(std::filesystem::exists(named));
    }
}

} // namespace
