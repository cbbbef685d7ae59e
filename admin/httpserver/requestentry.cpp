/*
 * Answers one HTTP request and prepares the text that goes with it. Each answering method first
 * claims the entry through an atomic flag, so a single caller wins, and then publishes by setting
 * the event and waking the server thread. The free functions build whole replies as strings and
 * turn outside text into bounded, escaped log text.
 */
#include "admin/httpserver/requestentry.h"

#include "core/stringutil.h"

#include <set>

namespace {

// Never written to a log: they carry passwords or session secrets.
bool isCredentialHeader(const std::string& name)
{
    // The match is case-sensitive, so a header is held back only when its name is stored in lower
    // case.
    static const std::set<std::string> secret{"authorization", "proxy-authorization", "cookie"};
    return secret.count(name) != 0;
}

constexpr size_t logPartCap = 256;
constexpr size_t logTotalCap = 2048;

} // namespace

httpServer_RequestEntry::httpServer_RequestEntry() : m_event(false) {}

const std::string& httpServer_RequestEntry::header(const std::string& name) const
{
    // Static, because the method returns a reference that must outlive the call.
    static const std::string empty;
    const auto it = m_headers.find(name);
    return it == m_headers.end() ? empty : it->second;
}

bool httpServer_RequestEntry::hasHeader(const std::string& name) const { return m_headers.count(name) != 0; }

void httpServer_RequestEntry::simpleResponse(const std::string& body, const std::string& contentType)
{
    simpleResponse(body.data(), body.size(), contentType);
}

void httpServer_RequestEntry::simpleResponse(const char* body, unsigned long length, const std::string& contentType)
{
    if (!claimAnswer()) return;
    m_response = httpReply(httpOkStatusLine, contentType, std::string_view(body, length));
    publishAnswer();
}

bool httpServer_RequestEntry::signalResponse()
{
    // The reply text is already in m_response, written through response(), so the claim is
    // followed directly by the publishing.
    if (!claimAnswer()) return false;
    publishAnswer();
    return true;
}

bool httpServer_RequestEntry::rawResponse(std::string reply)
{
    if (!claimAnswer()) return false;
    m_response = std::move(reply);
    publishAnswer();
    return true;
}

bool httpServer_RequestEntry::statusResponse(const std::string& statusLine, const std::string& body)
{
    if (!claimAnswer()) return false;
    m_response = httpClosingReply(statusLine, body);
    // A plain bool, so it has to be written before publishAnswer() sets the event that hands the
    // entry over.
    m_closeAfterReply = true;
    publishAnswer();
    return true;
}

bool httpServer_RequestEntry::claimAnswer() noexcept
{
    bool expected = false;
    // Only the caller that turns false into true gets true; for a later one the stored value no
    // longer equals expected.
    return m_answered.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void httpServer_RequestEntry::publishAnswer()
{
    // The event before the wake-up: the woken server thread must find it set.
    m_event.set();
    if (m_waker) m_waker->wake();
}

std::string httpServer_RequestEntry::logText() const
{
    std::string text = httpLogEscape(m_method, logPartCap) + " " + httpLogEscape(m_path, logPartCap);
    if (!m_query.empty()) text += "?...";
    text += " " + httpLogEscape(m_version, logPartCap);
    for (const auto& [name, value] : m_headers) {
        // Tested before a header is added, so the text can pass the cap by one header: 2000 bytes
        // may still grow, and the last line then cuts to 2048 plus "...".
        if (text.size() >= logTotalCap) break;
        if (isCredentialHeader(name)) continue;
        text += "; " + httpLogEscape(name, logPartCap) + ": " + httpLogEscape(value, logPartCap);
    }
    return text.size() > logTotalCap ? text.substr(0, logTotalCap) + "..." : text;
}

std::string httpReply(const std::string& statusLine, const std::string& contentType, std::string_view body)
{
    std::string reply = statusLine;
    reply += "Content-Type:" + contentType + "\r\n";
    reply += "Content-Length:" + stringUtil::tos<unsigned long>(body.size()) + "\r\n\r\n";
    reply.append(body.data(), body.size());
    return reply;
}

std::string httpClosingReply(const std::string& statusLine, const std::string& page)
{
    std::string reply = statusLine;
    reply += "Content-Type:text/html\r\nConnection: close\r\n";
    reply += "Content-Length:" + stringUtil::tos<unsigned long>(page.size()) + "\r\n\r\n";
    return reply + page;
}

std::string httpLogEscape(const std::string& text, size_t cap)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The cap counts input bytes. An escape takes four output bytes, so a cap of 256 can yield
    // 1024 bytes plus the "...".
    const size_t n = std::min(text.size(), cap);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A line feed (0x0A) becomes \x0A, so outside text cannot start a new log line. The
        // backslash is escaped too, which keeps a typed "\x0A" distinct from a real one. Bytes
        // from 0x80 up pass unchanged; the unsigned cast keeps them from counting as below 0x20.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > cap) out += "...";
    return out;
}
