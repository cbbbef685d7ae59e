#include "admin/xmlhandlers.h"

#include "admin/xmlcalendar.h"
#include "admin/xmldjs.h"
#include "admin/xmlendpoints.h"
#include "admin/xmlplaylists.h"

#include "config/config.h"
#include "engine/components.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <iterator>
#include <stdexcept>
#include <utility>

namespace {

constexpr xmlOperationEntry operations[] = {
    {"getendpoints", xmlGetEndpoints},           {"setendpoint", xmlSetEndpoint, true},
    {"deleteendpoint", xmlDeleteEndpoint, true}, {"listplaylists", xmlListPlaylists},
    {"playlistdata", xmlPlaylistData},     {"addplaylist", xmlAddPlaylist},
    {"deleteplaylist", xmlDeletePlaylist}, {"listevents", xmlListEvents},
    {"deleteevent", xmlDeleteEvent},       {"addevent", xmlAddEvent},
    {"abortevent", xmlAbortEvent},         {"listdjs", xmlListDJs},
    {"deletedj", xmlDeleteDJ},             {"adddj", xmlAddDJ},
    {"modifydj", xmlModifyDJ},             {"kickdj", xmlKickDJ},
    {"unkickdj", xmlUnkickDJ},
};

// One handler per operation: the table holds plain function pointers.
template <size_t N> void API_xml(apiRequestPtr request, apiParams& params)
{
    runXmlOperation(operations[N], runningXmlServices(), request, params);
}

template <size_t... N> void addAll(apiOperationTable& table, std::index_sequence<N...>)
{
    (table.add(operations[N].op, API_xml<N>), ...);
}

} // namespace

xmlServices runningXmlServices()
{
    xmlServices services;
    services.options = &gConfig;
    services.playlists = gPlaylistMgr;
    services.calendar = gCalendarMgr;
    services.djs = currentDJManager();
    return services;
}

std::string xmlOperationBody(const xmlOperationEntry& entry, const xmlServices& services, const xmlParams& params)
{
    std::string body;
    try {
        entry.operation(services, params, body);
    } catch (const std::exception& e) {
        body = xmlErrorElement(e.what());
    }
    // Read after the operation: setendpoint and deleteendpoint set the flag.
    return entry.placesRestart ? body : xmlRestartElement() + body;
}

void runXmlOperation(const xmlOperationEntry& entry, const xmlServices& services, apiRequestPtr request,
                     const apiParams& params)
{
    uniString::utf8 seq;
    if (!apiBegin(entry.op, request, params, seq)) return;
    apiFinish(request, apiReplyHead(seq) + xmlOperationBody(entry, services, params));
}

std::span<const xmlOperationEntry> xmlOperations() { return operations; }

void addXmlOperations(apiOperationTable& table)
{
    addAll(table, std::make_index_sequence<std::size(operations)>{});
}
