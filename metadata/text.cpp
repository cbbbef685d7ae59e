#include "metadata/text.h"

#include "core/logtext.h"

namespace {

bool keptControl(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0D; }

} // namespace

uniString::utf8 latin1ToUtf8(const unsigned char* bytes, size_t n)
{
    uniString::utf8 r;
    r.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = bytes[i];
        if (b < 0x20) {
            if (keptControl(b)) r.push_back(b);
        } else if (b < 0x80) {
            r.push_back(b);
        } else {
            r.push_back(static_cast<unsigned char>(0xC0 | (b >> 6)));
            r.push_back(static_cast<unsigned char>(0x80 | (b & 0x3F)));
        }
    }
    return r;
}

uniString::utf8 latin1ToUtf8(const std::string& bytes)
{
    return latin1ToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

uniString::utf8 cleanMetadataText(const uniString::utf8& text)
{
    uniString::utf8 kept;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = text[i];
        if (b < 0x20 && !keptControl(b)) continue;
        if (b == 0xEF && i + 2 < n && text[i + 1] == 0xBF && text[i + 2] == 0xBF) {
            i += 2;
            continue;
        }
        kept.push_back(b);
    }
    return latin1ToUtf8(kept.toANSI(true));
}
