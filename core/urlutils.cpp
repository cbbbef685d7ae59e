/*
 * Turns URL parts into percent-escaped text and back, byte by byte. Escaping runs through one loop
 * that hands each byte and a character set to a rule, so set and rule together decide what stays
 * readable. Query text is split at its separators before anything is decoded, so an escaped
 * separator stays part of its key or value. The URL classes hold path, user info and query
 * unescaped and escape them when the text is built.
 */
#include "core/urlutils.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/stringutil.h"

namespace urlUtils {

// size() counts distinct bytes, so a character lost or typed twice in place of another stops the
// build. The 24 is 14 excluded plus 10 reserved characters, which shows that the two sets share
// none.
static_assert(excludedSet.size() == 14);
static_assert(excludedOrReservedSet.size() == 24);
static_assert(unreservedSet.size() == 71);
static_assert(uriUnreservedSet.size() == 66);

namespace {

// '?', '#' and '%' are left out, so inside a path they come out as %3F, %23 and %25 and cannot
// start a query or fragment.
constexpr charSet pathSet = unreservedSet | charSet("/;:@&=+$,");
constexpr charSet userInfoSet = unreservedSet | charSet(";:&=+$,");

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

template <typename S> std::string escapeAll(const S& text, const charSet& set, escapeRule rule)
{
    std::string out;
    out.reserve(text.size());
    // Where char is signed, the cast keeps bytes from 0x80 up at 128 to 255, within the index
    // range of charSet.
    for (const auto c : text) out += rule(static_cast<unsigned char>(c), set);
    return out;
}

std::string asBytes(const uniString::utf8& s) { return s.hideAsString(); }

} // namespace

std::string escapeChars(unsigned char c)
{
    char buf[4];
    std::snprintf(buf, sizeof(buf), "%%%02X", static_cast<unsigned int>(c));
    return buf;
}

std::string escapeCharUnlessIn(unsigned char c, const charSet& set)
{
    return set.contains(c) ? std::string(1, static_cast<char>(c)) : escapeChars(c);
}

std::string escapeCharIfIn(unsigned char c, const charSet& set)
{
    return set.contains(c) ? escapeChars(c) : std::string(1, static_cast<char>(c));
}

std::string escapeEach(const uniString::utf8& text, const charSet& set, escapeRule rule)
{
    return escapeAll(text, set, rule);
}

std::string escapeEach(const std::string& text, const charSet& set, escapeRule rule)
{
    return escapeAll(text, set, rule);
}

std::string escapeURI(const uniString::utf8& text) { return escapeEach(text, uriUnreservedSet, escapeCharUnlessIn); }

unsigned char decodeEscape(std::string_view escape)
{
    const auto digit = [&](size_t i) { return i < escape.size() ? hexValue(escape[i]) : 0; };
    // Index 0 is taken to be the '%' and is not looked at. %4A gives 4 * 16 + 10 = 74, the letter
    // J.
    return static_cast<unsigned char>(digit(1) * 16 + digit(2));
}

std::string unescapeTHROW(const std::string& text)
{
    std::string out;
    std::string pending; // "%" and the digits read so far
    for (size_t p = 0; p < text.size(); ++p) {
        const char c = text[p];
        if (pending.empty()) {
            if (c == '+') out += ' ';
            else if (c == '%') pending = "%";
            else out += c;
            continue;
        }
        // p counts from 0, so for a%4x the message names position 3.
        if (!isHex(static_cast<unsigned char>(c)))
            throw std::runtime_error("Bad data encoding. Expected hex digit at position " + stringUtil::tos(p));
        pending += c;
        if (pending.size() == 3) {
            out += static_cast<char>(decodeEscape(pending));
            pending.clear();
        }
    }
    if (!pending.empty())
        throw std::runtime_error("Bad data encoding. Incomplete escape sequence at position " +
                                 stringUtil::tos(text.size()));
    return out;
}

uniString::utf8 unescapeString(const std::string& text)
{
    std::string out;
    std::string pending;
    for (const char c : text) {
        if (pending.empty()) {
            if (c == '%') pending = "%";
            else out += c;
            continue;
        }
        if (!isHex(static_cast<unsigned char>(c))) {
            // An interrupted escape and the interrupting byte go out as they came.
            out += pending;
            out += c;
            pending.clear();
            continue;
        }
        pending += c;
        if (pending.size() == 3) {
            out += static_cast<char>(decodeEscape(pending));
            pending.clear();
        }
    }
    // An escape cut short by the end of the text is kept as it came: a%4 stays a%4.
    out += pending;
    return uniString::utf8(out);
}

std::string urlQueryEntry::toString() const
{
    std::string s = escapeEach(m_key, excludedOrReservedSet, escapeCharIfIn);
    // An empty value drops the '=', so a= and a both print as a.
    if (!m_value.empty()) s += "=" + escapeEach(m_value, excludedOrReservedSet, escapeCharIfIn);
    return s;
}

void urlQuery::parseString(const std::string& text) { parseQueryString(text, *this); }

urlQuery::const_iterator urlQuery::findKey(const uniString::utf8& key) const
{
    for (auto it = begin(); it != end(); ++it)
        if (it->getKey() == key) return it;
    return end();
}

template <> int urlQuery::keyValue<int>(const uniString::utf8& key, const int& def) const
{
    const auto it = findKey(key);
    // The default stands in only for a missing key; a value without a leading number reads as 0.
    return it == end() ? def : std::atoi(asBytes(it->getValue()).c_str());
}

template <>
uniString::utf8 urlQuery::keyValue<uniString::utf8>(const uniString::utf8& key, const uniString::utf8& def) const
{
    const auto it = findKey(key);
    return it == end() ? def : it->getValue();
}

std::string urlQuery::toString() const
{
    std::string s;
    for (auto it = begin(); it != end(); ++it) {
        if (it != begin()) s += "&";
        s += it->toString();
    }
    return s;
}

urlQueryEntry parseQueryEntry(const std::string& piece)
{
    // Splitting at the first '=' before decoding leaves later ones in the value: a=b=c gives key a
    // and value b=c.
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) return urlQueryEntry(unescapeString(piece), uniString::utf8());
    return urlQueryEntry(unescapeString(piece.substr(0, eq)), unescapeString(piece.substr(eq + 1)));
}

void parseQueryString(const std::string& text, urlQuery& query)
{
    query.clear();
    size_t start = 0;
    // a=1&&b gives three entries, the middle one empty, while a '&' at the very end adds none
    // because start then equals the size.
    while (start < text.size()) {
        const size_t amp = text.find('&', start);
        query.push_back(parseQueryEntry(text.substr(start, amp == std::string::npos ? std::string::npos : amp - start)));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
}

std::string urlAuthority::toString() const
{
    std::string s;
    if (!m_userInfo.empty()) s = escapeEach(m_userInfo, userInfoSet, escapeCharUnlessIn) + "@";
    s += asBytes(m_host);
    if (!m_port.empty()) s += ":" + m_port;
    return s;
}

std::string urlBuilder::pathAndQuery() const
{
    // The path must be held unescaped: its '%' is escaped here, so %20 would become %2520.
    std::string s = escapeEach(m_path, pathSet, escapeCharUnlessIn);
    if (!m_query.empty()) s += "?" + m_query.toString();
    return s;
}

// No slash is added between authority and path, so the path has to bring its own.
std::string urlBuilder::toString() const { return m_scheme + "://" + m_authority.toString() + pathAndQuery(); }

} // namespace urlUtils
