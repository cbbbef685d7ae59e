/*
 * Covers URL escaping, the strict and lenient unescapers, query parsing with lookups, and the text
 * forms of queries, URLs and authorities. The strict unescaper turns plus into a space and throws
 * on malformed input, while the lenient one leaves both as they are. Query parsing follows the
 * lenient treatment of plus. Entries keep their order, which decides the lookup of a repeated key
 * and the output of toString.
 */
#include "core/urlutils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace urlUtils;

namespace {

std::string thrown(const std::string& in)
{
    try {
        unescapeTHROW(in);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

// Flattens the query into plain string pairs that can be compared with a table row, keeping order
// and duplicates.
std::vector<std::pair<std::string, std::string>> entries(const urlQuery& q)
{
    std::vector<std::pair<std::string, std::string>> r;
    for (const auto& e : q) r.emplace_back(e.getKey().hideAsString(), e.getValue().hideAsString());
    return r;
}

} // namespace

TEST(urlUtils, escape)
{
    // Escaping works on bytes, so a two-byte UTF-8 character becomes two escapes. The row with a
    // zero byte needs its explicit length of 4, or the string would be empty.
    struct {
        std::string in, uri;
    } cases[] = {
        {"a b", "a%20b"},
        {"~x-y_z.1", "~x-y_z.1"},
        {"\xC3\xA9", "%C3%A9"},
        {"/", "%2F"},
        {std::string("\0\xFF+%", 4), "%00%FF%2B%25"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeURI(uniString::utf8(c.in)), c.uri) << c.in;

    EXPECT_EQ(escapeChars(0x0a), "%0A");
    // The same helper works both ways: this call escapes the characters found in a set, the next
    // one escapes those absent from it.
    EXPECT_EQ(escapeEach(std::string("a&b c"), excludedOrReservedSet, escapeCharIfIn), "a%26b%20c");
    EXPECT_EQ(escapeEach(std::string("a&b"), unreservedSet, escapeCharUnlessIn), "a%26b");
}

TEST(urlUtils, unescapeStrict)
{
    struct {
        std::string in, out;
    } ok[] = {
        {"a+b%41", "a bA"}, {"%4a", "J"}, {"", ""}, {"%00%ff", std::string("\0\xFF", 2)}, {"x", "x"},
    };
    for (const auto& c : ok) EXPECT_EQ(unescapeTHROW(c.in), c.out) << c.in;

    // The position is that of the offending character, or the input length when the text ends too
    // early: "%4" reports 2 and "ab%" reports 3.
    struct {
        std::string in, error;
    } bad[] = {
        {"%4", "Bad data encoding. Incomplete escape sequence at position 2"},
        {"%4x", "Bad data encoding. Expected hex digit at position 2"},
        {"%G1", "Bad data encoding. Expected hex digit at position 1"},
        {"ab%", "Bad data encoding. Incomplete escape sequence at position 3"},
        {"%%41", "Bad data encoding. Expected hex digit at position 1"},
    };
    for (const auto& c : bad) EXPECT_EQ(thrown(c.in), c.error) << c.in;
}

TEST(urlUtils, unescapeLenient)
{
    // A malformed escape is copied through unchanged. In "%%41" even the well-formed %41 after the
    // stray percent sign stays undecoded.
    struct {
        std::string in, out;
    } cases[] = {
        {"%4G", "%4G"}, {"%41%", "A%"}, {"a+b", "a+b"}, {"%%41", "%%41"}, {"%4Gab", "%4Gab"},
        {"%4", "%4"},   {"%e9x", "\xE9x"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unescapeString(c.in).hideAsString(), c.out) << c.in;
    EXPECT_EQ(decodeEscape("%2f"), '/');
}

TEST(urlUtils, parseQuery)
{
    using kv = std::vector<std::pair<std::string, std::string>>;
    struct {
        std::string in;
        kv out;
    } cases[] = {
        {"a=1&b=x%3Dy&c", {{"a", "1"}, {"b", "x=y"}, {"c", ""}}},
        {"a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
        {"a=1&", {{"a", "1"}}},
        {"&a", {{"", ""}, {"a", ""}}},
        {"", {}},
        {"k=v=w", {{"k", "v=w"}}},
        {" k = v+1 ", {{" k ", " v+1 "}}},
    };
    // One object is reused for all rows, so parseString has to discard the entries of the previous
    // one.
    urlQuery q;
    for (const auto& c : cases) {
        q.parseString(c.in);
        EXPECT_EQ(entries(q), c.out) << c.in;
    }
}

TEST(urlUtils, queryLookups)
{
    urlQuery q;
    q.parseString("period=250ms&x=first&x=second&bad=x&neg=-7");
    // Keys are compared with case.
    EXPECT_EQ(q.findKey("Period"), q.end());
    EXPECT_EQ(q.findKey("x")->getValue(), uniString::utf8("first"));
    // A number is read from the leading digits, so "250ms" gives 250. The default is for a missing
    // key: "bad=x" is present and yields 0, not 100.
    EXPECT_EQ(q.keyValue("period", 100), 250);
    EXPECT_EQ(q.keyValue("bad", 100), 0);
    EXPECT_EQ(q.keyValue("neg", 100), -7);
    EXPECT_EQ(q.keyValue("missing", 100), 100);
    EXPECT_EQ(q.keyValue<uniString::utf8>("x", "def"), uniString::utf8("first"));
    EXPECT_EQ(q.keyValue<uniString::utf8>("none", "def"), uniString::utf8("def"));
    EXPECT_FALSE(q.empty());
    q.clear();
    EXPECT_TRUE(q.empty());
}

TEST(urlUtils, textForms)
{
    urlQuery q;
    q.push_back(urlQueryEntry("q", "a b"));
    q.push_back(urlQueryEntry("flag", ""));
    q.push_back(urlQueryEntry("k&=", "%\xC3\xA9"));
    // An empty value is written without its equals sign. Separators and percent signs are escaped,
    // but the bytes of é pass through as they are, unlike in escapeURI.
    EXPECT_EQ(q.toString(), "q=a%20b&flag&k%26%3D=%25\xC3\xA9");

    urlBuilder b("h", "8000", "/a b");
    EXPECT_EQ(b.toString(), "http://h:8000/a%20b");
    // An empty port also drops the colon, and the path keeps its slash, semicolon and equals sign.
    EXPECT_EQ(urlBuilder("h", "", "/x;y=1").toString(), "http://h/x;y=1");
    // query() gives access to the builder's own query, so parsing into it changes the text
    // produced below.
    b.query().parseString("t=1&u");
    EXPECT_EQ(b.pathAndQuery(), "/a%20b?t=1&u");
    EXPECT_EQ(b.getHost(), uniString::utf8("h"));
    EXPECT_EQ(b.getPort(), "8000");

    // The colon between user and password stays, while an @ inside the password is escaped so that
    // it cannot be read as the start of the host.
    EXPECT_EQ(urlAuthority("host", "81", "us er:pw@").toString(), "us%20er:pw%40@host:81");
    EXPECT_EQ(urlAuthority("host", "", "").toString(), "host");
}
