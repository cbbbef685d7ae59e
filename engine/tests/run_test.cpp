// Component control: the DJ servers, the Flash policy server, the admin
// server's place in the wait array, the special-file converter, the calendar
// wiring, with recording stand-ins for the components.

#include "engine/run.h"

#include "config/config.h"
#include "core/runflag.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/calendarwiring.h"
#include "engine/tests/support/fakecomponents.h"
#include "engine/tests/support/runfixture.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fakes::calls;
using strings = std::vector<std::string>;

class RunComponents : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls().take();
        auto& f = run.factories();
        f.plrnDJListener = [this](const runParts&, int port) { return listener("plrn " + std::to_string(port)); };
        f.corvaneDJListener = [this](const runParts&, int port) { return listener("corvane " + std::to_string(port)); };
        f.flashPolicyServer = [this](const runParts&, int port) { return listener("flash " + std::to_string(port)); };
        f.djTitleWebServer = [this](const runParts&, uint16_t port, int connections, const std::string& user,
                                    const std::string& password, long bandwidth) -> std::unique_ptr<titleWebServer> {
            calls().add("web " + std::to_string(port) + " " + std::to_string(connections) + " [" + user + "] [" +
                        password + "] " + std::to_string(bandwidth));
            if (webServerFails) return nullptr;
            return std::make_unique<fakes::webServer>();
        };
    }
    void TearDown() override { gConfig.clearAll(); }

    // The DJ listeners serve the run's DJ manager.
    void makeDJManager()
    {
        run.factories().djMgr = [](const runParts&) { return std::make_unique<fakes::djs>(); };
        createDJManager();
        calls().take();
    }
    std::unique_ptr<fakes::worker> listener(const std::string& name)
    {
        return std::make_unique<fakes::worker>(name, fakes::workerOptions{false, name == failingStart});
    }
    void load(const std::string& options)
    {
        gConfig.clearAll();
        ASSERT_TRUE(gConfig.load(folder.write("c.conf", "screenlog=0\n" + options)));
    }

    runFixture run;
    tempFolder folder{"components"};
    logCapture log;
    bool webServerFails = false;
    std::string failingStart; // the worker of this name throws from start()
};

TEST_F(RunComponents, DJServersByPort)
{
    makeDJManager();
    struct testCase {
        int djport, djport2;
        std::vector<std::string> started;
        std::vector<std::string> records;
        std::vector<std::string> stopped;
    };
    const std::vector<testCase> cases{
        {8000, 8002,
         {"plrn 8002 create", "plrn 8002 start", "corvane 8001 create", "corvane 8001 start",
          "web 8000 16 [] [] 128000", "web create", "web handler /admin.cgi text/html"},
         {"I [MAIN] Corvane 2 receiver thread starting", "I [MAIN] Broadcast Receiver thread starting"},
         {"web delete", "corvane 8001 stop", "corvane 8001 join", "corvane 8001 delete", "plrn 8002 stop",
          "plrn 8002 join", "plrn 8002 delete"}},
        {0, 9000, {"plrn 9000 create", "plrn 9000 start"}, {"I [MAIN] Corvane 2 receiver thread starting"},
         {"plrn 9000 stop", "plrn 9000 join", "plrn 9000 delete"}},
        {8000, 0,
         {"corvane 8001 create", "corvane 8001 start", "web 8000 16 [] [] 128000", "web create",
          "web handler /admin.cgi text/html"},
         {"I [MAIN] Broadcast Receiver thread starting"},
         {"web delete", "corvane 8001 stop", "corvane 8001 join", "corvane 8001 delete"}},
        {0, 0, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.djport) + " " + std::to_string(c.djport2));
        load("djport=" + std::to_string(c.djport) + "\ndjport2=" + std::to_string(c.djport2) + "\n");
        startDJServers();
        EXPECT_EQ(calls().take(), c.started);
        EXPECT_EQ(log.records(), c.records);
        EXPECT_EQ(djTitleWebServerRunning(), c.djport != 0);
        stopDJServers();
        EXPECT_EQ(calls().take(), c.stopped);
        EXPECT_FALSE(plrnDJListenerRunning() || corvaneDJListenerRunning() || djTitleWebServerRunning());
    }
}

TEST_F(RunComponents, ADJServerFailureTakesAllThreeAndTheRunGoesOn)
{
    makeDJManager();
    load("djport=8000\ndjport2=8002\n");
    webServerFails = true;
    startDJServers();
    EXPECT_FALSE(plrnDJListenerRunning() || corvaneDJListenerRunning() || djTitleWebServerRunning());
    auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "E [MAIN] Unable to create DJ web server for metadata updates!");
    EXPECT_EQ(calls().take().back(), "plrn 8002 delete");

    webServerFails = false;
    failingStart = "corvane 8001";
    startDJServers();
    EXPECT_FALSE(plrnDJListenerRunning() || corvaneDJListenerRunning());
    records = log.records();
    EXPECT_EQ(records.back(), "E [MAIN] cannot listen on corvane 8001");
    // The listener that did not start is stopped and joined all the same (its join returns at once).
    const strings made = calls().take();
    EXPECT_NE(std::find(made.begin(), made.end(), "corvane 8001 join"), made.end());
}

TEST_F(RunComponents, FlashPolicyServer)
{
    load("flashpolicyserverport=0\n");
    startFlashPolicyServer();
    EXPECT_FALSE(flashPolicyServerRunning());
    EXPECT_TRUE(calls().take().empty());

    load("flashpolicyserverport=843\n");
    startFlashPolicyServer();
    EXPECT_TRUE(flashPolicyServerRunning());
    EXPECT_EQ(log.records(), std::vector<std::string>{"I [MAIN] Flash policy server receiver thread starting"});

    // Changed to 0 at run time: the running server stops and none starts.
    const config::optionChanges_t off{{"flashpolicyserverport", "0"}};
    gConfig.setOptions(off.begin(), off.end());
    calls().take();
    restartFlashPolicyServer();
    EXPECT_FALSE(flashPolicyServerRunning());
    EXPECT_EQ(calls().take(), (strings{"flash 843 stop", "flash 843 join", "flash 843 delete"}));

    load("flashpolicyserverport=843\n");
    failingStart = "flash 843";
    startFlashPolicyServer();
    EXPECT_FALSE(flashPolicyServerRunning());
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "E [MAIN] cannot listen on flash 843");
}

TEST_F(RunComponents, AdminEventKeepsItsPlaceInTheWaitArray)
{
    load("adminport=8123\n");
    event others(false);
    controlArray.assign(5, &others);

    // Without an admin server an event nobody sets holds the place.
    startAdminServer();
    ASSERT_EQ(controlArray.size(), 6u);
    EXPECT_EQ(adminEventIndex, 5);
    Win32SyncObject* idle = controlArray[5];
    EXPECT_EQ(WaitForSingleObject(idle, 0), 0);
    stopAdminServer();
    EXPECT_EQ(adminEventIndex, noAdminEventIndex);

    controlArray.assign(5, &others);
    std::vector<int> ports;
    bool refuse = false;
    run.factories().admin = [&](const runParts&, int port) -> std::unique_ptr<adminServer> {
        ports.push_back(port);
        if (refuse) throw std::runtime_error("API server startup error. busy");
        return std::make_unique<fakes::admin>(port);
    };
    startAdminServer();
    controlArray.push_back(&others); // the message queue's place
    EXPECT_EQ(controlArray[5], static_cast<Win32SyncObject*>(&currentAdminServer()->requestQueueEvent()));
    for (int restart = 0; restart < 2; ++restart) {
        restartAdminServer();
        EXPECT_EQ(controlArray.size(), 7u);
        EXPECT_EQ(controlArray[5], static_cast<Win32SyncObject*>(&currentAdminServer()->requestQueueEvent()));
    }
    EXPECT_EQ(ports, (std::vector<int>{8123, 8123, 8123}));

    // A failed restart leaves no server and never the deleted server's event.
    refuse = true;
    EXPECT_THROW(restartAdminServer(), std::runtime_error);
    EXPECT_EQ(currentAdminServer(), nullptr);
    EXPECT_EQ(controlArray[5], idle);
    EXPECT_EQ(controlArray.size(), 7u);

    // An index beyond the array places nothing.
    refuse = false;
    stopAdminServer();
    adminEventIndex = 9;
    startAdminServer();
    EXPECT_EQ(controlArray.size(), 7u);
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "E [MAIN] Admin server restart error. Event index is creater than the control array");
}

TEST_F(RunComponents, SpecialFilesAreQueuedBackupFirst)
{
    convertSpecialFile("x.mp3", specialFileConverter::backup); // no converter: nothing
    run.factories().specialFiles = [](const runParts&, const std::list<config::endpointInfo_t>& endpoints) {
        return std::make_unique<fakes::converter>(endpoints.size());
    };
    load("serverbackupfile=b.mp3\nserverintrofile=i.mp3\n");
    startSpecialFileConverter(std::list<config::endpointInfo_t>(2));
    stopSpecialFileConverter();
    stopSpecialFileConverter(); // nothing left to stop
    EXPECT_EQ(calls().take(), (strings{"files create 2", "files start", "files convert [b.mp3] 0",
                                       "files convert [i.mp3] 1", "files stop", "files join", "files delete"}));
}

TEST_F(RunComponents, CalendarEventsReachThePlaylistManager)
{
    // A once-only event of today that lasts all day, playing a one-song list.
    const std::string song = folder.file("a.wav", "");
    playlistMgr& playlists = run.freshPlaylists();
    playlists.registerPlaylistLocked("cal", folder.write("cal.lst", song + "\n"), false);
    calendarMgr calendar(run.run.calendarSwitch());
    wireCalendarDeactivation(playlists, calendar);
    ASSERT_TRUE(calendar.loadCalendarText(
        "<eventlist><event type=\"playlist\"><playlist loopatend=\"0\" priority=\"5\">cal</playlist>"
        "<calendar starttime=\"00:00:00\" duration=\"23:59:59\" /></event></eventlist>",
        "calendar.xml"));
    calendar.timeSlice();
    const auto queued = playlists.queuedPlaylists();
    EXPECT_NE(std::find(queued.begin(), queued.end(), std::make_pair(uniString::utf8("cal"), 1)), queued.end());

    // The playlist plays out; its end switches the event off at the next pass.
    EXPECT_EQ(playlists.getNextSongSet().nextSong().filename(), uniString::utf8(song));
    playlists.getNextSongSet();
    EXPECT_EQ(calendar.eventCount(), 1u);
    calendar.timeSlice();
    EXPECT_EQ(calendar.eventCount(), 0u);
    run.dropPlaylists();

    // Without a playlist manager a playlist event is refused.
    EXPECT_FALSE(run.run.calendarSwitch().activatePlaylist(7, "cal", false, 1, false, 0, 0));
}

TEST_F(RunComponents, CalendarDJAndRelayEvents)
{
    calendarSwitch& wiring = run.run.calendarSwitch();
    // Not built: the event keeps its state and nothing else happens.
    EXPECT_TRUE(wiring.enableDJ("owl", true));
    wiring.disableDJ("owl");
    wiring.enableRelay("http://user:secret@host/", 2);
    wiring.disableRelay("http://user:secret@host/", 2);
    const std::vector<std::string> warnings{
        "W [MAIN] Calendar DJ event for `owl' not switched on: there is no DJ manager",
        "W [MAIN] Calendar relay event not switched on: there is no relay source"};
    EXPECT_EQ(log.records(), warnings);
    EXPECT_TRUE(calls().take().empty());

    run.factories().djMgr = [](const runParts&) { return std::make_unique<fakes::djs>(); };
    run.factories().relay = [](const runParts&) { return std::make_unique<fakes::relay>(); };
    createDJManager();
    startRelay();
    dynamic_cast<fakes::djs&>(*currentDJManager()).knowsAccount = false;
    calls().take();
    EXPECT_FALSE(wiring.enableDJ("owl", true));
    wiring.disableDJ("owl");
    wiring.enableRelay("http://host/", 2);
    wiring.disableRelay("http://host/", 2);
    EXPECT_EQ(calls().take(), (strings{"djs enable owl archive", "djs disable owl", "relay on http://host/ 2",
                                       "relay off http://host/"}));
}

} // namespace

namespace {

// A run that stops half-way leaves its components to the run object: its end
// takes them down in shut-down order, and nothing of the run is left.
TEST(ServiceRunObject, ItsEndStopsWhatIsLeftAndClearsEveryRegistration)
{
    tempFolder folder("components");
    gConfig.clearAll();
    ASSERT_TRUE(gConfig.load(folder.write("c.conf", "screenlog=0\ndjport=8000\ndjport2=8002\n"
                                                    "flashpolicyserverport=843\nadminport=8123\n")));
    logCapture log;
    calls().take();
    {
        serviceComponentFactories factories;
        fakes::installAll(factories, source_t::S_LIVE());
        serviceRun run(factories);
        EXPECT_THROW(serviceRun{factories}, std::logic_error);
        createDJManager();
        createStallManager();
        startRelay();
        createCapture();
        initEndpoints();
        startReplayGainCalculator();
        startDJServers();
        startSpecialFileConverter({});
        loadVUImages();
        startFlashPolicyServer();
        startAdminServer();
        EXPECT_EQ(currentSource(), source_t::S_LIVE());
        EXPECT_EQ(controlArray.size(), 1u);
        calls().take();
        setkill(true); // the ReplayGain calculator ends only on the stop flag
    }
    setkill(false);
    EXPECT_EQ(calls().take(),
              (strings{"admin delete", "files stop", "files join", "files delete", "flash 843 stop", "flash 843 join",
                       "flash 843 delete", "web delete", "corvane 8001 stop", "corvane 8001 join",
                       "corvane 8001 delete", "plrn 8002 stop", "plrn 8002 join", "plrn 8002 delete", "relay stop",
                       "relay join", "relay delete", "capture stop", "capture delete", "rg stop", "rg join",
                       "rg delete", "vu delete", "endpoints clear", "endpoints delete", "stall delete",
                       "djs delete"}));
    EXPECT_EQ(serviceRun::current(), nullptr);
    EXPECT_EQ(currentSource(), source_t::S_DISK());
    EXPECT_EQ(currentDJManager(), nullptr);
    EXPECT_EQ(currentEndpoints(), nullptr);
    EXPECT_TRUE(controlArray.empty());
    EXPECT_EQ(adminEventIndex, noAdminEventIndex);
    EXPECT_TRUE(waitForReplayGainHeadStart(0));

    // Between runs nothing can be made or registered; stopping is harmless.
    EXPECT_THROW(createDJManager(), std::logic_error);
    EXPECT_THROW(startAdminServer(), std::logic_error);
    fakes::stall sink;
    EXPECT_THROW(setTimedContentSink(&sink), std::logic_error);
    setTimedContentSink(nullptr);
    stopDJServers();
    clearEndpoints();
    gConfig.clearAll();
}

} // namespace
