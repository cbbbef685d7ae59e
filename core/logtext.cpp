#include "core/logtext.h"

namespace OVN_logger {

uniString::utf8 logSafeText(const uniString::utf8& text, size_t maxBytes)
{
    static const char hex[] = "0123456789abcdef";
    size_t n = text.size() < maxBytes ? text.size() : maxBytes;
    while (n > 0 && n < text.size() && (text[n] & 0xC0) == 0x80) --n;
    uniString::utf8 r;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = text[i];
        if (b < 0x20 || b == 0x7F) {
            r += "\\x";
            r.push_back(static_cast<unsigned char>(hex[b >> 4]));
            r.push_back(static_cast<unsigned char>(hex[b & 0x0F]));
        } else if (b == '\\') {
            r += "\\\\";
        } else {
            r.push_back(b);
        }
    }
    if (n < text.size()) r += "...";
    return r;
}

} // namespace OVN_logger
