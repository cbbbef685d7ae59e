/*
 * Checks the utf8 string type and the small helpers around it. The type stores bytes exactly as
 * given, with malformed text and embedded zeros included; checking happens when validate is
 * called. Null character pointers act as empty text in construction, comparison and appending.
 * Ordering is by unsigned byte value, which the use as a map key depends on.
 */
#include "core/unistring.h"

#include "core/tests/support/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <vector>

using uniString::utf8;

namespace {


// Takes int values so that bytes above 0x7F can be listed in braces without a narrowing error
// where char is signed.
std::string raw(std::initializer_list<int> b)
{
    std::string r;
    for (int v : b) r.push_back(static_cast<char>(v));
    return r;
}

TEST(Utf8Type, ConstructionKeepsBytesExactly)
{
    EXPECT_TRUE(utf8(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(utf8(static_cast<const unsigned char*>(nullptr)).empty());
    // With a null pointer the count is ignored and no bytes are read.
    EXPECT_TRUE(utf8(static_cast<const char*>(nullptr), 5).empty());
    EXPECT_TRUE(uniString::utf16(static_cast<const unsigned short*>(nullptr)).empty());
    EXPECT_TRUE(uniString::utf32(static_cast<const unsigned int*>(nullptr)).empty());
    const unsigned int cps[] = {0x41, 0x1F600, 0};
    // The zero ends the array and is not counted, leaving two code points.
    EXPECT_EQ(uniString::utf32(cps).size(), 2u);
    const uniString::utf32 forward(cps);
    EXPECT_EQ(uniString::utf32(forward.rbegin(), forward.rend()), uniString::utf32(uniString::utf32::base{0x1F600, 0x41}));
    EXPECT_EQ(utf8(3, 'x'), utf8("xxx"));

    const char withNul[] = {'a', 0, 'b'};
    // The explicit length carries the zero byte into the string; a pointer alone would stop after
    // 'a'.
    const utf8 s(withNul, 3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1], 0);
    EXPECT_EQ(utf8(std::string(withNul, 3)), s);
    EXPECT_EQ(s.hideAsString(), std::string(withNul, 3));
    // Malformed input is accepted here and comes back unchanged.
    EXPECT_EQ(utf8("a\xff").hideAsString(), "a\xff");
}

TEST(Utf8Type, ComparisonWithCharStrings)
{
    // A typed variable, so that overloads taking a character pointer are chosen.
    const char* null = nullptr;
    EXPECT_TRUE(utf8() == null);
    EXPECT_FALSE(utf8("a") == null);
    EXPECT_TRUE(utf8("abc") == "abc");
    // A prefix is not equal in either direction: the longer literal and the shorter one must both
    // fail.
    EXPECT_FALSE(utf8("abc") == "abcd");
    EXPECT_FALSE(utf8("abc") == "ab");
    EXPECT_TRUE("abc" == utf8("abc"));
    EXPECT_TRUE(utf8("abc") != "abd");

    const char* e = "";
    EXPECT_TRUE(utf8().equals(e, e));
    EXPECT_FALSE(utf8("a").equals(e, e));
    const char* t = "abc";
    EXPECT_TRUE(utf8("abc").equals(t, t + 3));
    EXPECT_FALSE(utf8("abc").equals(t, t + 2));
}

TEST(Utf8Type, ConcatenationAndAppending)
{
    const char* null = nullptr;
    EXPECT_EQ(utf8("ab") + null, utf8("ab"));
    EXPECT_EQ(utf8("ab") + "cd", utf8("abcd"));
    EXPECT_EQ(utf8("ab") + std::string("cd"), utf8("abcd"));
    EXPECT_EQ(utf8("ab") + 'c', utf8("abc"));
    EXPECT_EQ("x" + utf8("y"), utf8("xy"));
    EXPECT_EQ(std::string("x") + utf8("y"), utf8("xy"));

    utf8 s("a");
    s += 0x141;  // low 8 bits only: 'A'
    s += 'b';
    // Appends the single byte E9, not the two-byte UTF-8 form of that code point.
    s += static_cast<unsigned char>(0xE9);
    s += null;
    s += std::string("c");
    // The writable array and the const pointer both have to append text up to the zero, hence two
    // 'd' bytes in the result.
    unsigned char tail[] = {'d', 0};
    s += tail;
    const unsigned char* ctail = tail;
    s += ctail;
    s += utf8("e");
    EXPECT_EQ(s, bytes({'a', 'A', 'b', 0xE9, 'c', 'd', 'd', 'e'}));
    EXPECT_EQ(s.size(), 8u);
}

TEST(Utf8Type, OrderingIsByteWiseAndUnsigned)
{
    EXPECT_LT(utf8("B"), utf8("a"));
    EXPECT_LT(utf8("ab"), utf8("abc"));
    EXPECT_LT(utf8("z"), utf8("\xe9"));  // a signed compare would put 0xE9 first
    // The keys come back as B, a, é because their first bytes are 0x42, 0x61 and 0xC3.
    std::map<utf8, int> m{{utf8("a"), 1}, {utf8("B"), 2}, {utf8("\xc3\xa9"), 3}};
    std::vector<utf8> keys;
    for (const auto& kv : m) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<utf8>{utf8("B"), utf8("a"), utf8("\xc3\xa9")}));
}

TEST(Utf8Type, FreeHelpers)
{
    const unsigned char six[] = "abcdef";
    const unsigned char two[] = "ab";
    // The limit is reached before the terminator, so the result is the limit itself.
    EXPECT_EQ(uniString::strlen(six, 4), 4u);
    EXPECT_EQ(uniString::strlen(two, 4), 2u);
    EXPECT_EQ(uniString::strlen(six, 0), 0u);
    EXPECT_EQ(uniString::strlen(static_cast<const unsigned char*>(nullptr), 4), 0u);
    EXPECT_EQ(uniString::strlen(static_cast<const char*>(nullptr)), 0u);
    const unsigned short units[] = {1, 2, 0, 4};
    // The zero at index 2 ends the count before the limit matters.
    EXPECT_EQ(uniString::strlen(units, 8), 2u);

    EXPECT_TRUE(uniString::is_a_number(static_cast<unsigned char>('0')));
    // 57 is the code of '9' and 58 the one after it, so these two lines fix the upper edge of the
    // range; '/' below checks the lower one.
    EXPECT_TRUE(uniString::is_a_number(57u));
    EXPECT_FALSE(uniString::is_a_number(58u));
    EXPECT_FALSE(uniString::is_a_number(static_cast<unsigned char>('/')));
    utf8 digits("12a");
    EXPECT_FALSE(uniString::is_a_number(digits.begin(), digits.end()));
    EXPECT_TRUE(uniString::is_a_number(digits.begin(), digits.begin() + 2));
    // An empty range counts as a number, so callers who need at least one digit must check for
    // that themselves.
    EXPECT_TRUE(uniString::is_a_number(digits.begin(), digits.begin()));
}

struct counted {
    int* deaths;
    ~counted() { ++*deaths; }
};

TEST(Utf8Type, DeleteFunctorEmptiesOwningContainers)
{
    int deaths = 0;
    // Deleting the null element is harmless and runs no destructor, so three elements give two
    // deaths.
    std::vector<counted*> owned{new counted{&deaths}, nullptr, new counted{&deaths}};
    std::for_each(owned.begin(), owned.end(), stlx::delete_fntr<counted>);
    EXPECT_EQ(deaths, 2);
}

struct AnsiCase {
    std::string in;
    std::string latin1;
    std::string ascii;
};

TEST(Utf8Type, ToANSI)
{
    // With true, each code point is cut to its low byte: E2 82 AC is U+20AC and becomes AC. With
    // false, characters outside ASCII are left out. Input that does not decode is handled byte by
    // byte instead of throwing, so the stray E9 survives in the first form and is dropped in the
    // second.
    const AnsiCase cases[] = {
        {"abc", "abc", "abc"},
        {raw({0xC3, 0xA9}), raw({0xE9}), ""},
        {raw({0xE2, 0x82, 0xAC}), raw({0xAC}), ""},
        {raw({0x63, 0x61, 0x66, 0xE9}), raw({0x63, 0x61, 0x66, 0xE9}), "caf"},  // malformed: raw bytes
        {raw({0x61, 0x62, 0xC3}), raw({0x61, 0x62, 0xC3}), "ab"},               // incomplete end
        {raw({0xEF, 0xBB, 0xBF, 0x61, 0x62, 0x63}), "abc", "abc"},              // BOM dropped
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8(c.in).toANSI(true), c.latin1) << c.in;
        EXPECT_EQ(utf8(c.in).toANSI(false), c.ascii) << c.in;
    }
}

TEST(Utf8Type, Validate)
{
    EXPECT_NO_THROW(utf8("plain").validate(false));
    EXPECT_NO_THROW(bytes({0xF0, 0x9F, 0x98, 0x80}).validate(false));
    EXPECT_NO_THROW(bytes({0x61, 0xE4, 0xB8}).validate(true));
    EXPECT_THROW(bytes({0x61, 0xE4, 0xB8}).validate(false), uniString::badUnicodeData);
    try {
        // Tolerating an incomplete end does not help here, because 41 follows C3 where a
        // continuation byte is required.
        bytes({0x61, 0xC3, 0x41}).validate(true);
        FAIL() << "no exception";
    } catch (const uniString::badUnicodeData& e) {
        EXPECT_STREQ(e.what(), "Bad UTF-8 code (41) at position 2");
    }
}

} // namespace
