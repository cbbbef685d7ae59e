#include "engine/run.h"

#include "audio/gain.h"
#include "audio/link.h"
#include "core/log.h"
#include "core/msgqueue.h"
#include "engine/calendarwiring.h"
#include "engine/replaygaincalc.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

serviceComponentFactories gServiceComponents;
std::vector<Win32SyncObject*> controlArray;
int adminEventIndex = noAdminEventIndex;

struct serviceRun::parts {
    explicit parts(const serviceComponentFactories& f) : factories(f)
    {
        handed.options = &gConfig;
        handed.sources = &registrations;
        handed.headStart = &headStart;
    }

    serviceComponentFactories factories;
    sourceRegistrations registrations;
    runParts handed;
    calendarWiring calendarSwitch{handed};
    // The run's own parts (makeRunParts); their global pointers follow them.
    std::unique_ptr<calendarMgr> calendar;
    std::unique_ptr<msgQueue> queue;
    std::unique_ptr<inputBuffer_t> djRing;
    std::unique_ptr<inputBuffer_t> captureRing;
    std::unique_ptr<inputBuffer_t> relayRing;
    std::unique_ptr<decoderEncoderLink> link;
    std::unique_ptr<playlistMgr> playlists;
    std::unique_ptr<dspMgr> gains;
    // Main thread only, like everything that touches them.
    std::unique_ptr<djManager> djMgr;
    std::unique_ptr<stallManager> stall;
    std::unique_ptr<relaySource> relay;
    std::unique_ptr<soundCapture> capture;
    std::unique_ptr<endpointManager> endpoints;
    std::unique_ptr<replayGainCalculator> replayGain;
    std::unique_ptr<serviceWorker> plrnListener;
    std::unique_ptr<serviceWorker> corvaneListener;
    std::unique_ptr<titleWebServer> titleServer;
    std::unique_ptr<serviceWorker> flashServer;
    std::unique_ptr<adminServer> admin;
    std::unique_ptr<specialFileConverter> converter;
    std::unique_ptr<vuPictures> vu;
    // Holds the admin place in controlArray while no admin server exists.
    event idleAdminEvent{false};
    runHeadStart headStart;
};

namespace {

std::atomic<serviceRun*> gRun{nullptr};

serviceRun::parts* activeRun()
{
    serviceRun* run = gRun.load();
    return run ? &run->state() : nullptr;
}

serviceRun::parts& requireRun(const char* who)
{
    if (serviceRun::parts* run = activeRun()) return *run;
    throw std::logic_error(std::string(who) + " no service run");
}

void logUnexpected(const char* where) noexcept
{
    try {
        throw;
    } catch (const std::exception& e) {
        logError(uniString::utf8("[MAIN] ") + where + ": " + e.what());
    } catch (...) {
        logError(uniString::utf8("[MAIN] ") + where + ": Unknown exception");
    }
}

// Shut-down must go on whatever one component does while it goes.
template <typename T> void discard(std::unique_ptr<T>& owner, const char* what) noexcept
{
    try {
        owner.reset();
    } catch (...) {
        (void)owner.release();
        logUnexpected(what);
    }
}

template <typename W> void stopJoinDelete(std::unique_ptr<W>& worker, const char* what) noexcept
{
    if (!worker) return;
    worker->stop();
    worker->join();
    discard(worker, what);
}

// The operation on the run's owner, when a run exists.
template <typename T> T* existing(std::unique_ptr<T> serviceRun::parts::*owner)
{
    serviceRun::parts* run = activeRun();
    return run ? (run->*owner).get() : nullptr;
}

template <typename F> bool built(F serviceComponentFactories::*factory)
{
    serviceRun::parts* run = activeRun();
    return run && static_cast<bool>(run->factories.*factory);
}

void placeAdminEvent(event& e)
{
    if (adminEventIndex == noAdminEventIndex) {
        adminEventIndex = static_cast<int>(controlArray.size());
        controlArray.push_back(&e);
    } else if (adminEventIndex < 0 || adminEventIndex >= static_cast<int>(controlArray.size())) {
        logError("[MAIN] Admin server restart error. Event index is creater than the control array");
    } else {
        controlArray[static_cast<size_t>(adminEventIndex)] = &e;
    }
}

} // namespace

// ---- the run object ----

serviceRun::serviceRun(const serviceComponentFactories& factories) : m_parts(std::make_unique<parts>(factories))
{
    serviceRun* none = nullptr;
    if (!gRun.compare_exchange_strong(none, this)) throw std::logic_error("serviceRun another run exists");
}

// The service's shut-down order, for whatever a run that stopped early left.
serviceRun::~serviceRun()
{
    stopAdminServer();
    stopSpecialFileConverter();
    stopFlashPolicyServer();
    stopDJServers();
    stopRelay();
    destroyCapture();
    joinReplayGainCalculator();
    deleteVUImages();
    clearEndpoints();
    destroyStallManager();
    deleteRunParts();
    destroyDJManager();
    controlArray.clear();
    gRun = nullptr;
}

serviceComponentFactories& serviceRun::factories() { return m_parts->factories; }
runParts& serviceRun::handed() { return m_parts->handed; }
calendarWiring& serviceRun::calendarSwitch() { return m_parts->calendarSwitch; }
sourceRegistrations& serviceRun::registrations() { return m_parts->registrations; }
serviceRun* serviceRun::current() noexcept { return gRun.load(); }

// ---- inspection ----

djManager* currentDJManager() { return existing(&serviceRun::parts::djMgr); }
relaySource* currentRelay() { return existing(&serviceRun::parts::relay); }
soundCapture* currentCapture() { return existing(&serviceRun::parts::capture); }
endpointManager* currentEndpoints() { return existing(&serviceRun::parts::endpoints); }
adminServer* currentAdminServer() { return existing(&serviceRun::parts::admin); }
vuPictures* currentVuPictures() { return existing(&serviceRun::parts::vu); }
specialFileConverter* currentSpecialFileConverter() { return existing(&serviceRun::parts::converter); }
bool plrnDJListenerRunning() { return existing(&serviceRun::parts::plrnListener) != nullptr; }
bool corvaneDJListenerRunning() { return existing(&serviceRun::parts::corvaneListener) != nullptr; }
bool djTitleWebServerRunning() { return existing(&serviceRun::parts::titleServer) != nullptr; }
bool flashPolicyServerRunning() { return existing(&serviceRun::parts::flashServer) != nullptr; }

// ---- singletons of other subsystems ----

namespace {

// Accounts added, changed or deleted over the admin interface live in the DJ
// manager: a configuration write-back takes them from there. Main thread.
std::map<uniString::utf8, djMapInfo> liveDJAccounts()
{
    djManager* djs = currentDJManager();
    if (!djs) return gConfig.djMap();
    std::map<uniString::utf8, djMapInfo> accounts;
    for (djMapInfo& account : djs->listDJs()) {
        const uniString::utf8 login = account.login;
        accounts.emplace(login, std::move(account));
    }
    return accounts;
}

} // namespace

void createDJManager()
{
    serviceRun::parts& run = requireRun("createDJManager");
    if (!run.factories.djMgr) return;
    run.djMgr = run.factories.djMgr(run.handed);
    run.handed.djs = run.djMgr.get();
    run.registrations.dj = run.djMgr.get();
    gConfig.setDjMapProvider(&liveDJAccounts);
}

void destroyDJManager() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    if (run->djMgr) gConfig.setDjMapProvider(nullptr);
    run->registrations.dj = nullptr;
    run->handed.djs = nullptr;
    discard(run->djMgr, "DJ manager");
}

namespace {

constexpr unsigned inputRingBytes = 1048576;

template <typename T, typename G> void publish(std::unique_ptr<T>& owner, std::unique_ptr<T> made, G*& global, T*& handed)
{
    owner = std::move(made);
    global = owner.get();
    handed = owner.get();
}

template <typename T, typename G> void release(std::unique_ptr<T>& owner, G*& global, T*& handed) noexcept
{
    global = nullptr;
    handed = nullptr;
    discard(owner, "run part");
}

} // namespace

void makeRunParts()
{
    serviceRun::parts& run = requireRun("makeRunParts");
    runParts& h = run.handed;
    publish(run.calendar, std::make_unique<calendarMgr>(run.calendarSwitch), gCalendarMgr, h.calendar);
    publish(run.queue, std::make_unique<msgQueue>(), gMsgQueue, h.queue);
    gConfig.setMessageQueue(run.queue.get()); // run-time option changes reach the main loop
    publish(run.djRing, std::make_unique<inputBuffer_t>(inputRingBytes), gDjInputBuffer, h.djRing);
    publish(run.captureRing, std::make_unique<inputBuffer_t>(inputRingBytes), gCaptureInputBuffer, h.captureRing);
    publish(run.relayRing, std::make_unique<inputBuffer_t>(inputRingBytes), gRelayInputBuffer, h.relayRing);
    publish(run.link, std::make_unique<decoderEncoderLink>(), gDecoderEncoderLink, h.link);
    auto playlists = std::make_unique<playlistMgr>();
    wireCalendarDeactivation(*playlists, *run.calendar);
    publish(run.playlists, std::move(playlists), gPlaylistMgr, h.playlists);
    registerPlaylistMapProvider(run.playlists.get());
    publish(run.gains, std::make_unique<dspMgr>(), gDspMgr, h.gains);
}

void deleteRunParts() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    runParts& h = run->handed;
    if (run->playlists) registerPlaylistMapProvider(nullptr);
    release(run->playlists, gPlaylistMgr, h.playlists);
    release(run->djRing, gDjInputBuffer, h.djRing);
    release(run->captureRing, gCaptureInputBuffer, h.captureRing);
    release(run->relayRing, gRelayInputBuffer, h.relayRing);
    gConfig.setMessageQueue(nullptr);
    release(run->queue, gMsgQueue, h.queue);
    release(run->link, gDecoderEncoderLink, h.link);
    release(run->gains, gDspMgr, h.gains);
    release(run->calendar, gCalendarMgr, h.calendar);
}

void createStallManager()
{
    serviceRun::parts& run = requireRun("createStallManager");
    if (!run.factories.stallMgr) return;
    run.stall = run.factories.stallMgr(run.handed);
    run.handed.stalls = run.stall.get();
    run.registrations.timedContent = run.stall.get();
}

void destroyStallManager() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->registrations.timedContent = nullptr;
    run->handed.stalls = nullptr;
    discard(run->stall, "stall manager");
}

void startRelay()
{
    serviceRun::parts& run = requireRun("startRelay");
    if (!run.factories.relay) return;
    run.relay = run.factories.relay(run.handed);
    run.handed.relay = run.relay.get();
    run.registrations.relay = run.relay.get();
    run.relay->start();
}

void stopRelay() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->registrations.relay = nullptr;
    run->handed.relay = nullptr;
    stopJoinDelete(run->relay, "relay");
}

void createCapture()
{
    serviceRun::parts& run = requireRun("createCapture");
    if (!run.factories.capture) return;
    run.capture = run.factories.capture(run.handed);
    run.handed.capture = run.capture.get();
}

void destroyCapture() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run || !run->capture) return;
    try {
        run->capture->stop();
    } catch (...) {
        logUnexpected("capture");
    }
    run->handed.capture = nullptr;
    discard(run->capture, "capture");
}

void initEndpoints()
{
    serviceRun::parts& run = requireRun("initEndpoints");
    if (!run.factories.endpoints) return;
    run.endpoints = run.factories.endpoints(run.handed);
    run.handed.endpoints = run.endpoints.get();
    run.registrations.source = run.endpoints.get();
    run.endpoints->init();
}

void clearEndpoints() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->registrations.source = nullptr;
    run->handed.endpoints = nullptr;
    if (!run->endpoints) return;
    run->endpoints->clear();
    discard(run->endpoints, "endpoints");
}

// ---- gain stages ----

void applyDJReplayGain()
{
    if (serviceRun::parts* run = activeRun(); run && run->handed.gains)
        run->handed.gains->djReplayGain(gConfig.djReplayGain());
}

void applyCaptureReplayGain()
{
    if (serviceRun::parts* run = activeRun(); run && run->handed.gains)
        run->handed.gains->captureReplayGain(gConfig.captureReplayGain());
}

// ---- VU pictures ----

void loadVUImages()
{
    serviceRun::parts& run = requireRun("loadVUImages");
    if (!run.factories.vuPusher) return;
    run.vu = run.factories.vuPusher(run.handed, gConfig.vuImageDirectory(), gConfig.vuImageSuffix(),
                                    gConfig.vuImageMimeType());
    run.handed.vu = run.vu.get();
}

bool reloadVUImages()
{
    vuPictures* vu = currentVuPictures();
    if (!vu) return false;
    vu->reload(gConfig.vuImageDirectory(), gConfig.vuImageSuffix(), gConfig.vuImageMimeType());
    return true;
}

void deleteVUImages() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->handed.vu = nullptr;
    discard(run->vu, "VU pictures");
}

// ---- DJ servers ----

namespace {

void requireDJManager(const serviceRun::parts& run)
{
    if (!run.djMgr) throw std::runtime_error("DJ listener without a DJ manager");
}

void startPlrnListener(serviceRun::parts& run, int port)
{
    requireDJManager(run);
    run.plrnListener = run.factories.plrnDJListener(run.handed, port);
    logInfo("[MAIN] Corvane 2 receiver thread starting");
    run.plrnListener->start();
}

void startCorvaneListener(serviceRun::parts& run, int djport)
{
    requireDJManager(run);
    run.corvaneListener = run.factories.corvaneDJListener(run.handed, djport + 1);
    logInfo("[MAIN] Broadcast Receiver thread starting");
    run.corvaneListener->start();
}

void startTitleWebServer(serviceRun::parts& run, int djport)
{
    run.titleServer = run.factories.djTitleWebServer(run.handed, static_cast<uint16_t>(djport), 16, "", "", 128000);
    if (!run.titleServer) throw std::runtime_error("Unable to create DJ web server for metadata updates!");
    run.titleServer->addTitleUpdateHandler("/admin.cgi", "text/html");
}

} // namespace

bool djServersBuilt()
{
    return built(&serviceComponentFactories::plrnDJListener) || built(&serviceComponentFactories::corvaneDJListener) ||
           built(&serviceComponentFactories::djTitleWebServer);
}

void startDJServers()
{
    serviceRun::parts& run = requireRun("startDJServers");
    const int djport = gConfig.corvaneSourceListenPort();
    const int djport2 = gConfig.plrnSourceListenPort();
    try {
        if (djport2 != 0 && run.factories.plrnDJListener) startPlrnListener(run, djport2);
        if (djport != 0) {
            if (run.factories.corvaneDJListener) startCorvaneListener(run, djport);
            if (run.factories.djTitleWebServer) startTitleWebServer(run, djport);
        }
    } catch (const std::exception& e) {
        stopDJServers();
        logError(uniString::utf8("[MAIN] ") + e.what());
    }
}

void stopDJServers() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    discard(run->titleServer, "DJ title web server");
    stopJoinDelete(run->corvaneListener, "Corvane 1 DJ listener");
    stopJoinDelete(run->plrnListener, "Pelorin DJ listener");
}

void restartDJServers()
{
    stopDJServers();
    startDJServers();
}

// ---- Flash policy server ----

bool flashPolicyServerBuilt() { return built(&serviceComponentFactories::flashPolicyServer); }

void startFlashPolicyServer()
{
    serviceRun::parts& run = requireRun("startFlashPolicyServer");
    const int port = gConfig.flashPolicyServerPort();
    if (port == 0 || !run.factories.flashPolicyServer) return;
    try {
        run.flashServer = run.factories.flashPolicyServer(run.handed, port);
        logInfo("[MAIN] Flash policy server receiver thread starting");
        run.flashServer->start();
    } catch (const std::exception& e) {
        stopFlashPolicyServer();
        logError(uniString::utf8("[MAIN] ") + e.what());
    }
}

void stopFlashPolicyServer() noexcept
{
    if (serviceRun::parts* run = activeRun()) stopJoinDelete(run->flashServer, "Flash policy server");
}

void restartFlashPolicyServer()
{
    stopFlashPolicyServer();
    startFlashPolicyServer();
}

// ---- admin server ----

bool adminServerBuilt() { return built(&serviceComponentFactories::admin); }

void startAdminServer()
{
    serviceRun::parts& run = requireRun("startAdminServer");
    if (run.factories.admin) run.admin = run.factories.admin(run.handed, gConfig.adminPort());
    run.handed.admin = run.admin.get();
    placeAdminEvent(run.admin ? run.admin->requestQueueEvent() : run.idleAdminEvent);
}

void deleteAdminServer() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    // The wait array must never hold the event of a deleted server.
    if (adminEventIndex >= 0 && adminEventIndex < static_cast<int>(controlArray.size()))
        controlArray[static_cast<size_t>(adminEventIndex)] = &run->idleAdminEvent;
    run->handed.admin = nullptr;
    discard(run->admin, "admin server");
}

void restartAdminServer()
{
    deleteAdminServer();
    startAdminServer();
}

void stopAdminServer() noexcept
{
    deleteAdminServer();
    adminEventIndex = noAdminEventIndex;
}

// ---- special-file converter ----

void startSpecialFileConverter(const std::list<config::endpointInfo_t>& endpoints)
{
    serviceRun::parts& run = requireRun("startSpecialFileConverter");
    if (!run.factories.specialFiles) return;
    run.converter = run.factories.specialFiles(run.handed, endpoints);
    run.handed.converter = run.converter.get();
    run.converter->start();
    const uniString::utf8 backupFile = gConfig.serverBackupFile();
    if (!backupFile.empty()) convertSpecialFile(backupFile, specialFileConverter::backup);
    const uniString::utf8 introFile = gConfig.serverIntroFile();
    if (!introFile.empty()) convertSpecialFile(introFile, specialFileConverter::intro);
}

void convertSpecialFile(const uniString::utf8& file, specialFileConverter::serverFile_t kind)
{
    if (specialFileConverter* converter = currentSpecialFileConverter()) converter->convert(file, kind);
}

void stopSpecialFileConverter() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->handed.converter = nullptr;
    stopJoinDelete(run->converter, "special-file converter");
}

// ---- ReplayGain calculator ----

void startReplayGainCalculator()
{
    serviceRun::parts& run = requireRun("startReplayGainCalculator");
    if (!run.factories.replayGain) {
        if (run.handed.playlists) run.handed.playlists->clearWait();
        run.headStart.settle(nullptr);
        return;
    }
    run.replayGain = run.factories.replayGain(run.handed);
    run.registrations.headStart = run.replayGain.get();
    run.replayGain->start();
    run.headStart.settle(run.replayGain.get());
}

void joinReplayGainCalculator() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->registrations.headStart = nullptr;
    run->headStart.retire();
    stopJoinDelete(run->replayGain, "ReplayGain calculator");
}

// ---- VU level streams and the admin log element ----

void allowVuStreams()
{
    serviceRun::parts& run = requireRun("allowVuStreams");
    if (run.factories.allowVuStreams) run.factories.allowVuStreams(run.handed);
}

void stopVuStreams() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run || !run->factories.stopVuStreams) return;
    try {
        run->factories.stopVuStreams();
    } catch (...) {
        logUnexpected("VU level streams");
    }
}

void installApiLogger()
{
    if (gServiceComponents.installApiLogger) gServiceComponents.installApiLogger();
}
