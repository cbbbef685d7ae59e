/*
 * Lists, adds, changes, deletes, bans and unbans DJ accounts through the DJ manager, from the
 * fields of a form. The operations that change something run inside guarded, which turns a
 * standard exception into an error element; on success they append nothing. Add and modify share
 * one reader of the form, so both demand the same fields.
 */
#include "admin/xmldjs.h"

#include "config/config.h"
#include "engine/run.h"
#include "playlists/calendarmgr.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <stdexcept>

namespace {

djManager& djs(const apiServices& services)
{
    if (!services.djs) throw std::runtime_error("No DJ manager");
    return *services.djs;
}

void guarded(std::string& body, const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        body += apiErrorElement(std::string(e.what()));
    }
}

// Writes the time in the daemon's local zone. tm_year counts from 1900 and tm_mon from 0, so 125
// and 0 are written as 2025 and 1. A time that cannot be converted leaves the element out.
void appendBan(std::string& out, long banTime)
{
    const time_t t = static_cast<time_t>(banTime);
    struct tm local {};
    if (!localtime_r(&t, &local)) return;
    out += "<banned>\n" + simpleTag("year", local.tm_year + 1900LL) + "\n" + simpleTag("month", local.tm_mon + 1) +
           "\n" + simpleTag("day", local.tm_mday) + "\n" + simpleTag("hour", local.tm_hour) + "\n" +
           simpleTag("minute", local.tm_min) + "\n" + simpleTag("second", local.tm_sec) + "\n</banned>\n";
}

struct account {
    uniString::utf8 name, password;
    int priority;
};

// Throws at the first field that is missing or cannot be stored, before the manager is called. A
// priority without digits is not refused but read as 0.
account accountFromForm(const apiParams& params)
{
    const uniString::utf8 name = apiParam(params, "name");
    const uniString::utf8 password = apiParam(params, "password");
    const uniString::utf8 priority = apiParam(params, "priority");
    if (name.empty()) throw std::runtime_error("Name is missing");
    if (password.empty()) throw std::runtime_error("Password is missing");
    if (priority.empty()) throw std::runtime_error("Priority is missing");
    // The configuration file holds the accounts, numbered when it is written:
    // what it would not give back is lost or changed at the next start.
    config::requireStorable("name", config::widestListKey("djlogin"), name);
    config::requireStorable("password", config::widestListKey("djpassword"), password);
    return {name, password, xmlNumber(priority)};
}

} // namespace

// Parts count from the left as hours, minutes and seconds, so "1:30" is 3600 + 1800 = 5400 seconds
// and a bare "90" is 90 hours. A fourth part is ignored.
long xmlBanSeconds(const uniString::utf8& duration)
{
    // Split keeping empty parts, so "1::30" is one hour and 30 seconds.
    const std::string text = duration.hideAsString();
    const long long scale[] = {3600, 60, 1};
    // Wider than int because a part may be as large as an int holds and is then multiplied by up
    // to 3600.
    long long seconds = 0;
    size_t start = 0;
    for (int part = 0; part < 3 && start <= text.size(); ++part) {
        // Without a further colon the part runs to the end of the text; start then lies one past
        // the size and ends the loop. After a trailing colon start equals the size, and the empty
        // part adds 0.
        const size_t colon = std::min(text.find(':', start), text.size());
        seconds += xmlNumber(uniString::utf8(text.substr(start, colon - start))) * scale[part];
        start = colon + 1;
    }
    return static_cast<long>(seconds);
}

void xmlListDJs(const apiServices& services, const apiParams& params, std::string& body)
{
    // Fetched before the body is touched, so an exception here leaves no opened list. A name that
    // matches no account gives an empty list, not an error.
    const std::list<djMapInfo> accounts = djs(services).listDJs();
    const uniString::utf8 name = apiParam(params, "name");
    body += "<data>\n<djlist>\n";
    for (const djMapInfo& a : accounts) {
        if (!name.empty() && name != a.login) continue;
        body += "<dj>\n" + simpleTag("name", a.login) + "\n" + simpleTag("priority", a.priority) + "\n" +
                simpleTag("enabled", a.enabled) + "\n";
        if (a.banTime != 0) appendBan(body, a.banTime);
        body += "</dj>\n";
    }
    body += "</djlist>\n</data>\n";
}

void xmlAddDJ(const apiServices& services, const apiParams& params, std::string& body)
{
    guarded(body, [&] {
        const account a = accountFromForm(params);
        djs(services).addDJ(a.name, a.password, a.priority);
    });
}

void xmlModifyDJ(const apiServices& services, const apiParams& params, std::string& body)
{
    guarded(body, [&] {
        const account a = accountFromForm(params);
        djs(services).modifyDJ(a.name, a.password, a.priority);
    });
}

void xmlDeleteDJ(const apiServices& services, const apiParams& params, std::string& body)
{
    guarded(body, [&] {
        const uniString::utf8 name = apiParam(params, "name");
        if (name.empty()) throw std::runtime_error("Name is missing");
        // The manager is looked up before the calendar is changed: were it missing, the exception
        // would come while the DJ's events are still there.
        djManager& manager = djs(services);
        if (services.calendar) services.calendar->removeDJEvents(name);
        manager.deleteDJ(name);
    });
}

void xmlKickDJ(const apiServices& services, const apiParams& params, std::string& body)
{
    guarded(body, [&] {
        const uniString::utf8 name = apiParam(params, "name");
        uniString::utf8 duration = apiParam(params, "duration");
        // An absent or empty duration means 15 minutes, 900 seconds.
        if (duration.empty()) duration = "00:15:00";
        const long seconds = xmlBanSeconds(duration);
        // Without a name the ban falls on the DJ who is active now.
        if (name.empty())
            djs(services).banActiveDJ(seconds);
        else
            djs(services).kickDJ(name, seconds);
    });
}

void xmlUnkickDJ(const apiServices& services, const apiParams& params, std::string& body)
{
    guarded(body, [&] {
        const uniString::utf8 name = apiParam(params, "name");
        // Unlike a kick, lifting a ban has no default DJ to fall back on.
        if (name.empty()) throw std::runtime_error("No name provided");
        djs(services).unbanDJ(name);
    });
}
