#pragma once
// Outside text made fit for a log record. Stateless and thread-safe.

#include "core/unistring.h"

#include <cstddef>

namespace OVN_logger {

// Well-formed UTF-8 stays as it is. Escaped as "\xNN", byte by byte: control
// bytes and DEL, C1 controls (raw 0x80 to 0x9F and U+0080 to U+009F), the
// line and paragraph separators U+2028 and U+2029, and every byte that is not
// part of a well-formed sequence (stray continuation bytes, overlongs,
// surrogates, sequences cut short, 0xF5 to 0xFF). A backslash becomes "\\".
// At most maxBytes bytes of the text are kept, never a sequence cut in two,
// with "..." when it was cut. So a tag, a peer's reply or a line of a file
// can neither break the log line nor send a terminal an escape.
uniString::utf8 logSafeText(const uniString::utf8& text, size_t maxBytes = 256);

} // namespace OVN_logger
