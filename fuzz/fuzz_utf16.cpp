// UTF-16 decoder in both byte orders: never crash, agree on swapped input, give only
// scalar values, and survive encode + decode unchanged.

#include "core/unistring.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// Only badUnicodeData counts as a refusal. Another exception type passes through and ends the run
// as a finding.
std::optional<uniString::utf32> decode(const uniString::utf16& in, bool hostOrder, bool allowIncomplete)
{
    try {
        return uniString::utf16ToUtf32(in, hostOrder, allowIncomplete);
    } catch (const uniString::badUnicodeData&) {
        return std::nullopt;
    }
}

void checkResult(const uniString::utf32& points, bool hostOrder)
{
    for (const unsigned int c : points) check(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF) && c != 0xFEFF);
    for (bool bom : {false, true}) {
        const uniString::utf16 encoded = uniString::utf32ToUtf16(points, bom, hostOrder);
        // The same result is required with and without a leading mark, so the decoder must drop
        // the mark it reads.
        check(uniString::utf16ToUtf32(encoded, hostOrder, false) == points);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uniString::utf16 in(size / 2, 0);
    // An odd last byte is left out: 5 bytes give 2 units. Empty input skips the copy, since data
    // may then be null.
    if (!in.empty()) std::memcpy(in.data(), data, in.size() * 2);
    uniString::utf16 swapped(in);
    for (auto& u : swapped) u = static_cast<unsigned short>((u << 8) | (u >> 8));

    for (bool host : {true, false}) {
        const auto strict = decode(in, host, false);
        const auto lax = decode(in, host, true);
        if (strict) check(lax && *lax == *strict);
        // Swapping the bytes and flipping the order cancel out, so both decodes must accept or
        // refuse alike. That also makes *mirrored valid below whenever lax is.
        const auto mirrored = decode(swapped, !host, true);
        check(lax.has_value() == mirrored.has_value());
        if (lax) {
            check(*lax == *mirrored);
            checkResult(*lax, host);
        }
    }
    return 0;
}
