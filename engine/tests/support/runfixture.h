#pragma once
// One run for a test: the run object with the rows it is given, and on
// request the run's own parts, made as the service makes them, in the parts
// the run hands its components. Its end takes them back, deletes them and then
// ends the run, so nothing of one test reaches the next. A test that
// runs threads over these stops them before the fixture goes.

#include "audio/decoders/decoder.h"
#include "audio/gain.h"
#include "engine/calendarwiring.h"
#include "engine/run.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <memory>
#include <string>

class runFixture {
public:
    explicit runFixture(const componentKinds& kinds = componentKinds{}) : run(kinds) {}
    ~runFixture()
    {
        run.shutDown(); // what the run made goes before the fixture's parts
        dropPlaylists();
        runParts& parts = run.handed();
        if (m_dsp) parts.gains = nullptr;
        if (m_calendar) parts.calendar = nullptr;
        if (m_rings) parts.djRing = parts.relayRing = parts.captureRing = nullptr;
    }
    runFixture(const runFixture&) = delete;
    runFixture& operator=(const runFixture&) = delete;

    componentKinds& kinds() { return run.kinds(); }
    // What the run hands its components (and the control actions).
    runParts& parts() { return run.handed(); }

    // The calendar (switching through the run), made at the first call.
    calendarMgr& calendar()
    {
        if (!m_calendar) m_calendar = std::make_unique<calendarMgr>(run.calendarSwitch());
        run.handed().calendar = m_calendar.get();
        return *m_calendar;
    }
    // The gain stages, made (with their stages) at the first call.
    dspMgr& gainStages()
    {
        if (!m_dsp) {
            m_dsp = std::make_unique<dspMgr>();
            m_dsp->addGainStages();
        }
        run.handed().gains = m_dsp.get();
        return *m_dsp;
    }
    // A fresh playlist manager in the place of the last one
    // (a manager caches the main playlist's entries it read).
    playlistMgr& freshPlaylists()
    {
        dropPlaylists();
        m_playlists = std::make_unique<playlistMgr>();
        run.handed().playlists = m_playlists.get();
        return *m_playlists;
    }
    // ... with that main playlist installed.
    playlistMgr& freshPlaylists(const std::string& mainPlaylist)
    {
        playlistMgr& p = freshPlaylists();
        p.installMainPlaylist(uniString::utf8(mainPlaylist), "", "");
        return p;
    }
    // No playlist manager again; the manager goes.
    void dropPlaylists()
    {
        if (!m_playlists) return;
        run.handed().playlists = nullptr;
        m_playlists.reset();
    }
    playlistMgr* playlists() { return m_playlists.get(); }
    // The DJ, relay and capture rings, made at the first call.
    void liveRings(unsigned bytes = 1 << 20)
    {
        if (!m_rings) m_rings = std::make_unique<rings>(bytes);
        runParts& parts = run.handed();
        parts.djRing = &m_rings->dj;
        parts.relayRing = &m_rings->relay;
        parts.captureRing = &m_rings->capture;
    }
    inputBuffer_t& djRing() { return m_rings->dj; }
    inputBuffer_t& relayRing() { return m_rings->relay; }
    inputBuffer_t& captureRing() { return m_rings->capture; }

    serviceRun run;

private:
    struct rings {
        explicit rings(unsigned bytes) : dj(bytes), relay(bytes), capture(bytes) {}
        inputBuffer_t dj;
        inputBuffer_t relay;
        inputBuffer_t capture;
    };
    std::unique_ptr<calendarMgr> m_calendar;
    std::unique_ptr<dspMgr> m_dsp;
    std::unique_ptr<playlistMgr> m_playlists;
    std::unique_ptr<rings> m_rings;
};
