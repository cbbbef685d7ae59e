// The status and option operations of the XML API over loopback.
#include "admin/apistatus.h"
#include "admin/tests/support/apiclient.h"
#include "core/msgqueue.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/run.h"
#include "engine/sources.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

namespace {

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

struct fakeDJ : djSourceProvider {
    bool activeDJInfo(djMapInfo& record, std::string& streamType, std::string& peerAddress, int& peerPort) override
    {
        record.login = "night<owl>";
        record.password = "dj-secret";
        streamType = "audio/mpeg";
        peerAddress = "10.1.2.3";
        peerPort = 4321;
        return true;
    }
    void disallowTransition() override {}
    void allowTransition() override {}
};

struct fakeRelay : relaySourceProvider {
    bool activeRelayInfo(std::string& streamType, int& bitRate, std::string& source) override
    {
        streamType = "audio/aacp";
        bitRate = 128;
        source = "http://user:relay-secret@radio.example:8000/live?x=1&y=2";
        return true;
    }
    void disallowTransition() override {}
    void allowTransition() override {}
};

class apiStatusTest : public ::testing::Test {
protected:
    apiStatusTest() : client(srv.port) { client.anonymous(); }
    ~apiStatusTest() override
    {
        captureRunningFlag = false;
        restartPending = false;
    }
    std::string post(const apiFields& fields) { return client.post(fields).body; }
    // The run's registrations say which source is on the air.
    apiServices askingTheRun()
    {
        apiServices s = optionsOnly();
        s.sources = &run.registrations();
        return s;
    }

    configOverride open{{"adminuser", ""}, {"adminpassword", ""}};
    serviceRun run{componentKinds{}};
    apiTestServer srv{askingTheRun()};
    apiClient client;
};

TEST_F(apiStatusTest, playlistStatusWithoutEndpoints)
{
    EXPECT_EQ(post({{"op", "getstatus"}, {"seq", "5"}}),
              declaration +
                  "<response seq=\"5\">\n<data>\n<status>\n<activesource source=\"playlist\">\n<nexttrack></nexttrack>\n"
                  "<currenttrack></currenttrack>\n<name></name>\n<file></file>\n</activesource>\n<endpointlist>\n"
                  "</endpointlist>\n</status>\n</data>\n</response>\n");
}

TEST_F(apiStatusTest, thePlaylistInUse)
{
    tempFolder dir;
    dir.write("main & more.lst", "/music/a.mp3\n/music/b.mp3\n");
    playlistMgr playlists;
    playlists.installMainPlaylist(uniString::utf8(dir.path("main & more.lst")), "", "");
    apiServices services = optionsOnly();
    services.playlists = &playlists;
    apiTestServer withPlaylists(services);
    apiClient asking(withPlaylists.port);
    asking.anonymous();
    const auto root = asking.api({{"op", "getstatus"}, {"seq", "1"}});
    const ovnxml::node* source = ovnxml::findNode(root.get(), "data/status/activesource");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(xmlAttribute(source, "source"), "playlist");
    EXPECT_EQ(xmlText(source, "file"), dir.path("main & more.lst"));
    EXPECT_NE(xmlText(source, "name"), "");
}

TEST_F(apiStatusTest, theSourceByPriorityAndNoSecretInIt)
{
    fakeDJ dj;
    fakeRelay relay;
    run.registrations().relay = &relay;
    auto source = [&] {
        auto root = client.api({{"op", "getstatus"}, {"seq", "1"}});
        std::string word = xmlAttribute(ovnxml::findNode(root.get(), "data/status/activesource"), "source");
        return std::make_pair(word, std::move(root));
    };
    {
        const auto [word, root] = source();
        EXPECT_EQ(word, "relay");
        EXPECT_EQ(xmlText(root.get(), "data/status/activesource/url"), "http://radio.example:8000/live?x=1&y=2");
        EXPECT_EQ(xmlText(root.get(), "data/status/activesource/bitrate"), "128");
        EXPECT_EQ(xmlText(root.get(), "data/status/activesource/sourcetype"), "audio/aacp");
    }
    run.registrations().dj = &dj;
    {
        const auto [word, root] = source();
        EXPECT_EQ(word, "dj");
        EXPECT_EQ(xmlText(root.get(), "data/status/activesource/name"), "night<owl>");
        EXPECT_EQ(xmlText(root.get(), "data/status/activesource/ip"), "10.1.2.3");
        EXPECT_EQ(xmlText(root.get(), "data/status/activesource/port"), "4321");
    }
    configOverride device({{"capturedevice", "hw:<1>"}, {"capturechannels", "1"}});
    captureRunningFlag = true;
    const apiHttpReply capture = client.post({{"op", "getstatus"}, {"seq", "1"}});
    EXPECT_NE(capture.body.find("<activesource source=\"capture\">\n<device>hw:&lt;1&gt;</device>\n<input></input>\n"
                                "<samplerate>44100</samplerate>\n<channels>1</channels>\n</activesource>\n"),
              std::string::npos)
        << capture.body;
    for (const std::string& reply : {capture.body, post({{"op", "getstatus"}, {"seq", "1"}})}) {
        EXPECT_EQ(reply.find("secret"), std::string::npos);
        EXPECT_NO_THROW(parseApiXml(reply));
    }
    run.registrations().dj = nullptr;
    run.registrations().relay = nullptr;
}

TEST(apiUrlTest, credentialsAreCutFromUrls)
{
    struct urlCase {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://radio.example/live", "http://radio.example/live"},
        {"http://u:p@radio.example/live", "http://radio.example/live"},
        {"http://u:p@radio.example", "http://radio.example"},
        {"http://radio.example/live?mail=a@b", "http://radio.example/live?mail=a@b"},
        {"u:p@radio.example:80", "radio.example:80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(apiUrlWithoutCredentials(c.in), c.out) << c.in;
}

// ---- options ----

std::map<std::string, std::string> optionsOf(const ovnxml::node* root)
{
    std::map<std::string, std::string> out;
    const ovnxml::node* options = ovnxml::findNode(root, "data/options");
    if (!options) return out;
    for (auto it = options->childrenBegin(); it != options->childrenEnd(); ++it) out[(*it)->name()] = (*it)->pcdata();
    return out;
}

TEST_F(apiStatusTest, getoptionsListsTheStandardOptionsInOrderWithoutSecrets)
{
    // genre waits for a restart: the listing shows the waiting value.
    configOverride values({{"genre", "Rock & <Roll>"}, {"xfadethreshold", "10"}});
    const apiHttpReply r = client.post({{"op", "getoptions"}, {"seq", "2"}});
    const auto root = parseApiXml(r.body);
    size_t at = 0;
    for (const char* name : config::standardOptionList()) {
        const size_t found = r.body.find(std::string("<") + name + ">", at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    const auto options = optionsOf(root.get());
    EXPECT_EQ(options.size(), config::standardOptionList().size());
    EXPECT_EQ(options.at("genre"), "Rock & <Roll>");
    EXPECT_EQ(options.at("xfadethreshold"), "10");
    EXPECT_EQ(options.count("adminpassword"), 0u);
    EXPECT_EQ(options.count("djcipher"), 0u);
    EXPECT_EQ(r.body.find(config::builtInDjCipher()), std::string::npos);
    EXPECT_EQ(r.body.rfind(declaration + "<response seq=\"2\">\n<restart>1</restart>\n<data>\n<options>\n<serverintrofile>", 0), 0u)
        << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("</nextlookahead></options>\n</data>\n</response>\n"), std::string::npos);
}

TEST_F(apiStatusTest, setoptionsAppliesOrWaitsAndShowsThePendingValue)
{
    configOverride keep({{"zek", "N/A"}, {"nextlookahead", "3"}, {"xfade", "1"}});
    logCapture log;
    const unsigned xfade = gConfig.crossfadeSeconds();
    const std::string reply = post({{"op", "setoptions"}, {"seq", "3"}, {"nextlookahead", "7"}, {"xfade", "4"}});
    EXPECT_EQ(reply, declaration + "<response seq=\"3\">\n<restart>1</restart>\n</response>\n");
    EXPECT_EQ(gConfig.nextLookAhead(), 7);
    EXPECT_EQ(gConfig.crossfadeSeconds(), xfade);
    EXPECT_EQ(optionsOf(client.api({{"op", "getoptions"}, {"seq", "1"}}).get()).at("xfade"), "4");
    bool called = false;
    for (const std::string& r : log.records()) called = called || r == "I [API] API_setoptions called";
    EXPECT_TRUE(called);
}

TEST_F(apiStatusTest, setoptionsRefusesUnknownNamesAndFiles)
{
    struct refusal {
        apiFields fields;
        std::string error;
    } cases[] = {
        {{{"Genre", "x"}}, "Unknown option Genre"},
        {{{"genre", "x"}, {"zzz", "1"}}, "Unknown option zzz"},
        {{{"serverport_1", "9000"}}, "Unknown option serverport_1"},
        {{{"genre", "x"}, {"logfile", "/etc/cron.d/x"}}, "The option logfile names a file or folder and is set in the configuration file only"},
    };
    for (const char* file : {"logfile", "calendarfile", "flashpolicyfile", "vuimagedirectory", "include", "playlists",
                             "archive", "inheritconfig", "replaygaintmpdir", "djbroadcasts", "serverintrofile",
                             "serverbackupfile"}) {
        SCOPED_TRACE(file);
        const auto root = client.api({{"op", "setoptions"}, {"seq", "1"}, {file, "/tmp/elsewhere"}});
        EXPECT_EQ(xmlText(root.get(), "error"),
                  std::string("The option ") + file + " names a file or folder and is set in the configuration file only");
    }
    const uniString::utf8 genre = gConfig.icyGenre();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        apiFields fields{{"op", "setoptions"}, {"seq", "1"}};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        const std::string reply = client.post(fields).body;
        EXPECT_EQ(reply, declaration + "<response seq=\"1\">\n<error>" + c.error + "</error></response>\n");
        EXPECT_EQ(gConfig.icyGenre(), genre);
    }
    EXPECT_EQ(gConfig.logFile(), uniString::utf8("/tmp/cvmixd.log"));
}

TEST_F(apiStatusTest, setoptionsRunsASharedChangeCallbackOnce)
{
    // The option change callbacks post through the process's queue (config/changes.cpp).
    msgQueue queue;
    gConfig.setMessageQueue(&queue);
    {
        configOverride keep({{"vuimagesuffix", "png"}, {"vuimagemimetype", "image/png"}});
        EXPECT_NE(post({{"op", "setoptions"}, {"seq", "1"}, {"vuimagesuffix", "gif"}, {"vuimagemimetype", "image/gif"}})
                      .find("<response seq=\"1\">\n</response>"),
                  std::string::npos);
        EXPECT_EQ(queue.get().code(), msg_t::VU_RELOAD);
        EXPECT_EQ(queue.get().code(), msg_t::NONE);
    }
    // The restore posted into the queue too, which must still be there.
    gConfig.setMessageQueue(nullptr);
}

TEST_F(apiStatusTest, theAdminPasswordCanBeSetButNeverComesBack)
{
    configOverride debug(config::optionChanges_t{{"apidebug", "1"}});
    logCapture log;
    const std::string reply = post({{"op", "setoptions"}, {"seq", "1"}, {"adminpassword", "n3w-s3cret"}});
    EXPECT_EQ(gConfig.adminPassword(), uniString::utf8("n3w-s3cret"));
    EXPECT_EQ(reply.find("n3w-s3cret"), std::string::npos);
    apiClient admin(srv.port, "", "n3w-s3cret");
    EXPECT_EQ(admin.post({{"op", "getoptions"}, {"seq", "1"}}).body.find("n3w-s3cret"), std::string::npos);
    for (const std::string& r : log.records()) EXPECT_EQ(r.find("n3w-s3cret"), std::string::npos) << r;
}

} // namespace
