#pragma once
// The XML API handlers of endpoints, playlists, calendar events and DJ
// accounts: each runs its operation (admin/xmlcommon.h) on the run's
// subsystems and answers with the common reply frame.

#include "admin/apidispatch.h"
#include "admin/xmlcommon.h"

// Adds every operation of xmlOperations() to the table.
void addXmlOperations(apiOperationTable& table);

// The subsystems of the running service: gConfig, gPlaylistMgr, gCalendarMgr
// and the DJ manager of the run.
xmlServices runningXmlServices();

// What stands between the response line and "</response>\n": the restart
// element (where the operation does not place it itself) and the operation's
// text. An exception of the operation becomes its error element.
std::string xmlOperationBody(const xmlOperationEntry& entry, const xmlServices& services, const xmlParams& params);

// The frame around one operation: the called record and the seq check, the
// reply head, the body and the answer; the request is always answered.
void runXmlOperation(const xmlOperationEntry& entry, const xmlServices& services, apiRequestPtr request,
                     const apiParams& params);
