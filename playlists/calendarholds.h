#pragma once
// The calendar's own layer in front of what its events switch: several active
// events may hold one DJ account or one relay source, and only the last one to
// end switches it off. Main thread only, like calendarSwitch itself.

#include "playlists/calendarswitch.h"

#include <map>
#include <string>
#include <utility>

class calendarHolds : public calendarSwitch {
public:
    explicit calendarHolds(calendarSwitch& target) : m_target(target) {}

    bool activatePlaylist(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority, bool shuffle,
                          long duration, time_t now) override;
    void deactivatePlaylist(int calendarID) override;
    // Every event's enableDJ is passed on (its archive flag counts); disableDJ
    // only from the last holder.
    bool enableDJ(const uniString::utf8& name, bool archive) override;
    void disableDJ(const uniString::utf8& name) override;
    // The relay knows a source by URL and priority: the first holder enables
    // it, the last one disables it.
    void enableRelay(const std::string& url, int priority) override;
    void disableRelay(const std::string& url, int priority) override;

    // With the events gone (which switches nothing off), nothing holds anything.
    void forget();

private:
    calendarSwitch& m_target;
    std::map<uniString::utf8, int> m_djHolders;
    std::map<std::pair<std::string, int>, int> m_relayHolders;
};
