#include "engine/service.h"

#include "config/config.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/runflag.h"
#include "core/service.h"
#include "core/shell.h"
#include "engine/msg/msgqueue.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>

namespace {

std::atomic<bool> restartRequested{false};

void resetRunState()
{
    restartPending = false;
    restartRequested = false;
    setkill(false);
    clockMultiplier = 1;
}

// A chosen configuration that names another log file moves the log there.
void followNewLogFile(stdServiceBase& service, const uniString::utf8& previousLogFile)
{
    const uniString::utf8 logFile = gConfig.logFile();
    if (logFile == previousLogFile) return;
    const uniString::utf8 folder = fileUtil::onlyPath(logFile);
    if (!folder.empty() && !fileUtil::fileExists_glob(folder))
        throw std::runtime_error("[MAIN] Log file path does not exist (check the folder path exists)");
    service.startNormalLogger(versionString(), true);
}

void checkConfiguration(stdServiceBase& service)
{
    const uniString::utf8 name = gConfig.confFile();
    if (name.empty() || !config::fileExists(name)) {
        const uniString::utf8 previousLogFile = gConfig.logFile();
        if (!gConfig.chooseConfigFile())
            throw std::runtime_error(name.empty() ? "[MAIN] No config file passed"
                                                  : "[MAIN] Passed config file does not exist (check the file path exists)");
        followNewLogFile(service, previousLogFile);
    }
    logInfo("[MAIN] Loaded config from " + gConfig.confFile());
}

void rotateLog()
{
    logInfo("[MAIN] SIGHUP; Rotating Log File");
    logRecord(OVN_logger::message::makeRotate());
}

void toggleShuffle()
{
    try {
        const config::optionChanges_t change{{"shuffle", gConfig.shuffle() != 0 ? "0" : "1"}};
        gConfig.setOptions(change.begin(), change.end());
        logInfo(uniString::utf8("[MAIN] SIGUSR2; Toggle Shuffle ") + (gConfig.shuffle() != 0 ? "on" : "off"));
    } catch (const std::exception& e) {
        logError(uniString::utf8("[MAIN] ") + e.what());
    }
}

void writeConfigurationBack()
{
    uniString::utf8 error;
    if (!gConfig.rewriteConfigFile(error)) logError("[MAIN] Could not write the configuration back: " + error);
}

// Index + 1 in the order of the wait array of mainLoop.
void serve(int woken, msgQueue& queue)
{
    switch (woken) {
    case 1: setkill(true); break;
    case 2: logInfo("[MAIN] SIGWINCH; Next Song"); break;
    case 3: rotateLog(); break;
    case 4: logInfo("[MAIN] SIGUSR1; Reload Playlist"); break;
    case 5: toggleShuffle(); break;
    // No component that a message concerns exists yet; taking the message
    // keeps the queue's event from waking the loop again and again.
    case 6: (void)queue.get(); break;
    default: break; // time-out, or a failed wait: wait again
    }
}

int mainLoop(msgQueue& queue)
{
    // The quit event comes first: it wins over everything else that is set.
    Win32SyncObject* objects[] = {quitEvent, nextSongEvent, rotateLogEvent, reloadPlaylistEvent, toggleShuffleEvent,
                                  queue.getEventObj()};
    const int count = static_cast<int>(sizeof objects / sizeof objects[0]);
    while (!iskilled()) serve(WaitForMultipleObjects(count, objects, false, 1000), queue);
    return restartRequested ? 45 : 0;
}

int startAndLoop(stdServiceBase& service, std::unique_ptr<msgQueue>& queue)
{
    cvmixd_service::logDeferredMessages();
    checkConfiguration(service);
    clockMultiplier = static_cast<int64_t>(gConfig.timeMultiplier());
    queue = std::make_unique<msgQueue>();
    gMsgQueue = queue.get();
    const int result = mainLoop(*queue);
    logInfo("[MAIN] Exiting loop");
    if (gConfig.configRewrite()) writeConfigurationBack();
    return result;
}

} // namespace

int cvmixd_service::go(stdServiceBase& service)
{
    resetRunState();
    std::unique_ptr<msgQueue> queue;
    int result = 0;
    try {
        result = startAndLoop(service, queue);
    } catch (const std::exception& e) {
        logError(e.what());
        result = -2;
    } catch (...) {
        logError("[MAIN] Unknown exception caught");
        result = -1;
    }
    setkill(true);
    SetEvent(quitEvent);
    gMsgQueue = nullptr;
    queue.reset();
    gConfig.clearAll();
    return result;
}

void cvmixd_service::addCustomLogElements()
{
    // The admin interface's in-memory log element belongs here; there is no
    // admin interface yet, so the service has no element of its own.
}

void cvmixd_service::logDeferredMessages()
{
    for (const auto& text : gConfig.deferredLogMessages()) logWarning(text);
}

void cvmixd_service::requestRestart()
{
    restartRequested = true;
    SetEvent(quitEvent);
}
