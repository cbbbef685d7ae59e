#include "core/tests/support/logcapture.h"
#include "metadata/valuefactory.h"
#include "metadata/vorbiscomments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct result {
    std::vector<std::string> values; // "KEY=text" in map order
    std::vector<std::string> log;
    metadata md;
};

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
    logCapture capture;
    result r;
    readFlacComments(comments, pictures, r.md);
    r.values = texts(r.md);
    r.log = capture.records();
    return r;
}

using strings = std::vector<std::string>;

TEST(VorbisComments, NamesMapToFramesWhateverTheirCase)
{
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
    EXPECT_EQ(unknown.values, strings{"TXXX=<TXXX id=\"ENCODER\">x\x1b[2J</TXXX>"});
    EXPECT_EQ(unknown.log, strings{"W [FLAC] Metadata key=ENCODER value=x\\x1b[2J cannot be mapped"});
    const result emptyName = flac({"=v"});
    EXPECT_EQ(emptyName.values, strings{"TXXX=<TXXX>v</TXXX>"});
    EXPECT_EQ(emptyName.log.size(), 1u);
    const result bad = flac({"no equals sign"});
    EXPECT_TRUE(bad.values.empty());
    EXPECT_EQ(bad.log, strings{"W [FLAC] Bad metadata line in FLAC file no equals sign"});
    EXPECT_TRUE(flac({"REPLAYGAIN_TRACK_GAIN=1"}).log.empty());

    logCapture capture;
    metadata md;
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
    EXPECT_TRUE(md.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -3.25);
}

TEST(VorbisComments, AnOggStreamWithoutCommentsClearsTheTags)
{
    metadata md;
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
    EXPECT_EQ(r.values, (strings{"APIC=<APIC mime=\"image/jpeg\" id=\"front\" type=\"3\">/9j/</APIC>",
                                 "APIC=<APIC mime=\"image/jpeg\" id=\"front\" type=\"3\">/9j/</APIC>",
                                 "APIC=<APIC id=\"Cover Art\" type=\"3\">QUJD</APIC>"}));
    metadata md;
    flacMetadata::addPictureValue("m", 4, "d", "ABC", true, md);
    EXPECT_EQ(md.getValueString(metadata::PICTURE()), "QUJD");
}

TEST(VorbisComments, TheTableHasEveryName)
{
    EXPECT_EQ(flacMetadataMap().size(), 36u);
    EXPECT_EQ(flacMetadataMap().at("ALBUMARTIST").key, "TPE2");
    EXPECT_EQ(flacMetadataMap().at("BPM").key, "TBPM");
}

} // namespace
