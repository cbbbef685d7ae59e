// What plays next: the decode thread's song request.

#include "playlists/playlistmgr.h"

#include "config/config.h"
#include "core/log.h"

#include <malloc.h>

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
    invalidateMainPlaylistCache();
    uniString::utf8 name;
    {
        stackLock l(m_lock);
        name = m_mainPlaylistName;
    }
    activatePlaylistLocked(queuedPlaylist::mainPlaylistID, name, true, 0, gConfig.shuffle() != 0, 0, 0);
    // The old list is freed by now, but glibc keeps its pages: they lie below
    // the new list, and the first list sits in the main thread's arena, which
    // the decode thread never reuses. Without this the resident size settles
    // at more than twice that of one list.
    ::malloc_trim(0);
}

// The reload, the priority folder and the remote applications do their disk
// work and run their commands while m_lock is free: the calendar pass and the
// admin operations need it meanwhile.
nextSongSet playlistMgr::getNextSongSet()
{
    playlistSelection sel(lookAheadLimit(), std::time(nullptr));
    if (reloadPlaylistFlag.exchange(0) != 0) reloadMainPlaylist();
    checkPriorityPlaylistDirectory();
    for (;;) {
        remoteAppLimits limits;
        {
            stackLock l(m_lock);
            if (m_playlistQueue.select(sel)) return finishSelection(sel);
            limits = m_remoteAppLimits;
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
