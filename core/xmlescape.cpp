/*
 * Replaces characters that have a meaning in XML markup by entities, looking up the units of the
 * text in a map. One group of escapers works on the three uniString types, the other on bytes
 * keyed by char. Each table is built once in a function-local static and is const afterwards, so
 * callers share it without a lock.
 */
#include "core/xmlescape.h"

#include "core/stringutil.h"

namespace uniString {

template <typename T> xmlEscapes<T>::xmlEscapes()
{
    using unit = typename T::value_type;
    // Spelled out unit by unit because one string literal cannot serve three unit types; the final
    // 0 ends the text for T's constructor.
    static const unit lessthan[] = {'&', 'l', 't', ';', 0};
    static const unit greaterthan[] = {'&', 'g', 't', ';', 0};
    static const unit ampersand[] = {'&', 'a', 'm', 'p', ';', 0};
    static const unit apostrophe[] = {'&', 'a', 'p', 'o', 's', ';', 0};
    static const unit quote[] = {'&', 'q', 'u', 'o', 't', ';', 0};
    (*this)[0x3C] = T(lessthan);
    (*this)[0x3E] = T(greaterthan);
    (*this)[0x26] = T(ampersand);
    (*this)[0x27] = T(apostrophe);
    (*this)[0x22] = T(quote);
}

// The constructor body is visible only here, so other units can link just these three types; a
// further string type needs its own line.
template class xmlEscapes<utf8>;
template class xmlEscapes<utf16>;
template class xmlEscapes<utf32>;

// Built on first use, so escaping from another unit's static initialisation is safe.
const xmlEscapes<utf8>& utf8XmlEscapes()
{
    static const xmlEscapes<utf8> table;
    return table;
}
const xmlEscapes<utf16>& utf16XmlEscapes()
{
    static const xmlEscapes<utf16> table;
    return table;
}
const xmlEscapes<utf32>& utf32XmlEscapes()
{
    static const xmlEscapes<utf32> table;
    return table;
}

namespace {
template <typename T> T escapeWith(const T& s, const xmlEscapes<T>& table)
{
    T r;
    r.reserve(s.size());
    // Only input units are looked up, so the '&' of an inserted entity is not escaped again. Input
    // that already holds &lt; does become &amp;lt;.
    for (const auto c : s) {
        const auto it = table.find(c);
        if (it == table.end())
            r.push_back(c);
        else
            r.append(it->second);
    }
    return r;
}
} // namespace

utf8 xmlEscape(const utf8& s) { return escapeWith(s, utf8XmlEscapes()); }
utf16 xmlEscape(const utf16& s) { return escapeWith(s, utf16XmlEscapes()); }
utf32 xmlEscape(const utf32& s) { return escapeWith(s, utf32XmlEscapes()); }

} // namespace uniString

xmlEscapes::xmlEscapes()
{
    (*this)['<'] = "&lt;";
    (*this)['>'] = "&gt;";
    (*this)['&'] = "&amp;";
    (*this)['\''] = "&apos;";
    (*this)['"'] = "&quot;";
}

namespace {
const xmlEscapes& byteEscapes()
{
    static const xmlEscapes table;
    return table;
}

// Control bytes other than NUL, TAB, LF and CR, and every byte from 0x80 up.
bool needsReference(unsigned char b)
{
    return b >= 0x80 || (b >= 0x01 && b <= 0x08) || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F);
}
} // namespace

std::string xmlEscapeBytes(const std::string& s)
{
    const xmlEscapes& table = byteEscapes();
    std::string r;
    r.reserve(s.size());
    for (const char c : s) {
        // Where char is signed, 0xE9 would be negative and fail the 0x80 test; as unsigned it is
        // 233 and gives &#233;.
        const auto b = static_cast<unsigned char>(c);
        if (needsReference(b)) {
            r += "&#" + stringUtil::tos<unsigned int>(b) + ";";
            continue;
        }
        const auto it = table.find(c);
        if (it == table.end())
            r.push_back(c);
        else
            r += it->second;
    }
    return r;
}

uniString::utf8 xmlEscapeUtf8(const uniString::utf8& s)
{
    const xmlEscapes& table = byteEscapes();
    uniString::utf8 r;
    r.reserve(s.size());
    for (const unsigned char b : s) {
        // The map is keyed by char, hence the cast; bytes of a multi-byte sequence match no key
        // and are copied.
        const auto it = table.find(static_cast<char>(b));
        if (it == table.end())
            r.push_back(b);
        else
            r += it->second;
    }
    return r;
}

std::string xmlEscapeString(const std::string& s) { return xmlEscapeBytes(s); }
