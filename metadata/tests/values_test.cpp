/*
 * Checks how lists of strings become typed tag values and how those render. Each test goes through
 * makeMetaValue, which picks the type by frame id and parses the list; the parsed members are then
 * read through fields, or the value is turned into text and XML. Parse failures arrive as
 * std::runtime_error with an exact message, and the tests compare that wording. The base64 encoder
 * is tested on its own at the end.
 */
#include "metadata/framelayout.h"
#include "metadata/valuefactory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using list = metadata::valueList;

// Returns a copy, which matters to the callers: they pass a temporary unique_ptr that dies at the
// end of the statement, while a const reference bound to the returned copy keeps it alive.
// Returning a reference into the value would leave them dangling.
template <typename T> T fields(const std::unique_ptr<metadata::metaValue_base>& v)
{
    const auto* typed = dynamic_cast<const metadata::metaValue<T>*>(v.get());
    // A wrong type, or a null pointer, ends up here. std::logic_error keeps it apart from the
    // std::runtime_error of a parse failure, so a test that expects one cannot pass on the other.
    if (!typed) throw std::logic_error(std::string("not a value of type ") + typeid(T).name());
    return typed->value();
}

TEST(ValueFactory, FramesWithATypeOfTheirOwnGetItOthersAPlainList)
{
    EXPECT_NO_THROW(fields<std::vector<ID3V2::genreEntry>>(makeMetaValue("TCON", {"(17)"})));
    EXPECT_EQ(fields<ID3V2::part_t>(makeMetaValue("TRCK", {"3/12"})).total, "12");
    EXPECT_EQ(fields<ID3V2::part_t>(makeMetaValue("TPOS", {"1/2"})).part, "1");
    EXPECT_NO_THROW(fields<ID3V2::timestamp_t>(makeMetaValue("TDOR", {"2004"})));
    EXPECT_NO_THROW(fields<ID3V2::userUrl_t>(makeMetaValue("WXXX", {"d", "u"})));
    EXPECT_NO_THROW(fields<ID3V2::mcdi_t>(makeMetaValue("MCDI", {"AA=="})));
    // Known text and link frames and an unknown id alike keep the whole list, not just its first
    // string.
    for (const char* id : {"TIT2", "TYER", "WOAR", "ZZZZ"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(fields<list>(makeMetaValue(id, {"a", "b"})), (list{"a", "b"}));
    }
    // A list without strings writes no element at all, whereas a list holding one empty string
    // writes an empty element.
    const auto empty = makeMetaValue("XYZ1", {});
    EXPECT_EQ(empty->toString(), "");
    EXPECT_EQ(empty->toXML("XYZ1"), "");
}

TEST(ValueFactory, ParseErrorsOfATypeReachTheCaller)
{
    try {
        makeMetaValue("TDRC", {"04-05"});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Year has the wrong digit count");
    }
    // The parenthesis is never closed, so the genre parser throws out of the factory and no value
    // is made.
    EXPECT_THROW(makeMetaValue("TCON", {"(17"}), std::runtime_error);
}

TEST(ValueTypes, PositionalListsFillWhatTheyHaveAndIgnoreTheRest)
{
    // COMM takes its strings all or none: with two of the three, even the language that was given
    // stays empty. TXXX below differs, as a single string already fills its description.
    const auto& c2 = fields<ID3V2::comment_t>(makeMetaValue("COMM", {"eng", "d"}));
    EXPECT_TRUE(c2.language.empty() && c2.description.empty() && c2.text.empty());
    const auto& c4 = fields<ID3V2::comment_t>(makeMetaValue("COMM", {"eng", "d", "t", "x"}));
    EXPECT_EQ(c4.language + "|" + c4.description + "|" + c4.text, "eng|d|t");
    const auto& u = fields<ID3V2::unsyncLyrics_t>(makeMetaValue("USLT", {"eng", "d", "la la"}));
    EXPECT_EQ(u.lyrics, "la la");
    const auto& t = fields<ID3V2::userText_t>(makeMetaValue("TXXX", {"only"}));
    EXPECT_EQ(t.description, "only");
    EXPECT_EQ(t.value, "");
    const auto& p = fields<ID3V2::picture_t>(makeMetaValue("APIC", {"image/png", "3", "front", "AAAA"}));
    EXPECT_EQ(p.mimeType + p.pictureType + p.description + p.data, "image/png3frontAAAA");
    const auto& g = fields<ID3V2::geob_t>(makeMetaValue("GEOB", {"m", "f", "d", "x"}));
    EXPECT_EQ(g.filename, "f");
    const auto& pm = fields<ID3V2::popularimeter_t>(makeMetaValue("POPM", {"a@b", "200"}));
    EXPECT_EQ(pm.rating, "200");
    // A missing trailing string leaves its member empty; no default such as 0 is put in.
    EXPECT_EQ(pm.counter, "");
    EXPECT_EQ(fields<ID3V2::ufid_t>(makeMetaValue("UFID", {"o", "id"})).identifier, "id");
    EXPECT_EQ(fields<ID3V2::priv_t>(makeMetaValue("PRIV", {"o", "da"})).data, "da");
}

// Empty pieces vanish before the positions are given out, so /12 yields the single piece 12, which
// becomes the part and not the total. In 1/2/3 the third piece is ignored.
TEST(ValueTypes, PartSplitsAtSlashesDroppingEmptyPieces)
{
    const struct {
        const char* text;
        const char* part;
        const char* total;
    } cases[] = {
        {"3/12", "3", "12"}, {"12", "12", ""}, {"/12", "12", ""}, {"3//12", "3", "12"},
        {"1/2/3", "1", "2"}, {"", "", ""},     {"/", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto& v = fields<ID3V2::part_t>(makeMetaValue("TRCK", {c.text}));
        EXPECT_EQ(v.part, c.part);
        EXPECT_EQ(v.total, c.total);
    }
    EXPECT_EQ(fields<ID3V2::part_t>(makeMetaValue("TRCK", {})).part, "");
}

TEST(ValueTypes, TimeStampsParseByTheirDigitGroupsOrFailWithTheStateText)
{
    // The message depends on where parsing stops: 04-05 fails at the dash and 204 at the end of
    // the text, so two wrong digit counts give two wordings. A separator at the very end is
    // accepted and dropped, as in 2004- or 2004-05-06T, but two in a row mean a group without
    // digits. Only a capital T may follow the day, and nothing may follow the second. Digits are
    // kept as written, so 2004-5-6 is not padded.
    const struct {
        const char* text;
        const char* asText; // toString, or the error
        bool fails;
    } cases[] = {
        {"2004", "2004", false},
        {"2004-05-06T12:30", "2004-05-06T12:30", false},
        {"2004-05-06T12:30:45", "2004-05-06T12:30:45", false},
        {"2004-5-6", "2004-5-6", false},
        {"2004-", "2004", false},
        {"", "", false},
        {"04-05", "Year has the wrong digit count", true},
        {"204", "Wrong digit count for year", true},
        {"20045", "Year has too many digits", true},
        {"2004-05-06 12:30", "Unexpected character while processing day", true},
        {"2004-05-06t12", "Unexpected character while processing day", true},
        {"2004--06", "No digits for month", true},
        {"2004-05-06T12:30:45Z", "Unexpected character while processing second", true},
        {"2004-05-06T12:30:45:", "Unexpected character while processing second", true},
        {"2004-123", "Month has too many digits", true},
        {"2004-05-06T", "2004-05-06", false},
        {"2004-05-06TT", "Unexpected character while processing hour", true},
        {"2004-05-06T1::", "No digits for minute", true},
        {"x", "Unexpected character while processing year", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.fails) {
            try {
                makeMetaValue("TDRC", {c.text});
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.asText);
            }
        } else {
            EXPECT_EQ(makeMetaValue("TDRC", {c.text})->toString(), c.asText);
        }
    }
    // Only the first string counts; an empty field ends the text form.
    EXPECT_EQ(makeMetaValue("TDRC", {"2011", "junk"})->toString(), "2011");
    // Parsing may stop after any group, and the groups not reached stay empty.
    const auto& t = fields<ID3V2::timestamp_t>(makeMetaValue("TDRC", {"2004-05-06T12:30"}));
    EXPECT_EQ(t.minute, "30");
    EXPECT_EQ(t.second, "");
}

TEST(ValueTypes, GenreListsParseReferencesAndTextCarryingStateAcrossStrings)
{
    using entries = std::vector<std::pair<std::string, std::string>>;
    // Turns the entries into pairs of plain strings, which googletest can compare and print as a
    // whole. It goes through fields, so each case also proves that TCON got its own type.
    const auto parse = [](const list& l) {
        entries r;
        for (const auto& e : fields<std::vector<ID3V2::genreEntry>>(makeMetaValue("TCON", l)))
            r.emplace_back(uniString::utf8(e.code).hideAsString(), uniString::utf8(e.text).hideAsString());
        return r;
    };
    EXPECT_EQ(parse({"(17)"}), (entries{{"17", ""}}));
    EXPECT_EQ(parse({"Rock"}), (entries{{"", "Rock"}}));
    EXPECT_EQ(parse({"(17)Rock"}), (entries{{"17", "Rock"}}));
    EXPECT_EQ(parse({"(4)(RX)"}), (entries{{"4", ""}, {"RX", ""}}));
    // A doubled opening parenthesis stands for a literal one, so what follows is text and not a
    // reference.
    EXPECT_EQ(parse({"((Intro)"}), (entries{{"", "(Intro)"}}));
    EXPECT_EQ(parse({"  Jazz"}), (entries{{"", "Jazz"}}));
    // Blanks are dropped at the start of a text but kept at its end: the space before the
    // parenthesis stays in "Rock ".
    EXPECT_EQ(parse({"Rock (live)"}), (entries{{"", "Rock "}, {"live", ""}}));
    EXPECT_EQ(parse({"Rock(17)"}), (entries{{"", "Rock"}, {"17", ""}}));
    EXPECT_EQ(parse({"()"}), entries{});
    EXPECT_EQ(parse({""}), entries{});
    // The code outlives its string: 21 is stored once by itself at the end of the first string and
    // again with Rock from the second. In one string, (17)Rock makes a single entry.
    EXPECT_EQ(parse({"(21)", "Rock"}), (entries{{"21", ""}, {"21", "Rock"}}));
    // All three end inside an open parenthesis. The message repeats the offending string, so the
    // expected text is built from it.
    for (const char* bad : {"(17", "(17)(", "Rock("}) {
        SCOPED_TRACE(bad);
        try {
            makeMetaValue("TCON", {bad});
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::string("fromStringList badly formed TCON data ") + bad);
        }
    }
}

TEST(ValueTypes, CloneParsesTheKeptListAgainAndAPrototypeCloneIsEmpty)
{
    const auto v = makeMetaValue("COMM", {"eng", "d", "text"});
    const auto c = v->clone();
    EXPECT_NE(c.get(), v.get());
    EXPECT_EQ(fields<ID3V2::comment_t>(c).description, "d");
    // The source list is still there unchanged, since cloning parses it anew instead of copying
    // the parsed members.
    EXPECT_EQ(dynamic_cast<const metadata::metaValue<ID3V2::comment_t>&>(*c).stringList(), (list{"eng", "d", "text"}));
    // A default-made value serves as a prototype: clone() gives an empty value of the same type,
    // and clone(list) parses the given strings into one. An empty part still writes its element,
    // unlike an empty POPM or time stamp.
    const metadata::metaValue<ID3V2::part_t> prototype;
    const auto fresh = prototype.clone();
    EXPECT_EQ(fresh->toString(), "");
    EXPECT_EQ(fresh->toXML("TRCK"), "<TRCK></TRCK>");
    EXPECT_EQ(prototype.clone({"7/9"})->toXML("TRCK"), "<TRCK total=\"9\">7</TRCK>");
}

// The text and XML forms, one line per value: frame id, list, toString, toXML.
TEST(ValueForms, EachTypeRendersItsTextAndXml)
{
    // Empty attributes are left out. Whether an empty value still writes an element depends on the
    // type: COMM does even with three empty strings, while USLT and TXXX write nothing despite a
    // description. WXXX keeps its element when there is a description without a link. POPM writes
    // all three children once one of them is set. The text of a genre list is its first entry's
    // code, so Rock alone gives an empty text.
    const struct {
        const char* id;
        list l;
        const char* text;
        const char* xml;
    } cases[] = {
        {"TIT2", {"a", "b"}, "a", "<TIT2>a</TIT2><TIT2>b</TIT2>"},
        {"TIT2", {"", "x"}, "", "<TIT2></TIT2><TIT2>x</TIT2>"},
        {"TCON", {"(17)Rock(RX)"}, "17", "<TCON v1=\"17\">Rock</TCON><TCON v1=\"RX\"></TCON>"},
        {"TCON", {"Rock"}, "", "<TCON>Rock</TCON>"},
        {"COMM", {"", "", ""}, "", "<COMM></COMM>"},
        {"COMM", {"eng", "", ""}, "", "<COMM language=\"eng\"></COMM>"},
        {"COMM", {"eng", "d", "t"}, "t", "<COMM language=\"eng\" id=\"d\">t</COMM>"},
        {"USLT", {"eng", "d", ""}, "", ""},
        {"USLT", {"eng", "", "la"}, "la", "<USLT language=\"eng\">la</USLT>"},
        {"TXXX", {"desc", ""}, "", ""},
        {"TXXX", {"desc", "v"}, "v", "<TXXX id=\"desc\">v</TXXX>"},
        {"WXXX", {"", ""}, "", ""},
        {"WXXX", {"d"}, "", "<WXXX id=\"d\"></WXXX>"},
        {"WXXX", {"d", "http://x"}, "http://x", "<WXXX id=\"d\">http://x</WXXX>"},
        {"POPM", {}, "", ""},
        {"POPM", {"", "", "12"}, "", "<POPM><email></email><rating></rating><counter>12</counter></POPM>"},
        {"APIC", {"image/png", "3", "d", "QUJD"}, "QUJD", "<APIC mime=\"image/png\" id=\"d\" type=\"3\">QUJD</APIC>"},
        {"GEOB", {"m", "f", "d", "QQ=="}, "QQ==", "<GEOB mime=\"m\" id=\"d\" filename=\"f\">QQ==</GEOB>"},
        {"UFID", {"owner", "SUQ="}, "SUQ=", "<UFID id=\"owner\">SUQ=</UFID>"},
        {"PRIV", {"", "QQ=="}, "QQ==", "<PRIV>QQ==</PRIV>"},
        {"MCDI", {"QQ=="}, "QQ==", "<MCDI>QQ==</MCDI>"},
        {"TRCK", {"3"}, "3", "<TRCK>3</TRCK>"},
        {"TDRC", {"2004"}, "2004", "<TDRC><year>2004</year></TDRC>"},
        {"TDRC",
         {"2004-05-06T07"},
         "2004-05-06T07",
         "<TDRC><year>2004</year><month>05</month><day>06</day><hour>07</hour></TDRC>"},
        {"TDRC", {""}, "", ""},
        // Text and attributes are escaped; the key never is.
        {"TIT2", {"a<b&\"c'>"}, "a<b&\"c'>", "<TIT2>a&lt;b&amp;&quot;c&apos;&gt;</TIT2>"},
        {"COMM", {"e&g", "<d>", "x"}, "x", "<COMM language=\"e&amp;g\" id=\"&lt;d&gt;\">x</COMM>"},
    };
    for (const auto& c : cases) {
        // The POPM case has an empty list, so the first string may be used only after the check.
        SCOPED_TRACE(std::string(c.id) + " " + (c.l.empty() ? std::string() : c.l[0].hideAsString()));
        const auto v = makeMetaValue(c.id, c.l);
        EXPECT_EQ(v->toString(), c.text);
        EXPECT_EQ(v->toXML(c.id), c.xml);
    }
    // The radio form writes an element even where toXML gives nothing, and names it by the
    // argument instead of the frame id.
    EXPECT_EQ(makeMetaValue("TXXX", {"desc", ""})->toRadioXML("name"), "<name></name>");
    EXPECT_EQ(makeMetaValue("TIT2", {"A&B"})->toRadioXML("name"), "<name>A&amp;B</name>");
    // The key goes into the tags as it is, so callers must pass one that can serve as an element
    // name.
    EXPECT_EQ(makeMetaValue("TIT2", {"x"})->toXML("a<b"), "<a<b>x</a<b>");
}

TEST(Base64, PadsToFourAndTakesEveryByteUnsigned)
{
    // The last row has the top bits set: 0x80 0xff splits into the six-bit groups 32, 15 and 60,
    // giving g, P, 8 and one pad. Bytes taken as signed would spill their sign into neighbouring
    // groups.
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {"\x80\xff", "gP8="},
    };
    for (const auto& c : cases) {
        // The prefix must survive: the encoder appends to the string it is given and does not
        // clear it.
        std::string out = "pre:";
        base64Encode(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, std::string("pre:") + c.out);
    }
    std::string three;
    // The zero byte is encoded like the others, as the A at the end, because the length argument
    // and not a terminator marks the end.
    const unsigned char b[] = {0x80, 0xff, 0x00};
    base64Encode(b, 3, three);
    EXPECT_EQ(three, "gP8A");
}

} // namespace
