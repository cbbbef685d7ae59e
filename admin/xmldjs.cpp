#include "admin/xmldjs.h"

#include "engine/components.h"
#include "playlists/calendarmgr.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <stdexcept>

namespace {

djManager& djs(const xmlServices& services)
{
    if (!services.djs) throw std::runtime_error("No DJ manager");
    return *services.djs;
}

void guarded(ovnxml::node& response, const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        xmlAddError(response, e.what());
    }
}

void appendBan(ovnxml::node& dj, long banTime)
{
    const time_t t = static_cast<time_t>(banTime);
    struct tm local {};
    if (!localtime_r(&t, &local)) return;
    ovnxml::node* banned = xmlAddElement(dj, "banned");
    xmlAddNumber(*banned, "year", local.tm_year + 1900LL);
    xmlAddNumber(*banned, "month", local.tm_mon + 1);
    xmlAddNumber(*banned, "day", local.tm_mday);
    xmlAddNumber(*banned, "hour", local.tm_hour);
    xmlAddNumber(*banned, "minute", local.tm_min);
    xmlAddNumber(*banned, "second", local.tm_sec);
}

struct account {
    uniString::utf8 name, password;
    int priority;
};

account accountFromForm(const xmlParams& params)
{
    const uniString::utf8 name = xmlParam(params, "name");
    const uniString::utf8 password = xmlParam(params, "password");
    const uniString::utf8 priority = xmlParam(params, "priority");
    if (name.empty()) throw std::runtime_error("Name is missing");
    if (password.empty()) throw std::runtime_error("Password is missing");
    if (priority.empty()) throw std::runtime_error("Priority is missing");
    return {name, password, xmlNumber(priority)};
}

} // namespace

long xmlBanSeconds(const uniString::utf8& duration)
{
    // Split keeping empty parts, so "1::30" is one hour and 30 seconds.
    const std::string text = duration.hideAsString();
    const long long scale[] = {3600, 60, 1};
    long long seconds = 0;
    size_t start = 0;
    for (int part = 0; part < 3 && start <= text.size(); ++part) {
        const size_t colon = std::min(text.find(':', start), text.size());
        seconds += xmlNumber(uniString::utf8(text.substr(start, colon - start))) * scale[part];
        start = colon + 1;
    }
    return static_cast<long>(seconds);
}

void xmlListDJs(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    const std::list<djMapInfo> accounts = djs(services).listDJs();
    const uniString::utf8 name = xmlParam(params, "name");
    ovnxml::node* list = xmlAddElement(*xmlAddElement(response, "data"), "djlist");
    for (const djMapInfo& a : accounts) {
        if (!name.empty() && name != a.login) continue;
        ovnxml::node* dj = xmlAddElement(*list, "dj");
        xmlAddText(*dj, "name", a.login.hideAsString());
        xmlAddNumber(*dj, "priority", a.priority);
        xmlAddFlag(*dj, "enabled", a.enabled);
        if (a.banTime != 0) appendBan(*dj, a.banTime);
    }
}

void xmlAddDJ(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    guarded(response, [&] {
        const account a = accountFromForm(params);
        djs(services).addDJ(a.name, a.password, a.priority);
    });
}

void xmlModifyDJ(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    guarded(response, [&] {
        const account a = accountFromForm(params);
        djs(services).modifyDJ(a.name, a.password, a.priority);
    });
}

void xmlDeleteDJ(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    guarded(response, [&] {
        const uniString::utf8 name = xmlParam(params, "name");
        if (name.empty()) throw std::runtime_error("Name is missing");
        djManager& manager = djs(services);
        if (services.calendar) services.calendar->removeDJEvents(name);
        manager.deleteDJ(name);
    });
}

void xmlKickDJ(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    guarded(response, [&] {
        const uniString::utf8 name = xmlParam(params, "name");
        uniString::utf8 duration = xmlParam(params, "duration");
        if (duration.empty()) duration = "00:15:00";
        const long seconds = xmlBanSeconds(duration);
        if (name.empty())
            djs(services).banActiveDJ(seconds);
        else
            djs(services).kickDJ(name, seconds);
    });
}

void xmlUnkickDJ(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    guarded(response, [&] {
        const uniString::utf8 name = xmlParam(params, "name");
        if (name.empty()) throw std::runtime_error("No name provided");
        djs(services).unbanDJ(name);
    });
}
