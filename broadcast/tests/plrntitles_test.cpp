#include "broadcast/plrntitles.h"
#include "broadcast/tests/support/broadcasttest.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

// The document holds every one of `present` and none of `absent`.
::testing::AssertionResult holds(const uniString::utf8& document, std::initializer_list<std::string> present,
                                 std::initializer_list<std::string> absent = {})
{
    const std::string d = document.hideAsString();
    for (const auto& p : present)
        if (d.find(p) == std::string::npos) return ::testing::AssertionFailure() << "no " << p << " in " << d;
    for (const auto& a : absent)
        if (d.find(a) != std::string::npos) return ::testing::AssertionFailure() << a << " in " << d;
    return ::testing::AssertionSuccess();
}

unsigned be16(const std::string& s, size_t at)
{
    return (unsigned(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}

metadataSink::metaEntry djEntry(const std::string& raw, bool songDocument)
{
    metadataSink::metaEntry e;
    e.rawMetadata = raw;
    (songDocument ? e.fromPlrnDJ1() : e.fromPlrnDJ2()) = true;
    return e;
}

const std::string songDoc =
    "<metadata><song><name>Song</name><artist>Artist</artist><album>Album</album></song></metadata>";
const std::string radioDoc =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Song</TIT2><TPE1>Artist</TPE1></metadata>";

} // namespace

TEST(PlrnTitles, ChunksCarryIdSpanAndIndex)
{
    struct Case {
        size_t length;
        unsigned maxPayload;
        std::vector<size_t> pieces; // data bytes of each chunk; empty: not sent
    };
    const Case cases[] = {
        {1000, 1006, {1000}},
        {1001, 1006, {1000, 1}},
        {32000, 1006, std::vector<size_t>(32, 1000)},
        {32001, 1006, {}},
        {0, 1006, {}},
        {523872, 16377, std::vector<size_t>(32, 16371)},
        {523873, 16377, {}},
        {5, 6, {}}, // no room for data: nothing, and no division by zero
        {5, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " in " + std::to_string(c.maxPayload));
        std::string doc(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i) doc[i] = static_cast<char>('a' + i % 26);
        const auto chunks = plrnTitleChunks(doc, c.maxPayload);
        ASSERT_EQ(chunks.size(), c.pieces.size());
        std::string joined;
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(be16(chunks[i], 0), 1u);
            EXPECT_EQ(be16(chunks[i], 2), chunks.size());
            EXPECT_EQ(be16(chunks[i], 4), i + 1);
            EXPECT_EQ(chunks[i].size() - 6, c.pieces[i]);
            joined += chunks[i].substr(6);
        }
        if (!chunks.empty()) {
            EXPECT_EQ(joined, doc);
        }
    }
    EXPECT_EQ(plrnTitleLimit(16377), 523872u);
}

TEST(PlrnTitles, PelorinDocumentsPassOrAreConverted)
{
    broadcastRun run;
    EXPECT_EQ(make3901Metadata(djEntry(songDoc, true)).hideAsString(), songDoc);
    EXPECT_EQ(make3902Metadata(djEntry(radioDoc, false)).hideAsString(), radioDoc);
    // Converted: the same fields under the other kind's names.
    EXPECT_TRUE(holds(make3902Metadata(djEntry(songDoc, true)),
                      {"<?xml", "<TIT2>Song</TIT2>", "<TPE1>Artist</TPE1>", "<TALB>Album</TALB>"}, {"<song>"}));
    EXPECT_TRUE(holds(make3901Metadata(djEntry(radioDoc, false)),
                      {"<song>", "<name>Song</name>", "<artist>Artist</artist>"}, {"TIT2"}));

    // A document of the other kind that is not XML: an empty document and an error.
    EXPECT_TRUE(make3902Metadata(djEntry("<metadata><song>", true)).empty());
    EXPECT_TRUE(make3901Metadata(djEntry("not xml <", false)).empty());
    EXPECT_EQ(run.countLog("[PLRN2] Could not parse 3901 metadata "), 1u);
    EXPECT_EQ(run.countLog("[PLRN2] Could not parse 3902 metadata "), 1u);
}

TEST(PlrnTitles, OtherTitlesComeFromTagsOrTheFileName)
{
    broadcastRun run;
    const metadata tagged = tags({{"TIT2", "Title"}, {"TPE1", "Band"}});
    metadataSink::metaEntry song("/music/band - title.mp3", tagged, 0);
    song.extensionXML = "<extension><soon>Next</soon></extension>";
    EXPECT_TRUE(holds(make3901Metadata(song), {"<song>", "<name>Title</name>", "<artist>Band</artist>"},
                      {"band - title", "<extension>"}));
    EXPECT_TRUE(holds(make3902Metadata(song), {"<TIT2>Title</TIT2>", "<TPE1>Band</TPE1>",
                                               "<extension><soon>Next</soon></extension></metadata>\n"}));

    // Without a title tag, or with the tags switched off, the path decides.
    metadataSink::metaEntry untagged("/music/Some Song.mp3", metadata(), 0);
    EXPECT_TRUE(holds(make3901Metadata(untagged), {"<song>\n\t\t<name>Some Song</name>\n\t</song>"}));
    gConfig.assign_useMetadata(0, "0");
    EXPECT_TRUE(holds(make3902Metadata(song), {"<TIT2>band - title</TIT2>",
                                               "<extension><soon>Next</soon></extension></metadata>\n"},
                      {"<TPE1>"}));
}

// A DJ or relay that has sent no title yet has no file name to parse: its
// empty title goes out as an empty title, with no error, in both documents.
TEST(PlrnTitles, AnEmptyLiveTitleIsSentEmptyWithoutAnError)
{
    broadcastRun run;
    metadataSink::metaEntry corvane; // a Corvane 1 DJ or relay
    corvane.fromCorvaneDJ() = true;
    metadataSink::metaEntry unnamed; // a live source's entry that names nothing
    unnamed.extensionXML = "<extension/>";
    for (const metadataSink::metaEntry* e : {&corvane, &unnamed}) {
        EXPECT_TRUE(holds(make3901Metadata(*e), {"<song>", "<name></name>"}, {"TENC"}));
        EXPECT_TRUE(holds(make3902Metadata(*e), {"<?xml", "<metadata>\n<TIT2></TIT2>\n" +
                                                              e->extensionXML.hideAsString() + "</metadata>\n"},
                          {"TENC"}));
    }
    EXPECT_EQ(run.countLog("Failure converting filename to metadata"), 0u);

    // A path that does not fit the pattern is still a fault worth a record.
    metadataSink::metaEntry badPath("no-folder", metadata(), 0);
    EXPECT_TRUE(holds(make3902Metadata(badPath), {"<TIT2>no-folder</TIT2>"}));
    EXPECT_EQ(run.countLog("Failure converting filename to metadata"), 1u);
}
