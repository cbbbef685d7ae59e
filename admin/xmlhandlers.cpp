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
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

// The elements below <response>, one per line, as the tree's writer writes them.
std::string bodyText(const ovnxml::node& response)
{
    std::ostringstream os;
    for (auto it = response.childrenBegin(); it != response.childrenEnd(); ++it) ovnxml::writeNode(os, it->get(), 0);
    std::string text = os.str();
    if (text.empty()) return text;
    return text.substr(text.front() == '\n' ? 1 : 0) + "\n";
}

constexpr xmlOperationEntry operations[] = {
    {"getendpoints", xmlGetEndpoints},     {"setendpoint", xmlSetEndpoint},
    {"deleteendpoint", xmlDeleteEndpoint}, {"listplaylists", xmlListPlaylists},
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
    runXmlOperation(operations[N].op, operations[N].operation, runningXmlServices(), request, params);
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

void runXmlOperation(const char* op, xmlOperation operation, const xmlServices& services, apiRequestPtr request,
                     const apiParams& params)
{
    uniString::utf8 seq;
    if (!apiBegin(op, request, params, seq)) return;
    ovnxml::node response("response", "");
    try {
        operation(services, params, response);
    } catch (const std::exception& e) {
        while (!response.childrenEmpty()) response.deleteChild(response.childrenBegin());
        xmlAddError(response, e.what());
    }
    xmlMarkRestart(response);
    apiFinish(request, apiReplyHead(seq) + bodyText(response));
}

std::span<const xmlOperationEntry> xmlOperations() { return operations; }

void addXmlOperations(apiOperationTable& table)
{
    addAll(table, std::make_index_sequence<std::size(operations)>{});
}
