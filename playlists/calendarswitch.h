#pragma once
// What a calendar event switches on and off: playlists in the playlist manager,
// DJ accounts in the DJ manager and sources of the relay. The service wires an
// implementation to the real components; tests use fakes.
//
// Called on the main thread only, never while the calendar manager's lock is
// held, so an implementation may take the components' own locks (the playlist
// manager's lock comes before the calendar's). An implementation must not add,
// remove or abort calendar events; calendarMgr::deactivateByID is allowed.

#include "core/unistring.h"

#include <ctime>
#include <string>

class calendarSwitch {
public:
    calendarSwitch() = default;
    calendarSwitch(const calendarSwitch&) = delete;
    calendarSwitch& operator=(const calendarSwitch&) = delete;
    virtual ~calendarSwitch() = default;

    // playlistMgr::activatePlaylistLocked: false when the name is not registered
    // or its file cannot be read (the playlist manager logs why). duration 0: no
    // stop time.
    virtual bool activatePlaylist(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority,
                                  bool shuffle, long duration, time_t now) = 0;
    // playlistMgr::deactivatePlaylist.
    virtual void deactivatePlaylist(int calendarID) = 0;

    // djMgr::enableDJ: false when there is no account of that name.
    virtual bool enableDJ(const uniString::utf8& name, bool archive) = 0;
    // djMgr::disableDJ.
    virtual void disableDJ(const uniString::utf8& name) = 0;

    // sourceRelay::enableRelay / disableRelay. enableRelay throws
    // std::runtime_error for a URL that is empty after trimming.
    virtual void enableRelay(const std::string& url, int priority) = 0;
    virtual void disableRelay(const std::string& url, int priority) = 0;
};
