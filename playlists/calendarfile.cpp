// calendar.xml: loading it into events and writing the events back. The file is
// read and written without m_lock held (the decode thread may wait for it while
// holding the playlist manager's lock); the new text replaces the old one only
// once it is all on disk (core/atomicfile.h), so the folder must be writable.

#include "playlists/calendarevent.h"
#include "playlists/calendarmgr.h"

#include "core/atomicfile.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/stringutil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace {

// The root element must stay eventlist: parseCalendar looks for events under /eventlist/event, and
// a file with another root would load as an empty calendar.
const char* const fileHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
const char* const fileTail = "</eventlist>\n";

// Finds the size by seeking to the end, then reads everything in one go. Failures are thrown with
// a short reason that loadCalendarFile puts into its log line; an empty file gives an empty
// string.
std::string readWholeFile(const uniString::utf8& path)
{
    const fileUtil::filePtr f = fileUtil::openRegularFile(path);
    // errno is read straight after the open, before another call can change it. Just these two
    // codes get a detailed reason; other failures, such as a missing file, get the plain message
    // below.
    if (!f && (errno == EINVAL || errno == EISDIR))
        throw std::runtime_error("could not open file: " + fileUtil::openErrorText(errno) + ".");
    if (!f) throw std::runtime_error("could not open file.");
    if (std::fseek(f.get(), 0, SEEK_END) != 0) throw std::runtime_error("could not seek to end of file.");
    const long size = std::ftell(f.get());
    if (size < 0) throw std::runtime_error("could not get file size.");
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) throw std::runtime_error("could not seek to beginning of file.");
    // The string gets its full length first because fread writes straight into its buffer. A short
    // read has to throw, otherwise the unread rest would reach the parser as NUL bytes.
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
    // realpath fails for a path that does not exist, and then the name is used as given. Loading
    // and writing both take their m_unloadedFiles key from here, so a file that failed to load
    // through a link is also recognised under its real path.
    if (::realpath(name.c_str(), resolved)) return resolved;
    return name;
}

// An event whose name or URL holds bytes that XML cannot carry (control
// characters, broken UTF-8) would make the whole file unreadable.
bool readsBack(const uniString::utf8& eventXML)
{
    try {
        // The event is wrapped in a root element as it will be in the file, so the test parse sees
        // it in the same setting. The tree is dropped; what counts is whether the parser throws.
        ovnxml::parseXML("<eventlist>" + eventXML.hideAsString() + "</eventlist>");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A missing attribute comes back as an empty string, which the add methods treat as not given. The
// node must not be null, so callers check their findNode result first.
std::string textOf(const ovnxml::node* n, const char* name)
{
    return ovnxml::attributeOrDefault(n, name, "");
}

} // namespace

void calendarMgr::clear()
{
    // Events are deleted without being deactivated. The holder counts must go with them: a DJ
    // count of 1 left over would rise to 2 with the next event, whose end would lower it to 1 and
    // never switch the account off. m_nextID keeps counting, so a deferred deactivation still
    // queued for an old event cannot hit a new one.
    m_document.reset();
    m_entries.clear();
    m_holds.forget();
}

// Works in three steps: read without the lock, parse under the lock in loadCalendarText, then note
// under the lock whether this file may be overwritten later.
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
        // An unreadable file still empties the calendar, because a load replaces the old events
        // whatever its outcome.
        stackLock lock(m_lock);
        clear();
        logError("[CALENDARMGR] Could not load calendar file (" + path + ") " + readError);
    }
    // A missing file holds nothing to lose; any other file that did not load does.
    const std::string target = resolveTarget(path);
    stackLock lock(m_lock);
    // A complete load lifts the write block, for instance after the file was repaired and loaded
    // again. A missing file leaves the set as it is.
    if (loaded)
        m_unloadedFiles.erase(target);
    else if (fileUtil::fileExists(path))
        m_unloadedFiles.insert(target);
    return loaded;
}

// The old events go first and nothing is rolled back: if the third event throws, the first two
// stay and the result is false. The write block in m_unloadedFiles is left to loadCalendarFile,
// since name serves just for messages here.
bool calendarMgr::loadCalendarText(const std::string& text, const uniString::utf8& name)
{
    stackLock lock(m_lock);
    clear();
    try {
        return parseCalendar(text);
    } catch (const std::exception& e) {
        logError("[CALENDARMGR] Could not load calendar file (" + name + ") " + e.what());
    } catch (...) {
        logError("[CALENDARMGR] Could not load calendar file (" + name + ") due to an unknown exception");
    }
    return false;
}

// A refused entry makes the load incomplete: rewriting the file would lose it.
bool calendarMgr::parseCalendar(const std::string& text)
{
    m_document = ovnxml::parseXML(text);
    if (!m_document) throw std::runtime_error("xml parse failed");
    const ovnxml::node* root = m_document.get();
    size_t n = 0;
    bool complete = true;
    // A refused entry does not stop the loop, but an exception from an add does. Refused entries
    // are counted too, and counting starts at 0, so "entry number 2" in the log is the third event
    // of the file.
    for (const ovnxml::node* event : ovnxml::findNodes(root, "/eventlist/event"))
        if (!addFromXML(event, n++)) complete = false;
    return complete;
}

// false: the entry was refused (logged).
bool calendarMgr::addFromXML(const ovnxml::node* event, size_t n)
{
    const std::string type = textOf(event, "type");
    const ovnxml::node* cal = ovnxml::findNode(event, "calendar");
    if (!cal) return badEntry("Bad entry. missing calendar node. Entry number ", n);
    // The order is fixed: the add...FromXML methods pick these values by index, 0 for startdate up
    // to 5 for repeat. All are strings, so the compiler would not notice a swap.
    const std::vector<std::string> when = {textOf(cal, "startdate"), textOf(cal, "enddate"),
                                           textOf(cal, "starttime"), textOf(cal, "duration"),
                                           textOf(cal, "timeoffset"), textOf(cal, "repeat")};
    // The type must match exactly, including case; a missing type arrives as an empty string and
    // is refused below.
    if (type == "playlist") return addPlaylistFromXML(event, when, n);
    if (type == "relay") return addRelayFromXML(event, when, n);
    if (type == "dj") return addDJFromXML(event, when, n);
    logError("[CALENDARMGR] Bad entry type (" + type + ") for entry number " + stringUtil::tos(n));
    return false;
}

// Returns false in every case so that a caller can log and refuse in one statement. The number is
// appended to the text, which is why the messages end in a space.
bool calendarMgr::badEntry(const char* what, size_t n)
{
    logError("[CALENDARMGR] " + std::string(what) + stringUtil::tos(n));
    return false;
}

bool calendarMgr::addPlaylistFromXML(const ovnxml::node* event, const std::vector<std::string>& when, size_t n)
{
    const ovnxml::node* p = ovnxml::findNode(event, "playlist");
    if (!p) return badEntry("Bad entry. Missing playlist subtag for entry number ", n);
    // Checked here so that an empty name costs one entry: addPlaylistEvent would throw for it, and
    // that would end the whole load.
    if (p->pcdata().empty()) return badEntry("Bad entry. playlist is empty. Entry number ", n);
    addPlaylistEvent(when[0], when[1], when[2], when[3], when[4], when[5], textOf(p, "loopatend"),
                     textOf(p, "shuffle"), textOf(p, "priority"), uniString::utf8(p->pcdata()));
    return true;
}

bool calendarMgr::addDJFromXML(const ovnxml::node* event, const std::vector<std::string>& when, size_t n)
{
    const ovnxml::node* dj = ovnxml::findNode(event, "dj");
    if (!dj) return badEntry("Bad entry. Missing dj subtag for entry number ", n);
    if (dj->pcdata().empty()) return badEntry("Bad entry. dj name is empty for entry number ", n);
    // An empty archive attribute is turned into "inherit" by addDJEvent.
    addDJEvent(when[0], when[1], when[2], when[3], when[4], when[5], textOf(dj, "archive"),
               uniString::utf8(dj->pcdata()));
    return true;
}

// An empty url ends the whole load (the add refuses it).
bool calendarMgr::addRelayFromXML(const ovnxml::node* event, const std::vector<std::string>& when, size_t n)
{
    const ovnxml::node* r = ovnxml::findNode(event, "relay");
    if (!r) return badEntry("Bad entry. Missing relay subtag for entry number ", n);
    // Unlike playlist and DJ names, the URL is an attribute and not the text of the element.
    addRelayEvent(when[0], when[1], when[2], when[3], when[4], when[5], textOf(r, "url"), textOf(r, "priority"));
    return true;
}

std::string calendarMgr::fileText()
{
    // Caller holds m_lock. Each event is tested on its own, so one that cannot be read back costs
    // only itself. Events come out in ascending id order, but the loader reads no id and numbers
    // them anew.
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
        // The lock covers the check and the building of the text, not the disk work below, so
        // deactivateByID on the decode thread never waits for the disk.
        stackLock lock(m_lock);
        if (m_unloadedFiles.count(target)) {
            logError("[CALENDARMGR] Not writing calendar file (" + path +
                     "): it did not load completely, and writing it would lose the events it holds");
            return false;
        }
        text = fileText();
    }
    try {
        // A new file gets mode 0600: relay URLs may carry credentials.
        atomicFile::replace(path, [&](FILE* file) {
            // The exception leaves the callback and ends in the handler below, which logs it and
            // makes the result false.
            if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
                throw std::system_error(errno, std::generic_category(),
                                        "I/O error writing to file " + path.hideAsString());
        });
        return true;
    } catch (const std::exception& e) {
        logError(uniString::utf8("[CALENDARMGR] ") + e.what());
    } catch (...) {
        logError("[CALENDARMGR] Unknown exception");
    }
    return false;
}
