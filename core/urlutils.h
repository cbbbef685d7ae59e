#pragma once
// Percent-escaping, percent-decoding, URL queries and URL text. Everything works
// on bytes. No shared mutable state: any thread may call these on its own objects.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/unistring.h"

namespace urlUtils {

// A set of byte values, built at compile time.
class charSet {
public:
    constexpr charSet() : m_in{} {}
    constexpr explicit charSet(std::string_view chars) : m_in{}
    {
        for (char c : chars) m_in[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool contains(unsigned char c) const { return m_in[c]; }
    constexpr size_t size() const
    {
        size_t n = 0;
        for (bool b : m_in) n += b ? 1 : 0;
        return n;
    }
    constexpr charSet operator|(const charSet& r) const
    {
        charSet u;
        for (size_t i = 0; i < m_in.size(); ++i) u.m_in[i] = m_in[i] || r.m_in[i];
        return u;
    }

private:
    std::array<bool, 256> m_in;
};

inline constexpr std::string_view excludedChars{" <>#%\"{}|\\^[]`"};
inline constexpr std::string_view reservedChars{";/?:@&=+$,"};
inline constexpr std::string_view markChars{"-_.!~*'()"};
inline constexpr std::string_view digitChars{"0123456789"};
inline constexpr std::string_view lowAlphaChars{"abcdefghijklmnopqrstuvwxyz"};
inline constexpr std::string_view upAlphaChars{"ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
inline constexpr std::string_view uriUnreservedChars{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~"};
inline constexpr std::string_view uriReservedChars{"!*'();:@&=+$,/?%#[]"};

inline constexpr charSet excludedSet{excludedChars};
inline constexpr charSet reservedSet{reservedChars};
inline constexpr charSet markSet{markChars};
inline constexpr charSet digitSet{digitChars};
inline constexpr charSet lowAlphaSet{lowAlphaChars};
inline constexpr charSet upAlphaSet{upAlphaChars};
inline constexpr charSet alphaSet = lowAlphaSet | upAlphaSet;
inline constexpr charSet alphaNumSet = alphaSet | digitSet;
inline constexpr charSet excludedOrReservedSet = excludedSet | reservedSet;
inline constexpr charSet unreservedSet = alphaNumSet | markSet; // RFC 2396
inline constexpr charSet uriUnreservedSet{uriUnreservedChars};  // RFC 3986
inline constexpr charSet uriReservedSet{uriReservedChars};

using escapeRule = std::string (*)(unsigned char c, const charSet& set);

std::string escapeChars(unsigned char c); // "%XX", upper-case hex
std::string escapeCharUnlessIn(unsigned char c, const charSet& set);
std::string escapeCharIfIn(unsigned char c, const charSet& set);
std::string escapeEach(const uniString::utf8& text, const charSet& set, escapeRule rule);
std::string escapeEach(const std::string& text, const charSet& set, escapeRule rule);
// Escapes every byte outside A-Z a-z 0-9 - _ . ~
std::string escapeURI(const uniString::utf8& text);

// Strict: "+" is a space; throws std::runtime_error on a bad or cut-short escape.
std::string unescapeTHROW(const std::string& text);
// Lenient: bad escapes and "+" are copied unchanged. Never throws.
uniString::utf8 unescapeString(const std::string& text);
// "%" and two hex digits (either case) -> the byte; non-hex digits count as 0.
unsigned char decodeEscape(std::string_view escape);

class urlQueryEntry {
public:
    urlQueryEntry() = default;
    urlQueryEntry(const uniString::utf8& key, const uniString::utf8& value) : m_key(key), m_value(value) {}
    uniString::utf8 getKey() const { return m_key; }
    uniString::utf8 getValue() const { return m_value; }
    std::string toString() const;

private:
    uniString::utf8 m_key;
    uniString::utf8 m_value;
};

// Entries in the order of the text; keys may repeat and may be empty.
class urlQuery : public std::vector<urlQueryEntry> {
public:
    void parseString(const std::string& text);
    // First entry whose key matches byte for byte, or end().
    const_iterator findKey(const uniString::utf8& key) const;
    // Value of the first entry with the key (int: read with atoi), else def.
    template <typename T> T keyValue(const uniString::utf8& key, const T& def) const;
    std::string toString() const;
};

template <> int urlQuery::keyValue<int>(const uniString::utf8& key, const int& def) const;
template <>
uniString::utf8 urlQuery::keyValue<uniString::utf8>(const uniString::utf8& key, const uniString::utf8& def) const;

urlQueryEntry parseQueryEntry(const std::string& piece);
void parseQueryString(const std::string& text, urlQuery& query);

class urlAuthority {
public:
    urlAuthority(const uniString::utf8& host, const std::string& port, const uniString::utf8& userInfo)
        : m_host(host), m_port(port), m_userInfo(userInfo)
    {
    }
    const uniString::utf8& getHost() const { return m_host; }
    const std::string& getPort() const { return m_port; }
    std::string toString() const;

private:
    uniString::utf8 m_host;
    std::string m_port;
    uniString::utf8 m_userInfo;
};

class urlBuilder {
public:
    urlBuilder(const uniString::utf8& host, const std::string& port, const uniString::utf8& path)
        : m_scheme("http"), m_authority(host, port, ""), m_path(path)
    {
    }
    const uniString::utf8& getHost() const { return m_authority.getHost(); }
    const std::string& getPort() const { return m_authority.getPort(); }
    urlQuery& query() { return m_query; }
    const urlQuery& query() const { return m_query; }
    std::string pathAndQuery() const;
    std::string toString() const;

private:
    std::string m_scheme;
    urlAuthority m_authority;
    uniString::utf8 m_path;
    urlQuery m_query;
};

} // namespace urlUtils
