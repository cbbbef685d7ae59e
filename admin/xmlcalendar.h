#pragma once
// The calendar operations of the XML API over the calendar manager: list the
// events, add one, delete one, switch one or all off.

#include "admin/xmlcommon.h"

void xmlListEvents(const apiServices& services, const apiParams& params, std::string& body);
void xmlAddEvent(const apiServices& services, const apiParams& params, std::string& body);
void xmlDeleteEvent(const apiServices& services, const apiParams& params, std::string& body);
// Without an "id" field every active event is switched off.
void xmlAbortEvent(const apiServices& services, const apiParams& params, std::string& body);
