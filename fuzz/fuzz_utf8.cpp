// UTF-8 decoder and validator: they must agree, never crash, and every decoded text must
// survive encode + decode unchanged. The log form of any bytes is well-formed UTF-8
// without anything a terminal acts on.

#include "core/logtext.h"
#include "core/unistring.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// The decoded text, or the error text prefixed by '!'.
std::optional<uniString::utf32> decode(const uniString::utf8& in, bool allowIncomplete, std::string& error)
{
    try {
        return uniString::utf8ToUtf32(in, allowIncomplete);
    } catch (const uniString::badUnicodeData& e) {
        error = e.what();
        return std::nullopt;
    }
}

std::string validateError(const uniString::utf8& in, bool allowIncomplete)
{
    try {
        in.validate(allowIncomplete);
    } catch (const uniString::badUnicodeData& e) {
        return e.what();
    }
    return {};
}

void roundTrip(const uniString::utf32& points)
{
    for (const unsigned int c : points) check(c != 0xFEFF);
    const uniString::utf8 encoded = uniString::utf32ToUtf8(points, false);
    encoded.validate(false);
    check(uniString::utf8ToUtf32(encoded, false) == points);
    check(uniString::utf8ToUtf32(uniString::utf32ToUtf8(points, true), false) == points);
}

// Any 32-bit values, encoded and decoded back: only U+FEFF may disappear.
void encodeArbitrary(const uint8_t* data, size_t size)
{
    uniString::utf32 points, kept;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t v;
        std::memcpy(&v, data + i, 4);
        points.push_back(v);
        if (v != 0xFEFF) kept.push_back(v);
    }
    check(uniString::utf8ToUtf32(uniString::utf32ToUtf8(points, false), false) == kept);
}

bool actedOn(unsigned int c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// Beyond Unicode: the decoder here takes longer forms and surrogates.
bool scalar(unsigned int c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Well-formed text (Unicode scalars in their shortest form) within the cap,
// without a backslash or anything acted on, comes out as it went in.
void logForm(const uniString::utf8& in, const std::optional<uniString::utf32>& strict, size_t cap)
{
    const uniString::utf8 out = OVN_logger::logSafeText(in, cap);
    check(validateError(out, false).empty());
    for (const unsigned int c : uniString::utf8ToUtf32(out, false)) check(!actedOn(c));
    if (!strict || in.size() > cap || in.find('\\') != uniString::utf8::npos) return;
    if (uniString::utf32ToUtf8(*strict, false) != in) return;
    if (std::all_of(strict->begin(), strict->end(), [](unsigned int c) { return scalar(c) && !actedOn(c); }))
        check(out == in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uniString::utf8 in(data, size);
    std::string strictError, laxError;
    const auto strict = decode(in, false, strictError);
    const auto lax = decode(in, true, laxError);

    check(validateError(in, false) == strictError);
    check(validateError(in, true) == laxError);
    if (strict) check(lax && *lax == *strict);
    if (strict) roundTrip(*strict);
    if (lax) roundTrip(*lax);

    (void)in.toANSI(true);
    (void)in.toANSI(false);
    if (strict) check(in.toANSI(true).size() == strict->size());
    encodeArbitrary(data, size);
    logForm(in, strict, size == 0 ? 0 : data[0]);
    logForm(in, strict, 256);
    return 0;
}
