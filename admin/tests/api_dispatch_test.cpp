// The XML API's dispatch over loopback: content types, the form reader, the
// operation table and the reply frame, every XML reply read back by the
// project's own reader.
#include "admin/apidispatch.h"
#include "admin/apiauth.h"
#include "admin/tests/support/apiclient.h"
#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

namespace {

// Sends hand-written requests to a loopback admin server and compares status, headers and body
// with the exact expected bytes. The tests follow a request through the dispatch: the content type
// is checked first (415), then the form is split and decoded (400), then op, seq and the field
// values are checked, and only then does the operation run inside the reply frame. Refusals from
// the op check onwards are still status 200, with the error in the XML. The last tests check the
// operation table and the escapers on which well-formed replies depend.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

class apiDispatchTest : public ::testing::Test {
protected:
    // The client sends no credentials, which works because the override below empties the admin
    // user and password. The override is declared before the server so that it is in force when
    // the server starts.
    apiDispatchTest() : client(srv.port) { client.anonymous(); }
    ~apiDispatchTest() override { restartPending = false; }

    configOverride open{{"adminuser", ""}, {"adminpassword", ""}};
    apiTestServer srv;
    apiClient client;
};

// The detail goes in as it stands, so a caller must pass it already escaped.
std::string badContentTypePage(const std::string& detail)
{
    return "<html><head><title>Bad Content Type</title></head><body>Bad Content Type<p>" + detail + "</body></html>";
}

TEST_F(apiDispatchTest, contentTypes)
{
    // Type, charset name and charset value are compared without regard to case, and blanks around
    // the type are ignored. A boundary parameter does no harm, but a charset other than plain
    // utf-8 does, and so does utf-8 in quotes.
    struct typeCase {
        const char* header; // "" sends none
        bool accepted;
    } cases[] = {
        {"", false},
        {"text/plain", false},
        {"multipart/form-data; boundary=x", false},
        {"application/x-www-form-urlencoded", true},
        {"Application/X-WWW-Form-Urlencoded; Charset=UTF-8", true},
        {"  application/x-www-form-urlencoded  ;  boundary=abc ", true},
        {"application/x-www-form-urlencoded; charset=\"utf-8\"", false},
        {"application/x-www-form-urlencoded; charset=latin1", false},
        {";;", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string headers = *c.header ? std::string("Content-Type: ") + c.header + "\r\n" : "";
        const apiHttpReply r = client.request("POST", "/api", "op=test&seq=1", headers);
        if (c.accepted) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(xmlAttribute(parseApiXml(r.body).get(), "seq"), "1");
        } else {
            EXPECT_EQ(r.status, 415);
            EXPECT_EQ(r.head.rfind("HTTP/1.1 415 Unsupported Media Type\r\n", 0), 0u);
            EXPECT_EQ(r.header("Content-Type"), "text/html");
            // The refused header value is shown back on the page, so it is expected in escaped
            // form.
            EXPECT_EQ(r.body, badContentTypePage(apiXmlEscape(uniString::utf8(c.header))));
            EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        }
    }
    // A GET without a body or a type: the empty detail.
    const apiHttpReply get = client.get("/api");
    EXPECT_EQ(get.status, 415);
    // The page without a detail is 89 bytes long, so this also pins its fixed text.
    EXPECT_EQ(get.header("Content-Length"), "89");
    // The detail is escaped onto the page, and counted escaped.
    const apiHttpReply escaped = client.request("POST", "/api", "op=test", "Content-Type: text/<b>\r\n");
    EXPECT_EQ(escaped.body, badContentTypePage("text/&lt;b&gt;"));
    // The 8 bytes of text/<b> become 14 when escaped, which makes 89 + 14 = 103. A length counted
    // before escaping would cut the page short.
    EXPECT_EQ(escaped.header("Content-Length"), std::to_string(escaped.body.size()));
}

TEST_F(apiDispatchTest, badlyFormedFormsGet400AndRunNothing)
{
    // The cases are a second equals sign, with and without text around it, an escape with digits
    // that are not hex, one cut short, and a broken escape in a name instead of a value.
    for (const std::string piece : {"a=b=c", "==", "seq=%zz", "seq=%4", "op%=test"}) {
        SCOPED_TRACE(piece);
        // A valid quit stands ahead of the bad piece, so a reader that acted on the form before
        // reading it to the end would be caught by the iskilled check below.
        const apiHttpReply r = client.postRaw("op=quit&seq=1&" + piece);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
        // Only the offending piece is quoted, undecoded: for "seq=%zz" the page says (seq=%zz).
        EXPECT_EQ(r.body, "<html><head><title>Bad Request</title></head><body>Bad Request<p>badly formed POST data (" +
                              piece + ")</body></html>");
    }
    EXPECT_FALSE(iskilled());
    const apiHttpReply lt = client.postRaw("x=<a>=b");
    EXPECT_NE(lt.body.find("(x=&lt;a&gt;=b)"), std::string::npos) << lt.body;
}

TEST_F(apiDispatchTest, missingOrUnknownOperationsAndSeq)
{
    // The op is looked at before the seq, so an empty form complains about the op alone. Operation
    // names are case-sensitive, and an empty seq counts as a missing one. A syntax error has no
    // seq to answer to and uses the badsyntax frame, which ends without a line break.
    struct replyCase {
        std::string body;
        std::string reply;
    } cases[] = {
        {"", declaration + "<response badsyntax=\"1\"><error>Missing or unknown op parameter ()</error></response>"},
        {"op=Test&seq=1",
         declaration + "<response badsyntax=\"1\"><error>Missing or unknown op parameter (Test)</error></response>"},
        {"op=%3Cx%3E&seq=1",
         declaration + "<response badsyntax=\"1\"><error>Missing or unknown op parameter (&lt;x&gt;)</error></response>"},
        {"op=test", declaration + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>"},
        {"op=test&seq=", declaration + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>"},
        {"op=test&seq=1",
         declaration + "<response seq=\"1\">\n<data>\n<param>\n<key>op</key><value>test</value></param>\n"
                       "<param>\n<key>seq</key><value>1</value></param>\n</data>\n</response>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const apiHttpReply r = client.postRaw(c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/xml");
        EXPECT_EQ(r.body, c.reply);
        EXPECT_NO_THROW(parseApiXml(r.body));
    }
}

// What test echoes of a form, as name=value pairs in map order.
std::string echoed(const apiClient& client, const std::string& body)
{
    const apiHttpReply r = client.postRaw(body);
    const auto root = parseApiXml(r.body);
    std::string out;
    for (const ovnxml::node* p : ovnxml::findNodes(root.get(), "data/param"))
        out += xmlText(p, "key") + "=" + xmlText(p, "value") + ";";
    return out;
}

TEST_F(apiDispatchTest, theFormReader)
{
    // Of repeated names the last value wins, a name without an equals sign gets an empty value,
    // and empty pieces between ampersands are skipped. Splitting comes before decoding, so %3D is
    // not a second equals sign: "a=%3D%3d" gives a the value "==", echoed as "a===". Names sort by
    // byte, which puts Z before a.
    struct formCase {
        std::string body;
        std::string fields;
    } cases[] = {
        {"op=test&seq=1&seq=2", "op=test;seq=2;"},
        {"op=test&seq=1&flag", "flag=;op=test;seq=1;"},
        {"op=test&&seq=1&", "op=test;seq=1;"},
        {"op=test&seq=1&a=x+y", "a=x y;op=test;seq=1;"},
        {"op=test&seq=1&a=%3D%3d", "a===;op=test;seq=1;"},
        {"op=test&seq=1&t=%C3%A9t%C3%A9", "op=test;seq=1;t=\xC3\xA9t\xC3\xA9;"},
        {"op=test&seq=1&Z=1&a=2", "Z=1;a=2;op=test;seq=1;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(echoed(client, c.body), c.fields);
    }
}

// A NUL would end the text wherever it meets a C string: "pw%00x" would be
// checked as "pw" and stored as more, or the other way round.
TEST_F(apiDispatchTest, aFieldHoldingANulIsRefusedNamingItAndNothingRuns)
{
    // The refusal still carries the request's seq, even when the seq comes after the bad field, so
    // the whole form is read before anything is refused. A NUL in a name is written back as %00 to
    // keep the message readable, and of two bad fields only the first is named.
    struct nulCase {
        std::string body;
        std::string error;
    } cases[] = {
        {"op=test&seq=1&a=b%00c", "The value of the field a holds a NUL character"},
        {"op=test&seq=1&a=%00", "The value of the field a holds a NUL character"},
        {"op=test&seq=1&a%00b=c", "The name of the field a%00b holds a NUL character"},
        {"op=test&seq=1&a=%00&b=%00", "The value of the field a holds a NUL character"},
        {"op=test&a=b%00&seq=1", "The value of the field a holds a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const apiHttpReply r = client.postRaw(c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, declaration + "<response seq=\"1\">\n<error>" + c.error + "</error>\n</response>\n");
    }
    // The seq and the op are fields too.
    EXPECT_EQ(client.postRaw("op=test&seq=1%00").body,
              declaration + "<response seq=\"1\xEF\xBF\xBD\">\n<error>The value of the field seq holds a NUL "
                            "character</error>\n</response>\n");
    // The op lookup comes before the NUL check. The full name including the NUL matches no row, so
    // this is an unknown operation and not a bad field.
    EXPECT_EQ(client.postRaw("op=test%00&seq=1").body,
              declaration +
                  "<response badsyntax=\"1\"><error>Missing or unknown op parameter (test\xEF\xBF\xBD)</error></response>");

    // A restart makes the refusal visible from outside, since the test server counts the restarts
    // it is asked for.
    const apiHttpReply restart = client.postRaw("op=restart&seq=2&x=%00");
    EXPECT_EQ(restart.body,
              declaration + "<response seq=\"2\">\n<error>The value of the field x holds a NUL character</error>\n"
                            "</response>\n");
    // The request behind it is answered after the main loop handled the refused one.
    EXPECT_EQ(client.post({{"op", "test"}, {"seq", "3"}}).status, 200);
    EXPECT_EQ(srv.restarts(), 0);
}

TEST_F(apiDispatchTest, outsideTextComesBackEscapedAndWellFormed)
{
    // Pasted in unescaped, this seq would close its attribute and add a restart element, which a
    // client would take for a pending restart.
    const std::string nasty = "\"><restart>1</restart><x a='";
    const auto root = client.api({{"op", "test"}, {"seq", nasty}, {"k<&>", "v\x01\x1b[31m\xff\xfe"}});
    EXPECT_EQ(xmlAttribute(root.get(), "seq"), nasty);
    EXPECT_EQ(xmlText(root.get(), "restart"), "(none)");
    const auto params = ovnxml::findNodes(root.get(), "data/param");
    // The three are the odd field, op and seq. The odd one is first because k sorts before o and
    // s.
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(xmlText(params.front(), "key"), "k<&>");
    // Bytes XML cannot carry become U+FFFD, one each.
    EXPECT_EQ(xmlText(params.front(), "value"), "v\xEF\xBF\xBD\xEF\xBF\xBD[31m\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(apiDispatchTest, theRestartMarkerWhileAChangeWaits)
{
    restartPending = true;
    const apiHttpReply r = client.post({{"op", "test"}, {"seq", "9"}});
    // The marker stands before the operation's own data.
    EXPECT_EQ(r.body.rfind(declaration + "<response seq=\"9\">\n<restart>1</restart>\n<data>\n", 0), 0u) << r.body;
    EXPECT_EQ(xmlText(parseApiXml(r.body).get(), "restart"), "1");
    restartPending = false;
    // The flag is read afresh for each reply, so the marker goes as soon as the flag is cleared.
    EXPECT_EQ(xmlText(client.api({{"op", "test"}, {"seq", "9"}}).get(), "restart"), "(none)");
}

TEST_F(apiDispatchTest, restartNeedsItsSeq)
{
    const apiHttpReply noSeq = client.post({{"op", "restart"}});
    EXPECT_EQ(noSeq.body, declaration + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>");
    // A request of the same batch behind it is still answered; no restart came of it.
    EXPECT_EQ(client.post({{"op", "test"}, {"seq", "2"}}).status, 200);
    EXPECT_EQ(srv.restarts(), 0);
    const apiHttpReply withSeq = client.post({{"op", "restart"}, {"seq", "3"}});
    EXPECT_EQ(withSeq.body, declaration + "<response seq=\"3\">\n</response>\n");
    // The restart may come only after the reply has reached the client, so the test waits for the
    // count instead of reading it once.
    EXPECT_TRUE(eventually([&] { return srv.restarts() == 1; }));
}

TEST_F(apiDispatchTest, apiDebugLogsTheCallAndTheReply)
{
    // Both this option and the capture must be in place before the requests, as the records are
    // made while these are handled.
    configOverride debug(config::optionChanges_t{{"apidebug", "1"}});
    logCapture log;
    client.post({{"op", "test"}, {"seq", "1"}});
    client.post({{"op", "test"}});
    const std::vector<std::string> records = log.records();
    // Matches the start of a record only, because the reply is logged whole and its rest is of no
    // interest here.
    auto has = [&](const std::string& start) {
        for (const std::string& r : records)
            if (r.rfind(start, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(has("D [API] API_test called"));
    EXPECT_TRUE(has("D [API] <?xml version="));
    EXPECT_TRUE(has("D [API] Missing seq parameter"));
}

// ---- the table ----

void API_ping(const apiServices&, const apiParams& params, std::string& body)
{
    body += "<data>\n" + simpleTag("pong", apiParam(params, "n")) + simpleTag("one", 1) + simpleTag("yes", true) +
            simpleTag("c", "<\x01\xC3") + "\n</data>\n";
}

TEST(apiOperationTableTest, aGroupAddsItsRowsAndNamesAreUnique)
{
    // No fixture is used here, because the server has to be built from this test's own table.
    configOverride open({{"adminuser", ""}, {"adminpassword", ""}});
    apiOperationTable table;
    addControlOperations(table);
    table.add({"ping", API_ping});
    // A name already taken throws instead of replacing the row, whether it was added singly or
    // came with a group, as nexttrack did.
    EXPECT_THROW(table.add({"ping", API_ping}), std::logic_error);
    EXPECT_THROW(table.add({"nexttrack", API_ping}), std::logic_error);
    EXPECT_EQ(table.find("Ping"), nullptr);
    // The control group does not include test, which is why the server built on this table refuses
    // that operation at the end.
    EXPECT_EQ(table.find("test"), nullptr);

    apiTestServer srv(optionsOnly(), table);
    apiClient client(srv.port);
    client.anonymous();
    const apiHttpReply r = client.post({{"op", "ping"}, {"seq", "4"}, {"n", "a&b"}});
    EXPECT_EQ(r.body, declaration +
                          "<response seq=\"4\">\n<data>\n<pong>a&amp;b</pong><one>1</one><yes>1</yes>"
                          "<c>&lt;\xEF\xBF\xBD&#195;</c>\n</data>\n</response>\n");
    EXPECT_NO_THROW(parseApiXml(r.body));
    EXPECT_NE(client.post({{"op", "test"}, {"seq", "1"}}).body.find("Missing or unknown op parameter (test)"),
              std::string::npos);
}

TEST(apiEscapeTest, escapersKeepTextAndRefuseWhatXmlCannotCarry)
{
    // Both escapers replace the markup characters and turn control characters into U+FFFD, but
    // keep tab, line feed and carriage return. They differ above ASCII. The text one keeps valid
    // UTF-8 and turns each invalid byte into U+FFFD, while the byte one writes each byte as a
    // number: C3 A9 becomes &#195;&#169;. Text that is already escaped is escaped again.
    struct escapeCase {
        std::string in;
        std::string text;  // apiXmlEscape
        std::string bytes; // apiXmlEscapeString
    } cases[] = {
        {"plain", "plain", "plain"},
        {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;",
         "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {"bell\x07", "bell\xEF\xBF\xBD", "bell\xEF\xBF\xBD"},
        {"\xC3\xA9", "\xC3\xA9", "&#195;&#169;"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC", "&#226;&#130;&#172;"},
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5", "&#240;&#159;&#142;&#181;"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "&#192;&#175;"},          // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "&#237;&#160;&#128;"}, // surrogate
        {"\xC3", "\xEF\xBF\xBD", "&#195;"},                                  // cut short
        {"&amp;", "&amp;amp;", "&amp;amp;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(apiXmlEscape(uniString::utf8(c.in)), c.text);
        EXPECT_EQ(apiXmlEscapeString(c.in.c_str()), c.bytes);
        // Whatever the input, either result must be usable as element content.
        EXPECT_NO_THROW(parseApiXml("<a>" + apiXmlEscape(uniString::utf8(c.in)) + "</a>"));
        EXPECT_NO_THROW(parseApiXml("<a>" + apiXmlEscapeString(c.in.c_str()) + "</a>"));
        // The tags pick the escaper by the type handed; the operations rely on it.
        EXPECT_EQ(simpleTag("t", c.in), "<t>" + c.text + "</t>");
        EXPECT_EQ(simpleTag("t", uniString::utf8(c.in)), "<t>" + c.text + "</t>");
        // A std::string is treated as text and a C string as bytes, so adding c_str() to an
        // argument changes the reply for anything beyond ASCII.
        EXPECT_EQ(simpleTag("t", c.in.c_str()), "<t>" + c.bytes + "</t>");
        EXPECT_EQ(apiErrorElement(c.in), "<error>" + c.text + "</error>\n");
        EXPECT_EQ(apiErrorElement(c.in.c_str()), "<error>" + c.bytes + "</error>\n");
    }
    EXPECT_EQ(apiBoolString(true), "1");
    EXPECT_EQ(apiBoolString(false), "0");
    // A parameter that was not sent reads as empty text, so a caller of apiParam cannot tell it
    // from one sent empty.
    EXPECT_EQ(apiParam(apiParams{{"a", "1"}}, "b"), uniString::utf8());
}

} // namespace
