/*
 * Binds the request names of the endpoint, playlist, calendar event and DJ operations to their
 * handlers in one constant table, which is either viewed in place or handed row by row to an
 * operation table.
 */
#include "admin/xmlhandlers.h"

#include "admin/xmlcalendar.h"
#include "admin/xmldjs.h"
#include "admin/xmlendpoints.h"
#include "admin/xmlplaylists.h"

namespace {

// Rows marked apiPlacesRestart belong to handlers that write the restart element themselves:
// xmlSetEndpoint before the endpoint, xmlDeleteEndpoint after it.
constexpr apiOperationEntry operations[] = {
    {"getendpoints", xmlGetEndpoints},
    {"setendpoint", xmlSetEndpoint, apiPlacesRestart},
    {"deleteendpoint", xmlDeleteEndpoint, apiPlacesRestart},
    {"listplaylists", xmlListPlaylists},
    {"playlistdata", xmlPlaylistData},
    {"addplaylist", xmlAddPlaylist},
    {"deleteplaylist", xmlDeletePlaylist},
    {"listevents", xmlListEvents},
    {"deleteevent", xmlDeleteEvent},
    {"addevent", xmlAddEvent},
    {"abortevent", xmlAbortEvent},
    {"listdjs", xmlListDJs},
    {"deletedj", xmlDeleteDJ},
    {"adddj", xmlAddDJ},
    {"modifydj", xmlModifyDJ},
    {"kickdj", xmlKickDJ},
    {"unkickdj", xmlUnkickDJ},
};

} // namespace

std::span<const apiOperationEntry> xmlOperations() { return operations; }

void addXmlOperations(apiOperationTable& table)
{
    for (const apiOperationEntry& entry : operations) table.add(entry);
}
