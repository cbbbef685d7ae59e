#pragma once
// Posting log records from any component. Thread-safe; never throws and never
// blocks on output. Outside a service pass (no logger running) a record goes
// straight to the console, so nothing is lost and nothing dereferences a null logger.

#include "core/logger.h"
#include "core/unistring.h"

#include <cstdarg>

void logRecord(const OVN_logger::message& m) noexcept;

void logError(const uniString::utf8& text) noexcept;
void logWarning(const uniString::utf8& text) noexcept;
void logInfo(const uniString::utf8& text) noexcept;
void logDebug(const uniString::utf8& text) noexcept;

// Records caused by outside input: the peer or relay they came from. Such
// records are limited per source, and what is held back is summed up.
void logError(const uniString::utf8& text, const OVN_logger::origin& from) noexcept;
void logWarning(const uniString::utf8& text, const OVN_logger::origin& from) noexcept;
void logInfo(const uniString::utf8& text, const OVN_logger::origin& from) noexcept;
void logDebug(const uniString::utf8& text, const OVN_logger::origin& from) noexcept;

// For C-style code: formats with printf rules into 1024 bytes (longer text is
// cut to 1023), strips trailing line breaks and posts an Info record. Returns
// the length of the posted text.
int logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logVPrintf(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
