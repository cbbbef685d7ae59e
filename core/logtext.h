#pragma once
// Outside text made fit for a log record. Stateless and thread-safe.

#include "core/unistring.h"

#include <cstddef>

namespace OVN_logger {

// Control bytes and DEL as "\xNN", backslash as "\\", and at most maxBytes
// bytes of the text kept (never cutting a UTF-8 sequence), with "..." when it
// was cut: a tag, a peer's reply or a line of a file cannot break the log line
// or send terminal escapes.
uniString::utf8 logSafeText(const uniString::utf8& text, size_t maxBytes = 256);

} // namespace OVN_logger
