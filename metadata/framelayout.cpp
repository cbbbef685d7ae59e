/*
 * Turns a frame payload into strings by running a layout string as a small program over it, and
 * holds the Base64 encoder that its "b" code uses. parseFrameLayout takes one code at a time, and
 * the readers share a walk that each moves past what it used. The encoding byte read by "e" stays
 * in force for the "s" codes after it.
 */
#include "metadata/framelayout.h"

#include "core/stringutil.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

using uniString::utf8;

// Walks one payload; pos never passes the end, left may go below zero as the
// layout rules say (a terminator counted past the end).
struct walk {
    const std::vector<unsigned char>& data;
    size_t pos = 0;
    long long left;

    explicit walk(const std::vector<unsigned char>& d) : data(d), left(static_cast<long long>(d.size())) {}
    const unsigned char* here() const { return data.data() + pos; }
    size_t avail() const { return left > 0 ? static_cast<size_t>(left) : 0; }
    void move(size_t n)
    {
        left -= static_cast<long long>(n);
        pos = pos + n < data.size() ? pos + n : data.size();
    }
};

size_t bytesBeforeZero(const unsigned char* p, size_t limit)
{
    const void* z = std::memchr(p, 0, limit);
    return z ? static_cast<size_t>(static_cast<const unsigned char*>(z) - p) : limit;
}

utf8 latin1String(walk& w)
{
    const size_t n = bytesBeforeZero(w.here(), w.avail());
    uniString::utf32 points;
    uniString::latin1ToUtf32(points, w.here(), n);
    w.move(n + 1);
    return uniString::utf32ToUtf8(points, false);
}

utf8 utf8String(walk& w)
{
    const size_t n = bytesBeforeZero(w.here(), w.avail());
    uniString::utf32 points;
    uniString::decodeUtf8(points, w.here(), w.here() + n, false);
    w.move(n + 1);
    return uniString::utf32ToUtf8(points, false);
}

// Units are built in the encoding's default order; a mark switches it.
utf8 utf16String(walk& w, bool bigEndian)
{
    // An odd last byte is not read: five bytes without a terminator give two units, and the move
    // by six leaves left at -1, which ends the layout loop.
    const size_t maxUnits = w.avail() / 2;
    uniString::utf16 units;
    for (size_t i = 0; i < maxUnits; ++i) {
        const unsigned char a = w.here()[2 * i];
        const unsigned char b = w.here()[2 * i + 1];
        const unsigned short u =
            bigEndian ? static_cast<unsigned short>(a << 8 | b) : static_cast<unsigned short>(b << 8 | a);
        // Zero is the same in both byte orders, so the terminator is found before a byte order
        // mark has been applied.
        if (u == 0) break;
        units.push_back(u);
    }
    uniString::utf32 points;
    uniString::utf16ToUtf32(points, units, true, false);
    w.move(2 * units.size() + 2);
    return uniString::utf32ToUtf8(points, false);
}

// The encoding is checked only here, so an unknown value throws when a string is read with it and
// not at the "e" code.
utf8 encodedString(walk& w, unsigned char encoding)
{
    switch (encoding) {
    case 0: return latin1String(w);
    case 1: return utf16String(w, false);
    case 2: return utf16String(w, true);
    case 3: return utf8String(w);
    default: throw std::runtime_error("unknown encoding " + stringUtil::tos(static_cast<int>(encoding)));
    }
}

utf8 language(walk& w)
{
    if (w.left < 3) throw std::runtime_error("not enough data");
    const unsigned char* p = w.here();
    utf8 r;
    // Three bytes outside this range give an empty string but are still consumed, so the values
    // after them keep their places in the list.
    if (p[0] >= '0' && p[0] <= 'z' && p[1] >= '0' && p[1] <= 'z' && p[2] >= '0' && p[2] <= 'z') r = utf8(p, 3);
    w.move(3);
    return r;
}

utf8 counter(walk& w)
{
    uint64_t v = 0;
    // The bytes 00 00 01 02 give 258. Beyond eight bytes the highest ones are shifted out and the
    // low 64 bits remain.
    for (size_t i = 0; i < w.avail(); ++i) v = (v << 8) | w.here()[i];
    w.move(w.avail());
    return utf8(stringUtil::tos(v));
}

// The layout index of the code that a "+" at i repeats; npos when there is none.
size_t repeatedCode(const char* layout, size_t i)
{
    while (i > 0) {
        --i;
        if (layout[i] != ' ' && layout[i] != '+') return i;
    }
    return std::string::npos;
}

} // namespace

std::vector<utf8> parseFrameLayout(const std::vector<unsigned char>& data, const char* layout)
{
    std::vector<utf8> list;
    if (!layout || !*layout || data.empty()) return list;
    walk w(data);
    unsigned char encoding = 0;
    // Codes left when the data runs out add nothing. With "es+" the bytes 03 'a' 'b' 00 'c' give
    // "ab", then "+" goes back to "s" for "c". Each letter code takes at least one byte; a new one
    // must too, or a repeat of it would not end.
    for (size_t i = 0; layout[i] && w.left > 0;) {
        switch (layout[i]) {
        case 'e':
            encoding = *w.here();
            w.move(1);
            break;
        case 'u': list.push_back(latin1String(w)); break;
        case 's': list.push_back(encodedString(w, encoding)); break;
        case 'l': list.push_back(language(w)); break;
        case 'c':
            list.push_back(utf8(stringUtil::tos(static_cast<unsigned>(*w.here()))));
            w.move(1);
            break;
        case 'y': list.push_back(counter(w)); break;
        case 'b': {
            std::string text;
            base64Encode(w.here(), w.avail(), text);
            list.push_back(utf8(text));
            w.move(w.avail());
            break;
        }
        case '+': {
            const size_t code = repeatedCode(layout, i);
            if (code == std::string::npos) {
                w.left = 0;
                break;
            }
            i = code;
            continue;
        }
        default: break;
        }
        // The break in case 'b' left only the switch; this one leaves the loop.
        if (layout[i] == 'b') break;
        ++i;
    }
    while (!list.empty() && list.back().empty()) list.pop_back();
    return list;
}

void base64Encode(const unsigned char* bytes, size_t count, std::string& out)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (count + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < count because count - 2 would wrap around for fewer than two bytes.
    for (; i + 2 < count; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes remain: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (i == count) return;
    const bool two = i + 1 < count;
    const uint32_t v = uint32_t(bytes[i]) << 16 | (two ? uint32_t(bytes[i + 1]) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += two ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
}

// Goes through unsigned char, since a negative char would spoil the shifts with its sign bits.
void base64Encode(const char* bytes, size_t count, std::string& out)
{
    base64Encode(reinterpret_cast<const unsigned char*>(bytes), count, out);
}
