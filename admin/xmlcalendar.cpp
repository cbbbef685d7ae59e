/*
 * Turns form fields into calls on the calendar manager and appends the outcome to the reply body.
 * Each operation does its work inside guarded, so a missing calendar, a refused relay URL or a
 * manager's exception becomes an error element. Listing passes the manager's XML through two
 * filters, first for characters XML forbids and then for credentials in relay URLs. Deleting and
 * switching off add nothing to the body when they succeed.
 */
#include "admin/xmlcalendar.h"

#include "admin/apistatus.h"

#include "inputs/relayreach.h"
#include "playlists/calendarmgr.h"

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

namespace {

calendarMgr& calendar(const apiServices& services)
{
    if (!services.calendar) throw std::runtime_error("No calendar");
    return *services.calendar;
}

std::string text(const apiParams& params, const char* name) { return apiParam(params, name).hideAsString(); }

// The text of an attribute value as the manager escaped it: the five
// entities and decimal references.
std::string unescaped(const std::string& value)
{
    static const std::pair<const char*, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < value.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : entities) {
            const size_t n = std::strlen(entity);
            // One pass from left to right, and what was replaced is not read again: "&amp;lt;"
            // gives "&lt;" and not "<".
            if (value.compare(i, n, entity) == 0) {
                out += c;
                i += n;
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        const size_t end = value.find(';', i);
        // Accepts one to three digits, which also keeps stoi from overflowing. For "&#10;" at 0
        // the semicolon is at 4, within 3 to 5, and a line feed comes out. What does not match is
        // copied as it stands.
        if (value.compare(i, 2, "&#") == 0 && end != std::string::npos && end > i + 2 && end <= i + 5 &&
            value.find_first_not_of("0123456789", i + 2) == end) {
            out += static_cast<char>(std::stoi(value.substr(i + 2, end - i - 2)) & 0xFF);
            i = end + 1;
            continue;
        }
        out += value[i++];
    }
    return out;
}

// Escaped as the manager escapes: tabs and line breaks as references.
std::string escapedAttribute(const std::string& value)
{
    std::string out;
    for (const char c : xmlEscaped(value)) {
        // An XML reader turns a raw tab or line break in an attribute into a space; a reference
        // such as "&#9;" keeps it.
        if (c == '\t' || c == '\n' || c == '\r')
            out += "&#" + std::to_string(static_cast<int>(c)) + ";";
        else
            out += c;
    }
    return out;
}

// A relay URL may carry "user:password@" before its host; the reply shows it
// without. Everything else stays as the manager wrote it.
std::string withoutRelayCredentials(std::string events)
{
    const std::string relay = "<relay ", url = " url=\"";
    for (size_t at = events.find(relay); at != std::string::npos; at = events.find(relay, at + 1)) {
        const size_t close = events.find('>', at);
        const size_t start = events.find(url, at);
        // A url found beyond this tag's end belongs to a later element, so this relay is passed
        // over.
        if (start == std::string::npos || start > close) continue;
        const size_t value = start + url.size();
        const size_t end = events.find('"', value);
        if (end == std::string::npos) break;
        // The URL is judged in its plain form, since escapes could hide the characters that mark
        // off the credentials, and is escaped again before it goes back.
        const std::string plain = unescaped(events.substr(value, end - value));
        const std::string shown = apiUrlWithoutCredentials(plain);
        // An unchanged URL keeps the manager's own bytes. The replacement lies behind at, so the
        // search position stays valid.
        if (shown != plain) events.replace(value, end - value, escapedAttribute(shown));
    }
    return events;
}

// A URL the relay would refuse at its first connection is refused here, where
// the operator sees why. One the relay cannot read is the manager's to judge.
void requireOutsideUrl(const config* options, const std::string& url)
{
    // Without options there are no ports to compare with, and a blank URL is left to the manager.
    if (!options || url.find_first_not_of(" \t\r\n") == std::string::npos) return;
    std::optional<relaySrc> src;
    try {
        src.emplace(url, 0);
    } catch (const std::exception&) {
        return;
    }
    if (relayUrlNamesDaemon(*src, daemonListenPorts(*options)))
        throw std::runtime_error("Relay url cannot name a port of this daemon");
}

int addEvent(calendarMgr& c, const config* options, const apiParams& p)
{
    const uniString::utf8 type = apiParam(p, "type");
    const std::string startDate = text(p, "startdate"), endDate = text(p, "enddate"),
                      startTime = text(p, "starttime"), duration = text(p, "duration"),
                      timeOffset = text(p, "timeoffset"), repeat = text(p, "repeat");
    if (type == uniString::utf8("playlist"))
        return c.addPlaylistEventLocked(startDate, endDate, startTime, duration, timeOffset, repeat,
                                        text(p, "loopatend"), text(p, "shuffle"), text(p, "priority"),
                                        apiParam(p, "name"));
    if (type == uniString::utf8("dj"))
        return c.addDJEventLocked(startDate, endDate, startTime, duration, timeOffset, repeat, text(p, "archive"),
                                  apiParam(p, "name"));
    if (type == uniString::utf8("relay")) {
        // Checked before the manager is called, so a refused URL never enters the calendar.
        requireOutsideUrl(options, text(p, "url"));
        return c.addRelayEventLocked(startDate, endDate, startTime, duration, timeOffset, repeat, text(p, "url"),
                                     text(p, "priority"));
    }
    throw std::runtime_error("Event type " + type.hideAsString() + " is not supported.");
}

// Runs the work and reports a standard exception as an error element after what the body already
// holds. The work should therefore append only when its result is complete, or the error would
// follow half a reply.
void guarded(std::string& body, const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        body += apiErrorElement(std::string(e.what()));
    }
}

} // namespace

// Text the manager copied raw from its events (a control character in a name)
// is made safe, so the reply stays readable.
void xmlListEvents(const apiServices& services, const apiParams&, std::string& body)
{
    guarded(body, [&] {
        const uniString::utf8 events = calendar(services).listEvents();
        body += "<data><eventlist>\n" + withoutRelayCredentials(xmlSafeText(events.hideAsString())) +
                "</eventlist></data>\n";
    });
}

void xmlAddEvent(const apiServices& services, const apiParams& params, std::string& body)
{
    guarded(body, [&] {
        // The id is fetched before the body is touched, so a failed add leaves no opened data
        // element.
        const int id = addEvent(calendar(services), services.options, params);
        body += "<data>" + simpleTag("id", id) + "</data>";
    });
}

void xmlDeleteEvent(const apiServices& services, const apiParams& params, std::string& body)
{
    // An id without digits reads as 0 and goes to the manager as that number.
    guarded(body, [&] { calendar(services).removeEventLocked(xmlNumber(apiParam(params, "id"))); });
}

void xmlAbortEvent(const apiServices& services, const apiParams& params, std::string& body)
{
    guarded(body, [&] {
        // The field's presence decides, not its value: an empty "id" asks for event 0 and does not
        // switch off every event.
        if (xmlHasParam(params, "id"))
            calendar(services).abortEvent(xmlNumber(apiParam(params, "id")));
        else
            calendar(services).abortAllEvents();
    });
}
