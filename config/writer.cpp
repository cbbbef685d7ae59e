// Writing the configuration back: every registry option (or the value waiting
// for a restart), then the live playlists and DJ accounts. The new text goes to
// a temporary file beside the old one, which is renamed over it only once the
// whole text is on disk, so a failure leaves the old file as it was.

#include "config/config.h"
#include "config/reader_internal.h"

#include "core/atomicfile.h"
#include "core/logger.h"
#include "core/stringutil.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

using line_t = std::pair<uniString::utf8, uniString::utf8>;

[[noreturn]] void fail(const uniString::utf8& text, int err)
{
    throw std::system_error(err, std::generic_category(), text.hideAsString());
}

// The texts the callers know, with the cause (the folder, when no temporary file
// could be made there) behind them.
[[noreturn]] void failReplacing(const uniString::utf8& fileName, const atomicFile::error& e)
{
    uniString::utf8 text;
    switch (e.step()) {
    case atomicFile::error::TARGET:
    case atomicFile::error::TEMPORARY:
        text = "Cannot open config file " + fileName + " for writing";
        break;
    case atomicFile::error::WRITE:
        text = "I/O error writing to file " + fileName;
        break;
    case atomicFile::error::RENAME:
        text = "Cannot replace config file " + fileName;
        break;
    }
    throw std::runtime_error((text + ": " + e.what()).hideAsString());
}

void writeReplacing(const uniString::utf8& fileName, const std::vector<line_t>& lines)
{
    if (fileName.empty()) fail("Cannot open config file " + fileName + " for writing", ENOENT);
    try {
        atomicFile::replace(fileName, [&](FILE* f) {
            for (const auto& [key, value] : lines) config::writeConfigLine(key, value, f, fileName);
        });
    } catch (const atomicFile::error& e) {
        failReplacing(fileName, e);
    }
}

// A line the reader would not take whole must not reach the file: a line
// break in it would turn the rest into statements of their own.
bool writable(const line_t& line)
{
    return config::storableText(line.second) && configReader::readBack(line.first, line.second).has_value();
}

void warnNotWritten(const uniString::utf8& what)
{
    // Only the key is named: the value may be a password.
    if (globalLogger)
        globalLogger->postMessage(OVN_logger::message::makeWarning(
            "[CONFIG] Not writing " + what + " to the config file: its value holds a line break or NUL character, "
                                             "or is too long"));
}

uniString::utf8 indexed(const char* key, unsigned long n) { return key + ("_" + stringUtil::tos(n)); }

void appendPlaylists(std::vector<line_t>& lines, const std::map<uniString::utf8, uniString::utf8>& playlists)
{
    unsigned long n = 0;
    for (const auto& [name, path] : playlists) {
        // The manager's stand-in main playlist (no playlistfile) has neither;
        // such a pair reads back as no playlist.
        if (name.empty() || path.empty()) continue;
        const line_t nameLine(indexed("playlistfilename", n + 1), name);
        const line_t pathLine(indexed("playlistfilepath", n + 1), path);
        if (!writable(nameLine) || !writable(pathLine)) {
            warnNotWritten("a playlist");
            continue;
        }
        ++n;
        lines.push_back(nameLine);
        lines.push_back(pathLine);
    }
}

void appendDjs(std::vector<line_t>& lines, const std::map<uniString::utf8, djMapInfo>& accounts)
{
    unsigned long n = 0;
    for (const auto& [login, account] : accounts) {
        const line_t loginLine(indexed("djlogin", n + 1), login);
        const line_t passwordLine(indexed("djpassword", n + 1), account.password);
        if (!writable(loginLine) || !writable(passwordLine)) {
            warnNotWritten("a DJ account");
            continue;
        }
        ++n;
        lines.push_back(loginLine);
        lines.push_back(passwordLine);
        lines.emplace_back(indexed("djpriority", n), stringUtil::tos(account.priority));
    }
}

} // namespace

void config::writeConfigLine(const uniString::utf8& key, const uniString::utf8& value, FILE* f,
                             const uniString::utf8& fileName)
{
    const std::string line = configReader::writtenLine(key, value);
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size())
        fail("I/O error writing to file " + fileName, errno ? errno : EIO);
}

void config::collectConfigLines(std::vector<std::pair<uniString::utf8, uniString::utf8>>& lines) const
{
    // The lists come from the live managers; include lines are folded in.
    static const char* const notHere[] = {"include", "playlistfilename", "playlistfilepath",
                                          "djlogin", "djpassword",       "djpriority"};
    // Only the endpoints that exist: a slot of none (a deleted endpoint's, or a
    // stray key of the file read) would come back with an outprotocol line.
    const unsigned long endpointSlots = count_broadcastProtocol();
    for (const auto& entry : optionMap) {
        const uniString::utf8& key = entry.first;
        const accessor_t& a = entry.second;
        if (std::any_of(std::begin(notHere), std::end(notHere), [&key](const char* k) { return key == k; })) continue;
        const auto waiting = pendingChanges.find(key);
        if (waiting != pendingChanges.end()) {
            lines.emplace_back(key, waiting->second);
        } else if ((this->*a.multi)()) {
            unsigned long slots = (this->*a.count)();
            if (a.optType == OPT_ENDPOINT) slots = std::min(slots, endpointSlots);
            for (unsigned long n = 1; n < slots; ++n) lines.emplace_back(key + "_" + stringUtil::tos(n), (this->*a.fetch)(n));
        } else {
            lines.emplace_back(key, (this->*a.fetch)(0));
        }
    }
}

void config::setPlaylistMapProvider(playlistMapProvider_t provider)
{
    stackLock l(m_lock);
    m_playlistMapProvider = std::move(provider);
}

void config::setDjMapProvider(djMapProvider_t provider)
{
    stackLock l(m_lock);
    m_djMapProvider = std::move(provider);
}

bool config::rewriteConfigFile()
{
    uniString::utf8 ignored;
    return rewriteConfigFile(ignored);
}

bool config::rewriteConfigFile(uniString::utf8& error)
{
    try {
        playlistMapProvider_t playlistProvider;
        djMapProvider_t djProvider;
        {
            stackLock l(m_lock);
            playlistProvider = m_playlistMapProvider;
            djProvider = m_djMapProvider;
        }
        // Asked without m_lock: the managers' locks never nest inside it.
        const auto playlists = playlistProvider ? playlistProvider() : playlistMap();
        const auto accounts = djProvider ? djProvider() : djMap();

        std::vector<line_t> lines;
        uniString::utf8 fileName;
        {
            stackLock l(m_lock);
            fileName = _confFile();
            collectConfigLines(lines);
        }
        std::erase_if(lines, [](const line_t& line) {
            if (writable(line)) return false;
            warnNotWritten(line.first);
            return true;
        });
        appendPlaylists(lines, playlists);
        appendDjs(lines, accounts);
        writeReplacing(fileName, lines);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown exception";
    }
    return false;
}
