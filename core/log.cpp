/*
 * Turns text into log records and passes them to globalLogger, or to the console when there is
 * none. The severity functions hand a message factory to make(), which builds the record and calls
 * logRecord(). The printf-style entry points format into a fixed buffer and join the same path
 * through logInfo().
 */
#include "core/log.h"

#include <algorithm>
#include <cstdio>

void logRecord(const OVN_logger::message& m) noexcept
{
    try {
        if (globalLogger)
            globalLogger->postMessage(m);
        else
            OVN_logger::writeToConsole(m);
    } catch (...) {
        // Running out of memory while logging must not take the caller with it.
    }
}

namespace {

// Building the message can throw before logRecord() is entered, so its handler is not enough: an
// exception leaving a noexcept function would end the process.
template <typename Make> void make(Make maker, const uniString::utf8& text) noexcept
{
    try {
        logRecord(maker(text));
    } catch (...) {
    }
}

template <typename Make> void make(Make maker, const uniString::utf8& text, const OVN_logger::origin& from) noexcept
{
    try {
        logRecord(maker(text).from(from));
    } catch (...) {
    }
}

} // namespace

void logError(const uniString::utf8& text) noexcept { make(OVN_logger::message::makeError, text); }
void logWarning(const uniString::utf8& text) noexcept { make(OVN_logger::message::makeWarning, text); }
void logInfo(const uniString::utf8& text) noexcept { make(OVN_logger::message::makeInfo, text); }
void logDebug(const uniString::utf8& text) noexcept { make(OVN_logger::message::makeDebug, text); }

void logError(const uniString::utf8& text, const OVN_logger::origin& from) noexcept
{
    make(OVN_logger::message::makeError, text, from);
}
void logWarning(const uniString::utf8& text, const OVN_logger::origin& from) noexcept
{
    make(OVN_logger::message::makeWarning, text, from);
}
void logInfo(const uniString::utf8& text, const OVN_logger::origin& from) noexcept
{
    make(OVN_logger::message::makeInfo, text, from);
}
void logDebug(const uniString::utf8& text, const OVN_logger::origin& from) noexcept
{
    make(OVN_logger::message::makeDebug, text, from);
}

int logVPrintf(const char* format, va_list arguments)
{
    char text[1024] = {};
    // A null format counts as empty text and still posts a record.
    const int n = format ? std::vsnprintf(text, sizeof text, format, arguments) : 0;
    if (n < 0) return 0;
    // vsnprintf() returns the untruncated length: for 2000 characters n is 2000, but only 1023 are
    // in the buffer. "done\r\n" shrinks from 6 to 4 below.
    size_t length = std::min(static_cast<size_t>(n), sizeof text - 1);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    logInfo(uniString::utf8(text, length));
    return static_cast<int>(length);
}

int logPrintf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int n = logVPrintf(format, arguments);
    va_end(arguments);
    return n;
}
