// Priority playlists dropped into the watched folder.

#include "playlists/playlistmgr.h"

#include "config/config.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/stringutil.h"
#include "core/fdowner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace {

const char* const logTag = "[PLAYLISTMGR] ";

struct dirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using dirPtr = std::unique_ptr<DIR, dirCloser>;

bool copyBytes(int from, int to)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// Copy for a move across file systems; the target is replaced, and removed
// again on failure. A FIFO dropped into the folder would block the open.
bool copyFile(const std::string& source, const std::string& target)
{
    const fileUtil::filePtr in = fileUtil::openRegularFile(uniString::utf8(source));
    if (!in) return false;
    fdOwner out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return false;
    const bool copied = copyBytes(::fileno(in.get()), out.get());
    const bool ok = out.close() && copied;
    if (!ok) ::unlink(target.c_str());
    return ok;
}

enum class move_t { MOVED, COPIED, FAILED };

// COPIED: the archive holds the file but the source could not be removed.
move_t moveFile(const std::string& source, const std::string& target, std::string& why)
{
    if (::rename(source.c_str(), target.c_str()) == 0) return move_t::MOVED;
    why = std::strerror(errno);
    if (errno != EXDEV) return move_t::FAILED;
    if (!copyFile(source, target)) {
        why = "it could not be copied";
        return move_t::FAILED;
    }
    if (::unlink(source.c_str()) == 0) return move_t::MOVED;
    why = std::strerror(errno);
    return move_t::COPIED;
}

// Names holding ".lst", in the order the system lists them; false when the
// folder cannot be opened.
bool listPlaylistFiles(const std::string& folder, std::vector<std::string>& names)
{
    dirPtr dir(::opendir(folder.c_str()));
    if (!dir) return false;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.find(".lst") != std::string::npos) names.push_back(name);
    }
    return true;
}

} // namespace

// The folder is listed, and the file moved and read, while m_lock is free.
void playlistMgr::checkPriorityPlaylistDirectory()
{
    priorityFolders_t folders;
    {
        stackLock l(m_lock);
        if (m_playlistQueue.currentCalendarID() == queuedPlaylist::priorityPlaylistID) return;
        folders = {m_priorityPlaylistDirectory.hideAsString(), m_priorityPlaylistArchiveDirectory.hideAsString()};
    }
    diskStep(uniString::utf8(folders.watched));
    std::vector<std::string> listed;
    if (!listPlaylistFiles(folders.watched, listed)) {
        if (gConfig.playlistDebug())
            logDebug(logTag + ("Playlist Directory (" + folders.watched + ") does not exist"));
        return;
    }
    // A file set aside and then taken away may come again under its name.
    std::erase_if(m_setAsidePriorityFiles,
                  [&](const std::string& n) { return std::find(listed.begin(), listed.end(), n) == listed.end(); });
    for (const auto& name : listed) {
        if (m_setAsidePriorityFiles.count(name)) continue;
        takePriorityEntry(folders, name);
        return;
    }
}

// Moves the file into the archive and installs it from there.
void playlistMgr::takePriorityEntry(const priorityFolders_t& folders, const std::string& name)
{
    const std::string source = folders.watched + name;
    const std::string target = folders.archive + name;
    if (gConfig.playlistDebug()) logDebug(logTag + ("Priority playlist found - " + source));
    diskStep(uniString::utf8(source));
    std::string why;
    const move_t moved = moveFile(source, target, why);
    if (moved == move_t::FAILED) {
        setAside(source, name, "could not be moved to " + target + " (" + why + ")");
        return;
    }
    if (moved == move_t::COPIED)
        setAside(source, name, "was copied to " + target + " but could not be removed (" + why + ")");
    try {
        installPriorityPlaylist(uniString::utf8(target));
    } catch (const std::exception& e) {
        logError(logTag + ("Could not install priority playlist " + target + " because " + e.what()));
    }
}

// A file that cannot be moved is left in the folder and passed over from now
// on, with one error record, instead of being tried before every song.
void playlistMgr::setAside(const std::string& source, const std::string& name, const std::string& why)
{
    if (!m_setAsidePriorityFiles.insert(name).second) return;
    logError(logTag + ("Priority playlist " + source + " " + why + "; it is set aside"));
}

void playlistMgr::installPriorityPlaylist(const uniString::utf8& path)
{
    if (gConfig.playlistDebug()) logDebug(logTag + uniString::utf8("Installing priority playlist ") + path);
    const uniString::utf8 name = fileUtil::stripPath(fileUtil::stripSuffix(path)) + "_" + stringUtil::tos(std::rand());
    const bool calculateReplayGain = gConfig.calculateReplayGain();
    registerPlaylistLocked(name, path, calculateReplayGain);
    if (activatePlaylistLocked(queuedPlaylist::priorityPlaylistID, name, false, 101, false, 0, 0)) return;
    // It can never play, and nothing would unregister it later.
    stackLock l(m_lock);
    m_registry.erase(name);
    if (calculateReplayGain) m_replayGainQueue.removeByName(name);
}
