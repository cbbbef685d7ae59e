// The per-event step of the calendar pass: switch off what has run its time,
// switch on what is due, and ask for removal of what is over. Times of day are
// local wall-clock times turned into instants with mktime (daylight-saving flag
// left to mktime), so an event keeps its time of day across a DST change.

#include "playlists/calendarevent.h"

#include "config/config.h"
#include "core/log.h"
#include "core/stringutil.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace {

// Dates only, as stored: nothing is normalised.
bool tmDateGreater(const tm& a, const tm& b)
{
    if (a.tm_year != b.tm_year) return a.tm_year > b.tm_year;
    if (a.tm_mon != b.tm_mon) return a.tm_mon > b.tm_mon;
    return a.tm_mday > b.tm_mday;
}
bool tmDateEqual(const tm& a, const tm& b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}
bool tmDateNotEqual(const tm& a, const tm& b) { return !tmDateEqual(a, b); }

int dayBit(const tm& now) { return 1 << now.tm_wday; }

// Today's date at the given time of day. The DST flag of `now` must not be
// used: the time may lie on the other side of today's change.
time_t timeOfDayOn(const tm& now, int hour, int minute, int second)
{
    tm t = now;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

long secondsOf(const tm& t)
{
    return static_cast<long>(t.tm_hour) * 3600 + static_cast<long>(t.tm_min) * 60 + t.tm_sec;
}

} // namespace

void calendarEntry::debugLog(bool debug, const char* text) const
{
    if (debug) logDebug("[CALENDARMGR] id=" + stringUtil::tos(m_id) + text);
}

bool calendarEntry::timeSlice(const tm& now, time_t nowTime)
{
    const bool debug = gConfig.calendarDebug();
    try {
        if (m_active && deactivationCheck(now, nowTime, debug)) return true;
        const bool keep = activationCheck(now, nowTime, debug);
        if (m_active) return true;
        return removalCheck(now, keep, debug);
    } catch (const std::exception& e) {
        logError(uniString::utf8("[CALENDARMGR] ") + e.what());
        return false;
    }
}

// True while the event stays active.
bool calendarEntry::deactivationCheck(const tm& now, time_t nowTime, bool debug)
{
    debugLog(debug, " is active. running deactivation check");
    if (m_hasDuration) {
        // With a duration the end date is not looked at while active.
        if (m_activationStart + m_duration < nowTime) {
            debugLog(debug, " Deactivating. duration exceeded");
            deactivate();
        }
    } else if (m_hasEndDate && tmDateGreater(now, m_endDate)) {
        debugLog(debug, " Deactivating. end date exceeded");
        deactivate();
    }
    return m_active;
}

// False when a once-only or weekday event was refused by what it switches.
bool calendarEntry::activationCheck(const tm& now, time_t nowTime, bool debug)
{
    if (m_repeat == 0 && m_activationCount > 0) return true;
    debugLog(debug, " is not active. running activation check.");
    if (m_hasStartDate && tmDateGreater(m_startDate, now)) return true;
    debugLog(debug, " start date range is ok");
    if (m_hasEndDate && tmDateGreater(now, m_endDate)) return true;
    debugLog(debug, " end date range is ok");
    if (m_repeat & timePeriodic) {
        periodicCheck(now, nowTime, debug);
        return true;
    }
    return m_repeat == 0 ? onceCheck(now, nowTime, debug) : weekdayCheck(now, nowTime, debug);
}

bool calendarEntry::onceCheck(const tm& now, time_t nowTime, bool debug)
{
    debugLog(debug, " is a non-repeating event");
    if (m_hasStartDate && tmDateNotEqual(m_startDate, now)) return true;
    debugLog(debug, " start date is today");
    if (m_activationCount > 0) return true;
    debugLog(debug, " has not yet run");
    time_t start;
    if (m_hasStartDate) {
        tm t = m_startDate;
        t.tm_isdst = -1;
        start = mktime(&t);
    } else {
        start = timeOfDayOn(now, m_startDate.tm_hour, m_startDate.tm_min, m_startDate.tm_sec);
    }
    if (start < 0) throw std::runtime_error("Fatal date/time conversion error");
    if (start > nowTime || (m_hasDuration && nowTime >= start + m_duration)) return true;
    debugLog(debug, " non-repeating event activating.");
    return activate(now, nowTime, start);
}

bool calendarEntry::weekdayCheck(const tm& now, time_t nowTime, bool debug)
{
    debugLog(debug, " is a repeating event");
    if (!(m_repeat & dayBit(now))) return true;
    debugLog(debug, " repeating event day of week matches");
    if (tmDateEqual(m_lastActivation, now)) return true;
    debugLog(debug, " repeating event not yet run today");
    const time_t start = timeOfDayOn(now, m_startDate.tm_hour, m_startDate.tm_min, m_startDate.tm_sec);
    if (start < 0) throw std::runtime_error("Fatal date/time conversion error. id=" + stringUtil::tos(m_id));
    if (start > nowTime || (m_hasDuration && nowTime >= start + m_duration)) return true;
    debugLog(debug, " repeating event activating.");
    return activate(now, nowTime, start);
}

void calendarEntry::periodicCheck(const tm& now, time_t nowTime, bool debug)
{
    debugLog(debug, " is a time periodic event");
    if (m_repeat != timePeriodic && !(m_repeat & dayBit(now))) return;
    debugLog(debug, " time periodic event day of week matches");
    const std::optional<time_t> boundary = nextBoundary(now);
    if (!boundary || nowTime < *boundary) return;
    debugLog(debug, " time periodic event activating.");
    if (activate(now, nowTime, *boundary)) return;
    m_refusedBoundary = *boundary;
    logWarning("[CALENDARMGR] id=" + stringUtil::tos(m_id) +
               " could not be switched on. Trying again at its next period boundary");
}

// The first period boundary after the last activation (or the last refused
// boundary); none when the period is 0 and today's only boundary has gone.
std::optional<time_t> calendarEntry::nextBoundary(const tm& now)
{
    const tm& offset = m_timeOffset; // all 0 when there is none
    const time_t first = timeOfDayOn(now, offset.tm_hour, offset.tm_min, offset.tm_sec);
    if (first < 0) throw std::runtime_error("Fatal date/time conversion error (next). id=" + stringUtil::tos(m_id));
    time_t last = mktime(&m_lastActivation);
    if (last < 0) throw std::runtime_error("Fatal date/time conversion error (last). id=" + stringUtil::tos(m_id));
    last = std::max(last, m_refusedBoundary);
    if (first > last) return first;
    const long period = secondsOf(m_startDate);
    if (period <= 0) return std::nullopt;
    return first + ((last - first) / period + 1) * period;
}

bool calendarEntry::removalCheck(const tm& now, bool keep, bool debug) const
{
    debugLog(debug, " is not active. Checking for removal");
    if (m_hasEndDate && tmDateGreater(now, m_endDate)) {
        debugLog(debug, " end date passed. removing");
        keep = false;
    }
    if (m_repeat == 0 && m_activationCount > 0) {
        debugLog(debug, " non-repating event concluded. removing");
        return false;
    }
    return keep;
}
