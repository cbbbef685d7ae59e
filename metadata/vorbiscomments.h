#pragma once
// Vorbis comments of FLAC and Ogg Vorbis files ("NAME=value", the name in any
// case) and FLAC PICTURE blocks into metadata, keyed by ID3v2 frame id. Names
// outside the table are kept as TXXX values described by the upper-case name.
// One object serves one file on one thread; the table is built once and only
// read afterwards.

#include "core/unistring.h"
#include "metadata/metadata.h"

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

// A FLAC PICTURE block, as far as it is kept.
struct flacPicture {
    std::string mimeType;
    uint32_t type = 0;
    uniString::utf8 description;
    std::vector<unsigned char> data;
};

class flacMetadata {
public:
    flacMetadata() { reset(); }

    void start(metadata&) {}
    void addFlacComment(const std::string& entry, metadata& md);
    // False, and nothing stored, when there are no comments.
    bool addOggComments(const std::vector<std::string>& comments, metadata& md);
    void addPicture(const flacPicture& picture, metadata& md);
    // Stores what only the end can settle: a number without its total, cover
    // art without its MIME type. Once per file, after the last comment.
    void flush(metadata& md);
    // Logs a warning for a line without "=" and for a name outside the table.
    void parseComment(const uniString::utf8& line, metadata& md, const std::string& tag);

    using handler_t = void (flacMetadata::*)(const std::string& name, const uniString::utf8& value,
                                             const std::string& key, metadata& md);
    void addText(const std::string& name, const uniString::utf8& value, const std::string& key, metadata& md);
    void setTrackNumber(const std::string& name, const uniString::utf8& value, const std::string& key, metadata& md);
    void setTrackTotal(const std::string& name, const uniString::utf8& value, const std::string& key, metadata& md);
    void setDiscNumber(const std::string& name, const uniString::utf8& value, const std::string& key, metadata& md);
    void setDiscTotal(const std::string& name, const uniString::utf8& value, const std::string& key, metadata& md);
    void addRating(const std::string& name, const uniString::utf8& value, const std::string& key, metadata& md);
    void setCoverArtMime(const std::string& name, const uniString::utf8& value, const std::string& key, metadata& md);
    void setCoverArt(const std::string& name, const uniString::utf8& value, const std::string& key, metadata& md);

    static void addPartValue(const std::string& key, int number, int total, metadata& md);
    static void addPictureValue(const uniString::utf8& mimeType, int pictureType, const uniString::utf8& description,
                                const uniString::utf8& data, bool encodeData, metadata& md);

private:
    void reset();
    void settle(bool& seen, int& field, const uniString::utf8& value, bool otherSeen, int other, bool isNumber,
                const std::string& key, metadata& md);
    void settleCoverArt(bool& seen, uniString::utf8& field, const uniString::utf8& value, bool otherSeen, metadata& md);

    bool m_trackNumberSeen, m_trackTotalSeen, m_discNumberSeen, m_discTotalSeen, m_coverArtMimeSeen, m_coverArtSeen;
    int m_trackNumber, m_trackTotal, m_discNumber, m_discTotal;
    uniString::utf8 m_coverArtMime;
    uniString::utf8 m_coverArt;
};

struct flacMetadataMapEntry {
    std::string key;
    flacMetadata::handler_t handler = nullptr;
};

// Upper-case comment name to frame id and handler.
const std::map<std::string, flacMetadataMapEntry>& flacMetadataMap();

// One metadata block of a FLAC file that carries tags: the entries of a
// VORBIS_COMMENT block, or a PICTURE block.
using flacTagBlock = std::variant<std::vector<std::string>, flacPicture>;

// The whole of one FLAC file's tag blocks in file order, then the flush: a
// picture ahead of the comments keeps its place ahead of their cover art.
void readFlacTags(const std::vector<flacTagBlock>& blocks, metadata& md);
// The same where the order of the blocks is not known: comments then pictures.
void readFlacComments(const std::vector<std::string>& comments, const std::vector<flacPicture>& pictures, metadata& md);
// Ogg Vorbis: md is cleared when the stream has no comments; false then.
bool readOggComments(const std::vector<std::string>& comments, metadata& md);
