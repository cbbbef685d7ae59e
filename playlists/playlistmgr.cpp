/*
 * Keeps the registry of playlist names and paths, puts playlists into the play queue and caches
 * the entries of the main playlist file. An activation looks up the path by name, loads the
 * entries through loadPlaylistFile, builds the queued form and inserts it; tryActivation turns an
 * exception on that way into an error record and false. Registration and activation exist in two
 * forms: the plain ones run under the caller's m_lock, while the ones ending in Locked take it
 * only around the registry and the queue, so that a slow disk does not hold up other threads. The
 * cache has its own lock and a generation counter, which lets a reload overtake a load in
 * progress.
 */
#include "playlists/playlistmgr.h"

#include "config/config.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/stringutil.h"
#include "audio/decoders/factory.h"
#include "playlists/playlistfile.h"

#include <exception>

std::atomic<int> reloadPlaylistFlag{0};
playlistMgr* gPlaylistMgr = nullptr;

namespace {

const char* const logTag = "[PLAYLISTMGR] ";

// An empty folder stays empty: with a slash added, an unset folder would become the root
// directory.
uniString::utf8 withSlash(const uniString::utf8& folder)
{
    return (folder.empty() || folder.back() == '/') ? folder : folder + "/";
}

} // namespace

playlistMgr::playlistMgr() = default;

playlistMgr::~playlistMgr() = default;

void playlistMgr::setCalendarDeactivation(calendarDeactivation_t deactivation)
{
    stackLock l(m_lock);
    m_calendarDeactivation = std::move(deactivation);
}

void playlistMgr::setRemoteAppLimits(const remoteAppLimits& limits)
{
    stackLock l(m_lock);
    m_remoteAppLimits = limits;
}

// Returns a copy, so the caller can walk it without the lock.
playlistMgr::registry_t playlistMgr::getMap() const
{
    stackLock l(m_lock);
    return m_registry;
}

void playlistMgr::installMainPlaylist(const uniString::utf8& file, const uniString::utf8& priorityDirectory,
                                      const uniString::utf8& archiveDirectory)
{
    stackLock l(m_lock);
    m_priorityPlaylistDirectory = priorityDirectory;
    m_priorityPlaylistArchiveDirectory = archiveDirectory;
    {
        // The file name has to be set before the registration below, because loadPlaylistFile
        // compares paths with it to decide about caching. With ReplayGain on, the registration
        // then fills the cache and the activation takes its entries from there. This lock ends
        // with the block, since the load takes it again.
        stackLock c(m_cacheLock);
        m_mainPlaylistFile = file;
        m_mainPlaylistCacheValid = false;
        ++m_mainPlaylistCacheGeneration;
    }
    if (isPlayableSuffix(fileUtil::getSuffix(file))) {
        logError(logTag + std::string("Playlist file's extension matches supported source media files - "
                                      "aborting playlist loading"));
        return;
    }
    m_priorityPlaylistDirectory = withSlash(priorityDirectory);
    m_priorityPlaylistArchiveDirectory = withSlash(archiveDirectory);
    // The symbolic name is the bare file name: "/lists/day.lst" gives "day".
    m_mainPlaylistName = fileUtil::stripSuffix(fileUtil::stripPath(file));
    registerPlaylist(m_mainPlaylistName, file, gConfig.calculateReplayGain());
    // The duration 0 gives the main playlist no stop time, so the 0 passed for now does not
    // matter.
    activatePlaylist(queuedPlaylist::mainPlaylistID, m_mainPlaylistName, true, 0, gConfig.shuffle() != 0, 0, 0);
}

void playlistMgr::loadRegistry(const registry_t& playlists)
{
    stackLock l(m_lock);
    // insert leaves an existing name alone, unlike the assignment in storeRegistration, which
    // replaces its path.
    for (const auto& entry : playlists) m_registry.insert(entry);
}

void playlistMgr::registerPlaylist(const uniString::utf8& name, const uniString::utf8& path, bool calculateReplayGain)
{
    logRegistration(name, path, calculateReplayGain);
    entries_t entries;
    // The entries are needed only for the ReplayGain queue. Without the flag the file is not
    // opened, so an unreadable path shows up at the first activation.
    if (calculateReplayGain) loadPlaylistFile(path, entries);
    storeRegistration(name, path, calculateReplayGain, std::move(entries));
}

void playlistMgr::registerPlaylistLocked(const uniString::utf8& name, const uniString::utf8& path,
                                         bool calculateReplayGain)
{
    logRegistration(name, path, calculateReplayGain);
    entries_t entries;
    if (calculateReplayGain) loadPlaylistFile(path, entries);
    // Taken after the read, so a long load does not block the lock and a failed one leaves without
    // having touched the registry.
    stackLock l(m_lock);
    storeRegistration(name, path, calculateReplayGain, std::move(entries));
}

void playlistMgr::logRegistration(const uniString::utf8& name, const uniString::utf8& path,
                                  bool calculateReplayGain) const
{
    if (gConfig.playlistDebug())
        logDebug(logTag + uniString::utf8("Registering playlist ") + name + ":" + path + " : " +
                 stringUtil::tos(calculateReplayGain));
}

// Caller holds m_lock.
void playlistMgr::storeRegistration(const uniString::utf8& name, const uniString::utf8& path,
                                    bool calculateReplayGain, entries_t entries)
{
    if (calculateReplayGain) m_replayGainQueue.insert(std::make_unique<replayGainList>(name, 1, entries));
    m_registry[name] = path;
    if (gConfig.playlistDebug()) logDebug(logTag + registryDebugInfo());
}

bool playlistMgr::activatePlaylist(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority,
                                   bool shuffle, long duration, long now)
{
    // activation_t refers to the name and does not copy it, so it must not be kept beyond this
    // call.
    const activation_t a{calendarID, name, loopAtEnd, priority, shuffle, duration, now};
    const bool activated = tryActivation(a, [&] {
        entries_t entries;
        // The look-up and the load come before the insert: if either throws, the queue stays as it
        // was and the playlists in it play on.
        loadPlaylistFile(registeredPath(name), entries);
        (void)m_playlistQueue.insert(makeQueued(a, std::move(entries))); // a replaced one goes under the lock
    });
    if (gConfig.playlistDebug()) logDebug(logTag + uniString::utf8("Playlist queue: ") + m_playlistQueue.debugInfo());
    return activated;
}

// The file is read, the play order made and a replaced playlist freed while
// m_lock is free: the look-up and the queueing take it.
bool playlistMgr::activatePlaylistLocked(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority,
                                         bool shuffle, long duration, long now)
{
    const activation_t a{calendarID, name, loopAtEnd, priority, shuffle, duration, now};
    // Declared outside the lambda so that the replaced playlist outlives the lock taken inside it;
    // freeing a long list under m_lock would stall the other threads.
    std::unique_ptr<queuedPlaylist> replaced;
    const bool activated = tryActivation(a, [&] {
        uniString::utf8 path;
        {
            stackLock l(m_lock);
            // A copy of the path, because the registry may change while the file is being read.
            path = registeredPath(name);
        }
        entries_t entries;
        loadPlaylistFile(path, entries);
        auto queued = makeQueued(a, std::move(entries));
        stackLock l(m_lock);
        replaced = m_playlistQueue.insert(std::move(queued));
    });
    // Freed before the debug record below takes m_lock again.
    replaced.reset();
    if (gConfig.playlistDebug()) {
        stackLock l(m_lock);
        logDebug(logTag + uniString::utf8("Playlist queue: ") + m_playlistQueue.debugInfo());
    }
    return activated;
}

bool playlistMgr::tryActivation(const activation_t& a, const std::function<void()>& activate) const
{
    if (gConfig.playlistDebug())
        logDebug(logTag + uniString::utf8("Activating playlist=") + a.name + " id=" + stringUtil::tos(a.calendarID) +
                 " loop=" + stringUtil::tos(a.loopAtEnd) + " prior=" + stringUtil::tos(a.priority) +
                 " shuffle=" + stringUtil::tos(a.shuffle) + " dur=" + stringUtil::tos(a.duration) +
                 " curt=" + stringUtil::tos(a.now));
    // Callers learn of a failure from the return value alone, so exceptions of other types are
    // caught as well.
    try {
        activate();
        return true;
    } catch (const std::exception& e) {
        logError(logTag + uniString::utf8("Could not activate playlist `") + a.name + "' because " + e.what());
    } catch (...) {
        logError(logTag + uniString::utf8("Could not activate playlist `") + a.name +
                 "' because of an unknown exception");
    }
    return false;
}

// Caller holds m_lock.
uniString::utf8 playlistMgr::registeredPath(const uniString::utf8& name) const
{
    const auto it = m_registry.find(name);
    // The text is worded to follow "because" in the error record of tryActivation.
    if (it == m_registry.end())
        throw std::runtime_error("not registered (make sure to use the symbolic name for the playlist "
                                 "(playlistfilename_XX for the playlist)");
    return it->second;
}

std::unique_ptr<queuedPlaylist> playlistMgr::makeQueued(const activation_t& a, entries_t entries)
{
    // With now at 1000 and a duration of 600 the stop time is 1600; a duration of 0 passes on 0
    // whatever now is.
    const time_t stopTime = a.duration != 0 ? static_cast<time_t>(a.now + a.duration) : 0;
    return std::make_unique<queuedPlaylist>(a.name, a.priority, a.loopAtEnd, a.shuffle, a.calendarID, stopTime,
                                            std::move(entries));
}

void playlistMgr::deactivatePlaylist(int calendarID)
{
    stackLock l(m_lock);
    m_playlistQueue.removeByCalendarID(calendarID);
    if (gConfig.playlistDebug()) logDebug(logTag + stringUtil::eol() + m_playlistQueue.debugInfo());
}

uniString::utf8 playlistMgr::currentPlaylistName() const { return m_playlistQueue.currentPlaylistName(); }

// Takes no lock itself, since storeRegistration calls it with m_lock held.
uniString::utf8 playlistMgr::registryDebugInfo() const
{
    uniString::utf8 text("Playlist registry: ");
    for (const auto& [name, path] : m_registry) text += "name:" + name + " path:" + path + stringUtil::eol();
    return stringUtil::stripItem(text, &stringUtil::myspace<unsigned char>, false, true);
}

std::vector<std::pair<uniString::utf8, int>> playlistMgr::queuedPlaylists() const
{
    stackLock l(m_lock);
    std::vector<std::pair<uniString::utf8, int>> result;
    // Names and ids are copied out, so the result stays valid when a playlist leaves the queue.
    for (const auto& q : m_playlistQueue.playlists()) result.emplace_back(q->name(), q->calendarID());
    return result;
}

void playlistMgr::loadPlaylistFile(const uniString::utf8& path, entries_t& out)
{
    logInfo(logTag + uniString::utf8("Playlist load from file ") + path);
    if (gConfig.playlistDebug()) logDebug(logTag + uniString::utf8("Root path is ") + fileUtil::onlyPath(path));
    bool mainFile;
    uint64_t generation;
    {
        stackLock l(m_cacheLock);
        mainFile = path == m_mainPlaylistFile;
        if (mainFile && m_mainPlaylistCacheValid) {
            logInfo(logTag + std::string("Loading playlist from cache"));
            // This replaces the content of out, whereas readPlaylistFile appends to it; the two
            // agree as long as out comes in empty, as it does from the registrations and
            // activations above.
            out = m_mainPlaylistCache;
            return;
        }
        // Noted before the read and compared after it. If it was 4 and a reload has made it 5
        // meanwhile, the caller still gets these entries but they are not cached, so the next load
        // reads the file again. A change of the main file raises the counter too, so entries of
        // the old path are not stored for the new one.
        generation = m_mainPlaylistCacheGeneration;
    }
    diskStep(path);
    // A read error passes through to the caller before the cache is touched.
    readPlaylistFile(path, out);
    if (mainFile) {
        stackLock l(m_cacheLock);
        // A reload asked for while the file was read wants a read of its own.
        if (generation == m_mainPlaylistCacheGeneration) {
            logInfo(logTag + uniString::utf8("Caching playlist ") + path);
            m_mainPlaylistCacheValid = true;
            m_mainPlaylistCache = out;
        }
    }
    logInfo(logTag + std::string("Load complete"));
}

// Clearing the flag makes the next load go to the disk; raising the counter keeps a load that is
// already reading from marking its older entries as valid.
void playlistMgr::invalidateMainPlaylistCache()
{
    stackLock c(m_cacheLock);
    m_mainPlaylistCacheValid = false;
    ++m_mainPlaylistCacheGeneration;
}

void playlistMgr::setDiskStepHook(diskStepHook_t hook) { m_diskStepHook = std::move(hook); }

void playlistMgr::diskStep(const uniString::utf8& path) const
{
    // The hook is optional, and calling an empty std::function would throw.
    if (m_diskStepHook) m_diskStepHook(path);
}
