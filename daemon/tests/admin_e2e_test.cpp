// The real daemon's admin server, driven with curl: the XML API, the control
// URLs, the URLs served without credentials, and restart and quit, while a
// playlist plays to a loopback Corvane 1 server.

#include "broadcast/tests/support/corvaneserver.h"
#include "core/socketops.h"
#include "core/tests/fixtures/subprocess.h"
#include "core/tests/support/freeports.h"
#include "daemon/tests/support/curl.h"
#include "core/xmltree.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <memory>
#include <string>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";
// The & is deliberate: the password goes raw into the configuration file and to curl through the
// shell, so credentials() must quote it. TearDown searches the log for this exact text.
const std::string adminPassword = "e2e-admin&pw";

// Text of the first node at the path, or "(none)" when the tree is null or the path matches
// nothing. An element that is present but empty gives "", so a test can tell it from a missing
// one. Paths have no leading "/" and so start below the root: "error" is a child of the response
// element.
std::string textAt(const ovnxml::node* root, const std::string& path)
{
    const ovnxml::node* n = root ? ovnxml::findNode(root, path) : nullptr;
    return n ? n->pcdata() : "(none)";
}

// Google Test builds a new fixture for each test, so each has its own directory, stream server,
// port and daemon. SetUp returns once the admin server answers; the tests then talk to it through
// get(), api() and xml(), and TearDown ends the daemon and searches its log for the passwords.
class AdminOnTheAir : public ::testing::Test {
protected:
    // Descendants orphaned by the daemon are handed to this process instead of init, so they stay
    // within reach of the tests.
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    // A failed ASSERT leaves only this function: the test body is skipped but TearDown still runs,
    // possibly with no child.
    void SetUp() override
    {
        std::string list;
        std::filesystem::create_directories(dir.file("priority/archived"));
        {
            // This song is made but left out of songs.lst. When it is on the air, it can only come
            // from a playlist that a test uploaded.
            const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + dir.file("charlie.wav") + " synth 2 sine 660 vol 0.3";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox is needed: " << cmd;
        }
        for (const char* song : {"alpha", "bravo"}) {
            const std::string wav = dir.file(std::string(song) + ".wav");
            const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth 2 sine 440 vol 0.3";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox is needed: " << cmd;
            list += wav + "\n";
        }
        dir.write("songs.lst", list);
        dir.write("crossdomain.xml", policy);
        // Another process may take the port between the check and the bind: then again on another.
        for (int attempt = 0; attempt < 5; ++attempt) {
            adminPort = testports::freePorts();
            writeConfig();
            child = std::make_unique<childProcess>(std::vector<std::string>{daemonPath, dir.file("d.conf")});
            // Three outcomes end the wait: the API answers, the process has ended (wait(0ms) gives
            // -1 while it runs), or the log tells of a failed bind. Without the last two, a failed
            // start would use up the whole 20 seconds.
            ASSERT_TRUE(waitUntil([&] { return answering() || child->wait(0ms) != -1 || fileContains(log, bindFailure); },
                                  20s))
                << readFile(log);
            if (answering()) return;
            child.reset();
            // Only a lost port is worth another attempt. A daemon that failed for another reason
            // fails the test here, with its log.
            ASSERT_TRUE(fileContains(log, bindFailure)) << readFile(log);
            // The old log holds the bind failure, which would end the next attempt's wait at once.
            std::filesystem::remove(log);
        }
        FAIL() << "no admin port could be bound";
    }
    bool answering() const { return api("op=test&seq=0").status == 200; }
    // Writes the file for the current adminPort, so it must run again after each change of port.
    // Tests rely on some values: shuffle=0 makes the first toggle switch it on, configrewrite=0
    // lets a restart drop unwritten changes, and the endpoint name holds markup to show that
    // replies escape it.
    void writeConfig()
    {
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
                            "\nshuffle=0\nxfade=0\nadminport=" + std::to_string(adminPort) +
                            "\nadminuser=admin\nadminpassword=" + adminPassword +
                            "\nflashpolicyfile=" + dir.file("crossdomain.xml") +
                            "\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
                            "\npassword_1=stream-secret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\n"
                            "channels_1=2\nendpointname_1=main <one>\n");
    }
    void TearDown() override
    {
        // A test may have ended the daemon itself, as the quit test does; only one still running
        // gets the signal, and it must then exit with 0.
        if (child && child->wait(0ms) == -1) {
            ::kill(child->pid(), SIGTERM);
            EXPECT_EQ(child->wait(15s), 0) << readFile(log);
        }
        EXPECT_FALSE(fileContains(log, adminPassword)) << "the admin password reached the log";
        EXPECT_FALSE(fileContains(log, "stream-secret")) << "the stream password reached the log";
    }

    // The single quotes keep the shell from acting on ? and & in the path, so a path must not hold
    // a single quote itself.
    std::string url(const std::string& path) const
    {
        return "'http://127.0.0.1:" + std::to_string(adminPort) + path + "'";
    }
    std::string credentials() const { return "-u 'admin:" + adminPassword + "' "; }
    curlReply get(const std::string& path) const { return curl(credentials() + url(path)); }
    // With --data curl sends a POST of type application/x-www-form-urlencoded and does not encode
    // the text, so callers percent-encode values themselves: a name R&B is passed as R%26B.
    curlReply api(const std::string& form) const { return curl(credentials() + "--data '" + form + "' " + url("/api")); }
    // A status other than 200 is recorded but does not stop the function; a body that is not
    // well-formed XML then makes parseXML throw, which fails the test. The caller owns the tree.
    std::unique_ptr<ovnxml::node> xml(const std::string& form) const
    {
        const curlReply r = api(form);
        EXPECT_EQ(r.status, 200) << r.head << r.body;
        return ovnxml::parseXML(r.body);
    }

    const std::string policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy/>\n";
    tempDir dir;
    const std::string log = dir.file("d.log");
    fakeCorvaneServer server;
    // Start of the text that adminPortRefusal in daemon/startchecks.cpp puts before the cause. If
    // the wording changes there, SetUp no longer recognises a lost port and stops retrying.
    const std::string bindFailure = "API server startup error";
    int adminPort = 0;
    // Declared last and so destroyed first, before the server it streams to and the directory that
    // holds its files.
    std::unique_ptr<childProcess> child;
};

TEST_F(AdminOnTheAir, TheXmlApiReportsThePlayingPlaylistAndChangesOptions)
{
    // The status shows the song on the air and the endpoint sending.
    std::unique_ptr<ovnxml::node> status;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Each poll replaces the tree, and the one that met both conditions is kept for the
            // checks below. Until there is a byte count, textAt gives "(none)", which atoll turns
            // into 0.
            status = xml("op=getstatus&seq=1");
            return textAt(status.get(), "data/status/activesource/currenttrack").find(".wav") != std::string::npos &&
                   std::atoll(textAt(status.get(), "data/status/endpointlist/endpoint/bytessent").c_str()) > 0;
        },
        20s))
        << readFile(log);
    EXPECT_EQ(textAt(status.get(), "data/status/endpointlist/endpoint/name"), "main <one>");
    EXPECT_NE(textAt(status.get(), "data/status/endpointlist/endpoint/status"), "(none)");

    // The seq decodes to <2> and must come back as an attribute of the root, escaped by the daemon
    // and unescaped by parseXML.
    const auto echo = xml("op=test&seq=%3C2%3E&title=Night+%26+Day");
    EXPECT_EQ(ovnxml::findAttribute(echo.get(), "seq")->second, "<2>");
    const auto options = xml("op=getoptions&seq=3");
    EXPECT_EQ(textAt(options.get(), "data/options/adminport"), std::to_string(adminPort));
    // The options are listed without the password, even to a caller who has just given it.
    EXPECT_EQ(textAt(options.get(), "data/options/adminpassword"), "(none)");
    const auto set = xml("op=setoptions&seq=4&nextlookahead=5");
    EXPECT_EQ(textAt(set.get(), "error"), "(none)");
    // The temporary tree lives until the end of the full expression, and textAt returns its own
    // string, so nothing points into a freed tree.
    EXPECT_EQ(textAt(xml("op=getoptions&seq=5").get(), "data/options/nextlookahead"), "5");
    const auto refused = xml("op=setoptions&seq=6&logfile=/tmp/elsewhere.log");
    EXPECT_NE(textAt(refused.get(), "error"), "(none)");
    const auto logdata = xml("op=logdata&seq=7");
    EXPECT_FALSE(ovnxml::findNodes(logdata.get(), "data/logdata/entry").empty());
    EXPECT_EQ(api("op=nosuchop&seq=8").body.find("Missing or unknown op parameter (nosuchop)") != std::string::npos, true);
    EXPECT_EQ(curl(credentials() + "-H 'Content-Type: text/plain' --data 'op=test&seq=1' " + url("/api")).status, 415);
    EXPECT_EQ(api("op=test&seq=1&a=b=c").status, 400);
}

// A port that another listener holds, and a value the file could not give
// back, are refused: the file written after them is the one written before,
// and the restart with it goes on the air again.
TEST_F(AdminOnTheAir, RefusedPortsAndValuesLeaveAFileThatStartsAgain)
{
    const std::string conf = dir.file("d.conf");
    // Makes the daemon write the file in its own form first. The text from writeConfig may be laid
    // out differently, so it could not serve for the byte comparison below.
    ASSERT_EQ(get("/writeconfig").status, 200);
    const std::string before = readFile(conf);

    const std::string admin = std::to_string(adminPort);
    EXPECT_EQ(textAt(xml("op=setoptions&seq=1&djport2=" + admin).get(), "error"),
              "Port " + admin + " of djport2 is also the port of adminport");
    EXPECT_EQ(textAt(xml("op=setoptions&seq=2&djport=" + admin).get(), "error"),
              "Port " + admin + " of djport is also the port of adminport");
    // Longer than the 65536-byte line limit even without its key. The other fields repeat the
    // endpoint's present settings, so the password is the only thing to refuse.
    const std::string huge(70000, 'p');
    EXPECT_EQ(textAt(xml("op=setendpoint&seq=3&name=main+%3Cone%3E&encoder=mp3&bitrate=128000&samplerate=44100"
                         "&channels=2&protocol=1&ip=127.0.0.1&port=" + std::to_string(server.port()) +
                         "&password=" + huge)
                         .get(),
                     "error"),
              "The value of password_1 is too long for a line of the configuration file (65536 bytes, key and \"=\" "
              "included)");
    // Decodes to " Pass ", which would be read back from the file as "Pass" and lock out whoever
    // set it.
    EXPECT_EQ(textAt(xml("op=setoptions&seq=4&adminpassword=%20Pass%20").get(), "error"),
              "The value of adminpassword begins or ends with white space, which the configuration file drops");

    ASSERT_EQ(get("/writeconfig").status, 200);
    EXPECT_EQ(readFile(conf), before);
    ASSERT_EQ(get("/restart").status, 200);
    // The first session belongs to the run before the restart, so a second one is needed. At 128
    // kbit/s, or 16000 bytes a second, 8192 bytes are about half a second of sound.
    ASSERT_TRUE(server.waitFor(
        [&] {
            const auto sessions = server.sessionsLocked();
            return sessions.size() >= 2 && sessions.back().audio.size() > 8192;
        },
        30s))
        << readFile(log);
    // api() still sends the original password, so this also shows that the refused one did not
    // take effect.
    EXPECT_EQ(api("op=test&seq=5").status, 200);
    EXPECT_EQ(child->wait(0ms), -1) << "the daemon ended\n" << readFile(log);
}

TEST_F(AdminOnTheAir, ControlUrlsActAndAskForCredentials)
{
    const std::string ok = "<html><body>OK</body></html>";
    for (const char* path : {"/nextsong", "/loadplaylist", "/toggleshuffle", "/kickdj", "/timeshift?t=0", "/writeconfig"}) {
        SCOPED_TRACE(path);
        const curlReply r = get(path);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, ok);
    }
    // The reply can come before the main loop has acted, so the log is polled instead of read
    // once.
    EXPECT_TRUE(waitUntil([&] { return fileContains(log, "[MAIN] SIGWINCH; Next Song"); })) << readFile(log);
    EXPECT_TRUE(waitUntil([&] { return fileContains(log, "[MAIN] SIGUSR2; Toggle Shuffle on"); })) << readFile(log);
    // The lines so far move to the rotated file.
    EXPECT_EQ(get("/rotatelogs").body, ok);
    EXPECT_TRUE(waitUntil([&] { return !fileContains(log, "[MAIN] SIGWINCH; Next Song"); })) << readFile(log);

    for (const char* path : {"/nextsong", "/api", "/quit", "/restart"}) {
        SCOPED_TRACE(path);
        const curlReply anonymous = curl(url(path));
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_NE(anonymous.head.find("WWW-Authenticate: Basic realm=\"cvmixd\""), std::string::npos) << anonymous.head;
    }
    // A wrong password waits out its penalty before its refusal.
    EXPECT_EQ(curl("-u admin:wrong " + url("/quit")).status, 401);
    // A page of another site cannot steer the daemon through the operator's browser.
    EXPECT_EQ(curl(credentials() + "-H 'Origin: http://evil.example' " + url("/quit")).status, 403);
    // /quit and /restart were among the refused requests, so a daemon still running shows that
    // they were not carried out.
    EXPECT_EQ(child->wait(0ms), -1) << "the daemon ended";
}

// A NUL ends a C string: a control URL must not act on the part before it.
TEST_F(AdminOnTheAir, AControlQueryHoldingANulIsRefusedAndDoesNothing)
{
    const std::string refused = "<html><body>Bad request: the query holds a NUL</body></html>";
    // %00 decodes to NUL. Cut there, the first query would read t=3 and the second duration=0:0:5,
    // both valid; hence the search for "Time shift 3" and "DJ Kick" below.
    for (const char* path : {"/timeshift?t=3%00600", "/kickdj?duration=0:0:5%00junk", "/nextsong?x=%00"}) {
        SCOPED_TRACE(path);
        const curlReply r = get(path);
        EXPECT_EQ(r.status, 500) << r.head;
        EXPECT_EQ(r.body, refused);
    }
    // Records are written in order: once this one is there, the ones before it are too.
    EXPECT_EQ(get("/timeshift?t=0").body, "<html><body>OK</body></html>");
    ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[MAIN] Time shift 0"); })) << readFile(log);
    EXPECT_FALSE(fileContains(log, "[MAIN] Time shift 3")) << readFile(log);
    EXPECT_FALSE(fileContains(log, "[MAIN] DJ Kick")) << readFile(log);
    EXPECT_FALSE(fileContains(log, "Next Song")) << readFile(log);
}

TEST_F(AdminOnTheAir, PolicyFileAndVuStreamsNeedNoCredentials)
{
    const curlReply r = curl(url("/crossdomain.xml"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, policy);
    // Without a VU stream the connection is closed; with one it streams: never a challenge.
    for (const char* path : {"/vu.bin", "/vumeterleft", "/vumeterright"}) {
        SCOPED_TRACE(path);
        // A stream has no end of its own, so --max-time cuts it off after 2 seconds. The status
        // depends on whether there is a stream; only a 401 is ruled out.
        EXPECT_NE(curl("--max-time 2 " + url(path)).status, 401);
    }
}

// Local date and time as the calendar reads them.
std::string calendarText(time_t when, const char* format)
{
    tm local{};
    ::localtime_r(&when, &local);
    char text[32];
    // strftime returns the length without the terminator, or 0 when the text does not fit, which
    // gives an empty string. The formats used here need at most 10 characters.
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// Names with a separator, outside ASCII and with markup are uploaded, listed,
// played from a calendar event and deleted with their files.
TEST_F(AdminOnTheAir, UploadedPlaylistsOfAnyNamePlayAndGo)
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<response seq=\"u\">\n";
    const struct {
        const char* form; // the name as a form field
        // listed and listedPrefix are the XML-escaped forms, because the replies are compared as
        // raw text; filePrefix is the name on disk, where "/" has become "_". A number and ".lst"
        // follow the prefix.
        std::string name, listed, filePrefix, listedPrefix;
    } cases[] = {
        {"a%2Fb", "a/b", "a/b", "a_b_", "a_b_"},
        {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9_", "caf\xC3\xA9_"},
        {"R%26B", "R&B", "R&amp;B", "R&B_", "R&amp;B_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("&name=") + c.form;
        EXPECT_EQ(api("op=addplaylist&seq=u&format=list" + name + "&entry0=" + dir.file("charlie.wav")).body,
                  head + "</response>\n");

        const std::string listed = api("op=listplaylists&seq=u").body;
        const std::string folder = dir.file("priority/archived/");
        const size_t at =
            listed.find("<playlist>\n\t<name>" + c.listed + "</name>\n\t<path>" + folder + c.listedPrefix);
        ASSERT_NE(at, std::string::npos) << listed;
        // Skips "<path>" (6 characters), the folder and the prefix to reach the number:
        // a_b_123.lst would give 123. The escaped prefix must be used for the length, as R&amp;B_
        // has 8 characters in the reply but R&B_ only 4 on disk.
        const size_t start = listed.find("<path>", at) + 6 + folder.size() + c.listedPrefix.size();
        const std::string number = listed.substr(start, listed.find(".lst</path>", start) - start);
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << listed;
        const std::string file = folder + c.filePrefix + number + ".lst";
        // The entry was sent without a line end; the daemon writes it with CR LF.
        EXPECT_EQ(readFile(file), dir.file("charlie.wav") + "\r\n");

        // An event from a minute ago for an hour plays it at the next pass,
        // round and round until the event is deleted.
        const time_t from = ::time(nullptr) - 60;
        const std::string added =
            api("op=addevent&seq=u&type=playlist&loopatend=1" + name + "&startdate=" + calendarText(from, "%Y/%m/%d") +
                "&starttime=" + calendarText(from, "%H:%M:%S") + "&duration=01:00:00")
                .body;
        const size_t idAt = added.find("<data><id>");
        ASSERT_NE(idAt, std::string::npos) << added;
        // 10 is the length of "<data><id>". The comparison of the whole reply that follows
        // confirms that the id was cut out correctly.
        const std::string id = added.substr(idAt + 10, added.find("</id>") - idAt - 10);
        EXPECT_EQ(added, head + "<data><id>" + id + "</id></data></response>\n");
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto status = xml("op=getstatus&seq=u");
                return textAt(status.get(), "data/status/activesource/currenttrack").find("charlie.wav") !=
                       std::string::npos;
            },
            20s))
            << readFile(log);
        // All cases play the same file, so the track name alone could come from the case before;
        // the playlist name shows whose turn it is.
        EXPECT_NE(api("op=listplaylists&seq=u").body.find("<currentplaylist>" + c.listed + "</currentplaylist>"),
                  std::string::npos);

        EXPECT_EQ(api("op=deleteevent&seq=u&id=" + id).body, head + "</response>\n");
        // With deletefile=1 the list file goes along with the entry, which the next two checks
        // confirm.
        EXPECT_EQ(api("op=deleteplaylist&seq=u&deletefile=1" + name).body, head + "</response>\n");
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(api("op=listplaylists&seq=u").body.find("<name>" + c.listed + "</name>"), std::string::npos);
    }
    EXPECT_EQ(child->wait(0ms), -1) << "the daemon ended";
}

// A change that waits for a restart marks every reply until the next run
// starts, which is how a restart shows from outside.
TEST_F(AdminOnTheAir, RestartRunsAgainAndQuitEnds)
{
    auto marked = [&] { return textAt(xml("op=test&seq=1").get(), "restart") == "1"; };
    EXPECT_EQ(textAt(xml("op=setoptions&seq=1&genre=Jazz").get(), "restart"), "1");
    // Without its seq the request is refused and nothing restarts.
    EXPECT_NE(api("op=restart").body.find("Missing seq parameter"), std::string::npos);
    EXPECT_TRUE(marked());
    EXPECT_EQ(api("op=restart&seq=1").status, 200);
    // The status is asked first because the admin server may be away during the restart. Calling
    // marked() then would record a failure in xml() and throw on a body that is not XML.
    ASSERT_TRUE(waitUntil([&] { return api("op=test&seq=2").status == 200 && !marked(); }, 20s)) << readFile(log);
    // The change was never written: the record of the restart says it is gone.
    // Each run starts a new log file; the one before is the first backup.
    EXPECT_TRUE(fileContains(dir.file("d_1.log"), "[MAIN] Restarting with configrewrite off: changes made through the admin "
                                  "interface and not written with /writeconfig are gone"))
        << readFile(dir.file("d_1.log"));

    // The same round again, this time through the control URL instead of the API operation.
    EXPECT_EQ(textAt(xml("op=setoptions&seq=3&genre=Blues").get(), "restart"), "1");
    EXPECT_EQ(get("/restart").body, "<html><body>OK</body></html>");
    ASSERT_TRUE(waitUntil([&] { return api("op=test&seq=4").status == 200 && !marked(); }, 20s)) << readFile(log);
    EXPECT_EQ(child->wait(0ms), -1) << "the daemon ended";

    const curlReply quit = api("op=quit&seq=9");
    EXPECT_EQ(quit.body, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<response seq=\"9\">\n</response>\n");
    // The complete reply arrives although the daemon is ending. Having exited with 0 here, it gets
    // no signal from TearDown.
    EXPECT_EQ(child->wait(20s), 0) << readFile(log);
}

} // namespace
