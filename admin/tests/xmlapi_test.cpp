// The endpoint, playlist, calendar and DJ operations through the admin API
// server over loopback, on the parts of a run handed to the server.
#include "admin/tests/support/accountsrow.h"
#include "admin/tests/support/apiclient.h"
#include "admin/tests/support/configoverride.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/tests/support/runfixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Collects the text of the "name" element from each direct child of that type, in document order.
// A child without a name adds an empty string. A missing root or path gives an empty list, just
// like a parent without such children.
std::vector<std::string> texts(const ovnxml::node* root, const std::string& parentPath, const std::string& child)
{
    std::vector<std::string> all;
    const ovnxml::node* parent = root ? ovnxml::findNode(root, parentPath) : nullptr;
    if (!parent) return all;
    for (auto it = parent->childrenBegin(); it != parent->childrenEnd(); ++it)
        if ((*it)->name() == child) all.push_back(ovnxml::subNodeText<std::string>(it->get(), "name", ""));
    return all;
}

class xmlApi : public ::testing::Test {
protected:
    // The DJ manager has to be started before serve(), because run.parts().djs is read into the
    // services at that moment. The list's entries start with "@/", and the paging test expects
    // them back as paths in the list's own folder.
    xmlApi()
    {
        dir.write("main.lst", "@/a.mp3\n@/b.mp3\n@/c.mp3\n");
        for (const char* f : {"a.mp3", "b.mp3", "c.mp3"}) dir.file(f);
        run.run.start("DJ manager");
        serve({&gConfig, &run.freshPlaylists(dir.path("main.lst")), &run.calendar(), run.parts().djs});
    }
    ~xmlApi() override
    {
        // The client goes before the server it talks to. restartPending is shared by the whole
        // process, so a test that changed an endpoint would otherwise leave it set for the next
        // one.
        client.reset();
        server.reset();
        restartPending = false;
    }
    // A server on these parts in the place of the last one.
    void serve(const apiServices& services)
    {
        client.reset();
        // The new server is built before the assignment destroys the last one, so for a moment
        // both exist on the same parts. The client is made after it because it needs the new port.
        server = std::make_unique<apiTestServer>(services);
        client = std::make_unique<apiClient>(server->port);
        client->anonymous();
    }

    // After refusals: no option change waits, no endpoint was added and the
    // registry holds the main playlist alone.
    void expectNoOptionEndpointOrPlaylistStored()
    {
        // Looks at the waiting changes directly and at the endpoints and playlists through the
        // API. Other tests must therefore remove what they add to the shared configuration, or
        // this check fails for their leftovers.
        EXPECT_TRUE(gConfig.pendingOptionChanges().empty());
        EXPECT_FALSE(restartPending);
        EXPECT_EQ(texts(client->api({{"op", "getendpoints"}, {"seq", "e"}}).get(), "data/endpointlist", "endpoint"),
                  std::vector<std::string>{});
        EXPECT_EQ(texts(client->api({{"op", "listplaylists"}, {"seq", "p"}}).get(), "data/playlists", "playlist"),
                  (std::vector<std::string>{"main"}));
    }

    // Members are built from top to bottom and destroyed in reverse. The log thus captures from
    // the start of the set-up, and the folder and the run outlive the server and the client that
    // use them.
    logCapture log;
    configOverride open{{"adminuser", ""}, {"adminpassword", ""}};
    tempFolder dir{"xmlapi"};
    runFixture run{withAccounts()};
    std::unique_ptr<apiTestServer> server;
    std::unique_ptr<apiClient> client;
};

TEST_F(xmlApi, EndpointsAreSetAndListedWithoutTheirSecrets)
{
    const apiHttpReply set = client->post({{"op", "setendpoint"}, {"seq", "e1"}, {"name", "xmlapi-test"},
                                           {"encoder", "mp3"}, {"bitrate", "128000"}, {"samplerate", "44100"},
                                           {"channels", "2"}, {"protocol", "3"}, {"ip", "127.0.0.1"},
                                           {"port", "8123"}, {"password", "src-pw"}, {"auth", "key-pw"}});
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.header("Content-Type"), "text/xml");
    // Compared as text, not as parsed XML, to fix the declaration, the line breaks and the place
    // of <restart> before the endpoint.
    EXPECT_TRUE(set.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<response seq=\"e1\">\n"
                                     "<restart>1</restart>\n<endpoint>\n<name>xmlapi-test</name>\n"))
        << set.body;
    EXPECT_TRUE(set.body.ends_with("</network>\n</endpoint>\n</response>\n")) << set.body;
    const auto setReply = parseApiXml(set.body);
    EXPECT_EQ(xmlAttribute(setReply.get(), "seq"), "e1");
    EXPECT_EQ(xmlText(setReply.get(), "restart"), "1");
    EXPECT_EQ(xmlText(setReply.get(), "endpoint/network/port"), "8123");

    const apiHttpReply listed = client->post({{"op", "getendpoints"}, {"seq", "e2"}, {"name", "xmlapi-test"}});
    const auto list = parseApiXml(listed.body);
    EXPECT_EQ(texts(list.get(), "data/endpointlist", "endpoint"), (std::vector<std::string>{"xmlapi-test"}));
    // The restart flag is not tied to the request that raised it: a later listing still reports
    // it.
    EXPECT_EQ(xmlText(list.get(), "restart"), "1");
    // Both the reply to the change and the later listing are searched, since either could echo the
    // fields that were sent.
    for (const std::string& body : {set.body, listed.body}) {
        EXPECT_EQ(body.find("src-pw"), std::string::npos) << body;
        EXPECT_EQ(body.find("key-pw"), std::string::npos) << body;
    }
    // Removes the endpoint from the process-wide configuration, because later tests expect an
    // empty endpoint list.
    EXPECT_EQ(xmlText(client->api({{"op", "deleteendpoint"}, {"seq", "e3"}, {"name", "xmlapi-test"}}).get(),
                      "endpoint/name"),
              "xmlapi-test");
}

TEST_F(xmlApi, PlaylistsAreListedAndPaged)
{
    const auto list = client->api({{"op", "listplaylists"}, {"seq", "p1"}});
    EXPECT_EQ(xmlText(list.get(), "data/masterplaylist"), "main");
    EXPECT_EQ(texts(list.get(), "data/playlists", "playlist"), (std::vector<std::string>{"main"}));

    // Pages count from 0: with two entries a page, page 0 holds a.mp3 and b.mp3, and page 1 holds
    // c.mp3 alone. The total is still that of the whole list, 3.
    const auto page = client->api({{"op", "playlistdata"}, {"seq", "p2"}, {"name", "main"}, {"max", "2"}, {"page", "1"}});
    EXPECT_EQ(xmlAttribute(ovnxml::findNode(page.get(), "data/playlist"), "total"), "3");
    EXPECT_EQ(xmlText(page.get(), "data/playlist/entry"), dir.path("c.mp3"));

    // Asks for the file to be deleted as well, so the check below shows that the refusal comes
    // before anything is removed from disk.
    const auto refused = client->api({{"op", "deleteplaylist"}, {"seq", "p3"}, {"name", "main"}, {"deletefile", "1"}});
    EXPECT_EQ(xmlText(refused.get(), "error"), "You cannot delete the main playlist");
    EXPECT_TRUE(std::filesystem::exists(dir.path("main.lst")));
}

TEST_F(xmlApi, CalendarEventsAreAddedAndListed)
{
    // The address carries a login, which the listing must leave out, and an "&", which has to be
    // escaped in the XML to come back whole. The date is given without leading zeros and is listed
    // as 2099/01/02.
    const apiHttpReply added = client->post({{"op", "addevent"}, {"seq", "c1"}, {"type", "relay"},
                                             {"url", "http://user:pw@relay.example/a?b=1&c=2"},
                                             {"startdate", "2099/1/2"}});
    EXPECT_EQ(added.body, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<response seq=\"c1\">\n"
                          "<data><id>1</id></data></response>\n");
    const apiHttpReply listed = client->post({{"op", "listevents"}, {"seq", "c2"}});
    const auto list = parseApiXml(listed.body);
    EXPECT_EQ(xmlAttribute(ovnxml::findNode(list.get(), "data/eventlist/event/relay"), "url"),
              "http://relay.example/a?b=1&c=2");
    EXPECT_EQ(xmlAttribute(ovnxml::findNode(list.get(), "data/eventlist/event/calendar"), "startdate"), "2099/01/02");
    EXPECT_EQ(listed.body.find("pw@"), std::string::npos);
    // Only id 1 was given out, so 9 is sure to be unknown.
    EXPECT_EQ(xmlText(client->api({{"op", "deleteevent"}, {"seq", "c3"}, {"id", "9"}}).get(), "error"), "id not found");
}

TEST_F(xmlApi, DJAccountsAreManagedWithoutShowingPasswords)
{
    // "(none)" in the error element is the answer of an operation that succeeded, so a missing
    // element does not pass for success.
    EXPECT_EQ(xmlText(client->api({{"op", "adddj"}, {"seq", "d1"}, {"name", "anna"}, {"password", "dj-pw"},
                                   {"priority", "2"}}).get(),
                      "error"),
              "(none)");
    EXPECT_EQ(xmlText(client->api({{"op", "adddj"}, {"seq", "d2"}, {"name", "anna"}, {"password", "x"},
                                   {"priority", "2"}}).get(),
                      "error"),
              "DJ `anna' already exists");
    client->api({{"op", "kickdj"}, {"seq", "d3"}, {"name", "anna"}});

    const apiHttpReply listed = client->post({{"op", "listdjs"}, {"seq", "d4"}});
    const auto list = parseApiXml(listed.body);
    EXPECT_EQ(texts(list.get(), "data/djlist", "dj"), (std::vector<std::string>{"anna"}));
    EXPECT_EQ(xmlText(list.get(), "data/djlist/dj/priority"), "2");
    // A ban shows by the element being there at all: kickdj adds it to the account's entry and
    // unkickdj takes it away again.
    EXPECT_NE(ovnxml::findNode(list.get(), "data/djlist/dj/banned"), nullptr);
    EXPECT_EQ(listed.body.find("dj-pw"), std::string::npos);

    client->api({{"op", "unkickdj"}, {"seq", "d5"}, {"name", "anna"}});
    EXPECT_EQ(ovnxml::findNode(client->api({{"op", "listdjs"}, {"seq", "d6"}}).get(), "data/djlist/dj/banned"),
              nullptr);
    // The capture began before the server was made, so this covers what was logged for each
    // request of the test.
    for (const std::string& t : log.texts()) EXPECT_EQ(t.find("dj-pw"), std::string::npos) << t;
}

// A value cut at its NUL would be checked as one text and stored as another:
// an account "ivan" with the password "Iv", an admin password "Ab".
TEST_F(xmlApi, AFieldHoldingANulChangesNothingInAnyOperation)
{
    // The account has to exist for modifydj and deletedj below, so that the NUL is the one reason
    // left to refuse them.
    ASSERT_EQ(xmlText(client->api({{"op", "adddj"}, {"seq", "d"}, {"name", "anna"}, {"password", "anna-pw-123456"},
                                   {"priority", "2"}}).get(),
                      "error"),
              "(none)");
    // Copies taken before the requests. Comparing against them afterwards shows that nothing was
    // changed, whatever the values were at the start.
    const auto djs = run.parts().djs->listDJs();
    const uniString::utf8 adminPassword = gConfig.adminPassword();
    const uniString::utf8 genre = gConfig.icyGenre();
    // The forms are written in their encoded shape and sent with postRaw, so %00 reaches the
    // server as it stands. One case has a valid genre ahead of the faulty streamtitle: the genre
    // must not be stored either, so all fields have to be checked before the first is applied.
    const struct {
        std::string form;
        const char* field;
    } cases[] = {
        {"op=adddj&name=ivan&password=Iv%00anpass123456&priority=1", "password"},
        {"op=adddj&name=iv%00an&password=Ivanpass123456", "name"},
        {"op=modifydj&name=anna&password=Iv%00anpass123456", "password"},
        {"op=deletedj&name=anna%00", "name"},
        {"op=setoptions&adminpassword=Ab%00cdefgh", "adminpassword"},
        {"op=setoptions&genre=Jazz&streamtitle=Night%00Day", "streamtitle"},
        {"op=setendpoint&name=main%00&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1"
         "&ip=127.0.0.1&port=8000",
         "name"},
        {"op=addplaylist&name=up&format=list&entry0=" + dir.path("a.mp3") + "%00.lst", "entry0"},
        {"op=addevent&type=relay&url=http://relay.example/%00&startdate=2099/1/2", "url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const apiHttpReply r = client->postRaw(c.form + "&seq=n");
        // The message names the request's field that holds the NUL, not just that there is one, so
        // a refusal for another reason does not pass.
        EXPECT_EQ(xmlText(parseApiXml(r.body).get(), "error"),
                  std::string("The value of the field ") + c.field + " holds a NUL character");
    }
    EXPECT_EQ(run.parts().djs->listDJs(), djs);
    EXPECT_EQ(gConfig.adminPassword(), adminPassword);
    EXPECT_EQ(gConfig.icyGenre(), genre);
    expectNoOptionEndpointOrPlaylistStored();
    EXPECT_EQ(ovnxml::findNode(client->api({{"op", "listevents"}, {"seq", "c"}}).get(), "data/eventlist/event"),
              nullptr);
}

// A value that the configuration file gives back trimmed, or leaves out as a
// line too long, would be another value after the next start: a padded admin
// password that then gets 401, an endpoint that cannot log in.
TEST_F(xmlApi, AValueTheFileWouldNotGiveBackChangesNothingInAnyOperation)
{
    ASSERT_EQ(xmlText(client->api({{"op", "adddj"}, {"seq", "d"}, {"name", "anna"}, {"password", "anna-pw-123456"},
                                   {"priority", "2"}}).get(),
                      "error"),
              "(none)");
    // The ports lie close together on purpose. djport takes the port after it as well, so 18004
    // would also need 18005, which djport2 holds, and 65535 would need 65536, which does not
    // exist.
    configOverride ports{{"adminport", "18080"}, {"djport", "18000"}, {"djport2", "18005"}};
    const auto djs = run.parts().djs->listDJs();
    const uniString::utf8 adminPassword = gConfig.adminPassword();
    // Longer than a line of the file may be: with "adminpassword=" in front it comes to 70014
    // bytes, against the limit of 65536.
    const std::string huge(70000, 'p');
    // A complete endpoint, so each case that appends a password or an auth value can be refused
    // for that value alone.
    const std::string endpoint = "op=setendpoint&name=main&encoder=mp3&bitrate=128000&samplerate=44100&channels=2"
                                 "&protocol=1&ip=127.0.0.1&port=8000";
    const std::string padded = "begins or ends with white space, which the configuration file drops";
    const std::string tooLong =
        "is too long for a line of the configuration file (65536 bytes, key and \"=\" included)";
    // Options and endpoints are refused under their key in the configuration file, such as
    // password_1 for the first endpoint. DJ accounts and playlists are refused under the name of
    // the request's field.
    const struct {
        std::string form;
        std::string error;
    } cases[] = {
        {"op=setoptions&adminpassword=%20Pass%20", "The value of adminpassword " + padded},
        {"op=setoptions&genre=Jazz&adminpassword=" + huge, "The value of adminpassword " + tooLong},
        {"op=setoptions&djport2=18080", "Port 18080 of djport2 is also the port of adminport"},
        {"op=setoptions&djport=18080", "Port 18080 of djport is also the port of adminport"},
        {"op=setoptions&djport=18004", "Port 18005 of djport + 1 is also the port of djport2"},
        {"op=setoptions&djport=65535", "Port 65535 of djport is out of range (0 to 65534: djport + 1 is a port too)"},
        {"op=setoptions&adminport=abc", "Port abc of adminport is not a number"},
        {endpoint + "&password=" + huge, "The value of password_1 " + tooLong},
        {endpoint + "&password=pw&auth=%09secret", "The value of plrnauth_1 " + padded},
        {"op=setendpoint&name=main%20&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1"
         "&ip=127.0.0.1&port=8000",
         "The value of endpointname_1 " + padded},
        {"op=adddj&name=ivan&password=%20Ivanpass&priority=1", "The value of password " + padded},
        {"op=adddj&name=ivan%20&password=Ivanpass&priority=1", "The value of name " + padded},
        {"op=modifydj&name=anna&priority=1&password=" + huge, "The value of password " + tooLong},
        {"op=addplaylist&name=up%20&format=list&entry0=" + dir.path("a.mp3"), "The value of name " + padded},
        {"op=addplaylist&name=up&format=file&filename=" + dir.path("main.lst") + "%20",
         "The value of filename " + padded},
    };
    for (const auto& c : cases) {
        // Cut to 120 characters because some forms hold the 70000-byte value, which would flood a
        // failure message.
        SCOPED_TRACE(c.form.substr(0, 120));
        const apiHttpReply r = client->postRaw(c.form + "&seq=n");
        EXPECT_EQ(xmlText(parseApiXml(r.body).get(), "error"), c.error);
    }
    EXPECT_EQ(run.parts().djs->listDJs(), djs);
    EXPECT_EQ(gConfig.adminPassword(), adminPassword);
    // The ports have to be those of the override above, so neither side of a refused clash was
    // stored.
    EXPECT_EQ(gConfig.adminPort(), 18080);
    EXPECT_EQ(gConfig.corvaneSourceListenPort(), 18000);
    EXPECT_EQ(gConfig.plrnSourceListenPort(), 18005);
    expectNoOptionEndpointOrPlaylistStored();
}

TEST_F(xmlApi, AMissingSubsystemOrSeqStillGetsAWellFormedAnswer)
{
    // The request is answered with status 200 and an error element, so a client has to read the
    // body to learn that it was refused.
    const apiHttpReply noSeq = client->post({{"op", "listdjs"}});
    EXPECT_EQ(noSeq.status, 200);
    EXPECT_EQ(xmlText(parseApiXml(noSeq.body).get(), "error"), "Missing seq parameter");

    // A null playlist manager stands for a subsystem that is not running. The operation has to
    // check for it and answer with an error instead of using the pointer.
    serve({&gConfig, nullptr, &run.calendar(), run.parts().djs});
    EXPECT_EQ(xmlText(client->api({{"op", "listplaylists"}, {"seq", "m1"}}).get(), "error"), "No playlist manager");
}

} // namespace
