#pragma once
// The tag reading entry of MP3 files: the ID3v2 tag at the head, else the
// ID3v1 trailer; the two are never combined. No lock: each call works on its
// own file and metadata.

#include "core/unistring.h"
#include "metadata/metadata.h"
#include "metadata/tagsource.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// True when the source ends in a 128-byte "TAG" trailer. Whenever the source
// holds 128 bytes, tagSize is 128 and tagOffset where a trailer would start,
// found or not; a shorter source has no trailer (both outputs 0). Every text
// field gives a value, also an empty or blank one; text is UTF-8 when the
// tagger wrote that, else ISO-8859-1, and comes out as UTF-8. Logs nothing.
bool readID3V1Tag(tagSource& source, uint32_t& tagSize, uint32_t& tagOffset, metadata& md);
bool readID3V1Tag(FILE* file, uint32_t& tagSize, uint32_t& tagOffset, metadata& md);

// Clears md, then reads the ID3v2 tag or, failing that, the ID3v1 trailer.
// After true: tagOffset 0 means the ID3v2 tag takes the first tagSize bytes;
// otherwise the trailer of tagSize bytes starts at tagOffset. After false md
// is empty and both outputs are 0. The file position is left undefined.
bool readID3Tags(const uniString::utf8& fileName, tagSource& source, uint32_t& tagSize, uint32_t& tagOffset,
                 metadata& md);
bool readID3Tags(const uniString::utf8& fileName, FILE* file, uint32_t& tagSize, uint32_t& tagOffset, metadata& md);
// The same over bytes in memory (a whole file's worth).
bool readID3Tags(const uniString::utf8& fileName, const unsigned char* data, size_t size, uint32_t& tagSize,
                 uint32_t& tagOffset, metadata& md);
