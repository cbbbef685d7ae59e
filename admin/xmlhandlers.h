#pragma once
// The XML API operations of endpoints, playlists, calendar events and DJ
// accounts, as rows of the operation table.

#include "admin/apidispatch.h"
#include "admin/xmlcommon.h"

// Adds every operation of xmlOperations() to the table.
void addXmlOperations(apiOperationTable& table);
