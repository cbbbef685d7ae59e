#pragma once
// Text helpers for titles. Stateless and thread-safe.

#include "core/logtext.h"
#include "core/unistring.h"

#include <cstddef>
#include <string>

// ISO-8859-1 bytes to UTF-8; control bytes other than TAB, LF and CR are dropped.
uniString::utf8 latin1ToUtf8(const std::string& bytes);
uniString::utf8 latin1ToUtf8(const unsigned char* bytes, size_t n);

// Text of a field without a character set of its own (ID3v1): kept as UTF-8
// when it is well-formed UTF-8 holding at least one multi-byte character,
// taken as ISO-8859-1 otherwise. mayBeCut: the field was full, so a character
// cut short at its very end is dropped rather than making the text Latin-1.
// Control bytes other than TAB, LF and CR are dropped either way.
uniString::utf8 legacyTextToUtf8(const unsigned char* bytes, size_t n, bool mayBeCut);

// Well-formed UTF-8 as it is; any other text taken as ISO-8859-1, every byte
// one character. Nothing is dropped. Never fails.
uniString::utf8 utf8OrLatin1(const uniString::utf8& text);

// A title with every character kept (utf8OrLatin1), without control bytes
// other than TAB, LF and CR and without U+FFFF. Never fails.
uniString::utf8 cleanMetadataText(const uniString::utf8& text);

// Outside text made fit for a log record; the one form lives in core.
using OVN_logger::logSafeText;
