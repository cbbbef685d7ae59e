// Playlist operations of the admin interface and the ReplayGain file queue.

#include "playlists/playlistmgr.h"

#include "config/config.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/runflag.h"
#include "core/stringutil.h"

#include <stdexcept>

void playlistMgr::getStatus(uniString::utf8& playlistName, uniString::utf8& playlistPath,
                            uniString::utf8& currentFile, uniString::utf8& nextFile) const
{
    // Held for the whole method, so that name, path and both songs describe the same moment.
    stackLock l(m_lock);
    playlistName = currentPlaylistName();
    const auto it = m_registry.find(playlistName);
    // A current name missing from the registry gives an empty path, not an error.
    playlistPath = it == m_registry.end() ? uniString::utf8() : it->second;
    currentFile = m_lastSongSet.nextSong().filename();
    nextFile = m_lastSongSet.lookAhead(0).filename();
}

void playlistMgr::listPlaylists(std::vector<std::pair<uniString::utf8, uniString::utf8>>& playlists,
                                uniString::utf8& currentPlaylist, uniString::utf8& mainPlaylist) const
{
    stackLock l(m_lock);
    currentPlaylist = currentPlaylistName();
    // Appends to the caller's vector without clearing it, whereas the two names are overwritten.
    for (const auto& entry : m_registry) playlists.push_back(entry);
    mainPlaylist = m_mainPlaylistName;
}

// Only the path lookup runs under the lock. The path is copied out, so the file is loaded without
// holding up other users of m_lock. Throws for an unknown name.
void playlistMgr::getPlaylistEntries(const uniString::utf8& name, entries_t& entries)
{
    uniString::utf8 path;
    {
        stackLock l(m_lock);
        const auto it = m_registry.find(name);
        if (it == m_registry.end()) throw std::runtime_error(name.hideAsString() + " not found");
        path = it->second;
    }
    loadPlaylistFile(path, entries);
}

// Takes no lock itself: unregisterPlaylist needs m_lock held, so the caller must have it, and the
// file is then unlinked under it. deletePlaylistLocked is the variant for callers without the
// lock.
void playlistMgr::deletePlaylist(const uniString::utf8& name, bool deleteFile)
{
    const uniString::utf8 path = unregisterPlaylist(name, deleteFile);
    if (deleteFile) fileUtil::unlink(path);
}

// The file goes after m_lock is released.
void playlistMgr::deletePlaylistLocked(const uniString::utf8& name, bool deleteFile)
{
    uniString::utf8 path;
    {
        stackLock l(m_lock);
        path = unregisterPlaylist(name, deleteFile);
    }
    if (deleteFile) fileUtil::unlink(path);
}

// Caller holds m_lock. Returns the path the name had.
uniString::utf8 playlistMgr::unregisterPlaylist(const uniString::utf8& name, bool deleteFile)
{
    // Both refusals come before any change, so a throw leaves registry and queue as they were, and
    // the callers never get to the unlink.
    if (name == m_mainPlaylistName) throw std::runtime_error("You cannot delete the main playlist");
    const auto it = m_registry.find(name);
    if (it == m_registry.end()) throw std::runtime_error(name.hideAsString() + " not found");
    const bool debug = gConfig.playlistDebug();
    if (debug)
        logDebug("[PLAYLISTMGR] Deleting playlist " + name + " : " + stringUtil::tos(deleteFile));
    // A copy, because erase destroys the entry that the iterator points to.
    const uniString::utf8 path = it->second;
    m_registry.erase(it);
    m_replayGainQueue.removeByName(name);
    if (debug) logDebug("[PLAYLISTMGR] " + registryDebugInfo());
    return path;
}

songInfo playlistMgr::getNextReplayGainFile()
{
    stackLock l(m_lock);
    songInfo file = m_replayGainQueue.popNextSong();
    // With nothing left to calculate, a waiter must be released at once, or it would wait for a
    // head start that cannot come. An empty result is not counted as handed out.
    if (file.empty()) {
        clearWait();
        return file;
    }
    // The count before this file: with a head start of 3, the first three calls see 0, 1 and 2 and
    // leave the waiters alone, and the fourth sees 3 and releases them.
    const uint64_t handedOut = m_replayGainFilesHandedOut++;
    // The option sign-extended and read as unsigned: a negative head start is never reached.
    const uint64_t runAhead = static_cast<uint64_t>(static_cast<int64_t>(gConfig.replayGainRunAhead()));
    if (handedOut >= runAhead) clearWait();
    return file;
}

std::vector<uniString::utf8> playlistMgr::replayGainQueueFiles() const
{
    stackLock l(m_lock);
    return m_replayGainQueue.fileNames();
}

void playlistMgr::waitForRGToGetAhead()
{
    // The stop flag also wakes this wait, so a shut-down never waits for the calculator.
    Win32SyncObject* ahead[] = {&m_replayGainAhead};
    (void)WaitForMultipleObjects(1, ahead, false, -1);
}

// Bounded form of the wait above: true only when the wait returns 1, so other results, a timeout
// among them, read as "not ahead yet".
bool playlistMgr::waitForRGToGetAhead(int ms)
{
    Win32SyncObject* ahead[] = {&m_replayGainAhead};
    return WaitForMultipleObjects(1, ahead, false, ms) == 1;
}

void playlistMgr::clearWait() { m_replayGainAhead.set(); }
