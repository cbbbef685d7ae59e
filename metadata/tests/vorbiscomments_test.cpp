/*
 * Checks how NAME=value comments and picture blocks from FLAC and Ogg files become tag frames. The
 * helper flac runs the FLAC reader under a log capture and returns the rendered values, the log
 * records and the filled container together; other tests call the readers directly. Most checks
 * compare rendered XML, and one test walks the reader's whole name table, so that a name added
 * there without a row here fails.
 */
#include "core/tests/support/logcapture.h"
#include "metadata/valuefactory.h"
#include "metadata/vorbiscomments.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The container travels along with the texts because a test may hold pointers to its values; such
// pointers are good only while the result lives.
struct result {
    std::vector<std::string> values; // "KEY=text" in map order
    std::vector<std::string> log;
    metadata md;
};

// A key with several values appears once for each, so repeated artists or pictures show up as
// separate strings.
std::vector<std::string> texts(const metadata& md)
{
    std::vector<std::string> r;
    md.forEach([&](const std::string& k, const metadata::metaValue_base* v) {
        r.push_back(k + "=" + metadata::valueToXML(k, v).hideAsString());
    });
    return r;
}

result flac(const std::vector<std::string>& comments, const std::vector<flacPicture>& pictures = {})
{
    // Must exist before the reader runs, or its warnings would be missed.
    logCapture capture;
    result r;
    readFlacComments(comments, pictures, r.md);
    // Rendered before the return, because copying a metadata stamps a TENC value that has no place
    // in this list.
    r.values = texts(r.md);
    r.log = capture.records();
    return r;
}

using strings = std::vector<std::string>;

TEST(VorbisComments, NamesMapToFramesWhateverTheirCase)
{
    // A line is split at its first equals sign, so a=b=c keeps b=c as its value, and an unmapped
    // name is put in capitals as the TXXX id. Numbers are read from their leading digits: 3/12
    // gives 3 without a total, and x gives 0. The first track number wins, and a total may come
    // before it but makes no value alone. Ratings above 255, below zero or too long for an integer
    // all become 255. COVERART is stored as it stands, being base64 text already.
    const struct {
        strings comments;
        strings values;
    } cases[] = {
        {{"title=Song"}, {"TIT2=<TIT2>Song</TIT2>"}},
        {{"TITLE="}, {"TIT2=<TIT2></TIT2>"}},
        {{"DATE=2009-05-01"}, {"TYER=<TYER>2009-05-01</TYER>"}},
        {{"GENRE=(17)", "COMMENT=c", "LYRICS=l"},
         {"COMM=<COMM>c</COMM>", "TCON=<TCON>(17)</TCON>", "USLT=<USLT>l</USLT>"}},
        {{"ARTIST=a", "Artist=b"}, {"TPE1=<TPE1>a</TPE1>", "TPE1=<TPE1>b</TPE1>"}},
        {{"ALBUM ARTIST=x", "ORGANISATION=o", "Encoder Settings=e"},
         {"TPE2=<TPE2>x</TPE2>", "TPUB=<TPUB>o</TPUB>", "TSSE=<TSSE>e</TSSE>"}},
        {{"a=b=c"}, {"TXXX=<TXXX id=\"A\">b=c</TXXX>"}},
        {{"TRACKNUMBER=3/12"}, {"TRCK=<TRCK>3</TRCK>"}},
        {{"TRACKNUMBER=3", "TOTALTRACKS=12"}, {"TRCK=<TRCK total=\"12\">3</TRCK>"}},
        {{"TOTALTRACKS=12", "TRACK=3", "TRACKNUMBER=4"}, {"TRCK=<TRCK total=\"12\">3</TRCK>"}},
        {{"TOTALTRACKS=12"}, {}},
        {{"DISC=2", "TOTALDISCS=3"}, {"TPOS=<TPOS total=\"3\">2</TPOS>"}},
        {{"DISKNUMBER=x"}, {"TPOS=<TPOS>0</TPOS>"}},
        {{"RATING=300"}, {"POPM=<POPM><email></email><rating>255</rating><counter></counter></POPM>"}},
        {{"RATING=-1"}, {"POPM=<POPM><email></email><rating>255</rating><counter></counter></POPM>"}},
        {{"RATING=99999999999999999999"}, {"POPM=<POPM><email></email><rating>255</rating><counter></counter></POPM>"}},
        {{"RATING=abc"}, {"POPM=<POPM><email></email><rating>0</rating><counter></counter></POPM>"}},
        {{"COVERART=QUJD"}, {"APIC=<APIC id=\"Cover Art\" type=\"3\">QUJD</APIC>"}},
        {{"COVERARTMIME=image/png"}, {}},
        {{"COVERART=QUJD", "COVERARTMIME=image/png"},
         {"APIC=<APIC mime=\"image/png\" id=\"Cover Art\" type=\"3\">QUJD</APIC>"}},
        {{"replaygain_track_gain=-6.5 dB"}, {"TXXX=<TXXX id=\"REPLAYGAIN_TRACK_GAIN\">-6.5 dB</TXXX>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comments.front());
        EXPECT_EQ(flac(c.comments).values, c.values);
    }
}

TEST(VorbisComments, UnmappedAndBadLinesAreLogged)
{
    const result unknown = flac({"ENCODER=x\x1b[2J"});
    // An unmapped name is kept, not lost. The value holds the raw control byte, while the log
    // record below shows it as the four characters \x1b.
    EXPECT_EQ(unknown.values, strings{"TXXX=<TXXX id=\"ENCODER\">x\x1b[2J</TXXX>"});
    EXPECT_EQ(unknown.log, strings{"W [FLAC] Metadata key=ENCODER value=x\\x1b[2J cannot be mapped"});
    const result emptyName = flac({"=v"});
    EXPECT_EQ(emptyName.values, strings{"TXXX=<TXXX>v</TXXX>"});
    EXPECT_EQ(emptyName.log.size(), 1u);
    const result bad = flac({"no equals sign"});
    EXPECT_TRUE(bad.values.empty());
    EXPECT_EQ(bad.log, strings{"W [FLAC] Bad metadata line in FLAC file no equals sign"});
    // This name has no row in the table either, but it goes to TXXX without a warning.
    EXPECT_TRUE(flac({"REPLAYGAIN_TRACK_GAIN=1"}).log.empty());

    logCapture capture;
    metadata md;
    // The junk line is logged and passed over; it neither stops the read nor turns the result
    // false.
    EXPECT_TRUE(readOggComments({"TITLE=t", "VENDOR_THING=1", "junk"}, md));
    EXPECT_EQ(capture.records(), (strings{"W [OGG] Metadata key=VENDOR_THING value=1 cannot be mapped",
                                          "W [FLAC] Bad metadata line in FLAC file junk"}));
}

TEST(VorbisComments, ReplayGainAndUtf8TitlesReachTheContainer)
{
    metadata md;
    ASSERT_TRUE(readOggComments({"TITLE=Caf\xC3\xA9", "REPLAYGAIN_TRACK_GAIN=-3.25 dB"}, md));
    EXPECT_EQ(md.getValueString(metadata::NAME()), "Caf\xC3\xA9");
    double gain = 0;
    // The gain is found in the TXXX value under its name, and the unit after the number is
    // ignored. -3.25 has an exact binary form, so nothing is lost in the comparison.
    EXPECT_TRUE(md.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -3.25);
}

TEST(VorbisComments, AnOggStreamWithoutCommentsClearsTheTags)
{
    metadata md;
    // Puts in an old value first, so that an empty container afterwards proves the reader cleared
    // it.
    md.insert("TIT2", makeMetaValue("TIT2", {"old"}));
    EXPECT_FALSE(readOggComments({}, md));
    EXPECT_TRUE(md.empty());
}

TEST(VorbisComments, PictureBlocksAddOneValueEach)
{
    flacPicture p;
    p.mimeType = "image/jpeg";
    p.type = 3;
    p.description = "front";
    p.data = {0xFF, 0xD8, 0xFF};
    const result r = flac({"COVERART=QUJD"}, {p, p});
    // Two equal pictures stay two values, and both stand before the cover from the comments. The
    // bytes FF D8 FF split into the six-bit groups 63, 61, 35 and 63, which are /9j/ in base64.
    EXPECT_EQ(r.values, (strings{"APIC=<APIC mime=\"image/jpeg\" id=\"front\" type=\"3\">/9j/</APIC>",
                                 "APIC=<APIC mime=\"image/jpeg\" id=\"front\" type=\"3\">/9j/</APIC>",
                                 "APIC=<APIC id=\"Cover Art\" type=\"3\">QUJD</APIC>"}));
    metadata md;
    // The raw bytes ABC come back as QUJD, so with this flag the call itself does the encoding.
    flacMetadata::addPictureValue("m", 4, "d", "ABC", true, md);
    EXPECT_EQ(md.getValueString(metadata::PICTURE()), "QUJD");
}

// Every row of the name table: the frame it fills and the kind of value it
// makes. A total or a MIME type is followed by its partner, so that a row
// with the partner's handler would show as a different text.
TEST(VorbisComments, EveryTableNameFillsItsFrameWithItsKindOfValue)
{
    enum kind { text, part, rating, picture };
    // The row's own value is 7 throughout, and partners carry other values, so the expected XML
    // tells which of the two filled the number, the total, the MIME type or the data.
    const struct {
        const char* name;
        const char* frame;
        kind k;
        const char* partner; // a comment read after the row's own
        const char* xml;     // the one value made, "" for the text 7
    } rows[] = {
        {"TITLE", "TIT2", text, "", ""},
        {"VERSION", "TPE4", text, "", ""},
        {"ALBUM", "TALB", text, "", ""},
        {"TRACKNUMBER", "TRCK", part, "TOTALTRACKS=9", "<TRCK total=\"9\">7</TRCK>"},
        {"TRACK", "TRCK", part, "TOTALTRACKS=9", "<TRCK total=\"9\">7</TRCK>"},
        {"TOTALTRACKS", "TRCK", part, "TRACKNUMBER=3", "<TRCK total=\"7\">3</TRCK>"},
        {"ARTIST", "TPE1", text, "", ""},
        {"PERFORMER", "TPE2", text, "", ""},
        {"COPYRIGHT", "TCOP", text, "", ""},
        {"LICENSE", "TOWN", text, "", ""},
        {"ORGANIZATION", "TPUB", text, "", ""},
        {"ORGANISATION", "TPUB", text, "", ""},
        {"GENRE", "TCON", text, "", ""},
        {"DATE", "TYER", text, "", ""},
        {"ISRC", "TSRC", text, "", ""},
        {"ALBUMARTIST", "TPE2", text, "", ""},
        {"ALBUM ARTIST", "TPE2", text, "", ""},
        {"COMMENT", "COMM", text, "", ""},
        {"COMPOSER", "TCOM", text, "", ""},
        {"PUBLISHER", "TPUB", text, "", ""},
        {"DISCNUMBER", "TPOS", part, "TOTALDISCS=9", "<TPOS total=\"9\">7</TPOS>"},
        {"DISKNUMBER", "TPOS", part, "TOTALDISCS=9", "<TPOS total=\"9\">7</TPOS>"},
        {"DISC", "TPOS", part, "TOTALDISKS=9", "<TPOS total=\"9\">7</TPOS>"},
        {"DISK", "TPOS", part, "TOTALDISKS=9", "<TPOS total=\"9\">7</TPOS>"},
        {"TOTALDISKS", "TPOS", part, "DISCNUMBER=3", "<TPOS total=\"7\">3</TPOS>"},
        {"TOTALDISCS", "TPOS", part, "DISKNUMBER=3", "<TPOS total=\"7\">3</TPOS>"},
        {"BAND", "TPE2", text, "", ""},
        {"LYRICS", "USLT", text, "", ""},
        {"CONDUCTOR", "TPE3", text, "", ""},
        {"ENCODING SETTINGS", "TSSE", text, "", ""},
        {"ENCODER SETTINGS", "TSSE", text, "", ""},
        {"ENCODERSETTINGS", "TSSE", text, "", ""},
        {"BPM", "TBPM", text, "", ""},
        {"RATING", "POPM", rating, "", "<POPM><email></email><rating>7</rating><counter></counter></POPM>"},
        {"COVERARTMIME", "APIC", picture, "COVERART=QUJD",
         "<APIC mime=\"7\" id=\"Cover Art\" type=\"3\">QUJD</APIC>"},
        {"COVERART", "APIC", picture, "COVERARTMIME=image/png",
         "<APIC mime=\"image/png\" id=\"Cover Art\" type=\"3\">7</APIC>"},
    };
    // The XML alone cannot tell the types apart: a plain text 7 under COMM and a parsed comment
    // with just that text render the same. The cast checks the type itself.
    const auto isKind = [](kind k, const metadata::metaValue_base* v) {
        switch (k) {
        case text: return dynamic_cast<const textValue*>(v) != nullptr;
        case part: return dynamic_cast<const metadata::metaValue<ID3V2::part_t>*>(v) != nullptr;
        case rating: return dynamic_cast<const metadata::metaValue<ID3V2::popularimeter_t>*>(v) != nullptr;
        case picture: return dynamic_cast<const metadata::metaValue<ID3V2::picture_t>*>(v) != nullptr;
        }
        return false;
    };
    std::set<std::string> covered;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        covered.insert(r.name);
        strings comments{std::string(r.name) + "=7"};
        if (*r.partner) comments.push_back(r.partner);
        const result got = flac(comments);
        // Stops this test at the first row with a wrong count, since the steps below need exactly
        // one value; the message prints what was made instead.
        ASSERT_EQ(got.values.size(), 1u) << ::testing::PrintToString(got.values);
        // Points into got.md, so got has to stay in scope for the checks that follow.
        const metadata::metaValue_base* v = got.md.getValue(r.frame);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(isKind(r.k, v));
        // The default expectation for plain text rows. From here to the end of the loop body this
        // name hides the enumerator text, so a use of that kind has to come earlier.
        const std::string text = std::string("<") + r.frame + ">7</" + r.frame + ">";
        EXPECT_EQ(metadata::valueToXML(r.frame, v), *r.xml ? r.xml : text);
        EXPECT_TRUE(got.log.empty());
    }
    std::set<std::string> names;
    for (const auto& [name, entry] : flacMetadataMap()) names.insert(name);
    // Compares both ways: it fails for a table name without a row and for a row whose name the
    // table lacks.
    EXPECT_EQ(names, covered);
}

// Pictures take their place among the comments as the blocks lie in the file.
TEST(VorbisComments, FlacTagBlocksAreTakenInFileOrder)
{
    flacPicture front;
    front.mimeType = "image/jpeg";
    front.type = 3;
    front.description = "front";
    front.data = {0xFF, 0xD8, 0xFF};
    // Differs from front in type and description alone, so those attributes show which block a
    // value came from.
    flacPicture back = front;
    back.type = 4;
    back.description = "back";
    const strings art{"COVERARTMIME=image/png", "COVERART=QUJD", "TITLE=t"};
    metadata md;
    // One list mixes pictures and comment blocks. The comment cover is expected between the two
    // pictures, whereas readFlacComments puts the pictures first.
    readFlacTags({front, art, back}, md);
    strings values;
    md.forEach([&](const std::string& k, const metadata::metaValue_base* v) {
        // Values are visited in key order, so the title's position says nothing about the blocks;
        // only the pictures, which share one key, show their order among themselves.
        if (k == metadata::PICTURE()) values.push_back(metadata::valueToXML(k, v).hideAsString());
    });
    EXPECT_EQ(values, (strings{"<APIC mime=\"image/jpeg\" id=\"front\" type=\"3\">/9j/</APIC>",
                               "<APIC mime=\"image/png\" id=\"Cover Art\" type=\"3\">QUJD</APIC>",
                               "<APIC mime=\"image/jpeg\" id=\"back\" type=\"4\">/9j/</APIC>"}));
    EXPECT_EQ(md.getValueString(metadata::NAME()), "t");
}

} // namespace
