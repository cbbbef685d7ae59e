// calendar.xml: loading it into events and writing the events back. The file is
// read and written without m_lock held (the decode thread may wait for it while
// holding the playlist manager's lock); the new text goes to a temporary file
// beside the old one that replaces it only once it is all on disk.

#include "playlists/calendarevent.h"
#include "playlists/calendarmgr.h"

#include "core/fileutil.h"
#include "core/log.h"
#include "core/stringutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace {

const char* const fileHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
const char* const fileTail = "</eventlist>\n";

std::string readWholeFile(const uniString::utf8& path)
{
    const fileUtil::filePtr f = fileUtil::openFile(path, "rb");
    if (!f) throw std::runtime_error("could not open file.");
    if (std::fseek(f.get(), 0, SEEK_END) != 0) throw std::runtime_error("could not seek to end of file.");
    const long size = std::ftell(f.get());
    if (size < 0) throw std::runtime_error("could not get file size.");
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) throw std::runtime_error("could not seek to beginning of file.");
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0 && std::fread(text.data(), 1, text.size(), f.get()) != text.size())
        throw std::runtime_error("error reading from file.");
    return text;
}

// Through a symbolic link to the file it names.
std::string resolveTarget(const uniString::utf8& path)
{
    const std::string name = path.hideAsString();
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved)) return resolved;
    return name;
}

[[noreturn]] void fail(const std::string& text, int err)
{
    throw std::system_error(err, std::generic_category(), text);
}

// A temporary file beside the target; removed unless it was renamed over it.
class tempCalendarFile {
public:
    tempCalendarFile(const std::string& target, const std::string& shown);
    ~tempCalendarFile()
    {
        m_file.reset();
        if (!m_committed) ::unlink(m_name.c_str());
    }
    tempCalendarFile(const tempCalendarFile&) = delete;
    tempCalendarFile& operator=(const tempCalendarFile&) = delete;

    void keepModeOf(const std::string& target);
    void write(const std::string& text);
    void commit(const std::string& target);

private:
    std::string m_name;
    std::string m_shown; // the file name for error texts
    fileUtil::filePtr m_file;
    bool m_committed = false;
};

tempCalendarFile::tempCalendarFile(const std::string& target, const std::string& shown) : m_shown(shown)
{
    m_name = fileUtil::onlyPath(target) + "." + fileUtil::stripPath(target).substr(0, 200) + ".XXXXXX";
    // mkstemp's 0600 stays for a new file: relay URLs may carry credentials.
    const int fd = ::mkstemp(m_name.data());
    if (fd < 0) fail("Could not open file. " + m_shown, errno);
    m_file.reset(::fdopen(fd, "wb"));
    if (!m_file) {
        const int err = errno;
        ::close(fd);
        ::unlink(m_name.c_str());
        fail("Could not open file. " + m_shown, err);
    }
}

void tempCalendarFile::keepModeOf(const std::string& target)
{
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) fail("Could not open file. " + m_shown, EISDIR);
    const int fd = fileno(m_file.get());
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(fd, st.st_uid, st.st_gid);
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail("Could not open file. " + m_shown, errno);
}

void tempCalendarFile::write(const std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), m_file.get()) != text.size())
        fail("I/O error writing to file " + m_shown, errno);
}

void syncFolder(const std::string& target)
{
    std::string dir = fileUtil::onlyPath(target);
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return; // the rename is done; the folder entry's durability is best effort
    (void)::fsync(fd);
    ::close(fd);
}

void tempCalendarFile::commit(const std::string& target)
{
    const std::string ioError = "I/O error writing to file " + m_shown;
    if (std::fflush(m_file.get()) != 0) fail(ioError, errno);
    if (::fsync(fileno(m_file.get())) != 0) fail(ioError, errno);
    if (std::fclose(m_file.release()) != 0) fail(ioError, errno);
    if (::rename(m_name.c_str(), target.c_str()) != 0) fail("Could not replace file " + m_shown, errno);
    m_committed = true;
    syncFolder(target);
}

// An event whose name or URL holds bytes that XML cannot carry (control
// characters, broken UTF-8) would make the whole file unreadable.
bool readsBack(const uniString::utf8& eventXML)
{
    try {
        ovnxml::parseXML("<eventlist>" + eventXML.hideAsString() + "</eventlist>");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string textOf(const ovnxml::node* n, const char* name)
{
    return ovnxml::attributeOrDefault(n, name, "");
}

} // namespace

void calendarMgr::clear()
{
    m_document.reset();
    m_entries.clear();
}

bool calendarMgr::loadCalendarFile(const uniString::utf8& path)
{
    std::string text;
    std::string readError;
    try {
        text = readWholeFile(path);
    } catch (const std::exception& e) {
        readError = e.what();
    }
    bool loaded = false;
    if (readError.empty()) {
        loaded = loadCalendarText(text, path);
    } else {
        stackLock lock(m_lock);
        clear();
        logError("[CALENDARMGR] Could not load calendar file (" + path + ") " + readError);
    }
    // A missing file holds nothing to lose; any other file that did not load does.
    const std::string target = resolveTarget(path);
    stackLock lock(m_lock);
    if (loaded)
        m_unloadedFiles.erase(target);
    else if (fileUtil::fileExists(path))
        m_unloadedFiles.insert(target);
    return loaded;
}

bool calendarMgr::loadCalendarText(const std::string& text, const uniString::utf8& name)
{
    stackLock lock(m_lock);
    clear();
    try {
        parseCalendar(text);
        return true;
    } catch (const std::exception& e) {
        logError("[CALENDARMGR] Could not load calendar file (" + name + ") " + e.what());
    } catch (...) {
        logError("[CALENDARMGR] Could not load calendar file (" + name + ") due to an unknown exception");
    }
    return false;
}

void calendarMgr::parseCalendar(const std::string& text)
{
    m_document = ovnxml::parseXML(text);
    if (!m_document) throw std::runtime_error("xml parse failed");
    const ovnxml::node* root = m_document.get();
    size_t n = 0;
    for (const ovnxml::node* event : ovnxml::findNodes(root, "/eventlist/event")) addFromXML(event, n++);
}

void calendarMgr::addFromXML(const ovnxml::node* event, size_t n)
{
    const std::string type = textOf(event, "type");
    const ovnxml::node* cal = ovnxml::findNode(event, "calendar");
    if (!cal) {
        logError("[CALENDARMGR] Bad entry. missing calendar node. Entry number " + stringUtil::tos(n));
        return;
    }
    const std::vector<std::string> when = {textOf(cal, "startdate"), textOf(cal, "enddate"),
                                           textOf(cal, "starttime"), textOf(cal, "duration"),
                                           textOf(cal, "timeoffset"), textOf(cal, "repeat")};
    if (type == "playlist")
        addPlaylistFromXML(event, when, n);
    else if (type == "relay")
        addRelayFromXML(event, when, n);
    else if (type == "dj")
        addDJFromXML(event, when, n);
    else
        logError("[CALENDARMGR] Bad entry type (" + type + ") for entry number " + stringUtil::tos(n));
}

void calendarMgr::addPlaylistFromXML(const ovnxml::node* event, const std::vector<std::string>& when, size_t n)
{
    const ovnxml::node* p = ovnxml::findNode(event, "playlist");
    if (!p) {
        logError("[CALENDARMGR] Bad entry. Missing playlist subtag for entry number " + stringUtil::tos(n));
        return;
    }
    if (p->pcdata().empty()) {
        logError("[CALENDARMGR] Bad entry. playlist is empty. Entry number " + stringUtil::tos(n));
        return;
    }
    addPlaylistEvent(when[0], when[1], when[2], when[3], when[4], when[5], textOf(p, "loopatend"),
                     textOf(p, "shuffle"), textOf(p, "priority"), uniString::utf8(p->pcdata()));
}

void calendarMgr::addDJFromXML(const ovnxml::node* event, const std::vector<std::string>& when, size_t n)
{
    const ovnxml::node* dj = ovnxml::findNode(event, "dj");
    if (!dj) {
        logError("[CALENDARMGR] Bad entry. Missing dj subtag for entry number " + stringUtil::tos(n));
        return;
    }
    if (dj->pcdata().empty()) {
        logError("[CALENDARMGR] Bad entry. dj name is empty for entry number " + stringUtil::tos(n));
        return;
    }
    addDJEvent(when[0], when[1], when[2], when[3], when[4], when[5], textOf(dj, "archive"),
               uniString::utf8(dj->pcdata()));
}

// An empty url ends the whole load (the add refuses it).
void calendarMgr::addRelayFromXML(const ovnxml::node* event, const std::vector<std::string>& when, size_t n)
{
    const ovnxml::node* r = ovnxml::findNode(event, "relay");
    if (!r) {
        logError("[CALENDARMGR] Bad entry. Missing relay subtag for entry number " + stringUtil::tos(n));
        return;
    }
    addRelayEvent(when[0], when[1], when[2], when[3], when[4], when[5], textOf(r, "url"), textOf(r, "priority"));
}

std::string calendarMgr::fileText()
{
    std::string text = fileHead;
    for (const auto& [id, entry] : m_entries) {
        const uniString::utf8 xml = entry->asXML(true);
        if (readsBack(xml))
            text += xml.hideAsString();
        else
            logError("[CALENDARMGR] Not writing event id=" + stringUtil::tos(id) +
                     " to the calendar file: its name or url holds characters that XML cannot carry");
    }
    return text + fileTail;
}

std::string calendarMgr::calendarText()
{
    stackLock lock(m_lock);
    return fileText();
}

bool calendarMgr::writeCalendarFile(const uniString::utf8& path)
{
    const std::string target = resolveTarget(path);
    std::string text;
    {
        stackLock lock(m_lock);
        if (m_unloadedFiles.count(target)) {
            logError("[CALENDARMGR] Not writing calendar file (" + path +
                     "): it did not load completely, and writing it would lose the events it holds");
            return false;
        }
        text = fileText();
    }
    try {
        tempCalendarFile tmp(target, path.hideAsString());
        tmp.keepModeOf(target);
        tmp.write(text);
        tmp.commit(target);
        return true;
    } catch (const std::exception& e) {
        logError(uniString::utf8("[CALENDARMGR] ") + e.what());
    } catch (...) {
        logError("[CALENDARMGR] Unknown exception");
    }
    return false;
}
