#pragma once
// What calendar events switch, wired to a run: playlists to the playlist
// manager, DJ slots to the DJ manager, relay events to the relay source. Main
// thread only (the calendar pass), like calendarSwitch itself.

#include "playlists/calendarswitch.h"

class calendarMgr;
class playlistMgr;
struct runParts;

// Forwards to the run's playlist manager, DJ manager and relay as they are at
// each call. Where the component does not exist the request is logged as a
// warning and the event keeps its state, so calendar.xml keeps it; a playlist
// without a playlist manager is refused.
class calendarWiring : public calendarSwitch {
public:
    // The parts outlive the wiring (the run owns both).
    explicit calendarWiring(const runParts& run) : m_run(run) {}
    bool activatePlaylist(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority, bool shuffle,
                          long duration, time_t now) override;
    void deactivatePlaylist(int calendarID) override;
    bool enableDJ(const uniString::utf8& name, bool archive) override;
    void disableDJ(const uniString::utf8& name) override;
    void enableRelay(const std::string& url, int priority) override;
    void disableRelay(const std::string& url, int priority) override;

private:
    const runParts& m_run;
};

// Playlists that end hand their calendar ids to the calendar for its next
// pass. The calendar must outlive the playlist manager's use of the hook.
void wireCalendarDeactivation(playlistMgr& playlists, calendarMgr& calendar);
