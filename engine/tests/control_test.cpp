// The control actions, the admin request dispatch and the main-loop message
// handler, called directly on this thread with recording stand-ins for the
// admin server and the components they reach.

#include "engine/control.h"

#include "config/config.h"
#include "core/runflag.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "audio/gain.h"
#include "audio/link.h"
#include "engine/calendarwiring.h"
#include "engine/decodethread.h"
#include "engine/tests/support/fakecomponents.h"
#include "engine/tests/support/runfixture.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fakes::calls;
using fakes::requestPtr;
using strings = std::vector<std::string>;

// A request of the control URL at path, as the admin server queues it.
requestPtr makeRequest(std::string_view path, std::map<std::string, std::string> query = {})
{
    return std::make_shared<fakes::request>(controlUrlTag(path), std::move(query));
}

class Control : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls().take();
        timeShift = 0.0;
        nextTrackFlag = 0;
        reloadPlaylistFlag = 0;
        setkill(false);
        load("");
    }
    void TearDown() override
    {
        gConfig.clearAll();
        timeShift = 0.0;
        nextTrackFlag = 0;
        reloadPlaylistFlag = 0;
        setkill(false);
    }

    void load(const std::string& extra)
    {
        gConfig.clearAll();
        conf = folder.write("c.conf", "screenlog=0\ncalendarfile=@/calendar.xml\n" + extra);
        ASSERT_TRUE(gConfig.load(conf));
    }

    fakes::djs& withDJManager()
    {
        fakes::installAll(run.kinds(), source_t::S_DISK());
        run.run.start("DJ manager");
        calls().take();
        return dynamic_cast<fakes::djs&>(*run.parts().djs);
    }

    const runParts& withAdmin()
    {
        run.parts().admin = &admin;
        return run.parts();
    }

    // Serves the requests as one pass of the main loop would.
    bool serve(const std::vector<requestPtr>& requests)
    {
        for (const auto& r : requests) admin.queue(r);
        return handleWebEvent(withAdmin());
    }

    runFixture run;
    tempFolder folder{"control"};
    std::string conf;
    logCapture log;
    fakes::admin admin;
};

const std::string ok = "<html><body>OK</body></html>";

TEST_F(Control, EveryQueuedRequestIsAnsweredEvenAfterOneThatThrows)
{
    withDJManager().failBan = true;
    const requestPtr next = makeRequest("/nextsong"), kick = makeRequest("/kickdj"),
                     rotate = makeRequest("/rotatelogs"),
                     restart = makeRequest("/restart"),
                     stranger = makeRequest("/quit"),
                     shift = makeRequest("/timeshift", std::map<std::string, std::string>{{"t", "-5"}}),
                     api = makeRequest("/api"), reload = makeRequest("/loadplaylist");
    stranger->allowed = false;
    EXPECT_TRUE(serve({next, kick, rotate, restart, stranger, shift, api, reload}));
    EXPECT_TRUE(admin.requestQueueEmpty());

    EXPECT_EQ(next->reply(), ok);
    EXPECT_EQ(next->contentType(), "text/html");
    EXPECT_EQ(kick->reply(), "error: Error: kick failed");
    EXPECT_EQ(rotate->reply(), ok);
    EXPECT_EQ(restart->reply(), ok);
    EXPECT_EQ(stranger->reply(), "401");
    EXPECT_FALSE(iskilled()); // the refused "/quit" did nothing
    EXPECT_EQ(shift->reply(), ok);
    EXPECT_EQ(api->reply(), "<api/>");
    EXPECT_EQ(reload->reply(), ok);
    EXPECT_EQ(nextTrackFlag, 1);
    EXPECT_EQ(reloadPlaylistFlag, 1);
    EXPECT_EQ(timeShift, -5.0);
    const std::vector<std::string> expected{"I [MAIN] SIGWINCH; Next Song",
                                            "E handleWebEventkick failed",
                                            "I [MAIN] SIGHUP; Rotating Log File",
                                            std::string(1, '\1') + " ",
                                            "I [MAIN] Time shift -5",
                                            "I [MAIN] SIGUSR1; Reload Playlist"};
    EXPECT_EQ(log.records(), expected);
}

// The README's control URLs are rows of the one table the admin server
// registers: each needs the credentials, and each is served by its row.
TEST_F(Control, EveryControlUrlIsOneRowThatNeedsCredentials)
{
    const std::vector<std::string> readme{"/nextsong", "/rotatelogs",  "/loadplaylist", "/toggleshuffle", "/kickdj",
                                          "/timeshift", "/writeconfig", "/restart",      "/quit"};
    strings rows;
    for (const controlUrl& url : controlUrls()) {
        rows.push_back(url.path);
        EXPECT_EQ(controlUrls()[static_cast<size_t>(controlUrlTag(url.path) - 1)].path, url.path); // one row a path
    }
    strings expected = readme;
    expected.push_back("/api");
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(controlUrlTag("/vu.bin"), -1);

    std::vector<requestPtr> strangers;
    for (const std::string& path : readme) {
        const int tag = controlUrlTag(path);
        ASSERT_GT(tag, 0) << path;
        EXPECT_TRUE(controlUrls()[static_cast<size_t>(tag - 1)].credentials) << path;
        strangers.push_back(makeRequest(path, {{"t", "5"}}));
        strangers.back()->allowed = false;
    }
    EXPECT_FALSE(serve(strangers));
    for (const requestPtr& r : strangers) EXPECT_EQ(r->reply(), "401");
    EXPECT_FALSE(iskilled());
    EXPECT_EQ(nextTrackFlag, 0);
    EXPECT_EQ(reloadPlaylistFlag, 0);
    EXPECT_EQ(timeShift, 0.0);
    EXPECT_TRUE(log.records().empty());
    EXPECT_FALSE(std::filesystem::exists(folder.path("calendar.xml")));

    // With them, every one is answered by its row; only /restart asks for a restart.
    for (const std::string& path : readme) {
        SCOPED_TRACE(path);
        const requestPtr admitted = makeRequest(path);
        EXPECT_EQ(serve({admitted}), path == "/restart");
        EXPECT_TRUE(admitted->answered());
        EXPECT_EQ(admitted->reply(), ok);
    }
    EXPECT_TRUE(iskilled());

    // A tag of no row still asks for the credentials, then gets an error.
    for (const int tag : {0, static_cast<int>(controlUrls().size()) + 1}) {
        const requestPtr unknown = std::make_shared<fakes::request>(tag), stranger = std::make_shared<fakes::request>(tag);
        stranger->allowed = false;
        serve({unknown, stranger});
        EXPECT_EQ(unknown->reply(), "error: Unknown control request");
        EXPECT_EQ(stranger->reply(), "401");
    }
}

TEST_F(Control, PassesWithoutRestartAndBrokenQueues)
{
    EXPECT_FALSE(handleWebEvent(run.parts())) << "no admin server";
    EXPECT_FALSE(serve({makeRequest("/api")}));
    admin.apiRestart = true;
    // A restart asked for early in a pass is kept by later requests.
    EXPECT_TRUE(serve({makeRequest("/api"), makeRequest("/nextsong")}));

    // A reply that cannot be sent does not hold up the requests behind it.
    const requestPtr gone = makeRequest("/nextsong"), after = makeRequest("/nextsong");
    gone->failReply = true;
    admin.apiRestart = false;
    EXPECT_FALSE(serve({gone, after}));
    EXPECT_EQ(after->reply(), ok);

    admin.failTake = true;
    admin.queue(makeRequest("/nextsong"));
    EXPECT_FALSE(handleWebEvent(withAdmin()));
    const auto records = log.records();
    EXPECT_EQ(records.back(), "E handleWebEventqueue broken");
    admin.clear();
}

TEST_F(Control, QuitStopsTheRunAsAskedFor)
{
    const requestPtr quit = makeRequest("/quit");
    EXPECT_FALSE(serve({quit}));
    EXPECT_EQ(quit->reply(), ok);
    EXPECT_TRUE(iskilled());
    EXPECT_TRUE(run.parts().failure->stopRequested());
}

TEST_F(Control, KickDJBansForTheGivenDuration)
{
    // Without a DJ manager nobody is on air: nothing is banned.
    const requestPtr none = makeRequest("/kickdj");
    serve({none});
    EXPECT_EQ(none->reply(), ok);
    EXPECT_EQ(log.records(), std::vector<std::string>{"W [MAIN] DJ Kick: there is no DJ manager"});

    withDJManager();
    struct testCase {
        const char* duration; // null: no query
        long seconds;
    };
    const std::vector<testCase> cases{{nullptr, 900},   {"01:00:30", 3630}, {"90", 324000}, {"abc", 0},
                                      {"1:2", 3720},   {"0:0:-5", -5},     {"2:x:9", 7200}, {"99999999999:0:0", 2147483647L * 3600},
                                      {" +1:-2: 3", 3483}, {"1:", 3600},  {"0:0:5junk", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration ? c.duration : "none");
        std::map<std::string, std::string> query;
        if (c.duration) query["duration"] = c.duration;
        const requestPtr kick = makeRequest("/kickdj", query);
        serve({kick});
        EXPECT_EQ(calls().take(), strings{"djs ban " + std::to_string(c.seconds)});
        EXPECT_EQ(kick->reply(), ok);
        EXPECT_EQ(log.records(), std::vector<std::string>{"I [MAIN] DJ Kick"});
    }
}

TEST_F(Control, TimeShiftIsBoundedAndNotStackedOnAPendingOne)
{
    struct testCase {
        double pending;
        const char* t;
        std::string reply;
        double after;
    };
    const std::string refused = "<html><body>Time shift refused: t must lie between -3600 and 3600 seconds</body></html>";
    const std::vector<testCase> cases{
        {0, "-5", ok, -5},
        {0, "10", ok, 10},
        {7.6, "3", "<html><body>7</body></html>", 7.6},
        {-2.5, "3", "<html><body>-2</body></html>", -2.5},
        {0.5, "3", ok, 3}, // less than a second is left: a new shift is taken
        {0, "abc", ok, 0},
        {0, "12abc", ok, 12},
        {0, " +7", ok, 7},
        {0, "-", ok, 0},
        {0, "", ok, 0},
        {0, "3600", ok, 3600},
        {0, "-3600", ok, -3600},
        {0, "3601", refused, 0},
        {0, "-7200", refused, 0},
        {0, "99999999999999999999999", refused, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        timeShift = c.pending;
        const requestPtr shift = makeRequest("/timeshift", std::map<std::string, std::string>{{"t", c.t}});
        serve({shift});
        EXPECT_EQ(shift->reply(), c.reply);
        EXPECT_EQ(timeShift, c.after);
    }
    // Without a value the shift is 0.
    timeShift = 0.0;
    const requestPtr bare = makeRequest("/timeshift");
    serve({bare});
    EXPECT_EQ(bare->reply(), ok);
}

// A NUL ends a C string: whatever read the value so would act on its front.
// A query holding one, anywhere, is answered with an error and does nothing.
TEST_F(Control, AQueryHoldingANulDoesNothing)
{
    withDJManager();
    using query = std::map<std::string, std::string>;
    const std::string nul(1, '\0');
    const struct {
        const char* path;
        query q;
    } cases[] = {
        {"/timeshift", {{"t", "3" + nul + "600"}}},
        {"/timeshift", {{"t", nul + "5"}}},
        {"/timeshift", {{"t", "5"}, {"x", nul}}},
        {"/kickdj", {{"duration", "0:0:5" + nul + "junk"}}},
        {"/kickdj", {{"duration", "0:0:5"}, {"why" + nul, "1"}}},
        {"/nextsong", {{"x", "1" + nul}}},
        {"/restart", {{nul, ""}}},
        {"/api", {{"seq", "1" + nul + "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const requestPtr r = makeRequest(c.path, c.q);
        EXPECT_FALSE(serve({r}));
        EXPECT_EQ(r->reply(), "error: Bad request: the query holds a NUL");
        EXPECT_EQ(timeShift, 0.0);
        EXPECT_EQ(nextTrackFlag, 0);
        EXPECT_EQ(calls().take(), strings{});
        EXPECT_EQ(log.records(), strings{});
    }
    // The credentials come first: a stranger learns nothing of the query.
    const requestPtr stranger = makeRequest("/timeshift", query{{"t", "3" + nul}});
    stranger->allowed = false;
    serve({stranger});
    EXPECT_EQ(stranger->reply(), "401");
}

// The actions read the whole value: one that a NUL would cut is no number.
TEST_F(Control, TheActionsRefuseAValueThatANulWouldCut)
{
    withDJManager();
    const std::string nul(1, '\0');
    fakes::request kick(controlUrlTag("/kickdj"), {{"duration", "0:0:5" + nul + "junk"}});
    EXPECT_THROW(kickDJAction(run.parts(), kick), std::invalid_argument);
    fakes::request shift(controlUrlTag("/timeshift"), {{"t", "3" + nul + "600"}});
    EXPECT_THROW(timeShiftAction(shift), std::invalid_argument);
    EXPECT_EQ(timeShift, 0.0);
    EXPECT_EQ(calls().take(), strings{});
}

TEST_F(Control, WriteConfigReportsWhatCouldNotBeWritten)
{
    run.calendar();
    load("adminport=8123\n");
    const requestPtr write = makeRequest("/writeconfig");
    serve({write});
    EXPECT_EQ(write->reply(), ok);
    EXPECT_NE(folder.read("c.conf").find("\nadminport=8123\n"), std::string::npos);
    // Asked for explicitly, even an empty calendar is written.
    EXPECT_EQ(folder.read("calendar.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n</eventlist>\n");

    // The configuration's folder is gone, and the calendar goes to a folder that does not exist.
    std::filesystem::create_directory(folder.path("sub"));
    const std::string moved = folder.write("sub/c.conf", "screenlog=0\ncalendarfile=@/none/calendar.xml\n");
    gConfig.clearAll();
    ASSERT_TRUE(gConfig.load(moved));
    std::filesystem::remove_all(folder.path("sub"));
    log.records();
    const requestPtr failing = makeRequest("/writeconfig");
    serve({failing});
    EXPECT_TRUE(failing->reply().starts_with("error: Could not write the configuration back: ")) << failing->reply();
    EXPECT_TRUE(failing->reply().ends_with("; Could not write the calendar file " + folder.path("none/calendar.xml")))
        << failing->reply();
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& r) {
        return r.starts_with("E [MAIN] Could not write the configuration back: ");
    }));
    EXPECT_NE(std::find(records.begin(), records.end(),
                        "E [MAIN] Could not write the calendar file " + folder.path("none/calendar.xml")),
              records.end());
}

TEST_F(Control, ShutDownSkipsOnlyACalendarWithNothingToKeep)
{
    run.calendar();
    EXPECT_TRUE(writeCalendar(run.parts(), false).empty());
    EXPECT_FALSE(std::filesystem::exists(folder.path("calendar.xml")));
    // An existing file is rewritten, also when the calendar is now empty.
    folder.write("calendar.xml", "<eventlist></eventlist>");
    EXPECT_TRUE(writeCalendar(run.parts(), false).empty());
    EXPECT_EQ(folder.read("calendar.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n</eventlist>\n");
}

TEST_F(Control, SignalActions)
{
    load("shuffle=1\n");
    nextSongAction();
    EXPECT_EQ(nextTrackFlag, 1);
    reloadPlaylistAction();
    EXPECT_EQ(reloadPlaylistFlag, 1);
    toggleShuffleAction();
    EXPECT_EQ(gConfig.shuffle(), 0);
    toggleShuffleAction();
    EXPECT_EQ(gConfig.shuffle(), 1);
    rotateLogAction();
    const std::vector<std::string> expected{"I [MAIN] SIGWINCH; Next Song", "I [MAIN] SIGUSR1; Reload Playlist",
                                            "I [MAIN] SIGUSR2; Toggle Shuffle off",
                                            "I [MAIN] SIGUSR2; Toggle Shuffle on", "I [MAIN] SIGHUP; Rotating Log File",
                                            std::string(1, '\1') + " "};
    EXPECT_EQ(log.records(), expected);
}

TEST_F(Control, MessagesReachTheirComponents)
{
    load("capturedevice=dev\ncaptureinput=in\ncapturesamplerate=48000\ncapturechannels=1\ndjreplaygain=-3\n"
         "capturereplaygain=4.5\nvuimagedirectory=v/\nvuimagesuffix=jpg\nvuimagemimetype=image/jpeg\n"
         "djport2=9002\nflashpolicyserverport=843\nserverbackupfile=b.mp3\nadminport=8123\n");
    dspMgr& dsp = run.gainStages();
    fakes::installAll(run.kinds(), source_t::S_DISK());
    event dummy(false);
    controlArray.assign(5, &dummy);
    for (const char* kind : {"Capture", "VU pictures", "Admin server", "DJ manager", "DJ server",
                             "Flash policy server", "Special files"})
        run.run.start(kind);
    calls().take();
    log.records();

    struct testCase {
        msg_t message;
        std::vector<std::string> calls;
        std::vector<std::string> records;
    };
    const std::vector<testCase> cases{
        {msg_t::MSG_CAPTURE_ON(), {"capture start dev in 48000 1"}, {}},
        {msg_t::MSG_CAPTURE_OFF(), {"capture stop"}, {}},
        {msg_t::MSG_ADMIN_RESTART(),
         {"admin delete", "admin create 8123", "vu close"},
         {"I [MAIN] Admin server restart"}},
        {msg_t::MSG_DJ_RESTART(),
         {"dj 0 9002 stop", "dj 0 9002 join", "dj 0 9002 delete", "dj 0 9002 create", "dj 0 9002 start"},
         {"I [MAIN] DJ server restart"}},
        {msg_t::MSG_VU_RELOAD(), {"vu reload v/ jpg image/jpeg"}, {"I [MAIN] VU image reload"}},
        {msg_t::MSG_DJ_REPLAYGAIN(), {}, {"I [MAIN] DJ replay gain adjust"}},
        {msg_t::MSG_CAPTURE_REPLAYGAIN(), {}, {"I [MAIN] Capture replay gain adjust"}},
        {msg_t::MSG_FLASHPOLICYSERVER_RESTART(),
         {"flash 843 stop", "flash 843 join", "flash 843 delete", "flash 843 create", "flash 843 start"},
         {"I [MAIN] Flash policy server restart"}},
        // An emptied option still goes to the converter, which clears that kind.
        {msg_t::MSG_SERVER_BACKUP_FILE(), {"files convert [b.mp3] 0"}, {}},
        {msg_t::MSG_SERVER_INTRO_FILE(), {"files convert [] 1"}, {}},
        {msg_t(), {}, {}},
        {msg_t(static_cast<msg_t::msgCode_t>(11)), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.code());
        handleMsg(run.run, c.message);
        EXPECT_EQ(calls().take(), c.calls);
        EXPECT_EQ(log.records(), c.records);
    }
    EXPECT_EQ(controlArray.size(), 5u + 1u);
    EXPECT_EQ(dsp.djGain(), std::make_pair(true, -3.0));
    EXPECT_EQ(dsp.captureGain(), std::make_pair(true, 4.5));

    // A handler's exception is logged and the message counts as handled.
    auto& capture = dynamic_cast<fakes::capture&>(*run.parts().capture);
    capture.failStart = fakes::capture::stdException;
    handleMsg(run.run, msg_t::MSG_CAPTURE_ON());
    capture.failStart = fakes::capture::otherException;
    handleMsg(run.run, msg_t::MSG_CAPTURE_ON());
    EXPECT_EQ(log.records(), (std::vector<std::string>{"E no such device", "E handleMsg Unknown exception"}));
}

TEST_F(Control, MessagesForComponentsThatAreNotBuiltDoNothing)
{
    for (const msg_t& m : {msg_t::MSG_CAPTURE_ON(), msg_t::MSG_CAPTURE_OFF(), msg_t::MSG_ADMIN_RESTART(),
                           msg_t::MSG_DJ_RESTART(), msg_t::MSG_VU_RELOAD(), msg_t::MSG_FLASHPOLICYSERVER_RESTART(),
                           msg_t::MSG_SERVER_BACKUP_FILE(), msg_t::MSG_SERVER_INTRO_FILE()})
        handleMsg(run.run, m);
    EXPECT_TRUE(log.records().empty());
}

} // namespace
