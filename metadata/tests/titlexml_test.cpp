/*
 * Pins down the exact XML text of two document forms: a song document with elements such as name
 * and artist, and a radio document whose elements are named by frame ids. The input is a filled
 * metadata object, a file path matched against a pattern, or a document of the other form. The
 * expected strings spell out tabs, blank lines and escapes, so a mere change of layout fails here.
 */
#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "metadata/valuefactory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

void add(metadata& m, const std::string& key, const metadata::valueList& l) { m.insert(key, makeMetaValue(key, l)); }

metadata song()
{
    metadata m;
    add(m, metadata::NAME(), {"Song A"});
    add(m, metadata::ARTIST(), {"Band B"});
    add(m, metadata::ALBUM(), {"Disc C"});
    return metadata(m); // the copy stamps TENC
}

// Asks for the version at run time, so a new version number leaves the expected documents valid.
std::string tenc() { return "Ravenfold HBNX/mac v" + versionString().hideAsString(); }

TEST(TitleXml, SongDocumentFromMetadata)
{
    // Comment, genre and year are unset, yet each leaves a line of two tabs: the song's six slots
    // keep a fixed order. TENC has no slot in this form.
    EXPECT_EQ(song().toSongXML(), "<metadata>\n"
                                  "\t<length>0</length>\n"
                                  "\t<song>\n"
                                  "\t\t<name>Song A</name>\n"
                                  "\t\t<artist>Band B</artist>\n"
                                  "\t\t<album>Disc C</album>\n"
                                  "\t\t\n"
                                  "\t\t\n"
                                  "\t\t\n"
                                  "\t</song>\n"
                                  "</metadata>\n");
    // Fills the other three slots. (17)Rock shows as 17, since the text form of a genre is its
    // first code, and the comment gives its text alone.
    metadata full;
    add(full, "COMM", {"eng", "d", "a<b"});
    add(full, "TCON", {"(17)Rock"});
    add(full, "TYER", {"1999"});
    EXPECT_EQ(full.toSongXML(), "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t\n\t\t\n\t\t\n"
                                "\t\t<comment>a&lt;b</comment>\n\t\t<genre>17</genre>\n\t\t<year>1999</year>\n"
                                "\t</song>\n</metadata>\n");
}

TEST(TitleXml, FrameDocumentFromMetadata)
{
    EXPECT_EQ(song().toRadioXML(""), decl + "<metadata>\n<TALB>Disc C</TALB>\n<TENC>" + tenc() +
                                         "</TENC>\n<TIT2>Song A</TIT2>\n<TPE1>Band B</TPE1>\n</metadata>\n");
    // Strings of one frame share a line. The picture and the TXXX with an empty value are left
    // out, and the caller's fragment goes in unescaped before the closing tag.
    metadata m;
    add(m, "APIC", {"image/png", "3", "", "AAAA"});
    add(m, "TIT2", {"one", "t&wo"});
    add(m, "TXXX", {"empty", ""});
    EXPECT_EQ(m.toRadioXML("<extension>x</extension>\n"),
              decl + "<metadata>\n<TIT2>one</TIT2><TIT2>t&amp;wo</TIT2>\n<extension>x</extension>\n</metadata>\n");
    // A key may hold a null value; it then writes neither an element nor a line break.
    metadata onlyNull;
    onlyNull.insert("TIT2", nullptr);
    EXPECT_EQ(onlyNull.toRadioXML("FRAG"), decl + "<metadata>\nFRAG</metadata>\n");
}

TEST(TitleXml, DocumentsFromFileNames)
{
    logCapture log;
    EXPECT_EQ(metadata::filenameToSongXML("/music/Song A.mp3", "*/%N.*"),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Song A</name>\n\t</song>\n</metadata>\n");
    // Here * takes /m, %R takes Band & Co, %N takes the quoted Hit and %Y takes 2001. Unlike the
    // document made from an object, this one has no blank lines for unset slots.
    EXPECT_EQ(metadata::filenameToSongXML("/m/Band & Co - \"Hit\" 2001.mp3", "*/%R - %N %Y.*"),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>&quot;Hit&quot;</name>\n"
              "\t\t<artist>Band &amp; Co</artist>\n\t\t<year>2001</year>\n\t</song>\n</metadata>\n");
    EXPECT_EQ(metadata::filenameToRadioXML("/music/Song A.mp3", "*/%N.*", ""),
              decl + "<metadata>\n<TIT2>Song A</TIT2>\n</metadata>\n");
    EXPECT_EQ(metadata::filenameToRadioXML("/m/B - S.mp3", "*/%R - %N.*", "FRAG\n"),
              decl + "<metadata>\n<TIT2>S</TIT2>\n<TPE1>B</TPE1>\nFRAG\n</metadata>\n");
    EXPECT_TRUE(log.records().empty());
}

TEST(TitleXml, NamesThatDoNotFitFallBackToTheBareNameAfterAnErrorRecord)
{
    logCapture log;
    EXPECT_EQ(metadata::filenameToSongXML("/music/Song A.mp3", "%N.ogg"),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Song A</name>\n\t</song>\n</metadata>\n");
    // The record shows %TIT2 for %N, so tokens are already turned into frame ids when matching
    // fails. Each records() call here is expected to give just what was logged since the one
    // before.
    EXPECT_EQ(log.records(),
              std::vector<std::string>{"E Failure converting filename to metadata Parse error, symbol not "
                                       "found (%TIT2.ogg) (/music/Song A.mp3)"});
    EXPECT_EQ(metadata::filenameToRadioXML("/music/A<B.mp3", "[", ""),
              decl + "<metadata>\n<TIT2>A&lt;B</TIT2>\n</metadata>\n");
    EXPECT_EQ(log.records(),
              std::vector<std::string>{
                  "E Failure converting filename to metadata Unterminated optional sequence in pattern"});
    // A name that is no UTF-8 fails the match too; the record shows no raw control bytes.
    (void)metadata::filenameToName("/m/\x1b\xFF.mp3", "%N");
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].find('\x1b'), std::string::npos);
}

TEST(TitleXml, TitlesFromFileNames)
{
    // The Vol.2 row shows how the bare name is cut: from the last dot on, leaving /music/Vol, then
    // up to the last slash, leaving Vol. A dot in a folder name therefore counts when the file has
    // no extension.
    logCapture log;
    const struct {
        const char* path;
        const char* pattern;
        const char* title;
    } cases[] = {
        {"/music/Band - Song.mp3", "*/%R - %N.*", "Song"},
        {"C:\\music\\Song A.mp3", "*/%N.*", "Song A"},
        {"/music/", "%N.mp3", ""},
        {"/music/Vol.2/Intro", "%N.mp3", "Vol"},
        {"/music/123.mp3", "*/%#.*", "123"}, // no title token: the bare name
        {"/music/x.mp3", "%N", "/music/x.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(metadata::filenameToName(c.path, c.pattern), c.title);
    }
    // No title token: the song document has no name line.
    EXPECT_EQ(metadata::filenameToSongXML("/music/123.mp3", "*/%#.*"),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t</song>\n</metadata>\n");
}

TEST(TitleXml, ConversionsBetweenTheTwoForms)
{
    // Both directions list album, artist, name, whatever the order of the source, and drop what
    // has no counterpart, such as length and TENC.
    const uniString::utf8 songDoc = song().toSongXML();
    EXPECT_EQ(
        metadata::songXMLToRadioXML(songDoc),
        decl + "<metadata>\n\t\t<TALB>Disc C</TALB>\n\t\t<TPE1>Band B</TPE1>\n\t\t<TIT2>Song A</TIT2>\n</metadata>\n");
    EXPECT_EQ(metadata::radioXMLToSongXML(song().toRadioXML("")),
              decl + "<metadata>\n<song>\n\t\t<album>Disc C</album>\n\t\t<artist>Band B</artist>\n"
                     "\t\t<name>Song A</name>\n</song>\n</metadata>\n");
    // The entity is decoded on reading and escaped again on writing, so it does not become a
    // doubled &amp;amp;.
    EXPECT_EQ(metadata::radioXMLToSongXML("<metadata><TIT2>A&amp;B</TIT2></metadata>"),
              decl + "<metadata>\n<song>\n\t\t<name>A&amp;B</name>\n</song>\n</metadata>\n");
    EXPECT_THROW(metadata::radioXMLToSongXML("<metadata><TIT2>"), std::runtime_error);
    EXPECT_THROW(metadata::songXMLToRadioXML("not xml"), std::runtime_error);
}

} // namespace
