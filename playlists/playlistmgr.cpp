#include "playlists/playlistmgr.h"

#include "config/config.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/stringutil.h"
#include "playlists/playlistfile.h"

#include <exception>

std::atomic<int> reloadPlaylistFlag{0};
playlistMgr* gPlaylistMgr = nullptr;

namespace {

const char* const logTag = "[PLAYLISTMGR] ";

// The manager whose registry the configuration writer reads. The writer calls
// the provider without the configuration's lock; this lock keeps the manager
// alive while it answers (order: this lock, then the manager's m_lock).
OVN_namespace::mutex gProviderLock;
const playlistMgr* gProviderManager = nullptr;

std::map<uniString::utf8, uniString::utf8> liveRegistry()
{
    stackLock l(gProviderLock);
    return gProviderManager ? gProviderManager->getMap() : gConfig.playlistMap();
}

bool isMediaSuffix(const uniString::utf8& suffix)
{
    for (const char* s : {"mp3", "mpeg", "wav", "flac", "ogg", "aac", "aacp"})
        if (suffix == s) return true;
    return false;
}

uniString::utf8 withSlash(const uniString::utf8& folder)
{
    return (folder.empty() || folder.back() == '/') ? folder : folder + "/";
}

} // namespace

playlistMgr::playlistMgr()
{
    {
        stackLock l(gProviderLock);
        gProviderManager = this;
    }
    gConfig.setPlaylistMapProvider(&liveRegistry);
}

playlistMgr::~playlistMgr()
{
    stackLock l(gProviderLock);
    if (gProviderManager != this) return;
    gProviderManager = nullptr;
    gConfig.setPlaylistMapProvider(nullptr);
}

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
        stackLock c(m_cacheLock);
        m_mainPlaylistFile = file;
    }
    if (isMediaSuffix(stringUtil::toLower(fileUtil::getSuffix(file)))) {
        logError(logTag + std::string("Playlist file's extension matches supported source media files - "
                                      "aborting playlist loading"));
        return;
    }
    m_priorityPlaylistDirectory = withSlash(priorityDirectory);
    m_priorityPlaylistArchiveDirectory = withSlash(archiveDirectory);
    m_mainPlaylistName = fileUtil::stripSuffix(fileUtil::stripPath(file));
    registerPlaylist(m_mainPlaylistName, file, gConfig.calculateReplayGain());
    activatePlaylist(queuedPlaylist::mainPlaylistID, m_mainPlaylistName, true, 0, gConfig.shuffle() != 0, 0, 0);
}

void playlistMgr::loadRegistry(const registry_t& playlists)
{
    stackLock l(m_lock);
    for (const auto& entry : playlists) m_registry.insert(entry);
}

void playlistMgr::registerPlaylist(const uniString::utf8& name, const uniString::utf8& path, bool calculateReplayGain)
{
    const bool debug = gConfig.playlistDebug();
    if (debug)
        logDebug(logTag + uniString::utf8("Registering playlist ") + name + ":" + path + " : " +
                 stringUtil::tos(calculateReplayGain));
    if (calculateReplayGain) {
        entries_t entries;
        loadPlaylistFile(path, entries);
        m_replayGainQueue.insert(std::make_unique<replayGainList>(name, 1, entries));
    }
    m_registry[name] = path;
    if (debug) logDebug(logTag + registryDebugInfo());
}

void playlistMgr::registerPlaylistLocked(const uniString::utf8& name, const uniString::utf8& path,
                                         bool calculateReplayGain)
{
    stackLock l(m_lock);
    registerPlaylist(name, path, calculateReplayGain);
}

bool playlistMgr::activatePlaylist(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority,
                                   bool shuffle, long duration, long now)
{
    const bool debug = gConfig.playlistDebug();
    bool activated = false;
    try {
        if (debug)
            logDebug(logTag + uniString::utf8("Activating playlist=") + name + " id=" + stringUtil::tos(calendarID) +
                     " loop=" + stringUtil::tos(loopAtEnd) + " prior=" + stringUtil::tos(priority) +
                     " shuffle=" + stringUtil::tos(shuffle) + " dur=" + stringUtil::tos(duration) +
                     " curt=" + stringUtil::tos(now));
        const auto it = m_registry.find(name);
        if (it == m_registry.end())
            throw std::runtime_error("not registered (make sure to use the symbolic name for the playlist "
                                     "(playlistfilename_XX for the playlist)");
        entries_t entries;
        loadPlaylistFile(it->second, entries);
        const time_t stopTime = duration != 0 ? static_cast<time_t>(now + duration) : 0;
        m_playlistQueue.insert(
            std::make_unique<queuedPlaylist>(name, priority, loopAtEnd, shuffle, calendarID, stopTime, std::move(entries)));
        activated = true;
    } catch (const std::exception& e) {
        logError(logTag + uniString::utf8("Could not activate playlist `") + name + "' because " + e.what());
    } catch (...) {
        logError(logTag + uniString::utf8("Could not activate playlist `") + name +
                 "' because of an unknown exception");
    }
    if (debug) logDebug(logTag + uniString::utf8("Playlist queue: ") + m_playlistQueue.debugInfo());
    return activated;
}

bool playlistMgr::activatePlaylistLocked(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority,
                                         bool shuffle, long duration, long now)
{
    stackLock l(m_lock);
    return activatePlaylist(calendarID, name, loopAtEnd, priority, shuffle, duration, now);
}

void playlistMgr::deactivatePlaylist(int calendarID)
{
    stackLock l(m_lock);
    m_playlistQueue.removeByCalendarID(calendarID);
    if (gConfig.playlistDebug()) logDebug(logTag + stringUtil::eol() + m_playlistQueue.debugInfo());
}

uniString::utf8 playlistMgr::currentPlaylistName() const { return m_playlistQueue.currentPlaylistName(); }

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
    for (const auto& q : m_playlistQueue.playlists()) result.emplace_back(q->name(), q->calendarID());
    return result;
}

void playlistMgr::loadPlaylistFile(const uniString::utf8& path, entries_t& out)
{
    logInfo(logTag + uniString::utf8("Playlist load from file ") + path);
    if (gConfig.playlistDebug()) logDebug(logTag + uniString::utf8("Root path is ") + fileUtil::onlyPath(path));
    stackLock l(m_cacheLock);
    const bool mainFile = path == m_mainPlaylistFile;
    if (mainFile && m_mainPlaylistCacheValid) {
        logInfo(logTag + std::string("Loading playlist from cache"));
        out = m_mainPlaylistCache;
        return;
    }
    readPlaylistFile(path, out);
    if (mainFile) {
        logInfo(logTag + uniString::utf8("Caching playlist ") + path);
        m_mainPlaylistCacheValid = true;
        m_mainPlaylistCache = out;
    }
    logInfo(logTag + std::string("Load complete"));
}
