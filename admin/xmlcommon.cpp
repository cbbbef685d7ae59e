/*
 * Reads form fields and prepares text for XML replies. xmlSafeText walks its input one UTF-8
 * sequence at a time, with one helper judging the encoding and another whether XML permits the
 * character.
 */
#include "admin/xmlcommon.h"

#include "admin/apidispatch.h"

#include "config/config.h"

#include <cstdint>

bool xmlHasParam(const apiParams& params, const char* name) { return params.count(uniString::utf8(name)) != 0; }

int xmlNumber(const uniString::utf8& text)
{
    int value = 0;
    config::convert(text, value);
    return value;
}

bool xmlFlag(const uniString::utf8& text) { return text == uniString::utf8("1"); }

namespace {

const char replacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at i, 0 when there is none.
size_t sequenceLength(const std::string& s, size_t i, uint32_t& cp)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    if (c < 0x80) { cp = c; return 1; }
    // C0 and C1 could only start overlong forms, and bytes above F4 would pass U+10FFFF, so
    // neither may lead.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses longer forms than needed: E0 80 AF decodes to 2F, below 800. Surrogates are no
    // characters in UTF-8 either.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool allowedInXml(uint32_t cp)
{
    if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
    return cp != 0xFFFE && cp != 0xFFFF;
}

} // namespace

std::string xmlSafeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = sequenceLength(text, i, cp);
        // An ill-formed sequence costs one byte, a forbidden character its whole length. E2 82 41
        // thus becomes two replacements and "A": reading resumes at 82, and the good letter is not
        // swallowed.
        if (n == 0 || !allowedInXml(cp)) {
            out += replacement;
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

bool xmlElementName(const std::string& text)
{
    // Also guards front(), which needs at least one character.
    if (text.empty()) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(text.front())) return false;
    for (char c : text)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    // Names beginning with "xml" in any case are reserved.
    return !(text.size() >= 3 && (text[0] | 0x20) == 'x' && (text[1] | 0x20) == 'm' && (text[2] | 0x20) == 'l');
}

std::string xmlEscaped(const std::string& text) { return apiXmlEscape(uniString::utf8(text)); }
