#include "metadata/id3tags.h"

#include "core/stringutil.h"
#include "metadata/id3v2.h"
#include "metadata/text.h"
#include "metadata/valuefactory.h"

#include <cstring>

namespace {

constexpr size_t trailerSize = 128;

// A field's text ends at its first zero byte; a field of blanks only is empty.
std::string fieldText(const unsigned char* field, size_t n)
{
    const size_t len = uniString::strlen(field, n);
    std::string text(reinterpret_cast<const char*>(field), len);
    for (const char c : text)
        if (!stringUtil::safe_is_space(c)) return text;
    return std::string();
}

void addField(metadata& md, const std::string& key, const unsigned char* field, size_t n)
{
    const std::string text = fieldText(field, n);
    if (text.empty()) return;
    md.insert(key, makeMetaValue(key, {latin1ToUtf8(text)}));
}

void addComment(metadata& md, const unsigned char* field)
{
    const std::string text = fieldText(field, 30);
    if (text.empty()) return;
    md.insert(metadata::COMMENT(), makeMetaValue(metadata::COMMENT(), {"", "", latin1ToUtf8(text)}));
}

} // namespace

bool readID3V1Tag(tagSource& source, uint32_t& tagSize, uint32_t& tagOffset, metadata& md)
{
    tagSize = 0;
    tagOffset = 0;
    // Offsets are 32 bits wide: a trailer beyond them cannot be reported.
    if (source.size() < trailerSize || source.size() - trailerSize > UINT32_MAX) return false;
    const uint64_t at = source.size() - trailerSize;
    unsigned char t[trailerSize];
    if (source.readAt(at, t, trailerSize) != trailerSize || std::memcmp(t, "TAG", 3) != 0) return false;
    tagSize = trailerSize;
    tagOffset = static_cast<uint32_t>(at);
    addField(md, metadata::NAME(), t + 3, 30);
    addField(md, metadata::ARTIST(), t + 33, 30);
    addField(md, metadata::ALBUM(), t + 63, 30);
    addField(md, metadata::YEAR(), t + 93, 4);
    addComment(md, t + 97);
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
    md.clear();
    if (readID3V1Tag(source, tagSize, tagOffset, md)) return true;
    md.clear();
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
