// Outside text on its way into a log record: what a terminal would act on is
// escaped, well-formed text is kept, and the cap never splits a character.
#include "core/logtext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using OVN_logger::logSafeText;

// The default cap is longer than the inputs of the first table, so no "..." appears there.
std::string safe(const std::string& text, size_t cap = 256) { return logSafeText(text, cap).hideAsString(); }

TEST(LogSafeText, EscapesWhatATerminalActsOnAndKeepsText)
{
    // Each escaped byte becomes \x and two small hex digits, and a backslash is doubled so that
    // text cannot imitate an escape. Well-formed characters can be escaped too: U+009B (C2 9B) is
    // a C1 control and is written out byte by byte, while U+00A0 (C2 A0), just past that range,
    // stays. Some literals are split because a hex escape would otherwise swallow the digits after
    // it, as in "\x9B" "31m".
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "Song - Artist", "Song - Artist"},
        {"C0 and DEL", "a\nb\x1b[31m\x7f", "a\\x0ab\\x1b[31m\\x7f"},
        {"backslash cannot fake an escape", "\\x1b", "\\\\x1b"},
        {"accents", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"CJK", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},
        {"emoji", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"no-break space, first after C1", "\xC2\xA0", "\xC2\xA0"},
        {"U+FFFD and U+10FFFF", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
        {"U+2027 stays", "\xE2\x80\xA7", "\xE2\x80\xA7"},
        // C1 controls, raw and as characters.
        {"raw 8-bit CSI", "dj\x9b" "31m", "dj\\x9b31m"},
        {"U+009B CSI", "dj\xC2\x9B" "31m", "dj\\xc2\\x9b31m"},
        {"U+0080 and U+009F", "\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},
        {"U+0085 next line", "a\xC2\x85" "b", "a\\xc2\\x85b"},
        {"raw C1 range ends", "\x80\x9f", "\\x80\\x9f"},
        // Separators that some viewers break the line at.
        {"U+2028", "a\xE2\x80\xA8" "b", "a\\xe2\\x80\\xa8b"},
        {"U+2029", "a\xE2\x80\xA9" "b", "a\\xe2\\x80\\xa9b"},
        // Not UTF-8.
        {"0xFF 0xFE", "\xFF\xFE" "a", "\\xff\\xfea"},
        {"Latin-1", "caf\xE9", "caf\\xe9"},
        {"stray continuation", "a\xA9" "b", "a\\xa9b"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"overlong NUL", "\xC0\x80", "\\xc0\\x80"},
        {"overlong three bytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"overlong four bytes", "\xF0\x80\x80\xAF", "\\xf0\\x80\\x80\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"0xF5 lead", "\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"cut short at the end", "ab\xE2\x82", "ab\\xe2\\x82"},
        {"cut short inside", "\xE2\x82z\xC3", "\\xe2\\x82z\\xc3"},
        {"a bad byte does not swallow the next", "\xC3\x41", "\\xc3A"},
    };
    // After a bad byte, reading goes on at the very next one: in C3 41 only C3 is escaped and 41
    // stays "A".
    for (const auto& c : cases) EXPECT_EQ(safe(c.in), c.out) << c.what;
}

TEST(LogSafeText, TheCapCountsTextBytesAndNeverSplitsACharacter)
{
    // The cap counts bytes of the input, not of the result: 01 02 03 with cap 2 gives two escapes
    // of four characters each. The "..." comes on top, so 300 bytes capped at 256 give 259. A
    // character that does not fit is dropped whole: "abc" and a four-byte emoji need 7, so cap 6
    // leaves "abc...".
    const struct {
        const char* what;
        std::string in;
        size_t cap;
        std::string out;
    } cases[] = {
        {"under the cap", "short", 10, "short"},
        {"at the cap", "12345", 5, "12345"},
        {"over the cap", std::string(300, 'x'), 256, std::string(256, 'x') + "..."},
        {"two-byte character cut", "a\xC3\xA9", 2, "a..."},
        {"emoji cut", "abc\xF0\x9F\x8E\xB5", 6, "abc..."},
        {"emoji kept whole", "abc\xF0\x9F\x8E\xB5", 7, "abc\xF0\x9F\x8E\xB5"},
        {"escaped character cut", "ab\xE2\x80\xA8", 4, "ab..."},
        {"escapes do not count", "\x01\x02\x03", 2, "\\x01\\x02..."},
        {"bad bytes are kept up to the cap", std::string(300, '\x80'), 4, "\\x80\\x80\\x80\\x80..."},
        {"nothing", "abc", 0, "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(safe(c.in, c.cap), c.out) << c.what;
}

} // namespace
