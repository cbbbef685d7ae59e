#pragma once
// The XML API: the table from operation name to handler, the dispatch of one
// queued /api request, and the pieces every handler builds its reply from.
// Main thread only. A table is filled before the server that uses it is made
// and only read afterwards.
//
// Every text that goes into a reply passes through exactly one escaper here
// (apiXmlEscape, apiXmlEscapeString or simpleTag); hand them plain text.

#include "admin/httpserver/requestentry.h"
#include "core/unistring.h"

#include <concepts>
#include <map>
#include <string>

// Form field name to value, both decoded; one value per name.
using apiParams = std::map<uniString::utf8, uniString::utf8>;
using apiRequestPtr = refPtr<httpServer_RequestEntry>;
// Answers the request itself, exactly once, on every path.
using apiHandler = void (*)(apiRequestPtr request, apiParams& params);

class apiOperationTable {
public:
    // Names are case-sensitive. Throws std::logic_error when the name is taken.
    void add(const std::string& op, apiHandler handler);
    // Null when there is no such operation.
    apiHandler find(const uniString::utf8& op) const;
    bool empty() const { return m_operations.empty(); }

private:
    std::map<uniString::utf8, apiHandler> m_operations;
};

// The groups of operations; each adds its rows (table.add("op", API_op)) from
// its own file. A new group is declared beside these and called once from
// standardApiOperations() in admin/register.cpp.
void addStatusOperations(apiOperationTable& table);  // test getstatus getoptions setoptions
void addLogOperations(apiOperationTable& table);     // logdata
void addControlOperations(apiOperationTable& table); // nexttrack capture quit restart

// The daemon's table: every group, filled at the first call (admin/register.cpp).
const apiOperationTable& standardApiOperations();

// Checks the content type, decodes the form body and calls the handler of the
// field "op"; the request is answered exactly once on every path (415, 400, the
// bad-operation reply or the handler's reply). true when the operation was
// "restart" with its seq present: a restart needs a well-formed request.
// Throws what the handler throws (the request may then be unanswered).
bool apiDispatch(apiRequestPtr request, const apiOperationTable& table);

// ---- reply pieces ----

// "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
extern const std::string apiXmlDeclaration;

// The field's value, or empty when absent; never inserts.
uniString::utf8 apiParam(const apiParams& params, const uniString::utf8& name);
// Fills seq; when it is missing or empty, answers with the missing-seq reply
// and returns false.
bool apiGetSeq(apiRequestPtr request, const apiParams& params, uniString::utf8& seq);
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
// own constant name and is not escaped.
template <typename T> uniString::utf8 simpleTag(const uniString::utf8& tag, const T& value)
{
    uniString::utf8 out("<");
    out += tag;
    out += ">";
    out += apiTagText(value);
    out += "</";
    out += tag;
    out += ">";
    return out;
}

// ---- the common frame of a handler ----

// Steps of every handler: the "[API] API_<op> called" debug record under
// apidebug, then the seq check. false when the request was answered (no seq).
bool apiBegin(const char* op, apiRequestPtr request, const apiParams& params, uniString::utf8& seq);
// The declaration and the response line with the escaped seq.
std::string apiReplyHead(const uniString::utf8& seq);
// "<restart>1</restart>\n" while a change waits for a restart, else empty.
std::string apiRestartElement();
// "<error>" + the escaped text + "</error>\n".
std::string apiErrorElement(const char* text);
// Appends "</response>\n", writes the "[API] " + reply debug record under
// apidebug (unless logReply is false) and answers with "text/xml".
void apiFinish(apiRequestPtr request, std::string reply, bool logReply = true);
