/*
 * Makes time-stamped records, formats them as lines and can write them straight to the console
 * without the queue. The stamp is taken in the constructor, so a line shows when its record was
 * made, however late it is written. reportOnStderr sends its text down the same path, from
 * makeError through writeToConsole to formatLine, and falls back to raw writes when the record
 * itself can't be built.
 */
#include "core/logger.h"

#include "core/stringutil.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

OVN_logger::loggerThread_t* globalLogger = nullptr;

namespace OVN_logger {

message::message(message_t type, const fields_t& fields) : m_type(type), m_stamp(timeStamp()), m_fields(fields) {}

static message textRecord(message::message_t type, const uniString::utf8& text)
{
    return message(type, message::fields_t{{uniString::utf8("msg"), text}});
}

message message::makeError(const uniString::utf8& text) { return textRecord(MT_ERROR, text); }
message message::makeWarning(const uniString::utf8& text) { return textRecord(MT_WARNING, text); }
message message::makeInfo(const uniString::utf8& text) { return textRecord(MT_INFO, text); }
message message::makeDebug(const uniString::utf8& text) { return textRecord(MT_DEBUG, text); }
message message::makeRotate() { return message(MT_ROTATE, fields_t()); }
message message::makeDone() { return message(MT_DONE, fields_t()); }

uniString::utf8 message::timeStamp()
{
    const time_t now = ::time(nullptr);
    struct tm local {};
    char buf[256];
    // An empty stamp leaves the line starting with its tab, so the record can still be written.
    if (!::localtime_r(&now, &local)) return uniString::utf8();
    const size_t n = ::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    return uniString::utf8(buf, n);
}

uniString::utf8 formatLine(const message& m)
{
    uniString::utf8 line(m.getTimestamp());
    line += '\t';
    line += m.typeAsChar();
    for (const auto& [key, value] : m.getFields()) {
        // makeInfo("up") has the one field msg, so its line is stamp, tab, I, tab, msg:up.
        if (key.empty()) continue;
        line += '\t';
        line += key;
        line += ':';
        line += value;
    }
    line += stringUtil::eol();
    return line;
}

void writeToConsole(const message& m) noexcept
{
    // These two types are the numbers 0 and 1, not letters, and would put a control byte in the
    // line.
    if (m.done() || m.rotate()) return;
    try {
        const uniString::utf8 line = formatLine(m);
        const int fd = m.getType() == message::MT_ERROR ? STDERR_FILENO : STDOUT_FILENO;
        (void)!::write(fd, line.data(), line.size());
    } catch (...) {
    }
}

namespace detail {

void reportOnStderr(const char* what, const char* cause) noexcept
{
    try {
        writeToConsole(message::makeError(uniString::utf8(what) + cause));
    } catch (...) {
        // Out of memory for a record: the bare texts still say what happened.
        (void)!::write(STDERR_FILENO, what, std::strlen(what));
        (void)!::write(STDERR_FILENO, cause, std::strlen(cause));
        (void)!::write(STDERR_FILENO, "\n", 1);
    }
}

} // namespace detail
} // namespace OVN_logger
