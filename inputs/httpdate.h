#pragma once
// The dates of If-Modified-Since and If-Unmodified-Since: the RFC 1123 form
// ("Sun, 06 Nov 1994 08:49:37 GMT") with an RFC 822 zone name or a numeric
// zone, read field by field. Malformed dates are reported on standard output.
// Stateless and thread-safe.

#include <ctime>

// Seconds since the epoch, or 0 (with "Invalid Date format!" printed) for a
// malformed date. A word after the zone prints "Parsing error converting
// Date !" and the fields read so far decide. Null reads as empty.
time_t parseHttpDate(const char* text);

// The offset of a zone in seconds east of UTC; 1 (not an offset) when the
// text is neither a zone name of the table nor "+hhmm" / "-hhmm".
int zoneOffset(const char* text);

// 0 to 11 for "Jan" to "Dec" (case-sensitive, the first three characters), else -1.
int parseMonth(const char* text);

// The next blank-separated word after the one text points into, or null.
const char* nextToken(const char* text);

// Every field of the broken-down time in range and a zone that was found.
bool validDate(const struct tm& fields, int zone);
