/*
 * Runs the replay gain writers on real FLAC and Ogg Vorbis files made by command-line encoders,
 * then inspects the results with other tools and by comparing bytes. Each test works in its own
 * temporary folder and records the audio before the edit, so that the tags may change but the
 * sound may not. Folder listings show whether a temporary file was left behind. The lower half
 * drives the comment editor through callbacks and takes Ogg files apart into pages, to build
 * chained, multiplexed and damaged streams.
 */
#include "core/clib/vorbis/commentedit.h"
#include "core/tests/support/tempfolder.h"
#include "metadata/flacwriter.h"
#include "metadata/oggwriter.h"
#include "metadata/tests/support/writerfixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using namespace writerfixture;

namespace {

std::string flacTags(const std::string& file) { return run("metaflac --export-tags-to=- '" + file + "'"); }
std::string oggTags(const std::string& file) { return run("vorbiscomment -l '" + file + "'"); }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<oggPacket> audioPackets(const std::string& file)
{
    std::vector<oggPacket> p = oggPackets(file);
    // A Vorbis stream opens with three header packets: identification, comments and setup. The
    // min() keeps erase() in range when a file yields fewer.
    p.erase(p.begin(), p.begin() + std::min<size_t>(3, p.size()));
    // A granule position is stored per page and reported with the last packet that ends there, so
    // a different division into pages moves it to other packets.
    for (auto& packet : p) packet.granule = -1; // pages may be cut anew
    return p;
}

// Covers what audioPackets blanks out: the stream's end position. The file must yield at least one
// packet, as back() is undefined on an empty vector.
int64_t lastGranule(const std::string& file) { return oggPackets(file).back().granule; }

} // namespace

TEST(FlacWriter, InPlaceRewrittenAndNewBlockKeepTheAudio)
{
    tempFolder dir("flacwriter");
    // The rows differ in where the new comment can go: into existing padding, into a file without
    // padding, into a file whose comment block was removed first, and in place of an older gain
    // whose name is in lower case.
    const struct {
        const char* name;
        const char* encode;
        const char* prepare; // metaflac arguments run on the fixture
        // False where the encoder's default padding can take the comment, so the file need not
        // become longer.
        bool growsFile;
    } cases[] = {
        {"padded.flac", "-T ARTIST=Someone -T TITLE=Tune", nullptr, false},
        {"tight.flac", "--no-padding -T ARTIST=Someone -T TITLE=Tune", nullptr, true},
        {"nocomments.flac", "--no-padding", "--remove --block-type=VORBIS_COMMENT --dont-use-padding", true},
        {"oldgain.flac", "-T ARTIST=Someone -T replaygain_track_gain=+3.00 -T TITLE=Tune", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = makeTone(dir.path(), c.name, c.encode);
        if (c.prepare) run(std::string("metaflac ") + c.prepare + " '" + file + "'");
        const std::string audio = flacAudio(file);
        const size_t size = slurp(file).size();
        // Two empty strings would compare equal below, so a failed extraction has to stop the test
        // here.
        ASSERT_GT(audio.size(), 1000u);

        FLAC_addReplayGain(uniString::utf8(file), "-7.35 db");

        EXPECT_EQ(flacAudio(file), audio);
        EXPECT_EQ(slurp(file).size() > size, c.growsFile);
        const std::string tags = flacTags(file);
        EXPECT_EQ(count(tags, "REPLAYGAIN_TRACK_GAIN=-7.35 db"), 1u) << tags;
        // The old value stood under a lower-case name. Its absence, together with the single new
        // entry, shows that names are matched without regard to case.
        EXPECT_EQ(count(tags, "=+3.00"), 0u) << tags;
        if (std::string(c.encode).find("ARTIST") != std::string::npos) {
            // Offset 0 means that ARTIST is still the first comment. The existing comments keep
            // their places and the gain goes after them.
            EXPECT_EQ(tags.find("ARTIST=Someone"), 0u) << tags;
            EXPECT_NE(tags.find("TITLE=Tune"), std::string::npos);
            // A missing REPLAYGAIN would give npos and pass this comparison; the count above has
            // already ruled that out.
            EXPECT_GT(tags.find("REPLAYGAIN"), tags.find("TITLE"));
        }
        // This row had no comment block left, so the writer had to create one, and the vendor
        // string is then its own.
        if (c.prepare) {
            EXPECT_NE(run("metaflac --show-vendor-tag '" + file + "'").find("cvmixd"), std::string::npos);
        }
        run("flac -s -t '" + file + "' 2>&1");
    }
    // Tagging again replaces the value.
    FLAC_addReplayGain(uniString::utf8(dir.path("tight.flac")), "1.5 db");
    const std::string tags = flacTags(dir.path("tight.flac"));
    EXPECT_EQ(count(tags, "REPLAYGAIN_TRACK_GAIN="), 1u) << tags;
    EXPECT_NE(tags.find("REPLAYGAIN_TRACK_GAIN=1.5 db"), std::string::npos);
    // Sorted by name, unlike the order of the cases above.
    std::vector<std::string> expected = {"nocomments.flac", "oldgain.flac", "padded.flac", "tight.flac"};
    EXPECT_EQ(folderEntries(dir.path()), expected); // no temporary left
}

TEST(FlacWriter, RefusesWhatIsNoFlacFileAndLeavesItAlone)
{
    tempFolder dir("flacwriter");
    const std::string junk = dir.file("junk.flac", std::string(5000, 'x'));
    try {
        FLAC_addReplayGain(uniString::utf8(junk), "1 db");
        // Reached when the call returns normally. Without it the checks in the handler would be
        // skipped and the test would pass.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "FLAC_addReplayGain read failed for file " + junk + " FLAC__METADATA_CHAIN_STATUS_NOT_A_FLAC_FILE");
    }
    EXPECT_EQ(slurp(junk), std::string(5000, 'x'));
    EXPECT_THROW(FLAC_addReplayGain(uniString::utf8(dir.path("missing.flac")), "1 db"), std::runtime_error);
    // The failed attempt on the missing file must not have created it either.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"junk.flac"});
}

TEST(OggWriter, KeepsCommentsAndAudioAndReplacesAnEarlierGain)
{
    tempFolder dir("oggwriter");
    const std::string file = makeTone(dir.path(), "tone.ogg", "-c ARTIST=Someone -c REPLAYGAIN_TRACK_GAIN=+2.00 -c TITLE=Tune");
    const std::vector<oggPacket> audio = audioPackets(file);
    const int64_t granule = lastGranule(file);
    const std::vector<oggPacket> before = oggPackets(file);
    ASSERT_GT(audio.size(), 10u);

    OGG_addReplayGain(uniString::utf8(file), "-7.35 db");
    // The first call replaces the encoder's +2.00 and the second replaces -7.35, so repeated edits
    // must not pile up entries or wear away the audio.
    OGG_addReplayGain(uniString::utf8(file), "-6.5 db");

    EXPECT_EQ(audioPackets(file), audio);
    EXPECT_EQ(lastGranule(file), granule);
    const std::vector<oggPacket> after = oggPackets(file);
    EXPECT_EQ(after[0].bytes, before[0].bytes); // identification header
    EXPECT_EQ(after[2].bytes, before[2].bytes); // setup header
    // The old gain stood between ARTIST and TITLE; the new one is at the end, because the old
    // entry is removed and a new one appended.
    EXPECT_EQ(oggTags(file), "ARTIST=Someone\nTITLE=Tune\nREPLAYGAIN_TRACK_GAIN=-6.5 db\n");
    run("oggdec -Q -o /dev/null '" + file + "' 2>&1");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"tone.ogg"});
}

TEST(OggWriter, RefusesNoOggFileAndLeavesItAlone)
{
    tempFolder dir("oggwriter");
    // Input that ends at once and input that is long enough but holds no Ogg page are told apart
    // by their messages.
    const struct {
        std::string content;
        std::string error;
    } cases[] = {
        {"", "OGG_addReplayGain vcedit_open() Input truncated or empty."},
        {std::string(50000, 'x'), "OGG_addReplayGain vcedit_open() Input is not an Ogg bitstream."},
    };
    for (const auto& c : cases) {
        const std::string file = dir.file("bad.ogg", c.content);
        try {
            OGG_addReplayGain(uniString::utf8(file), "1 db");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // The file must be untouched after the refusal, byte for byte.
        EXPECT_EQ(slurp(file), c.content);
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"bad.ogg"});
    }
    // A file cut after its first page (shorter than one read) has no headers to edit.
    const std::string tone = makeTone(dir.path(), "tone.ogg");
    const std::string cut = dir.file("cut.ogg", slurp(tone).substr(0, 3000));
    EXPECT_THROW(OGG_addReplayGain(uniString::utf8(cut), "1 db"), std::runtime_error);
    EXPECT_THROW(OGG_addReplayGain(uniString::utf8(dir.path("missing.ogg")), "1 db"), std::runtime_error);
}

namespace {
// A sink in memory for the editor's output. The default limit of SIZE_MAX lets every write
// through; a smaller one makes a write fail at a chosen point.
struct memoryOut {
    std::string bytes;
    size_t failAfter = SIZE_MAX;
};
size_t memoryWrite(const void* p, size_t size, size_t n, void* out)
{
    auto* m = static_cast<memoryOut*>(out);
    // A block that would pass the limit is refused whole, and 0 items are reported as fwrite does
    // on failure. With a limit of 200 and 150 bytes held, a block of 60 is refused and the 150
    // stay.
    if (m->bytes.size() + size * n > m->failAfter) return 0;
    m->bytes.append(static_cast<const char*>(p), size * n);
    // Like fwrite, this counts items, not bytes.
    return n;
}
// fread takes a FILE*, not a void*, so calling it directly through the callback's type would be
// undefined behaviour.
size_t fileReadFn(void* p, size_t size, size_t n, void* in) { return std::fread(p, size, n, static_cast<FILE*>(in)); }
} // namespace

TEST(CommentEditor, ChainedSegmentFollowsUnchangedAndWriteFailuresReport)
{
    tempFolder dir("vcedit");
    const std::string a = makeTone(dir.path(), "a.ogg", "-c TITLE=First");
    // The -s option sets the stream's serial number; streams chained in one file need different
    // ones.
    const std::string b = makeTone(dir.path(), "b.ogg", "-s 4242 -c TITLE=Second");
    const std::string second = slurp(b);
    const std::string chained = dir.file("chained.ogg", slurp(a) + second);

    FILE* in = std::fopen(chained.c_str(), "rb");
    // The state reads through the open stream, so it is cleared first and the stream closed after
    // that.
    vcedit_state* s = vcedit_new_state();
    ASSERT_EQ(vcedit_open_io(s, in, fileReadFn, memoryWrite), 0);
    ASSERT_NE(vcedit_comments(s), nullptr);
    EXPECT_EQ(*vcedit_comments(s), std::vector<std::string>{"TITLE=First"});
    // The list is changed in place, and vcedit_write picks up the change.
    vcedit_comments(s)->push_back("X=1");
    memoryOut out;
    ASSERT_EQ(vcedit_write(s, &out), 0);
    vcedit_clear(s);
    std::fclose(in);
    // Keeps the subtractions below from wrapping around.
    ASSERT_GT(out.bytes.size(), second.size());
    // The second segment must be the exact tail of the output. What precedes it is the edited
    // first segment, saved on its own so that the tools see just that one.
    EXPECT_EQ(out.bytes.substr(out.bytes.size() - second.size()), second);
    spit(dir.path("out.ogg"), out.bytes.substr(0, out.bytes.size() - second.size()));
    EXPECT_EQ(oggTags(dir.path("out.ogg")), "TITLE=First\nX=1\n");
    EXPECT_EQ(audioPackets(dir.path("out.ogg")), audioPackets(a));

    // A write that fails partway reports it.
    in = std::fopen(a.c_str(), "rb");
    s = vcedit_new_state();
    ASSERT_EQ(vcedit_open_io(s, in, fileReadFn, memoryWrite), 0);
    memoryOut failing;
    failing.failAfter = 200; // inside the header pages
    EXPECT_EQ(vcedit_write(s, &failing), -1);
    EXPECT_STREQ(vcedit_error(s), "Error writing stream to output. Output stream may be corrupted or truncated.");
    vcedit_clear(s);
    std::fclose(in);
    vcedit_clear(nullptr);
}

namespace {

struct oggPage {
    uint32_t serial;
    std::string bytes; // header and body
};

// Splits a file into whole pages. A page has 27 fixed bytes, then a table with one length byte per
// segment, then the body: two segments of 255 and 10 bytes give 27 + 2 + 265 = 294. The walk stops
// at whatever does not begin with the capture pattern.
std::vector<oggPage> oggPages(const std::string& b)
{
    std::vector<oggPage> pages;
    size_t at = 0;
    while (at + 27 <= b.size() && b.compare(at, 4, "OggS") == 0) {
        const unsigned segments = uint8_t(b[at + 26]);
        size_t length = 27 + segments;
        for (unsigned s = 0; s < segments; ++s) length += uint8_t(b[at + 27 + s]);
        uint32_t serial = 0;
        // The serial number starts at byte 14 with its least significant byte, so the loop runs
        // from the last byte down.
        for (int i = 3; i >= 0; --i) serial = (serial << 8) | uint8_t(b[at + 14 + i]);
        pages.push_back({serial, b.substr(at, length)});
        at += length;
    }
    // Fails on trailing junk, where the walk stops early, and on a cut last page, where it runs
    // past the end.
    EXPECT_EQ(at, b.size());
    return pages;
}

std::vector<std::string> pagesOf(const std::vector<oggPage>& pages, uint32_t serial)
{
    std::vector<std::string> out;
    for (const oggPage& p : pages)
        if (p.serial == serial) out.push_back(p.bytes);
    return out;
}

// The vendor string of a Vorbis comment header packet.
std::string vendorOf(const std::string& packet)
{
    // The signature takes 7 bytes and the length field 4, so the vendor text begins at byte 11.
    if (packet.size() < 11 || packet.compare(0, 7, "\x03vorbis") != 0) return "<no comment header>";
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | uint8_t(packet[7 + i]);
    return packet.substr(11, n);
}

} // namespace

// Two logical streams in one file: the first Vorbis stream is edited, every
// page of the other comes through byte for byte and in its order, and the
// comment header keeps the encoder's vendor string.
TEST(OggWriter, KeepsTheOtherStreamsOfAMultiplexedFileAndTheVendor)
{
    tempFolder dir("oggwriter");
    const std::vector<oggPage> first = oggPages(slurp(makeTone(dir.path(), "a.ogg", "-s 1111 -c TITLE=First")));
    const std::vector<oggPage> other = oggPages(slurp(makeTone(dir.path(), "b.ogg", "-s 2222 -c TITLE=Other")));
    ASSERT_GT(first.size(), 2u);
    ASSERT_GT(other.size(), 2u);
    // Both beginning-of-stream pages first, then the pages taken in turn.
    std::string muxed = first[0].bytes + other[0].bytes;
    // The shorter file runs out first and the rest of the longer one follows. With 3 and 5 pages
    // the order after the two opening pages is a1 b1 a2 b2 b3 b4.
    for (size_t i = 1; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) muxed += first[i].bytes;
        if (i < other.size()) muxed += other[i].bytes;
    }
    const std::string file = dir.file("muxed.ogg", muxed);
    const std::string vendor = vendorOf(oggPackets(dir.path("a.ogg"))[1].bytes);
    // Also proves that vendorOf did not return its placeholder, which would make the comparison at
    // the end meaningless.
    ASSERT_NE(vendor.find("Xiph.Org"), std::string::npos) << vendor;

    OGG_addReplayGain(uniString::utf8(file), "-7.35 db");

    const std::vector<oggPage> out = oggPages(slurp(file));
    EXPECT_EQ(pagesOf(out, 2222), pagesOf(other, 2222));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].serial, 1111u);
    // The edited stream's pages are gathered into a file of their own, so that the tag and packet
    // readers meet a single stream.
    std::string edited;
    for (const oggPage& p : out)
        if (p.serial == 1111) edited += p.bytes;
    spit(dir.path("edited.ogg"), edited);
    EXPECT_EQ(oggTags(dir.path("edited.ogg")), "TITLE=First\nREPLAYGAIN_TRACK_GAIN=-7.35 db\n");
    EXPECT_EQ(audioPackets(dir.path("edited.ogg")), audioPackets(dir.path("a.ogg")));
    EXPECT_EQ(vendorOf(oggPackets(dir.path("edited.ogg"))[1].bytes), vendor);
}

namespace {

void mendChecksum(std::string& page)
{
    // The checksum is computed with its own four bytes set to zero, and stored afterwards with the
    // least significant byte first.
    for (int i = 22; i < 26; ++i) page[i] = 0;
    uint32_t crc = 0;
    for (unsigned char c : page) {
        crc ^= uint32_t(c) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    for (int i = 0; i < 4; ++i) page[22 + i] = char(crc >> (8 * i));
}

} // namespace

// A damaged file with a gap in its page numbers keeps the audio after the
// gap, also when the gap is before the stream's last page.
TEST(OggWriter, KeepsTheAudioAfterAGapInThePageSequence)
{
    tempFolder dir("oggwriter");
    const std::string wav = dir.path("noise.wav"), tone = dir.path("noise.ogg");
    run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 2 pinknoise vol 0.3 2>&1");
    run("oggenc -Q -c TITLE=Tune -o '" + tone + "' '" + wav + "' 2>&1");
    std::vector<oggPage> pages = oggPages(slurp(tone));
    ASSERT_GT(pages.size(), 3u);
    // A reference into pages, so the changes below end up in the damaged file.
    std::string& last = pages.back().bytes;
    ASSERT_EQ(uint8_t(last[5]), 4u); // the end of the stream, beginning with a whole packet
    // With pages numbered 0 to 9 the last would now be 12, and a reader concludes that three are
    // missing.
    last[18] = char(uint8_t(last[18]) + 3); // the page sequence number, least significant byte first
    // With a stale checksum readers would discard the page, and the test would be about lost data
    // instead of a gap.
    mendChecksum(last);
    std::string damaged;
    for (const oggPage& p : pages) damaged += p.bytes;
    const std::string file = dir.file("damaged.ogg", damaged);
    // The expected audio is taken from the damaged file, so both sides of the comparison have gone
    // through the same reader.
    const std::vector<oggPacket> audio = audioPackets(file);
    ASSERT_GT(audio.size(), 10u);

    OGG_addReplayGain(uniString::utf8(file), "-7.35 db");

    EXPECT_EQ(audioPackets(file), audio);
    EXPECT_EQ(oggTags(file), "TITLE=Tune\nREPLAYGAIN_TRACK_GAIN=-7.35 db\n");
}
