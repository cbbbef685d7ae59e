#include "inputs/titleupdate.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/urlutils.h"
#include "metadata/text.h"

#include <algorithm>

namespace {

constexpr size_t maxValueBytes = 256;
const char* const acceptedBody = "<html><body>Title Updated</body></html>";

struct titleQuery {
    std::string pass;
    std::string mode = "main";
    std::string song;
    std::string url;
    bool songCut = false;
};

// The value after key= at the start of the piece, up to the next "&", at
// most maxValueBytes of it; cut says whether there was more.
bool takeValue(const std::string& query, size_t piece, const char* key, std::string& value, bool* cut = nullptr)
{
    const std::string k(key);
    if (query.compare(piece, k.size(), k) != 0) return false;
    const size_t from = piece + k.size();
    const size_t end = std::min(query.find('&', from), query.size());
    value = query.substr(from, std::min(end - from, maxValueBytes));
    if (cut) *cut = end - from > maxValueBytes;
    return true;
}

// What a cut at a byte count leaves of a character at the end: an escape cut
// short ("%E", "%") and the lead bytes of a UTF-8 sequence whose rest was cut
// off. Kept, they would turn a UTF-8 title into one read as ISO-8859-1.
void dropCutCharacter(std::string& escaped)
{
    const size_t percent = escaped.rfind('%');
    if (percent != std::string::npos && escaped.size() - percent < 3) escaped.resize(percent);
}

void dropCutSequence(uniString::utf8& text)
{
    size_t lead = text.size();
    for (size_t back = 0; back < 4 && lead > 0; ++back) {
        const auto b = static_cast<unsigned char>(text[lead - 1]);
        if ((b & 0xC0) != 0x80) {
            const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (need > back + 1) text.resize(lead - 1);
            return;
        }
        --lead;
    }
}

titleQuery parseQuery(const std::optional<std::string>& query)
{
    titleQuery q;
    if (!query || query->empty()) return q;
    const std::string& text = *query;
    for (size_t piece = 0;;) {
        if (!takeValue(text, piece, "pass=", q.pass) && !takeValue(text, piece, "mode=", q.mode) &&
            !takeValue(text, piece, "song=", q.song, &q.songCut))
            takeValue(text, piece, "url=", q.url);
        const size_t amp = text.find('&', piece);
        if (amp == std::string::npos || amp + 1 >= text.size()) break;
        piece = amp + 1;
    }
    return q;
}

bool activeDJ(djSourceProvider* djs, djMapInfo& dj)
{
    if (!djs) return false;
    std::string streamType;
    std::string peer;
    int port = 0;
    return djs->activeDJInfo(dj, streamType, peer, port);
}

} // namespace

uniString::utf8 titleFromQueryValue(const std::string& value, bool cut)
{
    if (!cut) return cleanMetadataText(urlUtils::unescapeString(value));
    std::string escaped = value;
    dropCutCharacter(escaped);
    uniString::utf8 text = urlUtils::unescapeString(escaped);
    dropCutSequence(text);
    return cleanMetadataText(text);
}

bool sameSecret(const std::string& a, const std::string& b)
{
    const size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

djTitleUpdate::djTitleUpdate(djSourceProvider* djs, currentSourceProvider* titles, djLoginGuard* guard)
    : m_djs(djs), m_titles(titles), m_guard(guard)
{
}

// Always 0. A guessing peer would fill the log: the guard says which failure
// is worth a record, and logs the lockout.
bool djTitleUpdate::credentialsRefused(const std::string& peerAddress, const uniString::utf8& login,
                                       const char* why) const
{
    if (!m_guard || m_guard->loginRefused(peerAddress, login))
        logWarning(uniString::utf8("[TITLEUPDATE] ") + why + " from " + OVN_logger::logSafeText(peerAddress, 64),
                   OVN_logger::fromTitlePort(peerAddress));
    return false;
}

int djTitleUpdate::operator()(const std::optional<std::string>& query, const std::string& peerAddress,
                              std::string& body) const
{
    const titleQuery q = parseQuery(query);
    djMapInfo dj;
    if (!activeDJ(m_djs, dj)) {
        if (!m_guard || m_guard->requestRefused(peerAddress))
            logWarning("[TITLEUPDATE] No DJ connected", OVN_logger::fromTitlePort(peerAddress));
        return 0;
    }
    const std::string credentials = urlUtils::unescapeString(q.pass).hideAsString();
    const size_t colon = credentials.find(':');
    const std::string login = colon == std::string::npos ? std::string() : credentials.substr(0, colon);
    // A locked-out peer learns nothing, not even whether its format was right.
    if (m_guard && !m_guard->loginAllowed(peerAddress, uniString::utf8(login))) return 0;
    if (colon == std::string::npos)
        return credentialsRefused(peerAddress, uniString::utf8(login), "DJ password has bad format");
    // Both compared whatever the first gives, so the time tells nothing.
    const bool loginMatches = sameSecret(login, dj.login.hideAsString());
    const bool passwordMatches = sameSecret(credentials.substr(colon + 1), dj.password.hideAsString());
    if (!loginMatches || !passwordMatches)
        return credentialsRefused(peerAddress, uniString::utf8(login), "Invalid DJ login or password");
    if (m_guard) m_guard->loginAccepted(peerAddress, uniString::utf8(login));
    if (q.mode != "updinfo") {
        logWarning("[TITLEUPDATE] Invalid metadata command", OVN_logger::fromTitlePort(peerAddress));
        return 0;
    }
    const uniString::utf8 title = titleFromQueryValue(q.song, q.songCut);
    logInfo("[TITLEUPDATE] Receiving DJ metadata \"" + OVN_logger::logSafeText(title) + "\"",
            OVN_logger::fromTitlePort(peerAddress));
    metadataSink::metaEntry entry;
    entry.title = title;
    entry.fromCorvaneDJ() = true;
    logInfo("[TITLEUPDATE] Relaying DJ metadata", OVN_logger::fromTitlePort(peerAddress));
    if (m_titles) m_titles->distributeMetadata(entry, source_t::S_DJ(uniString::utf8(login)), false);
    body = acceptedBody;
    return 1;
}
