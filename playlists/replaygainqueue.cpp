/*
 * Hands out the songs waiting for the calculator one at a time, highest priority list first,
 * moving on when a list runs dry. Each list works on its own copy of the playlist's entries, so
 * taking songs out here leaves the playlist as it was. The queue owns its lists, and a list leaves
 * it through remove(), which logs the name before the erase frees it.
 */
#include "playlists/replaygainqueue.h"

#include "core/log.h"
#include "core/stringutil.h"

#include <exception>

songInfo replayGainList::popNextSong()
{
    if (m_entries.empty()) return songInfo();
    songInfo s = std::move(m_entries.front());
    m_entries.pop_front();
    return s;
}

void replayGainList::addFileNames(std::vector<uniString::utf8>& names) const
{
    for (const songInfo& s : m_entries) names.push_back(s.filename());
}

uniString::utf8 replayGainList::debugInfo() const
{
    try {
        return " name:" + m_name + " priority:" + stringUtil::tos(m_priority);
    } catch (const std::exception& e) {
        return uniString::utf8("debugInfo error ") + e.what();
    }
}

void replayGainPriorityQueue::insert(std::unique_ptr<replayGainList> l)
{
    // Stops at the first list whose priority is not above the new one, so a newcomer goes ahead of
    // its equals: 5, 3, 1 plus a new 3 gives 5, new 3, old 3, 1.
    auto it = m_list.begin();
    while (it != m_list.end() && !(*it)->lessEqualPriority(l->priority())) ++it;
    m_list.insert(it, std::move(l));
}

songInfo replayGainPriorityQueue::popNextSong()
{
    songInfo result;
    // A drained list is noticed only when a pop returns an empty record, so after its last song it
    // stays queued, and empty() stays false, until the next call.
    while (!m_list.empty() && result.empty()) {
        result = m_list.front()->popNextSong();
        if (result.empty()) remove(m_list.begin());
    }
    return result;
}

replayGainPriorityQueue::list_t::iterator replayGainPriorityQueue::remove(list_t::iterator pos)
{
    logInfo("[PLAYLISTMGR] Deactivating playlist for replay gain " + (*pos)->name());
    return m_list.erase(pos);
}

void replayGainPriorityQueue::removeByName(const uniString::utf8& name)
{
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
        if ((*it)->hasName(name)) {
            // The erase invalidates the iterator, so the loop must end here.
            remove(it);
            return;
        }
    }
    logInfo("[PLAYLISTMGR] Could not deactivate playlist for replay gain with name " + name + ". It was not found.");
}

std::vector<uniString::utf8> replayGainPriorityQueue::fileNames() const
{
    std::vector<uniString::utf8> names;
    for (const auto& l : m_list) l->addFileNames(names);
    return names;
}

uniString::utf8 replayGainPriorityQueue::debugInfo() const
{
    uniString::utf8 text;
    for (const auto& l : m_list) text += l->debugInfo() + stringUtil::eol();
    return text;
}
