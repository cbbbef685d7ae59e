/*
 * Feeds hand-built ID3v2 tags to readID3V2Tag and compares the success flag, the reported size and
 * offset, the decoded fields and the log. Most tests join bytes from the fixture builders tag,
 * text and frame, and pass the string to readV2, which gathers what the reader returns, writes and
 * logs into one result. Expected log entries are whole strings starting with E or W, so they pin
 * the wording as well as the cause. The last tests read an open disk file and call the integer
 * codecs directly.
 */
#include "core/tests/support/tempfolder.h"
#include "metadata/id3tags.h"
#include "metadata/id3v2.h"
#include "metadata/tests/support/id3fixtures.h"
#include "metadata/tests/support/largestalloc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace id3fixture;

using result = readResult;

// The bytes come from the string, so no file called name needs to exist; the name matters for the
// log texts. The string must stay alive until the read returns, as the source is built from a
// pointer into it.
result readV2(const std::string& file, const char* name = "/music/a.mp3")
{
    return readWith([&](uint32_t& size, uint32_t& offset, metadata& md) {
        memoryTagSource source(reinterpret_cast<const unsigned char*>(file.data()), file.size());
        return readID3V2Tag(name, source, size, offset, md);
    });
}

// 0xAA is neither zero padding nor a character a frame ID can hold, so a reader that ran on past
// the tag would not mistake this filler for more of it.
std::string audio(size_t n = 64) { return std::string(n, '\xAA'); }

TEST(Id3v2Reader, ReadsVersion3TitleAndStopsAtPadding)
{
    const std::string body = text(3, "TIT2", "Title") + text(3, "TPE1", "Band");
    // The two frames take 16 and 15 bytes and zeros fill the body up to 1000; with the 10-byte
    // header that gives the tagSize of 1010 expected below.
    const std::string file = tag(3, body + std::string(1000 - body.size(), '\0')) + audio();
    const result r = readV2(file);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.tagSize, 1010u);
    EXPECT_EQ(r.tagOffset, 0u);
    EXPECT_EQ(r.md.getValueString(metadata::NAME()), "Title");
    EXPECT_EQ(r.md.getValueString(metadata::ARTIST()), "Band");
    EXPECT_TRUE(r.log.empty());
}

TEST(Id3v2Reader, NonAsciiTitlesComeOutAsUtf8)
{
    // Encoding 0 is Latin-1, 1 is UTF-16 with a byte order mark, 2 is big-endian UTF-16 without
    // one and 3 is UTF-8. Strings with zero bytes need an explicit length, or they would end at
    // the first zero. The little-endian row is split after its mark because the C would otherwise
    // be read as one more hex digit of the escape, and it ends in a two-byte terminator that must
    // not reach the title.
    const struct {
        int version;
        char encoding;
        std::string bytes;
    } cases[] = {
        {3, 0, "Caf\xE9"},
        {3, 1,
         std::string("\xFF\xFE"
                     "C\0a\0f\0\xE9\0\0\0",
                     12)},
        {3, 1, std::string("\xFE\xFF\0C\0a\0f\0\xE9", 10)},
        {4, 2, std::string("\0C\0a\0f\0\xE9", 8)},
        {4, 3, "Caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        // As a char, 0 to 3 would print as control characters; the cast makes the trace show a
        // digit.
        SCOPED_TRACE(int(c.encoding));
        const result r = readV2(tag(c.version, text(c.version, "TIT2", c.bytes, c.encoding)));
        EXPECT_EQ(r.md.getValueString(metadata::NAME()), "Caf\xC3\xA9");
    }
}

TEST(Id3v2Reader, Version4SizesAreSyncsafeAndTheDataLengthIsNoData)
{
    // 200 data bytes: size field 00 00 01 48.
    const std::string comment = std::string("\0eng\0", 5) + std::string(195, 'c');
    // Checks the fixture's encoder first: 200 is 1 * 128 + 0x48. Read as a plain big-endian number
    // the same bytes give 328, and the reader would miss the start of the TIT2 frame that follows.
    ASSERT_EQ(syncsafe(200), std::string("\0\0\x01\x48", 4));
    // Flag 0x01 announces four extra bytes with the data length between the frame header and the
    // data. They count in the frame size but must be stepped over, or they would be taken for the
    // encoding byte and the text.
    const std::string indicated = frame(4, "TALB", std::string("\0Album", 6), 0x01, syncsafe(6));
    const result r = readV2(tag(4, frame(4, "COMM", comment) + text(4, "TIT2", "After") + indicated));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.md.getValueString(metadata::COMMENT()), std::string(195, 'c'));
    EXPECT_EQ(r.md.getValueString(metadata::NAME()), "After");
    EXPECT_EQ(r.md.getValueString(metadata::ALBUM()), "Album");
}

TEST(Id3v2Reader, ExtendedHeadersAreSkipped)
{
    // In version 3 the size leaves out its own four bytes: 10 covers two flag bytes, the padding
    // size and the CRC, 14 bytes in total, and 6 is the form without a CRC. In version 4 the size
    // counts itself, so 6 is the whole header. The CRC here is an arbitrary number, and the read
    // is still expected to succeed.
    const std::string v3crc = be32(10) + std::string("\x80\0", 2) + be32(0) + be32(0x12345678);
    const std::string v3plain = be32(6) + std::string(2, '\0') + be32(0);
    const std::string v4 = syncsafe(6) + std::string("\x01\0", 2);
    for (const auto& [version, ext] : {std::pair{3, v3crc}, std::pair{3, v3plain}, std::pair{4, v4}}) {
        // The three headers are 14, 10 and 6 bytes long, so the length is enough to name the
        // failing case.
        SCOPED_TRACE(ext.size());
        const result r = readV2(tag(version, ext + text(version, "TIT2", "T") + std::string(20, '\0'), 0x40));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.md.getValueString(metadata::NAME()), "T");
    }
}

TEST(Id3v2Reader, RefusedTagsLogTheirCause)
{
    const std::string title = text(3, "TIT2", "T");
    // The first three rows are refused without a log record, the others with exactly one. In the
    // last row the frame declares 2 bytes while its flag needs 4 for the data length, so the
    // unsigned difference wraps to 4294967294, the number in the message.
    const struct {
        const char* what;
        std::string file;
        // Whether the reader had already stored the tag size when it refused. The version 4
        // extended header is rejected before that point, the version 3 one after it.
        bool sizeWritten;
        std::vector<std::string> log;
    } cases[] = {
        {"no mark", "ID4" + title, false, {}},
        {"footer flag", tag(4, text(4, "TIT2", "T"), 0x10), false, {}},
        {"size byte with high bit", std::string("ID3\x03\0\0\0\0\0\x80", 10) + title, false, {}},
        {"unsynchronised", tag(3, title, 0x80), true, {"E [ID3V2] Unsync not yet supported. File /music/a.mp3"}},
        {"version 2", tag(2, title), true, {"E [ID3V2] Version 2 not supported"}},
        {"version 5", tag(5, title), true, {"E [ID3V2] Version 5 not supported"}},
        {"v4 extended header too big",
         tag(4, syncsafe(200) + title, 0x40),
         false,
         {"E [ID3V2] Very badly formed data in file /music/a.mp3 Suspicious extended header size of 200"}},
        {"v4 extended header too small",
         tag(4, syncsafe(2) + title, 0x40),
         false,
         {"E [ID3V2] Very badly formed data in file /music/a.mp3 Suspicious extended header size of 2"}},
        {"v3 extended header bigger than the tag",
         tag(3, be32(5000) + std::string(6, '\0') + title, 0x40),
         true,
         {"E [ID3V2] Very badly formed data in file /music/a.mp3 Suspicious extended header size of 5000"}},
        {"bad frame id",
         tag(3, title + "ab!d" + be32(1) + std::string(3, '\0')),
         true,
         {"E [ID3V2] Very badly formed data in file /music/a.mp3 Bad frame ID"}},
        {"size below the optional fields",
         tag(4, frame(4, "TIT2", "", 0x01, "", 2) + std::string(20, '\0')),
         true,
         {"E [ID3V2] Very badly formed data in file /music/a.mp3 Bad frame size of 4294967294"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const result r = readV2(c.file + audio());
        EXPECT_FALSE(r.ok);
        // 7777 is what tagSize still holds when the reader has not written it.
        EXPECT_EQ(r.tagSize != 7777, c.sizeWritten);
        EXPECT_EQ(r.log, c.log);
    }
}

TEST(Id3v2Reader, FramesItCannotReadAreSkippedWithAWarning)
{
    // Builds the full record for a frame warning, so the rows give just the frame ID and the
    // cause.
    const auto w = [](const std::string& id, const std::string& cause) {
        return "W " + id + " tag " + cause + " in file /music/a.mp3";
    };
    // The flag bits differ by version: compression is 0x80 in version 3 and 0x08 in version 4,
    // encryption 0x40 and 0x04. In the UTF-8 row 0xC3 needs a continuation byte but is followed by
    // an opening bracket, 0x28, at position 1 counted from 0.
    const struct {
        int version;
        std::string bad;
        std::string warning;
    } cases[] = {
        {3, frame(3, "APIC", "xxxx", 0x80, be32(100)), w("APIC", "cannot handle compressed frame")},
        {3, frame(3, "TALB", "\0x", 0x40, "\x01"), w("TALB", "cannot handle encrypted frame")},
        {4, frame(4, "APIC", "xxxx", 0x08, syncsafe(100)), w("APIC", "cannot handle compressed frame")},
        {4, frame(4, "TALB", "\0x", 0x04, "\x01"), w("TALB", "cannot handle encrypted frame")},
        {3, frame(3, "XYZ1", "data"), w("XYZ1", "not supported")},
        {3, text(3, "TALB", "x", 7), w("TALB", "unknown encoding 7")},
        {3, frame(3, "COMM", std::string("\0en", 3)), w("COMM", "not enough data")},
        {3, text(3, "TALB", "\xC3(", 3), w("TALB", "Bad UTF-8 code (28) at position 1")},
        {3, text(3, "TDRC", "20045"), w("TDRC", "Year has too many digits")},
        {3, text(3, "TCON", "(17"), w("TCON", "fromStringList badly formed TCON data (17")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // The good frame comes after the bad one, so reading "Next" proves that the reader stepped
        // over exactly the bad frame's bytes.
        const result r = readV2(tag(c.version, c.bad + text(c.version, "TIT2", "Next")));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.md.getValueString(metadata::NAME()), "Next");
        EXPECT_FALSE(r.md.exists("TALB"));
        EXPECT_EQ(r.log, std::vector<std::string>{c.warning});
    }
}

TEST(Id3v2Reader, EmptyTextFramesAddNothingAndRepeatedFramesAllStay)
{
    // An empty text frame holds just its encoding byte; it gives neither a key nor a warning. The
    // COMM data is the encoding, a three-letter language, an empty description with its
    // terminator, then the text.
    const std::string body = text(3, "TALB", "") + frame(3, "COMM", std::string("\0eng\0one", 8)) +
                             frame(3, "COMM", std::string("\0eng\0two", 8));
    const result r = readV2(tag(3, body));
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.md.exists("TALB"));
    std::vector<std::string> comments;
    // Both comments share one key, so the test walks the entries to see each of them, in file
    // order.
    r.md.forEach([&](const std::string& k, const metadata::metaValue_base* v) {
        if (k == "COMM") comments.push_back(v->toString().hideAsString());
    });
    EXPECT_EQ(comments, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(r.log.empty());
}

TEST(Id3v2Reader, ReplayGainLivesInTxxx)
{
    // The 30 bytes are the encoding, the 21-character description, a zero and the 7-character
    // value. The unit after the number is ignored.
    const result r = readV2(tag(3, frame(3, "TXXX", std::string("\0replaygain_track_gain\0-7.5 dB", 30))));
    double gain = 0;
    ASSERT_TRUE(r.md.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -7.5);
}

TEST(Id3v2Reader, DateFramesAreMergedBothWays)
{
    // TDAT is day then month, so 0503 is 5 March, and TIME is hour then minute. A time is used
    // only when there is a valid day, and a year must have four digits. In the other direction
    // TDRC supplies a missing TYER but does not replace one that is present, as the 1999 row
    // shows.
    const struct {
        int version;
        std::vector<std::pair<std::string, std::string>> frames;
        std::string key;
        std::string expected; // "" for absent
    } cases[] = {
        {3, {{"TYER", "2004"}, {"TDAT", "0503"}, {"TIME", "1530"}}, "TDRC", "2004-03-05T15:30:00"},
        {3, {{"TYER", "2004"}, {"TDAT", "0503"}}, "TDRC", "2004-03-05"},
        {3, {{"TYER", "2004"}, {"TIME", "1530"}}, "TDRC", "2004"},
        {3, {{"TYER", "2004"}, {"TDAT", "5 Mar"}, {"TIME", "1530"}}, "TDRC", "2004"},
        {3, {{"TYER", "04"}}, "TDRC", ""},
        {4, {{"TDRC", "2011-04-02"}}, "TYER", "2011"},
        {4, {{"TDRC", "2011-04-02"}, {"TYER", "1999"}}, "TYER", "1999"},
        {3, {{"TORY", "1987"}}, "TDOR", "1987"},
        {3, {{"TORY", "87"}}, "TDOR", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames.front().second + " " + c.key);
        std::string body;
        for (const auto& [id, t] : c.frames) body += text(c.version, id, t);
        const result r = readV2(tag(c.version, body));
        EXPECT_TRUE(r.ok);
        // An absent key also reads as an empty string, so exists is needed to tell absent from
        // empty.
        EXPECT_EQ(r.md.exists(c.key), !c.expected.empty());
        EXPECT_EQ(r.md.getValueString(c.key), c.expected);
    }
}

TEST(Id3v2Reader, AFrameRunningPastTheTagDropsTheTagWithAWarning)
{
    // TALB claims 500 bytes where 46 are left in the tag. The 1000 audio bytes added below keep
    // the claim within the file, so it is the end of the tag that stops it.
    const std::string body = text(3, "TIT2", "Title") + frame(3, "TALB", std::string("\0Album", 6), 0, "", 500);
    const result r = readV2(tag(3, body + std::string(40, '\0')) + audio(1000));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.log,
              std::vector<std::string>{"W [ID3V2] Frame TALB runs past the end of the tag in file /music/a.mp3"});
}

TEST(Id3v2Reader, LyingSizesAllocateNothingBig)
{
    // 100 MB of picture declared in 5 MB of file: refused before any allocation.
    const std::string picture = frame(3, "APIC", std::string("\0image/png\0\x03\0", 13), 0, "", 100000000);
    // The tag also declares more than 100 MB, so the picture fits inside the tag as declared and
    // it is the frame size limit that refuses it.
    std::string file = tag(3, text(3, "TIT2", "T") + picture, 0, 100001000);
    file.resize(5000000, '\x11');
    // Reset after the file string is built, since that string is itself a 5 MB allocation and
    // would break the limit checked below.
    resetLargestAllocation();
    result r = readV2(file);
    EXPECT_LT(largestAllocation(), 1000000u);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.log, std::vector<std::string>{
                         "E [ID3V2] Very badly formed data in file /music/a.mp3 Bad frame size of 100000000"});

    // 9 MB declared (under the frame limit) in a file that ends after 1 MB: the
    // frames before it stay, the cut frame is never read.
    const std::string cut = frame(3, "APIC", std::string("\0image/png\0\x03\0", 13), 0, "", 9000000);
    file = tag(3, text(3, "TIT2", "T") + cut, 0, 9001000);
    file.resize(1000000, '\x11');
    resetLargestAllocation();
    r = readV2(file);
    EXPECT_LT(largestAllocation(), 1000000u);
    // Unlike a frame that runs past the tag, one cut off by the end of the file leaves the read
    // successful.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.md.getValueString(metadata::NAME()), "T");
    EXPECT_FALSE(r.md.exists("APIC"));
    EXPECT_EQ(r.log, std::vector<std::string>{"W [ID3V2] Frame APIC runs past the end of the file /music/a.mp3"});
    // The tag cannot take more than the file has: the audio length never wraps.
    EXPECT_EQ(r.tagSize, 1000000u);
}

TEST(Id3v2Reader, EveryCutOfATagReadsSafelyAndKeepsOnlyWholeFrames)
{
    const std::string body = text(4, "TIT2", "Title") + frame(4, "COMM", std::string("\0eng\0c", 6)) +
                             frame(4, "APIC", std::string("\0image/png\0\x03\0\x89PNG", 17)) + text(4, "TPE1", "Band");
    const std::string full = tag(4, body + std::string(16, '\0'));
    // Cuts at each length from the empty file to the whole one, so the end falls inside the tag
    // header, the frame headers, the data and the padding in turn.
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string cutFile(full, 0, n);
        const result r = readV2(cutFile);
        // A text field is whole or absent; a cut one such as "Titl" would fail here.
        EXPECT_EQ(r.md.getValueString("TIT2"), r.md.exists("TIT2") ? "Title" : "");
        EXPECT_EQ(r.md.getValueString("TPE1"), r.md.exists("TPE1") ? "Band" : "");
        // TPE1 is the last frame and ends 16 bytes of padding before the end, so it must be there
        // from that length on and not at a shorter one.
        EXPECT_EQ(r.ok && r.md.exists("TPE1"), n >= full.size() - 16);
        EXPECT_TRUE(!r.ok || r.tagSize <= n);
    }
}

TEST(Id3v2Reader, OutsideTextInLogRecordsIsEscaped)
{
    // The line break in the path must come out as the four characters \x0a, so one message stays
    // one record in the log.
    const result r = readV2(tag(3, frame(3, "XYZ1", "x")), "/m/a\nE fake record.mp3");
    EXPECT_EQ(r.log, std::vector<std::string>{"W XYZ1 tag not supported in file /m/a\\x0aE fake record.mp3"});
}

TEST(Id3v2Reader, ReadsFromAnOpenFile)
{
    tempFolder folder("id3v2");
    const std::string body = text(3, "TIT2", "On disk");
    const std::string path = folder.file("a.mp3", tag(3, body) + audio());
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 17, SEEK_SET); // the reader starts at the head whatever the position
    // The offset starts at 1, so the 0 expected below shows that the reader stored it.
    uint32_t size = 0, offset = 1;
    metadata md;
    EXPECT_TRUE(readID3V2Tag(path, f, size, offset, md));
    // The caller owns the handle: the reader must leave it open for this call.
    std::fclose(f);
    EXPECT_EQ(md.getValueString(metadata::NAME()), "On disk");
    EXPECT_EQ(size, 10 + body.size());
    EXPECT_EQ(offset, 0u);
}

TEST(Id3v2Codecs, IntegersRoundTripAndSyncsafeDropsHighBits)
{
    unsigned char b[4];
    writeBigEndian32(0x01020304, b);
    EXPECT_EQ(readBigEndian32(b), 0x01020304u);
    // A syncsafe number has 28 bits in four groups of seven, so 0x0FFFFFFF is the largest. Bit 28
    // of 0x10000001 has no place and is lost, which leaves 1.
    writeSyncsafe32(0x0FFFFFFF, b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "\x7F\x7F\x7F\x7F");
    EXPECT_EQ(readSyncsafe32(b), 0x0FFFFFFFu);
    writeSyncsafe32(0x10000001, b);
    EXPECT_EQ(readSyncsafe32(b), 1u);
    // The reader does not mask a high bit: 0x80 shifted by 7 gives 0x4000 and runs into the next
    // group.
    const unsigned char spill[] = {0, 0, 0x80, 0};
    EXPECT_EQ(readSyncsafe32(spill), 0x4000u);
    ID3V2_blindData blob;
    // One byte over the limit throws, and the object can still be allocated afterwards.
    EXPECT_THROW(blob.allocate(maxFrameData + 1), std::runtime_error);
    blob.allocate(16);
    EXPECT_EQ(blob.size(), 16u);
    blob.clear();
    EXPECT_EQ(blob.size(), 0u);
}

} // namespace
