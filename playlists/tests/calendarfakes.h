#pragma once
// Test support for the calendar: a recording stand-in for the playlist
// manager, DJ manager and relay source, a clock the test moves, and a fixed
// time zone.

#include "playlists/calendarmgr.h"
#include "playlists/calendarswitch.h"

#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// Records every call as one word: "+P:name" / "-P:id" for playlists, "+D:name" /
// "-D:name" for DJs, "+R:url" / "-R:url" for relays; a refused switching on is
// "xP:name" or "xD:name".
class fakeSwitch : public calendarSwitch {
public:
    struct playlistCall {
        int id = 0;
        std::string name;
        bool loopAtEnd = false;
        int priority = 0;
        bool shuffle = false;
        long duration = 0;
        time_t now = 0;
    };

    std::set<std::string> refused;  // names whose switching on is refused
    std::set<std::string> throwing; // urls whose switching off throws
    std::function<void()> onActivatePlaylist;
    playlistCall lastPlaylist;
    bool lastArchive = false;
    int lastRelayPriority = 0;

    // The calls since the last take, joined by blanks.
    std::string take()
    {
        std::string all;
        for (const auto& c : m_calls) all += (all.empty() ? "" : " ") + c;
        m_calls.clear();
        return all;
    }

    bool activatePlaylist(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority, bool shuffle,
                          long duration, time_t now) override
    {
        if (onActivatePlaylist) onActivatePlaylist();
        lastPlaylist = {calendarID, name.hideAsString(), loopAtEnd, priority, shuffle, duration, now};
        return record("P", name.hideAsString());
    }
    void deactivatePlaylist(int calendarID) override { m_calls.push_back("-P:" + std::to_string(calendarID)); }
    bool enableDJ(const uniString::utf8& name, bool archive) override
    {
        lastArchive = archive;
        return record("D", name.hideAsString());
    }
    void disableDJ(const uniString::utf8& name) override { m_calls.push_back("-D:" + name.hideAsString()); }
    void enableRelay(const std::string& url, int priority) override
    {
        lastRelayPriority = priority;
        m_calls.push_back("+R:" + url);
    }
    void disableRelay(const std::string& url, int) override
    {
        if (throwing.count(url)) throw std::runtime_error("relay refused to stop");
        m_calls.push_back("-R:" + url);
    }

private:
    bool record(const char* kind, const std::string& name)
    {
        const bool ok = !refused.count(name);
        m_calls.push_back((ok ? "+" : "x") + std::string(kind) + ":" + name);
        return ok;
    }
    std::vector<std::string> m_calls;
};

// Local time text "YYYY-MM-DD HH:MM:SS" in the current time zone, DST found by mktime.
inline time_t localTime(const char* text)
{
    tm t{};
    if (std::sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        throw std::invalid_argument(std::string("localTime: ") + text);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return mktime(&t);
}

class testClock {
public:
    void set(const char* local) { m_now = localTime(local); }
    void set(time_t t) { m_now = t; }
    void advance(long seconds) { m_now += seconds; }
    time_t now() const { return m_now; }
    calendarMgr::clockFunction function()
    {
        return [this] { return m_now; };
    }

private:
    time_t m_now = 0;
};

// Europe/Berlin while it lives; the former TZ afterwards.
class berlinTimeZone {
public:
    berlinTimeZone()
    {
        const char* old = std::getenv("TZ");
        m_hadTZ = old != nullptr;
        if (old) m_oldTZ = old;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    ~berlinTimeZone()
    {
        if (m_hadTZ)
            ::setenv("TZ", m_oldTZ.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    berlinTimeZone(const berlinTimeZone&) = delete;
    berlinTimeZone& operator=(const berlinTimeZone&) = delete;

private:
    bool m_hadTZ = false;
    std::string m_oldTZ;
};

// Sets one option for the life of the object, then its default again.
class optionSetting {
public:
    optionSetting(const char* key, const char* value, const char* def) : m_key(key), m_default(def)
    {
        set(value);
    }
    ~optionSetting() { set(m_default.c_str()); }
    optionSetting(const optionSetting&) = delete;
    optionSetting& operator=(const optionSetting&) = delete;

private:
    void set(const char* value)
    {
        config::optionChanges_t change{{uniString::utf8(m_key), uniString::utf8(value)}};
        gConfig.setOptions(change.begin(), change.end());
    }
    std::string m_key;
    std::string m_default;
};
