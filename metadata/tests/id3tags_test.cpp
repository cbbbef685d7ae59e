/*
 * Checks how ID3 tags are read from a buffer and from an open stream: the 128-byte ID3v1 trailer
 * by itself, then the choice between an ID3v2 tag at the front and that trailer. Files are put
 * together in memory from tag builders and filler audio. Results are compared as flat lists of key
 * and text along with the reported tag size and offset, which must be right on failure too.
 */
#include "core/tests/support/tempfolder.h"
#include "metadata/id3tags.h"
#include "metadata/valuefactory.h"
#include "metadata/tests/support/id3fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace id3fixture;

using result = readResult;

result readTags(const std::string& file)
{
    return readWith([&](uint32_t& size, uint32_t& offset, metadata& md) {
        // The container starts with a foreign entry. The reader has to clear it, or JUNK would
        // turn up in the lists and break the checks for an empty container.
        md.insert("JUNK", makeMetaValue("JUNK", {"left from before"}));
        return readID3Tags("/music/a.mp3", reinterpret_cast<const unsigned char*>(file.data()), file.size(), size,
                           offset, md);
    });
}

// Entries come in key order, so expected lists run from COMM to TYER whatever the order of the
// fields in the trailer.
std::vector<std::string> texts(const metadata& md)
{
    std::vector<std::string> r;
    md.forEach([&](const std::string& k, const metadata::metaValue_base* v) {
        r.push_back(k + "=" + metadata::valueToString(v).hideAsString());
    });
    return r;
}

// Filler that holds neither an "ID3" nor a "TAG" mark.
const std::string audio(1000, '\xAA');

TEST(Id3v1Reader, TrailerFieldsBecomeValues)
{
    const std::string file = audio + v1("Title     ", "Artist", "Album", "1999", "nine lets", 17);
    const result r = readTags(file);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.tagSize, 128u);
    EXPECT_EQ(r.tagOffset, audio.size());
    EXPECT_EQ(texts(r.md), (std::vector<std::string>{"COMM=nine lets", "TALB=Album", "TCON=17", "TIT2=Title     ",
                                                     "TPE1=Artist", "TYER=1999"}));
}

TEST(Id3v1Reader, Version11TrackNumberAndGenresAreHandled)
{
    // The 30 bytes of a version 1.1 comment: 28 for text, here 9 letters and 19 zeros, then a zero
    // and the track number. The 5 must not leak into the comment text.
    const std::string comment = std::string("nine lets") + std::string(19, '\0') + '\0' + '\x05';
    // Genre 0 yields no TCON value, while 255 is kept like any other number.
    const struct {
        unsigned char genre;
        const char* tcon;
    } cases[] = {{17, "<TCON v1=\"17\"></TCON>"}, {255, "<TCON v1=\"255\"></TCON>"}, {0, ""}};
    for (const auto& c : cases) {
        const result r = readTags(audio + v1("T", "", "", "", comment, c.genre));
        EXPECT_EQ(r.md.getValueString("COMM"), "nine lets");
        EXPECT_EQ(metadata::valueToXML("TCON", r.md.getValue("TCON")), c.tcon);
    }
}

TEST(Id3v1Reader, EmptyAndBlankFieldsAreStoredAsTheyStand)
{
    const result blank = readTags(audio + v1("", "", "", "", "", 0));
    EXPECT_TRUE(blank.ok);
    EXPECT_EQ(blank.tagOffset, audio.size());
    // The five text fields are stored even when empty; just the genre, which is 0, is left out.
    EXPECT_EQ(texts(blank.md), (std::vector<std::string>{"COMM=", "TALB=", "TIT2=", "TPE1=", "TYER="}));
    EXPECT_FALSE(blank.md.nameMissing());
    // Whether the file name wins is the title sender's test, not the reader's.
    EXPECT_FALSE(blank.md.nameHasText());

    const std::string spaces(30, ' ');
    const result r = readTags(audio + v1(spaces, "  ", "Album", "    ", "", 0));
    EXPECT_EQ(texts(r.md),
              (std::vector<std::string>{"COMM=", "TALB=Album", "TIT2=" + spaces, "TPE1=  ", "TYER=    "}));
    EXPECT_FALSE(r.md.nameHasText());
}

TEST(Id3v1Reader, TextIsUtf8WhenTheTaggerWroteThatAndLatin1Otherwise)
{
    // One invalid sequence makes the whole field Latin-1, so the valid C3 B6 in "utf8 then a
    // latin1 byte" turns into two characters. A cut character is forgiven when the field is full:
    // 26 + 2 + 2 bytes fill all 30 and the partial E2 82 is dropped. In "cut before the zero byte"
    // the text is just 8 bytes long, so the same two bytes make it Latin-1.
    const struct {
        const char* name;
        std::string field;
        std::string text;
    } cases[] = {
        {"latin1", "Caf\xE9 M\xF6tley", "Caf\xC3\xA9 M\xC3\xB6tley"},
        {"utf8", "Bj\xC3\xB6rk \xE2\x82\xAC \xF0\x9F\x8E\xB5", "Bj\xC3\xB6rk \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"ascii", "Plain", "Plain"},
        {"utf8 then a latin1 byte", "Bj\xC3\xB6rk \xE9", "Bj\xC3\x83\xC2\xB6rk \xC3\xA9"},
        {"overlong slash", "a\xC0\xAF", "a\xC3\x80\xC2\xAF"},
        {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        // The field's width cut the last character: it goes, the rest stays UTF-8.
        {"cut by the width", std::string(26, 'a') + "\xC3\xB6\xE2\x82", std::string(26, 'a') + "\xC3\xB6"},
        // A lead byte at the very end of a Latin-1 field is no cut character.
        {"latin1 ending in a lead byte", std::string(29, 'a') + "\xE9", std::string(29, 'a') + "\xC3\xA9"},
        {"cut before the zero byte", "J\xC3\xB3ga \xE2\x82", "J\xC3\x83\xC2\xB3ga \xC3\xA2\xC2\x82"},
        {"control bytes", "a\x1b[2J\tb\xC3\xB6", "a[2J\tb\xC3\xB6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same text goes into title, artist and comment, which must all decode alike.
        const result r = readTags(audio + v1(c.field, c.field, "", "", c.field, 0));
        EXPECT_EQ(r.md.getValueString(metadata::NAME()), c.text);
        EXPECT_EQ(r.md.getValueString(metadata::ARTIST()), c.text);
        EXPECT_EQ(r.md.getValueString(metadata::COMMENT()), c.text);
    }
}

TEST(Id3v1Reader, SizeAndOffsetAreSetBeforeTheMarkIsSought)
{
    // With 1000 bytes of audio and no mark the outputs are still 128 and 872. At 127 bytes there
    // is no room for a trailer and both become 0.
    const struct {
        std::string file;
        bool ok;
        uint32_t size, offset;
    } cases[] = {
        {audio, false, 128, uint32_t(audio.size() - 128)},
        {audio + v1("T", "", "", "", "", 0), true, 128, uint32_t(audio.size())},
        {std::string(128, 'x'), false, 128, 0},
        {std::string(127, 'x'), false, 0, 0},
    };
    tempFolder folder("id3v1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.size());
        FILE* f = std::fopen(folder.file("a.mp3", c.file).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Values no case expects, so an output the reader failed to set would show.
        uint32_t size = 7777, offset = 7777;
        metadata md;
        EXPECT_EQ(readID3V1Tag(f, size, offset, md), c.ok);
        std::fclose(f);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(md.empty(), !c.ok);
    }
}

TEST(Id3v1Reader, ShortFilesHaveNoTrailerAndNoWrappedOffset)
{
    // The last string begins with the mark but has 3 + 124 = 127 bytes. Subtracting 128 from that
    // in unsigned arithmetic would give a huge offset.
    for (const std::string& file :
         {std::string(), std::string("TAG"), std::string(127, 'x'), "TAG" + std::string(124, 'x')}) {
        SCOPED_TRACE(file.size());
        const result r = readTags(file);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.tagSize, 0u);
        EXPECT_EQ(r.tagOffset, 0u);
        EXPECT_TRUE(r.md.empty());
    }
    // The smallest file that can hold a trailer: all 128 bytes are the tag, so it starts at 0.
    const result exact = readTags(v1("T", "", "", "", "", 0));
    EXPECT_TRUE(exact.ok);
    EXPECT_EQ(exact.tagOffset, 0u);
}

TEST(Id3Tags, Id3v2WinsAndTheTrailerIsNotMixedIn)
{
    // The ten zero bytes are padding after the frame, and they count towards the tag size.
    const std::string head = tag(3, text(3, "TIT2", "From v2") + std::string(10, '\0'));
    const result r = readTags(head + audio + v1("From v1", "Artist v1", "", "", "", 0));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.tagOffset, 0u);
    EXPECT_EQ(r.tagSize, head.size());
    // The artist exists in the trailer alone and must not be used to fill the gap.
    EXPECT_EQ(texts(r.md), std::vector<std::string>{"TIT2=From v2"});
}

TEST(Id3Tags, AFailedId3v2FallsBackToTheTrailerWithNothingLeftBehind)
{
    // The flag 0x80 marks the tag as unsynchronised, which the reader refuses with a log record.
    const std::string unsync = tag(3, text(3, "TIT2", "v2"), 0x80);
    // The title frame is valid and gets read before "bad!" appears where the next frame should
    // start, so a value already stored has to be discarded again.
    const std::string broken = tag(3, text(3, "TIT2", "v2") + "bad!" + std::string(20, '\0'));
    const std::string trailer = v1("From v1", "", "", "", "", 0);

    const result a = readTags(unsync + audio + trailer);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.tagSize, 128u);
    EXPECT_EQ(a.tagOffset, unsync.size() + audio.size());
    EXPECT_EQ(texts(a.md), (std::vector<std::string>{"COMM=", "TALB=", "TIT2=From v1", "TPE1=", "TYER="}));
    EXPECT_EQ(a.log, std::vector<std::string>{"E [ID3V2] Unsync not yet supported. File /music/a.mp3"});

    // No trailer follows here, so both readers fail. Size and offset end as 0, although
    // readID3V1Tag by itself would report 128 and a position near the end.
    const result b = readTags(broken + audio);
    EXPECT_FALSE(b.ok);
    EXPECT_TRUE(b.md.empty());
    EXPECT_EQ(b.tagSize, 0u);
    EXPECT_EQ(b.tagOffset, 0u);
}

TEST(Id3Tags, ReadsAFileByItsOpenStream)
{
    tempFolder folder("id3tags");
    const std::string path = folder.file("a.mp3", audio + v1("On disk", "", "", "", "", 0));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint32_t size = 0, offset = 0;
    metadata md;
    EXPECT_TRUE(readID3Tags(path, f, size, offset, md));
    std::fclose(f);
    EXPECT_EQ(md.getValueString(metadata::NAME()), "On disk");
    EXPECT_EQ(offset, audio.size());

    const std::string shortPath = folder.file("short.mp3", "abc");
    f = std::fopen(shortPath.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The offset still holds 1000 from the first file, so the call must reset it even though three
    // bytes cannot contain a trailer.
    EXPECT_FALSE(readID3V1Tag(f, size, offset, md));
    std::fclose(f);
    EXPECT_EQ(size + offset, 0u);
}

} // namespace
