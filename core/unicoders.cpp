// UTF-8, UTF-16 and ISO-8859-1 coders. The UTF-8 coders deliberately carry any 32-bit
// value (overlong forms, surrogates and values above U+10FFFF pass), so that every
// value except U+FEFF survives a round trip.

#include "core/stringutil.h"
#include "core/unistring.h"

#include <cstdint>

namespace uniString {

namespace {

const char* const incomplete8 = "Bad UTF-8 data. Ending sequence is incomplete";
const char* const incomplete16 = "Bad UTF-16 data. Ending sequence is incomplete";

// The position counts units from the start of the input, bytes for UTF-8 and 16-bit units for
// UTF-16, and is printed in hex like the code.
[[noreturn]] void badCode(const char* kind, unsigned int code, size_t position)
{
    throw badUnicodeData(std::string("Bad ") + kind + " code (" + stringUtil::tohex(code) + ") at position " +
                         stringUtil::tohex(position));
}

// Number of continuation bytes and payload mask of a lead byte; false when b cannot lead.
bool leadByte(unsigned char b, int& count, uint32_t& mask)
{
    // The scanner handles bytes below 0x80 itself, so the ranges below start at 0xC0. For example,
    // 0xE2 gives two continuation bytes and mask 0x0F. A 0xFE lead carries no payload bits; its
    // six continuation bytes hold the whole value.
    if (b >= 0x80 && b <= 0xBF) return false;
    if (b == 0xFF) return false;
    if (b <= 0xDF) { count = 1; mask = 0x1F; }
    else if (b <= 0xEF) { count = 2; mask = 0x0F; }
    else if (b <= 0xF7) { count = 3; mask = 0x07; }
    else if (b <= 0xFB) { count = 4; mask = 0x03; }
    else if (b <= 0xFD) { count = 5; mask = 0x01; }
    else { count = 6; mask = 0x00; }
    return true;
}

// The one UTF-8 scanner behind decoding and validation; sink receives every value.
template <typename Sink>
void scanUtf8(const unsigned char* first, const unsigned char* last, bool allowIncomplete, Sink sink)
{
    const unsigned char* p = first;
    while (p != last) {
        const unsigned char b = *p;
        if (b < 0x80) {
            sink(b);
            ++p;
            continue;
        }
        int count = 0;
        uint32_t mask = 0;
        if (!leadByte(b, count, mask)) badCode("UTF-8", b, static_cast<size_t>(p - first));
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC.
        uint32_t value = b & mask;
        ++p;
        for (int i = 0; i < count; ++i, ++p) {
            // The input ended inside a sequence. When that is allowed, the bits gathered so far go
            // to the sink as the last value.
            if (p == last) {
                if (!allowIncomplete) throw badUnicodeData(incomplete8);
                sink(value);
                return;
            }
            // The reported position is that of the offending byte, not of the lead byte before it.
            if ((*p & 0xC0) != 0x80) badCode("UTF-8", *p, static_cast<size_t>(p - first));
            value = (value << 6) | (*p & 0x3F);
        }
        sink(value);
    }
}

unsigned short swap16(unsigned short u) { return static_cast<unsigned short>((u << 8) | (u >> 8)); }

// Collects six-bit groups from the low end until the rest fits beside the length prefix, then
// writes them in reverse. For 0x20AC the tail becomes AC, 82, the rest is 2 and the prefix 0xE0,
// giving E2 82 AC.
template <typename S> void appendUtf8(unsigned int c, S& out)
{
    using unit = typename S::value_type;
    if (c < 0x80) {
        out.push_back(static_cast<unit>(c));
        return;
    }
    // Six bytes are enough for 32 bits: 0xFFFFFFFF fills all of them, leaving a rest of 0 and the
    // lead byte 0xFE.
    unsigned char tail[6];
    int n = 0;
    uint32_t mask = 0x3F;
    uint32_t prefix = 0x80;
    do {
        tail[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        c >>= 6;
        mask >>= 1;
        prefix = (prefix >> 1) | 0x80;
    } while (c > mask);
    out.push_back(static_cast<unit>(prefix | c));
    while (n > 0) out.push_back(static_cast<unit>(tail[--n]));
}

template <typename S> void encodeUtf8(S& out, const utf32& in, bool addBom)
{
    // The result is built aside and swapped in at the end, so out keeps its old content if an
    // allocation throws.
    S r;
    r.reserve(in.size() + (addBom ? 3 : 0));
    if (addBom) appendUtf8(0xFEFF, r);
    for (const unsigned int c : in) appendUtf8(c, r);
    out.swap(r);
}

const unsigned char* bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

} // namespace

void codepointToUtf8(unsigned int c, utf8& out) { appendUtf8(c, out); }
void codepointToUtf8(unsigned int c, std::string& out) { appendUtf8(c, out); }

utf8 utf32ToUtf8(const utf32& in, bool addBom)
{
    utf8 r;
    encodeUtf8(r, in, addBom);
    return r;
}
void utf32ToUtf8(utf8& out, const utf32& in, bool addBom) { encodeUtf8(out, in, addBom); }
void utf32ToUtf8(std::string& out, const utf32& in, bool addBom) { encodeUtf8(out, in, addBom); }

void utf32ToUtf16(utf16& out, const utf32& in, bool addBom, bool hostOrder)
{
    utf16 r;
    r.reserve(in.size() + 1);
    auto put = [&r, hostOrder](unsigned int u) {
        const auto unit = static_cast<unsigned short>(u);
        // The mark passes through here too, so swapped output starts with 0xFFFE and decodeUtf16
        // can recognise the order from it.
        r.push_back(hostOrder ? unit : swap16(unit));
    };
    if (addBom) put(0xFEFF);
    for (const unsigned int c : in) {
        // Surrogate values also take this branch and go out as one unit.
        if (c <= 0xFFFF) {
            put(c);
            continue;
        }
        // For 0x1F600, v is 0xF600; its upper ten bits 0x3D give 0xD83D and its lower ten bits
        // 0x200 give 0xDE00. The masks keep both units within the surrogate ranges even for values
        // above 0x10FFFF.
        const unsigned int v = c - 0x10000;
        put(0xD800 | ((v & 0xFFC00) >> 10));
        put(0xDC00 | (v & 0x3FF));
    }
    out.swap(r);
}
utf16 utf32ToUtf16(const utf32& in, bool addBom, bool hostOrder)
{
    utf16 r;
    utf32ToUtf16(r, in, addBom, hostOrder);
    return r;
}

void latin1ToUtf32(utf32& out, const unsigned char* p, size_t n)
{
    // Clearing comes first, so a null p leaves an empty target; p must therefore not point into
    // out.
    out.clear();
    if (p) out.append(p, p + n);
}
void latin1ToUtf32(utf32& out, const char* p, size_t n) { latin1ToUtf32(out, bytes(p), n); }
void latin1ToUtf32(utf32& out, const unsigned char* s) { latin1ToUtf32(out, s, uniString::strlen(s)); }
void latin1ToUtf32(utf32& out, const std::string& s) { latin1ToUtf32(out, bytes(s.data()), s.size()); }
void appendLatin1ToUtf32(utf32& out, const unsigned char* s)
{
    if (s) out.append(s, s + uniString::strlen(s));
}

void decodeUtf8(utf32& out, const unsigned char* first, const unsigned char* last, bool allowIncomplete)
{
    utf32 r;
    // A value takes at least one byte, so the byte count is an upper bound for the number of
    // values.
    r.reserve(static_cast<size_t>(last - first));
    // The mark is dropped wherever it occurs, not only at the start.
    scanUtf8(first, last, allowIncomplete, [&r](uint32_t v) {
        if (v != 0xFEFF) r.push_back(v);
    });
    out.swap(r);
}

void validateUtf8(const unsigned char* first, const unsigned char* last, bool allowIncomplete)
{
    // Uses the decoder's scanner with a sink that ignores the values, so both accept exactly the
    // same input.
    scanUtf8(first, last, allowIncomplete, [](uint32_t) {});
}

void utf8ToUtf32(utf32& out, const unsigned char* p, size_t n, bool allowIncomplete)
{
    // With a null p any count is ignored, so the range passed on is empty.
    if (!p) n = 0;
    decodeUtf8(out, p, p + n, allowIncomplete);
}
void utf8ToUtf32(utf32& out, const char* p, size_t n, bool allowIncomplete)
{
    utf8ToUtf32(out, bytes(p), n, allowIncomplete);
}
void utf8ToUtf32(utf32& out, const char* s, bool allowIncomplete)
{
    utf8ToUtf32(out, bytes(s), uniString::strlen(s), allowIncomplete);
}
void utf8ToUtf32(utf32& out, const unsigned char* s, bool allowIncomplete)
{
    utf8ToUtf32(out, s, uniString::strlen(s), allowIncomplete);
}
void utf8ToUtf32(utf32& out, const utf8& s, bool allowIncomplete)
{
    utf8ToUtf32(out, s.data(), s.size(), allowIncomplete);
}
void utf8ToUtf32(utf32& out, const std::string& s, bool allowIncomplete)
{
    utf8ToUtf32(out, s.data(), s.size(), allowIncomplete);
}

namespace {
// Arguments are taken by value, which suits pointers and counts. The callers with string objects
// name a const reference type explicitly to avoid a copy.
template <typename... A> utf32 decodedUtf8(A... args)
{
    utf32 r;
    utf8ToUtf32(r, args...);
    return r;
}
} // namespace

utf32 utf8ToUtf32(const char* p, size_t n, bool allowIncomplete) { return decodedUtf8(p, n, allowIncomplete); }
utf32 utf8ToUtf32(const unsigned char* p, size_t n, bool allowIncomplete) { return decodedUtf8(p, n, allowIncomplete); }
utf32 utf8ToUtf32(const char* s, bool allowIncomplete) { return decodedUtf8(s, allowIncomplete); }
utf32 utf8ToUtf32(const unsigned char* s, bool allowIncomplete) { return decodedUtf8(s, allowIncomplete); }
utf32 utf8ToUtf32(const utf8& s, bool allowIncomplete) { return decodedUtf8<const utf8&>(s, allowIncomplete); }
utf32 utf8ToUtf32(const std::string& s, bool allowIncomplete)
{
    return decodedUtf8<const std::string&>(s, allowIncomplete);
}

void decodeUtf16(utf32& out, const unsigned short* first, const unsigned short* last, bool hostOrder,
                 bool allowIncomplete)
{
    const size_t n = static_cast<size_t>(last - first);
    bool swapped = !hostOrder;
    // Captures swapped by reference, so a mark met later changes how the following units are read.
    auto fix = [&swapped](unsigned short u) -> unsigned int { return swapped ? swap16(u) : u; };
    utf32 r;
    r.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned short u = first[i];
        // The raw unit is tested before any swapping: 0xFEFF means host order from here on and
        // 0xFFFE the opposite, whatever hostOrder said. A mark between the two halves of a pair
        // does not reach this test and is reported as a bad code.
        if (u == 0xFEFF || u == 0xFFFE) {
            swapped = (u == 0xFFFE);
            continue;
        }
        const unsigned int v = fix(u);
        if (v < 0xD800 || v > 0xDFFF) {
            r.push_back(v);
            continue;
        }
        // A low surrogate cannot come first; past this line v is a high surrogate that needs a
        // partner.
        if (v >= 0xDC00) badCode("UTF-16", v, i);
        // Moves on to the second half. If there is none and that is allowed, the lone high
        // surrogate is dropped.
        if (++i == n) {
            if (!allowIncomplete) throw badUnicodeData(incomplete16);
            break;
        }
        const unsigned int w = fix(first[i]);
        if (w < 0xDC00 || w > 0xDFFF) badCode("UTF-16", w, i);
        // Reverses the split in utf32ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        r.push_back(0x10000 + ((v & 0x3FF) << 10) + (w & 0x3FF));
    }
    out.swap(r);
}

void utf16ToUtf32(utf32& out, const unsigned short* p, size_t n, bool hostOrder, bool allowIncomplete)
{
    if (!p) n = 0;
    decodeUtf16(out, p, p + n, hostOrder, allowIncomplete);
}
void utf16ToUtf32(utf32& out, const unsigned short* s, bool hostOrder, bool allowIncomplete)
{
    utf16ToUtf32(out, s, uniString::strlen(s), hostOrder, allowIncomplete);
}
void utf16ToUtf32(utf32& out, const utf16& s, bool hostOrder, bool allowIncomplete)
{
    utf16ToUtf32(out, s.data(), s.size(), hostOrder, allowIncomplete);
}
utf32 utf16ToUtf32(const unsigned short* p, size_t n, bool hostOrder, bool allowIncomplete)
{
    utf32 r;
    utf16ToUtf32(r, p, n, hostOrder, allowIncomplete);
    return r;
}
utf32 utf16ToUtf32(const unsigned short* s, bool hostOrder, bool allowIncomplete)
{
    utf32 r;
    utf16ToUtf32(r, s, hostOrder, allowIncomplete);
    return r;
}
utf32 utf16ToUtf32(const utf16& s, bool hostOrder, bool allowIncomplete)
{
    utf32 r;
    utf16ToUtf32(r, s, hostOrder, allowIncomplete);
    return r;
}

namespace {
// Works on bytes rather than code points: latin1 keeps them all, otherwise only those below 0x80
// remain.
std::string rawANSI(const utf8& s, bool latin1)
{
    std::string r;
    for (const unsigned char b : s)
        if (latin1 || b < 0x80) r.push_back(static_cast<char>(b));
    return r;
}
} // namespace

std::string utf8::toANSI(bool latin1) const
{
    utf32 points;
    try {
        // Decoding is strict here, so a cut-off ending also takes the raw byte fallback.
        utf8ToUtf32(points, *this, false);
    } catch (const badUnicodeData&) {
        return rawANSI(*this, latin1);
    }
    std::string r;
    r.reserve(points.size());
    // With latin1 a code point keeps its low eight bits, so 0xE9 stays 0xE9 and 0x20AC becomes
    // 0xAC; without it, everything from 0x80 up is left out.
    for (const unsigned int c : points)
        if (latin1 || c < 0x80) r.push_back(static_cast<char>(c & 0xFF));
    return r;
}

void utf8::validate(bool allowIncomplete) const { validateUtf8(data(), data() + size(), allowIncomplete); }

} // namespace uniString
