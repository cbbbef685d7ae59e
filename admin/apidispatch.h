#pragma once
// The XML API: the table from operation name to operation, the dispatch of
// one queued /api request in the frame every reply shares, and the pieces
// every operation builds its text from.
// Main thread only. A table is filled before the server that uses it is made
// and only read afterwards.
//
// Every text that goes into a reply passes through exactly one escaper here
// (apiXmlEscape, apiXmlEscapeString or simpleTag); hand them plain text.

#include "admin/httpserver/requestentry.h"
#include "core/unistring.h"

#include <unistd.h>

#include <concepts>
#include <functional>
#include <map>
#include <string>

class config;
class playlistMgr;
class calendarMgr;
class djManager;
class msgQueue;
class endpointManager;
struct sourceRegistrations;
class serviceFailure;

// Form field name to value, both decoded; one value per name.
using apiParams = std::map<uniString::utf8, uniString::utf8>;
using apiRequestPtr = refPtr<httpServer_RequestEntry>;

// The parts of the run an operation acts on, handed to the server by whoever
// makes it; one that is null does not exist now.
struct apiServices {
    config* options = nullptr;
    playlistMgr* playlists = nullptr;
    calendarMgr* calendar = nullptr;
    djManager* djs = nullptr;
    msgQueue* messages = nullptr;                // the main loop's queue
    endpointManager* endpoints = nullptr;          // the endpoints and their running senders
    const sourceRegistrations* sources = nullptr;  // which source is on the air, the DJ and relay on it
    serviceFailure* failure = nullptr;             // the run's stop request (quit)
    // Why a restart now is refused, logged (engine/control.h: refusedRestart); unset: never.
    std::function<uniString::utf8()> refusedRestart = nullptr;
    // Deletes a playlist file: unlink(2) rules (0, or -1 with errno); tests make it fail.
    int (*removeFile)(const char* path) = ::unlink;
};

// The run's registrations, or an empty set (no source but the playlist) without them.
const sourceRegistrations& apiSources(const apiServices& run);

// One operation: reads the fields, acts on the run's parts, and appends what
// stands between the response line and "</response>\n" to body. Failures that
// it reports are an error element; a std::exception it does not catch becomes
// the error element of the reply.
using apiOperation = void (*)(const apiServices& run, const apiParams& params, std::string& body);

// How the dispatcher frames an operation's body: a set of these.
enum apiFrame : unsigned {
    apiPlainFrame = 0,
    // The operation places the restart element itself, after its change.
    apiPlacesRestart = 1,
    // Its reply is left out of the apidebug record (logdata: it would come back in the next one).
    apiReplyNotLogged = 2,
    // The call is an Info record before the seq check, in place of the apidebug record.
    apiCallLogged = 4,
};

struct apiOperationEntry {
    const char* op;
    apiOperation operation;
    unsigned frame = apiPlainFrame;
};

class apiOperationTable {
public:
    // Names are case-sensitive. Throws std::logic_error when the name is taken.
    void add(const apiOperationEntry& entry);
    // Null when there is no such operation.
    const apiOperationEntry* find(const uniString::utf8& op) const;
    bool empty() const { return m_operations.empty(); }

private:
    std::map<uniString::utf8, apiOperationEntry> m_operations;
};

// The groups of operations; each adds its rows from its own file. A new group
// is declared beside these and called once from standardApiOperations() in
// admin/register.cpp.
void addStatusOperations(apiOperationTable& table);  // test getstatus getoptions setoptions
void addLogOperations(apiOperationTable& table);     // logdata
void addControlOperations(apiOperationTable& table); // nexttrack capture quit restart

// The daemon's table: every group, filled at the first call (admin/register.cpp).
const apiOperationTable& standardApiOperations();

// Checks the content type, decodes the form body and runs the operation of the
// field "op" on the run's parts; the request is answered exactly once on every
// path (415, 400, the bad-operation reply or the operation's reply). true when
// the operation was "restart" with its seq present and ran without an error:
// a restart needs a well-formed request.
bool apiDispatch(apiRequestPtr request, const apiOperationTable& table, const apiServices& run);

// What stands between the response line and "</response>\n": the restart
// element (unless the operation places it itself) and the operation's text.
std::string apiOperationBody(const apiOperationEntry& entry, const apiServices& run, const apiParams& params);

// ---- reply pieces ----

// "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
extern const std::string apiXmlDeclaration;

// The field's value, or empty when absent; never inserts.
uniString::utf8 apiParam(const apiParams& params, const uniString::utf8& name);
std::string apiBoolString(bool value);
// The five XML entities; a byte that XML cannot carry (a control byte other
// than TAB, LF and CR, or one outside well-formed UTF-8) becomes U+FFFD.
std::string apiXmlEscape(const uniString::utf8& text);
// Byte-wise: the five entities, "&#N;" for every byte 0x80 and above, and
// U+FFFD for control bytes other than TAB, LF and CR.
std::string apiXmlEscapeString(const char* text);

// The text of a simpleTag value, by type.
inline std::string apiTagText(bool value) { return apiBoolString(value); }
inline std::string apiTagText(const char* value) { return apiXmlEscapeString(value); }
inline std::string apiTagText(const uniString::utf8& value) { return apiXmlEscape(value); }
inline std::string apiTagText(const std::string& value) { return apiXmlEscape(uniString::utf8(value)); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string apiTagText(T value)
{
    return std::to_string(value);
}

// "<tag>" + the value's text + "</tag>", no line feed. The tag is the caller's
// own constant name and is not escaped. The type picks the escaper: a C string
// goes byte by byte, a string as UTF-8 text.
template <typename T> std::string simpleTag(const uniString::utf8& tag, const T& value)
{
    const std::string name = tag.hideAsString();
    return "<" + name + ">" + apiTagText(value) + "</" + name + ">";
}

// ---- pieces an operation places itself ----

// "<restart>1</restart>\n" while a change waits for a restart, else empty.
std::string apiRestartElement();
// "<error>" + the text + "</error>\n", escaped as simpleTag escapes a value
// of its type.
template <typename T> std::string apiErrorElement(const T& text) { return simpleTag("error", text) + "\n"; }
