/*
 * Exercises the XML tree from parsing through lookup, editing and writing back to text. Most tests
 * parse a small literal, often the shared calendar document, and query the resulting nodes by
 * path. Trees are owned through the root's unique_ptr, so the raw node pointers taken from them
 * are valid only while that root lives. The last tests cover error positions and very deep
 * nesting.
 */
#include "core/xmltree.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ovnxml;

namespace {

// The fallback text matches no expected message, so a document that is wrongly accepted fails the
// comparison. Exceptions of other types leave the helper and fail the test.
std::string parseError(const std::string& doc)
{
    try {
        parseXML(doc);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

std::string written(const node* n)
{
    std::ostringstream os;
    writeXML(os, n);
    return os.str();
}

// The order matters to the path tests: the root's children are event, note, event, event, and the
// last event has no type attribute.
const char* calendar = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- schedule -->
<eventlist>
  <event type="playlist" priority="3" weight="1.5">
    <playlist loopatend="1">morning</playlist>
  </event>
  <note/>
  <event type="dj"><dj>anna</dj></event>
  <event/>
</eventlist>
)";

} // namespace

TEST(xmltree, textIsJoinedAndTrimmedUnlessPreserved)
{
    // The text pieces " hi " and " you " are joined around the child and trimmed only at the outer
    // ends, which leaves two spaces in the middle.
    auto a = parseXML(std::string("<a x=\"1\"> hi <b>there</b> you </a>"));
    EXPECT_EQ(a->name(), "a");
    EXPECT_EQ(a->pcdata(), "hi  you");
    ASSERT_EQ(a->attributes().size(), 1u);
    EXPECT_EQ(a->attributes().front(), node::attribute("x", "1"));
    ASSERT_FALSE(a->childrenEmpty());
    const node* b = a->childrenBegin()->get();
    EXPECT_EQ(b->pcdata(), "there");
    EXPECT_EQ(b->parent(), a.get());
    EXPECT_EQ(a->parent(), nullptr);

    // The xml:space setting is inherited: b keeps its blanks because of the parent's preserve,
    // while c returns to trimming with its own default.
    auto p = parseXML(std::string("<a xml:space=\"preserve\"> hi <b> t </b> you <c xml:space=\"default\"> u </c></a>"));
    EXPECT_EQ(p->pcdata(), " hi  you ");
    EXPECT_EQ(findNode(p.get(), "b")->pcdata(), " t ");
    EXPECT_EQ(findNode(p.get(), "c")->pcdata(), "u");
}

TEST(xmltree, cdataReferencesAndComments)
{
    // One blank before the CDATA section, " q " inside it and one blank after give two spaces on
    // each side. The section switches the node to preserving, so nothing is trimmed.
    auto a = parseXML(std::string("<a> <![CDATA[ q ]]> </a>"));
    EXPECT_EQ(a->pcdata(), "  q  ");
    EXPECT_TRUE(a->preserveWhitespace());

    // &#65; is 'A'. The comment neither splits the text nor adds a child, and &amp; inside CDATA
    // stays as five literal characters.
    auto r = parseXML(std::string("<r>&lt;&amp;&#65;<!-- gone -->&quot;<![CDATA[<x>&amp;]]></r>"));
    EXPECT_EQ(r->pcdata(), "<&A\"<x>&amp;");
    EXPECT_TRUE(r->childrenEmpty());

    const std::string utf8 = "<t a=\"\xC3\xA9\">\xE2\x82\xAC</t>";
    auto t = parseXML(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
    EXPECT_EQ(t->pcdata(), "\xE2\x82\xAC");
    EXPECT_EQ(attributeOrDefault(t.get(), "a", ""), "\xC3\xA9");
}

TEST(xmltree, findNodeSteps)
{
    auto root = parseXML(std::string(calendar));
    node* first = findNode(root.get(), "/eventlist/event");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(attributeOrDefault(first, "type", ""), "playlist");
    node* pl = findNode(first, "playlist");

    // In an absolute path the first step must name the root itself, not one of its children.
    // Repeated and trailing slashes and blanks around a step are ignored, but an empty path finds
    // nothing, and neither does stepping above the root.
    struct {
        node* start;
        const char* path;
        const node* expected;
    } cases[] = {
        {pl, "/eventlist", root.get()},
        {pl, "/", root.get()},
        {pl, "//eventlist//event/", first},
        {root.get(), "/other/event", nullptr},
        {root.get(), "./event/../event", first},
        {root.get(), " event ", first},
        {first, "..", root.get()},
        {root.get(), "..", nullptr},
        {root.get(), "event/missing", nullptr},
        {root.get(), "", nullptr},
        {nullptr, "/eventlist", nullptr},
        {pl, "/eventlist/event/playlist", pl},
    };
    for (const auto& c : cases) EXPECT_EQ(findNode(c.start, c.path), c.expected) << c.path;

    const node* constRoot = root.get();
    EXPECT_EQ(findNode(constRoot, "note"), findNode(root.get(), "note"));
}

TEST(xmltree, findNodesListsMatchingChildrenInOrder)
{
    auto root = parseXML(std::string(calendar));
    // The start node lies below the event, so an absolute path has to climb to the root before it
    // descends.
    const auto events = findNodes(findNode(root.get(), "event/playlist"), "/eventlist/event");
    ASSERT_EQ(events.size(), 3u);
    std::vector<std::string> types;
    for (const node* e : events) types.push_back(attributeOrDefault(e, "type", "-"));
    EXPECT_EQ(types, (std::vector<std::string>{"playlist", "dj", "-"}));

    // The root is no node's child, so a path naming only the root lists nothing, although findNode
    // returns the root for the same path.
    EXPECT_TRUE(findNodes(root.get(), "/eventlist").empty());
    EXPECT_TRUE(findNodes(root.get(), "/").empty());
    EXPECT_TRUE(findNodes(root.get(), "/wrong/event").empty());
    EXPECT_TRUE(findNodes(root.get(), "nothing/event").empty());
    EXPECT_EQ(findNodes(root.get(), "event").size(), 3u);
}

TEST(xmltree, attributesAndTexts)
{
    auto root = parseXML(std::string(calendar));
    const node* e = findNode(root.get(), "event");
    int priority = 0;
    double weight = 0;
    std::string type;
    // The type of the output variable selects the conversion: "3" is read as an int, "1.5" as a
    // double, and the string is taken as it stands.
    attributeTHROW(e, "priority", priority);
    attributeTHROW(e, "weight", weight);
    attributeTHROW(e, "type", type);
    EXPECT_EQ(priority, 3);
    EXPECT_DOUBLE_EQ(weight, 1.5);
    EXPECT_EQ(type, "playlist");
    EXPECT_EQ(attributeOrDefault(e, "missing", "def"), "def");
    EXPECT_EQ(findAttribute(e, "missing"), e->attributes().end());

    // FAIL is needed inside the try block, since a call that returned normally would otherwise let
    // the test pass.
    try {
        attributeTHROW(findNode(root.get(), "note"), "type");
        FAIL() << "no exception";
    } catch (const std::runtime_error& ex) {
        EXPECT_STREQ(ex.what(), "attribute type in node note not found.");
    }

    const uniString::utf8 def("none");
    EXPECT_EQ(subNodeText(root.get(), "/eventlist/event/playlist", def), uniString::utf8("morning"));
    EXPECT_EQ(subNodeText(root.get(), "/eventlist/event/missing", def), def);
    // A wrong root name gives the default, just as a missing last step does.
    EXPECT_EQ(subNodeText(root.get(), "/metadata/event", def), def);
    EXPECT_EQ(subNodeText<uniString::utf8>(nullptr, "/eventlist", def), def);
}

TEST(xmltree, writerLayout)
{
    auto a = std::make_unique<node>("a", "t");
    a->addAttribute({"x", "1"});
    a->addChild(std::make_unique<node>("b", "u"));
    a->addChild(std::make_unique<node>("c", ""));
    // The node's own text comes before its children, each child stands on its own line with one
    // more tab, and an empty node is still written as a start and end tag.
    EXPECT_EQ(written(a.get()), "\n<a x=\"1\">t\n\t<b>u</b>\n\t<c></c>\n</a>\n");

    node esc("e", "1 < 2 & \"q\"");
    // Tab and line feed must be written as references in attribute values, because an XML parser
    // turns raw ones into spaces.
    esc.addAttribute({"v", "a\"b<\tc\nd"});
    EXPECT_EQ(written(&esc), "\n<e v=\"a&quot;b&lt;&#9;c&#10;d\">1 &lt; 2 &amp; &quot;q&quot;</e>\n");
}

TEST(xmltree, writeThenParseGivesTheSameTree)
{
    const std::string doc = std::string(calendar) + "<!-- tail -->";
    auto once = parseXML(std::string("<m k=\"&lt;&amp;&quot;\">a &amp; b<s>x&lt;y</s><s/></m>"));
    // The writer puts line breaks and tabs around children, so the result is checked by writing it
    // again; trimming removes that layout and leaves "a & b".
    auto again = parseXML(written(once.get()));
    EXPECT_EQ(written(again.get()), written(once.get()));
    EXPECT_EQ(again->pcdata(), "a & b");
    EXPECT_EQ(attributeOrDefault(again.get(), "k", ""), "<&\"");

    auto cal = parseXML(doc);
    EXPECT_EQ(written(parseXML(written(cal.get())).get()), written(cal.get()));
}

TEST(xmltree, childOperations)
{
    auto root = parseXML(std::string("<r><a/><b/><c/></r>"));
    auto names = [&] {
        std::string s;
        for (auto it = root->childrenBegin(); it != root->childrenEnd(); ++it) s += (*it)->name();
        return s;
    };
    // This node lives on the stack and has no parent here, so deleteChild must refuse it without
    // freeing it.
    node stranger("s", "");
    EXPECT_FALSE(root->deleteChild(&stranger));
    EXPECT_EQ(names(), "abc");

    EXPECT_TRUE(root->deleteChild(findNode(root.get(), "b")));
    EXPECT_EQ(names(), "ac");

    // Detaching hands ownership to the caller and clears the parent; inserting gives ownership
    // back and sets the parent again. The iterators are fetched anew after each change.
    std::unique_ptr<node> a = root->detachChild(root->childrenBegin());
    EXPECT_EQ(a->parent(), nullptr);
    EXPECT_EQ(names(), "c");
    node* back = root->insertChild(root->childrenBegin(), std::move(a));
    EXPECT_EQ(back->parent(), root.get());
    EXPECT_EQ(names(), "ac");
    root->deleteChild(root->childrenBegin());
    EXPECT_EQ(names(), "c");
    EXPECT_THROW(root->addChild(nullptr), std::invalid_argument);
}

TEST(xmltree, malformedInputNamesLineAndColumn)
{
    // Columns count from 1. In the duplicate case the second x is the tenth character of the line;
    // in the mismatched case column 3 is the tag name after "</".
    struct {
        const char* doc;
        const char* message;
    } cases[] = {
        {"", "XML parser error: no element found at line 1, column 1"},
        {"<a>\n<b>\n</a>", "XML parser error: mismatched tag at line 3, column 3"},
        {"<a x=\"1\" x=\"2\"/>", "XML parser error: duplicate attribute at line 1, column 10"},
        {"<a>&nope;</a>", "XML parser error: undefined entity at line 1, column 4"},
        {"<a/><b/>", "XML parser error: junk after document element at line 1, column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.doc), c.message) << c.doc;
}

TEST(xmltree, deepNestingIsRefusedAndDeepTreesAreSafe)
{
    std::string ok, deep;
    for (size_t i = 0; i < maxDepth; ++i) ok += "<d>";
    for (size_t i = 0; i < maxDepth; ++i) ok += "</d>";
    EXPECT_NE(parseXML(ok), nullptr);

    // The <= makes one level more than maxDepth, the smallest document that must be refused.
    for (size_t i = 0; i <= maxDepth; ++i) deep += "<d>";
    const std::string msg = parseError(deep);
    // Searching backwards from position 0 makes this a prefix test, which leaves the column number
    // open.
    EXPECT_EQ(msg.rfind("XML parser error: elements nested deeper than 2048 levels at line 1, column ", 0), 0u) << msg;

    // Built by hand, deeper than the parser allows: the writer still works, and
    // freeing a chain far longer than the stack could recurse through is safe.
    auto root = std::make_unique<node>("d", "");
    node* tip = root.get();
    // addChild returns the added node, so each round goes one level deeper; with the root this
    // makes 5001 nodes.
    for (int i = 0; i < 5000; ++i) tip = tip->addChild(std::make_unique<node>("d", ""));
    const std::string out = written(root.get());
    size_t opens = 0;
    for (size_t at = out.find("<d>"); at != std::string::npos; at = out.find("<d>", at + 1)) ++opens;
    EXPECT_EQ(opens, 5001u);
    EXPECT_EQ(out.substr(out.size() - 6), "\n</d>\n");

    for (int i = 0; i < 300000; ++i) tip = tip->addChild(std::make_unique<node>("d", ""));
    root.reset();
}
