/*
 * Pins down the conversions between UTF-8, UTF-16, Latin-1 and UTF-32, mostly through tables of
 * input and expected result. The decoders are lax about overlong forms and drop byte order marks,
 * but they throw badUnicodeData with an exact text for a misplaced unit. Conversions that write
 * into a target replace its contents on success and leave it untouched when they throw. Small
 * builders make the code point and unit strings, and thrownText turns an exception into a string
 * that a table row can be compared with.
 */
#include "core/unistring.h"

#include "core/tests/support/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

using uniString::badUnicodeData;
using uniString::utf16;
using uniString::utf32;
using uniString::utf8;

namespace {

// Built element by element: an empty initializer list may carry a null pointer.
utf32 points(std::initializer_list<unsigned int> p)
{
    utf32 r;
    for (unsigned int c : p) r.push_back(c);
    return r;
}
utf16 units(std::initializer_list<unsigned short> u)
{
    utf16 r;
    for (unsigned short c : u) r.push_back(c);
    return r;
}

// Returns a fixed text when nothing is thrown, so a missing error shows up as an ordinary string
// mismatch. Other exception types pass through and fail the test.
std::string thrownText(auto&& f)
{
    try {
        f();
    } catch (const badUnicodeData& e) {
        return e.what();
    }
    return "no exception";
}

// A count without allowIncomplete must not compile (it would silently read as a flag).
template <typename P> concept decodesWithCountOnly = requires(P p, size_t n) { uniString::utf8ToUtf32(p, n); };
static_assert(!decodesWithCountOnly<const char*>);
static_assert(!decodesWithCountOnly<const unsigned char*>);
// Without this ban the count would convert to the hostOrder flag of the three-argument form, and
// true would be taken as allowIncomplete.
template <typename P> concept decodes16WithCountAndOrder =
    requires(P p, size_t n) { uniString::utf16ToUtf32(p, n, true); };
static_assert(!decodes16WithCountAndOrder<const unsigned short*>);

struct EncodeCase {
    unsigned int cp;
    utf8 encoded;
};

TEST(Utf8Coder, EncodesEveryLengthAndDecodesBack)
{
    // The rows sit on both sides of each change in length. Values above 0x7FFFFFFF take seven
    // bytes: lead byte 0xFE carries no payload and the next byte holds the top two bits, so
    // 0x80000000 gives 0x80000000 >> 30 = 2 and the byte 0x82. 0xD800 shows that surrogates are
    // encoded like other values.
    const EncodeCase cases[] = {
        {0x00, bytes({0x00})},
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x1F600, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {0x1FFFFF, bytes({0xF7, 0xBF, 0xBF, 0xBF})},
        {0x200000, bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
        {0x3FFFFFF, bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF})},
        {0x4000000, bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
        {0x7FFFFFFF, bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
        {0x80000000, bytes({0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80})},
        {0xFFFFFFFF, bytes({0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
        {0xD800, bytes({0xED, 0xA0, 0x80})},
    };
    for (const auto& c : cases) {
        // The seed character proves that the encoder appends to its target and does not overwrite
        // it.
        utf8 u("x");
        uniString::codepointToUtf8(c.cp, u);
        EXPECT_EQ(u, utf8("x") + c.encoded) << std::hex << c.cp;
        std::string s;
        uniString::codepointToUtf8(c.cp, s);
        EXPECT_EQ(utf8(s), c.encoded) << std::hex << c.cp;
        EXPECT_EQ(uniString::utf8ToUtf32(c.encoded, false), points({c.cp})) << std::hex << c.cp;
    }
}

TEST(Utf8Coder, WholeTextEncodingAndBom)
{
    // Empty text still gets its mark when one is asked for.
    EXPECT_EQ(uniString::utf32ToUtf8(utf32(), true), bytes({0xEF, 0xBB, 0xBF}));
    EXPECT_EQ(uniString::utf32ToUtf8(points({0x41, 0xE9}), false), bytes({0x41, 0xC3, 0xA9}));
    // Unlike codepointToUtf8, the whole-text form discards what the target held.
    utf8 u("old");
    uniString::utf32ToUtf8(u, points({0x41}), true);
    EXPECT_EQ(u, bytes({0xEF, 0xBB, 0xBF, 0x41}));
    std::string s("old");
    uniString::utf32ToUtf8(s, points({0x42}), false);
    EXPECT_EQ(s, "B");
}

struct DecodeCase {
    utf8 in;
    bool allowIncomplete;
    utf32 expected;
};

TEST(Utf8Coder, DecodesLaxly)
{
    // Overlong forms decode by their payload bits, so E0 80 AF gives 0x2F. With allowIncomplete a
    // cut-off sequence yields the bits read so far: E4 B8 gives (4 << 6) | 0x38 = 0x138. The six
    // full continuation bytes after FE carry 36 bits, of which the low 32 remain.
    const DecodeCase cases[] = {
        {bytes({0xEF, 0xBB, 0xBF, 0x61}), false, points({0x61})},
        {bytes({0x61, 0xEF, 0xBB, 0xBF, 0x62}), false, points({0x61, 0x62})},
        {bytes({0xC0, 0x80}), false, points({0x00})},
        {bytes({0xE0, 0x80, 0xAF}), false, points({0x2F})},
        {bytes({0xF0, 0x8F, 0xBB, 0xBF}), false, points({})},  // overlong U+FEFF is dropped too
        {bytes({0x61, 0xE4, 0xB8}), true, points({0x61, 0x138})},
        {bytes({0x61, 0xC3}), true, points({0x61, 0x03})},
        {bytes({0xFE, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), false, points({0xFFFFFFFF})},
        {utf8(), false, utf32()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uniString::utf8ToUtf32(c.in, c.allowIncomplete), c.expected) << c.in.hideAsString();
}

struct ErrorCase {
    utf8 in;
    bool allowIncomplete;
    const char* text;
};

TEST(Utf8Coder, ErrorsNameByteAndPositionInHex)
{
    // Seventeen characters put the bad byte at index 17, which the message must print as
    // hexadecimal 11.
    utf8 longPrefix(17, 'a');
    // The byte named is the one that breaks the sequence, not its lead: C3 41 reports 41 at
    // position 1. Positions count input bytes including a dropped mark, so the FF after EF BB BF
    // is at 3. FE 80 is incomplete because FE needs six more bytes.
    const ErrorCase cases[] = {
        {bytes({0xFF}), false, "Bad UTF-8 code (ff) at position 0"},
        {bytes({0x80}), true, "Bad UTF-8 code (80) at position 0"},
        {bytes({0x61, 0xBF}), false, "Bad UTF-8 code (bf) at position 1"},
        {bytes({0xC3, 0x41}), true, "Bad UTF-8 code (41) at position 1"},
        {bytes({0xE2, 0x82, 0xC3}), true, "Bad UTF-8 code (c3) at position 2"},
        {bytes({0xEF, 0xBB, 0xBF, 0xFF}), false, "Bad UTF-8 code (ff) at position 3"},
        {longPrefix + bytes({0xFF}), false, "Bad UTF-8 code (ff) at position 11"},
        {bytes({0x61, 0xE4, 0xB8}), false, "Bad UTF-8 data. Ending sequence is incomplete"},
        {bytes({0xFE, 0x80}), false, "Bad UTF-8 data. Ending sequence is incomplete"},
        // A bad byte before the end wins over allowIncomplete.
        {bytes({0xC3, 0xFF}), true, "Bad UTF-8 code (ff) at position 1"},
    };
    for (const auto& c : cases) {
        // Decoding, validating a byte range and the member validate must agree on the text, so a
        // change to one of them has to be carried to the others.
        EXPECT_EQ(thrownText([&] { uniString::utf8ToUtf32(c.in, c.allowIncomplete); }), c.text);
        EXPECT_EQ(thrownText([&] {
                      uniString::validateUtf8(c.in.data(), c.in.data() + c.in.size(), c.allowIncomplete);
                  }),
                  c.text);
        EXPECT_EQ(thrownText([&] { c.in.validate(c.allowIncomplete); }), c.text);
    }
}

TEST(Utf8Coder, EveryInputFormAgreesAndTargetSurvivesErrors)
{
    const char* text = "a\xc3\xa9";
    const utf32 expected = points({0x61, 0xE9});
    const auto* utext = reinterpret_cast<const unsigned char*>(text);
    EXPECT_EQ(uniString::utf8ToUtf32(text, false), expected);
    EXPECT_EQ(uniString::utf8ToUtf32(utext, false), expected);
    EXPECT_EQ(uniString::utf8ToUtf32(text, 3, false), expected);
    EXPECT_EQ(uniString::utf8ToUtf32(utext, 3, false), expected);
    EXPECT_EQ(uniString::utf8ToUtf32(std::string(text), false), expected);
    EXPECT_EQ(uniString::utf8ToUtf32(utf8(text), false), expected);
    // The count ends the input before C3, so no incomplete sequence is seen.
    EXPECT_EQ(uniString::utf8ToUtf32(text, 1, false), points({0x61}));
    EXPECT_TRUE(uniString::utf8ToUtf32(static_cast<const char*>(nullptr), false).empty());

    utf32 target = points({7, 8});
    uniString::utf8ToUtf32(target, std::string("xy"), false);
    EXPECT_EQ(target, points({'x', 'y'}));
    // Two good characters come before the bad byte, so this catches a decoder that writes into the
    // target as it goes.
    EXPECT_THROW(uniString::utf8ToUtf32(target, utf8("ab\xff"), false), badUnicodeData);
    EXPECT_EQ(target, points({'x', 'y'}));
    // The range stops between C3 and A9, which makes the end incomplete.
    EXPECT_THROW(uniString::decodeUtf8(target, utext, utext + 2, false), badUnicodeData);
    EXPECT_EQ(target, points({'x', 'y'}));
}

TEST(Utf16Coder, Encodes)
{
    // For 0x1F600, subtracting 0x10000 leaves 0xF600. Its upper bits, 0x3D, give D83D and its low
    // ten bits, 0x200, give DE00.
    EXPECT_EQ(uniString::utf32ToUtf16(points({0x41, 0x1F600}), false, true), units({0x41, 0xD83D, 0xDE00}));
    // A lone surrogate value is written as it stands, although the decoder rejects such a unit.
    EXPECT_EQ(uniString::utf32ToUtf16(points({0x10FFFF, 0xDC00}), false, true), units({0xDBFF, 0xDFFF, 0xDC00}));
    // This value is past the range of a surrogate pair and comes out as the same pair as 0x10000,
    // so it does not survive a round trip.
    EXPECT_EQ(uniString::utf32ToUtf16(points({0x110000}), false, true), units({0xD800, 0xDC00}));

    const utf16 swapped = uniString::utf32ToUtf16(points({0x41}), true, false);
    ASSERT_EQ(swapped.size(), 2u);
    // The units are copied out to check their order in memory. With hostOrder false the mark and
    // text are stored swapped, which on a little-endian host means high byte first.
    unsigned char stored[4];
    std::memcpy(stored, swapped.data(), 4);
    EXPECT_EQ(std::vector<unsigned char>(stored, stored + 4), (std::vector<unsigned char>{0xFE, 0xFF, 0x00, 0x41}));

    utf16 target = units({9, 9, 9});
    uniString::utf32ToUtf16(target, points({0x42}), true, true);
    EXPECT_EQ(target, units({0xFEFF, 0x42}));
}

struct Decode16Case {
    utf16 in;
    bool hostOrder;
    bool allowIncomplete;
    utf32 expected;
};

TEST(Utf16Coder, Decodes)
{
    // A mark is dropped wherever it stands between characters, and one that reads as FFFE flips
    // the byte order from there on. In the row with two marks, FFFE turns swapping on so that 4200
    // reads as 42, then the stored FEFF itself reads as FFFE and turns it off for 43. A lone high
    // surrogate at the end vanishes under allowIncomplete, whereas UTF-8 keeps the partial bits.
    const Decode16Case cases[] = {
        {units({0xD83D, 0xDE00}), true, false, points({0x1F600})},
        {units({0xD800, 0xDC00}), true, false, points({0x10000})},
        {units({0xDBFF, 0xDFFF}), true, false, points({0x10FFFF})},
        {units({0xFFFE, 0x4100}), true, false, points({0x41})},
        {units({0x4100, 0x3DD8, 0x00DE}), false, false, points({0x41, 0x1F600})},
        {units({0xFEFF, 0x41}), false, false, points({0x41})},
        {units({0x41, 0xFFFE, 0x4200, 0xFEFF, 0x43}), true, false, points({0x41, 0x42, 0x43})},
        {units({0xD800}), true, true, points({})},
        {units({0x41, 0xDBFF}), true, true, points({0x41})},
        {units({0xFFFD, 0xE000}), true, false, points({0xFFFD, 0xE000})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uniString::utf16ToUtf32(c.in, c.hostOrder, c.allowIncomplete), c.expected);
}

TEST(Utf16Coder, ErrorsNameUnitAfterOrderCorrection)
{
    // Units are reported after byte swapping, so a stored 00DC read in the other order is named
    // dc00. Positions count a leading mark, which puts dfff at 2. As in UTF-8, allowIncomplete
    // excuses a missing end but not a wrong unit.
    const struct {
        utf16 in;
        bool hostOrder;
        bool allowIncomplete;
        const char* text;
    } cases[] = {
        {units({0xDC00}), true, true, "Bad UTF-16 code (dc00) at position 0"},
        {units({0xD800, 0x41}), true, true, "Bad UTF-16 code (41) at position 1"},
        {units({0xD800, 0xD800}), true, false, "Bad UTF-16 code (d800) at position 1"},
        {units({0x00DC}), false, false, "Bad UTF-16 code (dc00) at position 0"},
        {units({0xFEFF, 0x41, 0xDFFF}), true, false, "Bad UTF-16 code (dfff) at position 2"},
        // A mark right after a high surrogate is a unit like any other there.
        {units({0xD800, 0xFEFF}), true, false, "Bad UTF-16 code (feff) at position 1"},
        {units({0xD800}), true, false, "Bad UTF-16 data. Ending sequence is incomplete"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownText([&] { uniString::utf16ToUtf32(c.in, c.hostOrder, c.allowIncomplete); }), c.text);
}

TEST(Utf16Coder, InputFormsRoundTripAndTargetSurvivesErrors)
{
    const utf32 text = points({0x41, 0xE9, 0x1F600, 0x10FFFF});
    for (bool host : {true, false}) {
        const utf16 enc = uniString::utf32ToUtf16(text, true, host);
        EXPECT_EQ(uniString::utf16ToUtf32(enc, host, false), text);
        EXPECT_EQ(uniString::utf16ToUtf32(enc.data(), enc.size(), !host, false), text);  // the mark wins
        // The pointer form relies on the terminating zero, which works because the text contains
        // no zero code point.
        EXPECT_EQ(uniString::utf16ToUtf32(enc.c_str(), host, false), text);
    }
    const unsigned short zeroEnded[] = {0x41, 0, 0x42};
    // Without a count the zero ends the text; with the count of 3 below it is an ordinary code
    // point.
    EXPECT_EQ(uniString::utf16ToUtf32(zeroEnded, true, false), points({0x41}));
    EXPECT_EQ(uniString::utf16ToUtf32(zeroEnded, 3, true, false), points({0x41, 0, 0x42}));

    utf32 target = points({5});
    // The first unit is good and the second is a low surrogate without its partner, so a partial
    // result would show in the target.
    EXPECT_THROW(uniString::utf16ToUtf32(target, units({0x41, 0xDC00}), true, false), badUnicodeData);
    EXPECT_EQ(target, points({5}));
}

TEST(Latin1Coder, OneCodePointPerByteFromEveryForm)
{
    // The trailing zero serves the forms without a count; the counted calls pass 3 and leave it
    // out.
    const unsigned char in[] = {0x41, 0xE9, 0xFF, 0};
    const utf32 expected = points({0x41, 0xE9, 0xFF});
    // The target starts longer than the result, so leftover elements would be noticed. The later
    // calls start shorter and check growth.
    utf32 t = points({1, 2, 3, 4, 5});
    uniString::latin1ToUtf32(t, in, 3);
    EXPECT_EQ(t, expected);
    t = points({1});
    uniString::latin1ToUtf32(t, in);
    EXPECT_EQ(t, expected);
    t = points({1});
    uniString::latin1ToUtf32(t, std::string(reinterpret_cast<const char*>(in)));
    EXPECT_EQ(t, expected);  // no sign extension of char
    t = points({1});
    uniString::latin1ToUtf32(t, reinterpret_cast<const char*>(in), 3);
    EXPECT_EQ(t, expected);

    t = points({0x30});
    uniString::appendLatin1ToUtf32(t, in);
    // A null source appends nothing and is not an error.
    uniString::appendLatin1ToUtf32(t, nullptr);
    EXPECT_EQ(t, points({0x30, 0x41, 0xE9, 0xFF}));
}

} // namespace
