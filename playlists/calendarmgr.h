#pragma once
// The calendar: every scheduled event by id, the calendar pass that switches
// them on and off, calendar.xml, and the operations of the admin interface.
//
// Threads: everything runs on the main thread except deactivateByID, which the
// playlist manager calls from the decode thread, possibly holding its own lock.
// Lock order: the playlist manager's lock before m_lock. m_lock is never held
// while an event switches something (calendarSwitch), nor during file I/O, so
// deactivateByID never waits long and no thread holding m_lock waits for the
// playlist manager.

#include "core/sync.h"
#include "core/unistring.h"
#include "core/xmltree.h"
#include "playlists/calendarholds.h"

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class calendarEntry;

class calendarMgr {
public:
    // Seconds since the epoch; tests pass a clock they move.
    using clockFunction = std::function<time_t()>;

    // The switch must outlive the manager. An empty clock reads time().
    explicit calendarMgr(calendarSwitch& target, clockFunction clock = {});
    // Deletes every event without switching anything off.
    ~calendarMgr();
    calendarMgr(const calendarMgr&) = delete;
    calendarMgr& operator=(const calendarMgr&) = delete;

    // The calendar pass: deferred deactivations, one step of every event,
    // removal of finished ones. Reads the clock once. Never throws.
    void timeSlice() noexcept;
    // Deactivates the event at the next pass; ids of 0 and below are ignored, a
    // missing id is logged. Takes m_lock only for a look-up and an append.
    void deactivateByID(int id);

    // Replaces the calendar by the events of the file; false (logged with the
    // file name, and line and column for XML errors) when the load stopped
    // early or refused an entry ("Bad entry..."). The events read stay. A file
    // that exists but did not load completely is never overwritten by
    // writeCalendarFile afterwards. Anything but a regular file is refused.
    bool loadCalendarFile(const uniString::utf8& path);
    // The same from calendar.xml text; name stands for the file in messages.
    bool loadCalendarText(const std::string& text, const uniString::utf8& name);
    // Writes every event through a temporary file in the same folder that is
    // renamed over the old one (whose mode it keeps; a new file gets 0600).
    // False, logged (naming the folder when no temporary file can be made
    // there), and the old file untouched when anything fails or the file is
    // one that failed to load.
    bool writeCalendarFile(const uniString::utf8& path);
    // The calendar.xml text of every writable event.
    std::string calendarText();

    // Admin interface. Refusals are std::runtime_error with the reply text.
    uniString::utf8 listEvents();
    void abortEvent(int id);
    void abortAllEvents();
    int addPlaylistEventLocked(std::string startDate, std::string endDate, std::string startTime,
                               std::string duration, std::string timeOffset, std::string repeat,
                               std::string loopAtEnd, std::string shuffle, std::string priority,
                               const uniString::utf8& name);
    int addDJEventLocked(std::string startDate, std::string endDate, std::string startTime, std::string duration,
                         std::string timeOffset, std::string repeat, std::string archive,
                         const uniString::utf8& name);
    int addRelayEventLocked(std::string startDate, std::string endDate, std::string startTime,
                            std::string duration, std::string timeOffset, std::string repeat, std::string url,
                            std::string priority);
    // Switches an active event off first; the event stays when that throws.
    void removeEvent(int id);
    void removeEventLocked(int id) { removeEvent(id); }
    void removeDJEvents(const uniString::utf8& name);

    size_t eventCount();

private:
    using entryMap = std::map<int, std::unique_ptr<calendarEntry>>;

    // Caller holds m_lock.
    int addPlaylistEvent(std::string startDate, std::string endDate, std::string startTime, std::string duration,
                         std::string timeOffset, std::string repeat, std::string loopAtEnd, std::string shuffle,
                         std::string priority, const uniString::utf8& name);
    int addDJEvent(std::string startDate, std::string endDate, std::string startTime, std::string duration,
                   std::string timeOffset, std::string repeat, std::string archive, const uniString::utf8& name);
    int addRelayEvent(std::string startDate, std::string endDate, std::string startTime, std::string duration,
                      std::string timeOffset, std::string repeat, std::string url, std::string priority);
    int store(std::unique_ptr<calendarEntry> entry, const char* what);
    void clear();
    std::string fileText();
    // false when an entry was refused.
    bool parseCalendar(const std::string& text);
    bool addFromXML(const ovnxml::node* event, size_t n);
    static bool badEntry(const char* what, size_t n);
    bool addPlaylistFromXML(const ovnxml::node* event, const std::vector<std::string>& when, size_t n);
    bool addDJFromXML(const ovnxml::node* event, const std::vector<std::string>& when, size_t n);
    bool addRelayFromXML(const ovnxml::node* event, const std::vector<std::string>& when, size_t n);
    calendarEntry* lookUp(int id);
    std::vector<calendarEntry*> takeDeferred();

    // Take m_lock where they need it.
    time_t now() const;
    void pass();
    void removeFinished(std::vector<int> ids);

    // Every event switches through it: a DJ account or relay source that
    // several active events hold is switched off by the last of them.
    calendarHolds m_holds;
    const clockFunction m_clock;
    // Lock order: the playlist manager's lock before this one.
    OVN_namespace::mutex m_lock;
    std::unique_ptr<ovnxml::node> m_document; // the last loaded calendar.xml
    entryMap m_entries;                       // the manager owns every event
    int m_nextID = 1;
    std::vector<int> m_deferredDeactivations;
    std::set<std::string> m_unloadedFiles; // resolved paths of files that did not load completely
};

// The service's one calendar, null while none exists.
extern calendarMgr* gCalendarMgr;
