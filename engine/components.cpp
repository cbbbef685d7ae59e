/*
 * Runs the components of one service run: factories make them, the run object owns them, and free
 * functions start and stop them through one process-wide pointer to that run. A start stores the
 * new object in its owner before calling start() or init(), so that a failure leaves something the
 * matching stop can find. Where a component is also registered as a raw pointer, the stop
 * withdraws that pointer before it deletes the object. The DJ manager must exist before the DJ
 * listeners, and the stall manager before the endpoints, which receive a pointer to it. The
 * endpoints exist before the ReplayGain calculator, so they get a stand-by object that forwards to
 * the calculator later.
 */
#include "engine/components.h"

#include "audio/gain.h"
#include "audio/link.h"
#include "core/log.h"
#include "playlists/playlistmgr.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

serviceComponentFactories gServiceComponents;
std::vector<Win32SyncObject*> controlArray;
int adminEventIndex = noAdminEventIndex;

namespace {

// The head start the senders are handed. They are made before the ReplayGain
// calculator, so it holds them until the calculator starts (or the run starts
// none), then asks the calculator. Thread-safe.
class runHeadStart : public replayGainHeadStart {
public:
    // The calculator has started (null: there is none); it lasts until retire().
    void settle(replayGainHeadStart* calculator)
    {
        {
            // Flag and pointer change under one lock, so a waiter that sees m_settled also sees
            // the calculator that belongs to it.
            stackLock l(m_lock);
            m_settled = true;
            m_calculator = calculator;
        }
        m_changed.notifyAll();
    }
    // The calculator goes: returns once no wait asks it any more.
    void retire()
    {
        // Only the pointer is cleared and m_settled keeps its value. After a settled start, later
        // waits therefore find no calculator and return true at once, and m_asking can only fall
        // while this method waits for it to reach zero.
        stackLock l(m_lock);
        m_calculator = nullptr;
        while (m_asking > 0) m_idle.wait(m_lock);
    }
    // Works in two stages under one time budget: first wait for settle(), then pass the time that
    // is left to the calculator. Returns false when the deadline or the kill flag comes before
    // settle(), and true at once when there is no calculator.
    bool waitForHeadStart(int ms) override
    {
        // A fixed point on the steady clock keeps repeated wake-ups from stretching the wait, and
        // changes of the system time do not affect it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        replayGainHeadStart* calculator = nullptr;
        {
            stackLock l(m_lock);
            while (!m_settled && !iskilled())
                if (!m_changed.waitUntil(m_lock, deadline)) break;
            // The flag is tested again after the loop, so a settle() that arrives just as the
            // deadline passes still counts.
            if (!m_settled) return false;
            if (!m_calculator) return true;
            calculator = m_calculator;
            // Counted in the same locked section that copied the pointer. Were the lock released
            // in between, retire() could see zero and the calculator could be deleted before it is
            // asked.
            ++m_asking;
        }
        // With ms = 5000 and a settle() after 1200 ms, about 3800 ms are left for the calculator.
        // Rounding up keeps a remainder of 0.4 ms from becoming 0, and a deadline already passed
        // is raised to 0 below. The call runs without m_lock, so other waiters and settle() are
        // not held up by it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const bool ahead = calculator->waitForHeadStart(static_cast<int>(std::max<int64_t>(left.count(), 0)));
        {
            stackLock l(m_lock);
            --m_asking;
        }
        // Wakes retire(), which checks the count again under the lock.
        m_idle.notify_all();
        return ahead;
    }

private:
    OVN_namespace::mutex m_lock;
    killableCondition m_changed;
    std::condition_variable_any m_idle;
    bool m_settled = false; // guarded by m_lock, as are the two below
    replayGainHeadStart* m_calculator = nullptr;
    int m_asking = 0;
};

} // namespace

// The state behind serviceRun. An owner is null while its component does not exist, and the
// serviceRun destructor empties the owners in shut-down order before this struct goes, so the
// order of the members here does not decide the order of deletion.
struct serviceRun::parts {
    explicit parts(const serviceComponentFactories& f) : factories(f) {}

    serviceComponentFactories factories;
    // Raw pointers into the owners below. Each must be cleared before its owner is emptied.
    sourceRegistrations registrations;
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

// Set by the serviceRun constructor and cleared at the end of its destructor. It is atomic because
// serviceRun::current() may be called from other threads.
std::atomic<serviceRun*> gRun{nullptr};

serviceRun::parts* activeRun()
{
    serviceRun* run = gRun.load();
    return run ? &run->state() : nullptr;
}

// For operations that need a run: who names the calling function in the exception text. The stop
// operations use activeRun() instead and return quietly.
serviceRun::parts& requireRun(const char* who)
{
    if (serviceRun::parts* run = activeRun()) return *run;
    throw std::logic_error(std::string(who) + " no service run");
}

// Call this only from inside a catch block. It rethrows the current exception to find its type,
// and a bare throw with no exception in flight ends the process.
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

// The order matters: stop() only asks the threads to end, join() waits until they have, and only
// then may the object they use be deleted. An empty owner is left alone, which makes a repeated
// stop harmless.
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

// Looks at the factory in the run's own copy, not at whether the component exists now. Without a
// run the answer is false.
template <typename F> bool built(F serviceComponentFactories::*factory)
{
    serviceRun::parts* run = activeRun();
    return run && static_cast<bool>(run->factories.*factory);
}

// The first call appends and remembers the place: with three objects already in controlArray the
// index becomes 3. Later calls overwrite entry 3, so the indexes of the other objects do not
// shift. An index outside the array is logged and changes nothing.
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
    // Succeeds only while no run is registered. If it throws, this object's destructor does not
    // run, so the existing run stays registered and keeps its components.
    if (!gRun.compare_exchange_strong(none, this)) throw std::logic_error("serviceRun another run exists");
}

// The service's shut-down order, for whatever a run that stopped early left.
serviceRun::~serviceRun()
{
    // Users go before what they use: the DJ listeners before the DJ manager they hold a reference
    // to, and the endpoints before the stall manager. The calculator is joined before the
    // endpoints are cleared, which the head start object allows by detaching it first.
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
    destroyDJManager();
    // The admin entry may point at idleAdminEvent inside m_parts, so the array is emptied before
    // the parts are destroyed.
    controlArray.clear();
    // Comes last because the stop operations above find the run through this pointer and would do
    // nothing once it is null.
    gRun = nullptr;
}

serviceComponentFactories& serviceRun::factories() { return m_parts->factories; }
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
    // Without a manager the accounts come from the configuration itself.
    djManager* djs = currentDJManager();
    if (!djs) return gConfig.djMap();
    std::map<uniString::utf8, djMapInfo> accounts;
    for (djMapInfo& account : djs->listDJs()) {
        // The key is a separate copy, so it does not depend on the account that is moved into the
        // map beside it.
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
    run.djMgr = run.factories.djMgr();
    run.registrations.dj = run.djMgr.get();
    // Installed after the manager is stored, so the provider finds it from its first call.
    gConfig.setDjMapProvider(&liveDJAccounts);
}

void destroyDJManager() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    // The configuration stops asking for live accounts before the manager that holds them is
    // deleted. Without a manager the provider is left untouched.
    if (run->djMgr) gConfig.setDjMapProvider(nullptr);
    run->registrations.dj = nullptr;
    discard(run->djMgr, "DJ manager");
}

void createStallManager()
{
    serviceRun::parts& run = requireRun("createStallManager");
    if (!run.factories.stallMgr) return;
    run.stall = run.factories.stallMgr();
    // The same object is offered to the decode thread here and handed to the endpoints in
    // initEndpoints(), so it must outlive both uses.
    run.registrations.timedContent = run.stall.get();
}

void destroyStallManager() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->registrations.timedContent = nullptr;
    discard(run->stall, "stall manager");
}

void startRelay()
{
    serviceRun::parts& run = requireRun("startRelay");
    if (!run.factories.relay) return;
    run.relay = run.factories.relay();
    // Registered before start(). If start() throws, the relay stays owned and registered until
    // stopRelay() withdraws it.
    run.registrations.relay = run.relay.get();
    run.relay->start();
}

void stopRelay() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->registrations.relay = nullptr;
    stopJoinDelete(run->relay, "relay");
}

void createCapture()
{
    serviceRun::parts& run = requireRun("createCapture");
    if (run.factories.capture) run.capture = run.factories.capture();
}

void destroyCapture() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run || !run->capture) return;
    // stop() of a capture may throw, unlike that of a worker. The exception is logged here so that
    // the capture is still deleted and shut-down goes on.
    try {
        run->capture->stop();
    } catch (...) {
        logUnexpected("capture");
    }
    discard(run->capture, "capture");
}

void initEndpoints()
{
    serviceRun::parts& run = requireRun("initEndpoints");
    if (!run.factories.endpoints) return;
    endpointParts handed;
    // Read once, at this moment: a stall manager created later would not reach the endpoints. The
    // calculator does not exist yet either, which is why they get the run's own headStart.
    handed.stalls = run.stall.get();
    handed.headStart = &run.headStart;
    handed.link = gDecoderEncoderLink;
    // Stored and registered before init(), so that clearEndpoints() can reach the threads of a
    // half-finished init().
    run.endpoints = run.factories.endpoints(handed);
    run.registrations.source = run.endpoints.get();
    run.endpoints->init();
}

void clearEndpoints() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->registrations.source = nullptr;
    if (!run->endpoints) return;
    // clear() joins the threads of the endpoints, so it has to come before the deletion.
    run->endpoints->clear();
    discard(run->endpoints, "endpoints");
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
    serviceRun::parts& run = requireRun("loadVUImages");
    if (!run.factories.vuPusher) return;
    run.vu = run.factories.vuPusher(gConfig.vuImageDirectory(), gConfig.vuImageSuffix(), gConfig.vuImageMimeType());
}

bool reloadVUImages()
{
    vuPictures* vu = currentVuPictures();
    if (!vu) return false;
    // Keeps the existing object and passes it the current options, whereas loadVUImages() makes a
    // new one.
    vu->reload(gConfig.vuImageDirectory(), gConfig.vuImageSuffix(), gConfig.vuImageMimeType());
    return true;
}

void deleteVUImages() noexcept
{
    if (serviceRun::parts* run = activeRun()) discard(run->vu, "VU pictures");
}

// ---- DJ servers ----

namespace {

djManager& requireDJManager(serviceRun::parts& run)
{
    // The listeners take a reference, so a missing manager has to be caught here. startDJServers()
    // catches the exception, logs it and removes what it had started.
    if (!run.djMgr) throw std::runtime_error("DJ listener without a DJ manager");
    return *run.djMgr;
}

void startPlrnListener(serviceRun::parts& run, int port)
{
    run.plrnListener = run.factories.plrnDJListener(port, requireDJManager(run));
    logInfo("[MAIN] Corvane 2 receiver thread starting");
    run.plrnListener->start();
}

void startCorvaneListener(serviceRun::parts& run, int djport)
{
    // The listener takes the port after the configured one, because the title web server uses the
    // configured port itself: with 8000 set, this one gets 8001.
    run.corvaneListener = run.factories.corvaneDJListener(djport + 1, requireDJManager(run));
    logInfo("[MAIN] Broadcast Receiver thread starting");
    run.corvaneListener->start();
}

void startTitleWebServer(serviceRun::parts& run, int djport)
{
    run.titleServer = run.factories.djTitleWebServer(static_cast<uint16_t>(djport), 16, "", "", 128000);
    // This factory reports failure with null. Turning that into an exception sends it through the
    // same clean-up in startDJServers() as a listener that fails to start.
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
        // A port of 0 turns off what depends on it: djport2 the first listener, djport both the
        // second listener and the title web server.
        if (djport2 != 0 && run.factories.plrnDJListener) startPlrnListener(run, djport2);
        if (djport != 0) {
            if (run.factories.corvaneDJListener) startCorvaneListener(run, djport);
            if (run.factories.djTitleWebServer) startTitleWebServer(run, djport);
        }
    } catch (const std::exception& e) {
        // One failure takes down the whole group. If the title web server cannot be made, both
        // listeners started before it are stopped and joined as well.
        stopDJServers();
        logError(uniString::utf8("[MAIN] ") + e.what());
    }
}

void stopDJServers() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    // The reverse of the start order. Each step accepts an empty owner, so this also cleans up
    // after a start that got only part of the way.
    discard(run->titleServer, "DJ title web server");
    stopJoinDelete(run->corvaneListener, "Corvane 1 DJ listener");
    stopJoinDelete(run->plrnListener, "Pelorin DJ listener");
}

void restartDJServers()
{
    // The old servers are joined and deleted before the new ones start, and the start reads the
    // ports again, so changed settings take effect here.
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
        run.flashServer = run.factories.flashPolicyServer(port);
        logInfo("[MAIN] Flash policy server receiver thread starting");
        run.flashServer->start();
    } catch (const std::exception& e) {
        // The owner is already filled when start() throws, so the failed server is stopped, joined
        // and deleted here.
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
    // If the factory throws, the line below is not reached. On a restart the idle event that
    // deleteAdminServer() put in place then remains in the array.
    if (run.factories.admin) run.admin = run.factories.admin(gConfig.adminPort());
    placeAdminEvent(run.admin ? run.admin->requestQueueEvent() : run.idleAdminEvent);
}

void deleteAdminServer() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    // The wait array must never hold the event of a deleted server.
    if (adminEventIndex >= 0 && adminEventIndex < static_cast<int>(controlArray.size()))
        controlArray[static_cast<size_t>(adminEventIndex)] = &run->idleAdminEvent;
    // The event belongs to the server, so the server may go only after its place in the array
    // points elsewhere.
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
    // Forgets the place but does not remove the entry, which keeps the idle event until the array
    // is cleared.
    adminEventIndex = noAdminEventIndex;
}

// ---- special-file converter ----

void startSpecialFileConverter(const std::list<config::endpointInfo_t>& endpoints)
{
    serviceRun::parts& run = requireRun("startSpecialFileConverter");
    if (!run.factories.specialFiles) return;
    run.converter = run.factories.specialFiles(endpoints);
    run.converter->start();
    // Files are queued after the converter has started. Empty names are skipped here, although
    // convertSpecialFile() itself passes them on.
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
    if (serviceRun::parts* run = activeRun()) stopJoinDelete(run->converter, "special-file converter");
}

// ---- ReplayGain calculator ----

void startReplayGainCalculator()
{
    serviceRun::parts& run = requireRun("startReplayGainCalculator");
    if (!run.factories.replayGain) {
        // Two separate waits have to be released when there is no calculator: that of the playlist
        // manager and, through settle(nullptr), that of the endpoints.
        if (gPlaylistMgr) gPlaylistMgr->clearWait();
        run.headStart.settle(nullptr);
        return;
    }
    run.replayGain = run.factories.replayGain();
    run.registrations.headStart = run.replayGain.get();
    run.replayGain->start();
    // Announced only after start() has returned, so no waiter is sent to a calculator that has not
    // been started.
    run.headStart.settle(run.replayGain.get());
}

void joinReplayGainCalculator() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run) return;
    run->registrations.headStart = nullptr;
    // Must come before the deletion: it blocks until the waits already inside the calculator have
    // returned, and keeps new ones from entering it.
    run->headStart.retire();
    stopJoinDelete(run->replayGain, "ReplayGain calculator");
}

// ---- VU level streams and the admin log element ----

void allowVuStreams()
{
    serviceRun::parts& run = requireRun("allowVuStreams");
    if (run.factories.allowVuStreams) run.factories.allowVuStreams();
}

void stopVuStreams() noexcept
{
    serviceRun::parts* run = activeRun();
    if (!run || !run->factories.stopVuStreams) return;
    // Called during shut-down from a noexcept function, where an escaping exception would end the
    // process.
    try {
        run->factories.stopVuStreams();
    } catch (...) {
        logUnexpected("VU level streams");
    }
}

void installApiLogger()
{
    // Reads the global factories rather than a run's copy, because it must also work when no run
    // exists.
    if (gServiceComponents.installApiLogger) gServiceComponents.installApiLogger();
}

// ---- logging for C-style code ----

int logVPrintf(const char* format, va_list arguments)
{
    char text[1024] = {};
    // A null format counts as empty text, so an empty record is posted. A negative result means a
    // formatting error, and then nothing is posted.
    const int n = format ? std::vsnprintf(text, sizeof text, format, arguments) : 0;
    if (n < 0) return 0;
    // vsnprintf returns the length the full text would have had. For 2000 characters n is 2000 but
    // only 1023 are in the buffer, so the length is capped before it is used as an index. After
    // that, "ready\r\n" shrinks from 7 to 5.
    size_t length = std::min(static_cast<size_t>(n), sizeof text - 1);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    logInfo(uniString::utf8(text, length));
    return static_cast<int>(length);
}

int logPrintf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The list is used up by this call and must not be read again before va_end.
    const int n = logVPrintf(format, arguments);
    va_end(arguments);
    return n;
}
