#include "core/logtext.h"

namespace OVN_logger {

namespace {

void escapeByte(unsigned char b, uniString::utf8& out)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(static_cast<unsigned char>(hex[b >> 4]));
    out.push_back(static_cast<unsigned char>(hex[b & 0x0F]));
}

// The length of the well-formed sequence that begins at text[at] (RFC 3629:
// no overlong form, no surrogate, nothing past U+10FFFF), 0 when none does.
size_t sequenceAt(const uniString::utf8& text, size_t at, unsigned& codePoint)
{
    const unsigned char lead = text[at];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the bounds of the second byte
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char b = text[at + k];
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
        codePoint = (codePoint << 6) | (b & 0x3Fu);
    }
    return length;
}

// What a terminal or a viewer acts on rather than shows.
bool actedOn(unsigned codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x2028 ||
           codePoint == 0x2029;
}

} // namespace

uniString::utf8 logSafeText(const uniString::utf8& text, size_t maxBytes)
{
    uniString::utf8 r;
    size_t at = 0;
    while (at < text.size()) {
        unsigned codePoint = 0;
        const size_t length = sequenceAt(text, at, codePoint);
        const size_t taken = length == 0 ? 1 : length;
        if (at + taken > maxBytes) break;
        if (length == 0 || actedOn(codePoint)) {
            for (size_t k = 0; k < taken; ++k) escapeByte(text[at + k], r);
        } else if (codePoint == '\\') {
            r += "\\\\";
        } else {
            r.append(text, at, length);
        }
        at += taken;
    }
    if (at < text.size()) r += "...";
    return r;
}

} // namespace OVN_logger
