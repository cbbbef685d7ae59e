// printf-style records for C-style code: the length they report and the lines they post.
#include "core/log.h"

#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace {

// The attribute sits on a separate declaration because GCC does not accept it after the declarator
// of a definition. With it the compiler checks the arguments against the format.
int viaVaList(const char* format, ...) __attribute__((format(printf, 1, 2)));
int viaVaList(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int n = logVPrintf(format, arguments);
    va_end(arguments);
    return n;
}

TEST(LogPrintf, FormatsBoundedLines)
{
    logCapture log;
    EXPECT_EQ(logPrintf("%s=%d", "rate", 44100), 10);
    // The trailing newline is dropped and not counted: 8 + 4 + 4 characters make 16.
    EXPECT_EQ(viaVaList("lowpass %.1f kHz\n", 16.5), 16);
    const std::string longText(5000, 'x');
    // The result is the length kept, 1023, not the 5005 characters that snprintf would report.
    EXPECT_EQ(logPrintf("%s tail", longText.c_str()), 1023);
    const std::vector<std::string> expected{"I rate=44100", "I lowpass 16.5 kHz", "I " + std::string(1023, 'x')};
    EXPECT_EQ(log.records(), expected);
}

} // namespace
