/*
 * Pins the string helpers to fixed results: number and text conversion, hexadecimal output,
 * splitting, stripping, byte classes and case changes. Several tests walk a table of inputs and
 * expected outputs and print the input on failure, which identifies the row. Splitting and white
 * space stripping run on both std::string and utf8, so the two string types are held to the same
 * results. The character tests fix an ASCII-only rule: bytes from 0x80 up are neither space nor
 * letter and pass through case changes unaltered.
 */
#include "core/stringutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <sstream>

using uniString::utf32;
using uniString::utf8;

namespace {

TEST(StringUtilTos, Integers)
{
    EXPECT_EQ(stringUtil::tos(-42), "-42");
    EXPECT_EQ(stringUtil::tos(0), "0");
    // The minimum has no positive counterpart in its type, so a conversion that negates first and
    // prints digits afterwards would overflow here.
    EXPECT_EQ(stringUtil::tos(INT_MIN), "-2147483648");
    EXPECT_EQ(stringUtil::tos(UINT_MAX), "4294967295");
    EXPECT_EQ(stringUtil::tos(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(stringUtil::tos(ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(stringUtil::tos<unsigned long>(1234567890123ul), "1234567890123");
    // The type is spelled out because the literal -1 is an int and would otherwise select the int
    // conversion.
    EXPECT_EQ(stringUtil::tos<short>(-1), "-1");
    EXPECT_EQ(stringUtil::tos<unsigned short>(65535), "65535");
    EXPECT_EQ(stringUtil::tos<bool>(true), "1");
    EXPECT_EQ(stringUtil::tos<bool>(false), "0");
}

TEST(StringUtilTos, Texts)
{
    char buf[] = "abc";
    EXPECT_EQ(stringUtil::tos<char*>(buf), "abc");
    // Null counts as empty text; building a std::string straight from a null pointer would be
    // undefined.
    EXPECT_EQ(stringUtil::tos<char*>(nullptr), "");
    EXPECT_EQ(stringUtil::tos(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(stringUtil::tos("xyz"), "xyz");
    // The explicit length keeps the NUL inside the string. Without it both sides would shrink to
    // "a" and the check would prove nothing.
    EXPECT_EQ(stringUtil::tos(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(StringUtilTos, FloatingPointLikeDefaultStream)
{
    // Six significant digits are kept: 1234567 becomes 1.23457e+06, and 999999.5 rounds up to
    // 1e+06. Small values turn to an exponent below 0.0001.
    const struct {
        double in;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},       {2.0, "2"},         {1e6, "1e+06"},     {1234567, "1.23457e+06"},
        {0.00001, "1e-05"}, {0.0001, "0.0001"}, {123456, "123456"}, {0.0, "0"},
        {-6.35, "-6.35"},   {1e100, "1e+100"},  {1.5e-7, "1.5e-07"}, {999999.5, "1e+06"},
    };
    for (const auto& c : cases) EXPECT_EQ(stringUtil::tos(c.in), c.text) << c.in;
    EXPECT_EQ(stringUtil::tos<float>(0.1f), "0.1");
    EXPECT_EQ(stringUtil::tos<float>(-6.35f), "-6.35");

    const double more[] = {3.14159265, -0.000123456789, 1.0 / 3.0, 65536.25, 1e-300, 5e-324,
                           std::numeric_limits<double>::max(), -1e15, 100, 99999.95,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    // The expected text comes from a default stream itself, which covers values that are awkward
    // to write down, such as infinities and the smallest denormal.
    for (double v : more) {
        std::ostringstream os;
        os << v;
        EXPECT_EQ(stringUtil::tos(v), os.str());
    }
}

TEST(StringUtilTos, Hex)
{
    EXPECT_EQ(stringUtil::tohex<int>(-1), "ffffffff");
    EXPECT_EQ(stringUtil::tohex<int>(255), "ff");
    EXPECT_EQ(stringUtil::tohex<int>(0), "0");
    EXPECT_EQ(stringUtil::tohex<int>(0x3901), "3901");
    // Lower case without prefix or padding: 500 is 1*256 + 15*16 + 4, hence "1f4".
    EXPECT_EQ(stringUtil::tohex<unsigned short>(500), "1f4");
    EXPECT_EQ(stringUtil::tohex<unsigned short>(0xFFFF), "ffff");
}

TEST(StringUtilTokenizer, DropsEmptyTokens)
{
    const struct {
        std::string in;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,,b,c,", {"a", "b", "c"}},
        {",", {}},
        {"", {}},
        {",,,", {}},
        {"abc", {"abc"}},
        {",x", {"x"}},
        {"a b,c d", {"a b", "c d"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringUtil::tokenizer(c.in, ','), c.tokens) << c.in;
        // The row's tokens are converted so that one table serves both string types.
        std::vector<utf8> wide;
        for (const auto& t : c.tokens) wide.emplace_back(t);
        EXPECT_EQ(stringUtil::tokenizer(utf8(c.in), ','), wide) << c.in;
    }
    const auto blank = [](unsigned char ch) { return ch == ' ' || ch == '\t'; };
    EXPECT_EQ(stringUtil::tokenizer_if(utf8(" a\tb  c "), blank), (std::vector<utf8>{"a", "b", "c"}));
    EXPECT_EQ(stringUtil::tokenizer_if(std::string("k=v=w"), stringUtil::equalTo<char>{'='}),
              (std::vector<std::string>{"k", "v", "w"}));
}

bool isX(char c) { return c == 'x'; }

TEST(StringUtilStrip, LeadingTrailingAndInner)
{
    // The bytes C2 A0 are U+00A0 in UTF-8, and a lone 85 or A0 is a space in some 8-bit locales;
    // they must all survive.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {" \t\r\n\v\f ", ""}, {"", ""}, {"\tx y\n", "x y"}, {"a", "a"}, {"  a", "a"}, {"a  ", "a"},
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"}, {"\x85x\xa0", "\x85x\xa0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringUtil::stripWhitespace(c.in), c.out) << c.in;
        EXPECT_EQ(stringUtil::stripWhitespace(utf8(c.in)), utf8(c.out)) << c.in;
    }
    // The third argument strips the front and the fourth the end, so "xxaxx" with only the fourth
    // set gives "xxa".
    EXPECT_EQ(stringUtil::stripItem(std::string("xxaxx"), isX, false, true), "xxa");
    EXPECT_EQ(stringUtil::stripItem(std::string("xxaxx"), isX, true, false), "axx");
    EXPECT_EQ(stringUtil::stripChar(std::string("xxaxx"), isX, false, false), "xxaxx");
    EXPECT_EQ(stringUtil::stripItem(std::string("xxx"), isX, false, true), "");
    EXPECT_EQ(stringUtil::stripItem(std::string("xxx"), isX, true, false), "");

    // Only the ASCII white space: not U+00A0, U+3000, nor a value whose low byte is a TAB.
    const utf32 wide(utf32::base{' ', 0xA0, 'x', 0x3000, 0x109, '\n'});
    EXPECT_EQ(stringUtil::stripWhitespace(wide), utf32(utf32::base{0xA0, 'x', 0x3000, 0x109}));
}

TEST(StringUtilClass, AsciiOnlyOverEveryByte)
{
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int v = 0; v < 256; ++v) {
        const auto u = static_cast<unsigned char>(v);
        const auto c = static_cast<char>(v);
        const bool space = v == ' ' || (v >= 9 && v <= 13);
        const bool upper = v >= 'A' && v <= 'Z';
        const bool lower = v >= 'a' && v <= 'z';
        EXPECT_EQ(stringUtil::safe_is_space(u), space) << v;
        EXPECT_EQ(stringUtil::safe_is_space(c), space) << v;
        EXPECT_EQ(stringUtil::myspace(c), space) << v;
        EXPECT_EQ(stringUtil::safe_is_alpha(u), upper || lower) << v;
        EXPECT_EQ(stringUtil::safe_is_alpha(c), upper || lower) << v;
        EXPECT_EQ(stringUtil::safe_is_digit(u), v >= '0' && v <= '9') << v;
        EXPECT_EQ(stringUtil::safe_to_lower(u), upper ? v + 32 : v) << v;
        // The expected value is narrowed like the result: where char is signed, byte 200 is -56
        // and would not equal the int 200.
        EXPECT_EQ(stringUtil::safe_to_lower(c), static_cast<char>(upper ? v + 32 : v)) << v;
        EXPECT_EQ(stringUtil::safe_to_upper(u), lower ? v - 32 : v) << v;
    }
    // The low byte of 0x120 is a blank, so this fails if the value is cut to a byte before the
    // test.
    EXPECT_FALSE(stringUtil::safe_is_space(0x120u));
    EXPECT_FALSE(stringUtil::safe_is_space(0x3000u));
    EXPECT_TRUE(stringUtil::safe_is_space(0x0Bu));
}

TEST(StringUtilCase, WholeStrings)
{
    EXPECT_EQ(stringUtil::toLower(utf8("A\xc3\x89Z")), utf8("a\xc3\x89z"));
    EXPECT_EQ(stringUtil::toLower(std::string("MiXeD 1")), "mixed 1");
    EXPECT_EQ(stringUtil::toUpper(utf8("name\xc3\xa9")), utf8("NAME\xc3\xa9"));
    EXPECT_TRUE(stringUtil::compareStringsWithoutCase(utf8("Abc"), utf8("aBC")));
    // The two letters differ only in case, but lie outside ASCII and therefore stay different.
    EXPECT_FALSE(stringUtil::compareStringsWithoutCase(utf8("\xc3\xa9"), utf8("\xc3\x89")));
    EXPECT_FALSE(stringUtil::compareStringsWithoutCase(utf8("abc"), utf8("abcd")));
    EXPECT_EQ(stringUtil::eol(), "\n");
}

} // namespace
