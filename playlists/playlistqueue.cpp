/*
 * Keeps the active playlists in a list, inserted by priority, and hands out songs from their play
 * orders. Each playlist holds its entries unchanged and copies them into its play order, again and
 * again if it loops. takeNext pops the front of that order and completeSet then reads ahead
 * without popping; it has to come second, as takeNext clears the set. A playlist that ends leaves
 * through finish, which notes it in the playlistSelection before remove destroys it.
 */
#include "playlists/playlistqueue.h"

#include "core/log.h"
#include "core/stringutil.h"
#include "playlists/playlistfile.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>

namespace {

std::atomic<uint64_t> gNextSerial{1};

const char* const logTag = "[PLAYLISTMGR] ";

} // namespace

queuedPlaylist::queuedPlaylist(const uniString::utf8& name, int priority, bool loopAtEnd, bool shuffle,
                               int calendarID, time_t stopTime, std::deque<songInfo> entries)
    : m_name(name), m_priority(priority), m_loopAtEnd(loopAtEnd), m_shuffle(shuffle), m_calendarID(calendarID),
      m_stopTime(stopTime), m_serial(gNextSerial++), m_entries(std::move(entries))
{
    refill();
}

void queuedPlaylist::refill()
{
    // Works on a copy because the next refill needs m_entries again.
    std::deque<songInfo> copy(m_entries);
    // Entry i swaps with one of 0 to i: with three entries, i=1 picks from 0..1 and i=2 from 0..2.
    if (m_shuffle)
        for (size_t i = 1; i < copy.size(); ++i)
            std::swap(copy[i], copy[static_cast<size_t>(std::rand()) % (i + 1)]);
    // Appending keeps the songs still waiting in front of the new pass.
    std::move(copy.begin(), copy.end(), std::back_inserter(m_playOrder));
}

songInfo queuedPlaylist::peekNext() const { return m_playOrder.empty() ? songInfo() : m_playOrder.front(); }

uniString::utf8 queuedPlaylist::debugInfo() const
{
    try {
        return " name:" + m_name + " priority:" + stringUtil::tos(m_priority) + " loop:" + stringUtil::tos(m_loopAtEnd) +
               " shuffle:" + stringUtil::tos(m_shuffle) + " id:" + stringUtil::tos(m_calendarID) +
               " stop:" + stringUtil::tos(static_cast<long long>(m_stopTime));
    } catch (const std::exception& e) {
        return uniString::utf8("debugInfo error ") + e.what();
    }
}

queuedPlaylist::take_t queuedPlaylist::takeNext(nextSongSet& set, int limit, uniString::utf8& command)
{
    set.clear();
    // Refilling at exactly limit leaves enough for the look-ahead after the pop: with limit 2, two
    // songs left and three entries, the order grows to five and four remain. A looping playlist
    // without entries still ends as EMPTY.
    if (m_playOrder.size() <= static_cast<size_t>(limit) && m_loopAtEnd) refill();
    if (m_playOrder.empty()) return take_t::EMPTY;
    set.nextSong() = std::move(m_playOrder.front());
    m_playOrder.pop_front();
    const uniString::utf8& entry = set.nextSong().filename();
    if (!isRemoteAppEntry(entry)) return take_t::SONG;
    command = uniString::utf8(entry.substr(2)) + " " + stringUtil::tos(limit);
    return take_t::COMMAND;
}

void queuedPlaylist::completeSet(nextSongSet& set, int limit)
{
    const size_t wanted = static_cast<size_t>(limit);
    // One refill may fall short: a looping playlist of one entry with one song left and limit 3
    // gives two look-ahead songs.
    if (m_playOrder.size() < wanted && m_loopAtEnd) refill();
    const size_t n = std::min(wanted, m_playOrder.size());
    for (size_t i = 0; i < n; ++i) set.addNext(m_playOrder[i], limit);
    set.pickComingSoon(limit);
}

std::unique_ptr<queuedPlaylist> playlistPriorityQueue::insert(std::unique_ptr<queuedPlaylist> q)
{
    if (q->calendarID() == queuedPlaylist::mainPlaylistID) {
        // A reload renews the main playlist in its place and leaves calendar playlists alone.
        for (auto& queued : m_list)
            if (queued->hasCalendarID(queuedPlaylist::mainPlaylistID)) return std::exchange(queued, std::move(q));
    }
    // With 101, 50 and 50 queued, a new 50 takes second place, so the newest of equals plays
    // first.
    auto it = m_list.begin();
    while (it != m_list.end() && !(*it)->lessEqualPriority(q->priority())) ++it;
    m_list.insert(it, std::move(q));
    return nullptr;
}

playlistPriorityQueue::list_t::iterator playlistPriorityQueue::remove(list_t::iterator pos)
{
    logInfo(logTag + uniString::utf8("Deactivating playlist=") + (*pos)->name() + " id=" +
            stringUtil::tos((*pos)->calendarID()));
    return m_list.erase(pos);
}

void playlistPriorityQueue::removeByCalendarID(int id)
{
    const auto it = std::find_if(m_list.begin(), m_list.end(), [id](const auto& q) { return q->hasCalendarID(id); });
    if (it == m_list.end()) {
        logInfo(logTag + std::string("Could not deactivate playlist with calendar id ") + stringUtil::tos(id) +
                ". It was not found.");
        return;
    }
    remove(it);
}

int playlistPriorityQueue::currentCalendarID() const
{
    // A looping playlist counts even with an empty play order, since takeNext refills it.
    for (const auto& q : m_list)
        if (q->loopAtEnd() || !q->peekNext().empty()) return q->calendarID();
    return 0;
}

uniString::utf8 playlistPriorityQueue::currentPlaylistName() const
{
    return m_list.empty() ? uniString::utf8() : m_list.front()->name();
}

uniString::utf8 playlistPriorityQueue::debugInfo() const
{
    uniString::utf8 text;
    for (const auto& q : m_list) text += q->debugInfo() + stringUtil::eol();
    return stringUtil::stripWhitespace(text);
}

// Goes by serial because an iterator kept while the lock is released could dangle; end() means the
// playlist has gone.
playlistPriorityQueue::list_t::iterator playlistPriorityQueue::find(uint64_t serial)
{
    return std::find_if(m_list.begin(), m_list.end(), [serial](const auto& q) { return q->serial() == serial; });
}

playlistPriorityQueue::list_t::iterator playlistPriorityQueue::finish(list_t::iterator pos, playlistSelection& sel)
{
    const queuedPlaylist& q = **pos;
    // Both notes are taken first, as remove destroys q.
    if (q.calendarID() == queuedPlaylist::priorityPlaylistID) sel.finishedPriorityNames.push_back(q.name());
    sel.finishedIDs.push_back(q.calendarID());
    return remove(pos);
}
