#pragma once
// Registered playlists whose files still wait for the ReplayGain calculator.
// No lock: the playlist manager calls everything here with its m_lock held.

#include "core/unistring.h"
#include "playlists/songinfo.h"

#include <deque>
#include <list>
#include <memory>
#include <vector>

class replayGainList {
public:
    replayGainList(const uniString::utf8& name, int priority, const std::deque<songInfo>& entries)
        : m_name(name), m_priority(priority), m_entries(entries)
    {
    }
    const uniString::utf8& name() const { return m_name; }
    int priority() const { return m_priority; }
    bool lessEqualPriority(int p) const { return m_priority <= p; }
    bool hasName(const uniString::utf8& name) const { return m_name == name; }
    // The front entry, taken out; an empty record when none is left.
    songInfo popNextSong();
    void addFileNames(std::vector<uniString::utf8>& names) const;
    uniString::utf8 debugInfo() const;

private:
    uniString::utf8 m_name;
    int m_priority;
    std::deque<songInfo> m_entries;
};

class replayGainPriorityQueue {
public:
    using list_t = std::list<std::unique_ptr<replayGainList>>;

    // In front of the first list of lower or equal priority.
    void insert(std::unique_ptr<replayGainList> l);
    // The next file; drained lists are removed on the way. Empty when none is left.
    songInfo popNextSong();
    // Info record "[PLAYLISTMGR] Deactivating playlist for replay gain <name>", then erases.
    list_t::iterator remove(list_t::iterator pos);
    // The first list of that name; an info record when there is none.
    void removeByName(const uniString::utf8& name);
    bool empty() const { return m_list.empty(); }
    // The file names of every entry still waiting, front first.
    std::vector<uniString::utf8> fileNames() const;
    uniString::utf8 debugInfo() const;

private:
    list_t m_list;
};
