/*
 * Checks how a display pattern turns song fields and station texts into the title listeners see,
 * at three levels. The first tests call the expander with explicit values; the next lets it read
 * the pattern and station texts from gConfig; the last ones go through the hook that
 * registerBroadcastComponents installs, which stream titles and playlist titles share. Both
 * gConfig and that hook are global, so the fixture resets them around its tests.
 */
#include "broadcast/displaypattern.h"

#include "broadcast/register.h"
#include "broadcast/titletext.h"
#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "engine/run.h"
#include "metadata/valuefactory.h"
#include "playlists/songtitle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using uniString::utf8;

// Positional order matters: these fill %R, %A, %N, %Y and %G in turn, and the station's texts
// below fill %t, %g and %u.
const displayFields song{utf8("Art"), utf8("Alb"), utf8("Nam"), utf8("1999"), utf8("Rock")};
const stationTexts station{utf8("Station"), utf8("Jazz"), utf8("http://radio.example/")};

TEST(DisplayPattern, PatternsExpandByTheTable)
{
    // An empty field prints nothing and also drops the bracket group after it, so this pair shows
    // that a group looks back at the field before it and not ahead: a missing name still leaves
    // "Art - ".
    const displayFields noArtist{utf8(), utf8("Alb"), utf8("Nam"), utf8(), utf8()};
    const displayFields noName{utf8("Art"), utf8(), utf8(), utf8(), utf8()};
    struct row {
        const char* pattern;
        const displayFields& fields;
        const char* expected;
    };
    // The latest field decides each group. In "%R[ - ]%A[ - ]%N" without an artist, the empty %R
    // drops the first group, then "Alb" lets the second through, giving "Alb - Nam". A group ends
    // at the first "]", so "[a[b]c]" after an empty field loses "a[b" and keeps "c".
    const row rows[] = {
        {"%R[ - ]%N", song, "Art - Nam"},
        {"%R[ - ]%N", noArtist, "Nam"},
        {"%R[ - ]%N", noName, "Art - "},
        {"%A/%Y/%G", song, "Alb/1999/Rock"},
        {"%t %g %u", song, "Station Jazz http://radio.example/"},
        {"R A N Y G t g u", song, "R A N Y G t g u"},
        {"[Now: ]%N", song, "Nam"},                    // no field before the group
        {"%%", song, "%"},
        {"%%R", song, "%R"},
        {"%x%1", song, "x1"},                          // "%" before an unknown byte is dropped
        {"%N%", song, "Nam"},                          // a trailing "%" gives nothing
        {"%[ab]N", song, "Nam"},                       // "%" stays pending across the group
        {"%R[a[b]c]", noArtist, "c"},                  // groups do not nest
        {"%R, [x]", song, "Art, x"},                   // literal text keeps the group's test
        {"%R, [x]", noArtist, ", "},
        {"plain [gone] text", song, "plain  text"},
        {"%N[ (%Y)]", noName, ""},
        {"%R[ - ]%A[ - ]%N", noArtist, "Alb - Nam"},
        {"", song, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.pattern);
        EXPECT_EQ(expandDisplayPattern(utf8(r.pattern), r.fields, station), utf8(r.expected));
    }
}

TEST(DisplayPattern, MultiByteTextPassesThroughWhole)
{
    const displayFields nordic{utf8("Björk"), utf8(), utf8("Jóga"), utf8(), utf8()};
    EXPECT_EQ(expandDisplayPattern(utf8("%R[ – ]%N ♪"), nordic, station), utf8("Björk – Jóga ♪"));
    // The dropped "%" must not take the lead byte of the two-byte character after it, or the
    // result would be broken UTF-8.
    EXPECT_EQ(expandDisplayPattern(utf8("ä%ä"), nordic, station), utf8("ää"));
}

class DisplayPatternConfig : public ::testing::Test {
protected:
    void SetUp() override { gConfig.clearAll(); }
    void TearDown() override
    {
        gConfig.clearAll();
        // A leftover expander would change the titles of later tests in the same process.
        setDisplayPatternExpander(nullptr);
    }
};

TEST_F(DisplayPatternConfig, ReadsPatternAndStationTextsAtEachCall)
{
    const auto expand = [] {
        return expandDisplayMetadataPattern(utf8("Art"), utf8("Alb"), utf8("Nam"), utf8("1999"), utf8("Rock"));
    };
    // With the configuration cleared, the default pattern applies.
    EXPECT_EQ(expand(), utf8("Art - Nam"));
    gConfig.assign_displayMetadataPattern(0, "%t: %N (%Y) %g %u");
    gConfig.assign_icyName(0, "Radio Ü");
    gConfig.assign_icyGenre(0, "Pop");
    gConfig.assign_icyUrl(0, "http://u.example/");
    EXPECT_EQ(expand(), utf8("Radio Ü: Nam (1999) Pop http://u.example/"));
}

TEST_F(DisplayPatternConfig, RegistrationInstallsItForPlaylistAndServerTitles)
{
    componentKinds kinds;
    registerBroadcastComponents(kinds);
    // Set after registration and still honoured, because the hook reads the pattern when a title
    // is made.
    gConfig.assign_displayMetadataPattern(0, "%N by %R");

    metadataSink::metaEntry entry;
    // The path is a decoy: with name and artist tags present, the title comes from the tags.
    entry.title = utf8("/music/x.mp3");
    entry.songMetadata.insert(metadata::NAME(), makeMetaValue(metadata::NAME(), {utf8("Nam")}));
    entry.songMetadata.insert(metadata::ARTIST(), makeMetaValue(metadata::ARTIST(), {utf8("Art")}));
    EXPECT_EQ(corvaneTitleText(entry), utf8("Nam by Art"));
    // The playlist's display titles go through the same hook.
    EXPECT_EQ(expandDisplayTitle(utf8("Art"), utf8(), utf8("Nam"), utf8(), utf8()), utf8("Nam by Art"));
    setDisplayPatternExpander(nullptr);
    EXPECT_EQ(corvaneTitleText(entry), utf8("Art - Nam")) << "one hook: cleared for both";
}

TEST_F(DisplayPatternConfig, UntaggedFilesAreNamedByTheFileNamePattern)
{
    componentKinds kinds;
    registerBroadcastComponents(kinds);
    gConfig.assign_metadataPattern(0, "*/%R - %N.*");
    gConfig.assign_displayMetadataPattern(0, "%N[ by ]%R");
    // No tags are set, so the fields can come from the path alone.
    const auto titleOf = [](const char* path) {
        metadataSink::metaEntry entry;
        entry.title = utf8(path);
        return corvaneTitleText(entry);
    };
    EXPECT_EQ(titleOf("/music/Sigur R\xC3\xB3s - Svefn.mp3"), utf8("Svefn by Sigur R\xC3\xB3s"));
    // A changed option holds from the next title on.
    gConfig.assign_metadataPattern(0, "*/%N - %R.*");
    EXPECT_EQ(titleOf("/music/Sigur R\xC3\xB3s - Svefn.mp3"), utf8("Sigur R\xC3\xB3s by Svefn"));
    // Going back to the first pattern would expose a result kept from the second.
    gConfig.assign_metadataPattern(0, "*/%R - %N.*");
    EXPECT_EQ(titleOf("/music/Sigur R\xC3\xB3s - Svefn.mp3"), utf8("Svefn by Sigur R\xC3\xB3s"));

    // A name that does not fit: the bare name, and the cause logged safely.
    logCapture log;
    EXPECT_EQ(titleOf("/music/odd\x1b.mp3"), utf8("odd\x1b"));
    // A live source's empty title is no file name: empty, and no record.
    EXPECT_EQ(titleOf(""), utf8(""));
    const auto texts = log.texts();
    // Must be an ASSERT, since texts[0] is read next; the count of one also proves that the empty
    // title logged nothing.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("Failure converting filename to metadata ")) << texts[0];
    // The title keeps the raw escape byte, but the log record must not contain it.
    EXPECT_EQ(texts[0].find('\x1b'), std::string::npos) << texts[0];
}

} // namespace
