/*
 * Compiles filename patterns, matches names against them and checks the tokens or the error text.
 * run and cached turn either outcome into one string, so a table row can expect success or failure
 * alike. run uses a new filenameMetadata for each call, while cached goes through parseFilename,
 * and the cache test requires both to agree in whatever order the patterns come. The remaining
 * tests use the object directly to see what it keeps after a failure, a deletion or a move.
 */
#include "metadata/filenamepattern.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// "error: <text>" or the tokens as "KEY=value;" in key order.
std::string run(const std::string& pattern, const std::string& name)
{
    filenameMetadata f;
    // Both the compile and the match are inside the try, so an error from either gives a string of
    // the same form.
    try {
        f.setPattern(pattern);
        f.parse(name);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    std::string r;
    for (const auto& [k, v] : f.getTokens()) r += k.hideAsString() + "=" + v.hideAsString() + ";";
    return r;
}

// The same through the kept compiled patterns.
std::string cached(const std::string& pattern, const std::string& name)
{
    filenameMetadata::tokenMap tokens;
    try {
        tokens = parseFilename(pattern, name);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    std::string r;
    for (const auto& [k, v] : tokens) r += k.hideAsString() + "=" + v.hideAsString() + ";";
    return r;
}

TEST(PatternCompile, BadPatternsGiveTheirTexts)
{
    // A letter or square bracket after the percent sign is shown as itself, other symbols by their
    // decimal code point: the star is 42. The two bytes C3 A9 are decoded to one character first,
    // hence 233.
    const struct {
        const char* pattern;
        const char* error;
    } cases[] = {
        {"abc]", "Unmatched ']' in pattern"},
        {"]", "Unmatched ']' in pattern"},
        {"[a[b]]", "Optional sequences cannot be nested in pattern"},
        {"%N[ %Y", "Unterminated optional sequence in pattern"},
        {"%N%", "Bad pattern. Trailing %"},
        {"%n", "Unknown symbol %n"},
        {"%]", "Unknown symbol %]"},
        {"%[", "Unknown symbol %["},
        {"%*", "Unknown symbol %42"},
        {"% ", "Unknown symbol %32"},
        {"%\xC3\xA9", "Unknown symbol %233"},
        {"%{", "Unknown symbol %123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        filenameMetadata f;
        try {
            f.setPattern(c.pattern);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    filenameMetadata f;
    // A lone lead byte is not valid UTF-8, so it fails with the decoder's exception type and not
    // as a bad pattern.
    EXPECT_THROW(f.setPattern("\xC3"), uniString::badUnicodeData);
}

TEST(PatternCompile, ElementsShowInMatchErrors)
{
    // A failed match describes the unmatched elements, so it shows what the pattern compiled to.
    EXPECT_EQ(run("*/%N.*", ""), "error: Premature end of data (*/%TIT2.*)");
    // Shows how each symbol compiled: a doubled percent sign becomes a literal one, and %R, %N, %A
    // and %G become frame IDs. %Y is printed as YEAR although its token is stored under TYER.
    EXPECT_EQ(run("lit%%eral[%R - ]%Y%#%A%G", ""),
              "error: Premature end of data (lit%eral[%TPE1 - ]%YEAR%#%TALB%TCON)");
    EXPECT_EQ(run("[]x", ""), "error: Premature end of data ([]x)");
}

TEST(PatternMatch, NamesMatchFromTheirEnd)
{
    // Working from the end settles the ambiguous cases. "%R - %N" on "A - B - C" splits at the
    // last separator, so the title is C and the artist "A - B". "%N%Y" on "Track12345" gives the
    // last four digits to the year and leaves "Track1". With "%N%N" the later symbol takes b
    // first, and that value stays. Blanks around a value are trimmed, and a value of blanks alone
    // gives no token. The brackets in a match error hold the pattern and name parts still
    // unmatched.
    const struct {
        const char* pattern;
        const char* name;
        const char* result;
    } cases[] = {
        {"%N", "  Whole title ", "TIT2=Whole title;"},
        {"%N", "   ", ""},
        {"%N", "", "error: Premature end of data (%TIT2)"},
        {"", "", ""},
        {"", "name", "error: Data extends beyond pattern (name)"},
        {"[%N]", "", "error: Premature end of data ([%TIT2])"},
        {"*/%N.*", "/music/Artist - Title.mp3", "TIT2=Artist - Title;"},
        {"*/%N.*", "/a/b.c/Vol.2/x.y.mp3", "TIT2=x.y;"},
        {"*/%N.*", "Title.mp3", "error: Premature end of data (*/)"},
        {"%N.mp3", "Song.ogg", "error: Parse error, symbol not found (%TIT2.mp3) (Song.ogg)"},
        {"%N.mp3", "Song.MP3", "error: Parse error, symbol not found (%TIT2.mp3) (Song.MP3)"},
        {"%R - %N", "Artist - Title", "TIT2=Title;TPE1=Artist;"},
        {"%R - %N", "A - B - C", "TIT2=C;TPE1=A - B;"},
        {"%N[ %Y]", "Song", "TIT2=Song;"},
        {"%N[ %Y]", "Song 1999", "TIT2=Song;TYER=1999;"},
        {"%N[ %Y]", "Song 1999x", "error: Parse error, data skipped to find symbol (%TIT2[ %YEAR]) (Song 1999x)"},
        {"[%R - ]%N", "Band - Song", "TIT2=Song;TPE1=Band;"},
        {"[%R - ]%N", "Song", "TIT2=Song;"},
        {"%N%Y", "Track12345", "TIT2=Track1;TYER=2345;"},
        {"%N %Y", "Song 1-2-3-4", "error: Parse error, symbol not found (%TIT2 %YEAR) (Song 1-2-3-4)"},
        {"%# %N", "07 Title", "TIT2=Title;"},
        {"%R%N", "abc", "TIT2=c;TPE1=ab;"},
        {"%A - [%R - ]%N", "A - B - C", "TALB=A - B;TIT2=C;"},
        {"%G/%A/%# %N.*", "Jazz/Kind Of Blue/01 Freddie.flac", "TALB=Kind Of Blue;TCON=Jazz;TIT2=Freddie;"},
        // The title takes text back to the last blank, so a blank in it leaves the rest for %#.
        {"%G/%A/%# %N.*", "Jazz/Blue/01 So What.flac",
         "error: Parse error, data skipped to find symbol (%TCON/%TALB/%#) (Jazz/Blue/01 So)"},
        {"x%N", "yTitle", "error: Premature end of data (x)"},
        {"x%Y", "yx1999", "error: Data extends beyond pattern (y)"},
        {"%N%N", "ab", "TIT2=b;"},
        {"100%% %N", "100% pure", "TIT2=pure;"},
        {"*-%N", "\xC3\xA9t\xC3\xA9-\xE2\x82\xAC", "TIT2=\xE2\x82\xAC;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.name);
        EXPECT_EQ(run(c.pattern, c.name), c.result);
    }
}

TEST(PatternMatch, FailedMatchesLeaveTheTokensAndBadUtf8IsRefused)
{
    filenameMetadata f;
    f.setPattern("%R - %N");
    f.parse("A - B");
    // The failed match must not touch the tokens of "A - B", which are read next.
    EXPECT_THROW(f.parse("no separator"), std::runtime_error);
    EXPECT_EQ(f["TIT2"], "B");
    EXPECT_THROW(f.parse("\xFF"), uniString::badUnicodeData);
    EXPECT_EQ(f.countTokens(), 2u);
    f.deleteToken("TIT2");
    // Deleting a key that is not there does nothing, so the count drops by one in all.
    f.deleteToken("NONE");
    EXPECT_EQ(f.countTokens(), 1u);
    // Reading a missing key through the index operator adds an empty token for it, which is why
    // the count goes from 1 to 2.
    EXPECT_EQ(f["TALB"], "");
    EXPECT_EQ(f.countTokens(), 2u);
}

TEST(PatternCache, MatchesAsAFreshCompileWhateverCameBefore)
{
    const std::pair<const char*, const char*> cases[] = {
        {"*/%N.*", "/music/Artist - Title.mp3"},
        {"[%R - ]%N", "Band - Song"},
        {"[%R - ]%N", "Song"},
        {"%N[ %Y]", "Song 1999"},
        {"%N[ %Y]", "Song"},
        {"%R - %N", "no separator"},
        {"%R - %N", "A - B - C"},
        {"%A - [%R - ]%N", "A - B - C"},
        {"%G/%A/%# %N.*", "Jazz/Kind Of Blue/01 Freddie.flac"},
        {"%N%Y", "Track12345"},
        {"[%N", "a bad pattern fails every time"},
    };
    // There are 11 rows, a prime number, so each stride below visits every row once. With 12 rows
    // a stride of 3 would reach only four of them, so check the strides when adding a row.
    const size_t n = std::size(cases);
    // Forwards, backwards and in strides: each pattern comes back after
    // others, some after more patterns than are kept.
    for (size_t stride : {size_t(1), n - 1, size_t(3), size_t(4)}) {
        for (size_t i = 0, at = 0; i < n; ++i, at = (at + stride) % n) {
            const auto& [pattern, name] = cases[at];
            SCOPED_TRACE(std::string(pattern) + " on " + name + ", stride " + std::to_string(stride));
            // Rows that fail are compared too: a bad pattern or an unmatched name must give the
            // same error text through the cache.
            EXPECT_EQ(cached(pattern, name), run(pattern, name));
        }
    }
    EXPECT_EQ(cached("[%N", "x"), "error: Unterminated optional sequence in pattern");
    EXPECT_EQ(cached("[%R - ]%N", "Band - Song"), "TIT2=Song;TPE1=Band;");
    EXPECT_EQ(cached("[%R - ]%N", "Song"), "TIT2=Song;") << "nothing of the last match stays";
}

TEST(PatternMatch, AMovedFromObjectSaysSo)
{
    filenameMetadata a;
    // The move takes the implementation away from a. Using a afterwards throws logic_error, a
    // different type from the runtime_error of a bad pattern, while b stays usable.
    filenameMetadata b(std::move(a));
    try {
        a.setPattern("%N");
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "setPattern internal impl object is null");
    }
    EXPECT_THROW(a.parse("x"), std::logic_error);
    EXPECT_NO_THROW(b.setPattern("%N"));
}

} // namespace
