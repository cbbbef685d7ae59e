// The operations of the four groups, in the order of the operation table.

#include "admin/xmlcalendar.h"
#include "admin/xmlcommon.h"
#include "admin/xmldjs.h"
#include "admin/xmlendpoints.h"
#include "admin/xmlplaylists.h"

// The table is a local static, so it is built on the first call, once even when threads race, and
// does not depend on the initialization order of other files. Callers share the same const object,
// and the reference stays valid until the program's statics are destroyed.
const xmlOperationTable& xmlOperations()
{
    static const xmlOperationTable table = {
        {"getendpoints", xmlGetEndpoints},   {"setendpoint", xmlSetEndpoint},
        {"deleteendpoint", xmlDeleteEndpoint}, {"listplaylists", xmlListPlaylists},
        {"playlistdata", xmlPlaylistData},   {"addplaylist", xmlAddPlaylist},
        {"deleteplaylist", xmlDeletePlaylist}, {"listevents", xmlListEvents},
        {"deleteevent", xmlDeleteEvent},     {"addevent", xmlAddEvent},
        {"abortevent", xmlAbortEvent},       {"listdjs", xmlListDJs},
        {"deletedj", xmlDeleteDJ},           {"adddj", xmlAddDJ},
        {"modifydj", xmlModifyDJ},           {"kickdj", xmlKickDJ},
        {"unkickdj", xmlUnkickDJ},
    };
    return table;
}
