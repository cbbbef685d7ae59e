#pragma once
// The active playlists: queuedPlaylist is one of them with its own play order,
// playlistPriorityQueue the queue of them, highest priority in front. Neither
// has a lock: the playlist manager calls everything here with its m_lock held.

#include "core/unistring.h"
#include "playlists/remoteapp.h"
#include "playlists/songinfo.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class queuedPlaylist {
public:
    static constexpr int mainPlaylistID = -1;
    static constexpr int priorityPlaylistID = -2;

    // Keeps the entries and fills the play order once (refill).
    queuedPlaylist(const uniString::utf8& name, int priority, bool loopAtEnd, bool shuffle, int calendarID,
                   time_t stopTime, std::deque<songInfo> entries);

    const uniString::utf8& name() const { return m_name; }
    int priority() const { return m_priority; }
    bool loopAtEnd() const { return m_loopAtEnd; }
    int calendarID() const { return m_calendarID; }
    time_t stopTime() const { return m_stopTime; }
    // Unique in the process: tells this queued playlist from a later one of the same name.
    uint64_t serial() const { return m_serial; }
    bool lessEqualPriority(int p) const { return m_priority <= p; }
    bool hasCalendarID(int id) const { return m_calendarID == id; }
    size_t entryCount() const { return m_entries.size(); }

    // Appends a copy of the entries, shuffled with rand() when m_shuffle is set.
    void refill();
    songInfo peekNext() const;
    uniString::utf8 debugInfo() const;

    enum class take_t { SONG, EMPTY, COMMAND };
    // Pops the next entry into set.nextSong() (refilling first when the play
    // order holds limit entries or fewer and the playlist loops). COMMAND: the
    // entry is a remote-application line; `command` gets what to run.
    take_t takeNext(nextSongSet& set, int limit, uniString::utf8& command);
    // Look-ahead from the play order (refilled once when short) and the coming-soon song.
    void completeSet(nextSongSet& set, int limit);

    // A playlist whose remote-application entries printed nothing is reported
    // once per spell: true the first time since it last gave a song.
    bool firstSilentSpell() { return !std::exchange(m_silentReported, true); }
    void gaveSong() { m_silentReported = false; }

private:
    uniString::utf8 m_name;
    int m_priority;
    bool m_loopAtEnd;
    bool m_shuffle;
    int m_calendarID;
    time_t m_stopTime;
    uint64_t m_serial;
    std::deque<songInfo> m_entries;
    std::deque<songInfo> m_playOrder;
    bool m_silentReported = false;
};

// One song request of the decode thread, carried across the spells in which
// the manager's lock is released to run a remote application.
struct playlistSelection {
    playlistSelection(int lookAhead, time_t clock) : limit(lookAhead), now(clock) {}

    const int limit;
    const time_t now;
    nextSongSet set;
    std::vector<uniString::utf8> finishedPriorityNames; // to unregister
    std::vector<int> finishedIDs;                       // to hand to the calendar (-1 and -2 too)

    // The remote-application entry waiting to be run, and what it gave.
    std::optional<uint64_t> commandPlaylist;
    uniString::utf8 command;
    remoteAppResult result;

    // Remote-application entries that printed nothing, per playlist, in this request.
    std::map<uint64_t, size_t> silentEntries;
    // Playlists that gave no song in this request but stay queued.
    std::set<uint64_t> passedOver;
};

class playlistPriorityQueue {
public:
    using list_t = std::list<std::unique_ptr<queuedPlaylist>>;

    // Behind every playlist of higher priority, in front of those of equal or
    // lower priority. A main playlist (id -1) replaces the queued main playlist
    // in its place (no record), and never any other playlist. Returns the one
    // it replaced, for the caller to free once it has let go of its lock.
    [[nodiscard]] std::unique_ptr<queuedPlaylist> insert(std::unique_ptr<queuedPlaylist> q);
    // Info record "[PLAYLISTMGR] Deactivating playlist=<name> id=<id>", then erases.
    list_t::iterator remove(list_t::iterator pos);
    // The first with that id, from the front; an info record when there is none.
    void removeByCalendarID(int id);
    // Id of the first playlist that can still give a song; 0 when none can.
    int currentCalendarID() const;
    uniString::utf8 currentPlaylistName() const;
    bool empty() const { return m_list.empty(); }
    size_t size() const { return m_list.size(); }
    const list_t& playlists() const { return m_list; }
    uniString::utf8 debugInfo() const;

    // One step of a song request. true: sel.set is the answer (empty when no
    // playlist has a song). false: sel.command must be run (without any lock)
    // and its result stored in sel.result before the next call.
    bool select(playlistSelection& sel);

private:
    list_t::iterator find(uint64_t serial);
    list_t::iterator finish(list_t::iterator pos, playlistSelection& sel);
    // true when the command's result gave the answer.
    bool applyCommandResult(playlistSelection& sel);

    list_t m_list;
};
