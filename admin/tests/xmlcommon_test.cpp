#include "admin/xmlcommon.h"

#include "admin/tests/xmltest.h"
#include "admin/xmlhandlers.h"
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(xmlSafeText, KeepsWellFormedTextAndReplacesWhatXmlForbids)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain <&> \"'", "plain <&> \"'"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {std::string("a\0b", 3), "a" + fffd + "b"},
        {"\x01\x1F\x7F", fffd + fffd + "\x7F"},
        {"latin \xE9t\xE9", "latin " + fffd + "t" + fffd},
        {"cut \xE2\x82", "cut " + fffd + fffd},
        {"overlong \xC0\xAF \xE0\x80\xAF", "overlong " + fffd + fffd + " " + fffd + fffd + fffd},
        {"surrogate \xED\xA0\x80", "surrogate " + fffd + fffd + fffd},
        {"nonchar \xEF\xBF\xBE\xEF\xBF\xBF", "nonchar " + fffd + fffd},
        {"beyond \xF4\x90\x80\x80", "beyond " + fffd + fffd + fffd + fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(xmlSafeText(c.in), c.out) << c.in;
}

TEST(simpleTag, EveryByteStringReadsBackAsItsSafeText)
{
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string doc = "<r>" + simpleTag("t", all) + "<a v=\"" + xmlEscaped(all) + "\" /></r>";
    std::unique_ptr<ovnxml::node> back;
    ASSERT_NO_THROW(back = ovnxml::parseXML(doc)) << doc;
    // A reader turns a carriage return in text into a line feed; DEL is a
    // control character the replies do not carry either.
    std::string text;
    for (const char c : xmlSafeText(all))
        text += c == '\r' ? std::string("\n") : c == '\x7f' ? fffd : std::string(1, c);
    EXPECT_EQ(ovnxml::subNodeText<std::string>(back.get(), "t", ""), text);
    EXPECT_EQ(simpleTag("name", std::string("R&B <\"x\">")), "<name>R&amp;B &lt;&quot;x&quot;&gt;</name>");
}

TEST(xmlElementName, AcceptsOnlyPlainNames)
{
    for (const char* good : {"mp3", "aac", "aacp", "he-aac", "a.b", "_x", "Ogg2"})
        EXPECT_TRUE(xmlElementName(good)) << good;
    for (const char* bad : {"", "3gp", "-a", ".a", "a b", "a>b", "a/b", "a&b", "xml", "XMLish", "caf\xC3\xA9"})
        EXPECT_FALSE(xmlElementName(bad)) << bad;
}

TEST(apiOperationBody, PutsTheRestartElementFirstAndAnUncaughtFailureAsTheError)
{
    const apiOperationEntry* listDJs = nullptr;
    for (const apiOperationEntry& e : xmlOperations())
        if (std::string(e.op) == "listdjs") listDJs = &e;
    ASSERT_NE(listDJs, nullptr);
    restartPending = true;
    const std::string pending = apiOperationBody(*listDJs, {}, {});
    restartPending = false;
    EXPECT_EQ(pending, "<restart>1</restart>\n<error>No DJ manager</error>\n");
    EXPECT_EQ(apiOperationBody(*listDJs, {}, {}), "<error>No DJ manager</error>\n");
}

TEST(xmlOperations, NamesEveryOperationOfTheFourGroupsOnce)
{
    std::map<std::string, apiOperation> byName;
    for (const auto& [name, op, placesRestart] : xmlOperations()) {
        EXPECT_TRUE(byName.emplace(name, op).second) << name;
        EXPECT_NE(op, nullptr) << name;
    }
    for (const char* op : {"getendpoints", "setendpoint", "deleteendpoint", "listplaylists", "playlistdata",
                           "addplaylist", "deleteplaylist", "listevents", "deleteevent", "addevent", "abortevent",
                           "listdjs", "deletedj", "adddj", "modifydj", "kickdj", "unkickdj"})
        EXPECT_EQ(byName.count(op), 1u) << op;
}

TEST(xmlNumber, ReadsLikeAtoi)
{
    const struct {
        std::string text;
        int value;
    } cases[] = {{"12abc", 12}, {"  -7", -7}, {"+3", 3}, {"abc", 0}, {"", 0}, {"99999999999", 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(xmlNumber(uniString::utf8(c.text)), c.value) << c.text;
    EXPECT_TRUE(xmlFlag("1"));
    for (const char* off : {"", "0", "true", "yes", "01", "1 "}) EXPECT_FALSE(xmlFlag(off)) << off;
}

} // namespace
