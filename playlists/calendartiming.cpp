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

constexpr long secondsPerDay = 86400;

long secondsOf(const tm& t)
{
    return static_cast<long>(t.tm_hour) * 3600 + static_cast<long>(t.tm_min) * 60 + t.tm_sec;
}

// The date `days` days before `now`, with its weekday; noon keeps mktime away
// from a DST change.
tm dayBefore(const tm& now, int days)
{
    if (days == 0) return now;
    tm day = now;
    day.tm_mday -= days;
    day.tm_hour = 12;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    mktime(&day);
    return day;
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
    // A window of the last day may still be open after midnight.
    if (m_hasEndDate && tmDateGreater(dayBefore(now, windowDaysBack()), m_endDate)) return true;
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
    // With a duration the window from the start date decides: it may run past midnight.
    if (m_hasStartDate && tmDateNotEqual(m_startDate, now) && !m_hasDuration) return true;
    if (m_hasStartDate && !withinDates(m_startDate)) return true;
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

// The newest window that has opened on a day of the mask decides. With a
// duration it may have opened on an earlier day (a night slot after midnight);
// a run is recorded for the window's day, so tonight's window still runs.
bool calendarEntry::weekdayCheck(const tm& now, time_t nowTime, bool debug)
{
    debugLog(debug, " is a repeating event");
    const int daysBack = windowDaysBack();
    for (int back = 0; back <= daysBack; ++back) {
        const tm day = dayBefore(now, back);
        if (!(m_repeat & dayBit(day)) || !withinDates(day)) continue;
        debugLog(debug, " repeating event day of week matches");
        const time_t start = timeOfDayOn(day, m_startDate.tm_hour, m_startDate.tm_min, m_startDate.tm_sec);
        if (start < 0) throw std::runtime_error("Fatal date/time conversion error. id=" + stringUtil::tos(m_id));
        if (start > nowTime) continue; // opens later
        if (tmDateEqual(m_lastActivation, day)) return true;
        debugLog(debug, " repeating event not yet run today");
        if (m_hasDuration && nowTime >= start + m_duration) return true;
        debugLog(debug, " repeating event activating.");
        if (!activate(now, nowTime, start)) return false;
        m_lastActivation = day;
        return true;
    }
    return true;
}

// How many days before today a window that is open now can have opened. A
// week is enough: a window open for longer has a newer one of the same weekday.
int calendarEntry::windowDaysBack() const
{
    const bool weekday = m_repeat != 0 && !(m_repeat & timePeriodic);
    const bool datedOnce = m_repeat == 0 && m_hasStartDate;
    if (!m_hasDuration || !(weekday || datedOnce)) return 0;
    const long reach = (secondsOf(m_startDate) + m_duration) / secondsPerDay + 1;
    return static_cast<int>(std::clamp(reach, 0L, 7L));
}

bool calendarEntry::withinDates(const tm& day) const
{
    return !(m_hasStartDate && tmDateGreater(m_startDate, day)) && !(m_hasEndDate && tmDateGreater(day, m_endDate));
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
