/*
 * Runs addReplayGain on files in a temporary folder and compares their bytes before and after. The
 * helpers build frames exactly as the writer should store them, so a whole tag can be checked by
 * equality. The audio and an ID3v1 trailer must come through unchanged, and a refused file must
 * stay as it was. Other tests read the gain back with readID3V2Tag, repeat the writes on MP3 files
 * made by lame, and build a tag in memory from old metadata.
 */
#include "core/tests/support/tempfolder.h"
#include "metadata/id3v2.h"
#include "metadata/id3v2writer.h"
#include "metadata/tests/support/id3fixtures.h"
#include "metadata/tests/support/writerfixtures.h"
#include "metadata/valuefactory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace id3fixture;
using writerfixture::folderEntries;
using writerfixture::slurp;

namespace {

const std::string gain = "-7.35 db";
std::string audioBytes()
{
    std::string a;
    // The shifted term keeps the bytes from repeating every 256, so a block that was moved, lost
    // or doubled shows up in the comparison.
    for (int i = 0; i < 3000; ++i) a += char((i * 37) ^ (i >> 3));
    return a;
}
// The data is 32 bytes: the encoding, 21 for the description, a zero, 8 for the value and a zero.
// With the frame header that makes 42. A size below 128 is stored alike in versions 3 and 4, so
// the two versions have the same length.
std::string gainFrame(int version) { return frame(version, "TXXX", std::string(1, '\0') + "replaygain_track_gain" + '\0' + gain + '\0'); }
std::string title(int version) { return text(version, "TIT2", std::string("Tune") + '\0'); }

// The syncsafe size at byte 6 leaves out the 10-byte header, so adding 10 gives the place where
// the audio starts.
uint32_t tagLength(const std::string& file) { return readSyncsafe32(reinterpret_cast<const unsigned char*>(file.data()) + 6) + 10; }

} // namespace

TEST(Id3v2Writer, FrameIntoPaddingGrownTagAndNewTagKeepTheAudio)
{
    tempFolder dir("id3writer");
    const std::string audio = audioBytes();
    // A 128-byte ID3v1 tag: the mark, 30 bytes each for title, artist and album, 4 for the year,
    // 30 for the comment and 1 for the genre. The 0xE9 after the title is absent from the frame
    // expected in the new tag.
    const std::string v1 = std::string("TAG") + std::string("Title\xe9", 6) + std::string(24, '\0') + "Artist" +
                           std::string(24, '\0') + "Album" + std::string(25, '\0') + "1999" + "Note" +
                           std::string(26, '\0') + char(17);
    const size_t g3 = gainFrame(3).size();
    // With a 42-byte gain frame, "roomy" has 47 bytes of padding and keeps 5, and "exact" uses up
    // its 42. "short" has 41, one too few, so the tag grows by the whole frame and the 41 stay as
    // padding. In "oldgain" the existing frame is found although its description is in capitals;
    // it is removed, and the new one goes after the title, with the 4 bytes of padding left as
    // they were.
    const struct {
        const char* name;
        std::string before;   // the file's head, before the audio
        std::string after;    // the expected head
        // The trailer is expected back unchanged at the end of the file even when its fields have
        // been turned into a new tag.
        std::string trailer;  // bytes after the audio (ID3v1)
    } cases[] = {
        {"roomy", tag(3, title(3) + std::string(g3 + 5, '\0')), tag(3, title(3) + gainFrame(3) + std::string(5, '\0')), ""},
        {"exact", tag(3, title(3) + std::string(g3, '\0')), tag(3, title(3) + gainFrame(3)), ""},
        {"short", tag(3, title(3) + std::string(g3 - 1, '\0')),
         tag(3, title(3) + gainFrame(3) + std::string(g3 - 1, '\0')), ""},
        {"nopadding", tag(3, title(3)), tag(3, title(3) + gainFrame(3)), ""},
        {"v4", tag(4, title(4) + std::string(300, '\0')), tag(4, title(4) + gainFrame(4) + std::string(300 - g3, '\0')), ""},
        {"oldgain",
         tag(3, frame(3, "TXXX", std::string(1, '\0') + "REPLAYGAIN_TRACK_GAIN" + '\0' + "+1.00 db" + '\0') + title(3) +
                    std::string(4, '\0')),
         tag(3, title(3) + gainFrame(3) + std::string(g3 + 4 - gainFrame(3).size(), '\0')), ""},
        {"none", "", tag(3, gainFrame(3)), ""},
        {"v1", "",
         tag(3, text(3, "TIT2", std::string("Title") + '\0') + text(3, "TPE1", std::string("Artist") + '\0') +
                    text(3, "TALB", std::string("Album") + '\0') + text(3, "TYER", std::string("1999") + '\0') +
                    text(3, "TCON", std::string("17") + '\0') +
                    frame(3, "COMM", std::string(1, '\0') + "XXXcomment" + '\0' + "Note" + '\0') + gainFrame(3)),
         v1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(c.name, c.before + audio + c.trailer);
        addReplayGain(uniString::utf8(file), gain);
        const std::string now = slurp(file);
        // Stops here with the two sizes when the file is too short; substr would throw on a start
        // beyond the end.
        ASSERT_GE(now.size(), c.after.size());
        EXPECT_EQ(now.substr(0, c.after.size()), c.after);
        // The size in the header must agree with where the audio really begins, or a player would
        // start at the wrong byte.
        EXPECT_EQ(tagLength(now), c.after.size());
        EXPECT_EQ(now.substr(c.after.size()), audio + c.trailer);
    }
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.name);
    // The folder listing is compared as an ordered list, so the names have to be in the same
    // order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folderEntries(dir.path()), names); // no temporary left
}

TEST(Id3v2Writer, TheWrittenValueReadsBackAsTheTrackGain)
{
    tempFolder dir("id3writer");
    const std::string file = dir.file("a.mp3", tag(4, title(4)) + audioBytes());
    addReplayGain(uniString::utf8(file), "-7.35 db");
    // The second write must replace the first value. It is two characters shorter, so the frame's
    // size changes too.
    addReplayGain(uniString::utf8(file), "2.5 db");
    metadata md;
    uint32_t size = 0, offset = 0;
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_TRUE(readID3V2Tag(uniString::utf8(file), f, size, offset, md));
    std::fclose(f);
    double value = 0;
    ASSERT_TRUE(md.getReplayGain(value));
    EXPECT_DOUBLE_EQ(value, 2.5);
    EXPECT_EQ(md.getValueString(metadata::NAME()), uniString::utf8("Tune"));
}

TEST(Id3v2Writer, ExtendedHeaderChecksumIsRecomputed)
{
    tempFolder dir("id3writer");
    const std::string frames = title(3);
    const std::string padding(200, '\0');
    // size 10, flags: CRC present, padding size, CRC.
    const std::string ext = be32(10) + std::string("\x80\x00", 2) + be32(uint32_t(padding.size())) + be32(0x12345678);
    const std::string file = dir.file("ext.mp3", tag(3, ext + frames + padding, 0x40) + audioBytes());
    addReplayGain(uniString::utf8(file), gain);
    const std::string now = slurp(file);
    const std::string newFrames = frames + gainFrame(3);
    // The frames begin at 24: 10 bytes of tag header and 14 of extended header. Within these the
    // padding size is at 16 and the CRC at 20.
    EXPECT_EQ(now.substr(20 + 4, newFrames.size()), newFrames);
    const auto* b = reinterpret_cast<const unsigned char*>(now.data());
    // The frame came out of the padding, so the declared padding must shrink from 200 to 158.
    EXPECT_EQ(readBigEndian32(b + 16), padding.size() - gainFrame(3).size());
    // The checksum covers the old and new frames together, without the padding.
    EXPECT_EQ(readBigEndian32(b + 20), id3Crc32(b + 24, newFrames.size()));
    // The well-known check value of CRC-32, which ties the helper to the standard algorithm rather
    // than just to the writer.
    EXPECT_EQ(id3Crc32(reinterpret_cast<const unsigned char*>("123456789"), 9), 0xCBF43926u);
}

TEST(Id3v2Writer, RefusedTagsLeaveTheFileAsItWas)
{
    tempFolder dir("id3writer");
    const struct {
        const char* name;
        std::string head;
        // An empty text means that the type of the exception is checked but not its message.
        std::string error;
    } cases[] = {
        {"v2", tag(2, title(3)), "addReplayGain version 2 not supported"},
        {"overrun", tag(3, frame(3, "TIT2", std::string(10, 'a'), 0, "", 500) + std::string(20, '\0')),
         "addReplayGain Corrupt ID3V2 tag, frame size exceeds total length of tag"},
        {"footer", tag(4, title(4), 0x10), ""},
        {"unsync", tag(3, title(3), 0x80), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.head + audioBytes();
        const std::string file = dir.file(c.name, content);
        try {
            addReplayGain(uniString::utf8(file), gain);
            // This failure does not end the test, so the file's content is still compared below.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            if (!c.error.empty()) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
        EXPECT_EQ(slurp(file), content);
    }
    // One file for each case; a temporary file left behind by a refused write would raise the
    // count.
    EXPECT_EQ(folderEntries(dir.path()).size(), 4u);
}

// MP3 files as lame writes them: no tag, a tag with little padding, a tag with
// room to spare, and an ID3v1 trailer only. Written twice, each keeps its MPEG
// frames byte for byte and ends with one gain frame holding the last value.
TEST(Id3v2Writer, LameFilesKeepTheirFramesAndHoldOneGain)
{
    tempFolder dir("id3writer");
    const std::string v1Options = "--id3v1-only --tt Title --ta Artist --tl Album --ty 1999 --tc Note --tg 17";
    const struct {
        const char* name;
        std::string options;
        const char* title;
        int sizeChange; // of the first write: < 0 none (in place), > 0 grows
    } cases[] = {
        {"untagged.mp3", "", "", 1},
        {"short.mp3", "--id3v2-only --tt Tune", "Tune", 1},
        {"roomy.mp3", "--id3v2-only --tt Tune --pad-id3v2-size 300", "Tune", -1},
        {"v1.mp3", v1Options, "Title", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = writerfixture::makeTone(dir.path(), c.name, c.options);
        const std::string before = slurp(file);
        const std::string audio = writerfixture::mp3Audio(file);
        // If no audio were found, the comparisons below would hold for two empty strings and prove
        // nothing.
        ASSERT_GT(audio.size(), 1000u);
        ASSERT_EQ(uint8_t(audio[0]), 0xFF); // an MPEG frame sync comes first

        addReplayGain(uniString::utf8(file), "-7.35 db");
        const std::string once = slurp(file);
        EXPECT_EQ(writerfixture::mp3Audio(file), audio);
        if (c.sizeChange < 0) {
            EXPECT_EQ(once.size(), before.size());
        } else {
            EXPECT_GT(once.size(), before.size());
        }
        // This write meets a tag that already has a gain frame, in each of the four files.
        addReplayGain(uniString::utf8(file), "2.5 db");
        const std::string twice = slurp(file);
        EXPECT_EQ(writerfixture::mp3Audio(file), audio);
        if (std::string(c.name) == "v1.mp3") {
            // An ID3v1 tag is the last 128 bytes of a file, and both writes must leave it alone.
            EXPECT_EQ(twice.substr(twice.size() - 128), before.substr(before.size() - 128));
        }

        // Searches the raw bytes of the file, so an old frame left where the tag reader would not
        // look is counted as well.
        size_t gains = 0;
        for (size_t at = twice.find(id3ReplayGainDescription); at != std::string::npos;
             at = twice.find(id3ReplayGainDescription, at + 1))
            ++gains;
        EXPECT_EQ(gains, 1u);
        metadata md;
        uint32_t size = 0, offset = 0;
        FILE* f = std::fopen(file.c_str(), "rb");
        ASSERT_TRUE(f);
        const bool read = readID3V2Tag(uniString::utf8(file), f, size, offset, md);
        // Closed before the result is asserted, since a failed ASSERT returns from the test and
        // would leave the file open.
        std::fclose(f);
        ASSERT_TRUE(read);
        double value = 0;
        ASSERT_TRUE(md.getReplayGain(value));
        EXPECT_DOUBLE_EQ(value, 2.5);
        EXPECT_EQ(md.getValueString(metadata::NAME()), uniString::utf8(c.title));
        if (std::string(c.name) == "v1.mp3") {
            // A new tag filled from the trailer.
            EXPECT_EQ(md.getValueString(metadata::ARTIST()), uniString::utf8("Artist"));
            EXPECT_EQ(md.getValueString(metadata::ALBUM()), uniString::utf8("Album"));
            EXPECT_EQ(md.getValueString(metadata::YEAR()), uniString::utf8("1999"));
        }
    }
}

// An ID3v1 field stored empty still gives its frame in a new tag, with an
// empty text: a frame of size 2 (the encoding byte and the terminator).
TEST(Id3v2Writer, EmptyFieldsOfTheOldTagGiveEmptyFrames)
{
    metadata v1;
    v1.insert(metadata::NAME(), makeMetaValue(metadata::NAME(), {"Title"}));
    v1.insert(metadata::ALBUM(), makeMetaValue(metadata::ALBUM(), {""}));
    v1.insert(metadata::COMMENT(), makeMetaValue(metadata::COMMENT(), {""}));
    // No file is involved: the returned bytes are a complete tag without padding. Fields that were
    // not inserted, such as the artist, give no frame, while the two inserted as empty do.
    const ID3V2_blindData made = makeID3V2TagFromMetadata(3, gain, v1);
    const std::string bytes(reinterpret_cast<const char*>(made.bytes()), made.size());
    EXPECT_EQ(bytes, tag(3, text(3, "TIT2", std::string("Title") + '\0') + text(3, "TALB", std::string(1, '\0')) +
                                frame(3, "COMM", std::string(1, '\0') + "XXXcomment" + '\0' + '\0') + gainFrame(3)));
}
