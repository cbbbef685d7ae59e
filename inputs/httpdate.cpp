/*
 * Turns an HTTP date into seconds since the epoch by walking it word by word: parseHttpDate()
 * skips to the day, and nextToken() leads it on to month, year, time and zone. The small parsers
 * do not stop at bad text but return a number in any case, and validDate() judges the fields
 * together at the end.
 */
#include "inputs/httpdate.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Cannot be mistaken for a real offset, as those are whole minutes and so multiples of 60.
constexpr int zoneNotFound = 1;

// The cast is needed because the ctype functions are undefined for negative char values other than
// EOF.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The leading decimal number of text, as atoi reads it but saturated, so a
// long run of digits cannot overflow.
int leadingNumber(const char* text)
{
    const char* p = text;
    while (isSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Digits are ignored once the value has reached 100000000, so it never exceeds 999999999 and
    // fits an int.
    long value = 0;
    for (; isDigit(*p); ++p)
        if (value < 100000000) value = value * 10 + (*p - '0');
    return static_cast<int>(negative ? -value : value);
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The number after the n-th ':' of the word at text (0 when it has none).
int afterColon(const char* text, int n)
{
    // In "08:49:37" the second colon leads to 37. The walk stops at a blank, so colons of later
    // words do not count, and "08:49" has 0 seconds.
    const char* p = text;
    for (int seen = 0; *p && !isSpace(*p); ++p)
        if (*p == ':' && ++seen == n) return leadingNumber(p + 1);
    return 0;
}

void readTime(const char* word, struct tm& fields)
{
    fields.tm_hour = leadingNumber(word);
    fields.tm_min = afterColon(word, 1);
    fields.tm_sec = afterColon(word, 2);
}

} // namespace

int zoneOffset(const char* text)
{
    struct named {
        const char* name;
        int offset;
    };
    static const named zones[] = {{"UT", 0},       {"GMT", 0},      {"EDT", -14400}, {"PST", -28800},
                                  {"EST", -18000}, {"CDT", -18000}, {"MST", -25200}, {"PDT", -25200},
                                  {"CST", -21600}, {"MDT", -21600}};
    if (!text) return zoneNotFound;
    // Names match as prefixes, so "UTC" is found through "UT".
    for (const named& z : zones)
        if (startsWith(text, z.name)) return z.offset;
    if ((text[0] == '+' || text[0] == '-') && isDigit(text[1]) && isDigit(text[2]) && isDigit(text[3]) &&
        isDigit(text[4])) {
        // "-0330" gives 3 * 3600 + 30 * 60 = 12600, returned as -12600.
        const int offset =
            ((text[1] - '0') * 10 + (text[2] - '0')) * 3600 + ((text[3] - '0') * 10 + (text[4] - '0')) * 60;
        return text[0] == '-' ? -offset : offset;
    }
    return zoneNotFound;
}

int parseMonth(const char* text)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!text) return -1;
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(text, months[i], 3) == 0) return i;
    return -1;
}

const char* nextToken(const char* text)
{
    if (!text) return nullptr;
    while (*text && !isSpace(*text)) ++text;
    while (*text && isSpace(*text)) ++text;
    return *text ? text : nullptr;
}

bool validDate(const struct tm& t, int zone)
{
    // tm_year counts from 1900, so the years 1900 to 3900 pass. A leap second, written as 60, is
    // refused.
    return t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_mon >= 0 && t.tm_mon <= 11 && t.tm_year >= 0 &&
           t.tm_year <= 2000 && t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 &&
           t.tm_sec >= 0 && t.tm_sec <= 59 && zone != zoneNotFound;
}

// The zone's offset is subtracted to reach UTC: 08:00 EST less -18000 seconds is 13:00.
time_t parseHttpDate(const char* text)
{
    const char* p = text ? text : "";
    // The weekday and its comma come before the first digit.
    while (*p && !isDigit(*p)) ++p;
    struct tm fields {};
    // A date that ends before its zone keeps this value and is refused, though fields left at 0
    // may be in range.
    int zone = zoneNotFound;
    // Without a digit in the text, p is at its end and the day reads as 0, which validDate()
    // refuses.
    fields.tm_mday = leadingNumber(p);
    const char* word = p;
    for (int n = 1; (word = nextToken(word)) != nullptr; ++n) {
        if (n == 1) fields.tm_mon = parseMonth(word);
        else if (n == 2) fields.tm_year = leadingNumber(word) - 1900;
        else if (n == 3) readTime(word, fields);
        else if (n == 4) zone = zoneOffset(word);
        else {
            std::puts("Parsing error converting Date !");
            break;
        }
    }
    fields.tm_isdst = -1;
    if (!validDate(fields, zone)) {
        std::puts("Invalid Date format!");
        return 0;
    }
    // The fields are the zone's wall clock: as UTC, less the zone's offset.
    return timegm(&fields) - zone;
}
