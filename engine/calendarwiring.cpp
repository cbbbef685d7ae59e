/*
 * Passes each calendar switch on to the component that carries it out, reading the pointer from
 * the run's parts at every call, so a component that comes or goes during the run is noticed.
 * Switching on without a component is refused or warned about, while switching off is then
 * silently nothing to do. In the other direction, a hook lets playlists report their calendar ids
 * back to the calendar.
 */
#include "engine/calendarwiring.h"

#include "core/log.h"
#include "engine/componentapi.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

bool calendarWiring::activatePlaylist(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority,
                                      bool shuffle, long duration, time_t now)
{
    playlistMgr* playlists = m_run.playlists;
    if (!playlists) return false;
    return playlists->activatePlaylistLocked(calendarID, name, loopAtEnd, priority, shuffle, duration,
                                             static_cast<long>(now));
}

void calendarWiring::deactivatePlaylist(int calendarID)
{
    if (playlistMgr* playlists = m_run.playlists) playlists->deactivatePlaylist(calendarID);
}

bool calendarWiring::enableDJ(const uniString::utf8& name, bool archive)
{
    djManager* djs = m_run.djs;
    if (!djs) {
        // Still answers true, because false is the manager's answer for an account that does not
        // exist.
        logWarning("[MAIN] Calendar DJ event for `" + name + "' not switched on: there is no DJ manager");
        return true;
    }
    return djs->enableDJ(name, archive);
}

void calendarWiring::disableDJ(const uniString::utf8& name)
{
    if (djManager* djs = m_run.djs) djs->disableDJ(name);
}

void calendarWiring::enableRelay(const std::string& url, int priority)
{
    relaySource* relay = m_run.relay;
    if (!relay) {
        // Relay URLs may carry credentials: the URL stays out of the log.
        logWarning("[MAIN] Calendar relay event not switched on: there is no relay source");
        return;
    }
    // A blank URL makes this throw, and the exception passes through to the caller.
    relay->enableRelay(url, priority);
}

void calendarWiring::disableRelay(const std::string& url, int priority)
{
    if (relaySource* relay = m_run.relay) relay->disableRelay(url, priority);
}

void wireCalendarDeactivation(playlistMgr& playlists, calendarMgr& calendar)
{
    playlists.setCalendarDeactivation([&calendar](int calendarID) { calendar.deactivateByID(calendarID); });
}
