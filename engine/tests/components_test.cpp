// Component control: the DJ servers, the Flash policy server, the admin
// server's place in the wait array, the special-file converter, the calendar
// wiring and logPrintf, with recording stand-ins for the components.

#include "engine/components.h"

#include "config/config.h"
#include "core/runflag.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/calendarwiring.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;
std::string failingStart; // the worker of this name throws from start()

class fakeWorker : public serviceWorker {
public:
    explicit fakeWorker(std::string name) : m_name(std::move(name)) { calls.push_back(m_name + " create"); }
    ~fakeWorker() override { calls.push_back(m_name + " delete"); }
    void start() override
    {
        calls.push_back(m_name + " start");
        if (m_name == failingStart) throw std::runtime_error("cannot listen on " + m_name);
    }
    void stop() noexcept override { calls.push_back(m_name + " stop"); }
    void join() noexcept override { calls.push_back(m_name + " join"); }

private:
    std::string m_name;
};

class fakeWebServer : public titleWebServer {
public:
    ~fakeWebServer() override { calls.push_back("web delete"); }
    int addTitleUpdateHandler(const std::string& path, const std::string& type) override
    {
        calls.push_back("web handler " + path + " " + type);
        return 0;
    }
};

class fakeAdmin : public adminServer {
public:
    event& requestQueueEvent() override { return m_event; }
    bool requestQueueEmpty() override { return true; }
    controlRequestPtr getRequestQueueEntry() override { return nullptr; }
    bool authorized(controlRequest&) override { return true; }
    bool dispatchApi(controlRequest&) override { return false; }

private:
    event m_event{false};
};

class fakeConverter : public specialFileConverter {
public:
    ~fakeConverter() override { calls.push_back("files delete"); }
    void start() override { calls.push_back("files start"); }
    void stop() noexcept override { calls.push_back("files stop"); }
    void join() noexcept override { calls.push_back("files join"); }
    void convert(const uniString::utf8& file, serverFile_t kind) override
    {
        calls.push_back("files convert " + file.hideAsString() + " " + std::to_string(kind));
    }
};

class Components : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        failingStart.clear();
        gServiceComponents = {};
        auto& f = gServiceComponents;
        f.plrnDJListener = [](int port) { return std::make_unique<fakeWorker>("plrn " + std::to_string(port)); };
        f.corvaneDJListener = [](int port) { return std::make_unique<fakeWorker>("corvane " + std::to_string(port)); };
        f.flashPolicyServer = [](int port) { return std::make_unique<fakeWorker>("flash " + std::to_string(port)); };
        f.djTitleWebServer = [this](uint16_t port, int connections, const std::string& user,
                                    const std::string& password, long bandwidth) -> std::unique_ptr<titleWebServer> {
            calls.push_back("web " + std::to_string(port) + " " + std::to_string(connections) + " [" + user + "] [" +
                            password + "] " + std::to_string(bandwidth));
            if (webServerFails) return nullptr;
            return std::make_unique<fakeWebServer>();
        };
    }
    void TearDown() override
    {
        stopDJServers();
        stopFlashPolicyServer();
        stopAdminServer();
        stopSpecialFileConverter();
        controlArray.clear();
        gServiceComponents = {};
        gConfig.clearAll();
    }

    void load(const std::string& options)
    {
        gConfig.clearAll();
        ASSERT_TRUE(gConfig.load(folder.write("c.conf", "screenlog=0\n" + options)));
    }

    tempFolder folder{"components"};
    logCapture log;
    bool webServerFails = false;
};

TEST_F(Components, DJServersByPort)
{
    struct testCase {
        int djport, djport2;
        std::vector<std::string> started;
        std::vector<std::string> records;
        std::vector<std::string> stopped;
    };
    const std::vector<testCase> cases{
        {8000, 8002,
         {"plrn 8002 create", "plrn 8002 start", "corvane 8001 create", "corvane 8001 start",
          "web 8000 16 [] [] 128000", "web handler /admin.cgi text/html"},
         {"I [MAIN] Corvane 2 receiver thread starting", "I [MAIN] Broadcast Receiver thread starting"},
         {"web delete", "corvane 8001 stop", "corvane 8001 join", "corvane 8001 delete", "plrn 8002 stop",
          "plrn 8002 join", "plrn 8002 delete"}},
        {0, 9000, {"plrn 9000 create", "plrn 9000 start"}, {"I [MAIN] Corvane 2 receiver thread starting"},
         {"plrn 9000 stop", "plrn 9000 join", "plrn 9000 delete"}},
        {8000, 0,
         {"corvane 8001 create", "corvane 8001 start", "web 8000 16 [] [] 128000", "web handler /admin.cgi text/html"},
         {"I [MAIN] Broadcast Receiver thread starting"},
         {"web delete", "corvane 8001 stop", "corvane 8001 join", "corvane 8001 delete"}},
        {0, 0, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.djport) + " " + std::to_string(c.djport2));
        load("djport=" + std::to_string(c.djport) + "\ndjport2=" + std::to_string(c.djport2) + "\n");
        startDJServers();
        EXPECT_EQ(calls, c.started);
        EXPECT_EQ(log.records(), c.records);
        EXPECT_EQ(djTitleWebServerRunning(), c.djport != 0);
        calls.clear();
        stopDJServers();
        EXPECT_EQ(calls, c.stopped);
        EXPECT_FALSE(plrnDJListenerRunning() || corvaneDJListenerRunning() || djTitleWebServerRunning());
        calls.clear();
    }
}

TEST_F(Components, ADJServerFailureTakesAllThreeAndTheRunGoesOn)
{
    load("djport=8000\ndjport2=8002\n");
    webServerFails = true;
    startDJServers();
    EXPECT_FALSE(plrnDJListenerRunning() || corvaneDJListenerRunning() || djTitleWebServerRunning());
    auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "E [MAIN] Unable to create DJ web server for metadata updates!");
    EXPECT_EQ(calls.back(), "plrn 8002 delete");

    webServerFails = false;
    failingStart = "corvane 8001";
    calls.clear();
    startDJServers();
    EXPECT_FALSE(plrnDJListenerRunning() || corvaneDJListenerRunning());
    records = log.records();
    EXPECT_EQ(records.back(), "E [MAIN] cannot listen on corvane 8001");
    // The listener that did not start is stopped and joined all the same (its join returns at once).
    EXPECT_NE(std::find(calls.begin(), calls.end(), "corvane 8001 join"), calls.end());
}

TEST_F(Components, FlashPolicyServer)
{
    load("flashpolicyserverport=0\n");
    startFlashPolicyServer();
    EXPECT_FALSE(flashPolicyServerRunning());
    EXPECT_TRUE(calls.empty());

    load("flashpolicyserverport=843\n");
    startFlashPolicyServer();
    EXPECT_TRUE(flashPolicyServerRunning());
    EXPECT_EQ(log.records(), std::vector<std::string>{"I [MAIN] Flash policy server receiver thread starting"});

    // Changed to 0 at run time: the running server stops and none starts.
    const config::optionChanges_t off{{"flashpolicyserverport", "0"}};
    gConfig.setOptions(off.begin(), off.end());
    calls.clear();
    restartFlashPolicyServer();
    EXPECT_FALSE(flashPolicyServerRunning());
    EXPECT_EQ(calls, (std::vector<std::string>{"flash 843 stop", "flash 843 join", "flash 843 delete"}));

    load("flashpolicyserverport=843\n");
    failingStart = "flash 843";
    startFlashPolicyServer();
    EXPECT_FALSE(flashPolicyServerRunning());
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "E [MAIN] cannot listen on flash 843");
}

TEST_F(Components, AdminEventKeepsItsPlaceInTheWaitArray)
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
    gServiceComponents.admin = [&](int port) -> std::unique_ptr<adminServer> {
        ports.push_back(port);
        if (refuse) throw std::runtime_error("API server startup error. busy");
        return std::make_unique<fakeAdmin>();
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

TEST_F(Components, SpecialFilesAreQueuedBackupFirst)
{
    convertSpecialFile("x.mp3", specialFileConverter::backup); // no converter: nothing
    gServiceComponents.specialFiles = [](const std::list<config::endpointInfo_t>& endpoints) {
        calls.push_back("files create " + std::to_string(endpoints.size()));
        return std::make_unique<fakeConverter>();
    };
    load("serverbackupfile=b.mp3\nserverintrofile=i.mp3\n");
    startSpecialFileConverter(std::list<config::endpointInfo_t>(2));
    stopSpecialFileConverter();
    stopSpecialFileConverter(); // nothing left to stop
    EXPECT_EQ(calls, (std::vector<std::string>{"files create 2", "files start", "files convert b.mp3 0",
                                               "files convert i.mp3 1", "files stop", "files join",
                                               "files delete"}));
}

int viaVaList(const char* format, ...) __attribute__((format(printf, 1, 2)));
int viaVaList(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int n = logVPrintf(format, arguments);
    va_end(arguments);
    return n;
}

TEST_F(Components, LogPrintfFormatsBoundedLines)
{
    EXPECT_EQ(logPrintf("%s=%d", "rate", 44100), 10);
    EXPECT_EQ(viaVaList("lowpass %.1f kHz\n", 16.5), 16);
    const std::string longText(5000, 'x');
    EXPECT_EQ(logPrintf("%s tail", longText.c_str()), 1023);
    const std::vector<std::string> expected{"I rate=44100", "I lowpass 16.5 kHz", "I " + std::string(1023, 'x')};
    EXPECT_EQ(log.records(), expected);
}

TEST_F(Components, CalendarEventsReachThePlaylistManager)
{
    // A once-only event of today that lasts all day, playing a one-song list.
    const std::string song = folder.file("a.wav", "");
    playlistMgr playlists;
    playlists.registerPlaylistLocked("cal", folder.write("cal.lst", song + "\n"), false);
    calendarMgr calendar(serviceCalendarSwitch());
    wireCalendarDeactivation(playlists, calendar);
    gPlaylistMgr = &playlists;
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
    gPlaylistMgr = nullptr;

    // Without a playlist manager a playlist event is refused.
    EXPECT_FALSE(serviceCalendarSwitch().activatePlaylist(7, "cal", false, 1, false, 0, 0));
}

class fakeDJs : public djManager {
public:
    void setDJMap(const std::map<uniString::utf8, djMapInfo>&) override {}
    void banActiveDJ(long) override {}
    bool enableDJ(const uniString::utf8& name, bool archive) override
    {
        calls.push_back("enable " + name.hideAsString() + (archive ? " archive" : ""));
        return false;
    }
    void disableDJ(const uniString::utf8& name) override { calls.push_back("disable " + name.hideAsString()); }
    bool activeDJInfo(djMapInfo&, std::string&, std::string&, int&) override { return false; }
    void disallowTransition() override {}
    void allowTransition() override {}
};

class fakeRelay : public relaySource {
public:
    void start() override {}
    void join() noexcept override {}
    void enableRelay(const std::string& url, int priority) override
    {
        calls.push_back("relay on " + url + " " + std::to_string(priority));
    }
    void disableRelay(const std::string& url, int) override { calls.push_back("relay off " + url); }
    bool activeRelayInfo(std::string&, int&, std::string&) override { return false; }
    void disallowTransition() override {}
    void allowTransition() override {}
};

TEST_F(Components, CalendarDJAndRelayEvents)
{
    calendarSwitch& wiring = serviceCalendarSwitch();
    // Not built: the event keeps its state and nothing else happens.
    EXPECT_TRUE(wiring.enableDJ("owl", true));
    wiring.disableDJ("owl");
    wiring.enableRelay("http://user:secret@host/", 2);
    wiring.disableRelay("http://user:secret@host/", 2);
    const std::vector<std::string> warnings{
        "W [MAIN] Calendar DJ event for `owl' not switched on: there is no DJ manager",
        "W [MAIN] Calendar relay event not switched on: there is no relay source"};
    EXPECT_EQ(log.records(), warnings);
    EXPECT_TRUE(calls.empty());

    gServiceComponents.djMgr = [] { return std::make_unique<fakeDJs>(); };
    gServiceComponents.relay = [] { return std::make_unique<fakeRelay>(); };
    createDJManager();
    startRelay();
    EXPECT_FALSE(wiring.enableDJ("owl", true));
    wiring.disableDJ("owl");
    wiring.enableRelay("http://host/", 2);
    wiring.disableRelay("http://host/", 2);
    stopRelay();
    destroyDJManager();
    EXPECT_EQ(calls, (std::vector<std::string>{"enable owl archive", "disable owl", "relay on http://host/ 2",
                                               "relay off http://host/"}));
}

} // namespace
