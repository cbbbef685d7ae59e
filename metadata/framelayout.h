#pragma once
// ID3v2 frame payloads to string lists, driven by a layout of one-letter codes:
// e encoding byte, u ISO-8859-1 string, s string in the current encoding,
// l language, c byte in decimal, y big-endian counter, b Base64 of the rest,
// + repeat the code before it while data remains. Reads only inside the payload.

#include "core/unistring.h"

#include <cstddef>
#include <string>
#include <vector>

// Throws std::runtime_error "unknown encoding N" and "not enough data"; lets
// uniString::badUnicodeData pass. Trailing empty strings are dropped.
std::vector<uniString::utf8> parseFrameLayout(const std::vector<unsigned char>& data, const char* layout);

// Appends the RFC 4648 Base64 text of the bytes, with "=" padding.
void base64Encode(const unsigned char* bytes, size_t count, std::string& out);
void base64Encode(const char* bytes, size_t count, std::string& out);
