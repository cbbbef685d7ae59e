/*
 * Turns the NAME=value comments and pictures of FLAC and Ogg streams into metadata values. Each
 * comment is split in parseComment, its upper-cased name is looked up in a static table, and the
 * handler found there stores the value; unknown names become user texts. Track and disc numbers,
 * their totals, and cover art with its MIME type arrive as separate comments, so the reader object
 * holds them until both halves are there. A reader is therefore started first, fed every comment,
 * and flushed last, which stores the halves that can stand alone.
 */
#include "metadata/vorbiscomments.h"

#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"
#include "metadata/framelayout.h"
#include "metadata/valuefactory.h"

#include <climits>
#include <cstdlib>

namespace {

// atoi's reading (blanks, a sign, digits up to the first other byte), but
// defined for any length: out-of-range numbers clamp to the int range.
int leadingNumber(const uniString::utf8& text)
{
    const std::string s = text.hideAsString();
    // Text such as "3/12" gives 3, and text without a leading number gives 0. strtol itself stops
    // at the limits of long, and the two tests below narrow that to int where long is wider.
    const long v = std::strtol(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The value type is fixed here and not looked up by key, so everything handled by addText is
// stored as plain text.
void storeText(metadata& md, const std::string& key, const uniString::utf8& value)
{
    md.insert(key, std::make_unique<textValue>(metadata::valueList{value}));
}

// All user texts go in under the same key; the comment's own name is kept as the first item of the
// value.
void storeUserText(metadata& md, const std::string& name, const uniString::utf8& value)
{
    md.insert(metadata::CUSTOMTEXT(),
              std::make_unique<metadata::metaValue<ID3V2::userText_t>>(metadata::valueList{name, value}));
}

// The text is a number alone, such as "3", or a number with its total, such as "3/12".
void storePart(metadata& md, const std::string& key, const std::string& text)
{
    md.insert(key, std::make_unique<metadata::metaValue<ID3V2::part_t>>(metadata::valueList{text}));
}

std::map<std::string, flacMetadataMapEntry> buildMap()
{
    using m = metadata;
    using f = flacMetadata;
    // Names must be in upper case, because parseComment converts the name before the lookup.
    // Several spellings may share a key, and the key is passed to the handler, so one handler can
    // serve many rows.
    const struct {
        const char* name;
        const std::string& key;
        flacMetadata::handler_t handler;
    } rows[] = {
        {"TITLE", m::NAME(), &f::addText},
        {"VERSION", m::VERSION(), &f::addText},
        {"ALBUM", m::ALBUM(), &f::addText},
        {"TRACKNUMBER", m::TRACKNUMBER(), &f::setTrackNumber},
        {"TRACK", m::TRACKNUMBER(), &f::setTrackNumber},
        {"TOTALTRACKS", m::TRACKNUMBER(), &f::setTrackTotal},
        {"ARTIST", m::ARTIST(), &f::addText},
        {"PERFORMER", m::PERFORMER(), &f::addText},
        {"COPYRIGHT", m::COPYRIGHT(), &f::addText},
        {"LICENSE", m::LICENSE(), &f::addText},
        {"ORGANIZATION", m::PUBLISHER(), &f::addText},
        {"ORGANISATION", m::PUBLISHER(), &f::addText},
        {"GENRE", m::GENRE(), &f::addText},
        {"DATE", m::YEAR(), &f::addText},
        {"ISRC", m::ISRC(), &f::addText},
        {"ALBUMARTIST", m::ALBUMARTIST(), &f::addText},
        {"ALBUM ARTIST", m::ALBUMARTIST(), &f::addText},
        {"COMMENT", m::COMMENT(), &f::addText},
        {"COMPOSER", m::COMPOSER(), &f::addText},
        {"PUBLISHER", m::PUBLISHER(), &f::addText},
        {"DISCNUMBER", m::DISKNUMBER(), &f::setDiscNumber},
        {"DISKNUMBER", m::DISKNUMBER(), &f::setDiscNumber},
        {"DISC", m::DISKNUMBER(), &f::setDiscNumber},
        {"DISK", m::DISKNUMBER(), &f::setDiscNumber},
        {"TOTALDISKS", m::DISKNUMBER(), &f::setDiscTotal},
        {"TOTALDISCS", m::DISKNUMBER(), &f::setDiscTotal},
        {"BAND", m::BAND(), &f::addText},
        {"LYRICS", m::LYRICS(), &f::addText},
        {"CONDUCTOR", m::CONDUCTOR(), &f::addText},
        {"ENCODING SETTINGS", m::ENCODERSETTINGS(), &f::addText},
        {"ENCODER SETTINGS", m::ENCODERSETTINGS(), &f::addText},
        {"ENCODERSETTINGS", m::ENCODERSETTINGS(), &f::addText},
        {"BPM", m::BEATSPERMINUTE(), &f::addText},
        {"RATING", m::RATING(), &f::addRating},
        {"COVERARTMIME", m::PICTURE(), &f::setCoverArtMime},
        {"COVERART", m::PICTURE(), &f::setCoverArt},
    };
    std::map<std::string, flacMetadataMapEntry> table;
    for (const auto& r : rows) table[r.name] = flacMetadataMapEntry{r.key, r.handler};
    return table;
}

} // namespace

const std::map<std::string, flacMetadataMapEntry>& flacMetadataMap()
{
    static const std::map<std::string, flacMetadataMapEntry> table = buildMap();
    return table;
}

// The seen flags are kept apart from the values because 0 and an empty text are values a comment
// can really have.
void flacMetadata::reset()
{
    m_trackNumberSeen = m_trackTotalSeen = m_discNumberSeen = m_discTotalSeen = false;
    m_coverArtMimeSeen = m_coverArtSeen = false;
    m_trackNumber = m_trackTotal = m_discNumber = m_discTotal = 0;
    m_coverArtMime.clear();
    m_coverArt.clear();
}

void flacMetadata::addFlacComment(const std::string& entry, metadata& md)
{
    // An entry is NUL-terminated text: a NUL inside it ends it.
    parseComment(uniString::utf8(entry.c_str()), md, "[FLAC]");
}

// The result tells whether there were comments at all, not whether one was stored: a list holding
// just a malformed line still returns true.
bool flacMetadata::addOggComments(const std::vector<std::string>& comments, metadata& md)
{
    if (comments.empty()) return false;
    for (const std::string& c : comments) parseComment(uniString::utf8(c.c_str()), md, "[OGG]");
    return true;
}

void flacMetadata::addPicture(const flacPicture& picture, metadata& md)
{
    // The value list holds text, so the raw picture bytes are encoded as base64 first. The list
    // order is MIME type, picture type, description, data, the same as in addPictureValue.
    std::string data;
    base64Encode(picture.data.data(), picture.data.size(), data);
    md.insert(metadata::PICTURE(), std::make_unique<metadata::metaValue<ID3V2::picture_t>>(metadata::valueList{
                                       uniString::utf8(picture.mimeType.c_str()), stringUtil::tos(picture.type),
                                       uniString::utf8(picture.description.c_str()), uniString::utf8(data)}));
}

// Stores what settle and settleCoverArt held back. A track number 3 without a total becomes "3"
// here, while a complete pair was already stored and is skipped. A total without a number, or a
// MIME type without cover art, is dropped. Call it once, after the last comment: the flags stay
// set, so a second call would insert the same values again.
void flacMetadata::flush(metadata& md)
{
    if (m_discNumberSeen && !m_discTotalSeen) storePart(md, metadata::DISKNUMBER(), stringUtil::tos(m_discNumber));
    if (m_trackNumberSeen && !m_trackTotalSeen) storePart(md, metadata::TRACKNUMBER(), stringUtil::tos(m_trackNumber));
    if (m_coverArtSeen && !m_coverArtMimeSeen) addPictureValue("", 3, "Cover Art", m_coverArt, false, md);
}

void flacMetadata::parseComment(const uniString::utf8& line, metadata& md, const std::string& tag)
{
    // The first equals sign splits the line, so the value may contain more of them: "title=a=b"
    // gives the name TITLE and the value "a=b". An empty name matches no row and ends up as a user
    // text.
    const auto eq = line.find('=');
    if (eq == uniString::utf8::npos) {
        logWarning("[FLAC] Bad metadata line in FLAC file " + OVN_logger::logSafeText(line));
        return;
    }
    const std::string name = stringUtil::toUpper(uniString::utf8(line.substr(0, eq)).hideAsString());
    const uniString::utf8 value = line.substr(eq + 1);
    const auto& table = flacMetadataMap();
    const auto row = table.find(name);
    if (row != table.end()) {
        (this->*row->second.handler)(name, value, row->second.key, md);
        return;
    }
    // The exception for this name only silences the warning; the comment is stored as a user text
    // like any other unmapped one.
    if (name != "REPLAYGAIN_TRACK_GAIN")
        logWarning(tag + " Metadata key=" + OVN_logger::logSafeText(name) + " value=" + OVN_logger::logSafeText(value) + " cannot be mapped");
    storeUserText(md, name, value);
}

void flacMetadata::addText(const std::string&, const uniString::utf8& value, const std::string& key, metadata& md)
{
    storeText(md, key, value);
}

// A number and its total make one part value once both are seen; only the
// first comment of each kind counts.
void flacMetadata::settle(bool& seen, int& field, const uniString::utf8& value, bool otherSeen, int other,
                          bool isNumber, const std::string& key, metadata& md)
{
    // Alternative spellings share one flag, so after TRACKNUMBER a TRACK comment is ignored as
    // well.
    if (seen) return;
    seen = true;
    field = leadingNumber(value);
    // The half that arrives second stores the pair, and isNumber puts the halves in order. With
    // TOTALTRACKS=12 and then TRACKNUMBER=3, the first call only keeps 12; the second has field 3
    // and other 12 and stores "3/12". In the reverse order field is 12 and other is 3, and
    // isNumber is false, so the result is the same.
    if (otherSeen) addPartValue(key, isNumber ? field : other, isNumber ? other : field, md);
}

void flacMetadata::setTrackNumber(const std::string&, const uniString::utf8& value, const std::string& key,
                                  metadata& md)
{
    // A setter passes its own flag and field by reference, to be filled, and those of its
    // counterpart by value, just to be read.
    settle(m_trackNumberSeen, m_trackNumber, value, m_trackTotalSeen, m_trackTotal, true, key, md);
}

void flacMetadata::setTrackTotal(const std::string&, const uniString::utf8& value, const std::string& key, metadata& md)
{
    settle(m_trackTotalSeen, m_trackTotal, value, m_trackNumberSeen, m_trackNumber, false, key, md);
}

void flacMetadata::setDiscNumber(const std::string&, const uniString::utf8& value, const std::string& key, metadata& md)
{
    settle(m_discNumberSeen, m_discNumber, value, m_discTotalSeen, m_discTotal, true, key, md);
}

void flacMetadata::setDiscTotal(const std::string&, const uniString::utf8& value, const std::string& key, metadata& md)
{
    settle(m_discTotalSeen, m_discTotal, value, m_discNumberSeen, m_discNumber, false, key, md);
}

void flacMetadata::addRating(const std::string&, const uniString::utf8& value, const std::string& key, metadata& md)
{
    uint32_t rating = static_cast<uint32_t>(leadingNumber(value));
    // The stored rating is at most 255, so "300" becomes 255; text without a number gives 0. The
    // items before and after the rating are left empty.
    if (rating > 255) rating = 255;
    md.insert(key, std::make_unique<metadata::metaValue<ID3V2::popularimeter_t>>(
                       metadata::valueList{"", stringUtil::tos(rating), ""}));
}

// Cover art and its MIME type make one picture once both are seen.
void flacMetadata::settleCoverArt(bool& seen, uniString::utf8& field, const uniString::utf8& value, bool otherSeen,
                                  metadata& md)
{
    if (seen) return;
    seen = true;
    // field refers to m_coverArtMime or m_coverArt, so it must be assigned before the next step
    // reads both members.
    field = value;
    if (otherSeen) addPictureValue(m_coverArtMime, 3, "Cover Art", m_coverArt, false, md);
}

void flacMetadata::setCoverArtMime(const std::string&, const uniString::utf8& value, const std::string&, metadata& md)
{
    settleCoverArt(m_coverArtMimeSeen, m_coverArtMime, value, m_coverArtSeen, md);
}

void flacMetadata::setCoverArt(const std::string&, const uniString::utf8& value, const std::string&, metadata& md)
{
    settleCoverArt(m_coverArtSeen, m_coverArt, value, m_coverArtMimeSeen, md);
}

// Both numbers are always written, so a total that was read as 0 still appears, as in "3/0".
void flacMetadata::addPartValue(const std::string& key, int number, int total, metadata& md)
{
    storePart(md, key, stringUtil::tos(number) + "/" + stringUtil::tos(total));
}

void flacMetadata::addPictureValue(const uniString::utf8& mimeType, int pictureType, const uniString::utf8& description,
                                   const uniString::utf8& data, bool encodeData, metadata& md)
{
    uniString::utf8 stored = data;
    // Raw bytes need encoding, but the cover art comments handled above pass false, and their text
    // is stored just as it came.
    if (encodeData) {
        std::string text;
        base64Encode(data.data(), data.size(), text);
        stored = text;
    }
    md.insert(metadata::PICTURE(), std::make_unique<metadata::metaValue<ID3V2::picture_t>>(metadata::valueList{
                                       mimeType, stringUtil::tos(pictureType), description, stored}));
}

void readFlacTags(const std::vector<flacTagBlock>& blocks, metadata& md)
{
    // One reader serves all blocks, so a number in one block can still pair with a total in a
    // later one. That is why flush waits until the loop is done.
    flacMetadata reader;
    reader.start(md);
    for (const flacTagBlock& block : blocks) {
        // The else branch relies on a block being either a comment list or a picture; with a
        // further alternative, std::get would throw.
        if (const auto* comments = std::get_if<std::vector<std::string>>(&block))
            for (const std::string& c : *comments) reader.addFlacComment(c, md);
        else
            reader.addPicture(std::get<flacPicture>(block), md);
    }
    reader.flush(md);
}

void readFlacComments(const std::vector<std::string>& comments, const std::vector<flacPicture>& pictures, metadata& md)
{
    // The braces make the whole comment list a single block. The pictures follow it, so they are
    // inserted after the values the comments complete.
    std::vector<flacTagBlock> blocks{comments};
    blocks.insert(blocks.end(), pictures.begin(), pictures.end());
    readFlacTags(blocks, md);
}

bool readOggComments(const std::vector<std::string>& comments, metadata& md)
{
    flacMetadata reader;
    reader.start(md);
    const bool any = reader.addOggComments(comments, md);
    reader.flush(md);
    // Without comments md ends up cleared, even if it held values before the call.
    if (!any) md.clear();
    return any;
}
