// The calendar manager: the pass of the main loop, the deferred deactivations
// asked for by the playlist manager, and the operations of the admin interface.
// Work on the event map happens under m_lock; switching events on and off
// happens after releasing it.

#include "playlists/calendarmgr.h"
#include "playlists/calendarevent.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

calendarMgr* gCalendarMgr = nullptr;

namespace {

// Replaces only an empty text. The add methods take their strings by value so that they can be
// changed in place here.
void defaultTo(std::string& text, const char* def)
{
    if (text.empty()) text = def;
}

// Event names, DJ logins and relay URLs come from the admin API and the
// calendar file: control characters must not reach the log line.
uniString::utf8 loggable(const calendarEntry& entry) { return OVN_logger::logSafeText(entry.debugInfo(), 2048); }

} // namespace

// Events are given m_holds, not target itself, so that shared DJ accounts and relay sources are
// counted before anything is switched.
calendarMgr::calendarMgr(calendarSwitch& target, clockFunction clock) : m_holds(target), m_clock(std::move(clock)) {}

// clear runs without m_lock here, so no other thread may still be calling into the manager.
calendarMgr::~calendarMgr() { clear(); }

time_t calendarMgr::now() const { return m_clock ? m_clock() : ::time(nullptr); }

// Caller holds m_lock. The map keeps ownership; an unknown id gives null.
calendarEntry* calendarMgr::lookUp(int id)
{
    const auto it = m_entries.find(id);
    return it == m_entries.end() ? nullptr : it->second.get();
}

size_t calendarMgr::eventCount()
{
    stackLock lock(m_lock);
    return m_entries.size();
}

// ---- the pass ----

void calendarMgr::timeSlice() noexcept
{
    // The method is noexcept, so an exception that got out would terminate the process. One thrown
    // by an event ends this pass, and the events after it wait for the next one.
    try {
        pass();
    } catch (const std::exception& e) {
        logError(uniString::utf8("[CALENDARMGR] timeSlice ") + e.what());
    } catch (...) {
        logError("[CALENDARMGR] timeSlice Unknown exception");
    }
}

// Gathers the work under m_lock and does it after releasing the lock. Deferred deactivations come
// first, then one timing step for each event, then the removal of those whose step returned false.
void calendarMgr::pass()
{
    const bool debug = gConfig.calendarDebug();
    std::vector<calendarEntry*> deferred;
    std::vector<std::pair<int, calendarEntry*>> snapshot;
    const time_t nowTime = now();
    tm local{};
    // Thrown before the deferred ids are taken, so these requests stay queued for the next pass.
    if (!localtime_r(&nowTime, &local)) throw std::runtime_error("localtime failed");
    {
        stackLock lock(m_lock);
        if (debug) logDebug("[CALENDARMGR] timeSlice");
        deferred = takeDeferred();
        // The steps run on a copy because they may call into the playlist manager, whose lock must
        // be taken before m_lock, never after it.
        for (const auto& [id, entry] : m_entries) snapshot.emplace_back(id, entry.get());
    }
    // Only the main thread deletes events, so these stay valid without the lock.
    for (calendarEntry* entry : deferred) {
        if (debug)
            logDebug("[CALENDARMGR] id=" + stringUtil::tos(entry->id()) +
                     " Deactivating. deferred deactivate from playlistmgr.");
        entry->deactivate();
    }
    std::vector<int> finished;
    for (const auto& [id, entry] : snapshot)
        if (!entry->timeSlice(local, nowTime)) finished.push_back(id);
    if (!finished.empty()) removeFinished(std::move(finished));
}

std::vector<calendarEntry*> calendarMgr::takeDeferred()
{
    std::vector<calendarEntry*> found;
    // Caller holds m_lock. The exchange empties the queue in the same step, so each request is
    // handed out once. An id may be unknown by now, because its event was removed or the calendar
    // reloaded after deactivateByID accepted it.
    const std::vector<int> ids = std::exchange(m_deferredDeactivations, {});
    for (const int id : ids) {
        calendarEntry* entry = lookUp(id);
        if (entry)
            found.push_back(entry);
        else
            logError("[CALENDARMGR] timeSlice id " + stringUtil::tos(id) + " not found");
    }
    return found;
}

// The timing step asks only for removal of inactive events: nothing is switched off.
void calendarMgr::removeFinished(std::vector<int> ids)
{
    // Sorting through reverse iterators gives descending order: ids 2, 5, 9 become 9, 5, 2, and
    // the events are removed and logged in that order.
    std::sort(ids.rbegin(), ids.rend());
    // Takes over the events under the lock, so that logging and their destructors run after it is
    // released.
    std::vector<std::unique_ptr<calendarEntry>> gone;
    {
        stackLock lock(m_lock);
        for (const int id : ids) {
            const auto it = m_entries.find(id);
            // The ids come from the snapshot of the same pass and only the main thread deletes
            // events, so a missing one means that this rule was broken.
            if (it == m_entries.end())
                throw std::runtime_error("Internal error. Could not find entry " + stringUtil::tos(id) +
                                         " in calendar list");
            gone.push_back(std::move(it->second));
            m_entries.erase(it);
        }
    }
    for (auto& entry : gone) {
        logInfo("[CALENDARMGR] Removing event " + loggable(*entry));
        entry.reset();
    }
}

void calendarMgr::deactivateByID(int id)
{
    // The main playlist (-1) and priority playlists (-2) are no calendar events.
    if (id <= 0) return;
    // The caller may be the decode thread holding the playlist manager's lock, so nothing is
    // switched here; the id is only queued for the next pass.
    stackLock lock(m_lock);
    // This catches ids that are unknown already. takeDeferred looks again, since the event can
    // disappear before the pass.
    if (!lookUp(id)) {
        logError("[CALENDARMGR] deactivateByID id " + stringUtil::tos(id) + " not found");
        return;
    }
    m_deferredDeactivations.push_back(id);
}

// ---- admin interface ----

uniString::utf8 calendarMgr::listEvents()
{
    // Unlike fileText, this leaves no event out and puts no root element around the list.
    stackLock lock(m_lock);
    uniString::utf8 xml;
    for (const auto& [id, entry] : m_entries) xml += entry->asXML(false);
    return xml;
}

void calendarMgr::abortEvent(int id)
{
    // Ids are handed out from 1 upwards, so 0 and below can never name an event.
    if (id <= 0) throw std::runtime_error("id value is out of range");
    calendarEntry* entry;
    {
        stackLock lock(m_lock);
        entry = lookUp(id);
        if (!entry) throw std::runtime_error("id not found");
    }
    // Runs without m_lock, as switching may need the playlist manager's lock. The pointer stays
    // valid because events are deleted on this same thread. The event itself remains in the
    // calendar.
    entry->deactivate();
}

void calendarMgr::abortAllEvents()
{
    // The active events are collected first because deactivate must not run under m_lock.
    std::vector<calendarEntry*> active;
    {
        stackLock lock(m_lock);
        for (const auto& [id, entry] : m_entries)
            if (entry->isActive()) active.push_back(entry.get());
    }
    for (calendarEntry* entry : active) entry->deactivate();
}

void calendarMgr::removeEvent(int id)
{
    if (id <= 0) throw std::runtime_error("id value is out of range");
    calendarEntry* entry;
    {
        stackLock lock(m_lock);
        entry = lookUp(id);
        if (!entry) throw std::runtime_error("id not found");
    }
    // Switching off comes before the removal: if it throws, the event is still in the map and can
    // be removed by a later call.
    entry->deactivate();
    logInfo("[CALENDARMGR] Removing event " + loggable(*entry));
    // Declared outside the locked block so that the event is destroyed after the lock is released.
    std::unique_ptr<calendarEntry> gone;
    {
        stackLock lock(m_lock);
        // Looked up anew, because the lock was released for the deactivation and an iterator from
        // before it could not be relied on.
        const auto it = m_entries.find(id);
        if (it == m_entries.end()) return;
        gone = std::move(it->second);
        m_entries.erase(it);
    }
}

void calendarMgr::removeDJEvents(const uniString::utf8& name)
{
    // The ids are collected first because removeEvent takes m_lock itself and erases from the map
    // being walked. The cast gives null for playlist and relay events, which are skipped.
    std::vector<int> ids;
    {
        stackLock lock(m_lock);
        for (const auto& [id, entry] : m_entries) {
            const auto* dj = dynamic_cast<const calendarEntry_dj*>(entry.get());
            if (dj && dj->djName() == name) ids.push_back(id);
        }
    }
    for (const int id : ids) removeEvent(id);
}

int calendarMgr::store(std::unique_ptr<calendarEntry> entry, const char* what)
{
    // Caller holds m_lock. The event was already built with the current m_nextID, so the same
    // value is taken here and only now counted up; both must happen under one hold of the lock.
    // With m_nextID at 7 the event carries 7, is stored under 7, and the next one gets 8. A
    // constructor that throws uses up no id.
    const int id = m_nextID++;
    // The raw pointer is kept for the log line, since entry is empty once the map owns the event.
    calendarEntry* e = entry.get();
    m_entries.emplace(id, std::move(entry));
    logInfo(what + loggable(*e));
    return id;
}

int calendarMgr::addPlaylistEvent(std::string startDate, std::string endDate, std::string startTime,
                                  std::string duration, std::string timeOffset, std::string repeat,
                                  std::string loopAtEnd, std::string shuffle, std::string priority,
                                  const uniString::utf8& name)
{
    // Empty options get their defaults, the same for the admin interface and the calendar file.
    // Dates, start time and duration have none and go to the event as given, even when empty.
    defaultTo(repeat, "0");
    defaultTo(loopAtEnd, "0");
    defaultTo(shuffle, "inherit");
    defaultTo(priority, "1");
    defaultTo(timeOffset, "00:00:00");
    // Refused before an event is built, so neither the map nor m_nextID changes.
    if (name.empty()) throw std::runtime_error("Playlist name cannot be empty");
    return store(std::make_unique<calendarEntry_playlist>(m_holds, now(), m_nextID, startDate, endDate, startTime,
                                                          duration, timeOffset, repeat, loopAtEnd, shuffle,
                                                          priority, name),
                 "[CALENDARMGR] Adding playlist event:");
}

int calendarMgr::addDJEvent(std::string startDate, std::string endDate, std::string startTime, std::string duration,
                            std::string timeOffset, std::string repeat, std::string archive,
                            const uniString::utf8& name)
{
    // Just repeat and archive have defaults here; the time offset is passed on as given.
    defaultTo(repeat, "0");
    defaultTo(archive, "inherit");
    if (name.empty()) throw std::runtime_error("DJ name cannot be empty");
    return store(std::make_unique<calendarEntry_dj>(m_holds, now(), m_nextID, startDate, endDate, startTime,
                                                    duration, timeOffset, repeat, archive, name),
                 "[CALENDARMGR] Adding DJ event:");
}

int calendarMgr::addRelayEvent(std::string startDate, std::string endDate, std::string startTime,
                               std::string duration, std::string timeOffset, std::string repeat, std::string url,
                               std::string priority)
{
    defaultTo(repeat, "0");
    defaultTo(priority, "1");
    // The loader does not test the URL beforehand, so this exception is what stops a load at a
    // relay without one.
    if (url.empty()) throw std::runtime_error("Relay url cannot be empty");
    // The priority is turned into a number here, while a playlist event receives its priority as
    // text.
    return store(std::make_unique<calendarEntry_relay>(m_holds, now(), m_nextID, startDate, endDate, startTime,
                                                       duration, timeOffset, repeat, url,
                                                       calendarEntry::numberFromText(priority)),
                 "[CALENDARMGR] Adding relay event:");
}

int calendarMgr::addPlaylistEventLocked(std::string startDate, std::string endDate, std::string startTime,
                                        std::string duration, std::string timeOffset, std::string repeat,
                                        std::string loopAtEnd, std::string shuffle, std::string priority,
                                        const uniString::utf8& name)
{
    // The lock is taken here and not in addPlaylistEvent, because the loader calls that one with
    // m_lock already held. It also keeps the id given to the event and the one used by store the
    // same.
    stackLock lock(m_lock);
    return addPlaylistEvent(std::move(startDate), std::move(endDate), std::move(startTime), std::move(duration),
                            std::move(timeOffset), std::move(repeat), std::move(loopAtEnd), std::move(shuffle),
                            std::move(priority), name);
}

int calendarMgr::addDJEventLocked(std::string startDate, std::string endDate, std::string startTime,
                                  std::string duration, std::string timeOffset, std::string repeat,
                                  std::string archive, const uniString::utf8& name)
{
    // Held until the event is stored; a refusal thrown by addDJEvent releases it on the way out.
    stackLock lock(m_lock);
    return addDJEvent(std::move(startDate), std::move(endDate), std::move(startTime), std::move(duration),
                      std::move(timeOffset), std::move(repeat), std::move(archive), name);
}

int calendarMgr::addRelayEventLocked(std::string startDate, std::string endDate, std::string startTime,
                                     std::string duration, std::string timeOffset, std::string repeat,
                                     std::string url, std::string priority)
{
    // As with the other two, only the map is changed under the lock; the relay is not switched on
    // here but left to a calendar pass.
    stackLock lock(m_lock);
    return addRelayEvent(std::move(startDate), std::move(endDate), std::move(startTime), std::move(duration),
                         std::move(timeOffset), std::move(repeat), std::move(url), std::move(priority));
}
