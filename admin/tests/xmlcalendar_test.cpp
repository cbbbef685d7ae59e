#include "admin/xmlcalendar.h"

#include "admin/tests/xmltest.h"
#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "playlists/calendarmgr.h"
#include "playlists/calendarswitch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// Records what the events switch.
class recordingSwitch : public calendarSwitch {
public:
    bool activatePlaylist(int id, const uniString::utf8&, bool, int, bool, long, time_t) override
    {
        calls.push_back("+P:" + std::to_string(id));
        return true;
    }
    void deactivatePlaylist(int id) override { calls.push_back("-P:" + std::to_string(id)); }
    bool enableDJ(const uniString::utf8& name, bool) override
    {
        calls.push_back("+D:" + name.hideAsString());
        return true;
    }
    void disableDJ(const uniString::utf8& name) override { calls.push_back("-D:" + name.hideAsString()); }
    void enableRelay(const std::string& url, int) override { calls.push_back("+R:" + url); }
    void disableRelay(const std::string& url, int) override { calls.push_back("-R:" + url); }

    std::vector<std::string> calls;
};

class xmlCalendar : public ::testing::Test {
protected:
    xmlReply run(apiOperation op, const apiParams& form) { return runXml(op, services, form); }
    std::string add(const apiParams& form)
    {
        const xmlReply r = run(xmlAddEvent, form);
        EXPECT_FALSE(r.failed()) << r.text;
        return r.at("/response/data/id");
    }
    const ovnxml::node* event(const xmlReply& list, const std::string& id)
    {
        for (const ovnxml::node* e : list.nodes("/response/data/eventlist/event"))
            if (ovnxml::subNodeText<std::string>(e, "id", "") == id) return e;
        return nullptr;
    }
    static std::string attribute(const ovnxml::node* n, const std::string& path, const std::string& key)
    {
        const ovnxml::node* found = n ? ovnxml::findNode(n, path) : nullptr;
        return found ? ovnxml::attributeOrDefault(found, key, "<absent>") : "<no element>";
    }

    // Local time of 2099-01-05 at the hour given, in the window of the events below.
    static time_t on5January2099(int hour)
    {
        struct tm t {};
        t.tm_year = 199;
        t.tm_mon = 0;
        t.tm_mday = 5;
        t.tm_hour = hour;
        t.tm_min = 30;
        t.tm_isdst = -1;
        return mktime(&t);
    }
    // An event that the pass at 10:30 activates.
    std::string addActive(apiParams form)
    {
        form[uniString::utf8("startdate")] = "2099/01/05";
        form[uniString::utf8("starttime")] = "10:00:00";
        form[uniString::utf8("duration")] = "01:00:00";
        const std::string id = add(form);
        now = on5January2099(10);
        calendar.timeSlice();
        return id;
    }

    logCapture log;
    recordingSwitch target;
    // Before the events' dates until a test moves it.
    time_t now = 86400;
    calendarMgr calendar{target, [this] { return now; }};
    apiServices services{nullptr, nullptr, &calendar, nullptr};
};

TEST_F(xmlCalendar, RepliesHaveTheirFixedBytes)
{
    EXPECT_EQ(run(xmlListEvents, {}).body, "<data><eventlist>\n</eventlist></data>\n");
    const apiParams rock = xmlForm({{"type", "playlist"}, {"name", "rock & roll"}, {"startdate", "2099/1/5"}});
    EXPECT_EQ(run(xmlAddEvent, rock).body, "<data><id>1</id></data>");
    run(xmlAddEvent, xmlForm({{"type", "relay"}, {"url", "http://user:s3cret@src.example/a?x=1&y=2"},
                              {"duration", "1:0:0"}}));
    EXPECT_EQ(run(xmlListEvents, {}).body,
              "<data><eventlist>\n"
              "<event type=\"playlist\">\n"
              "<playlist loopatend=\"0\" shuffle=\"inherit\" priority=\"1\" >rock &amp; roll</playlist>\n"
              "<active>0</active>\n<id>1</id>\n"
              "<calendar  starttime=\"00:00:00\" startdate=\"2099/01/05\" timeoffset=\"00:00:00\" />\n"
              "</event>\n"
              "<event type=\"relay\">\n"
              "<relay priority=\"1\" url=\"http://src.example/a?x=1&amp;y=2\" />\n"
              "<active>0</active>\n<id>2</id>\n"
              "<calendar  starttime=\"00:00:00\" duration=\"01:00:00\" />\n"
              "</event>\n"
              "</eventlist></data>\n");
    EXPECT_EQ(run(xmlDeleteEvent, xmlForm({{"id", "1"}})).body, "");
    EXPECT_EQ(run(xmlAbortEvent, {}).body, "");
    EXPECT_EQ(run(xmlDeleteEvent, {}).body, "<error>id value is out of range</error>\n");
    EXPECT_EQ(run(xmlAddEvent, xmlForm({{"type", "x"}})).body, "<error>Event type x is not supported.</error>\n");
}

TEST_F(xmlCalendar, AddedEventsListWithTheirDefaults)
{
    EXPECT_EQ(add(xmlForm({{"type", "playlist"}, {"name", "rock & roll"}, {"startdate", "2099/1/5"}})), "1");
    EXPECT_EQ(add(xmlForm({{"type", "dj"}, {"name", "anna"}, {"startdate", "2099/01/01"}, {"starttime", "7:5:0"},
                           {"priority", "9"}, {"repeat", "62"}})),
              "2");
    EXPECT_EQ(add(xmlForm({{"type", "relay"}, {"url", "http://src.example/a?x=1&y=2"}, {"duration", "1:0:0"}})), "3");

    const xmlReply r = run(xmlListEvents, {});
    const ovnxml::node* playlist = event(r, "1");
    ASSERT_NE(playlist, nullptr) << r.text;
    EXPECT_EQ(ovnxml::attributeOrDefault(playlist, "type", ""), "playlist");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(playlist, "playlist", ""), "rock & roll");
    EXPECT_EQ(attribute(playlist, "playlist", "loopatend"), "0");
    EXPECT_EQ(attribute(playlist, "playlist", "shuffle"), "inherit");
    EXPECT_EQ(attribute(playlist, "playlist", "priority"), "1");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(playlist, "active", ""), "0");
    EXPECT_EQ(attribute(playlist, "calendar", "starttime"), "00:00:00");
    EXPECT_EQ(attribute(playlist, "calendar", "startdate"), "2099/01/05");
    EXPECT_EQ(attribute(playlist, "calendar", "timeoffset"), "00:00:00");
    EXPECT_EQ(attribute(playlist, "calendar", "enddate"), "<absent>");
    EXPECT_EQ(attribute(playlist, "calendar", "duration"), "<absent>");
    EXPECT_EQ(attribute(playlist, "calendar", "repeat"), "<absent>");

    const ovnxml::node* dj = event(r, "2");
    EXPECT_EQ(ovnxml::subNodeText<std::string>(dj, "dj", ""), "anna");
    EXPECT_EQ(attribute(dj, "dj", "archive"), "inherit");
    EXPECT_EQ(attribute(dj, "dj", "priority"), "<absent>");
    EXPECT_EQ(attribute(dj, "calendar", "starttime"), "07:05:00");
    EXPECT_EQ(attribute(dj, "calendar", "timeoffset"), "<absent>");
    EXPECT_EQ(attribute(dj, "calendar", "repeat"), "62");

    const ovnxml::node* relay = event(r, "3");
    EXPECT_EQ(attribute(relay, "relay", "url"), "http://src.example/a?x=1&y=2");
    EXPECT_EQ(attribute(relay, "calendar", "duration"), "01:00:00");
}

TEST_F(xmlCalendar, ARelayUrlIsListedWithoutItsCredentials)
{
    add(xmlForm({{"type", "relay"}, {"url", "http://user:s3cret@src.example:8000/live"}}));
    const xmlReply r = run(xmlListEvents, {});
    EXPECT_EQ(attribute(event(r, "1"), "relay", "url"), "http://src.example:8000/live");
    EXPECT_EQ(r.text.find("s3cret"), std::string::npos);
}

TEST_F(xmlCalendar, NamesWithMarkupOrControlCharactersKeepTheListWellFormed)
{
    add(xmlForm({{"type", "playlist"}, {"name", "a</playlist><x>\x01\xFF"}}));
    const xmlReply r = run(xmlListEvents, {});
    EXPECT_EQ(ovnxml::subNodeText<std::string>(event(r, "1"), "playlist", ""),
              "a</playlist><x>\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(xmlCalendar, AddRefusesBadEventsWithoutUsingAnId)
{
    const struct {
        apiParams form;
        std::string error;
    } cases[] = {
        {xmlForm({{"type", "Playlist"}, {"name", "x"}}), "Event type Playlist is not supported."},
        {xmlForm({{"name", "x"}}), "Event type  is not supported."},
        {xmlForm({{"type", "playlist"}}), "Playlist name cannot be empty"},
        {xmlForm({{"type", "dj"}}), "DJ name cannot be empty"},
        {xmlForm({{"type", "relay"}, {"name", "x"}}), "Relay url cannot be empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(xmlAddEvent, c.form).error(), c.error);
    EXPECT_EQ(calendar.eventCount(), 0u);
    EXPECT_EQ(add(xmlForm({{"type", "relay"}, {"url", "http://a/"}})), "1");
}

// The relay's GET from this host would drive the daemon's own listeners.
TEST_F(xmlCalendar, AddRefusesARelayOfTheDaemonsOwnPorts)
{
    config options;
    options.assign_adminPort(0, "18080");
    options.assign_corvaneSourceListenPort(0, "18000");
    options.assign_plrnSourceListenPort(0, "18005");
    services.options = &options;
    for (const char* url : {"http://localhost:18080/quit", "http://127.0.0.1:18080/toggleshuffle", " 127.0.0.1:18001 ",
                            "http://dj:pw@127.0.0.2:18005/", "http://0.0.0.0:18000/"}) {
        SCOPED_TRACE(url);
        const xmlReply r = run(xmlAddEvent, xmlForm({{"type", "relay"}, {"url", url}}));
        EXPECT_EQ(r.error(), "Relay url cannot name a port of this daemon");
        EXPECT_EQ(r.text.find("pw@"), std::string::npos);
    }
    EXPECT_EQ(calendar.eventCount(), 0u);
    EXPECT_TRUE(target.calls.empty());
    // Other ports of this host and the same ports elsewhere are relayed.
    EXPECT_EQ(add(xmlForm({{"type", "relay"}, {"url", "http://127.0.0.1:18081/live"}})), "1");
    EXPECT_EQ(add(xmlForm({{"type", "relay"}, {"url", "http://192.0.2.7:18080/live"}})), "2");
}

TEST_F(xmlCalendar, DeleteSwitchesTheEventOffAndRemovesIt)
{
    const std::string id = addActive(xmlForm({{"type", "dj"}, {"name", "anna"}}));
    ASSERT_EQ(target.calls, (std::vector<std::string>{"+D:anna"}));
    EXPECT_EQ(ovnxml::subNodeText<std::string>(event(run(xmlListEvents, {}), id), "active", ""), "1");
    EXPECT_FALSE(run(xmlDeleteEvent, xmlForm({{"id", id}})).failed());
    EXPECT_EQ(calendar.eventCount(), 0u);
    EXPECT_EQ(target.calls, (std::vector<std::string>{"+D:anna", "-D:anna"}));

    const struct {
        apiParams form;
        std::string error;
    } cases[] = {{{}, "id value is out of range"},
                 {xmlForm({{"id", "-3"}}), "id value is out of range"},
                 {xmlForm({{"id", id}}), "id not found"}};
    for (const auto& c : cases) EXPECT_EQ(run(xmlDeleteEvent, c.form).error(), c.error);
}

TEST_F(xmlCalendar, AbortSwitchesOffButKeepsTheEvent)
{
    const std::string id = addActive(xmlForm({{"type", "relay"}, {"url", "http://a/"}}));
    ASSERT_EQ(target.calls, (std::vector<std::string>{"+R:http://a/"}));
    EXPECT_FALSE(run(xmlAbortEvent, xmlForm({{"id", id}})).failed());
    EXPECT_EQ(target.calls, (std::vector<std::string>{"+R:http://a/", "-R:http://a/"}));
    EXPECT_EQ(ovnxml::subNodeText<std::string>(event(run(xmlListEvents, {}), id), "active", ""), "0");
    EXPECT_EQ(calendar.eventCount(), 1u);

    EXPECT_EQ(run(xmlAbortEvent, xmlForm({{"id", ""}})).error(), "id value is out of range");
    EXPECT_EQ(run(xmlAbortEvent, xmlForm({{"id", "7"}})).error(), "id not found");
    EXPECT_EQ(calendar.eventCount(), 1u);
}

TEST_F(xmlCalendar, AbortWithoutAnIdSwitchesOffEveryActiveEvent)
{
    addActive(xmlForm({{"type", "dj"}, {"name", "anna"}}));
    addActive(xmlForm({{"type", "dj"}, {"name", "ben"}}));
    add(xmlForm({{"type", "dj"}, {"name", "later"}, {"startdate", "2099/02/01"}}));
    target.calls.clear();
    EXPECT_FALSE(run(xmlAbortEvent, {}).failed());
    EXPECT_EQ(target.calls, (std::vector<std::string>{"-D:anna", "-D:ben"}));
    EXPECT_EQ(calendar.eventCount(), 3u);
}

TEST_F(xmlCalendar, WithoutACalendarEveryOperationAnswersAnError)
{
    const apiServices none;
    for (apiOperation op : {xmlListEvents, xmlAddEvent, xmlDeleteEvent, xmlAbortEvent})
        EXPECT_EQ(runXml(op, none, xmlForm({{"type", "dj"}, {"name", "x"}, {"id", "1"}})).error(), "No calendar");
}

} // namespace
