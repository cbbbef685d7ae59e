/*
 * Turns the bytes of a playlist file into song entries in one pass. Blocks read from the file go
 * through playlistLineSplitter, which cuts them into lines, then through playlistParser, which
 * sorts the lines, and on to entryCollector, which appends the results to the caller's deque. The
 * parser remembers the first line, the PLS header and the expected index, so each file needs a new
 * parser and its lines in order. holdsRemoteAppEntry sends bytes in memory through the same
 * splitter and parser, so its answer agrees with what the reader would do.
 */
#include "playlists/playlistfile.h"

#include "config/config.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace {

const char* const logTag = "[PLAYLISTMGR] ";

// The comparison is exact and the list is in lower case, so the caller lowers the suffix first.
bool acceptedSuffix(const std::string& suffix)
{
    static const char* const accepted[] = {"mp3", "mpeg", "wav", "flac", "ogg", "*", ".", ""};
    for (const char* a : accepted)
        if (suffix == a) return true;
    return false;
}

// Keeps a reference to the caller's deque, so it must not outlive it.
class entryCollector {
public:
    entryCollector(const uniString::utf8& path, std::deque<songInfo>& out, bool debug)
        : m_root(fileUtil::onlyPath(path).hideAsString()), m_out(out), m_debug(debug)
    {
    }
    void remote(const std::string& line)
    {
        if (m_debug) {
            logDebug(std::string(logTag) + "Remote application entry");
            logDebug(logTag + line);
        }
        // The text keeps its "#!" and skips the suffix check and the wildcard expansion, because
        // it is a command and not a path.
        m_out.emplace_back(uniString::utf8(line));
    }
    void file(std::string entry);

private:
    std::string m_root;
    std::deque<songInfo>& m_out;
    bool m_debug;
};

void entryCollector::file(std::string entry)
{
    uniString::utf8 converted(entry);
    fileUtil::convertPathSeparators(converted);
    entry = converted.hideAsString();
    // Checked on the entry as written, before it is expanded, so an unsupported entry costs no
    // directory listing.
    if (!acceptedSuffix(stringUtil::toLower(fileUtil::getSuffix(entry)))) {
        logError(logTag + std::string("Playlist entry [") + OVN_logger::logSafeText(entry).hideAsString() +
                 "] is not supported.");
        return;
    }
    // front() needs a non-empty entry; the parser ignores empty lines and PLS lines with an empty
    // path.
    if (entry.front() != '/') {
        // Nothing is put between the two parts, so the root has to end with its slash.
        entry = m_root + entry;
        if (m_debug) logDebug(logTag + std::string("Relative path expanded to ") + entry);
    }
    const auto matches = fileUtil::directoryListing(entry);
    if (matches.empty()) logWarning(logTag + std::string("The playlist entry ") + entry + " generated no entries");
    for (const auto& m : matches) {
        if (m_debug) logDebug(logTag + std::string("New entry ") + m);
        m_out.emplace_back(uniString::utf8(m));
    }
}

// Runs the lines of f through the parser until the end or the end marker.
template <typename Handler> void parseStream(FILE* f, playlistParser& parser, Handler&& handle)
{
    playlistLineSplitter splitter;
    bool ended = false;
    // The splitter goes on delivering the lines left in the current block after the end marker;
    // the flag drops them here and also stops further reads.
    const auto line = [&](const std::string& text) {
        if (ended) return;
        std::string entry;
        const auto kind = parser.classify(text, entry);
        if (kind == playlistParser::kind_t::END) ended = true;
        else if (kind != playlistParser::kind_t::IGNORED) handle(kind, entry);
    };
    // A line may straddle two blocks: the splitter keeps the unfinished part until the next feed.
    char buf[65536];
    size_t n;
    while (!ended && (n = std::fread(buf, 1, sizeof buf, f)) > 0) splitter.feed(buf, n, line);
    if (!ended) splitter.finish(line);
}

// The index as atoi reads it (0 without digits); none outside the range of int,
// where atoi's result is undefined.
std::optional<long> plsIndex(const std::string& text)
{
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for a new one. Where long has 64 bits, "3000000000" converts without error and is
    // refused by the INT_MAX test instead.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return value;
}

} // namespace

bool isRemoteAppEntry(const uniString::utf8& text) { return text.size() >= 2 && text[0] == '#' && text[1] == '!'; }

// Reduces a PLS line to its path. For "File2=a.mp3", file is 0 and eq is 5, so the number is "2"
// and the line becomes "a.mp3". Lines without "File" before the first '=', such as "Title2=x",
// give false and are ignored; later '=' signs stay in the path.
bool playlistParser::plsEntry(std::string& line)
{
    const auto file = line.find("File");
    const auto eq = line.find('=');
    if (file == std::string::npos || eq == std::string::npos || eq < file) return false;
    const std::string number = line.substr(file + 4, eq > file + 4 ? eq - file - 4 : 0);
    const std::optional<long> found = plsIndex(number);
    // A wrong index is only reported; the entry is kept. Counting resumes from the index found, so
    // File1, File3, File4 give one warning and not two.
    if (found != m_expectedIndex && !m_quiet)
        logWarning(logTag + std::string("Inconsistency parsing playlist file. Expected file index ") +
                   stringUtil::tos(m_expectedIndex) + " but found " +
                   (found ? stringUtil::tos(*found) : std::string("an index out of range")));
    // Counting on past an index out of range keeps the next one comparable.
    m_expectedIndex = found ? *found + 1 : m_expectedIndex + 1;
    line.erase(0, eq + 1);
    if (m_debug) logDebug(logTag + std::string("Playlist file extracted path is ") + line);
    return !line.empty();
}

playlistParser::kind_t playlistParser::classify(std::string line, std::string& entry)
{
    // The cut at the NUL comes before the trimming, so that a CR just in front of the NUL is
    // removed as well.
    if (const auto nul = line.find('\0'); nul != std::string::npos) line.erase(nul);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // A UTF-8 byte order mark has to go before the tests below, or a first line "[playlist]" or
    // "#..." would not be recognised.
    if (m_firstLine) {
        m_firstLine = false;
        if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    }
    if (line.empty()) return kind_t::IGNORED;
    // Must come before the comment test, since the end marker begins with '#' too.
    if (line == "###!EOF") return kind_t::END;
    if (line[0] == '#' && (line.size() == 1 || line[1] != '!')) return kind_t::IGNORED;
    if (line == "[playlist]") {
        m_pls = true;
        if (m_debug) logDebug(logTag + std::string("List is in PLS format"));
        return kind_t::IGNORED;
    }
    // Once the header was seen, PLS rules hold for the rest of the file, so a bare path or "#!"
    // line without "File" and '=' is ignored.
    if (m_pls && !plsEntry(line)) return kind_t::IGNORED;
    entry = std::move(line);
    // Decided after the PLS key is gone, so "File1=#!cmd" is a remote-application entry as well.
    return isRemoteAppEntry(uniString::utf8(entry)) ? kind_t::REMOTE : kind_t::ENTRY;
}

void readPlaylistFile(const uniString::utf8& path, std::deque<songInfo>& out)
{
    fileUtil::filePtr f = fileUtil::openRegularFile(path);
    if (!f) {
        // A folder or a FIFO is no empty playlist, and a FIFO would block the open.
        const int error = errno;
        // These two errors mean that the path exists but is no regular file; any other failure is
        // reported as not found.
        if (error == EINVAL || error == EISDIR)
            throw std::runtime_error("playlist file " + path.hideAsString() + " " + fileUtil::openErrorText(error));
        throw std::runtime_error("no playlist file found " + path.hideAsString());
    }
    const bool debug = gConfig.playlistDebug();
    playlistParser parser(debug);
    entryCollector collect(path, out, debug);
    parseStream(f.get(), parser, [&](playlistParser::kind_t kind, std::string& entry) {
        if (kind == playlistParser::kind_t::REMOTE)
            collect.remote(entry);
        else
            collect.file(std::move(entry));
    });
}

bool holdsRemoteAppEntry(const std::string& bytes)
{
    // Searching the bytes for "#!" at line starts would not do: a line is also cut after 1023
    // bytes, so "#!x" directly behind 1023 other bytes is a line of its own. Lines after the end
    // marker do not count.
    playlistLineSplitter splitter;
    playlistParser parser(false, true);
    bool ended = false;
    bool remote = false;
    const auto line = [&](const std::string& text) {
        if (ended || remote) return;
        std::string entry;
        const auto kind = parser.classify(text, entry);
        ended = kind == playlistParser::kind_t::END;
        remote = kind == playlistParser::kind_t::REMOTE;
    };
    splitter.feed(bytes.data(), bytes.size(), line);
    splitter.finish(line);
    return remote;
}
