/*
 * Checks the parsing of HTTP dates into time_t, first as a whole and then through the helpers for
 * zones, months and words. A table of dates runs under several host time zones, and each row
 * compares both the returned instant and the exact text printed to standard output. Both are
 * needed, because a rejected date returns 0 with a message, while one with trailing text returns
 * its instant and still prints one.
 */
#include "inputs/httpdate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr time_t nov6 = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT

struct dateCase {
    const char* text;
    time_t expected;
    const char* printed;
};

// Zones ahead of GMT are subtracted: 08:49:37 +0100 is 07:49:37 GMT, so nov6 - 3600, and -0130
// adds 5400. Missing seconds count as 0, hence nov6 - 37. 31 February 1994 becomes 3 March.
const dateCase dateCases[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", nov6, ""},
    {"06 Nov 1994 08:49:37 GMT", nov6, ""},
    {"Sun, 06 Nov 1994 08:49:37 UTC", nov6, ""},
    {"Sun, 06 Nov 1994 08:49:37 +0100", nov6 - 3600, ""},
    {"Sun, 06 Nov 1994 08:49:37 -0130", nov6 + 5400, ""},
    {"Sun, 06 Nov 1994 08:49:37 EST", nov6 + 18000, ""},
    {"Sun, 06 Nov 1994 08:49:37 PDT", nov6 + 25200, ""},
    {"Sun,   06\tNov  1994 08:49:37   GMT", nov6, ""},
    {"Sun, 06 Nov 1994 08:49 GMT", nov6 - 37, ""},
    {"Sun, 31 Feb 1994 08:49:37 GMT", 762684577, ""}, // normalised into March
    {"Sun, 06 Nov 1994 08:49:37 GMT extra", nov6, "Parsing error converting Date !\n"},
    {"Sun, 06 Nov 1994 08:49:37", 0, "Invalid Date format!\n"},
    {"Sun, 06 Nov 94 08:49:37 GMT", 0, "Invalid Date format!\n"},
    {"Sun, 06 nov 1994 08:49:37 GMT", 0, "Invalid Date format!\n"},
    {"Sun, 06 Nov 1994 24:00:00 GMT", 0, "Invalid Date format!\n"},
    {"Sun, 06 Nov 1994 08:60:00 GMT", 0, "Invalid Date format!\n"},
    {"Sun, 32 Nov 1994 08:49:37 GMT", 0, "Invalid Date format!\n"},
    {"Sun, 06 Nov 1994 08:49:37 CET", 0, "Invalid Date format!\n"},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 0, "Invalid Date format!\n"},
    {"Sun Nov  6 08:49:37 1994", 0, "Invalid Date format!\n"},
    {"Sun, 99999999999999999999 Nov 1994 08:49:37 GMT", 0, "Invalid Date format!\n"},
    {"", 0, "Invalid Date format!\n"},
};

class HttpDateTest : public ::testing::TestWithParam<const char*> {};

} // namespace

// The same instants whatever the host's zone, one the zone table knows or not.
TEST_P(HttpDateTest, ParsesTheTableOfDates)
{
    ::setenv("TZ", GetParam(), 1);
    ::tzset();
    for (const dateCase& c : dateCases) {
        SCOPED_TRACE(c.text);
        // Captured around the one call, so the text belongs to this date alone.
        testing::internal::CaptureStdout();
        const time_t got = parseHttpDate(c.text);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(printed, c.printed);
    }
}

// Zones level with, ahead of and behind GMT, so a result that leaned on local time would be off in
// at least one.
INSTANTIATE_TEST_SUITE_P(Zones, HttpDateTest, ::testing::Values("UTC", "Europe/Berlin", "America/New_York"));

TEST(HttpDateHelpers, ZoneNamesAndNumericZones)
{
    // Offsets are in seconds, and 1 means no valid zone. -0930 is -(9 * 3600 + 30 * 60) = -34200.
    // Only the first four digits count, so +01001 passes while +010 is too short.
    const struct {
        const char* text;
        int offset;
    } cases[] = {{"UT", 0},          {"UTC", 0},      {"GMT+2", 0},   {"EDT", -14400}, {"PST", -28800},
                 {"EST", -18000},    {"CDT", -18000}, {"MST", -25200}, {"PDT", -25200}, {"CST", -21600},
                 {"MDT", -21600},    {"+0100", 3600}, {"-0930", -34200}, {"+01001", 3600}, {"+010", 1},
                 {"gmt", 1},         {"CET", 1},      {"", 1},         {nullptr, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(zoneOffset(c.text), c.offset);
    }
}

TEST(HttpDateHelpers, MonthsAndWords)
{
    // Months count from 0. The first three letters decide, in exact case, so "December" passes
    // while "nov" and "No" give -1.
    EXPECT_EQ(parseMonth("Jan"), 0);
    EXPECT_EQ(parseMonth("December"), 11);
    EXPECT_EQ(parseMonth("nov"), -1);
    EXPECT_EQ(parseMonth("No"), -1);
    const char* text = "a  bc\td";
    // Skips the current word and the blanks after it, and returns a pointer into the same text, or
    // null when no word follows. Null is accepted too, so calls can be nested.
    EXPECT_STREQ(nextToken(text), "bc\td");
    EXPECT_STREQ(nextToken(nextToken(text)), "d");
    EXPECT_EQ(nextToken("last"), nullptr);
    EXPECT_EQ(nextToken("trailing  "), nullptr);
    EXPECT_EQ(nextToken(nullptr), nullptr);
}
