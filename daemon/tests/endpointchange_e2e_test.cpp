// An endpoint changed through the XML API, written with /writeconfig and run
// after /restart: the real daemon stays on the air with the new endpoint, an
// endpoint that could not run is never taken, and a deleted endpoint leaves
// nothing in the file.

#include "broadcast/tests/support/corvaneserver.h"
#include "core/tests/fixtures/subprocess.h"
#include "core/tests/support/freeports.h"
#include "daemon/tests/support/admindaemon.h"
#include "daemon/tests/support/curl.h"
#include "core/xmltree.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

using namespace testproc;
using namespace std::chrono_literals;
using admindaemon::textAt;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";
const std::string adminPassword = "e2e-endpoint-admin";

// Whether a session logged in with this password and streamed AAC.
bool streamsAac(const corvaneServerCore& server, const std::string& password)
{
    // The second server also holds sessions of the spare endpoint from before the restart, so
    // audio alone proves nothing: the password must match as well. The stored line keeps its CR
    // LF, and comparing the whole of it rules out a longer password with the same beginning.
    for (const auto& s : server.sessionsLocked()) {
        // MPEG-4 ADTS without CRC begins FF F1; MP3 frames begin FF FB or FF F3.
        if (s.passwordLine == password + "\r\n" && s.audio.size() >= 4096 &&
            s.audio.find("\xFF\xF1") != std::string::npos)
            return true;
    }
    return false;
}

class EndpointChangeOnTheAir : public ::testing::Test {
protected:
    // Descendants of the daemon whose parent has exited are then re-parented to this process, not
    // to init.
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override
    {
        const std::string wav = dir.file("tone.wav");
        const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth 3 sine 440 vol 0.3";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox is needed: " << cmd;
        dir.write("songs.lst", wav + "\n");
        // Another process may take the port between the check and the bind: then again on another.
        for (int attempt = 0; attempt < 5; ++attempt) {
            adminPort = testports::freePorts();
            writeConfig();
            child = std::make_unique<childProcess>(std::vector<std::string>{daemonPath, conf});
            // The wait ends in three ways: the API answers, the process has exited (wait(0ms)
            // gives -1 while it still runs), or the log reports the bind failure. The log is
            // watched too, so a daemon that lives on without its port does not use up the 20 s.
            ASSERT_TRUE(waitUntil([&] { return answering() || child->wait(0ms) != -1 || fileContains(log, bindFailure); },
                                  20s))
                << readFile(log);
            if (answering()) return;
            child.reset();
            // Only a lost port earns another attempt; any other failed start ends the test here
            // with its log.
            ASSERT_TRUE(fileContains(log, bindFailure)) << readFile(log);
            // A bind failure left in the old log would end the next attempt's wait at once.
            std::filesystem::remove(log);
        }
        FAIL() << "no admin port could be bound";
    }
    void TearDown() override
    {
        if (child && child->wait(0ms) == -1) {
            ::kill(child->pid(), SIGTERM);
            EXPECT_EQ(child->wait(15s), 0) << readFile(log);
        }
        // Searched after the daemon has ended, so lines written during shutdown count too.
        for (const std::string& secret : {adminPassword, std::string("main-secret"), std::string("spare-secret"),
                                          std::string("spare-auth"), std::string("new-secret")})
            for (const char* file : {"d.log", "d_1.log"})
                EXPECT_FALSE(fileContains(dir.file(file), secret)) << secret << " reached " << file;
    }
    // Writes the port chosen last, so it must run again for each new adminPort. The two endpoints
    // differ in server, password, bit rate, sample rate and channels, which lets the test tell
    // whose values survive.
    void writeConfig()
    {
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
                            "\nshuffle=0\nxfade=0\nadminport=" + std::to_string(adminPort) +
                            "\nadminuser=admin\nadminpassword=" + adminPassword +
                            "\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(first.port()) +
                            "\npassword_1=main-secret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\n"
                            "channels_1=2\nendpointname_1=main\n"
                            "outprotocol_2=1\nserverip_2=127.0.0.1\nserverport_2=" + std::to_string(second.port()) +
                            "\npassword_2=spare-secret\nplrnauth_2=spare-auth\nencoder_2=mp3\nbitrate_2=64000\n"
                            "samplerate_2=22050\nchannels_2=1\nendpointname_2=spare\n");
    }
    bool answering() const { return api("op=test&seq=0").status == 200; }
    std::string url(const std::string& path) const
    {
        return "'http://127.0.0.1:" + std::to_string(adminPort) + path + "'";
    }
    curlReply get(const std::string& path) const { return curl("-u 'admin:" + adminPassword + "' " + url(path)); }
    // Posts the form as it stands: values must already be URL-encoded and hold no single quote,
    // which would end the quoting.
    curlReply api(const std::string& form) const
    {
        return curl("-u 'admin:" + adminPassword + "' --data '" + form + "' " + url("/api"));
    }

    // The order matters: log and conf are built from dir, and child, declared last, is destroyed
    // before the servers and the directory it uses.
    tempDir dir;
    const std::string log = dir.file("d.log");
    const std::string conf = dir.file("d.conf");
    fakeCorvaneServer first;
    fakeCorvaneServer second;
    const std::string bindFailure = "API server startup error";
    int adminPort = 0;
    std::unique_ptr<childProcess> child;
};

TEST_F(EndpointChangeOnTheAir, AWholeEndpointIsTakenWrittenAndRunAfterTheRestart)
{
    ASSERT_TRUE(first.waitFor([&] { return !first.sessionsLocked().empty() && first.sessionsLocked()[0].audio.size() > 8192; },
                              30s))
        << readFile(log);

    // Left-out keys read as empty: such an endpoint could not start, so it is not taken.
    const std::string head = "op=setendpoint&seq=s&name=main";
    // Points main at the server that spare streams to, so a login there with new-secret can only
    // come from the changed endpoint.
    const std::string network = "&protocol=1&ip=127.0.0.1&port=" + std::to_string(second.port()) +
                                "&password=new-secret";
    // Each row names the key the refusal must report. The first lacks the network settings as
    // well, yet encoder is expected; the last gives the bit rate as 64 where a valid form has
    // 64000.
    const struct {
        std::string form;
        const char* key;
    } refused[] = {
        {head + "&bitrate=128000", "encoder"},
        {head + "&bitrate=128000" + network, "encoder"},
        {head + "&encoder=aac&bitrate=64000&channels=2" + network, "samplerate"},
        {head + "&encoder=mp3&bitrate=64&samplerate=44100&channels=2" + network, "bitrate"},
    };
    for (const auto& r : refused) {
        const curlReply reply = api(r.form);
        // rfind from position 0 equals 0 only when the text is a prefix, so the reason after it
        // may be worded freely.
        EXPECT_EQ(textAt(reply.body, "error").rfind(std::string("Endpoint main: ") + r.key + " refused: ", 0), 0u)
            << reply.body;
        EXPECT_EQ(textAt(reply.body, "restart"), "(none)") << reply.body;
    }
    // The refused forms carried 64000 and 64 as well, so a half-applied one would show here.
    EXPECT_EQ(textAt(api("op=getendpoints&seq=g&name=main").body, "data/endpointlist/endpoint/encoder/bitrate"),
              "128000");

    EXPECT_EQ(textAt(api("op=deleteendpoint&seq=d&name=spare").body, "endpoint/name"), "spare");
    const curlReply taken =
        api(head + "&encoder=aac&bitrate=64000&samplerate=48000&channels=2&quality=0&mode=0" + network);
    ASSERT_EQ(textAt(taken.body, "error"), "(none)") << taken.body;
    EXPECT_EQ(textAt(taken.body, "endpoint/network/port"), std::to_string(second.port()));

    ASSERT_EQ(get("/writeconfig").status, 200);
    const std::string written = readFile(conf);
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        // Only the key is searched, as a value such as a path may contain _2. A line without an
        // equals sign is searched whole.
        EXPECT_EQ(line.substr(0, eq).find("_2"), std::string::npos) << line;
    }
    for (const char* gone : {"spare", "main-secret"}) EXPECT_EQ(written.find(gone), std::string::npos) << written;
    // The closing newline pins the whole value: 480001 would not pass for 48000.
    for (const std::string& kept : {std::string("encoder_1=aac\n"), std::string("samplerate_1=48000\n"),
                                    "serverport_1=" + std::to_string(second.port()) + "\n"})
        EXPECT_NE(written.find(kept), std::string::npos) << kept;

    ASSERT_EQ(get("/restart").status, 200);
    EXPECT_TRUE(second.waitFor([&] { return streamsAac(second, "new-secret"); }, 60s)) << readFile(log);
    // Still -1 means the process started in SetUp is running, so the restart happened without it
    // exiting.
    EXPECT_EQ(child->wait(0ms), -1) << "the daemon ended\n" << readFile(log);
    EXPECT_EQ(api("op=test&seq=t").status, 200);
    EXPECT_FALSE(fileContains(log, "Unknown encoder type")) << readFile(log);
}

} // namespace
