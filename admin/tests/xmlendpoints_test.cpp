/*
 * Sends the list, set and delete endpoint operations to a configuration held in memory, then
 * checks both the XML they answer and what the configuration holds afterwards. A request starts as
 * a form, often wholeForm with a few fields changed, goes through runXml with the fixture's
 * services, and comes back as a reply that is searched by path or compared byte for byte. The
 * tests share restartPending, which lives outside the fixture: an accepted change sets it and a
 * refused one leaves it alone, so it is cleared before the request under test. One test goes on to
 * pass an accepted endpoint through a configuration file to an encoder.
 */
#include "admin/xmlendpoints.h"

#include "admin/tests/xmltest.h"
#include "audio/encoders/encoder.h"
#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Builds a stored endpoint whose parts can be told apart in a reply. Both secrets contain the word
// "secret", so one text search finds either of them leaking, and the ampersand in the user ID
// shows whether text is escaped. The plrn fields are filled for every protocol, which lets the
// tests see that the listing leaves them out where the protocol does not use them.
config::endpointInfo_t endpoint(const std::string& name, const std::string& encoder, int protocol)
{
    config::endpointInfo_t e;
    e.endpointName = uniString::utf8(name);
    // The order is encoder, bitrate, samplerate, channels, quality, mode; the list test reads
    // 128000, 44100, 2, 7 and 1 back under those names.
    e.encoderInfo = {uniString::utf8(encoder), 128000, 44100, 2, 7, 1};
    // The cast lets a test store a number that the set operation would not take, such as the 0 of
    // the "odd" endpoint.
    e.networkInfo.protocol = static_cast<config::broadcastProtocol_t>(protocol);
    e.networkInfo.server = "stream.example";
    e.networkInfo.port = 8000;
    e.networkInfo.password = "source-secret";
    e.networkInfo.plrnStreamID = 4;
    e.networkInfo.plrnUserID = "user&co";
    e.networkInfo.plrnAuth = "stream-secret";
    e.networkInfo.plrnRadioMetadata = true;
    return e;
}

// A whole endpoint that runs, with the fields given in place of its own; a
// field given as nullptr is left out.
using formFields = std::vector<std::pair<const char*, const char*>>;

// The defaults describe an MP3 endpoint with protocol 1 and the same server and port as
// endpoint(). They hold a password but no auth field, so a test that needs auth must add it. The
// fields are applied in order, so for a repeated key the last one wins.
apiParams wholeForm(const formFields& fields = {})
{
    apiParams form = xmlForm({{"name", "main"}, {"encoder", "mp3"}, {"bitrate", "128000"}, {"samplerate", "44100"},
                              {"channels", "2"}, {"quality", "7"}, {"mode", "1"}, {"protocol", "1"},
                              {"ip", "stream.example"}, {"port", "8000"}, {"password", "pw"}});
    for (const auto& [key, value] : fields) {
        // A null pointer and an empty string mean different things here: nullptr removes the key
        // from the request, while "" sends the key with an empty value. The tests on kept secrets
        // depend on that difference.
        if (value)
            form[uniString::utf8(key)] = uniString::utf8(value);
        else
            form.erase(uniString::utf8(key));
    }
    return form;
}

// Gives each test its own configuration, but restartPending outlives the fixture. It is cleared on
// both sides of a test, so that neither an earlier test nor a later one in the same program sees a
// flag left over from another.
class xmlEndpoints : public ::testing::Test {
protected:
    void SetUp() override { restartPending = false; }
    void TearDown() override { restartPending = false; }

    // Stores the endpoints directly, without going through the API. An endpoint whose name is
    // already stored is overwritten, so a loop can call this in every round to put "main" back to
    // its starting state. The flag is cleared last, so whatever a test then sees in it comes from
    // the request it runs.
    void configure(std::initializer_list<config::endpointInfo_t> endpoints)
    {
        for (const auto& e : endpoints) cfg.setEndpoint(e);
        restartPending = false;
    }
    // Reads the names back from the configuration and not from a reply, so a test can tell whether
    // a request changed the number or the order of the endpoints.
    std::vector<std::string> names()
    {
        std::vector<config::endpointInfo_t> list;
        cfg.getEndpointList(list);
        std::vector<std::string> r;
        for (const auto& e : list) r.push_back(e.endpointName.hideAsString());
        return r;
    }
    // Returns a copy taken at the time of the call, so call it again after another request. The
    // index counts from 0, and at() throws for one that is out of range, which fails the test
    // instead of reading past the list.
    config::endpointInfo_t stored(size_t index)
    {
        std::vector<config::endpointInfo_t> list;
        cfg.getEndpointList(list);
        return list.at(index);
    }

    // Declared first, so it is built before the configuration and destroyed after it; the log is
    // captured for the configuration's whole life.
    logCapture log;
    config cfg;
    // The configuration is the one service set. The other three pointers are null, so the endpoint
    // operations have to manage without them.
    apiServices services{&cfg, nullptr, nullptr, nullptr};
};

// The three endpoints cover the three shapes of the network element: protocol 1 gives an empty
// corvane element, protocol 3 a filled plrn element, and protocol 0 neither. They also cover a
// missing name, which is listed by its position counted from 1, so the second endpoint becomes
// "endpoint2".
TEST_F(xmlEndpoints, ListShowsEachProtocolAndEncoderFormWithoutSecrets)
{
    configure({endpoint("main", "mp3", 1), endpoint("", "aac", 3), endpoint("odd", "aacp", 0)});
    const xmlReply r = runXml(xmlGetEndpoints, services, {});

    const auto list = r.nodes("/response/data/endpointlist/endpoint");
    // This has to be an ASSERT, because front(), at(1) and back() below rely on three nodes being
    // there.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(r.all("/response/data/endpointlist/endpoint/name"),
              (std::vector<std::string>{"main", "endpoint2", "odd"}));

    const ovnxml::node* mp3 = list.front();
    EXPECT_EQ(ovnxml::attributeOrDefault(ovnxml::findNode(mp3, "encoder"), "type", ""), "mp3");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(mp3, "encoder/bitrate", ""), "128000");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(mp3, "encoder/samplerate", ""), "44100");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(mp3, "encoder/channels", ""), "2");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(mp3, "encoder/mp3/quality", ""), "7");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(mp3, "encoder/mp3/mode", ""), "1");
    EXPECT_EQ(ovnxml::attributeOrDefault(ovnxml::findNode(mp3, "network"), "protocol", ""), "1");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(mp3, "network/ip", ""), "stream.example");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(mp3, "network/port", ""), "8000");
    ASSERT_NE(ovnxml::findNode(mp3, "network/corvane"), nullptr);
    EXPECT_TRUE(ovnxml::findNode(mp3, "network/corvane")->childrenEmpty());
    EXPECT_EQ(ovnxml::findNode(mp3, "network/plrn"), nullptr);

    const ovnxml::node* aac = list.at(1);
    // The element named after the encoder is present for AAC too, but empty: quality and mode are
    // MP3 settings, although the stored endpoint holds 7 and 1 for them.
    ASSERT_NE(ovnxml::findNode(aac, "encoder/aac"), nullptr);
    EXPECT_TRUE(ovnxml::findNode(aac, "encoder/aac")->childrenEmpty());
    EXPECT_EQ(ovnxml::subNodeText<std::string>(aac, "network/plrn/streamid", ""), "4");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(aac, "network/plrn/userid", ""), "user&co");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(aac, "network/plrn/radiometadata", ""), "1");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(aac, "network/plrn/newmetadata", ""), "0");
    // The auth element itself must be missing, not just empty, so the reply does not even hint
    // that a value is stored.
    EXPECT_EQ(ovnxml::findNode(aac, "network/plrn/auth"), nullptr);
    EXPECT_EQ(ovnxml::findNode(aac, "network/corvane"), nullptr);

    const ovnxml::node* odd = list.back();
    EXPECT_EQ(ovnxml::findNode(odd, "network/corvane"), nullptr);
    EXPECT_EQ(ovnxml::findNode(odd, "network/plrn"), nullptr);

    // Searches the raw text of the reply, which also covers attributes and elements that the
    // checks above do not look at.
    EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
    // Listing changes nothing, and configure has cleared the flag, so no restart element may
    // appear.
    EXPECT_EQ(r.find("/response/restart"), nullptr);
}

// The exact text for the endpoint "main". It serves the list, set and delete replies alike: the
// endpoint stored by endpoint() and the one sent in the form differ in their secrets, and those
// are not written.
const std::string mainElement = "<endpoint>\n<name>main</name>\n<encoder type=\"mp3\">\n"
                                "<bitrate>128000</bitrate><samplerate>44100</samplerate><channels>2</channels><mp3>\n"
                                "<quality>7</quality><mode>1</mode></mp3>\n</encoder>\n<network protocol=\"1\">\n"
                                "<ip>stream.example</ip><port>8000</port><corvane>\n</corvane>\n</network>\n"
                                "</endpoint>\n";

// Compares whole bodies, line breaks included, so a change in layout that an XML reader would not
// notice still fails here. The steps build on each other: "main" is overwritten, then deleted, and
// then asked for without a name.
TEST_F(xmlEndpoints, RepliesHaveTheirFixedBytes)
{
    configure({endpoint("main", "mp3", 1), endpoint("", "aac", 3), endpoint("odd", "aacp", 0)});
    EXPECT_EQ(runXml(xmlGetEndpoints, services, {}).body,
              "<data>\n<endpointlist>\n" + mainElement +
                  "<endpoint>\n<name>endpoint2</name>\n<encoder type=\"aac\">\n"
                  "<bitrate>128000</bitrate><samplerate>44100</samplerate><channels>2</channels><aac>\n</aac>\n"
                  "</encoder>\n<network protocol=\"3\">\n<ip>stream.example</ip><port>8000</port><plrn>\n"
                  "<streamid>4</streamid><userid>user&amp;co</userid><radiometadata>1</radiometadata>"
                  "<newmetadata>0</newmetadata></plrn>\n</network>\n</endpoint>\n"
                  "<endpoint>\n<name>odd</name>\n<encoder type=\"aacp\">\n"
                  "<bitrate>128000</bitrate><samplerate>44100</samplerate><channels>2</channels><aacp>\n</aacp>\n"
                  "</encoder>\n<network protocol=\"0\">\n<ip>stream.example</ip><port>8000</port></network>\n"
                  "</endpoint>\n</endpointlist>\n</data>\n");
    // A name that matches nothing is no error; the reply is a list without entries.
    EXPECT_EQ(runXml(xmlGetEndpoints, services, xmlForm({{"name", "none"}})).body,
              "<data>\n<endpointlist>\n</endpointlist>\n</data>\n");

    // The change comes first, so the restart element stands before the
    // endpoint element of setendpoint and after the one of deleteendpoint.
    const apiParams form = xmlForm({{"name", "main"}, {"encoder", "mp3"}, {"bitrate", "128000"}, {"samplerate", "44100"},
                                    {"channels", "2"}, {"quality", "7"}, {"mode", "1"}, {"protocol", "1"},
                                    {"ip", "stream.example"}, {"port", "8000"}, {"password", "pw"}});
    EXPECT_EQ(runXml(xmlSetEndpoint, services, form).body, "<restart>1</restart>\n" + mainElement);
    // Clears the flag that the set request left behind, so the restart element in the next reply
    // comes from the deletion itself.
    restartPending = false;
    EXPECT_EQ(runXml(xmlDeleteEndpoint, services, xmlForm({{"name", "main"}})).body,
              mainElement + "<restart>1</restart>\n");
    // The flag is still set from the deletion above, so even this failed request reports the
    // pending restart. The two blanks in the message stand around the empty name.
    EXPECT_EQ(runXml(xmlDeleteEndpoint, services, {}).body,
              "<error>Endpoint  not found</error>\n<restart>1</restart>\n");
    // With the flag cleared the same request brings the error alone, which shows that the restart
    // element follows the flag and not the request.
    restartPending = false;
    EXPECT_EQ(runXml(xmlDeleteEndpoint, services, {}).body, "<error>Endpoint  not found</error>\n");
}

// The filter works on the name shown in the list, so "endpoint2" finds the endpoint stored without
// a name. It respects case: "Main" does not find "main".
TEST_F(xmlEndpoints, NameFiltersByListedName)
{
    configure({endpoint("main", "mp3", 1), endpoint("", "aac", 3)});
    EXPECT_EQ(runXml(xmlGetEndpoints, services, xmlForm({{"name", "endpoint2"}}))
                  .all("/response/data/endpointlist/endpoint/name"),
              (std::vector<std::string>{"endpoint2"}));
    const xmlReply none = runXml(xmlGetEndpoints, services, xmlForm({{"name", "Main"}}));
    // The list element must still be there when nothing matches, so a caller can tell an empty
    // result from a failed request.
    ASSERT_NE(none.find("/response/data/endpointlist"), nullptr);
    EXPECT_TRUE(none.find("/response/data/endpointlist")->childrenEmpty());
}

// Both values would break the document if written as they are: the name holds angle brackets and
// quotes, and the encoder type would close its tag and open another. After parsing they must come
// back unchanged.
TEST_F(xmlEndpoints, AnEncoderTypeOrTextCannotBecomeMarkup)
{
    configure({endpoint("a<b>\"c\"", "mp3><injected", 1)});
    const xmlReply r = runXml(xmlGetEndpoints, services, {});
    EXPECT_EQ(r.at("/response/data/endpointlist/endpoint/name"), "a<b>\"c\"");
    const ovnxml::node* encoder = r.find("/response/data/endpointlist/endpoint/encoder");
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(ovnxml::attributeOrDefault(encoder, "type", ""), "mp3><injected");
    // An encoder type outside the known ones gets the three common settings and no element named
    // after it, since this text could not serve as an element name.
    EXPECT_EQ(r.children("/response/data/endpointlist/endpoint/encoder"),
              (std::vector<std::string>{"bitrate", "samplerate", "channels"}));
    EXPECT_EQ(r.find("//injected"), nullptr);
}

// The first request adds an endpoint after "main"; the second uses the same name and must change
// that entry in place. The form also shows how loosely numbers are read: "64000bit/s" counts as
// 64000, a radiometadata of 5 is reported as 1, and a newmetadata of "yes" has no leading digits
// and is reported as 0.
TEST_F(xmlEndpoints, SetAppendsThenOverwritesAndMarksTheRestart)
{
    configure({endpoint("main", "mp3", 1)});
    const apiParams form = wholeForm({{"name", "extra"}, {"encoder", "aac"}, {"bitrate", "64000bit/s"},
                                      {"protocol", "2"}, {"ip", "10.0.0.1"}, {"port", "8010"}, {"password", "pw1"},
                                      {"auth", "key1"}, {"radiometadata", "5"}, {"newmetadata", "yes"}});
    const xmlReply added = runXml(xmlSetEndpoint, services, form);
    EXPECT_FALSE(added.failed()) << added.text;
    EXPECT_EQ(added.children("/response"), (std::vector<std::string>{"restart", "endpoint"}));
    EXPECT_EQ(added.at("/response/restart"), "1");
    EXPECT_EQ(added.at("/response/endpoint/encoder/bitrate"), "64000");
    EXPECT_EQ(added.at("/response/endpoint/network/plrn/radiometadata"), "1");
    EXPECT_EQ(added.at("/response/endpoint/network/plrn/newmetadata"), "0");
    // The new secrets do not contain the word "secret", so each is searched for by its own text.
    EXPECT_EQ(added.text.find("pw1"), std::string::npos);
    EXPECT_EQ(added.text.find("key1"), std::string::npos);
    EXPECT_TRUE(restartPending);
    EXPECT_EQ(names(), (std::vector<std::string>{"main", "extra"}));
    // The password is missing from the reply but must have reached the configuration.
    EXPECT_EQ(stored(1).networkInfo.password, uniString::utf8("pw1"));

    // The second form still carries password and auth. Without them the move from port 8010 to
    // 9000 would be refused, because stored secrets are kept for an unchanged port.
    apiParams again = form;
    again[uniString::utf8("port")] = "9000";
    runXml(xmlSetEndpoint, services, again);
    EXPECT_EQ(names(), (std::vector<std::string>{"main", "extra"}));
    EXPECT_EQ(stored(1).networkInfo.port, 9000);
}

// A secret that is missing from the form means "keep what is stored", while an empty one is a new
// value that clears it. The first request leaves out both: password is taken out with nullptr, and
// auth is not among the defaults of wholeForm.
TEST_F(xmlEndpoints, SecretsLeftOutAreKeptAndEmptyOnesReplace)
{
    configure({endpoint("main", "mp3", 3)});
    const xmlReply kept =
        runXml(xmlSetEndpoint, services, wholeForm({{"protocol", "3"}, {"bitrate", "64000"}, {"password", nullptr}}));
    EXPECT_FALSE(kept.failed()) << kept.text;
    // The new bitrate shows that the request was carried out, so the secrets below were kept by a
    // change and not by a refusal.
    EXPECT_EQ(stored(0).encoderInfo.bitrate, 64000);
    EXPECT_EQ(stored(0).networkInfo.password, uniString::utf8("source-secret"));
    EXPECT_EQ(stored(0).networkInfo.plrnAuth, uniString::utf8("stream-secret"));

    EXPECT_FALSE(
        runXml(xmlSetEndpoint, services, wholeForm({{"protocol", "3"}, {"password", ""}, {"auth", ""}})).failed());
    EXPECT_EQ(stored(0).networkInfo.password, uniString::utf8());
    EXPECT_EQ(stored(0).networkInfo.plrnAuth, uniString::utf8());
}

// Pointing an endpoint elsewhere must not take the stored secrets along.
TEST_F(xmlEndpoints, ANewServerPortOrProtocolNeedsTheSecretsAgain)
{
    // The first two rows change one part of the address and send just one of the two secrets, so
    // the other must be named. The third goes from protocol 3 to 1 with neither secret, and the
    // password is the one reported.
    const struct {
        const char* what;
        apiParams form;
        const char* missing;
    } cases[] = {
        {"server", wholeForm({{"ip", "127.0.0.1"}, {"protocol", "3"}, {"password", "new"}}), "auth"},
        {"port", wholeForm({{"port", "9"}, {"protocol", "3"}, {"password", nullptr}, {"auth", "new"}}), "password"},
        {"protocol", wholeForm({{"protocol", "1"}, {"password", nullptr}}), "password"},
    };
    for (const auto& c : cases) {
        configure({endpoint("main", "mp3", 3)});
        const xmlReply r = runXml(xmlSetEndpoint, services, c.form);
        EXPECT_EQ(r.error(), std::string("Endpoint main: the stored ") + c.missing +
                                 " is kept only for the same server, port and protocol; send " + c.missing +
                                 " again to change them")
            << c.what;
        // A refusal must leave the old address in place, since storing the new one before checking
        // would already have moved the secrets.
        EXPECT_EQ(stored(0).networkInfo.server, uniString::utf8("stream.example")) << c.what;
        EXPECT_EQ(stored(0).networkInfo.port, 8000) << c.what;
        EXPECT_FALSE(restartPending) << c.what;
        EXPECT_EQ(r.text.find("secret"), std::string::npos) << c.what;
    }

    // With both secrets given anew the endpoint moves.
    configure({endpoint("main", "mp3", 3)});
    const xmlReply moved = runXml(xmlSetEndpoint, services,
                                  wholeForm({{"ip", "127.0.0.1"}, {"port", "9"}, {"protocol", "3"}, {"password", "p2"},
                                             {"auth", "a2"}}));
    EXPECT_FALSE(moved.failed()) << moved.text;
    EXPECT_EQ(stored(0).networkInfo.server, uniString::utf8("127.0.0.1"));
    EXPECT_EQ(stored(0).networkInfo.plrnAuth, uniString::utf8("a2"));

    // An endpoint with no stored secret has nothing to hand on.
    config::endpointInfo_t open = endpoint("open", "mp3", 1);
    // The request below changes server and port and sends no secrets. With both stored secrets
    // empty there is nothing to protect, so it must pass.
    open.networkInfo.password = "";
    open.networkInfo.plrnAuth = "";
    configure({open});
    EXPECT_FALSE(runXml(xmlSetEndpoint, services,
                        wholeForm({{"name", "open"}, {"ip", "elsewhere"}, {"port", "1"}, {"password", nullptr}}))
                     .failed());
}

// Port 70000 does not fit the range of port numbers, which ends at 65535. The name is new, so a
// request carried out halfway would show as a second entry in the list.
TEST_F(xmlEndpoints, SetRefusesWhatTheConfigurationCannotStore)
{
    configure({endpoint("main", "mp3", 1)});
    const xmlReply r = runXml(xmlSetEndpoint, services, wholeForm({{"name", "x"}, {"port", "70000"}}));
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(names(), (std::vector<std::string>{"main"}));
    EXPECT_FALSE(restartPending);
}

// Each of these would keep the station off the air after the next restart.
TEST_F(xmlEndpoints, AnEndpointThatCouldNotRunIsRefusedNamingTheKey)
{
    // Each row spoils one field of a form that is otherwise accepted. Where a row also sets
    // encoder to "aac" or "aacp", that choice is valid and selects the rules the other field is
    // measured by. "MP3" is refused because encoder names respect case.
    const struct {
        formFields fields;
        const char* key;
    } cases[] = {
        {{{"encoder", nullptr}}, "encoder"},
        {{{"encoder", "ogg"}}, "encoder"},
        {{{"encoder", "MP3"}}, "encoder"},
        {{{"samplerate", nullptr}}, "samplerate"},
        {{{"samplerate", "44000"}}, "samplerate"},
        {{{"samplerate", "96000"}}, "samplerate"},                      // no MP3 frame carries it
        {{{"encoder", "aac"}, {"samplerate", "7350"}}, "samplerate"},    // AAC has it, the link does not
        {{{"encoder", "aac"}, {"samplerate", "192000"}}, "samplerate"},
        {{{"channels", nullptr}}, "channels"},
        {{{"channels", "3"}}, "channels"},
        {{{"encoder", "aacp"}, {"channels", "6"}}, "channels"},          // AAC has it, the link does not
        {{{"bitrate", nullptr}}, "bitrate"},
        {{{"bitrate", "128"}}, "bitrate"},                               // kbit/s taken for bit/s
        {{{"bitrate", "130000"}}, "bitrate"},
        {{{"bitrate", "128500"}}, "bitrate"},
        {{{"bitrate", "320000"}, {"samplerate", "22050"}}, "bitrate"},  // above what MPEG-2 frames carry
        {{{"encoder", "aac"}, {"bitrate", "0"}}, "bitrate"},
        {{{"protocol", nullptr}}, "protocol"},
        {{{"protocol", "4"}}, "protocol"},
    };
    for (const auto& c : cases) {
        configure({endpoint("main", "mp3", 1)});
        const apiParams form = wholeForm(c.fields);
        const xmlReply r = runXml(xmlSetEndpoint, services, form);
        SCOPED_TRACE(r.text);
        // Searching backwards from position 0 can match at the start alone, so this checks that
        // the message begins with the text. The reason after "refused: " is left open.
        EXPECT_EQ(r.error().rfind(std::string("Endpoint main: ") + c.key + " refused: ", 0), 0u);
        EXPECT_EQ(r.find("/response/endpoint"), nullptr);
        // Compares the whole endpoint, secrets included, with the one configure stored, so no
        // field may have been taken over before the refusal.
        EXPECT_EQ(stored(0), endpoint("main", "mp3", 1));
        EXPECT_EQ(names(), (std::vector<std::string>{"main"}));
        EXPECT_FALSE(restartPending);
        // "pw" is the password sent in the form; a refusal must not echo it.
        EXPECT_EQ(r.text.find("pw"), std::string::npos);
    }
}

// The counterpart of the refusals above: one form for each way a valid endpoint can look, starting
// with the unchanged defaults. "mpeg" is accepted beside "mp3" and is stored under the name that
// was sent. The lower sample rates go with low bitrates, such as 8000 bit/s at 8000 Hz.
TEST_F(xmlEndpoints, EveryEncoderTakesItsOwnSettings)
{
    const formFields accepted[] = {
        {},
        {{"channels", "1"}, {"samplerate", "22050"}, {"bitrate", "32000"}},
        {{"encoder", "mpeg"}, {"samplerate", "8000"}, {"bitrate", "8000"}, {"channels", "1"}},
        {{"encoder", "aac"}, {"samplerate", "48000"}, {"bitrate", "192000"}},
        {{"encoder", "aacp"}, {"samplerate", "32000"}, {"bitrate", "24000"}, {"channels", "1"}},
        {{"encoder", "aacp"}, {"samplerate", "96000"}, {"bitrate", "64000"}},
    };
    for (const auto& fields : accepted) {
        configure({endpoint("main", "mp3", 1)});
        const apiParams form = wholeForm(fields);
        const xmlReply r = runXml(xmlSetEndpoint, services, form);
        EXPECT_FALSE(r.failed()) << r.text;
        const config::encoderInfo_t taken = stored(0).encoderInfo;
        // The expected values are read from the form itself, so a new row needs no second list of
        // results.
        EXPECT_EQ(taken.encoder, apiParam(form, "encoder"));
        EXPECT_EQ(taken.samplerate, xmlNumber(apiParam(form, "samplerate")));
        EXPECT_EQ(taken.bitrate, xmlNumber(apiParam(form, "bitrate")));
    }
}

// What is taken is written and read back as an endpoint whose encoder opens.
TEST_F(xmlEndpoints, ATakenEndpointComesBackFromTheFileAndItsEncoderStarts)
{
    tempFolder dir("xmlendpoints");
    // The file describes a protocol 1 endpoint in keys that end in the endpoint's number. It must
    // exist before the request, since the rewrite further down puts the changed endpoint back into
    // this same file.
    const std::string file = dir.write("c.conf", "outprotocol_1=1\nendpointname_1=main\nencoder_1=mp3\n"
                                                 "bitrate_1=128000\nserverip_1=stream.example\n");
    config loaded;
    ASSERT_TRUE(loaded.load(file));
    // These services point to the configuration loaded from the file, not to the one of the
    // fixture.
    const apiServices on{&loaded, nullptr, nullptr, nullptr};
    const xmlReply r = runXml(xmlSetEndpoint, on,
                              wholeForm({{"encoder", "aacp"}, {"samplerate", "48000"}, {"bitrate", "64000"},
                                         {"channels", "1"}, {"protocol", "3"}, {"auth", "key"}}));
    ASSERT_FALSE(r.failed()) << r.text;
    std::vector<config::endpointInfo_t> taken;
    loaded.getEndpointList(taken);
    uniString::utf8 error;
    ASSERT_TRUE(loaded.rewriteConfigFile(error)) << error.hideAsString();

    // A second, empty configuration reads the file, so what it holds can only have come from there
    // and not from memory.
    config again;
    ASSERT_TRUE(again.load(file));
    std::vector<config::endpointInfo_t> read;
    again.getEndpointList(read);
    // Compares the complete lists, so a field that is lost or altered in writing or reading fails
    // here, including those not checked one by one below.
    ASSERT_EQ(read, taken);
    EXPECT_EQ(read.at(0).encoderInfo.samplerate, 48000);
    EXPECT_EQ(read.at(0).networkInfo.plrnAuth, uniString::utf8("key"));
    // Passing the checks of the set operation is not enough: an encoder must exist for the
    // endpoint that was read back, and its setup must not throw.
    const std::unique_ptr<encoderBase> encoder = createFileEncoder(read.at(0));
    ASSERT_NE(encoder, nullptr);
    EXPECT_NO_THROW(encoder->setup());
}

// Deletes the first of three, so both others have to move: "two" goes from index 0 + 1 to 0 and
// "three" from 2 to 1. The reply describes the endpoint that was removed, again without its
// secrets.
TEST_F(xmlEndpoints, DeleteMovesTheLaterOnesUp)
{
    configure({endpoint("one", "mp3", 1), endpoint("two", "mp3", 1), endpoint("three", "aac", 2)});
    const xmlReply r = runXml(xmlDeleteEndpoint, services, xmlForm({{"name", "one"}}));
    EXPECT_EQ(r.at("/response/endpoint/name"), "one");
    EXPECT_EQ(r.at("/response/restart"), "1");
    EXPECT_EQ(r.text.find("secret"), std::string::npos);
    EXPECT_EQ(names(), (std::vector<std::string>{"two", "three"}));
    const std::vector<std::string> records = log.records();
    // Compares the entire log record, level and category included, so a changed wording fails too.
    EXPECT_NE(std::find(records.begin(), records.end(), "I [API] API_deleteendpoint called"), records.end());
}

// Covers a name that is not stored and a request without a name. The second gives an empty name,
// which leaves two blanks in the message.
TEST_F(xmlEndpoints, DeleteOfAnUnknownNameIsAnError)
{
    configure({endpoint("one", "mp3", 1)});
    const struct {
        apiParams form;
        std::string error;
    } cases[] = {{xmlForm({{"name", "none"}}), "Endpoint none not found"}, {{}, "Endpoint  not found"}};
    for (const auto& c : cases) {
        const xmlReply r = runXml(xmlDeleteEndpoint, services, c.form);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.find("/response/restart"), nullptr);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"one"}));
}

} // namespace
