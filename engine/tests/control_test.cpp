// The control actions, the admin request dispatch and the main-loop message
// handler, called directly on this thread with recording stand-ins for the
// admin server and the components they reach.

#include "engine/control.h"

#include "config/config.h"
#include "core/runflag.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/audio/gain.h"
#include "engine/audio/link.h"
#include "engine/calendarwiring.h"
#include "engine/decodethread.h"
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
#include <vector>

namespace {

std::vector<std::string> calls;

class fakeRequest : public controlRequest {
public:
    explicit fakeRequest(int tag, std::map<std::string, std::string> query = {}) : m_tag(tag), m_query(std::move(query))
    {
    }
    int tag() const override { return m_tag; }
    uniString::utf8 queryValue(const std::string& key, const uniString::utf8& defaultValue) const override
    {
        const auto it = m_query.find(key);
        return it == m_query.end() ? defaultValue : uniString::utf8(it->second);
    }
    void respond(const uniString::utf8& body, const std::string& type) override
    {
        if (failReply) throw std::runtime_error("client went away");
        reply = body.hideAsString();
        contentType = type;
        m_answered = true;
    }
    void respondError(const uniString::utf8& text) override
    {
        if (failReply) throw std::runtime_error("client went away");
        reply = "error: " + text.hideAsString();
        m_answered = true;
    }
    bool answered() const override { return m_answered; }

    std::string reply;
    std::string contentType;
    bool allowed = true;
    bool failReply = false;

private:
    int m_tag;
    std::map<std::string, std::string> m_query;
    bool m_answered = false;
};
using requestPtr = std::shared_ptr<fakeRequest>;

class fakeAdmin : public adminServer {
public:
    event& requestQueueEvent() override { return m_event; }
    bool requestQueueEmpty() override { return queue.empty(); }
    controlRequestPtr getRequestQueueEntry() override
    {
        if (failTake) throw std::runtime_error("queue broken");
        controlRequestPtr r = queue.front();
        queue.pop_front();
        return r;
    }
    bool authorized(controlRequest& request) override
    {
        auto& r = dynamic_cast<fakeRequest&>(request);
        if (!r.allowed) r.respond("401", "text/html");
        return r.allowed;
    }
    bool dispatchApi(controlRequest& request) override
    {
        request.respond("<api/>", "text/xml");
        return apiRestart;
    }

    std::deque<controlRequestPtr> queue;
    bool apiRestart = false;
    bool failTake = false;

private:
    event m_event{false};
};

class fakeDJs : public djManager {
public:
    void setDJMap(const std::map<uniString::utf8, djMapInfo>&) override {}
    void banActiveDJ(long seconds) override
    {
        if (fail) throw std::runtime_error("kick failed");
        bans.push_back(seconds);
    }
    bool enableDJ(const uniString::utf8&, bool) override { return true; }
    void disableDJ(const uniString::utf8&) override {}
    bool activeDJInfo(djMapInfo&, std::string&, std::string&, int&) override { return false; }
    void disallowTransition() override {}
    void allowTransition() override {}

    std::vector<long> bans;
    bool fail = false;
};
fakeDJs* liveDJs = nullptr;

class fakeCapture : public soundCapture {
public:
    bool start(const uniString::utf8& device, const uniString::utf8& input, int rate, int channels) override
    {
        if (fail == 1) throw std::runtime_error("no such device");
        if (fail == 2) throw 7;
        calls.push_back("capture start " + device.hideAsString() + " " + input.hideAsString() + " " +
                        std::to_string(rate) + " " + std::to_string(channels));
        return true;
    }
    void stop() override { calls.push_back("capture stop"); }
    static inline int fail = 0;
};

class fakeVu : public vuPictures {
public:
    void reload(const uniString::utf8& d, const uniString::utf8& s, const uniString::utf8& m) override
    {
        calls.push_back("vu reload " + d.hideAsString() + " " + s.hideAsString() + " " + m.hideAsString());
    }
    void closeSockets() override { calls.push_back("vu close"); }
};

class fakeConverter : public specialFileConverter {
public:
    void start() override {}
    void join() noexcept override {}
    void convert(const uniString::utf8& file, serverFile_t kind) override
    {
        calls.push_back("convert [" + file.hideAsString() + "] " + std::to_string(kind));
    }
};

class fakeListener : public serviceWorker {
public:
    explicit fakeListener(std::string name) : m_name(std::move(name)) {}
    ~fakeListener() override { calls.push_back(m_name + " gone"); }
    void start() override { calls.push_back(m_name + " start"); }
    void join() noexcept override {}

private:
    std::string m_name;
};

class Control : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        gServiceComponents = {};
        timeShift = 0.0;
        nextTrackFlag = 0;
        reloadPlaylistFlag = 0;
        setkill(false);
        resetServiceStopRequest();
        load("");
    }
    void TearDown() override
    {
        stopAdminServer();
        destroyCapture();
        deleteVUImages();
        stopSpecialFileConverter();
        stopDJServers();
        stopFlashPolicyServer();
        destroyDJManager();
        controlArray.clear();
        gServiceComponents = {};
        gDspMgr = nullptr;
        gCalendarMgr = nullptr;
        gConfig.clearAll();
        timeShift = 0.0;
        nextTrackFlag = 0;
        reloadPlaylistFlag = 0;
        setkill(false);
        resetServiceStopRequest();
    }

    void load(const std::string& extra)
    {
        gConfig.clearAll();
        conf = folder.write("c.conf", "screenlog=0\ncalendarfile=@/calendar.xml\n" + extra);
        ASSERT_TRUE(gConfig.load(conf));
    }

    void withDJManager()
    {
        gServiceComponents.djMgr = [] {
            auto djs = std::make_unique<fakeDJs>();
            liveDJs = djs.get();
            return djs;
        };
        createDJManager();
    }

    // Serves the requests as one pass of the main loop would.
    bool serve(const std::vector<requestPtr>& requests)
    {
        for (const auto& r : requests) admin.queue.push_back(r);
        return handleWebEvent(&admin);
    }

    tempFolder folder{"control"};
    std::string conf;
    logCapture log;
    fakeAdmin admin;
};

const std::string ok = "<html><body>OK</body></html>";

TEST_F(Control, EveryQueuedRequestIsAnsweredEvenAfterOneThatThrows)
{
    withDJManager();
    liveDJs->fail = true;
    const requestPtr next = std::make_shared<fakeRequest>(TAG_NEXTSONG), kick = std::make_shared<fakeRequest>(TAG_KICKDJ),
                     rotate = std::make_shared<fakeRequest>(TAG_ROTATELOGS),
                     restart = std::make_shared<fakeRequest>(TAG_RESTART),
                     stranger = std::make_shared<fakeRequest>(TAG_QUIT),
                     shift = std::make_shared<fakeRequest>(TAG_TIMESHIFT, std::map<std::string, std::string>{{"t", "-5"}}),
                     api = std::make_shared<fakeRequest>(TAG_API), reload = std::make_shared<fakeRequest>(TAG_LOADPLAYLIST);
    stranger->allowed = false;
    EXPECT_TRUE(serve({next, kick, rotate, restart, stranger, shift, api, reload}));
    EXPECT_TRUE(admin.queue.empty());

    EXPECT_EQ(next->reply, ok);
    EXPECT_EQ(next->contentType, "text/html");
    EXPECT_EQ(kick->reply, "error: Error: kick failed");
    EXPECT_EQ(rotate->reply, ok);
    EXPECT_EQ(restart->reply, ok);
    EXPECT_EQ(stranger->reply, "401");
    EXPECT_FALSE(iskilled()); // the refused "/quit" did nothing
    EXPECT_EQ(shift->reply, ok);
    EXPECT_EQ(api->reply, "<api/>");
    EXPECT_EQ(reload->reply, ok);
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

TEST_F(Control, PassesWithoutRestartAndBrokenQueues)
{
    EXPECT_FALSE(handleWebEvent(nullptr));
    EXPECT_FALSE(serve({std::make_shared<fakeRequest>(TAG_API)}));
    admin.apiRestart = true;
    // A restart asked for early in a pass is kept by later requests.
    EXPECT_TRUE(serve({std::make_shared<fakeRequest>(TAG_API), std::make_shared<fakeRequest>(TAG_NEXTSONG)}));

    // A reply that cannot be sent does not hold up the requests behind it.
    const requestPtr gone = std::make_shared<fakeRequest>(TAG_NEXTSONG), after = std::make_shared<fakeRequest>(TAG_NEXTSONG);
    gone->failReply = true;
    admin.apiRestart = false;
    EXPECT_FALSE(serve({gone, after}));
    EXPECT_EQ(after->reply, ok);

    admin.failTake = true;
    admin.queue.push_back(std::make_shared<fakeRequest>(TAG_NEXTSONG));
    EXPECT_FALSE(handleWebEvent(&admin));
    const auto records = log.records();
    EXPECT_EQ(records.back(), "E handleWebEventqueue broken");
    admin.queue.clear();
}

TEST_F(Control, QuitStopsTheRunAsAskedFor)
{
    const requestPtr quit = std::make_shared<fakeRequest>(TAG_QUIT);
    EXPECT_FALSE(serve({quit}));
    EXPECT_EQ(quit->reply, ok);
    EXPECT_TRUE(iskilled());
    EXPECT_TRUE(serviceStopRequested());
}

TEST_F(Control, KickDJBansForTheGivenDuration)
{
    // Without a DJ manager nobody is on air: nothing is banned.
    const requestPtr none = std::make_shared<fakeRequest>(TAG_KICKDJ);
    serve({none});
    EXPECT_EQ(none->reply, ok);
    EXPECT_EQ(log.records(), std::vector<std::string>{"W [MAIN] DJ Kick: there is no DJ manager"});

    withDJManager();
    struct testCase {
        const char* duration; // null: no query
        long seconds;
    };
    const std::vector<testCase> cases{{nullptr, 900},   {"01:00:30", 3630}, {"90", 324000}, {"abc", 0},
                                      {"1:2", 3720},   {"0:0:-5", -5},     {"2:x:9", 7200}, {"99999999999:0:0", 2147483647L * 3600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration ? c.duration : "none");
        std::map<std::string, std::string> query;
        if (c.duration) query["duration"] = c.duration;
        const requestPtr kick = std::make_shared<fakeRequest>(TAG_KICKDJ, query);
        serve({kick});
        ASSERT_EQ(liveDJs->bans.size(), 1u);
        EXPECT_EQ(liveDJs->bans.back(), c.seconds);
        liveDJs->bans.clear();
        EXPECT_EQ(kick->reply, ok);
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
        {0, "3600", ok, 3600},
        {0, "-3600", ok, -3600},
        {0, "3601", refused, 0},
        {0, "-7200", refused, 0},
        {0, "99999999999999999999999", refused, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        timeShift = c.pending;
        const requestPtr shift = std::make_shared<fakeRequest>(TAG_TIMESHIFT, std::map<std::string, std::string>{{"t", c.t}});
        serve({shift});
        EXPECT_EQ(shift->reply, c.reply);
        EXPECT_EQ(timeShift, c.after);
    }
    // Without a value the shift is 0.
    timeShift = 0.0;
    const requestPtr bare = std::make_shared<fakeRequest>(TAG_TIMESHIFT);
    serve({bare});
    EXPECT_EQ(bare->reply, ok);
}

TEST_F(Control, WriteConfigReportsWhatCouldNotBeWritten)
{
    calendarMgr calendar(serviceCalendarSwitch());
    gCalendarMgr = &calendar;
    load("adminport=8123\n");
    const requestPtr write = std::make_shared<fakeRequest>(TAG_WRITECONFIG);
    serve({write});
    EXPECT_EQ(write->reply, ok);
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
    const requestPtr failing = std::make_shared<fakeRequest>(TAG_WRITECONFIG);
    serve({failing});
    EXPECT_TRUE(failing->reply.starts_with("error: Could not write the configuration back: ")) << failing->reply;
    EXPECT_TRUE(failing->reply.ends_with("; Could not write the calendar file " + folder.path("none/calendar.xml")))
        << failing->reply;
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
    calendarMgr calendar(serviceCalendarSwitch());
    gCalendarMgr = &calendar;
    EXPECT_TRUE(writeCalendar(false).empty());
    EXPECT_FALSE(std::filesystem::exists(folder.path("calendar.xml")));
    // An existing file is rewritten, also when the calendar is now empty.
    folder.write("calendar.xml", "<eventlist></eventlist>");
    EXPECT_TRUE(writeCalendar(false).empty());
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
         "djport2=9002\nflashpolicyserverport=843\nserverbackupfile=b.mp3\n");
    dspMgr dsp;
    dsp.addGainStages();
    gDspMgr = &dsp;
    auto& f = gServiceComponents;
    f.capture = [] { return std::make_unique<fakeCapture>(); };
    f.vuPusher = [](const uniString::utf8&, const uniString::utf8&, const uniString::utf8&) {
        return std::make_unique<fakeVu>();
    };
    f.specialFiles = [](const std::list<config::endpointInfo_t>&) { return std::make_unique<fakeConverter>(); };
    f.plrnDJListener = [](int port) { return std::make_unique<fakeListener>("plrn " + std::to_string(port)); };
    f.flashPolicyServer = [](int port) { return std::make_unique<fakeListener>("flash " + std::to_string(port)); };
    int admins = 0;
    f.admin = [&admins](int) {
        ++admins;
        return std::make_unique<fakeAdmin>();
    };
    event dummy(false);
    controlArray.assign(5, &dummy);
    createCapture();
    loadVUImages();
    startAdminServer();
    startDJServers();
    startFlashPolicyServer();
    startSpecialFileConverter({});
    calls.clear();
    log.records();

    struct testCase {
        msg_t message;
        std::vector<std::string> calls;
        std::vector<std::string> records;
    };
    const std::vector<testCase> cases{
        {msg_t::MSG_CAPTURE_ON(), {"capture start dev in 48000 1"}, {}},
        {msg_t::MSG_CAPTURE_OFF(), {"capture stop"}, {}},
        {msg_t::MSG_ADMIN_RESTART(), {"vu close"}, {"I [MAIN] Admin server restart"}},
        {msg_t::MSG_DJ_RESTART(), {"plrn 9002 gone", "plrn 9002 start"},
         {"I [MAIN] DJ server restart", "I [MAIN] Corvane 2 receiver thread starting"}},
        {msg_t::MSG_VU_RELOAD(), {"vu reload v/ jpg image/jpeg"}, {"I [MAIN] VU image reload"}},
        {msg_t::MSG_DJ_REPLAYGAIN(), {}, {"I [MAIN] DJ replay gain adjust"}},
        {msg_t::MSG_CAPTURE_REPLAYGAIN(), {}, {"I [MAIN] Capture replay gain adjust"}},
        {msg_t::MSG_FLASHPOLICYSERVER_RESTART(), {"flash 843 gone", "flash 843 start"},
         {"I [MAIN] Flash policy server restart", "I [MAIN] Flash policy server receiver thread starting"}},
        // An emptied option still goes to the converter, which clears that kind.
        {msg_t::MSG_SERVER_BACKUP_FILE(), {"convert [b.mp3] 0"}, {}},
        {msg_t::MSG_SERVER_INTRO_FILE(), {"convert [] 1"}, {}},
        {msg_t(), {}, {}},
        {msg_t(static_cast<msg_t::msgCode_t>(11)), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.code());
        handleMsg(c.message);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(log.records(), c.records);
        calls.clear();
    }
    EXPECT_EQ(admins, 2);
    EXPECT_EQ(controlArray.size(), 5u + 1u);
    EXPECT_EQ(dsp.djGain(), std::make_pair(true, -3.0));
    EXPECT_EQ(dsp.captureGain(), std::make_pair(true, 4.5));

    // A handler's exception is logged and the message counts as handled.
    fakeCapture::fail = 1;
    handleMsg(msg_t::MSG_CAPTURE_ON());
    fakeCapture::fail = 2;
    handleMsg(msg_t::MSG_CAPTURE_ON());
    fakeCapture::fail = 0;
    EXPECT_EQ(log.records(), (std::vector<std::string>{"E no such device", "E handleMsg Unknown exception"}));
}

TEST_F(Control, MessagesForComponentsThatAreNotBuiltDoNothing)
{
    for (const msg_t& m : {msg_t::MSG_CAPTURE_ON(), msg_t::MSG_CAPTURE_OFF(), msg_t::MSG_ADMIN_RESTART(),
                           msg_t::MSG_DJ_RESTART(), msg_t::MSG_VU_RELOAD(), msg_t::MSG_FLASHPOLICYSERVER_RESTART(),
                           msg_t::MSG_SERVER_BACKUP_FILE(), msg_t::MSG_SERVER_INTRO_FILE()})
        handleMsg(m);
    EXPECT_TRUE(log.records().empty());
}

} // namespace
