#include "playlists/calendarholds.h"

namespace {

// Switches off only for the last holder; when that throws, the hold stays with
// the event, which stays active.
template <typename Key, typename Off> void release(std::map<Key, int>& holders, const Key& key, Off&& off)
{
    const auto it = holders.find(key);
    if (it != holders.end() && it->second > 1) {
        --it->second;
        return;
    }
    off();
    if (it != holders.end()) holders.erase(it);
}

} // namespace

// A playlist event's queued playlist is its own (by calendar id): nothing is shared.
bool calendarHolds::activatePlaylist(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority,
                                     bool shuffle, long duration, time_t now)
{
    return m_target.activatePlaylist(calendarID, name, loopAtEnd, priority, shuffle, duration, now);
}

void calendarHolds::deactivatePlaylist(int calendarID) { m_target.deactivatePlaylist(calendarID); }

bool calendarHolds::enableDJ(const uniString::utf8& name, bool archive)
{
    const bool enabled = m_target.enableDJ(name, archive);
    if (enabled) ++m_djHolders[name];
    return enabled;
}

void calendarHolds::disableDJ(const uniString::utf8& name)
{
    release(m_djHolders, name, [&] { m_target.disableDJ(name); });
}

void calendarHolds::enableRelay(const std::string& url, int priority)
{
    const auto key = std::make_pair(url, priority);
    if (!m_relayHolders.count(key)) m_target.enableRelay(url, priority);
    ++m_relayHolders[key];
}

void calendarHolds::disableRelay(const std::string& url, int priority)
{
    release(m_relayHolders, std::make_pair(url, priority), [&] { m_target.disableRelay(url, priority); });
}

void calendarHolds::forget()
{
    m_djHolders.clear();
    m_relayHolders.clear();
}
