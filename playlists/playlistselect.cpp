// One song request against the queue of active playlists.

#include "playlists/playlistqueue.h"

#include "core/log.h"

namespace {

const char* const logTag = "[PLAYLISTMGR] ";

// One pass through a playlist's list per request: a playlist whose every
// remote-application entry prints nothing cannot keep the request going.
size_t silentEntryBound(const queuedPlaylist& q) { return q.entryCount() ? q.entryCount() : 1; }

void passOver(queuedPlaylist& q, playlistSelection& sel)
{
    // Later steps of this request skip the playlist, while the next request tries it again.
    sel.passedOver.insert(q.serial());
    if (!q.firstSilentSpell()) return;
    logWarning(logTag + uniString::utf8("Playlist ") + q.name() +
               " gave no song: its remote-application entries printed nothing");
}

} // namespace

bool playlistPriorityQueue::applyCommandResult(playlistSelection& sel)
{
    const auto it = find(*sel.commandPlaylist);
    sel.commandPlaylist.reset();
    if (it == m_list.end()) return false; // dropped while the command ran
    queuedPlaylist& q = **it;
    const remoteAppResult& r = sel.result;
    // takeNext left the command entry in the set as its next song.
    sel.set.clear();
    if (r.failed) {
        logError(logTag + r.error);
        finish(it, sel);
        return false;
    }
    if (r.lines.empty()) {
        ++sel.silentEntries[q.serial()];
        return false;
    }
    sel.set.nextSong() = songInfo(r.lines.front());
    // Extra lines serve as look-ahead only when there are exactly limit of them: with limit 2,
    // three lines fill the set, while two or four give just the first song and the play order
    // supplies the rest.
    if (r.lines.size() - 1 == static_cast<size_t>(sel.limit)) {
        for (size_t i = 1; i < r.lines.size(); ++i) sel.set.addNext(songInfo(r.lines[i]), sel.limit);
        sel.set.pickComingSoon(sel.limit);
    } else {
        q.completeSet(sel.set, sel.limit);
    }
    q.gaveSong();
    return true;
}

bool playlistPriorityQueue::select(playlistSelection& sel)
{
    if (sel.commandPlaylist && applyCommandResult(sel)) return true;
    for (auto it = m_list.begin(); it != m_list.end();) {
        queuedPlaylist& q = **it;
        if (sel.passedOver.count(q.serial())) {
            ++it;
            continue;
        }
        // Zero means no stop time; a playlist whose stop time equals now still plays.
        if (q.stopTime() != 0 && q.stopTime() < sel.now) {
            it = finish(it, sel);
            continue;
        }
        // Without this bound a looping playlist could supply silent commands forever. Three
        // entries allow three silent runs; an empty playlist has bound 1, so it reaches takeNext
        // and is finished instead of passed over.
        if (sel.silentEntries[q.serial()] >= silentEntryBound(q)) {
            passOver(q, sel);
            ++it;
            continue;
        }
        switch (q.takeNext(sel.set, sel.limit, sel.command)) {
        case queuedPlaylist::take_t::SONG:
            q.completeSet(sel.set, sel.limit);
            q.gaveSong();
            return true;
        case queuedPlaylist::take_t::COMMAND:
            sel.commandPlaylist = q.serial();
            return false;
        case queuedPlaylist::take_t::EMPTY:
            it = finish(it, sel);
            break;
        }
    }
    // The set may still hold the command entry of a playlist dropped while its command ran.
    sel.set.clear();
    return true;
}
