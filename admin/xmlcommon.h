#pragma once
// What the XML API operations of endpoints, playlists, calendar events and DJ
// accounts share: the form fields and the pieces of the reply text. Each is
// an apiOperation (admin/apidispatch.h) on the run's parts. Clients match the
// reply bytes, so each operation writes its own text; every text handed to a
// piece here is plain, never escaped before.
//
// The tags and the error element are apidispatch.h's; an exception's text
// goes to apiErrorElement as a std::string, so these replies carry it as
// UTF-8 text (a C string would go byte by byte).
//
// Threads: the operations run on the main thread, one request at a time.

#include "admin/apidispatch.h"
#include "core/unistring.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

// Every operation of the four groups, by its "op" name (admin/xmlhandlers.cpp).
std::span<const apiOperationEntry> xmlOperations();

// Whether the form carried the field (apiParam reads its value).
bool xmlHasParam(const apiParams& params, const char* name);
// Read the way atoi reads: blanks, a sign, digits; no digits is 0; saturates.
int xmlNumber(const uniString::utf8& text);
// A switch of the form: on only when exactly "1".
bool xmlFlag(const uniString::utf8& text);

// The text as an XML 1.0 reader takes it: ill-formed UTF-8 and the characters
// XML forbids (control characters other than tab, line feed and carriage
// return; U+FFFE, U+FFFF) each become U+FFFD. Markup stays as it is.
std::string xmlSafeText(const std::string& text);
// Whether the text may stand as an element name (letters, digits, '_', '-',
// '.', not starting with a digit, '-' or '.'; ASCII only).
bool xmlElementName(const std::string& text);

// The text escaped for an element or an attribute value: the five entities,
// U+FFFD for what XML cannot carry.
std::string xmlEscaped(const std::string& text);
