/*
 * Takes one run of the daemon from start-up to a result code. go() resets the process-wide flags,
 * builds a runOwners and leads it through startUp, mainLoop and rewriteAtShutDown inside a try
 * block; shutDown, failedResult and gConfig.clearAll follow whether or not something was thrown.
 * Start-up settles the configuration before it makes a component, then fills controlArray in
 * waitSlot order, which serve() relies on to turn a wait's answer into an action. First starts and
 * restarts share the checks in startRefusal, so a restart can be turned down while the present run
 * goes on.
 */
#include "engine/service.h"

#include "config/config.h"
#include "core/fdowner.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/runflag.h"
#include "core/service.h"
#include "core/shell.h"
#include "core/stringutil.h"
#include "audio/gain.h"
#include "audio/link.h"
#include "engine/calendarwiring.h"
#include "engine/run.h"
#include "engine/control.h"
#include "engine/decodethread.h"
#include "core/msgqueue.h"
#include "engine/sources.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <list>
#include <memory>
#include <stdexcept>

namespace {

// Passed up from serve() through mainLoop() to go(). It is positive, so failedResult() can still
// turn it into -2 when a failure was recorded.
constexpr int restartResult = 45;

// Declared ahead of its definition because the initializer of runOwners::components calls it.
componentKinds serviceKinds();

// Everything of one run: the run object with its parts and components, made
// from the registered rows and the service's own.
struct runOwners {
    runOwners()
    {
        // The components member is initialized before this body runs, so parts() is usable here.
        // The lambda keeps this, which stays valid because serviceRun cannot be copied and so
        // neither can runOwners. Options and rows are looked up at each call, not frozen now.
        parts().restartRefusal = [this] { return restartRefusal(*parts().options, components.kinds()); };
    }
    serviceRun components{serviceKinds()};
    runParts& parts() { return components.handed(); }
    serviceFailure& failure() { return *parts().failure; }
};

// These variables outlive a run, and shutDown() leaves the stop flag set. Without this reset a
// second run in the same process would leave mainLoop() before its first wait, and currentSource()
// would answer S_KILL.
void resetRunState()
{
    restartRequiredFlag = false;
    captureRunningFlag = false;
    setkill(false);
    nextTrackFlag = 0;
    reloadPlaylistFlag = 0;
    clockMultiplier = 1;
    timeShift = 0.0;
}

void logBanner()
{
    const char* const stars = "***************************************************************";
    logInfo(stars);
    logInfo("** Ravenfold Internet Radio Source Daemon");
    logInfo("** Use \"cvmixd filename.conf\" to specify a config file.");
    logInfo(stars);
    logInfo("[Ravenfold] HBNX/mac v" + versionString() + " (" + __DATE__ + ") starting up...");
    logInfo("[MAIN] PID: " + stringUtil::tos(static_cast<long>(::getpid())));
}

// A chosen configuration that names another log file moves the log there.
void followNewLogFile(stdServiceBase& service, const uniString::utf8& previousLogFile)
{
    const uniString::utf8 logFile = gConfig.logFile();
    if (logFile == previousLogFile) return;
    const uniString::utf8 folder = fileUtil::onlyPath(logFile);
    // An empty folder means a bare file name, which lands in the working directory, so there is no
    // folder to look for.
    if (!folder.empty() && !fileUtil::fileExists_glob(folder))
        throw std::runtime_error("[MAIN] Log file path does not exist (check the folder path exists)");
    service.startNormalLogger(versionString(), true);
}

void checkConfiguration(stdServiceBase& service)
{
    const uniString::utf8 name = gConfig.confFile();
    if (name.empty() || !config::fileExists(name)) {
        // Read before chooseConfigFile(), which can change the options; afterwards the old name
        // could no longer be compared with the new one.
        const uniString::utf8 previousLogFile = gConfig.logFile();
        if (!gConfig.chooseConfigFile())
            throw std::runtime_error(name.empty() ? "[MAIN] No config file passed"
                                                  : "[MAIN] Passed config file does not exist (check the file path exists)");
        followNewLogFile(service, previousLogFile);
    }
    logInfo("[MAIN] Loaded config from " + gConfig.confFile());
}

// The Corvane 1 DJ listener takes djport + 1 and the title web server djport;
// 0 switches a listener off, so only ports in use can overlap. Two listeners
// on one port would leave the second without its socket.
void checkDJPorts(const config& options)
{
    const int djport2 = options.plrnSourceListenPort();
    const int djport = options.corvaneSourceListenPort();
    // With djport 8000, a djport2 of 8000 or 8001 is refused, while 7999 and 8002 pass. With
    // djport 0 the comparison is skipped, so djport2 may even be 1.
    if (djport2 > 0 && djport > 0 && (djport2 == djport || djport2 == djport + 1))
        throw std::runtime_error(
            "[MAIN] You need to change `djport2' to be at least `djport-1' or `djport+2' e.g. djport2=" +
            stringUtil::tos(djport - 1) + " or djport2=" + stringUtil::tos(djport + 2) +
            " as its currently set to overlap `djport' which is not allowed.");
    const uniString::utf8 shared = config::sharedPortRefusal(options.listenPorts(), {});
    if (!shared.empty())
        throw std::runtime_error(("[MAIN] " + shared + ": each listener needs a port of its own").hideAsString());
}

// A file that is there is opened as the logger opens it; a missing one is
// not made here (the run makes it with its own file mode), only its folder
// is checked.
uniString::utf8 logFileRefusal(const config& options)
{
    const uniString::utf8 path = options.logFileIfEnabled();
    if (path.empty()) return {};
    struct stat st{};
    bool usable = false;
    // lstat looks at a symbolic link itself, so a link whose target is missing still takes this
    // branch, where O_NOFOLLOW is handed to the open, and is not mistaken for a missing file. An
    // lstat error other than ENOENT takes neither branch and is reported through errno below.
    if (::lstat(path.hideAsString().c_str(), &st) == 0) {
        usable = fdOwner(fileUtil::openRegularFileForAppend(path, O_NOFOLLOW, 0660)).isOpen();
    } else if (errno == ENOENT) {
        const uniString::utf8 folder = fileUtil::onlyPath(path);
        // Making a file needs both write and search permission on its folder, hence the two bits.
        // A path without a folder is checked against the working directory.
        usable = ::access(folder.empty() ? "." : folder.hideAsString().c_str(), W_OK | X_OK) == 0;
    }
    if (usable) return {};
    return "[MAIN] The log file " + path + " cannot be opened for appending: " + fileUtil::openErrorText(errno);
}

// Runs inside the Content row's factory, so it needs the parts that the own-parts row has put into
// run. The DJ part is the one treated as optional here: without it the DJ map is skipped. Any
// crossfade length other than 0 switches crossfading on.
void loadContent(runParts& run)
{
    const config& o = *run.options;
    clockMultiplier = static_cast<int64_t>(o.timeMultiplier());
    logInfo("[MAIN] TimeMultiplier = " + stringUtil::tos(clockMultiplier) +
            ", TimeShift = " + stringUtil::tos(timeShift.load()));
    requiredPart(run.calendar, "Content", "the calendar").loadCalendarFile(o.calendarFile());
    dspMgr& gains = requiredPart(run.gains, "Content", "the gain stages");
    gains.addGainStages();
    gains.djReplayGain(o.djReplayGain());
    gains.captureReplayGain(o.captureReplayGain());
    playlistMgr& playlists = requiredPart(run.playlists, "Content", "the playlists");
    playlists.installMainPlaylist(o.playlistFile(), o.priorityPlaylistDirectory(), o.priorityPlaylistArchiveDirectory());
    playlists.loadRegistry(o.playlistMap());
    if (run.djs) run.djs->setDJMap(o.djMap());
    requiredPart(run.link, "Content", "the link").setUseCrossfade(o.crossfadeSeconds() != 0);
}

// What the decode thread works with: this run's parts and registrations.
decodeParts decodeThreadParts(const runParts& run)
{
    // These pointers are filled by the own-parts row. A decode row moved to an earlier phase would
    // therefore end in this logic_error instead of dereferencing null below.
    if (!run.link || !run.gains || !run.playlists || !run.djRing || !run.captureRing || !run.relayRing)
        throw std::logic_error("[MAIN] The decode thread is made before the run's parts");
    return {*run.link, *run.gains, *run.playlists, *run.djRing, *run.captureRing, *run.relayRing,
            *run.sources, *run.failure};
}

// Started after the inputs it reads; the stop flag ends it, and it is joined
// before they stop.
class decodeComponent : public runComponent {
public:
    // The thread is made here but runs only from start(). There is no stop of its own: shutDown()
    // must set the stop flag before the components are joined, or join() would wait on a thread
    // that is still decoding.
    explicit decodeComponent(decodeParts parts) : m_thread(makeDecodeThread(parts)) {}
    void start() override { m_thread->start(); }
    void join() noexcept override { m_thread->join(); }

private:
    std::unique_ptr<Tthread<decode>> m_thread;
};

componentKinds serviceKinds()
{
    // A copy, so the rows added below belong to this run and gServiceComponents stays unchanged
    // for the next one.
    componentKinds kinds = gServiceComponents;
    kinds.add(ownPartsKind());
    kinds.add({"Content", runPhase::content, {}, [](runParts& run) {
                   loadContent(run);
                   // The work is already done by now, in the factory; the plain component merely
                   // gives the row something to start and stop.
                   return std::make_unique<runComponent>();
               }});
    kinds.add({"Decode thread", runPhase::playback, {}, [](runParts& run) -> std::unique_ptr<runComponent> {
                   logInfo("[MAIN] Playlist decoder thread starting");
                   return std::make_unique<decodeComponent>(decodeThreadParts(run));
               }});
    return kinds;
}

// The main loop's places in controlArray, in index order.
enum waitSlot : int {
    // Numbered from 0, so messageSlot is 6 and waitSlots, the count, is 7. A new slot needs a push
    // in startUp() at the same position and a case in serve().
    quitSlot,
    nextSongSlot,
    rotateLogSlot,
    reloadPlaylistSlot,
    toggleShuffleSlot,
    adminSlot, // the admin server's request event; the run keeps its place
    messageSlot,
    waitSlots
};

void startUp(stdServiceBase& service, runOwners& run)
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    cvmixd_service::logDeferredMessages();
    logBanner();
    checkConfiguration(service);
    const uniString::utf8 refusal = startRefusal(*run.parts().options, run.components.kinds());
    // Thrown before any component exists, so a refused configuration opens no listener and starts
    // no thread.
    if (!refusal.empty()) throw std::runtime_error(refusal.hideAsString());
    // These five take slots 0 to 4 in the enum's order. The admin event must come next, at 5, and
    // the queue's event last, because the queue exists only once the components have started.
    for (event* e : {&quitEvent, &nextSongEvent, &rotateLogEvent, &reloadPlaylistEvent, &toggleShuffleEvent})
        controlArray.push_back(*e);
    run.components.startUp();
    run.components.placeAdminEvent();
    controlArray.push_back(requiredPart(run.parts().queue, "Service", "the message queue").getEventObj());
    // An event pushed by a component during start-up would shift the later slots and make serve()
    // run the wrong action, so any mismatch ends the start here.
    if (adminEventIndex != adminSlot || controlArray.size() != static_cast<size_t>(waitSlots))
        throw std::logic_error("[MAIN] The wait array does not match its slots");
    // Capture playing from the start announces itself.
    const sourceRegistrations& sources = *run.parts().sources;
    if (currentSource(sources) == source_t::S_LIVE()) {
        metadataSink::metaEntry entry;
        entry.title = "Live";
        distributeMetadata(sources, entry, source_t::S_LIVE(), false);
    }
}

// woken: what WaitForMultipleObjects answered, the slot + 1; 0 on time-out.
int serve(int woken, serviceRun& components)
{
    const runParts& run = components.handed();
    // An answer of 4 becomes slot 3, reloadPlaylistSlot. A time-out gives -1 and falls to the
    // default, which does nothing.
    switch (woken - 1) {
    case quitSlot: run.failure->requestStop(); break;
    case nextSongSlot: nextSongAction(); break;
    case rotateLogSlot: rotateLogAction(); break;
    case reloadPlaylistSlot: reloadPlaylistAction(); break;
    case toggleShuffleSlot: toggleShuffleAction(); break;
    case adminSlot:
        if (handleWebEvent(run)) {
            run.failure->requestStop();
            return restartResult;
        }
        break;
    case messageSlot: handleMsg(components, run.queue->get()); break;
    default: break;
    }
    return 0;
}

// A stop flag that the main thread did not set comes from a worker that gave up.
void noteWorkerStop(serviceFailure& failure)
{
    if (!failure.stopRequested()) failure.record("[MAIN] A worker thread stopped the service");
}

int mainLoop(serviceRun& components)
{
    const runParts& run = components.handed();
    int result = 0;
    while (!iskilled()) {
        // The 1000 ms limit lets the calendar have its time slice and the stop flag be looked at
        // about once a second, even when no object is signalled.
        const int woken = WaitForMultipleObjects(static_cast<int>(controlArray.size()), controlArray.data(), false, 1000);
        run.calendar->timeSlice();
        // Assigned only for a restart, so a later pass that returns 0 cannot erase the request.
        if (serve(woken, components) == restartResult) result = restartResult;
    }
    noteWorkerStop(*run.failure);
    return result;
}

// Needs the run's parts and the loaded options, so go() calls it before shutDown() and clearAll().
// A start-up or loop that threw skips it and leaves the files as they were. A failed configuration
// write is logged and does not hold up the calendar's.
void rewriteAtShutDown(const runParts& run, bool restarting)
{
    // The next run reads the file again: what was changed only in memory ends here.
    if (restarting && !gConfig.configRewrite())
        logWarning("[MAIN] Restarting with configrewrite off: changes made through the admin interface and not "
                   "written with /writeconfig are gone; the next run reads the configuration file again");
    if (gConfig.configRewrite()) {
        uniString::utf8 error;
        if (!gConfig.rewriteConfigFile(error)) logError("[MAIN] Could not write the configuration back: " + error);
    }
    if (gConfig.calendarRewrite()) writeCalendar(run, false);
}

// Tolerates a start-up that stopped anywhere: only what exists is stopped.
void shutDown(runOwners& run)
{
    // The flag goes first, so a thread woken by quitEvent already finds iskilled() true. The
    // playlists pointer is null when start-up ended before the own parts were made.
    setkill(true);
    SetEvent(quitEvent);
    // Whoever waits for the ReplayGain head start waits no longer.
    if (playlistMgr* playlists = run.parts().playlists) playlists->clearWait();
    run.components.shutDown();
}

// A negative result from an exception is kept. Otherwise a recorded failure wins: 0 or 45 becomes
// -2, so a restart request does not hide a worker's error.
int failedResult(int result, const serviceFailure& failure)
{
    if (result < 0 || !failure.failed()) return result;
    logError("[MAIN] Stopped because of an error: " + failure.reason());
    return -2;
}

} // namespace

// The first refusal found is returned and later checks are not run. checkDJPorts reports by
// throwing, and the catch below turns its message into the same kind of answer. An empty entry
// among the start checks counts as passed.
uniString::utf8 startRefusal(const config& options, const componentKinds& kinds, const config* running)
{
    try {
        const uniString::utf8 file = options.confFile();
        if (file.empty()) return "[MAIN] No config file passed";
        if (!config::fileExists(file))
            return "[MAIN] The config file " + file + " cannot be read: " + fileUtil::openErrorText(errno);
        const uniString::utf8 log = logFileRefusal(options);
        if (!log.empty()) return log;
        checkDJPorts(options);
        for (const componentKinds::startCheck& check : kinds.startChecks) {
            const std::string refusal = check ? check(options, running) : std::string();
            if (!refusal.empty()) return refusal;
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

uniString::utf8 untaggedRefusal(const uniString::utf8& refusal)
{
    const std::string tag = "[MAIN] ";
    // "[MAIN] No config file passed" loses its first 7 characters; a text without the tag, as a
    // component's own check may give, comes back unchanged.
    return refusal.hideAsString().starts_with(tag) ? uniString::utf8(refusal.substr(tag.size())) : refusal;
}

uniString::utf8 restartRefusal(const config& running, const componentKinds& kinds)
{
    // The file is read only after the write-back: that is what the next run gets.
    if (running.configRewrite()) return startRefusal(running, kinds, &running);
    // A separate object takes the file, so the options on the air stay untouched and the checks
    // can compare the two sets.
    config next;
    (void)next.load(running.confFile());
    return startRefusal(next, kinds, &running);
}

int cvmixd_service::go(stdServiceBase& service)
{
    resetRunState();
    // Outside the try block, so that shutDown() and failedResult() can still use it after an
    // exception.
    runOwners run;
    int result = 0;
    try {
        startUp(service, run);
        result = mainLoop(run.components);
        logInfo("[MAIN] Exiting loop");
        rewriteAtShutDown(run.parts(), result == restartResult);
    } catch (const std::exception& e) {
        logError(e.what());
        result = -2;
    } catch (...) {
        logError("[MAIN] Unknown exception caught");
        result = -1;
    }
    shutDown(run);
    // Asked after the shut-down, so a failure that a worker records before it is joined still
    // counts. The options are cleared later still, because components may read them until they
    // have stopped.
    result = failedResult(result, run.failure());
    gConfig.clearAll();
    return result;
}

void cvmixd_service::addCustomLogElements()
{
    if (gServiceComponents.installLogElements) gServiceComponents.installLogElements();
}

void cvmixd_service::logDeferredMessages()
{
    for (const auto& text : gConfig.deferredLogMessages()) logWarning(text);
}

