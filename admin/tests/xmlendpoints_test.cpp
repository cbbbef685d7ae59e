#include "admin/xmlendpoints.h"

#include "admin/tests/xmltest.h"
#include "config/config.h"
#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

config::endpointInfo_t endpoint(const std::string& name, const std::string& encoder, int protocol)
{
    config::endpointInfo_t e;
    e.endpointName = uniString::utf8(name);
    e.encoderInfo = {uniString::utf8(encoder), 128, 44100, 2, 7, 1};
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

class xmlEndpoints : public ::testing::Test {
protected:
    void SetUp() override { restartPending = false; }
    void TearDown() override { restartPending = false; }

    void configure(std::initializer_list<config::endpointInfo_t> endpoints)
    {
        for (const auto& e : endpoints) cfg.setEndpoint(e);
        restartPending = false;
    }
    std::vector<std::string> names()
    {
        std::vector<config::endpointInfo_t> list;
        cfg.getEndpointList(list);
        std::vector<std::string> r;
        for (const auto& e : list) r.push_back(e.endpointName.hideAsString());
        return r;
    }
    config::endpointInfo_t stored(size_t index)
    {
        std::vector<config::endpointInfo_t> list;
        cfg.getEndpointList(list);
        return list.at(index);
    }

    logCapture log;
    config cfg;
    apiServices services{&cfg, nullptr, nullptr, nullptr};
};

TEST_F(xmlEndpoints, ListShowsEachProtocolAndEncoderFormWithoutSecrets)
{
    configure({endpoint("main", "mp3", 1), endpoint("", "aac", 3), endpoint("odd", "aacp", 0)});
    const xmlReply r = runXml(xmlGetEndpoints, services, {});

    const auto list = r.nodes("/response/data/endpointlist/endpoint");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(r.all("/response/data/endpointlist/endpoint/name"),
              (std::vector<std::string>{"main", "endpoint2", "odd"}));

    const ovnxml::node* mp3 = list.front();
    EXPECT_EQ(ovnxml::attributeOrDefault(ovnxml::findNode(mp3, "encoder"), "type", ""), "mp3");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(mp3, "encoder/bitrate", ""), "128");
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
    ASSERT_NE(ovnxml::findNode(aac, "encoder/aac"), nullptr);
    EXPECT_TRUE(ovnxml::findNode(aac, "encoder/aac")->childrenEmpty());
    EXPECT_EQ(ovnxml::subNodeText<std::string>(aac, "network/plrn/streamid", ""), "4");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(aac, "network/plrn/userid", ""), "user&co");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(aac, "network/plrn/radiometadata", ""), "1");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(aac, "network/plrn/newmetadata", ""), "0");
    EXPECT_EQ(ovnxml::findNode(aac, "network/plrn/auth"), nullptr);
    EXPECT_EQ(ovnxml::findNode(aac, "network/corvane"), nullptr);

    const ovnxml::node* odd = list.back();
    EXPECT_EQ(ovnxml::findNode(odd, "network/corvane"), nullptr);
    EXPECT_EQ(ovnxml::findNode(odd, "network/plrn"), nullptr);

    EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
    EXPECT_EQ(r.find("/response/restart"), nullptr);
}

const std::string mainElement = "<endpoint>\n<name>main</name>\n<encoder type=\"mp3\">\n"
                                "<bitrate>128</bitrate><samplerate>44100</samplerate><channels>2</channels><mp3>\n"
                                "<quality>7</quality><mode>1</mode></mp3>\n</encoder>\n<network protocol=\"1\">\n"
                                "<ip>stream.example</ip><port>8000</port><corvane>\n</corvane>\n</network>\n"
                                "</endpoint>\n";

TEST_F(xmlEndpoints, RepliesHaveTheirFixedBytes)
{
    configure({endpoint("main", "mp3", 1), endpoint("", "aac", 3), endpoint("odd", "aacp", 0)});
    EXPECT_EQ(runXml(xmlGetEndpoints, services, {}).body,
              "<data>\n<endpointlist>\n" + mainElement +
                  "<endpoint>\n<name>endpoint2</name>\n<encoder type=\"aac\">\n"
                  "<bitrate>128</bitrate><samplerate>44100</samplerate><channels>2</channels><aac>\n</aac>\n"
                  "</encoder>\n<network protocol=\"3\">\n<ip>stream.example</ip><port>8000</port><plrn>\n"
                  "<streamid>4</streamid><userid>user&amp;co</userid><radiometadata>1</radiometadata>"
                  "<newmetadata>0</newmetadata></plrn>\n</network>\n</endpoint>\n"
                  "<endpoint>\n<name>odd</name>\n<encoder type=\"aacp\">\n"
                  "<bitrate>128</bitrate><samplerate>44100</samplerate><channels>2</channels><aacp>\n</aacp>\n"
                  "</encoder>\n<network protocol=\"0\">\n<ip>stream.example</ip><port>8000</port></network>\n"
                  "</endpoint>\n</endpointlist>\n</data>\n");
    EXPECT_EQ(runXml(xmlGetEndpoints, services, xmlForm({{"name", "none"}})).body,
              "<data>\n<endpointlist>\n</endpointlist>\n</data>\n");

    // The change comes first, so the restart element stands before the
    // endpoint element of setendpoint and after the one of deleteendpoint.
    const apiParams form = xmlForm({{"name", "main"}, {"encoder", "mp3"}, {"bitrate", "128"}, {"samplerate", "44100"},
                                    {"channels", "2"}, {"quality", "7"}, {"mode", "1"}, {"protocol", "1"},
                                    {"ip", "stream.example"}, {"port", "8000"}, {"password", "pw"}});
    EXPECT_EQ(runXml(xmlSetEndpoint, services, form).body, "<restart>1</restart>\n" + mainElement);
    restartPending = false;
    EXPECT_EQ(runXml(xmlDeleteEndpoint, services, xmlForm({{"name", "main"}})).body,
              mainElement + "<restart>1</restart>\n");
    EXPECT_EQ(runXml(xmlDeleteEndpoint, services, {}).body,
              "<error>Endpoint  not found</error>\n<restart>1</restart>\n");
    restartPending = false;
    EXPECT_EQ(runXml(xmlDeleteEndpoint, services, {}).body, "<error>Endpoint  not found</error>\n");
}

TEST_F(xmlEndpoints, NameFiltersByListedName)
{
    configure({endpoint("main", "mp3", 1), endpoint("", "aac", 3)});
    EXPECT_EQ(runXml(xmlGetEndpoints, services, xmlForm({{"name", "endpoint2"}}))
                  .all("/response/data/endpointlist/endpoint/name"),
              (std::vector<std::string>{"endpoint2"}));
    const xmlReply none = runXml(xmlGetEndpoints, services, xmlForm({{"name", "Main"}}));
    ASSERT_NE(none.find("/response/data/endpointlist"), nullptr);
    EXPECT_TRUE(none.find("/response/data/endpointlist")->childrenEmpty());
}

TEST_F(xmlEndpoints, AnEncoderTypeOrTextCannotBecomeMarkup)
{
    configure({endpoint("a<b>\"c\"", "mp3><injected", 1)});
    const xmlReply r = runXml(xmlGetEndpoints, services, {});
    EXPECT_EQ(r.at("/response/data/endpointlist/endpoint/name"), "a<b>\"c\"");
    const ovnxml::node* encoder = r.find("/response/data/endpointlist/endpoint/encoder");
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(ovnxml::attributeOrDefault(encoder, "type", ""), "mp3><injected");
    EXPECT_EQ(r.children("/response/data/endpointlist/endpoint/encoder"),
              (std::vector<std::string>{"bitrate", "samplerate", "channels"}));
    EXPECT_EQ(r.find("//injected"), nullptr);
}

TEST_F(xmlEndpoints, SetAppendsThenOverwritesAndMarksTheRestart)
{
    configure({endpoint("main", "mp3", 1)});
    const apiParams form = xmlForm({{"name", "extra"}, {"encoder", "aac"}, {"bitrate", "64kbit"}, {"protocol", "2"},
                                    {"ip", "10.0.0.1"}, {"port", "8010"}, {"password", "pw1"}, {"auth", "key1"},
                                    {"radiometadata", "5"}, {"newmetadata", "yes"}});
    const xmlReply added = runXml(xmlSetEndpoint, services, form);
    EXPECT_FALSE(added.failed()) << added.text;
    EXPECT_EQ(added.children("/response"), (std::vector<std::string>{"restart", "endpoint"}));
    EXPECT_EQ(added.at("/response/restart"), "1");
    EXPECT_EQ(added.at("/response/endpoint/encoder/bitrate"), "64");
    EXPECT_EQ(added.at("/response/endpoint/network/plrn/radiometadata"), "1");
    EXPECT_EQ(added.at("/response/endpoint/network/plrn/newmetadata"), "0");
    EXPECT_EQ(added.text.find("pw1"), std::string::npos);
    EXPECT_EQ(added.text.find("key1"), std::string::npos);
    EXPECT_TRUE(restartPending);
    EXPECT_EQ(names(), (std::vector<std::string>{"main", "extra"}));
    EXPECT_EQ(stored(1).networkInfo.password, uniString::utf8("pw1"));

    apiParams again = form;
    again[uniString::utf8("port")] = "9000";
    runXml(xmlSetEndpoint, services, again);
    EXPECT_EQ(names(), (std::vector<std::string>{"main", "extra"}));
    EXPECT_EQ(stored(1).networkInfo.port, 9000);
}

TEST_F(xmlEndpoints, SecretsLeftOutAreKeptAndEmptyOnesReplace)
{
    configure({endpoint("main", "mp3", 3)});
    const xmlReply kept = runXml(xmlSetEndpoint, services,
                                 xmlForm({{"name", "main"}, {"encoder", "mp3"}, {"protocol", "3"},
                                          {"ip", "stream.example"}, {"port", "8000"}, {"bitrate", "64"}}));
    EXPECT_FALSE(kept.failed()) << kept.text;
    EXPECT_EQ(stored(0).encoderInfo.bitrate, 64);
    EXPECT_EQ(stored(0).networkInfo.password, uniString::utf8("source-secret"));
    EXPECT_EQ(stored(0).networkInfo.plrnAuth, uniString::utf8("stream-secret"));

    runXml(xmlSetEndpoint, services,
           xmlForm({{"name", "main"}, {"protocol", "3"}, {"ip", "stream.example"}, {"port", "8000"},
                    {"password", ""}, {"auth", ""}}));
    EXPECT_EQ(stored(0).networkInfo.password, uniString::utf8());
    EXPECT_EQ(stored(0).networkInfo.plrnAuth, uniString::utf8());
}

// Pointing an endpoint elsewhere must not take the stored secrets along.
TEST_F(xmlEndpoints, ANewServerPortOrProtocolNeedsTheSecretsAgain)
{
    const struct {
        const char* what;
        apiParams form;
        const char* missing;
    } cases[] = {
        {"server", xmlForm({{"ip", "127.0.0.1"}, {"port", "8000"}, {"protocol", "3"}, {"password", "new"}}), "auth"},
        {"port", xmlForm({{"ip", "stream.example"}, {"port", "9"}, {"protocol", "3"}, {"auth", "new"}}), "password"},
        {"protocol", xmlForm({{"ip", "stream.example"}, {"port", "8000"}, {"protocol", "1"}}), "password"},
    };
    for (const auto& c : cases) {
        configure({endpoint("main", "mp3", 3)});
        apiParams form = c.form;
        form[uniString::utf8("name")] = "main";
        const xmlReply r = runXml(xmlSetEndpoint, services, form);
        EXPECT_EQ(r.error(), std::string("Endpoint main: the stored ") + c.missing +
                                 " is kept only for the same server, port and protocol; send " + c.missing +
                                 " again to change them")
            << c.what;
        EXPECT_EQ(stored(0).networkInfo.server, uniString::utf8("stream.example")) << c.what;
        EXPECT_EQ(stored(0).networkInfo.port, 8000) << c.what;
        EXPECT_FALSE(restartPending) << c.what;
        EXPECT_EQ(r.text.find("secret"), std::string::npos) << c.what;
    }

    // With both secrets given anew the endpoint moves.
    configure({endpoint("main", "mp3", 3)});
    const xmlReply moved = runXml(xmlSetEndpoint, services,
                                  xmlForm({{"name", "main"}, {"ip", "127.0.0.1"}, {"port", "9"}, {"protocol", "3"},
                                           {"password", "p2"}, {"auth", "a2"}}));
    EXPECT_FALSE(moved.failed()) << moved.text;
    EXPECT_EQ(stored(0).networkInfo.server, uniString::utf8("127.0.0.1"));
    EXPECT_EQ(stored(0).networkInfo.plrnAuth, uniString::utf8("a2"));

    // An endpoint with no stored secret has nothing to hand on.
    config::endpointInfo_t open = endpoint("open", "mp3", 1);
    open.networkInfo.password = "";
    open.networkInfo.plrnAuth = "";
    configure({open});
    EXPECT_FALSE(runXml(xmlSetEndpoint, services,
                        xmlForm({{"name", "open"}, {"ip", "elsewhere"}, {"port", "1"}, {"protocol", "1"}}))
                     .failed());
}

TEST_F(xmlEndpoints, SetRefusesWhatTheConfigurationCannotStore)
{
    configure({endpoint("main", "mp3", 1)});
    const xmlReply r = runXml(xmlSetEndpoint, services, xmlForm({{"name", "x"}, {"port", "70000"}}));
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(names(), (std::vector<std::string>{"main"}));
    EXPECT_FALSE(restartPending);
}

TEST_F(xmlEndpoints, DeleteMovesTheLaterOnesUp)
{
    configure({endpoint("one", "mp3", 1), endpoint("two", "mp3", 1), endpoint("three", "aac", 2)});
    const xmlReply r = runXml(xmlDeleteEndpoint, services, xmlForm({{"name", "one"}}));
    EXPECT_EQ(r.at("/response/endpoint/name"), "one");
    EXPECT_EQ(r.at("/response/restart"), "1");
    EXPECT_EQ(r.text.find("secret"), std::string::npos);
    EXPECT_EQ(names(), (std::vector<std::string>{"two", "three"}));
    const std::vector<std::string> records = log.records();
    EXPECT_NE(std::find(records.begin(), records.end(), "I [API] API_deleteendpoint called"), records.end());
}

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
