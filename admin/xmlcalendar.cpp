#include "admin/xmlcalendar.h"

#include "admin/apistatus.h"

#include "playlists/calendarmgr.h"

#include <functional>
#include <stdexcept>

namespace {

calendarMgr& calendar(const xmlServices& services)
{
    if (!services.calendar) throw std::runtime_error("No calendar");
    return *services.calendar;
}

std::string text(const xmlParams& params, const char* name) { return xmlParam(params, name).hideAsString(); }

// A relay URL may carry "user:password@" before its host; the reply shows it without.
void hideRelayCredentials(ovnxml::node& event)
{
    ovnxml::node* relay = ovnxml::findNode(&event, "relay");
    if (!relay) return;
    const auto url = ovnxml::findAttribute(relay, "url");
    if (url != relay->attributes().end()) url->second = apiUrlWithoutCredentials(url->second);
}

// The manager writes its events as escaped XML text; it is read back into
// nodes so that the reply is one tree. Text the manager copied raw from its
// events (a control character in a name) is made safe before it is read.
void appendEvents(const std::string& events, ovnxml::node& list)
{
    std::unique_ptr<ovnxml::node> root = ovnxml::parseXML("<events>" + xmlSafeText(events) + "</events>");
    while (!root->childrenEmpty()) hideRelayCredentials(*list.addChild(root->detachChild(root->childrenBegin())));
}

int addEvent(calendarMgr& c, const xmlParams& p)
{
    const uniString::utf8 type = xmlParam(p, "type");
    const std::string startDate = text(p, "startdate"), endDate = text(p, "enddate"),
                      startTime = text(p, "starttime"), duration = text(p, "duration"),
                      timeOffset = text(p, "timeoffset"), repeat = text(p, "repeat");
    if (type == uniString::utf8("playlist"))
        return c.addPlaylistEventLocked(startDate, endDate, startTime, duration, timeOffset, repeat,
                                        text(p, "loopatend"), text(p, "shuffle"), text(p, "priority"),
                                        xmlParam(p, "name"));
    if (type == uniString::utf8("dj"))
        return c.addDJEventLocked(startDate, endDate, startTime, duration, timeOffset, repeat, text(p, "archive"),
                                  xmlParam(p, "name"));
    if (type == uniString::utf8("relay"))
        return c.addRelayEventLocked(startDate, endDate, startTime, duration, timeOffset, repeat, text(p, "url"),
                                     text(p, "priority"));
    throw std::runtime_error("Event type " + type.hideAsString() + " is not supported.");
}

void guarded(ovnxml::node& response, const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        xmlAddError(response, e.what());
    }
}

} // namespace

void xmlListEvents(const xmlServices& services, const xmlParams&, ovnxml::node& response)
{
    guarded(response, [&] {
        const uniString::utf8 events = calendar(services).listEvents();
        auto data = std::make_unique<ovnxml::node>("data", "");
        appendEvents(events.hideAsString(), *xmlAddElement(*data, "eventlist"));
        response.addChild(std::move(data));
    });
}

void xmlAddEvent(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    guarded(response, [&] {
        const int id = addEvent(calendar(services), params);
        xmlAddNumber(*xmlAddElement(response, "data"), "id", id);
    });
}

void xmlDeleteEvent(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    guarded(response, [&] { calendar(services).removeEventLocked(xmlNumber(xmlParam(params, "id"))); });
}

void xmlAbortEvent(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    guarded(response, [&] {
        if (xmlHasParam(params, "id"))
            calendar(services).abortEvent(xmlNumber(xmlParam(params, "id")));
        else
            calendar(services).abortAllEvents();
    });
}
