#pragma once
// What the XML API operations of endpoints, playlists, calendar events and DJ
// accounts share: the form fields, the subsystems they act on, and the pieces
// of the reply text. Clients match the reply bytes, so each operation writes
// its own text; every text handed to a piece here is plain, never escaped
// before.
//
// Threads: the operations run on the main thread, one request at a time.

#include "core/unistring.h"

#include <unistd.h>

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

class config;
class playlistMgr;
class calendarMgr;
class djManager;

// Decoded form fields, one value per name.
using xmlParams = std::map<uniString::utf8, uniString::utf8>;

// The subsystems of the run; one that is null does not exist now.
struct xmlServices {
    config* options = nullptr;
    playlistMgr* playlists = nullptr;
    calendarMgr* calendar = nullptr;
    djManager* djs = nullptr;
    // Deletes a playlist file: unlink(2) rules (0, or -1 with errno); tests make it fail.
    int (*removeFile)(const char* path) = ::unlink;
};

// One operation: reads the fields, acts, and appends what stands between the
// response line and "</response>\n" to body. Failures that the operation
// reports are an error element; what it does not catch leaves it.
using xmlOperation = void (*)(const xmlServices& services, const xmlParams& params, std::string& body);
struct xmlOperationEntry {
    const char* op;
    xmlOperation operation;
    // The operation places the restart element itself, after its change.
    bool placesRestart = false;
};

// Every operation of the four groups, by its "op" name (admin/xmlhandlers.cpp).
std::span<const xmlOperationEntry> xmlOperations();

// The value of the field, empty when the form did not carry it.
uniString::utf8 xmlParam(const xmlParams& params, const char* name);
bool xmlHasParam(const xmlParams& params, const char* name);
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
// "<tag>" + value + "</tag>", no line feed; the tag is the caller's constant.
std::string xmlTextTag(const char* tag, const std::string& text);
std::string xmlNumberTag(const char* tag, long long number);
std::string xmlFlagTag(const char* tag, bool flag);
// "<error>" + the escaped text + "</error>\n".
std::string xmlErrorElement(const std::string& text);
// "<restart>1</restart>\n" while a change waits for a restart, else empty.
std::string xmlRestartElement();
