/*
 * Answers the playlist requests by checking the form fields, calling the playlist manager and
 * appending XML to the reply body. Helpers report a refusal by throwing; the handlers for reading,
 * adding and deleting turn that into an error element, while the listing lets it pass to its
 * caller. A file path from a client or from the registry goes through xmlPathInside before it is
 * registered or its file deleted, which resolves links and compares the result with the resolved
 * playlist folders.
 */
#include "admin/xmlplaylists.h"

#include "config/config.h"
#include "playlists/playlistmgr.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

playlistMgr& playlists(const apiServices& services)
{
    if (!services.playlists) throw std::runtime_error("No playlist manager");
    return *services.playlists;
}

// Returns an empty string when the path cannot be resolved, which callers read as a refusal. An
// empty path stands for the working directory, so callers that mean "unset" must test for that
// first.
std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.empty() ? "." : path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Both arguments must already be real paths. The folder itself does not count as inside, and the
// character after the prefix must be a slash: with folder /a/lists, /a/lists/x passes but
// /a/lists2/x does not.
bool within(const std::string& real, const std::string& folder)
{
    // The root already ends in the slash that the general test looks for after the prefix, so it
    // needs a test of its own.
    if (folder == "/") return real.size() > 1 && real[0] == '/';
    return real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0 && real[folder.size()] == '/';
}

std::string resolvedName(const std::string& path)
{
    struct stat st;
    // lstat sees the link itself, so a dangling link counts as present and then fails in realPath,
    // instead of being taken for a new file whose name is free.
    if (::lstat(path.c_str(), &st) == 0) return realPath(path);
    // Not there (yet): its folder must exist; a dangling link resolves to nothing.
    if (errno != ENOENT || path.empty() || path.back() == '/') return {};
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // These names would be appended unresolved and could step out of the folder that was just
    // checked.
    if (base == "." || base == "..") return {};
    // For /a/new.m3u the folder is /a and the base new.m3u; for /new.m3u the slash is at 0, so one
    // character is kept and the folder is the root.
    const std::string folder = realPath(slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash));
    if (folder.empty()) return {};
    return (folder == "/" ? "" : folder) + "/" + base;
}

// Without a configuration the list is empty, so xmlPathInside finds no match and every file path
// is refused.
std::vector<std::string> playlistFolders(const apiServices& services)
{
    if (!services.options) return {};
    return {services.options->priorityPlaylistDirectory().hideAsString(),
            services.options->priorityPlaylistArchiveDirectory().hideAsString()};
}

// Looks the name up in a listing fetched from the manager and returns the path registered for it.
// The main playlist and an unknown name both throw, so the caller stops before touching a file.
uniString::utf8 registeredPath(playlistMgr& manager, const uniString::utf8& name)
{
    std::vector<std::pair<uniString::utf8, uniString::utf8>> registry;
    uniString::utf8 current, main;
    manager.listPlaylists(registry, current, main);
    if (name == main) throw std::runtime_error("You cannot delete the main playlist");
    for (const auto& [registered, path] : registry)
        if (registered == name) return path;
    throw std::runtime_error(name.hideAsString() + " not found");
}

// The real path of a playlist file that may be deleted; throws why not.
std::string deletableFile(const apiServices& services, const uniString::utf8& path)
{
    const std::string real = xmlPathInside(path.hideAsString(), playlistFolders(services));
    if (real.empty())
        throw std::runtime_error("Playlist file " + path.hideAsString() + " is not in the playlist folders");
    struct stat st;
    if (::lstat(real.c_str(), &st) != 0)
        throw std::runtime_error("Could not delete " + path.hideAsString() + ": " + std::strerror(errno));
    // Keeps a registration that points at a folder or a device from leading to its removal.
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("Playlist file " + path.hideAsString() + " is not a file");
    return real;
}

// Writes the half-open range from first to last; the caller must keep last within the number of
// entries.
void appendEntries(std::string& out, const playlistMgr::entries_t& entries, size_t first, size_t last)
{
    for (size_t i = first; i < last; ++i) out += simpleTag("entry", entries[i].filename()) + "\n";
}

// first = page * max and last = first + max in unsigned 32-bit arithmetic,
// last cut to the total; nothing when first is not below it.
void appendWindow(std::string& out, const playlistMgr::entries_t& entries, const uniString::utf8& max,
                  const uniString::utf8& page)
{
    // Pages count from 0: with 120 entries, max 50 and page 2, first is 100 and last is 150, cut
    // to 120, so 20 entries are written. Page 3 starts at 150 and writes nothing.
    if (max.empty()) return appendEntries(out, entries, 0, entries.size());
    const uint32_t m = static_cast<uint32_t>(xmlNumber(max));
    const uint32_t first = static_cast<uint32_t>(xmlNumber(page)) * m;
    uint32_t last = first + m;
    if (first >= entries.size()) return;
    if (last > entries.size()) last = static_cast<uint32_t>(entries.size());
    appendEntries(out, entries, first, last);
}

// Reads entry0, entry1 and so on up to the first one that is missing or empty. A gap ends the
// list: entry0 and entry2 without entry1 give one entry.
std::vector<uniString::utf8> postedEntries(const apiParams& params)
{
    std::vector<uniString::utf8> entries;
    for (size_t i = 0;; ++i) {
        const uniString::utf8 entry = apiParam(params, "entry" + std::to_string(i));
        if (entry.empty()) return entries;
        entries.push_back(entry);
    }
}

// Every check on the form comes before the manager call, so a refused request registers nothing.
void addPlaylist(const apiServices& services, const apiParams& params)
{
    const uniString::utf8 name = apiParam(params, "name");
    if (name.empty()) throw std::runtime_error("Name is missing");
    // The registry is written into the configuration file, numbered there.
    config::requireStorable("name", config::widestListKey("playlistfilename"), name);
    const uniString::utf8 format = apiParam(params, "format");
    const uniString::utf8 fileName = apiParam(params, "filename");
    const bool replayGain = xmlFlag(apiParam(params, "calcrg"));
    if (format == uniString::utf8("file")) {
        if (fileName.empty()) throw std::runtime_error("Missing filename");
        config::requireStorable("filename", config::widestListKey("playlistfilepath"), fileName);
        // The resolved path serves only this check; the manager gets the name as the client sent
        // it, which is why a deletion resolves the registered path again.
        if (xmlPathInside(fileName.hideAsString(), playlistFolders(services)).empty())
            throw std::runtime_error("Playlist file " + fileName.hideAsString() + " is not in the playlist folders");
        playlists(services).registerPlaylistLocked(name, fileName, replayGain);
    } else if (format == uniString::utf8("list")) {
        const std::vector<uniString::utf8> entries = postedEntries(params);
        if (entries.empty()) throw std::runtime_error("Entry list is empty");
        playlists(services).addUploadedPlaylist(name, entries, replayGain);
    } else {
        throw std::runtime_error("Unknown format type " + format.hideAsString());
    }
}

// The file goes first: when it cannot, the registration stays as it was.
void deletePlaylist(const apiServices& services, const apiParams& params)
{
    const uniString::utf8 name = apiParam(params, "name");
    if (name.empty()) throw std::runtime_error("Name is missing");
    playlistMgr& manager = playlists(services);
    if (xmlFlag(apiParam(params, "deletefile"))) {
        const uniString::utf8 path = registeredPath(manager, name);
        const std::string real = deletableFile(services, path);
        // Removes the resolved path that was checked, not the registered text, so for a registered
        // link the file it points to goes.
        if (services.removeFile(real.c_str()) != 0)
            throw std::runtime_error("Could not delete " + path.hideAsString() + ": " + std::strerror(errno));
    }
    manager.deletePlaylistLocked(name, false);
}

} // namespace

std::string xmlPathInside(const std::string& path, const std::vector<std::string>& folders)
{
    const std::string real = resolvedName(path);
    if (real.empty()) return {};
    for (const auto& folder : folders) {
        // An unset folder is no folder, not the working directory.
        if (folder.empty()) continue;
        // The folder is resolved as well, because a configured folder that is itself a link would
        // otherwise never match the real path of a file in it.
        const std::string root = realPath(folder);
        if (!root.empty() && within(real, root)) return real;
    }
    return {};
}

void xmlListPlaylists(const apiServices& services, const apiParams&, std::string& body)
{
    std::vector<std::pair<uniString::utf8, uniString::utf8>> registry;
    uniString::utf8 current, main;
    // Fetched before the first append, so an exception leaves the body as it was.
    playlists(services).listPlaylists(registry, current, main);
    body += "<data>\n" + simpleTag("currentplaylist", current) + "\n" + simpleTag("masterplaylist", main) +
            "\n<playlists>\n";
    for (const auto& [name, path] : registry)
        body += "<playlist>\n\t" + simpleTag("name", name) + "\n\t" + simpleTag("path", path) + "\n</playlist>\n";
    body += "</playlists>\n</data>\n";
}

void xmlPlaylistData(const apiServices& services, const apiParams& params, std::string& body)
{
    const uniString::utf8 name = apiParam(params, "name");
    const uniString::utf8 max = apiParam(params, "max");
    const uniString::utf8 page = apiParam(params, "page");
    try {
        if (name.empty()) throw std::runtime_error("Name parameter can not be empty");
        // A window needs both numbers; giving neither selects the whole playlist.
        if (max.empty() != page.empty()) throw std::runtime_error("Both max and page parameters must be provided");
        playlistMgr::entries_t entries;
        playlists(services).getPlaylistEntries(name, entries);
        // Built apart from the body, so a failure on the way leaves no half-written data element
        // in front of the error element. The total counts the whole playlist, not the page.
        std::string data = "<data><playlist total=\"" + std::to_string(entries.size()) + "\">\n";
        appendWindow(data, entries, max, page);
        body += data + "</playlist></data>\n";
    } catch (const std::exception& e) {
        body += apiErrorElement("(" + name.hideAsString() + ") " + e.what());
    }
}

// Success appends nothing; only a refusal leaves an element in the body.
void xmlAddPlaylist(const apiServices& services, const apiParams& params, std::string& body)
{
    try {
        addPlaylist(services, params);
    } catch (const std::exception& e) {
        body += apiErrorElement(std::string(e.what()));
    }
}

void xmlDeletePlaylist(const apiServices& services, const apiParams& params, std::string& body)
{
    try {
        deletePlaylist(services, params);
    } catch (const std::exception& e) {
        body += apiErrorElement(std::string(e.what()));
    }
}
