// Playlists uploaded through the admin interface, written into the archive folder.

#include "playlists/playlistmgr.h"

#include "core/log.h"
#include "core/stringutil.h"
#include "core/fdowner.h"
#include "playlists/playlistfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {

constexpr size_t maxUploadNameBytes = 200;
constexpr int maxNameTries = 100;

// The name is registered as it is and stored in the configuration file, one
// name a line.
void checkUploadName(const uniString::utf8& name)
{
    if (name.empty()) throw std::runtime_error("Playlist name is missing");
    if (name.size() > maxUploadNameBytes) throw std::runtime_error("Playlist name is too long");
    for (const unsigned char c : name)
        if (c == '\r' || c == '\n') throw std::runtime_error("Playlist name may not hold line breaks");
}

// The name as a part of a file name: with no separator left, the file is one
// name in the archive folder, whatever dots the name holds.
uniString::utf8 fileNamePart(const uniString::utf8& name)
{
    uniString::utf8 part;
    for (const unsigned char c : name) part += c == '/' ? static_cast<unsigned char>('_') : c;
    return part;
}

// The file's bytes. Entries come from outside: none may read back as a
// remote-application line, which the manager would run as a command.
std::string uploadContent(const std::vector<uniString::utf8>& entries)
{
    std::string content;
    for (const auto& e : entries) {
        const std::string text = e.hideAsString();
        if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw std::runtime_error("Playlist entries may not hold line breaks or NUL bytes");
        content += text + "\r\n";
    }
    if (holdsRemoteAppEntry(content))
        throw std::runtime_error("Uploaded playlists may not hold remote-application entries (lines beginning with #!)");
    return content;
}

void writeAll(int fd, const std::string& content, const std::string& fileName)
{
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("error writing to file " + fileName);
        done += static_cast<size_t>(n);
    }
}

} // namespace

uniString::utf8 playlistMgr::uploadFileName(const uniString::utf8& name)
{
    stackLock l(m_lock);
    return m_priorityPlaylistArchiveDirectory + fileNamePart(name) + "_" + stringUtil::tos(std::rand()) + ".lst";
}

void playlistMgr::addUploadedPlaylist(const uniString::utf8& name, const std::vector<uniString::utf8>& entries,
                                      bool flag)
{
    checkUploadName(name);
    const std::string content = uploadContent(entries);
    std::string fileName;
    fdOwner file;
    for (int tries = 0; !file; ++tries) {
        fileName = uploadFileName(name).hideAsString();
        file.reset(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file && (errno != EEXIST || tries + 1 >= maxNameTries))
            throw std::runtime_error("could not open file " + fileName + " for writing");
    }
    try {
        writeAll(file.get(), content, fileName);
        registerPlaylistLocked(name, uniString::utf8(fileName), flag);
    } catch (...) {
        file.reset();
        ::unlink(fileName.c_str());
        throw;
    }
    if (!file.close()) logWarning("[PLAYLISTMGR] Closing uploaded playlist " + fileName + " failed");
}
