#pragma once
// What the XML API operations of endpoints, playlists, calendar events and DJ
// accounts share: the form fields, the subsystems they act on, and the pieces
// of the reply tree. The tree's writer escapes what it writes, so every text
// handed to a node here is plain text, never escaped before.
//
// Threads: the operations run on the main thread, one request at a time.

#include "core/unistring.h"
#include "core/xmltree.h"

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

// One operation: reads the fields, acts, and appends its children to the
// <response> element. Failures that the operation reports are an <error>
// child; what it does not catch leaves it.
using xmlOperation = void (*)(const xmlServices& services, const xmlParams& params, ovnxml::node& response);
struct xmlOperationEntry {
    const char* op;
    xmlOperation operation;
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
// return; U+FFFE, U+FFFF) each become U+FFFD. Markup stays for the writer.
std::string xmlSafeText(const std::string& text);
// Whether the text may stand as an element name (letters, digits, '_', '-',
// '.', not starting with a digit, '-' or '.'; ASCII only).
bool xmlElementName(const std::string& text);

// Append a child <name>text</name> (text made safe) and return it.
ovnxml::node* xmlAddText(ovnxml::node& parent, const std::string& name, const std::string& text);
ovnxml::node* xmlAddNumber(ovnxml::node& parent, const std::string& name, long long number);
ovnxml::node* xmlAddFlag(ovnxml::node& parent, const std::string& name, bool flag);
ovnxml::node* xmlAddElement(ovnxml::node& parent, const std::string& name);
void xmlAddAttribute(ovnxml::node& element, const std::string& key, const std::string& value);
// The <error> child of a failed operation.
void xmlAddError(ovnxml::node& response, const std::string& text);
// Adds <restart>1</restart> as the first child while a change waits for a
// restart, unless the response carries it already.
void xmlMarkRestart(ovnxml::node& response);
