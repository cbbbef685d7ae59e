/*
 * Checks the metadata container and the text helpers beside it. Values are built from string lists
 * under a frame key, and whole containers are compared as flat lists of key and text, so order,
 * duplicates and leftovers all show in one comparison. The container tests cover lookup, blank
 * titles, copying, replay gain, the key accessors and rendering. The text tests then cover
 * conversion to UTF-8 and the escaping used for log records.
 */
#include "config/config.h"
#include "core/logtext.h"
#include "core/tests/support/bytes.h"
#include "metadata/text.h"
#include "metadata/valuefactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void add(metadata& m, const std::string& key, const metadata::valueList& l) { m.insert(key, makeMetaValue(key, l)); }

// The strings follow the order in which forEach visits the entries, so expected lists must be
// written in that order too.
std::vector<std::string> keys(const metadata& m)
{
    std::vector<std::string> r;
    m.forEach([&](const std::string& k, const metadata::metaValue_base* v) {
        r.push_back(k + "=" + metadata::valueToString(v).hideAsString());
    });
    return r;
}

// The entry a copy gains when its source has no TENC. It is built from versionString() so that the
// expectation follows the configured version.
const std::string tenc() { return "TENC=Ravenfold HBNX/mac v" + versionString().hideAsString(); }

TEST(Metadata, EqualKeysKeepInsertionOrderAndTheFirstIsTheValue)
{
    metadata m;
    EXPECT_TRUE(m.nameMissing());
    EXPECT_EQ(m.getValue("TIT2"), nullptr);
    EXPECT_EQ(m.getValueString("TIT2"), "");
    add(m, "TIT2", {"one"});
    // A COMM list holds language, description and text; just the third item shows up in the value
    // string, here "c1".
    add(m, "COMM", {"", "", "c1"});
    add(m, "TIT2", {"two"});
    add(m, "COMM", {"", "", "c2"});
    EXPECT_EQ(m.getValueString("TIT2"), "one");
    EXPECT_EQ(m.getValueString(metadata::COMMENT()), "c1");
    // Iteration goes by key, not by time of insertion: TIT2 was added first but comes after both
    // COMM entries.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"COMM=c1", "COMM=c2", "TIT2=one", "TIT2=two"}));
    // Erasing takes all values of the key, both "one" and "two", while erasing an unknown key
    // changes nothing. The two COMM entries are what remains.
    m.erase("TIT2");
    EXPECT_FALSE(m.exists("TIT2"));
    EXPECT_TRUE(m.nameMissing());
    m.erase("NONE");
    EXPECT_EQ(keys(m).size(), 2u);
    m.clear();
    EXPECT_TRUE(m.empty());
}

TEST(Metadata, AnEmptyTitleStillCountsAsATitleButHasNoText)
{
    // The two questions differ: nameMissing asks whether a title entry exists, nameHasText whether
    // the first one holds more than white space. So {"", "second"} is neither missing nor has
    // text, as the second value is not consulted.
    const struct {
        std::vector<std::string> titles; // in insertion order
        bool missing, hasText;
    } cases[] = {
        {{}, true, false},
        {{""}, false, false},
        {{" \t\r\n "}, false, false},
        {{"  x "}, false, true},
        {{"", "second"}, false, false}, // the first value is the title
        {{"first", ""}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.titles.empty() ? "none" : c.titles.front());
        metadata m;
        add(m, metadata::ARTIST(), {"Artist"});
        for (const auto& t : c.titles) add(m, metadata::NAME(), {t});
        EXPECT_EQ(m.nameMissing(), c.missing);
        EXPECT_EQ(m.nameHasText(), c.hasText);
    }
}

TEST(Metadata, CopiesAreDeepAndStampTheEncoderOnce)
{
    const metadata none;
    // Even an empty source gives a copy with one entry, the encoder. A source with a TENC of its
    // own, as below, keeps "mine" and gains no second one.
    EXPECT_EQ(keys(metadata(none)), std::vector<std::string>{tenc()});

    auto source = std::make_unique<metadata>();
    add(*source, "TIT2", {"Song"});
    add(*source, "TENC", {"mine"});
    source->insert("TPE1", nullptr); // a null value is not copied
    metadata copy(*source);
    const metadata::metaValue_base* original = source->getValue("TIT2");
    EXPECT_NE(copy.getValue("TIT2"), original);
    // With the source destroyed, a copy that merely shared its values would now read freed memory.
    source.reset();
    EXPECT_EQ(keys(copy), (std::vector<std::string>{"TENC=mine", "TIT2=Song"}));

    metadata assigned;
    // Assignment must replace the old contents, so this entry may not survive it.
    add(assigned, "TALB", {"gone"});
    assigned = copy;
    EXPECT_EQ(keys(assigned), keys(copy));
    // Self-assignment under a second name: clearing the target before copying would lose
    // everything.
    const metadata& same = assigned;
    assigned = same;
    EXPECT_EQ(keys(assigned), keys(copy));
}

TEST(Metadata, ReplayGainIsTheFirstTxxxWithTheDescriptionInAnyCase)
{
    // In the first row the album gain is passed over, the mixed-case second entry matches and
    // gives -3.10, and the later -6.5 is ignored. A name one letter short does not match. "loud"
    // counts as found but yields 0.0, and text after a number, such as " dB", is ignored.
    const struct {
        std::vector<metadata::valueList> txxx;
        bool found;
        double gain;
    } cases[] = {
        {{{"replaygain_album_gain", "-2"}, {"ReplayGain_Track_Gain", "-3.10"}, {"REPLAYGAIN_TRACK_GAIN", "-6.5 db"}},
         true, -3.10},
        {{{"replaygain_track_gai", "-1"}, {"REPLAYGAIN_TRACK_GAIN", "-6.5 db"}}, true, -6.5},
        {{{"replaygain_track_gain", "+1.25 dB"}, {"REPLAYGAIN_TRACK_GAIN", "-6.5"}}, true, 1.25},
        {{{"replaygain_track_gain", "loud"}}, true, 0.0},
        {{{"replaygain_album_gain", "-2"}}, false, 99.0},
        {{}, false, 99.0},
    };
    for (const auto& c : cases) {
        metadata m;
        for (const auto& l : c.txxx) add(m, metadata::CUSTOMTEXT(), l);
        add(m, "TIT2", {"replaygain_track_gain"}); // not a TXXX value
        // No row holds a gain of 99.0, so finding it afterwards proves that a failed lookup leaves
        // the output alone.
        double gain = 99.0;
        EXPECT_EQ(m.getReplayGain(gain), c.found);
        EXPECT_DOUBLE_EQ(gain, c.gain);
        EXPECT_EQ(m.hasReplayGain(), c.found);
    }
    // A plain list under TXXX has no description to match.
    metadata plain;
    // The value is constructed directly instead of through makeMetaValue, so it sits under the
    // right key but has the plain text type. The key alone must not be enough for a match.
    plain.insert("TXXX", std::make_unique<textValue>(metadata::valueList{"replaygain_track_gain", "-1"}));
    double gain = 0;
    EXPECT_FALSE(plain.getReplayGain(gain));
}

TEST(Metadata, KeyAccessorsNameTheirFramesOnce)
{
    // Comparing addresses shows that the accessor returns a reference to one lasting string, which
    // the reference pairs in the table below also rely on.
    EXPECT_EQ(&metadata::NAME(), &metadata::NAME());
    const std::pair<const std::string&, const char*> table[] = {
        {metadata::NAME(), "TIT2"},           {metadata::ARTIST(), "TPE1"},          {metadata::ALBUM(), "TALB"},
        {metadata::YEAR(), "TYER"},           {metadata::GENRE(), "TCON"},           {metadata::COMMENT(), "COMM"},
        {metadata::ISRC(), "TSRC"},           {metadata::LICENSE(), "TOWN"},         {metadata::COPYRIGHT(), "TCOP"},
        {metadata::VERSION(), "TPE4"},        {metadata::CUSTOMTEXT(), "TXXX"},      {metadata::PICTURE(), "APIC"},
        {metadata::RATING(), "POPM"},         {metadata::ENCODERSETTINGS(), "TSSE"}, {metadata::LYRICS(), "USLT"},
        {metadata::BEATSPERMINUTE(), "TBPM"}, {metadata::CONDUCTOR(), "TPE3"},       {metadata::PERFORMER(), "TPE2"},
        {metadata::BAND(), "TPE2"},           {metadata::ALBUMARTIST(), "TPE2"},     {metadata::DISKNUMBER(), "TPOS"},
        {metadata::TRACKNUMBER(), "TRCK"},    {metadata::PUBLISHER(), "TPUB"},       {metadata::COMPOSER(), "TCOM"},
    };
    for (const auto& [key, id] : table) EXPECT_EQ(key, id);
}

TEST(Metadata, StaticRenderersTakeNullAsNoValue)
{
    EXPECT_EQ(metadata::valueToString(nullptr), "");
    EXPECT_EQ(metadata::valueToXML("TIT2", nullptr), "");
    EXPECT_EQ(metadata::valueToRadioXML("name", nullptr), "");
    const auto v = makeMetaValue("TIT2", {"x"});
    EXPECT_EQ(metadata::valueToRadioXML("name", v.get()), "<name>x</name>");
}

TEST(TextHelpers, Latin1BecomesUtf8WithoutControlBytes)
{
    // 0xE9 becomes the pair C3 A9 and 0x01 is dropped, while the line feed stays. In the next
    // check tab, carriage return and 0x7F stay too, but the zero byte goes.
    EXPECT_EQ(latin1ToUtf8(bytes({0x41, 0x01, 0xE9, 0x0A}).hideAsString()), bytes({0x41, 0xC3, 0xA9, 0x0A}));
    EXPECT_EQ(latin1ToUtf8(bytes({0x09, 0x0D, 0x7F, 0xFF, 0x00}).hideAsString()),
              bytes({0x09, 0x0D, 0x7F, 0xC3, 0xBF}));
}

TEST(TextHelpers, CleanTextKeepsEveryCharacterAndReadsOtherBytesAsLatin1)
{
    // The choice between UTF-8 and Latin-1 is made once for the whole string. In "mixed_is_latin1"
    // the final E9 is invalid UTF-8, so the valid pair C3 A9 before it is also read as two
    // characters and becomes C3 83 C2 A9.
    const struct {
        const char* name;
        // Some literals are split after a hex escape, because a following b or c would be taken as
        // another hex digit.
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii", "Plain title", "Plain title"},
        {"latin1_range", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"euro_sign", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"greek", "\xCE\xB1\xCE\xB2\xCE\xB3", "\xCE\xB1\xCE\xB2\xCE\xB3"},
        {"cyrillic", "\xD0\x96\xD1\x8F", "\xD0\x96\xD1\x8F"},
        {"cjk", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},
        {"outside_the_bmp", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"controls_and_u_ffff_go", "a\x02\x09" "b\xEF\xBF\xBF" "c\r\n", "a\x09" "bc\r\n"},
        // Not UTF-8 as a whole: every byte is an ISO-8859-1 character.
        {"latin1_bytes", "caf\xE9 \xB5", "caf\xC3\xA9 \xC2\xB5"},
        {"cut_sequence", "x\xEF\xBF", "x\xC3\xAF\xC2\xBF"},
        {"mixed_is_latin1", "\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
        {"overlong_form", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"latin1_controls_go", "\xE9\x01", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanMetadataText(c.in).hideAsString(), c.out) << c.name;
}

// The Corvane 1 sender escapes whatever is left: only the character set is settled.
TEST(TextHelpers, Utf8OrLatin1DropsNothing)
{
    // Unlike cleanMetadataText, this keeps the escape byte and U+FFFF.
    EXPECT_EQ(utf8OrLatin1("Hopp\x1b\xC3\xADpolla \xEF\xBF\xBF").hideAsString(), "Hopp\x1b\xC3\xADpolla \xEF\xBF\xBF");
    // ED followed by "p" is no UTF-8 sequence, so the string is read as Latin-1 and ED becomes C3
    // AD.
    EXPECT_EQ(utf8OrLatin1("Hopp\x1b\xEDpolla").hideAsString(), "Hopp\x1b\xC3\xADpolla");
    EXPECT_EQ(utf8OrLatin1("").hideAsString(), "");
}

// The form every record of outside text here goes through.
TEST(TextHelpers, LogSafeTextEscapesControlsAndCapsLength)
{
    // The backslash itself is doubled, so an escape in the log can be told from the same
    // characters in the text.
    EXPECT_EQ(OVN_logger::logSafeText("a\nb\x1b[31m\\"), "a\\x0ab\\x1b[31m\\\\");
    // The default cap is 256 bytes, and the dots come on top of it.
    EXPECT_EQ(OVN_logger::logSafeText(std::string(300, 'x')), std::string(256, 'x') + "...");
    EXPECT_EQ(OVN_logger::logSafeText("short", 10), "short");
    // The cap never splits a UTF-8 sequence.
    EXPECT_EQ(OVN_logger::logSafeText(bytes({0x61, 0xC3, 0xA9}), 2), "a...");
}

} // namespace
