#include "admin/apidispatch.h"

#include "admin/apiauth.h"
#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"
#include "core/urlutils.h"
#include "engine/sources.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

const std::string apiXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

namespace {

// A reply of the debug record is cut here: a playlist listing can be long.
constexpr size_t debugReplyCap = 16384;

const char* const formType = "application/x-www-form-urlencoded";

// U+FFFD: what stands for a byte that XML 1.0 cannot carry, so a reply stays
// well-formed whatever a title or a file name holds.
const char* const replacementCharacter = "\xEF\xBF\xBD";

// An ASCII byte as XML text: the five entities, the replacement for control
// bytes other than TAB, LF and CR.
std::string escapedByte(unsigned char c)
{
    switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\t':
    case '\n':
    case '\r': return std::string(1, static_cast<char>(c));
    default: break;
    }
    if (c < 0x20 || c == 0x7f) return replacementCharacter;
    return std::string(1, static_cast<char>(c));
}

// The length of the well-formed UTF-8 sequence at i (1 for ASCII), 0 when the
// bytes there are none (overlong forms, surrogates and beyond U+10FFFF included).
size_t utf8SequenceLength(const uniString::utf8& s, size_t i)
{
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp == 0xFFFE || cp == 0xFFFF) return 0;
    return n;
}

void answerXml(apiRequestPtr& request, const std::string& reply) { request->simpleResponse(reply, "text/xml"); }

// The first piece must be the form type; a charset other than utf-8 is refused.
bool contentTypeAccepted(const std::string& header)
{
    const std::vector<std::string> pieces = stringUtil::tokenizer(stringUtil::toLower(header), ';');
    if (pieces.empty()) return false;
    if (stringUtil::stripWhitespace(pieces.front()) != formType) return false;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::vector<std::string> parts = stringUtil::tokenizer(stringUtil::stripWhitespace(pieces[i]), '=');
        if (parts.size() == 2 && parts[0] == "charset" && parts[1] != "utf-8") return false;
    }
    return true;
}

// Fills params from the body; false (400 sent) at the first bad piece. A
// decoded NUL would cut the text wherever it meets a C string, so a field
// holding one is kept whole and named in nulRefusal (the first such field).
bool decodeForm(apiRequestPtr& request, apiParams& params, std::string& nulRefusal)
{
    for (const std::string& piece : stringUtil::tokenizer(request->requestBody(), '&')) {
        const std::vector<std::string> parts = stringUtil::tokenizer(piece, '=');
        bool good = parts.size() == 1 || parts.size() == 2;
        if (good) {
            try {
                const std::string name = urlUtils::unescapeTHROW(parts[0]);
                const std::string value = parts.size() == 2 ? urlUtils::unescapeTHROW(parts[1]) : std::string();
                if (nulRefusal.empty() && name.find('\0') != std::string::npos)
                    nulRefusal = "The name of the field " + parts[0] + " holds a NUL character";
                else if (nulRefusal.empty() && value.find('\0') != std::string::npos)
                    nulRefusal = "The value of the field " + name + " holds a NUL character";
                params[uniString::utf8(name)] = uniString::utf8(value);
            } catch (const std::exception&) {
                good = false;
            }
        }
        if (!good) {
            apiSendBadRequest(request, "badly formed POST data (" + piece + ")");
            return false;
        }
    }
    return true;
}

void answerBadOperation(apiRequestPtr& request, const uniString::utf8& op)
{
    answerXml(request, apiXmlDeclaration + "<response badsyntax=\"1\"><error>Missing or unknown op parameter (" +
                           apiXmlEscape(op) + ")</error></response>");
}

// Fills seq; when it is missing or empty, answers with the missing-seq reply
// and returns false.
bool getSeq(apiRequestPtr& request, const apiParams& params, uniString::utf8& seq)
{
    seq = apiParam(params, "seq");
    if (!seq.empty()) return true;
    if (gConfig.apiDebug()) logDebug("[API] Missing seq parameter");
    answerXml(request, apiXmlDeclaration + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>");
    return false;
}

// The declaration and the response line with the escaped seq.
std::string replyHead(const uniString::utf8& seq)
{
    return apiXmlDeclaration + "<response seq=\"" + apiXmlEscape(seq) + "\">\n";
}

// Appends "</response>\n", writes the "[API] " + reply debug record under
// apidebug (unless logReply is false) and answers with "text/xml".
void finish(apiRequestPtr& request, std::string reply, bool logReply)
{
    reply += "</response>\n";
    if (logReply && gConfig.apiDebug())
        logDebug("[API] " + OVN_logger::logSafeText(uniString::utf8(reply), debugReplyCap));
    answerXml(request, reply);
}

// false when the operation threw: its error element stands in its place.
bool operationBody(const apiOperationEntry& entry, const apiServices& run, const apiParams& params, std::string& out)
{
    std::string body;
    bool completed = true;
    try {
        entry.operation(run, params, body);
    } catch (const std::exception& e) {
        body = apiErrorElement(std::string(e.what()));
        completed = false;
    }
    // Read after the operation: setendpoint and deleteendpoint set the flag.
    out = (entry.frame & apiPlacesRestart) ? body : apiRestartElement() + body;
    return completed;
}

// The frame around one operation: the called record and the seq check, the
// reply head, the body and the answer; the request is always answered. A
// refusal (of a field holding a NUL) takes the operation's place: nothing runs.
// true when the operation ran without an error.
bool runOperation(const apiOperationEntry& entry, const apiServices& run, apiRequestPtr& request,
                  const apiParams& params, const std::string& refusal)
{
    if (entry.frame & apiCallLogged)
        logInfo(uniString::utf8("[API] API_") + entry.op + " called");
    else if (gConfig.apiDebug())
        logDebug(uniString::utf8("[API] API_") + entry.op + " called");
    uniString::utf8 seq;
    if (!getSeq(request, params, seq)) return false;
    std::string body;
    bool completed = false;
    if (refusal.empty())
        completed = operationBody(entry, run, params, body);
    else
        body = apiRestartElement() + apiErrorElement(refusal);
    finish(request, replyHead(seq) + body, !(entry.frame & apiReplyNotLogged));
    return completed;
}

} // namespace

const sourceRegistrations& apiSources(const apiServices& run)
{
    return run.sources ? *run.sources : noSourceRegistrations();
}

// ---- the table ----

void apiOperationTable::add(const apiOperationEntry& entry)
{
    if (!entry.operation) throw std::logic_error(std::string("apiOperationTable::add: no operation for ") + entry.op);
    if (!m_operations.emplace(uniString::utf8(entry.op), entry).second)
        throw std::logic_error(std::string("apiOperationTable::add: ") + entry.op + " is already in the table");
}

const apiOperationEntry* apiOperationTable::find(const uniString::utf8& op) const
{
    const auto it = m_operations.find(op);
    return it == m_operations.end() ? nullptr : &it->second;
}

// ---- dispatch ----

bool apiDispatch(apiRequestPtr request, const apiOperationTable& table, const apiServices& run)
{
    const std::string& contentType = request->header("content-type");
    if (!contentTypeAccepted(contentType)) {
        apiSendBadContentType(request, contentType);
        return false;
    }
    apiParams params;
    std::string nulRefusal;
    if (!decodeForm(request, params, nulRefusal)) return false;
    const uniString::utf8 op = apiParam(params, "op");
    const apiOperationEntry* entry = table.find(op);
    if (!entry) {
        answerBadOperation(request, op);
        return false;
    }
    const bool ran = runOperation(*entry, run, request, params, nulRefusal);
    return ran && op == uniString::utf8("restart");
}

std::string apiOperationBody(const apiOperationEntry& entry, const apiServices& run, const apiParams& params)
{
    std::string body;
    (void)operationBody(entry, run, params, body);
    return body;
}

// ---- reply pieces ----

uniString::utf8 apiParam(const apiParams& params, const uniString::utf8& name)
{
    const auto it = params.find(name);
    return it == params.end() ? uniString::utf8() : it->second;
}

std::string apiBoolString(bool value) { return value ? "1" : "0"; }

std::string apiXmlEscape(const uniString::utf8& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = text[i];
        const size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            out += replacementCharacter;
            ++i;
        } else if (n > 1) {
            out.append(reinterpret_cast<const char*>(text.data()) + i, n);
            i += n;
        } else {
            out += escapedByte(c);
            ++i;
        }
    }
    return out;
}

std::string apiXmlEscapeString(const char* text)
{
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80)
            out += "&#" + std::to_string(c) + ";";
        else
            out += escapedByte(c);
    }
    return out;
}

std::string apiRestartElement() { return restartRequiredFlag.load() ? "<restart>1</restart>\n" : ""; }
