#include "metadata/text.h"

#include "core/logtext.h"

namespace {

bool keptControl(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0D; }

// Bytes of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF); 0 when there is none, and the
// negated length a sequence would need when n ends it too early.
long utf8SequenceAt(const unsigned char* p, size_t n)
{
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    long len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (long i = 1; i < len; ++i) {
        if (static_cast<size_t>(i) >= n) return -len;
        const unsigned char c = p[i];
        if (i == 1 ? c < lo || c > hi : (c & 0xC0) != 0x80) return 0;
    }
    return len;
}

void appendWithoutControls(uniString::utf8& out, const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] >= 0x20 || keptControl(p[i])) out.push_back(p[i]);
}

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

uniString::utf8 legacyTextToUtf8(const unsigned char* bytes, size_t n, bool mayBeCut)
{
    bool multiByte = false;
    size_t end = 0;
    while (end < n) {
        const long len = utf8SequenceAt(bytes + end, n - end);
        if (len < 0 && mayBeCut) break; // the field's width cut the last character
        if (len <= 0) return latin1ToUtf8(bytes, n);
        multiByte |= len > 1;
        end += static_cast<size_t>(len);
    }
    if (!multiByte) return latin1ToUtf8(bytes, n);
    uniString::utf8 r;
    appendWithoutControls(r, bytes, end);
    return r;
}

uniString::utf8 latin1ToUtf8(const std::string& bytes)
{
    return latin1ToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

uniString::utf8 utf8OrLatin1(const uniString::utf8& text)
{
    const unsigned char* p = text.data();
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const long len = utf8SequenceAt(p + i, n - i);
        if (len <= 0) {
            // Not UTF-8 as a whole: every byte is an ISO-8859-1 character.
            uniString::utf8 r;
            r.reserve(2 * n);
            for (size_t k = 0; k < n; ++k) {
                if (p[k] < 0x80) {
                    r.push_back(p[k]);
                } else {
                    r.push_back(static_cast<unsigned char>(0xC0 | (p[k] >> 6)));
                    r.push_back(static_cast<unsigned char>(0x80 | (p[k] & 0x3F)));
                }
            }
            return r;
        }
        i += static_cast<size_t>(len);
    }
    return text;
}

uniString::utf8 cleanMetadataText(const uniString::utf8& text)
{
    const uniString::utf8 whole = utf8OrLatin1(text);
    const size_t n = whole.size();
    uniString::utf8 kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = whole[i];
        if (b < 0x20 && !keptControl(b)) continue;
        // Well-formed by now: EF BF BF can only be U+FFFF.
        if (b == 0xEF && i + 2 < n && whole[i + 1] == 0xBF && whole[i + 2] == 0xBF) {
            i += 2;
            continue;
        }
        kept.push_back(b);
    }
    return kept;
}
