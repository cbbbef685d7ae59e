#pragma once
// Posting log records from any component. Thread-safe; never throws and never
// blocks on output. Outside a service pass (no logger running) a record goes
// straight to the console, so nothing is lost and nothing dereferences a null logger.

#include "core/logger.h"
#include "core/unistring.h"

void logRecord(const OVN_logger::message& m) noexcept;

void logError(const uniString::utf8& text) noexcept;
void logWarning(const uniString::utf8& text) noexcept;
void logInfo(const uniString::utf8& text) noexcept;
void logDebug(const uniString::utf8& text) noexcept;
