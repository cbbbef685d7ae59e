#include "engine/components.h"

#include "core/log.h"
#include "engine/audio/gain.h"
#include "playlists/playlistmgr.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

serviceComponentFactories gServiceComponents;
std::vector<Win32SyncObject*> controlArray;
int adminEventIndex = noAdminEventIndex;

namespace {

// Main thread only, like everything that touches them.
std::unique_ptr<djManager> djMgrOwner;
std::unique_ptr<stallManager> stallOwner;
std::unique_ptr<relaySource> relayOwner;
std::unique_ptr<soundCapture> captureOwner;
std::unique_ptr<endpointManager> endpointsOwner;
std::unique_ptr<replayGainCalculator> replayGainOwner;
std::unique_ptr<serviceWorker> plrnListener;
std::unique_ptr<serviceWorker> corvaneListener;
std::unique_ptr<titleWebServer> titleServer;
std::unique_ptr<serviceWorker> flashServer;
std::unique_ptr<adminServer> adminOwner;
std::unique_ptr<specialFileConverter> converterOwner;
std::unique_ptr<vuPictures> vuOwner;

// Holds the admin place in controlArray while no admin server exists.
event idleAdminEvent(false);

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

// ---- inspection ----

djManager* currentDJManager() { return djMgrOwner.get(); }
relaySource* currentRelay() { return relayOwner.get(); }
soundCapture* currentCapture() { return captureOwner.get(); }
endpointManager* currentEndpoints() { return endpointsOwner.get(); }
adminServer* currentAdminServer() { return adminOwner.get(); }
vuPictures* currentVuPictures() { return vuOwner.get(); }
specialFileConverter* currentSpecialFileConverter() { return converterOwner.get(); }
bool plrnDJListenerRunning() { return plrnListener != nullptr; }
bool corvaneDJListenerRunning() { return corvaneListener != nullptr; }
bool djTitleWebServerRunning() { return titleServer != nullptr; }
bool flashPolicyServerRunning() { return flashServer != nullptr; }

// ---- singletons of other subsystems ----

void createDJManager()
{
    if (!gServiceComponents.djMgr) return;
    djMgrOwner = gServiceComponents.djMgr();
    setDjSourceProvider(djMgrOwner.get());
}

void destroyDJManager() noexcept
{
    setDjSourceProvider(nullptr);
    discard(djMgrOwner, "DJ manager");
}

void createStallManager()
{
    if (!gServiceComponents.stallMgr) return;
    stallOwner = gServiceComponents.stallMgr();
    setTimedContentSink(stallOwner.get());
}

void destroyStallManager() noexcept
{
    setTimedContentSink(nullptr);
    discard(stallOwner, "stall manager");
}

void startRelay()
{
    if (!gServiceComponents.relay) return;
    relayOwner = gServiceComponents.relay();
    setRelaySourceProvider(relayOwner.get());
    relayOwner->start();
}

void stopRelay() noexcept
{
    setRelaySourceProvider(nullptr);
    stopJoinDelete(relayOwner, "relay");
}

void createCapture()
{
    if (gServiceComponents.capture) captureOwner = gServiceComponents.capture();
}

void destroyCapture() noexcept
{
    if (!captureOwner) return;
    try {
        captureOwner->stop();
    } catch (...) {
        logUnexpected("capture");
    }
    discard(captureOwner, "capture");
}

void initEndpoints()
{
    if (!gServiceComponents.endpoints) return;
    endpointsOwner = gServiceComponents.endpoints();
    setCurrentSourceProvider(endpointsOwner.get());
    endpointsOwner->init();
}

void clearEndpoints() noexcept
{
    setCurrentSourceProvider(nullptr);
    if (!endpointsOwner) return;
    endpointsOwner->clear();
    discard(endpointsOwner, "endpoints");
}

// ---- gain stages ----

void applyDJReplayGain()
{
    if (gDspMgr) gDspMgr->djReplayGain(gConfig.djReplayGain());
}

void applyCaptureReplayGain()
{
    if (gDspMgr) gDspMgr->captureReplayGain(gConfig.captureReplayGain());
}

// ---- VU pictures ----

void loadVUImages()
{
    if (!gServiceComponents.vuPusher) return;
    vuOwner = gServiceComponents.vuPusher(gConfig.vuImageDirectory(), gConfig.vuImageSuffix(),
                                          gConfig.vuImageMimeType());
}

bool reloadVUImages()
{
    if (!vuOwner) return false;
    vuOwner->reload(gConfig.vuImageDirectory(), gConfig.vuImageSuffix(), gConfig.vuImageMimeType());
    return true;
}

void deleteVUImages() noexcept { discard(vuOwner, "VU pictures"); }

// ---- DJ servers ----

namespace {

void startPlrnListener(int port)
{
    plrnListener = gServiceComponents.plrnDJListener(port);
    logInfo("[MAIN] Corvane 2 receiver thread starting");
    plrnListener->start();
}

void startCorvaneListener(int djport)
{
    corvaneListener = gServiceComponents.corvaneDJListener(djport + 1);
    logInfo("[MAIN] Broadcast Receiver thread starting");
    corvaneListener->start();
}

void startTitleWebServer(int djport)
{
    titleServer = gServiceComponents.djTitleWebServer(static_cast<uint16_t>(djport), 16, "", "", 128000);
    if (!titleServer) throw std::runtime_error("Unable to create DJ web server for metadata updates!");
    titleServer->addTitleUpdateHandler("/admin.cgi", "text/html");
}

} // namespace

bool djServersBuilt()
{
    return gServiceComponents.plrnDJListener || gServiceComponents.corvaneDJListener ||
           gServiceComponents.djTitleWebServer;
}

void startDJServers()
{
    const int djport = gConfig.corvaneSourceListenPort();
    const int djport2 = gConfig.plrnSourceListenPort();
    try {
        if (djport2 != 0 && gServiceComponents.plrnDJListener) startPlrnListener(djport2);
        if (djport != 0) {
            if (gServiceComponents.corvaneDJListener) startCorvaneListener(djport);
            if (gServiceComponents.djTitleWebServer) startTitleWebServer(djport);
        }
    } catch (const std::exception& e) {
        stopDJServers();
        logError(uniString::utf8("[MAIN] ") + e.what());
    }
}

void stopDJServers() noexcept
{
    discard(titleServer, "DJ title web server");
    stopJoinDelete(corvaneListener, "Corvane 1 DJ listener");
    stopJoinDelete(plrnListener, "Pelorin DJ listener");
}

void restartDJServers()
{
    stopDJServers();
    startDJServers();
}

// ---- Flash policy server ----

bool flashPolicyServerBuilt() { return static_cast<bool>(gServiceComponents.flashPolicyServer); }

void startFlashPolicyServer()
{
    const int port = gConfig.flashPolicyServerPort();
    if (port == 0 || !gServiceComponents.flashPolicyServer) return;
    try {
        flashServer = gServiceComponents.flashPolicyServer(port);
        logInfo("[MAIN] Flash policy server receiver thread starting");
        flashServer->start();
    } catch (const std::exception& e) {
        stopFlashPolicyServer();
        logError(uniString::utf8("[MAIN] ") + e.what());
    }
}

void stopFlashPolicyServer() noexcept { stopJoinDelete(flashServer, "Flash policy server"); }

void restartFlashPolicyServer()
{
    stopFlashPolicyServer();
    startFlashPolicyServer();
}

// ---- admin server ----

bool adminServerBuilt() { return static_cast<bool>(gServiceComponents.admin); }

void startAdminServer()
{
    if (gServiceComponents.admin) adminOwner = gServiceComponents.admin(gConfig.adminPort());
    placeAdminEvent(adminOwner ? adminOwner->requestQueueEvent() : idleAdminEvent);
}

void deleteAdminServer() noexcept
{
    // The wait array must never hold the event of a deleted server.
    if (adminEventIndex >= 0 && adminEventIndex < static_cast<int>(controlArray.size()))
        controlArray[static_cast<size_t>(adminEventIndex)] = &idleAdminEvent;
    discard(adminOwner, "admin server");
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
    if (!gServiceComponents.specialFiles) return;
    converterOwner = gServiceComponents.specialFiles(endpoints);
    converterOwner->start();
    const uniString::utf8 backupFile = gConfig.serverBackupFile();
    if (!backupFile.empty()) convertSpecialFile(backupFile, specialFileConverter::backup);
    const uniString::utf8 introFile = gConfig.serverIntroFile();
    if (!introFile.empty()) convertSpecialFile(introFile, specialFileConverter::intro);
}

void convertSpecialFile(const uniString::utf8& file, specialFileConverter::serverFile_t kind)
{
    if (converterOwner) converterOwner->convert(file, kind);
}

void stopSpecialFileConverter() noexcept { stopJoinDelete(converterOwner, "special-file converter"); }

// ---- ReplayGain calculator ----

void startReplayGainCalculator()
{
    if (!gServiceComponents.replayGain) {
        if (gPlaylistMgr) gPlaylistMgr->clearWait();
        return;
    }
    replayGainOwner = gServiceComponents.replayGain();
    setReplayGainHeadStart(replayGainOwner.get());
    replayGainOwner->start();
}

bool replayGainCalculatorRunning() { return replayGainOwner != nullptr; }

void joinReplayGainCalculator() noexcept
{
    setReplayGainHeadStart(nullptr);
    stopJoinDelete(replayGainOwner, "ReplayGain calculator");
}

// ---- VU level streams and the admin log element ----

void allowVuStreams()
{
    if (gServiceComponents.allowVuStreams) gServiceComponents.allowVuStreams();
}

void stopVuStreams() noexcept
{
    if (!gServiceComponents.stopVuStreams) return;
    try {
        gServiceComponents.stopVuStreams();
    } catch (...) {
        logUnexpected("VU level streams");
    }
}

void installApiLogger()
{
    if (gServiceComponents.installApiLogger) gServiceComponents.installApiLogger();
}

// ---- logging for C-style code ----

int logVPrintf(const char* format, va_list arguments)
{
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format ? format : "", arguments);
    if (n < 0) return 0;
    size_t length = std::min(static_cast<size_t>(n), sizeof text - 1);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    logInfo(uniString::utf8(text, length));
    return static_cast<int>(length);
}

int logPrintf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int n = logVPrintf(format, arguments);
    va_end(arguments);
    return n;
}
