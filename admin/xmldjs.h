#pragma once
// The DJ account operations of the XML API over the DJ manager (and, for a
// deletion, the calendar's DJ events). No reply shows a password.

#include "admin/xmlcommon.h"

void xmlListDJs(const apiServices& services, const apiParams& params, std::string& body);
void xmlAddDJ(const apiServices& services, const apiParams& params, std::string& body);
void xmlModifyDJ(const apiServices& services, const apiParams& params, std::string& body);
void xmlDeleteDJ(const apiServices& services, const apiParams& params, std::string& body);
// Without "name" the DJ on air is banned; "duration" is h:m:s, 00:15:00 when empty.
void xmlKickDJ(const apiServices& services, const apiParams& params, std::string& body);
void xmlUnkickDJ(const apiServices& services, const apiParams& params, std::string& body);

// Seconds of an h:m:s text, each part signed and unbounded; parts left out count 0.
long xmlBanSeconds(const uniString::utf8& duration);
