#pragma once
// Reading playlist files: line lists with comments, directives, remote-
// application lines ("#!") and an end marker ("###!EOF"), and the PLS form.
// Entries are checked by suffix, made absolute against the list's folder and
// expanded as wildcard patterns against the file system. Stateless and
// thread-safe; the cache of the main playlist lives in the playlist manager.

#include "core/unistring.h"
#include "playlists/songinfo.h"

#include <cstdio>
#include <deque>
#include <string>

// true when the text has at least 2 bytes and begins with "#!".
bool isRemoteAppEntry(const uniString::utf8& text);

// Splits bytes into the lines the reader sees: a line ends after LF or after
// 1023 bytes, trailing CR and LF bytes are removed, a NUL ends the line's text.
class playlistLineSplitter {
public:
    static constexpr size_t maxLineBytes = 1023;
    // Feeds bytes; calls sink(line) for every line completed so far.
    template <typename Sink> void feed(const char* bytes, size_t n, Sink&& sink);
    // Calls sink for a last line without LF, if any.
    template <typename Sink> void finish(Sink&& sink);

private:
    std::string m_line;
};

// The reader's view of the lines, one at a time, in file order.
class playlistParser {
public:
    enum class kind_t { IGNORED, END, REMOTE, ENTRY };
    // debug: write the debug records; quiet: write no record at all.
    explicit playlistParser(bool debug, bool quiet = false) : m_debug(debug && !quiet), m_quiet(quiet) {}
    // Classifies one line; for REMOTE and ENTRY, `entry` gets the entry text
    // (the PLS path for FileN= lines). Logs the PLS index warnings.
    kind_t classify(std::string line, std::string& entry);

private:
    bool plsEntry(std::string& line);

    bool m_debug;
    bool m_quiet;
    bool m_firstLine = true;
    bool m_pls = false;
    long m_expectedIndex = 1;
};

// Reads the playlist file at path and appends its entries to out, in file
// order. Throws std::runtime_error "no playlist file found " + path when the
// file cannot be opened, and "playlist file " + path + " is not a regular file"
// for a folder, FIFO or device. Bad lines are logged and dropped, never fatal.
void readPlaylistFile(const uniString::utf8& path, std::deque<songInfo>& out);

// true when the bytes, read as a playlist file, would give a remote-application entry.
bool holdsRemoteAppEntry(const std::string& bytes);

template <typename Sink> void playlistLineSplitter::feed(const char* bytes, size_t n, Sink&& sink)
{
    for (size_t i = 0; i < n; ++i) {
        m_line.push_back(bytes[i]);
        if (bytes[i] == '\n' || m_line.size() == maxLineBytes) {
            sink(m_line);
            m_line.clear();
        }
    }
}

template <typename Sink> void playlistLineSplitter::finish(Sink&& sink)
{
    if (!m_line.empty()) sink(m_line);
    m_line.clear();
}
