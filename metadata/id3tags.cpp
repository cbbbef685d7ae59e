/*
 * Fills metadata from the ID3v2 tag of an audio file or, failing that, from the 128-byte ID3v1
 * trailer at its end. The overloads for a FILE and for a memory block wrap their input in a
 * tagSource and take the same path. The size and offset of the tag used go back to the caller.
 */
#include "metadata/id3tags.h"

#include "core/stringutil.h"
#include "metadata/id3v2.h"
#include "metadata/text.h"
#include "metadata/valuefactory.h"

#include <cstring>

namespace {

constexpr size_t trailerSize = 128;

// A field's text ends at its first zero byte; blanks are kept, and an empty
// field still gives its value (whether a title has text is the title
// sender's question).
uniString::utf8 fieldText(const unsigned char* field, size_t n)
{
    const size_t len = uniString::strlen(field, n);
    return legacyTextToUtf8(field, len, len == n);
}

void addField(metadata& md, const std::string& key, const unsigned char* field, size_t n)
{
    md.insert(key, makeMetaValue(key, {fieldText(field, n)}));
}

void addComment(metadata& md, const unsigned char* field)
{
    // The text is the third of the three values. In an ID3v1.1 tag a zero byte precedes the track
    // number at the end of this field, so the number stays out of the text.
    md.insert(metadata::COMMENT(), makeMetaValue(metadata::COMMENT(), {"", "", fieldText(field, 30)}));
}

} // namespace

// Adds to md without clearing it; readID3Tags does that before each try.
bool readID3V1Tag(tagSource& source, uint32_t& tagSize, uint32_t& tagOffset, metadata& md)
{
    tagSize = 0;
    tagOffset = 0;
    // Offsets are 32 bits wide: a trailer beyond them cannot be reported.
    if (source.size() < trailerSize || source.size() - trailerSize > UINT32_MAX) return false;
    const uint64_t at = source.size() - trailerSize;
    // Where a trailer would lie, also when there is none.
    tagSize = trailerSize;
    tagOffset = static_cast<uint32_t>(at);
    unsigned char t[trailerSize];
    if (source.readAt(at, t, trailerSize) != trailerSize || std::memcmp(t, "TAG", 3) != 0) return false;
    addField(md, metadata::NAME(), t + 3, 30);
    addField(md, metadata::ARTIST(), t + 33, 30);
    addField(md, metadata::ALBUM(), t + 63, 30);
    addField(md, metadata::YEAR(), t + 93, 4);
    addComment(md, t + 97);
    // Number 0 adds no genre; 17 gives "(17)".
    if (t[127] != 0)
        md.insert(metadata::GENRE(),
                  makeMetaValue(metadata::GENRE(), {"(" + stringUtil::tos(static_cast<unsigned>(t[127])) + ")"}));
    return true;
}

bool readID3V1Tag(FILE* file, uint32_t& tagSize, uint32_t& tagOffset, metadata& md)
{
    fileTagSource source(file);
    return readID3V1Tag(source, tagSize, tagOffset, md);
}

bool readID3Tags(const uniString::utf8& fileName, tagSource& source, uint32_t& tagSize, uint32_t& tagOffset,
                 metadata& md)
{
    md.clear();
    if (readID3V2Tag(fileName, source, tagSize, tagOffset, md)) return true;
    // A failed ID3v2 read may have left values behind, which must not mix with those of the
    // trailer.
    md.clear();
    if (readID3V1Tag(source, tagSize, tagOffset, md)) return true;
    md.clear();
    // The ID3v1 reader reports a size and offset even when it finds no tag, so they are set back
    // to zero here.
    tagSize = 0;
    tagOffset = 0;
    return false;
}

bool readID3Tags(const uniString::utf8& fileName, FILE* file, uint32_t& tagSize, uint32_t& tagOffset, metadata& md)
{
    fileTagSource source(file);
    return readID3Tags(fileName, source, tagSize, tagOffset, md);
}

bool readID3Tags(const uniString::utf8& fileName, const unsigned char* data, size_t size, uint32_t& tagSize,
                 uint32_t& tagOffset, metadata& md)
{
    memoryTagSource source(data, size);
    return readID3Tags(fileName, source, tagSize, tagOffset, md);
}
