#pragma once
// Test support for the playlists: options set for one test, audio file stand-ins
// and a manager wired to a fake calendar.

#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "playlists/playlistmgr.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// Options assigned directly (restart-required ones included) and all cleared
// at the end of the test. Use while no other thread reads the configuration.
class optionScope {
public:
    optionScope() = default;
    optionScope(std::initializer_list<std::pair<std::string, std::string>> options)
    {
        for (const auto& [k, v] : options) set(k, v);
    }
    ~optionScope() { gConfig.clearAll(); }
    optionScope(const optionScope&) = delete;
    optionScope& operator=(const optionScope&) = delete;

    static void set(const std::string& key, const std::string& value)
    {
        const auto& a = gConfig.optionRegistry().at(uniString::utf8(key));
        (gConfig.*a.assign)(0, uniString::utf8(value));
    }
};

inline std::vector<std::string> fileNames(const std::deque<songInfo>& songs)
{
    std::vector<std::string> r;
    for (const auto& s : songs) r.push_back(s.filename().hideAsString());
    return r;
}

inline std::vector<std::string> fileNames(const std::vector<songInfo>& songs)
{
    return fileNames(std::deque<songInfo>(songs.begin(), songs.end()));
}

inline std::vector<std::string> withPrefix(const std::string& prefix, std::vector<std::string> names)
{
    for (auto& n : names) n = prefix + n;
    return names;
}

inline bool contains(const std::vector<std::string>& texts, const std::string& part)
{
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

inline size_t countOf(const std::vector<std::string>& texts, const std::string& part)
{
    return static_cast<size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

// A folder of empty stand-in audio files (the reader never opens them) and
// playlist files, with a manager whose calendar deactivations are recorded.
class playlistFixture {
public:
    explicit playlistFixture(const std::string& tag) : folder(tag)
    {
        mgr.setCalendarDeactivation([this](int id) { deactivated.push_back(id); });
    }
    // Empty files folder/<name> for each name.
    void songs(const std::vector<std::string>& names) const
    {
        for (const auto& n : names) folder.file(n);
    }
    // A playlist file of absolute entries, one per line.
    std::string list(const std::string& name, const std::vector<std::string>& entries) const
    {
        std::string text;
        for (const auto& e : entries) text += (e.starts_with("#!") ? e : folder.path(e)) + "\n";
        return folder.file(name, text);
    }
    std::string song(const std::string& name) const { return folder.path(name); }
    // The next song's name and the look-ahead names, without the folder.
    std::vector<std::string> next()
    {
        last = mgr.getNextSongSet();
        std::vector<std::string> r{strip(last.nextSong().filename().hideAsString())};
        for (const auto& s : last.lookAheadList()) r.push_back(strip(s.filename().hideAsString()));
        return r;
    }
    std::string strip(const std::string& path) const
    {
        const std::string prefix = folder.path() + "/";
        return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
    }

    logCapture log;
    tempFolder folder;
    playlistMgr mgr;
    std::vector<int> deactivated;
    nextSongSet last;
};
