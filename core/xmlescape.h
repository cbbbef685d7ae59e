#pragma once
// Escaping of text written into XML. The tables are built once and only read after
// that, so every function here is thread-safe and never fails on content.

#include "core/unistring.h"

#include <map>
#include <string>

namespace uniString {

// The five XML special characters mapped to their entities, for one string type.
template <typename T> class xmlEscapes : public std::map<typename T::value_type, T> {
public:
    xmlEscapes();
};

// The shared table of each string type.
const xmlEscapes<utf8>& utf8XmlEscapes();
const xmlEscapes<utf16>& utf16XmlEscapes();
const xmlEscapes<utf32>& utf32XmlEscapes();

// Replaces < > & ' " by their entities; every other unit is copied, so UTF-8
// sequences and control characters pass unchanged.
utf8 xmlEscape(const utf8& s);
utf16 xmlEscape(const utf16& s);
utf32 xmlEscape(const utf32& s);

} // namespace uniString

// The same five entities keyed by byte, for the byte-wise escapers below.
class xmlEscapes : public std::map<char, std::string> {
public:
    xmlEscapes();
};

// Byte-wise: the five entities, and "&#N;" for every byte 0x80 and above and every
// control byte except NUL, TAB, LF and CR (each byte of a UTF-8 sequence on its own).
std::string xmlEscapeBytes(const std::string& s);
// The five entities only; every other byte is copied.
uniString::utf8 xmlEscapeUtf8(const uniString::utf8& s);
// The process-wide byte escaper of the admin replies; the same result as xmlEscapeBytes.
std::string xmlEscapeString(const std::string& s);
