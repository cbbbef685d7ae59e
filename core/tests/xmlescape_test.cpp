/*
 * Runs shared inputs through four escaping functions and compares the results with two expected
 * forms: one replaces only the five markup characters, the other also writes high bytes and some
 * control bytes as decimal references. Further tests cover 16-bit and 32-bit text and the contents
 * of the entity tables.
 */
#include "core/xmlescape.h"

#include <gtest/gtest.h>

#include <initializer_list>

using uniString::utf16;
using uniString::utf32;
using uniString::utf8;

namespace {

struct EscapeCase {
    std::string in;
    std::string entitiesOnly;  // uniString::xmlEscape and xmlEscapeUtf8
    std::string byteWise;      // xmlEscapeBytes and xmlEscapeString
};

TEST(XmlEscape, AllFamilies)
{
    // The row built with a count of 6 keeps its embedded NUL, where a plain literal would end. It
    // expects tab, line feed, carriage return, 0x7F, NUL and space to pass both forms unchanged.
    const EscapeCase cases[] = {
        {"a<b", "a&lt;b", "a&lt;b"},
        {"x>y", "x&gt;y", "x&gt;y"},
        {"&amp;", "&amp;amp;", "&amp;amp;"},
        {"'\"", "&apos;&quot;", "&apos;&quot;"},
        {"\xc3\xa9", "\xc3\xa9", "&#195;&#169;"},
        {"\x1b", "\x1b", "&#27;"},
        {"\xff", "\xff", "&#255;"},
        {"\x01\x08\x0b\x0c\x0e\x1f", "\x01\x08\x0b\x0c\x0e\x1f", "&#1;&#8;&#11;&#12;&#14;&#31;"},
        {std::string("\t\n\r\x7f\0 ", 6), std::string("\t\n\r\x7f\0 ", 6), std::string("\t\n\r\x7f\0 ", 6)},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uniString::xmlEscape(utf8(c.in)), utf8(c.entitiesOnly)) << c.in;
        EXPECT_EQ(xmlEscapeUtf8(utf8(c.in)), utf8(c.entitiesOnly)) << c.in;
        EXPECT_EQ(xmlEscapeBytes(c.in), c.byteWise) << c.in;
        EXPECT_EQ(xmlEscapeString(c.in), c.byteWise) << c.in;
    }
}

TEST(XmlEscape, WideUnitsAreMatchedWhole)
{
    // 0x13C and 0x126 share their low byte with '<' and '&' and must pass unchanged.
    const utf32 in(utf32::base{0x13C, '<', 0x4E2D, 0x126, '"'});
    const utf32 expected = utf32(utf32::base{0x13C, '&', 'l', 't', ';', 0x4E2D, 0x126, '&', 'q', 'u', 'o', 't', ';'});
    EXPECT_EQ(uniString::xmlEscape(in), expected);

    // 0xE9 must stay a single unit here, while the byte-wise forms above write high bytes as
    // references.
    const utf16 in16(utf16::base{0x13C, '\'', 0xE9, '>'});
    const utf16 expected16(utf16::base{0x13C, '&', 'a', 'p', 'o', 's', ';', 0xE9, '&', 'g', 't', ';'});
    EXPECT_EQ(uniString::xmlEscape(in16), expected16);
}

TEST(XmlEscape, TablesHoldExactlyTheFiveEntities)
{
    EXPECT_EQ(uniString::utf8XmlEscapes().size(), 5u);
    EXPECT_EQ(uniString::utf16XmlEscapes().size(), 5u);
    EXPECT_EQ(uniString::utf32XmlEscapes().size(), 5u);
    EXPECT_EQ(uniString::utf8XmlEscapes().at('&'), utf8("&amp;"));
    EXPECT_EQ(xmlEscapes().size(), 5u);
}

} // namespace
