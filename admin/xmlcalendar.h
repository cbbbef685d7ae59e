#pragma once
// The calendar operations of the XML API over the calendar manager: list the
// events, add one, delete one, switch one or all off.

#include "admin/xmlcommon.h"

void xmlListEvents(const xmlServices& services, const xmlParams& params, std::string& body);
void xmlAddEvent(const xmlServices& services, const xmlParams& params, std::string& body);
void xmlDeleteEvent(const xmlServices& services, const xmlParams& params, std::string& body);
// Without an "id" field every active event is switched off.
void xmlAbortEvent(const xmlServices& services, const xmlParams& params, std::string& body);
