/*
 * Checks parseFrameLayout, which walks the bytes of a frame along a string of letter codes and
 * returns the fields as UTF-8 text. One table pairs payloads and layouts with the expected fields,
 * and a second test covers input that must throw.
 */
#include "core/tests/support/bytes.h"
#include "metadata/framelayout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using list = std::vector<uniString::utf8>;

std::vector<unsigned char> payload(std::initializer_list<int> b)
{
    const uniString::utf8 s = bytes(b);
    return std::vector<unsigned char>(s.begin(), s.end());
}

TEST(FrameLayout, DecodesEachEncodingToUtf8)
{
    // The codes as the rows show them: e reads the encoding byte for the strings after it, l a
    // three-byte language, c one byte as a decimal number, y a big-endian counter, and b the
    // remaining bytes as Base64. A plus repeats the code before it. In "popularimeter" the bytes
    // 0, 0, 1, 0 give 256.
    const struct {
        const char* what;
        // A byte order mark holds for its own string only: after FE FF and "a", the bytes 'b', 0
        // are read as little-endian again.
        std::vector<unsigned char> data;
        const char* layout;
        // Empty fields at the end are dropped, but one before a filled field stays, as the zero
        // language does.
        list out;
    } cases[] = {
        {"latin-1", payload({0, 'C', 0xE9, 0}), "e s", {bytes({'C', 0xC3, 0xA9})}},
        {"latin-1 without terminator", payload({0, 'a', 'b'}), "e s", {"ab"}},
        {"utf-16 with LE mark",
         payload({1, 0xFF, 0xFE, 0xE9, 0, 0x3B, 0x04, 0, 0}),
         "e s",
         {bytes({0xC3, 0xA9, 0xD0, 0xBB})}},
        {"utf-16 with BE mark", payload({1, 0xFE, 0xFF, 0, 0xE9, 0, 0}), "e s", {bytes({0xC3, 0xA9})}},
        {"utf-16 without mark is LE", payload({1, 'h', 0, 'i', 0}), "e s", {"hi"}},
        {"utf-16BE without mark", payload({2, 0, 'h', 0, 'i', 0, 0}), "e s", {"hi"}},
        {"utf-16 surrogate pair", payload({2, 0xD8, 0x3D, 0xDE, 0x00}), "e s", {bytes({0xF0, 0x9F, 0x98, 0x80})}},
        {"utf-16 odd byte left", payload({1, 'a', 0, 'b'}), "e s", {"a"}},
        {"each utf-16 string starts LE again",
         payload({1, 0xFE, 0xFF, 0, 'a', 0, 0, 'b', 0, 0, 0}),
         "e s s",
         {"a", "b"}},
        {"utf-8 drops the mark", payload({3, 0xEF, 0xBB, 0xBF, 0xC3, 0xA9, 0}), "e s", {bytes({0xC3, 0xA9})}},
        {"only the encoding byte", payload({0}), "e s", {}},
        {"only a terminator", payload({3, 0}), "e s", {}},
        {"repeated strings, trailing empty dropped", payload({0, 'a', 0, 'b', 0, 'c', 0}), "e s+", {"a", "b", "c"}},
        {"url frame repeats u", payload({'u', 0, 'v'}), "u+", {"u", "v"}},
        {"comment", payload({0, 'e', 'n', 'g', 'd', 0, 't'}), "e l s s", {"eng", "d", "t"}},
        {"comment with a zero language", payload({0, 0, 0, 0, 'd', 0, 't'}), "e l s s", {"", "d", "t"}},
        {"popularimeter", payload({'m', 0, 200, 0, 0, 1, 0}), "u c y", {"m", "200", "256"}},
        {"popularimeter without counter", payload({'m', 0, 7}), "u c y", {"m", "7"}},
        {"counter keeps the last eight bytes", payload({1, 0, 0, 0, 0, 0, 0, 0, 5}), "y", {"5"}},
        {"binary ends the walk", payload({'o', 0, 'a', 'b', 'c'}), "u b s", {"o", "YWJj"}},
        {"picture", payload({0, 'i', '/', 'p', 0, 3, 'd', 0, 0xFF}), "e u c s b", {"i/p", "3", "d", "/w=="}},
        {"empty payload", {}, "e s", {}},
        {"empty layout", payload({0, 'a'}), "", {}},
        {"a lone plus ends the walk", payload({'a'}), "+", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseFrameLayout(c.data, c.layout), c.out);
    }
}

TEST(FrameLayout, RefusesBadEncodingsShortLanguagesAndBadUnicode)
{
    // The second payload has just two of the three language bytes.
    const struct {
        std::vector<unsigned char> data;
        const char* layout;
        const char* error;
    } cases[] = {
        {payload({5, 'a', 0}), "e s", "unknown encoding 5"},
        {payload({0, 'e', 'n'}), "e l s s", "not enough data"},
    };
    for (const auto& c : cases) {
        try {
            parseFrameLayout(c.data, c.layout);
            ADD_FAILURE() << "no exception for " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // 0x28 cannot continue the sequence that C3 opens, and in the next line DC00 is a low
    // surrogate without a high one before it.
    EXPECT_THROW(parseFrameLayout(payload({3, 0xC3, 0x28, 0}), "e s"), uniString::badUnicodeData);
    EXPECT_THROW(parseFrameLayout(payload({2, 0xDC, 0x00, 0, 0}), "e s"), uniString::badUnicodeData);
    // The e code itself takes any byte; only a string in it fails.
    EXPECT_EQ(parseFrameLayout(payload({9}), "e s"), list{});
}

} // namespace
