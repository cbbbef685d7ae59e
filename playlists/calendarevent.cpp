// Calendar events: reading their texts, their XML and log forms, and what each
// kind switches. The timing step is in calendartiming.cpp.

#include "playlists/calendarevent.h"
#include "playlists/calendarswitch.h"

#include "config/config.h"
#include "core/stringutil.h"
#include "core/xmlescape.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

namespace {

// atoi without its undefined overflow: out-of-range values stick at the limits.
int textToInt(const std::string& text)
{
    // Reads blanks, one optional sign, then digits up to the first other character: "12abc" gives
    // 12, while "abc" and "+-5" give 0.
    size_t i = 0;
    while (i < text.size() && stringUtil::safe_is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && stringUtil::safe_is_digit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        // Held one above INT_MAX so that "-2147483648" still comes out exactly. The cap also keeps
        // the next multiplication by ten far inside long long, however many digits follow.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// For date arithmetic done in long long, where a year or month already at the int limits would
// overflow when its offset is added.
int clampToInt(long long v)
{
    if (v > INT_MAX) return INT_MAX;
    return v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// Fails on the field count alone and leaves out untouched then. Fields that are not numbers count
// as 0, so "a:b:c" is read as 0, 0, 0.
bool threeFields(const std::string& text, char separator, int (&out)[3])
{
    const std::vector<std::string> fields = stringUtil::tokenizer(text, separator);
    if (fields.size() != 3) return false;
    for (int i = 0; i < 3; ++i) out[i] = textToInt(fields[i]);
    return true;
}

// "1" and "0" exactly; anything else inherits (2).
int threeWay(const std::string& text)
{
    if (text == "1") return 1;
    return text == "0" ? 0 : 2;
}

// Writes the 2 as "inherit", which threeWay reads back as 2, so the setting survives a save and
// reload.
const char* threeWayText(int value)
{
    if (value == 1) return "1";
    return value == 0 ? "0" : "inherit";
}

// The value goes in unescaped, so pass only text without XML special characters, such as the
// formatted numbers, times and dates used here.
std::string attr(const char* name, const std::string& value) { return std::string(" ") + name + "=\"" + value + "\""; }

// A relay URL may carry "user:password@" in front of its host: kept out of the log.
std::string withoutCredentials(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    // Searches backwards from the end of the host part: the last "@" there is the separator, so a
    // password containing "@" goes as a whole, and an "@" in the path or query is not taken for
    // one. The test for 0 keeps end - 1 from wrapping round.
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

} // namespace

int calendarEntry::numberFromText(const std::string& text) { return textToInt(text); }

// Sets only the three time fields and leaves the date in t alone, which lets the constructor put a
// start time on top of a start date. Unreadable text changes nothing.
bool calendarEntry::tmFromTimeString(tm& t, const std::string& text)
{
    int f[3];
    if (!threeFields(text, ':', f)) return false;
    t.tm_hour = f[0];
    t.tm_min = f[1];
    t.tm_sec = f[2];
    return true;
}

bool calendarEntry::tmFromDateString(tm& t, const std::string& text)
{
    // Cleared before the text is read, so unreadable text also leaves a zeroed record, time of day
    // included.
    t = tm{};
    int f[3];
    if (!threeFields(text, '/', f)) return false;
    // struct tm counts years from 1900 and months from 0: "2024/03/05" becomes 124, 2 and 5.
    t.tm_year = clampToInt(static_cast<long long>(f[0]) - 1900);
    t.tm_mon = clampToInt(static_cast<long long>(f[1]) - 1);
    t.tm_mday = f[2];
    // Negative means unknown: mktime then works out itself whether daylight saving time applies on
    // that date.
    t.tm_isdst = -1;
    return true;
}

// For example, 90061 seconds give "25:01:01".
std::string calendarEntry::time_tToString(long seconds)
{
    char buf[80];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", seconds / 3600, (seconds % 3600) / 60, (seconds % 3600) % 60);
    return buf;
}

std::string calendarEntry::tmTimeToString(const tm& t)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string calendarEntry::tmDateToString(const tm& t)
{
    char buf[64];
    // Widened before the offsets are added, because the reader can leave values at the int limits.
    // Undoes the shifts of tmFromDateString: 124 and 2 print as 2024 and 03.
    std::snprintf(buf, sizeof buf, "%04lld/%02lld/%02d", static_cast<long long>(t.tm_year) + 1900,
                  static_cast<long long>(t.tm_mon) + 1, t.tm_mday);
    return buf;
}

std::string calendarEntry::tmAsString(const tm& t)
{
    using stringUtil::tos;
    return "year:" + tos(t.tm_year) + ",mon:" + tos(t.tm_mon) + ",mday:" + tos(t.tm_mday) + ",hour:" + tos(t.tm_hour) +
           ",min:" + tos(t.tm_min) + ",sec:" + tos(t.tm_sec) + ",isdst:" + tos(t.tm_isdst) +
           ",wday:" + tos(t.tm_wday) + ",yday:" + tos(t.tm_yday);
}

calendarEntry::calendarEntry(calendarSwitch& target, time_t createdAt, int id, const std::string& startDate,
                             const std::string& endDate, const std::string& startTime, const std::string& duration,
                             const std::string& timeOffset, const std::string& repeat)
    : m_target(target), m_id(id)
{
    // Each flag records whether its text could be read, and calendarLineXML writes only the
    // attributes whose flag is set. The start time has no flag: if unreadable, it stays at
    // 00:00:00.
    m_hasTimeOffset = tmFromTimeString(m_timeOffset, timeOffset);
    m_hasStartDate = tmFromDateString(m_startDate, startDate);
    m_hasEndDate = tmFromDateString(m_endDate, endDate);
    // After the date, which zeroes the whole record.
    tmFromTimeString(m_startDate, startTime);
    tm d{};
    m_hasDuration = tmFromTimeString(d, duration);
    // The duration is parsed like a time of day and folded into seconds: "01:30:00" gives 5400.
    // Without a readable text it stays 0 and m_hasDuration tells the two apart.
    if (m_hasDuration) m_duration = static_cast<long>(d.tm_hour) * 3600 + static_cast<long>(d.tm_min) * 60 + d.tm_sec;
    // A mask, not a count: Monday to Friday is 2 + 4 + 8 + 16 + 32 = 62. Empty or unreadable text
    // gives 0, no repeat.
    m_repeat = textToInt(repeat);
    if (m_repeat & timePeriodic) localtime_r(&createdAt, &m_lastActivation);
}

bool calendarEntry::activate(const tm& now, time_t nowTime, time_t windowStart)
{
    // Switching comes first, so that a refusal or an exception leaves the times, the count and
    // m_active as they were.
    if (!switchOn(nowTime)) return false;
    m_lastActivationTime = nowTime;
    m_lastActivation = now;
    // Kept apart from nowTime, since the window may have begun before the pass that switches the
    // event on.
    m_activationStart = windowStart;
    m_active = true;
    ++m_activationCount;
    return true;
}

void calendarEntry::deactivate()
{
    if (!m_active) return;
    // m_active falls only after switchOff returns. If that throws, the event still counts as
    // active and a later call tries again.
    switchOff();
    m_active = false;
}

uniString::utf8 calendarEntry::escape(const uniString::utf8& text)
{
    // Tabs and line breaks as references: the parser would fold them into blanks.
    uniString::utf8 out;
    // The references are added after xmlEscape. The other way round, the "&" of "&#9;" for a tab
    // would itself be escaped and read back as plain text.
    for (const unsigned char c : uniString::xmlEscape(text)) {
        if (c == '\t' || c == '\n' || c == '\r')
            out += "&#" + stringUtil::tos(static_cast<int>(c)) + ";";
        else
            out += c;
    }
    return out;
}

uniString::utf8 calendarEntry::calendarLineXML() const
{
    // m_startDate holds both date and time, so the time is written in every case but the date only
    // if one was read; otherwise the zeroed date would be saved as a real one.
    std::string line = "<calendar  starttime=\"" + tmTimeToString(m_startDate) + "\"";
    if (m_hasStartDate) line += attr("startdate", tmDateToString(m_startDate));
    if (m_hasEndDate) line += attr("enddate", tmDateToString(m_endDate));
    if (m_hasDuration) line += attr("duration", time_tToString(m_duration));
    if (m_hasTimeOffset) line += attr("timeoffset", tmTimeToString(m_timeOffset));
    if (m_repeat != 0) line += attr("repeat", stringUtil::tos(m_repeat));
    return line + " />\n";
}

uniString::utf8 calendarEntry::asXML(bool fileForm) const
{
    uniString::utf8 xml = uniString::utf8("<event type=\"") + kind() + "\">\n" + elementXML();
    // The active state and the id belong to the running event, so the file form leaves them out.
    if (!fileForm) {
        xml += std::string("<active>") + (m_active ? "1" : "0") + "</active>\n";
        xml += "<id>" + stringUtil::tos(m_id) + "</id>\n";
    }
    return xml + calendarLineXML() + "</event>\n";
}

uniString::utf8 calendarEntry::debugInfo() const
{
    using stringUtil::tos;
    // Prints values along with their flags, so a zeroed date that was never set can be told from
    // one that was read.
    const std::string base = " m_id=" + tos(m_id) + " m_startDate=" + tmAsString(m_startDate) +
                             " m_endDate=" + tmAsString(m_endDate) + " m_duration=" + tos(m_duration) +
                             " m_timeOffset=" + tmAsString(m_timeOffset) + " m_hasStartDate=" + tos(m_hasStartDate) +
                             " m_hasEndDate=" + tos(m_hasEndDate) + " m_hasDuration=" + tos(m_hasDuration) +
                             " m_hasTimeOffset=" + tos(m_hasTimeOffset) + " m_repeat=" + tos(m_repeat);
    return kindDebugInfo() + base;
}

// ---- playlist events ----

calendarEntry_playlist::calendarEntry_playlist(calendarSwitch& target, time_t createdAt, int id,
                                               const std::string& startDate, const std::string& endDate,
                                               const std::string& startTime, const std::string& duration,
                                               const std::string& timeOffset, const std::string& repeat,
                                               const std::string& loopAtEnd, const std::string& shuffle,
                                               const std::string& priority, const uniString::utf8& playlist)
    : calendarEntry(target, createdAt, id, startDate, endDate, startTime, duration, timeOffset, repeat),
      m_loopAtEnd(loopAtEnd == "1"), m_shuffle(threeWay(shuffle)),
      m_priority(priority.empty() ? 1 : textToInt(priority)), m_playlist(playlist)
{
}

uniString::utf8 calendarEntry_playlist::elementXML() const
{
    // The name is the only free text here and needs escaping; the attributes come from fixed words
    // and an int.
    return "<playlist loopatend=\"" + std::string(m_loopAtEnd ? "1" : "0") + "\" shuffle=\"" +
           threeWayText(m_shuffle) + "\" priority=\"" + stringUtil::tos(m_priority) + "\" >" + escape(m_playlist) +
           "</playlist>\n";
}

uniString::utf8 calendarEntry_playlist::kindDebugInfo() const
{
    return " m_playlist=" + m_playlist + " m_loopAtEnd=" + stringUtil::tos(m_loopAtEnd) +
           " m_priority=" + stringUtil::tos(m_priority) + " m_shuffle=" + stringUtil::tos(m_shuffle) + " ";
}

bool calendarEntry_playlist::switchOn(time_t nowTime)
{
    // An inherited shuffle is looked up at each activation, not at creation, so a changed option
    // takes effect the next time the event switches on.
    const bool shuffle = m_shuffle == 2 ? gConfig.shuffle() != 0 : m_shuffle == 1;
    // The event's id goes along because switchOff names only the id: two events for the same
    // playlist stay distinct. duration() is 0 for an event without one.
    return target().activatePlaylist(id(), m_playlist, m_loopAtEnd, m_priority, shuffle, duration(), nowTime);
}

void calendarEntry_playlist::switchOff() { target().deactivatePlaylist(id()); }

// ---- DJ events ----

calendarEntry_dj::calendarEntry_dj(calendarSwitch& target, time_t createdAt, int id, const std::string& startDate,
                                   const std::string& endDate, const std::string& startTime,
                                   const std::string& duration, const std::string& timeOffset,
                                   const std::string& repeat, const std::string& archive,
                                   const uniString::utf8& djName)
    : calendarEntry(target, createdAt, id, startDate, endDate, startTime, duration, timeOffset, repeat),
      m_djName(djName), m_archive(threeWay(archive))
{
}

uniString::utf8 calendarEntry_dj::elementXML() const
{
    // An inherited setting is written as "inherit", not as the option's present value, so it still
    // follows the option after a reload.
    return uniString::utf8("<dj archive=\"") + threeWayText(m_archive) + "\">" + escape(m_djName) + "</dj>\n";
}

uniString::utf8 calendarEntry_dj::kindDebugInfo() const
{
    return " m_djName=" + m_djName + " " + " m_archive=" + stringUtil::tos(m_archive) + " ";
}

bool calendarEntry_dj::switchOn(time_t)
{
    // As with shuffle, 2 takes the option's value at the moment of activation.
    const bool archive = m_archive == 2 ? gConfig.djCapture() : m_archive == 1;
    // A false from here makes activate record nothing, and so deactivate will not disable the
    // account on this event's behalf.
    return target().enableDJ(m_djName, archive);
}

void calendarEntry_dj::switchOff() { target().disableDJ(m_djName); }

// ---- relay events ----

calendarEntry_relay::calendarEntry_relay(calendarSwitch& target, time_t createdAt, int id,
                                         const std::string& startDate, const std::string& endDate,
                                         const std::string& startTime, const std::string& duration,
                                         const std::string& timeOffset, const std::string& repeat,
                                         const std::string& url, int priority)
    : calendarEntry(target, createdAt, id, startDate, endDate, startTime, duration, timeOffset, repeat), m_url(url),
      m_priority(priority)
{
}

uniString::utf8 calendarEntry_relay::elementXML() const
{
    // Escaping matters for URLs too: a query such as "a=1&b=2" would otherwise break the
    // attribute.
    return "<relay priority=\"" + stringUtil::tos(m_priority) + "\" url=\"" + escape(uniString::utf8(m_url)) +
           "\" />\n";
}

uniString::utf8 calendarEntry_relay::kindDebugInfo() const
{
    // This text is meant for the log, hence the shortened URL; m_url itself keeps its user and
    // password for the connection.
    return " m_url=" + withoutCredentials(m_url) + " " + " m_priority=" + stringUtil::tos(m_priority) + " ";
}

bool calendarEntry_relay::switchOn(time_t)
{
    target().enableRelay(m_url, m_priority);
    // No refusal is reported for a relay, so unless enableRelay throws, activate counts the event
    // as active.
    return true;
}

// Passes the same URL and priority as switchOn; neither member changes in between, so the pair
// matches what was enabled.
void calendarEntry_relay::switchOff() { target().disableRelay(m_url, m_priority); }
