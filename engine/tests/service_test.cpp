// cvmixd_service::go in this process: whole runs with a configuration loaded
// through the real loader, the real singletons and decode thread, and
// recording stand-ins for the components of other subsystems. A helper thread
// drives each run once its start-up has finished (the last start-up step).

#include "engine/service.h"

#include "config/config.h"
#include "core/runflag.h"
#include "core/service.h"
#include "core/shell.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "audio/gain.h"
#include "audio/link.h"
#include "engine/run.h"
#include "engine/control.h"
#include "engine/decodethread.h"
#include "core/msgqueue.h"
#include "engine/tests/support/fakecomponents.h"
#include "audio/tests/support/testcodecs.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using fakes::calls;

void installFakes(source_t source) { fakes::installAll(gServiceComponents, source); }

fakes::admin* liveAdmin() { return fakes::admin::latest.load(); }

// Records posted by the run, collected from any thread.
class logWatch {
public:
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> l(m_lock);
        for (auto& r : m_capture.records()) m_records.push_back(std::move(r));
        return m_records;
    }
    bool has(const std::string& record)
    {
        const auto r = all();
        return std::find(r.begin(), r.end(), record) != r.end();
    }
    bool waitFor(const std::string& record, std::chrono::milliseconds timeout = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!has(record)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_capture.records();
        m_records.clear();
    }
    // The records that begin with the prefix, in order.
    std::vector<std::string> starting(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& r : all())
            if (r.starts_with(prefix)) out.push_back(r);
        return out;
    }

private:
    std::mutex m_lock;
    logCapture m_capture;
    std::vector<std::string> m_records;
};

// Noted into the journal before each call of a component on the main thread:
// the run's own parts that came or went since ("+calendar", "-calendar"), a
// new size of the wait array and the main thread's new log records, so that
// one list holds the order of the whole run. The decode thread's end is
// noted once it is in the log, at whatever call comes next on the main thread.
class runTimeline {
public:
    explicit runTimeline(logWatch& log) : m_log(log), m_main(std::this_thread::get_id()) {}

    std::vector<std::string> changes()
    {
        std::vector<std::string> out;
        if (std::this_thread::get_id() != m_main) return out;
        const std::vector<std::pair<const char*, const void*>> parts{
            {"calendar", gCalendarMgr},          {"message queue", gMsgQueue},
            {"DJ ring", gDjInputBuffer},         {"capture ring", gCaptureInputBuffer},
            {"relay ring", gRelayInputBuffer},   {"link", gDecoderEncoderLink},
            {"playlists", gPlaylistMgr},         {"gain stages", gDspMgr}};
        for (const auto& [name, p] : parts) {
            const bool exists = p != nullptr;
            if (m_exists[name] != exists) out.push_back((exists ? "+" : "-") + std::string(name));
            m_exists[name] = exists;
        }
        if (controlArray.size() != m_waitArray) out.push_back("wait array " + std::to_string(controlArray.size()));
        m_waitArray = controlArray.size();
        const std::vector<std::string> records = m_log.all();
        for (; m_seen < records.size(); ++m_seen) {
            const std::string& r = records[m_seen];
            if (r.find(" [MAIN] ") == 1) out.push_back(r);
            if (r == "I [DECODE] Exiting decoder thread") out.push_back("decode thread ended");
        }
        return out;
    }

private:
    logWatch& m_log;
    std::thread::id m_main;
    std::map<std::string, bool> m_exists;
    size_t m_waitArray = 0;
    size_t m_seen = 0;
};

class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls().take();
        gServiceComponents = {};
        quitEvent.reset();
    }
    void TearDown() override
    {
        calls().observe(nullptr);
        gServiceComponents = {};
        gConfig.clearAll();
        quitEvent.reset();
        setkill(false);
        daemonMode = false;
    }

    std::string writeConf(const std::string& extra)
    {
        return folder.write("t.conf", "logfile=@/t.log\nscreenlog=0\ncalendarfile=@/calendar.xml\n" + extra);
    }

    // Loads the file and runs go as the framework does (quit event cleared);
    // drive runs on a helper thread once start-up has finished, and must end
    // the run. quitFirst: the run stops at its first wait.
    int run(const std::string& conf, const std::function<void()>& drive, bool quitFirst = false)
    {
        gConfig.load(conf);
        quitEvent.reset();
        if (quitFirst) quitEvent.set();
        // The last row of start-up: only the wait array and the live title are left to do.
        gServiceComponents.add({"Test: started", runPhase::open, {}, [this](runParts&) -> std::unique_ptr<runComponent> {
                                    started.set();
                                    return nullptr;
                                }});
        std::thread helper([&] {
            Win32SyncObject* objects[] = {&started, &ended};
            // The stop flag of the previous run ends a wait at once until go()
            // clears it, so a 0 before the deadline only means "wait again".
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int woken = 0;
            while (woken == 0 && std::chrono::steady_clock::now() < until)
                woken = WaitForMultipleObjects(2, objects, false, 10000);
            if (woken == 1) drive();
            // A run that does not end is a failure, not a hung test.
            if (WaitForSingleObject(&ended, 10000) != 1) {
                ADD_FAILURE() << "the run did not end";
                quitEvent.set();
            }
        });
        const auto begin = std::chrono::steady_clock::now();
        const int result = cvmixd_service(service).go(service);
        duration = std::chrono::steady_clock::now() - begin;
        ended.set();
        helper.join();
        ended.reset();
        return result;
    }

    tempFolder folder{"service"};
    logWatch log;
    event started{false};
    event ended{true};
    std::chrono::steady_clock::duration duration{};
    stdServiceUnix<cvmixd_service, config> service{gConfig, "t", "cvmixd"};
};

const std::string stars = "I ***************************************************************";

TEST_F(ServiceRun, StartUpAndShutDownInOrder)
{
    installFakes(source_t::S_LIVE());
    const std::string conf = writeConf("timemultiplier=3\ndjport=9000\ndjport2=9002\nflashpolicyserverport=843\n"
                                       "adminport=8123\ncapture=1\ncapturedevice=dev\ncaptureinput=in\n"
                                       "capturesamplerate=48000\ncapturechannels=1\nserverbackupfile=b.mp3\n"
                                       "serverintrofile=i.mp3\ndjlogin_1=a\ndjlogin_2=b\ndjreplaygain=-3\n");
    bool inspected = false;
    gServiceComponents.add({"Test: inspect", runPhase::open, {}, [&](runParts&) -> std::unique_ptr<runComponent> {
                                // The last row, on the main thread: every part is in place.
                                inspected = true;
                                EXPECT_EQ(adminEventIndex, 5);
                                EXPECT_NE(gDjInputBuffer, nullptr);
                                if (!gDjInputBuffer) return nullptr;
                                EXPECT_EQ(gDjInputBuffer->bufSize(), 1048576u);
                                EXPECT_EQ(gCaptureInputBuffer->bufSize(), 1048576u);
                                EXPECT_EQ(gRelayInputBuffer->bufSize(), 1048576u);
                                EXPECT_NE(gMsgQueue, nullptr);
                                EXPECT_NE(gPlaylistMgr, nullptr);
                                EXPECT_NE(gCalendarMgr, nullptr);
                                EXPECT_EQ(gDspMgr->djGain(), std::make_pair(true, -3.0));
                                EXPECT_EQ(clockMultiplier, 3);
                                return nullptr;
                            }});
    // The run's own parts and its log records in their places between the components.
    runTimeline timeline(log);
    calls().observe([&timeline] { return timeline.changes(); });
    EXPECT_EQ(run(conf, [] { quitEvent.set(); }), 0);
    calls().add("end"); // the timeline's last changes
    calls().observe(nullptr);
    EXPECT_TRUE(inspected);

    const std::vector<std::string> startUp{
        "wait array 5", "I [MAIN] PID: " + std::to_string(::getpid()), "I [MAIN] Loaded config from " + conf,
        "djs create", "+calendar", "+message queue", "+DJ ring", "+capture ring", "+relay ring", "+link",
        "+playlists", "+gain stages", "I [MAIN] TimeMultiplier = 3, TimeShift = 0", "djs map 2", "stall create",
        "endpoints create", "endpoints init", "vu create", "rg create", "rg start", "capture create",
        "capture start dev in 48000 1", "relay create", "relay start", "I [MAIN] Playlist decoder thread starting",
        "dj 9000 9002 create", "dj 9000 9002 start", "flash 843 create", "flash 843 start", "files create 0",
        "files start", "admin create 8123", "wait array 6", "allow VU streams", "wait array 7",
        "endpoints title Live"};
    const std::vector<std::string> shutDown{
        "I [MAIN] Exiting loop", "stop VU streams", "admin delete", "files stop", "files join", "files delete",
        "flash 843 stop", "flash 843 join", "flash 843 delete", "dj 9000 9002 stop", "dj 9000 9002 join",
        "dj 9000 9002 delete", "relay stop", "relay join", "relay delete", "capture stop", "capture delete",
        "rg stop", "rg join", "rg delete", "vu delete", "endpoints clear", "endpoints delete", "stall delete",
        "-calendar", "-message queue", "-DJ ring", "-capture ring", "-relay ring", "-link", "-playlists",
        "-gain stages", "djs delete", "wait array 0", "end"};
    std::vector<std::string> expected = startUp;
    expected.insert(expected.end(), shutDown.begin(), shutDown.end());
    std::vector<std::string> all = calls().take();
    // The decode thread ends once the stop is asked for; it is joined before
    // the relay, capture and ReplayGain calculator it reads from stop.
    const auto exited = std::find(all.begin(), all.end(), "decode thread ended");
    ASSERT_NE(exited, all.end());
    EXPECT_GT(exited - all.begin(), std::find(all.begin(), all.end(), "endpoints title Live") - all.begin());
    EXPECT_LT(exited - all.begin(), std::find(all.begin(), all.end(), "relay stop") - all.begin());
    all.erase(exited);
    EXPECT_EQ(all, expected);

    const std::vector<std::string> banner{stars, "I ** Ravenfold Internet Radio Source Daemon",
                                          "I ** Use \"cvmixd filename.conf\" to specify a config file.", stars,
                                          "I [Ravenfold] HBNX/mac v2.0.0.51 (" + std::string(__DATE__) +
                                              ") starting up..."};
    const auto records = log.all();
    ASSERT_GE(records.size(), banner.size());
    EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + 5), banner);
    const std::vector<std::string> main{"I [MAIN] PID: " + std::to_string(::getpid()),
                                        "I [MAIN] Loaded config from " + conf,
                                        "I [MAIN] TimeMultiplier = 3, TimeShift = 0",
                                        "I [MAIN] Playlist decoder thread starting",
                                        "I [MAIN] Exiting loop"};
    EXPECT_EQ(log.starting("I [MAIN]"), main);
    EXPECT_TRUE(log.has("I [DECODE] Exiting decoder thread"));

    // Nothing of the run is left.
    EXPECT_TRUE(iskilled());
    EXPECT_EQ(WaitForSingleObject(quitEvent, 0), 1);
    EXPECT_TRUE(controlArray.empty());
    EXPECT_EQ(adminEventIndex, noAdminEventIndex);
    EXPECT_EQ(serviceRun::current(), nullptr);
    for (const void* p : {static_cast<const void*>(gMsgQueue), static_cast<const void*>(gDjInputBuffer),
                          static_cast<const void*>(gCaptureInputBuffer), static_cast<const void*>(gRelayInputBuffer),
                          static_cast<const void*>(gDecoderEncoderLink), static_cast<const void*>(gPlaylistMgr),
                          static_cast<const void*>(gDspMgr), static_cast<const void*>(gCalendarMgr)})
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(gConfig.timeMultiplier(), 1); // every option cleared
    // configrewrite is off, and an empty calendar without a file leaves no file.
    EXPECT_EQ(folder.read("t.conf").find("xfade="), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder.path("calendar.xml")));
}

// The names of the parts a row's make was handed.
std::set<std::string> handedParts(const runParts& p)
{
    const std::pair<const char*, const void*> parts[] = {
        {"options", p.options},         {"calendar", p.calendar},   {"queue", p.queue},
        {"djRing", p.djRing},           {"captureRing", p.captureRing}, {"relayRing", p.relayRing},
        {"link", p.link},               {"playlists", p.playlists}, {"gains", p.gains},
        {"sources", p.sources},         {"headStart", p.headStart},
        {"calendarSwitch", p.calendarSwitch}, {"djs", p.djs},       {"relay", p.relay},
        {"capture", p.capture},         {"endpoints", p.endpoints}, {"vu", p.vu},
        {"converter", p.converter},     {"admin", p.admin}};
    std::set<std::string> names;
    for (const auto& [name, part] : parts)
        if (part) names.insert(name);
    return names;
}

TEST_F(ServiceRun, EachComponentIsHandedWhatItUses)
{
    // The fakes sit in the phases of the daemon's rows (daemon/tests checks that).
    installFakes(source_t::S_DISK());
    std::map<std::string, std::set<std::string>> seen;
    for (componentKind& row : gServiceComponents.rows)
        row.make = [&seen, inner = row.make, name = row.name](runParts& parts) {
            seen[name] = handedParts(parts);
            return inner(parts);
        };
    const std::string conf = writeConf("djport=9000\ndjport2=9002\nadminport=8123\nflashpolicyserverport=843\n");
    EXPECT_EQ(run(conf, [] { quitEvent.set(); }, false), 0);

    // What the daemon's own makers read from the parts (register.cpp of each subsystem).
    const std::map<std::string, std::set<std::string>> needs{
        {"DJ manager", {"options", "sources"}},
        {"Endpoints", {"link", "headStart", "sources"}},
        {"VU pictures", {"options", "link"}},
        {"ReplayGain calculator", {"playlists", "options", "sources", "headStart"}},
        {"Capture", {"options", "captureRing", "djs"}},
        {"Relay", {"relayRing", "sources"}},
        {"DJ server", {"options", "djs", "djRing", "endpoints"}},
        {"Flash policy server", {"options"}},
        {"Special files", {"options", "gains", "endpoints"}},
        {"Admin server", {"options", "playlists", "calendar", "djs", "queue", "endpoints", "sources"}},
        {"VU streams", {"link"}},
    };
    for (const auto& [kind, parts] : needs) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(seen.count(kind), 1u) << "not made";
        for (const std::string& part : parts) EXPECT_EQ(seen[kind].count(part), 1u) << part << " missing";
    }
}

TEST_F(ServiceRun, UnbuiltComponentsAreNeitherStartedNorLogged)
{
    const std::string conf = writeConf("djport=9000\ndjport2=9002\nflashpolicyserverport=843\ncapture=1\n");
    EXPECT_EQ(run(conf, [] { quitEvent.set(); }), 0);
    const std::vector<std::string> main{"I [MAIN] PID: " + std::to_string(::getpid()),
                                        "I [MAIN] Loaded config from " + conf,
                                        "I [MAIN] TimeMultiplier = 1, TimeShift = 0",
                                        "I [MAIN] Playlist decoder thread starting", "I [MAIN] Exiting loop"};
    EXPECT_EQ(log.starting("I [MAIN]"), main);
    EXPECT_TRUE(calls().take().empty());
}

TEST_F(ServiceRun, SignalEventsReachTheirActions)
{
    const std::string conf = writeConf("shuffle=1\n");
    const int result = run(conf, [&] {
        const std::vector<std::pair<event*, std::string>> cases{
            {&nextSongEvent, "I [MAIN] SIGWINCH; Next Song"},
            {&rotateLogEvent, "I [MAIN] SIGHUP; Rotating Log File"},
            {&reloadPlaylistEvent, "I [MAIN] SIGUSR1; Reload Playlist"},
            {&toggleShuffleEvent, "I [MAIN] SIGUSR2; Toggle Shuffle off"},
        };
        for (const auto& [e, text] : cases) {
            e->set();
            EXPECT_TRUE(log.waitFor(text)) << text;
        }
        quitEvent.set();
    });
    EXPECT_EQ(result, 0);
    // The rotation is asked of the logger right after its announcement.
    const auto records = log.all();
    const auto at = std::find(records.begin(), records.end(), "I [MAIN] SIGHUP; Rotating Log File");
    ASSERT_NE(at, records.end());
    EXPECT_NE(std::find(at, records.end(), std::string(1, '\1') + " "), records.end());
}

TEST_F(ServiceRun, DJPortOverlapIsRefused)
{
    struct testCase {
        int djport, djport2;
        bool refused;
    };
    const std::vector<testCase> cases{{8000, 8001, true}, {8000, 8000, true}, {8000, 7999, false},
                                      {8000, 8002, false}, {8000, 0, false},   {0, 1, false},
                                      {0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.djport) + " " + std::to_string(c.djport2));
        const std::string conf =
            writeConf("djport=" + std::to_string(c.djport) + "\ndjport2=" + std::to_string(c.djport2) + "\n");
        const int result = run(conf, [] {}, true);
        const bool refused = log.has("E [MAIN] You need to change `djport2' to be at least `djport-1' or "
                                     "`djport+2' e.g. djport2=" + std::to_string(c.djport - 1) + " or djport2=" +
                                     std::to_string(c.djport + 2) +
                                     " as its currently set to overlap `djport' which is not allowed.");
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(result, c.refused ? -2 : 0);
        EXPECT_EQ(log.has("I [MAIN] Exiting loop"), !c.refused);
        log.clear();
    }
}

// A listener whose port another one took would fail to bind after the start.
TEST_F(ServiceRun, ListenersSharingAPortAreRefused)
{
    const struct {
        std::string options;
        std::string error; // empty: the run starts
    } cases[] = {
        {"adminport=8080\ndjport2=8080\n", "Port 8080 of adminport is also the port of djport2"},
        {"adminport=8001\ndjport=8000\n", "Port 8001 of adminport is also the port of djport + 1"},
        {"flashpolicyserverport=8005\ndjport2=8005\n", "Port 8005 of djport2 is also the port of flashpolicyserverport"},
        {"adminport=8080\ndjport=8000\ndjport2=8005\nflashpolicyserverport=843\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const int result = run(writeConf(c.options), [] {}, true);
        if (c.error.empty()) {
            EXPECT_EQ(result, 0);
        } else {
            EXPECT_TRUE(log.has("E [MAIN] " + c.error + ": each listener needs a port of its own"));
            EXPECT_EQ(result, -2);
        }
        EXPECT_EQ(log.has("I [MAIN] Exiting loop"), c.error.empty());
        log.clear();
    }
}

TEST_F(ServiceRun, AdminRequestsAreServedFromTheirPlaceInTheWaitArray)
{
    installFakes(source_t::S_DISK());
    const auto next = std::make_shared<fakes::request>(controlUrlTag("/nextsong"));
    const auto restart = std::make_shared<fakes::request>(controlUrlTag("/restart"));
    const int result = run(writeConf(""), [&] {
        fakes::admin* admin = liveAdmin();
        admin->queue(next);
        admin->queue(restart);
    });
    EXPECT_EQ(result, 45);
    EXPECT_EQ(next->reply(), "<html><body>OK</body></html>");
    EXPECT_EQ(restart->reply(), "<html><body>OK</body></html>");
    EXPECT_TRUE(log.has("I [MAIN] SIGWINCH; Next Song"));
    EXPECT_TRUE(log.has("I [MAIN] Exiting loop"));
    EXPECT_LT(duration, 3s);
}

TEST_F(ServiceRun, QuitRequestStopsWithTheCurrentResult)
{
    installFakes(source_t::S_DISK());
    const auto quit = std::make_shared<fakes::request>(controlUrlTag("/quit"));
    EXPECT_EQ(run(writeConf(""), [&] { liveAdmin()->queue(quit); }), 0);
    EXPECT_EQ(quit->reply(), "<html><body>OK</body></html>");
}

TEST_F(ServiceRun, MessagesWakeTheLoopAtOnce)
{
    std::chrono::steady_clock::duration took{};
    const int result = run(writeConf("djreplaygain=2\n"), [&] {
        const auto begin = std::chrono::steady_clock::now();
        gMsgQueue->post(msg_t::MSG_DJ_REPLAYGAIN());
        EXPECT_TRUE(log.waitFor("I [MAIN] DJ replay gain adjust"));
        took = std::chrono::steady_clock::now() - begin;
        quitEvent.set();
    });
    EXPECT_EQ(result, 0);
    EXPECT_LT(took, 500ms);
}

TEST_F(ServiceRun, WorkerThatStopsTheServiceMakesTheRunFail)
{
    // A worker that gives up sets the stop flag itself, as the MP3 encoder does.
    class quitter : public replayGainCalculator {
    public:
        void start() override
        {
            m_thread = std::thread([] {
                std::this_thread::sleep_for(20ms);
                setkill(true);
            });
        }
        void join() noexcept override { m_thread.join(); }
        bool waitForHeadStart(int) override { return true; }

    private:
        std::thread m_thread;
    };
    gServiceComponents.add({"ReplayGain calculator", runPhase::measurement, {},
                            [](runParts& r) { return replayGainComponent(r, std::make_unique<quitter>()); }});
    EXPECT_EQ(run(writeConf(""), [] {}), -2);
    EXPECT_TRUE(log.has("I [MAIN] Exiting loop"));
    EXPECT_TRUE(log.has("E [MAIN] Stopped because of an error: [MAIN] A worker thread stopped the service"));
}

// One endpoint whose encoder takes the audio, so the decode thread has someone to play for.
class encodingEndpoints : public fakes::endpoints {
public:
    encodingEndpoints() : fakes::endpoints(source_t::S_DISK()) {}
    void init() override
    {
        fakes::endpoints::init();
        m_encoder = std::make_unique<specific_encoder<testEncoder>>(true, 44100, 2);
        m_encoder->linkTo(*gDecoderEncoderLink);
        m_encoder->start();
    }
    void clear() noexcept override
    {
        if (m_encoder && m_encoder->isRunning()) m_encoder->join(); // the stop flag ends it
        m_encoder.reset();
        fakes::endpoints::clear();
    }

private:
    std::unique_ptr<specific_encoder<testEncoder>> m_encoder;
};

// The endpoints row of the fakes, with endpoints of that kind.
template <typename E> componentKind endpointsRow()
{
    return {"Endpoints", runPhase::endpoints, {}, [](runParts& r) -> std::unique_ptr<runComponent> {
                return std::make_unique<fakes::endpointsComponent>(r, std::make_unique<E>());
            }};
}

TEST_F(ServiceRun, DecodeThreadFailureMakesTheRunFail)
{
    // Files that the playlist keeps but that the WAV decoder refuses.
    std::string list;
    for (int i = 0; i < 120; ++i) list += folder.file("song" + std::to_string(i) + ".wav", "x") + "\n";
    folder.write("bad.lst", list);
    const std::string conf = writeConf("playlistfile=@/bad.lst\n");
    gServiceComponents.add(endpointsRow<encodingEndpoints>());
    EXPECT_EQ(run(conf, [] {}), -2);
    EXPECT_TRUE(log.has("E [MAIN] Stopped because of an error: [DECODE] Too many consecutive file errors, bailing out."));
    EXPECT_LT(duration, 5s);
}

// An endpoint thread waits for the ReplayGain head start, as broadcasters do.
class waitingEndpoints : public fakes::endpoints {
public:
    waitingEndpoints() : fakes::endpoints(source_t::S_DISK()) {}
    void init() override
    {
        fakes::endpoints::init();
        m_thread = std::thread([] {
            gPlaylistMgr->waitForRGToGetAhead();
            calls().add("head start passed");
        });
    }
    void clear() noexcept override
    {
        if (m_thread.joinable()) m_thread.join();
        fakes::endpoints::clear();
    }

private:
    std::thread m_thread;
};

TEST_F(ServiceRun, StartUpFailingHalfWayStopsWhatWasStarted)
{
    installFakes(source_t::S_DISK());
    gServiceComponents.add(endpointsRow<waitingEndpoints>());
    gServiceComponents.add({"Admin server", runPhase::admin, {}, [](runParts&) -> std::unique_ptr<runComponent> {
                                throw std::runtime_error("API server startup error. port in use");
                            }});
    EXPECT_EQ(run(writeConf("djport2=9002\n"), [] { ADD_FAILURE() << "start-up finished"; }), -2);
    EXPECT_LT(duration, 3s);
    EXPECT_TRUE(log.has("E API server startup error. port in use"));
    EXPECT_FALSE(log.has("I [MAIN] Exiting loop"));
    EXPECT_TRUE(log.has("I [DECODE] Exiting decoder thread"));
    auto all = calls().take();
    // The waiter was released by the shut-down (the calculator never gave a head start).
    const auto passed = std::find(all.begin(), all.end(), "head start passed");
    ASSERT_NE(passed, all.end());
    all.erase(passed);
    const std::vector<std::string> tail{"files stop", "files join", "files delete", "dj 0 9002 stop",
                                        "dj 0 9002 join", "dj 0 9002 delete", "relay stop", "relay join",
                                        "relay delete", "capture stop", "capture delete", "rg stop", "rg join",
                                        "rg delete", "vu delete", "endpoints clear",
                                        "endpoints delete", "stall delete", "djs delete"};
    ASSERT_GE(all.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<long>(tail.size()), all.end()), tail);
    EXPECT_EQ(std::count(all.begin(), all.end(), "admin delete"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "allow VU streams"), 0); // never reached
    EXPECT_EQ(gPlaylistMgr, nullptr);
    EXPECT_TRUE(controlArray.empty());
    EXPECT_EQ(adminEventIndex, noAdminEventIndex);
}

void makeTone(const std::string& path)
{
    const std::string command = "sox -n -r 44100 -c 2 -b 16 " + path + " synth 0.2 sine 440 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "sox is needed: " << command;
}

TEST_F(ServiceRun, CalendarPassSwitchesPlaylistsAndIsWrittenBack)
{
    const std::string mainSong = folder.path("a.wav"), calendarSong = folder.path("b.wav");
    makeTone(mainSong);
    makeTone(calendarSong);
    folder.write("main.lst", mainSong + "\n");
    folder.write("cal.lst", calendarSong + "\n");
    // Every day from 00:00 for 25 hours: on at any second of any day.
    folder.write("calendar.xml", "<eventlist><event type=\"playlist\"><playlist loopatend=\"1\" shuffle=\"0\" "
                                 "priority=\"5\">cal</playlist><calendar starttime=\"00:00:00\" "
                                 "duration=\"25:00:00\" repeat=\"127\" /></event></eventlist>");
    const std::string conf =
        writeConf("playlistfile=@/main.lst\nplaylistfilename_1=cal\nplaylistfilepath_1=@/cal.lst\n");
    gServiceComponents.add(endpointsRow<encodingEndpoints>());
    const int result = run(conf, [&] {
        EXPECT_TRUE(log.waitFor("I [DECODE] Next file is " + mainSong));
        gMsgQueue->post(msg_t()); // a wake-up, and with it a calendar pass
        EXPECT_TRUE(log.waitFor("I [DECODE] Next file is " + calendarSong));
        quitEvent.set();
    });
    EXPECT_EQ(result, 0);
    const std::string written = folder.read("calendar.xml");
    EXPECT_TRUE(written.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n")) << written;
    EXPECT_NE(written.find(">cal</playlist>"), std::string::npos) << written;
}

TEST_F(ServiceRun, ConfigurationIsWrittenBackWhenAsked)
{
    std::filesystem::create_directory(folder.path("sub"));
    const std::string conf = folder.write("sub/w.conf", "configrewrite=1\nscreenlog=0\nadminport=8123\n"
                                                        "calendarfile=@/calendar.xml\n");
    EXPECT_EQ(run(conf, [] { quitEvent.set(); }), 0);
    EXPECT_NE(folder.read("sub/w.conf").find("\nadminport=8123\n"), std::string::npos);
    EXPECT_NE(folder.read("sub/w.conf").find("\nxfade="), std::string::npos); // every option

    // A file that can no longer be written is reported, and the run still stops normally.
    log.clear();
    const int result = run(conf, [&] {
        std::filesystem::remove_all(folder.path("sub"));
        quitEvent.set();
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(log.starting("E [MAIN] Could not write the configuration back: ").empty());
}

// The configuration writer lists the playlists of the run's manager while the
// run lasts, and never reaches for it once the run is over.
TEST_F(ServiceRun, TheWriterReadsThePlaylistRegistryOfTheRunWhileItLasts)
{
    const std::string live = folder.write("live.lst", "");
    const std::string conf = writeConf("configrewrite=1\n");
    gServiceComponents.add({"Test: live playlist", runPhase::open, {}, [&live](runParts& r) -> std::unique_ptr<runComponent> {
                                r.playlists->registerPlaylistLocked("live", live, false);
                                return nullptr;
                            }});
    EXPECT_EQ(run(conf, [] { quitEvent.set(); }), 0);
    EXPECT_NE(folder.read("t.conf").find("=live\n"), std::string::npos) << folder.read("t.conf");

    const std::string other = folder.write("other.conf", "screenlog=0\nconfigrewrite=1\n");
    ASSERT_TRUE(gConfig.load(other));
    ASSERT_TRUE(gConfig.rewriteConfigFile());
    EXPECT_EQ(folder.read("other.conf").find("live"), std::string::npos) << folder.read("other.conf");
}

TEST_F(ServiceRun, MissingConfigFileFailsBeforeAnythingStarts)
{
    installFakes(source_t::S_DISK());
    daemonMode = true; // the chooser asks nobody
    EXPECT_EQ(run(folder.path("missing.conf"), [] { ADD_FAILURE() << "started"; }), -2);
    EXPECT_TRUE(log.has("E [MAIN] Passed config file does not exist (check the file path exists)"));
    EXPECT_FALSE(log.has("I [MAIN] Exiting loop"));
    EXPECT_TRUE(calls().take().empty());
}

// The service framework around go: a restart request runs the service again
// in this process with the configuration read afresh.
TEST(ServiceFramework, RestartRunsAgainWithTheConfigurationReread)
{
    tempFolder folder("service");
    calls().take();
    gServiceComponents = {};
    installFakes(source_t::S_DISK());
    event started(false);
    std::atomic<int> passes{0};
    int logElements = 0; // the framework calls it on the main thread
    gServiceComponents.add({"Test: started", runPhase::open, {}, [&](runParts&) -> std::unique_ptr<runComponent> {
                                ++passes;
                                started.set();
                                return nullptr;
                            }});
    gServiceComponents.installLogElements = [&] { ++logElements; };
    const std::string base = "logfile=@/r.log\nscreenlog=0\ncalendarfile=@/calendar.xml\n";
    const std::string conf = folder.write("r.conf", base);
    const auto restart = std::make_shared<fakes::request>(controlUrlTag("/restart"));
    quitEvent.reset();
    std::thread helper([&] {
        if (WaitForSingleObject(&started, 10000) == 1) {
            folder.write("r.conf", base + "timemultiplier=2\n");
            liveAdmin()->queue(restart);
            WaitForSingleObject(&started, 10000);
        }
        quitEvent.set();
    });
    stdServiceUnix<cvmixd_service, config> service(gConfig, "t", "cvmixd");
    const int result = service.run({uniString::utf8(conf)});
    helper.join();
    gServiceComponents = {};
    quitEvent.reset();
    setkill(false);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(logElements, 2);
    EXPECT_EQ(restart->reply(), "<html><body>OK</body></html>");
    // Each new logger moved the file of the run before it aside.
    const std::string first = folder.read("r_1.log"), second = folder.read("r.log");
    EXPECT_NE(first.find("\tI\tmsg:[MAIN] TimeMultiplier = 1, TimeShift = 0\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\tI\tmsg:[MAIN] Exiting loop\n"), std::string::npos) << first;
    EXPECT_NE(second.find("\tI\tmsg:[MAIN] TimeMultiplier = 2, TimeShift = 0\n"), std::string::npos) << second;
}

} // namespace
