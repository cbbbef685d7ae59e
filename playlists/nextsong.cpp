// What plays next: the decode thread's song request.

#include "playlists/playlistmgr.h"

#include "config/config.h"
#include "core/log.h"

#include <ctime>
#include <exception>

namespace {

remoteAppResult runEntry(const uniString::utf8& command, const remoteAppLimits& limits)
{
    remoteAppResult r;
    try {
        r.lines = remoteAppLines(runRemoteApp(command, limits));
    } catch (const std::exception& e) {
        r.failed = true;
        r.error = e.what();
    }
    return r;
}

} // namespace

void playlistMgr::reloadMainPlaylist()
{
    {
        stackLock c(m_cacheLock);
        m_mainPlaylistCacheValid = false;
    }
    activatePlaylist(queuedPlaylist::mainPlaylistID, m_mainPlaylistName, true, 0, gConfig.shuffle() != 0, 0, 0);
}

nextSongSet playlistMgr::getNextSongSet()
{
    playlistSelection sel(lookAheadLimit(), std::time(nullptr));
    remoteAppLimits limits;
    bool first = true;
    for (;;) {
        {
            stackLock l(m_lock);
            if (first) {
                first = false;
                if (reloadPlaylistFlag.exchange(0) != 0) reloadMainPlaylist();
                checkPriorityPlaylistDirectory();
                limits = m_remoteAppLimits;
            }
            if (m_playlistQueue.select(sel)) return finishSelection(sel);
        }
        sel.result = runEntry(sel.command, limits);
    }
}

// Caller holds m_lock.
nextSongSet playlistMgr::finishSelection(playlistSelection& sel)
{
    if (m_calendarDeactivation) {
        for (const int id : sel.finishedIDs) {
            try {
                m_calendarDeactivation(id);
            } catch (const std::exception& e) {
                logError(std::string("[PLAYLISTMGR] ") + e.what());
            }
        }
    }
    for (const auto& name : sel.finishedPriorityNames) {
        try {
            deletePlaylist(name, false);
        } catch (const std::exception& e) {
            logError("[PLAYLISTMGR] Error unregistering priority playlist " + name + " because " + e.what());
        }
    }
    m_lastSongSet = sel.set;
    return sel.set;
}
