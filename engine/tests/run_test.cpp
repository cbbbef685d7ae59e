// The run: rows made and started in phase order and stopped the other way,
// kinds that may fail and kinds that may not, restarts by message, the admin
// server's place in the wait array, the head start without a calculator and
// the calendar wiring, with recording stand-ins for the components.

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

// A row whose component records its steps under its name.
componentKind recorded(const std::string& name, runPhase phase, bool mayFail = false, bool failsToStart = false)
{
    return {name, phase, {}, [name, failsToStart](runParts&) -> std::unique_ptr<runComponent> {
                return std::make_unique<fakes::recorder>(name, failsToStart);
            },
            mayFail};
}

class RunRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls().take();
        load("");
    }
    void TearDown() override { gConfig.clearAll(); }

    void load(const std::string& options)
    {
        gConfig.clearAll();
        ASSERT_TRUE(gConfig.load(folder.write("c.conf", "screenlog=0\n" + options)));
    }

    runFixture run;
    tempFolder folder{"run"};
    logCapture log;
};

TEST_F(RunRows, StartInPhaseOrderAndStopTheOtherWay)
{
    // Added out of order; within a phase the table order holds.
    componentKinds& kinds = run.kinds();
    kinds.add(recorded("admin", runPhase::admin));
    kinds.add(recorded("djs", runPhase::accounts));
    kinds.add(recorded("capture", runPhase::inputs));
    kinds.add(recorded("relay", runPhase::inputs));
    kinds.add({"unwanted", runPhase::endpoints, [](const config&) { return false; },
               [](runParts&) -> std::unique_ptr<runComponent> { return std::make_unique<fakes::recorder>("unwanted"); }});
    kinds.add(recorded("endpoints", runPhase::endpoints));
    run.run.startUp();
    EXPECT_EQ(calls().take(), (strings{"djs create", "djs start", "endpoints create", "endpoints start",
                                       "capture create", "capture start", "relay create", "relay start",
                                       "admin create", "admin start"}));
    EXPECT_TRUE(run.run.running("relay"));
    EXPECT_FALSE(run.run.running("unwanted"));
    EXPECT_NE(kinds.find("unwanted"), nullptr);
    EXPECT_EQ(kinds.find("nothing"), nullptr);

    run.run.shutDown();
    EXPECT_EQ(calls().take(),
              (strings{"admin stop", "admin join", "admin delete", "relay stop", "relay join", "relay delete",
                       "capture stop", "capture join", "capture delete", "endpoints stop", "endpoints join",
                       "endpoints delete", "djs stop", "djs join", "djs delete"}));
    EXPECT_FALSE(run.run.running("djs"));
    run.run.shutDown(); // nothing left
    EXPECT_TRUE(calls().take().empty());
}

TEST_F(RunRows, AKindThatMayFailIsLoggedAndGoesAndTheRunGoesOn)
{
    componentKinds& kinds = run.kinds();
    kinds.add(recorded("listener", runPhase::listeners, true, true));
    kinds.add({"unmade", runPhase::listeners, {},
               [](runParts&) -> std::unique_ptr<runComponent> { throw std::runtime_error("no port"); }, true});
    kinds.add(recorded("admin", runPhase::admin));
    run.run.startUp();
    EXPECT_EQ(calls().take(), (strings{"listener create", "listener start", "listener stop", "listener join",
                                       "listener delete", "admin create", "admin start"}));
    EXPECT_EQ(log.records(), (strings{"E [MAIN] cannot start listener", "E [MAIN] no port"}));
    EXPECT_FALSE(run.run.running("listener"));
    EXPECT_FALSE(run.run.running("unmade"));
    EXPECT_TRUE(run.run.running("admin"));
}

TEST_F(RunRows, AKindThatMayNotFailEndsStartUpAndStaysForShutDown)
{
    componentKinds& kinds = run.kinds();
    kinds.add(recorded("djs", runPhase::accounts));
    kinds.add(recorded("endpoints", runPhase::endpoints, false, true));
    kinds.add(recorded("admin", runPhase::admin));
    EXPECT_THROW(run.run.startUp(), std::runtime_error);
    EXPECT_EQ(calls().take(), (strings{"djs create", "djs start", "endpoints create", "endpoints start"}));
    // What did not start is still stopped and joined: it may have begun threads.
    EXPECT_TRUE(run.run.running("endpoints"));
    run.run.shutDown();
    EXPECT_EQ(calls().take(), (strings{"endpoints stop", "endpoints join", "endpoints delete", "djs stop",
                                       "djs join", "djs delete"}));
    EXPECT_TRUE(log.records().empty());

    kinds.add({"unmade", runPhase::admin, {},
               [](runParts&) -> std::unique_ptr<runComponent> { throw std::runtime_error("busy"); }});
    EXPECT_THROW(run.run.start("unmade"), std::runtime_error);
    EXPECT_FALSE(run.run.running("unmade"));
}

TEST_F(RunRows, AMessageRestartsTheKindsThatAnswerItInTheirPlace)
{
    load("flashpolicyserverport=843\n");
    componentKinds& kinds = run.kinds();
    kinds.add(recorded("djs", runPhase::accounts));
    const auto flashRow = [](const std::string& name) {
        return componentKind{name, runPhase::listeners, [](const config& o) { return o.flashPolicyServerPort() != 0; },
                             [name](runParts& r) -> std::unique_ptr<runComponent> {
                                 return std::make_unique<fakes::recorder>(
                                     name + " " + std::to_string(r.options->flashPolicyServerPort()));
                             },
                             true, msg_t::FLASHPOLICYSERVER_RESTART};
    };
    kinds.add(flashRow("Flash policy server"));
    kinds.add(recorded("admin", runPhase::admin));
    run.run.startUp();
    calls().take();

    EXPECT_TRUE(run.run.restartOn(msg_t::FLASHPOLICYSERVER_RESTART));
    EXPECT_EQ(calls().take(),
              (strings{"Flash policy server 843 stop", "Flash policy server 843 join", "Flash policy server 843 delete",
                       "Flash policy server 843 create", "Flash policy server 843 start"}));
    EXPECT_EQ(log.records(), strings{"I [MAIN] Flash policy server restart"});
    EXPECT_FALSE(run.run.restartOn(msg_t::DJ_RESTART));
    EXPECT_FALSE(run.run.restartOn(msg_t::NONE));
    EXPECT_TRUE(log.records().empty());

    // Switched off at run time: it stops and none starts.
    const config::optionChanges_t off{{"flashpolicyserverport", "0"}};
    gConfig.setOptions(off.begin(), off.end());
    EXPECT_TRUE(run.run.restartOn(msg_t::FLASHPOLICYSERVER_RESTART));
    EXPECT_FALSE(run.run.running("Flash policy server"));
    const config::optionChanges_t on{{"flashpolicyserverport", "844"}};
    gConfig.setOptions(on.begin(), on.end());
    run.run.restartOn(msg_t::FLASHPOLICYSERVER_RESTART);
    calls().take();

    // The restarted kind still stops in its phase's place.
    run.run.shutDown();
    EXPECT_EQ(calls().take(), (strings{"admin stop", "admin join", "admin delete", "Flash policy server 844 stop",
                                       "Flash policy server 844 join", "Flash policy server 844 delete", "djs stop",
                                       "djs join", "djs delete"}));
}

// An admin server row as the daemon's, refusing to start while told to.
componentKind adminRow(std::vector<int>& ports, const bool& refuse)
{
    componentKind row{"Admin server", runPhase::admin, {},
                      [&ports, &refuse](runParts& r) {
                          ports.push_back(r.options->adminPort());
                          if (refuse) throw std::runtime_error("API server startup error. busy");
                          return makePartComponent<adminServer>(std::make_unique<fakes::admin>(r.options->adminPort()),
                                                                [&r](adminServer* a) { r.admin = a; });
                      },
                      false, msg_t::ADMIN_RESTART};
    followAdminEvent(row);
    return row;
}

TEST_F(RunRows, AdminEventKeepsItsPlaceInTheWaitArray)
{
    load("adminport=8123\n");
    event others(false);
    controlArray.assign(5, &others);

    // Without an admin server an event nobody sets holds the place.
    run.run.placeAdminEvent();
    ASSERT_EQ(controlArray.size(), 6u);
    EXPECT_EQ(adminEventIndex, 5);
    Win32SyncObject* idle = controlArray[5];
    EXPECT_EQ(WaitForSingleObject(idle, 0), 0);
    run.run.shutDown();
    EXPECT_EQ(adminEventIndex, noAdminEventIndex);
    EXPECT_TRUE(controlArray.empty());

    controlArray.assign(5, &others);
    std::vector<int> ports;
    bool refuse = false;
    run.kinds().add(adminRow(ports, refuse));
    run.run.start("Admin server");
    controlArray.push_back(&others); // the message queue's place
    EXPECT_EQ(adminEventIndex, 5);
    EXPECT_EQ(controlArray[5], static_cast<Win32SyncObject*>(&run.parts().admin->requestQueueEvent()));
    for (int restart = 0; restart < 2; ++restart) {
        run.run.restartOn(msg_t::ADMIN_RESTART);
        EXPECT_EQ(controlArray.size(), 7u);
        EXPECT_EQ(controlArray[5], static_cast<Win32SyncObject*>(&run.parts().admin->requestQueueEvent()));
    }
    EXPECT_EQ(ports, (std::vector<int>{8123, 8123, 8123}));

    // A failed restart leaves no server and never the deleted server's event.
    refuse = true;
    EXPECT_THROW(run.run.restartOn(msg_t::ADMIN_RESTART), std::runtime_error);
    EXPECT_EQ(run.parts().admin, nullptr);
    EXPECT_EQ(controlArray[5], idle);
    EXPECT_EQ(controlArray.size(), 7u);

    // An index beyond the array places nothing.
    refuse = false;
    adminEventIndex = 9;
    run.run.start("Admin server");
    EXPECT_EQ(controlArray.size(), 7u);
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "E [MAIN] Admin server restart error. Event index is creater than the control array");
}

TEST_F(RunRows, TheHeadStartIsReleasedBeforePlaybackWithoutACalculator)
{
    run.freshPlaylists();
    componentKind none{"ReplayGain calculator", runPhase::measurement, [](const config&) { return false; }, {}};
    releaseHeadStartWithoutCalculator(none);
    run.kinds().add(std::move(none));
    bool released = false;
    run.kinds().add({"playback", runPhase::playback, {}, [&released](runParts& r) -> std::unique_ptr<runComponent> {
                         released = r.headStart->waitForHeadStart(0);
                         return nullptr; // a make may decline
                     }});
    run.run.startUp();
    EXPECT_TRUE(released);
    EXPECT_FALSE(run.run.running("playback"));
    EXPECT_TRUE(waitForReplayGainHeadStart(run.run.registrations(), 0));
}

TEST_F(RunRows, TheHeadStartWaitsForTheCalculatorItsRowMakes)
{
    // A calculator that never reports its head start holds the decode thread back.
    class behind : public fakes::worker {
    public:
        behind() : worker("rg") {}
        bool waitForHeadStart(int) override { return false; }
    };
    bool released = true;
    run.kinds().add({"ReplayGain calculator", runPhase::measurement, {},
                     [](runParts& r) { return replayGainComponent(r, std::make_unique<behind>()); }});
    run.kinds().add({"playback", runPhase::playback, {}, [&released](runParts& r) -> std::unique_ptr<runComponent> {
                         released = r.headStart->waitForHeadStart(0);
                         return nullptr;
                     }});
    run.run.startUp();
    EXPECT_FALSE(released);
    EXPECT_NE(run.run.registrations().headStart.load(), nullptr);
    run.run.shutDown();
    EXPECT_EQ(run.run.registrations().headStart.load(), nullptr);
}

TEST_F(RunRows, CalendarEventsReachThePlaylistManager)
{
    // A once-only event of today that lasts all day (25 hours on an autumn DST
    // change, so no second of the day falls outside it), playing a one-song list.
    const std::string song = folder.file("a.wav", "");
    playlistMgr& playlists = run.freshPlaylists();
    playlists.registerPlaylistLocked("cal", folder.write("cal.lst", song + "\n"), false);
    calendarMgr calendar(run.run.calendarSwitch());
    wireCalendarDeactivation(playlists, calendar);
    ASSERT_TRUE(calendar.loadCalendarText(
        "<eventlist><event type=\"playlist\"><playlist loopatend=\"0\" priority=\"5\">cal</playlist>"
        "<calendar starttime=\"00:00:00\" duration=\"25:00:00\" /></event></eventlist>",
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

TEST_F(RunRows, CalendarDJAndRelayEvents)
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

    fakes::installAll(run.kinds(), source_t::S_DISK());
    run.run.start("DJ manager");
    run.run.start("Relay");
    dynamic_cast<fakes::djs&>(*run.parts().djs).knowsAccount = false;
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
    tempFolder folder("run");
    gConfig.clearAll();
    ASSERT_TRUE(gConfig.load(folder.write("c.conf", "screenlog=0\ndjport=8000\ndjport2=8002\n"
                                                    "flashpolicyserverport=843\nadminport=8123\n")));
    logCapture log;
    calls().take();
    {
        componentKinds kinds;
        fakes::installAll(kinds, source_t::S_LIVE());
        serviceRun run(kinds);
        EXPECT_THROW(serviceRun{kinds}, std::logic_error);
        run.startUp();
        EXPECT_EQ(currentSource(run.registrations()), source_t::S_LIVE());
        EXPECT_EQ(controlArray.size(), 1u);
        calls().take();
        setkill(true); // the ReplayGain calculator ends only on the stop flag
    }
    setkill(false);
    EXPECT_EQ(calls().take(),
              (strings{"stop VU streams", "admin delete", "files stop", "files join", "files delete",
                       "flash 843 stop", "flash 843 join", "flash 843 delete", "dj 8000 8002 stop",
                       "dj 8000 8002 join", "dj 8000 8002 delete", "relay stop", "relay join", "relay delete",
                       "capture stop", "capture delete", "rg stop", "rg join", "rg delete", "vu delete",
                       "endpoints clear", "endpoints delete", "stall delete", "djs delete"}));
    EXPECT_EQ(serviceRun::current(), nullptr);
    EXPECT_TRUE(controlArray.empty());
    EXPECT_EQ(adminEventIndex, noAdminEventIndex);
    gConfig.clearAll();
}

TEST(ServiceRunObject, ShutDownTakesBackEveryRegistration)
{
    tempFolder folder("run");
    gConfig.clearAll();
    ASSERT_TRUE(gConfig.load(folder.write("c.conf", "screenlog=0\ndjport=8000\nadminport=8123\n")));
    logCapture log;
    componentKinds kinds;
    fakes::installAll(kinds, source_t::S_LIVE());
    serviceRun run(kinds);
    run.startUp();
    const sourceRegistrations& r = run.registrations();
    EXPECT_NE(r.dj.load(), nullptr);
    EXPECT_NE(r.relay.load(), nullptr);
    EXPECT_NE(r.timedContent.load(), nullptr);
    EXPECT_NE(r.headStart.load(), nullptr);
    EXPECT_EQ(currentSource(r), source_t::S_LIVE());
    setkill(true);
    run.shutDown();
    setkill(false);
    EXPECT_EQ(currentSource(r), source_t::S_DISK());
    EXPECT_TRUE(waitForReplayGainHeadStart(r, 0));
    EXPECT_EQ(r.dj.load(), nullptr);
    EXPECT_EQ(r.relay.load(), nullptr);
    EXPECT_EQ(r.timedContent.load(), nullptr);
    EXPECT_EQ(r.headStart.load(), nullptr);
    const runParts& p = run.handed();
    for (const void* part : {static_cast<const void*>(p.djs), static_cast<const void*>(p.relay),
                             static_cast<const void*>(p.capture), static_cast<const void*>(p.endpoints),
                             static_cast<const void*>(p.vu), static_cast<const void*>(p.converter),
                             static_cast<const void*>(p.admin)})
        EXPECT_EQ(part, nullptr);
    calls().take();
    gConfig.clearAll();
}

} // namespace
