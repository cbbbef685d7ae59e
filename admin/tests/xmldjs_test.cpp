#include "admin/xmldjs.h"

#include "admin/tests/xmlfakes.h"
#include "admin/tests/xmltest.h"
#include "core/tests/support/logcapture.h"
#include "engine/run.h"
#include "playlists/calendarmgr.h"
#include "playlists/calendarswitch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class noSwitch : public calendarSwitch {
public:
    bool activatePlaylist(int, const uniString::utf8&, bool, int, bool, long, time_t) override { return true; }
    void deactivatePlaylist(int) override {}
    bool enableDJ(const uniString::utf8&, bool) override { return true; }
    void disableDJ(const uniString::utf8&) override {}
    void enableRelay(const std::string&, int) override {}
    void disableRelay(const std::string&, int) override {}
};

class xmlDJs : public ::testing::Test {
protected:
    void SetUp() override
    {
        djs.addDJ("anna", "anna-secret", 3);
        djs.addDJ("ben", "ben-secret", 1);
    }
    xmlReply run(apiOperation op, const apiParams& form) { return runXml(op, services, form); }

    logCapture log;
    accountDJs djs;
    noSwitch target;
    calendarMgr calendar{target, [] { return time_t(86400); }};
    apiServices services{nullptr, nullptr, &calendar, &djs};
};

TEST_F(xmlDJs, ListShowsEveryAccountWithoutItsPassword)
{
    djs.accounts.at("ben").enabled = true;
    const xmlReply r = run(xmlListDJs, {});
    EXPECT_EQ(r.all("/response/data/djlist/dj/name"), (std::vector<std::string>{"anna", "ben"}));
    EXPECT_EQ(r.all("/response/data/djlist/dj/priority"), (std::vector<std::string>{"3", "1"}));
    EXPECT_EQ(r.all("/response/data/djlist/dj/enabled"), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(r.children("/response/data/djlist/dj"), (std::vector<std::string>{"name", "priority", "enabled"}));
    EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
}

TEST_F(xmlDJs, RepliesHaveTheirFixedBytes)
{
    djs.addDJ("r&b", "x", -2);
    djs.accounts.at("ben").enabled = true;
    struct tm until {};
    until.tm_year = 2030 - 1900;
    until.tm_mon = 0;
    until.tm_mday = 2;
    until.tm_hour = 3;
    until.tm_min = 4;
    until.tm_sec = 5;
    until.tm_isdst = -1;
    djs.now = static_cast<long>(mktime(&until)) - 30;
    run(xmlKickDJ, xmlForm({{"name", "anna"}, {"duration", "0:0:30"}}));
    EXPECT_EQ(run(xmlListDJs, {}).body,
              "<data>\n<djlist>\n"
              "<dj>\n<name>anna</name>\n<priority>3</priority>\n<enabled>0</enabled>\n"
              "<banned>\n<year>2030</year>\n<month>1</month>\n<day>2</day>\n<hour>3</hour>\n<minute>4</minute>\n"
              "<second>5</second>\n</banned>\n</dj>\n"
              "<dj>\n<name>ben</name>\n<priority>1</priority>\n<enabled>1</enabled>\n</dj>\n"
              "<dj>\n<name>r&amp;b</name>\n<priority>-2</priority>\n<enabled>0</enabled>\n</dj>\n"
              "</djlist>\n</data>\n");
    EXPECT_EQ(run(xmlListDJs, xmlForm({{"name", "nobody"}})).body, "<data>\n<djlist>\n</djlist>\n</data>\n");
    EXPECT_EQ(run(xmlAddDJ, xmlForm({{"name", "carl"}, {"password", "p"}, {"priority", "1"}})).body, "");
    EXPECT_EQ(run(xmlModifyDJ, xmlForm({{"name", "carl"}, {"password", "q"}, {"priority", "2"}})).body, "");
    EXPECT_EQ(run(xmlKickDJ, {}).body, "");
    EXPECT_EQ(run(xmlUnkickDJ, xmlForm({{"name", "carl"}})).body, "");
    EXPECT_EQ(run(xmlDeleteDJ, xmlForm({{"name", "carl"}})).body, "");
    EXPECT_EQ(run(xmlDeleteDJ, xmlForm({{"name", "carl"}})).body,
              "<error>deleteDJ `carl&apos; does not exist.</error>\n");
    EXPECT_EQ(run(xmlUnkickDJ, {}).body, "<error>No name provided</error>\n");
}

TEST_F(xmlDJs, NameFiltersExactly)
{
    djs.addDJ("a<&>\"'", "x", 1);
    const struct {
        std::string name;
        std::vector<std::string> listed;
    } cases[] = {{"anna", {"anna"}}, {"Anna", {}}, {"nobody", {}}, {"a<&>\"'", {"a<&>\"'"}}};
    for (const auto& c : cases) {
        const xmlReply r = run(xmlListDJs, xmlForm({{"name", c.name}}));
        ASSERT_NE(r.find("/response/data/djlist"), nullptr) << r.text;
        EXPECT_EQ(r.all("/response/data/djlist/dj/name"), c.listed) << c.name;
    }
}

TEST_F(xmlDJs, AnEmptyManagerListsAnEmptyList)
{
    djs.accounts.clear();
    const xmlReply r = run(xmlListDJs, {});
    ASSERT_NE(r.find("/response/data/djlist"), nullptr);
    EXPECT_TRUE(r.find("/response/data/djlist")->childrenEmpty());
}

TEST_F(xmlDJs, AddAndModifyNeedAllThreeFields)
{
    const struct {
        apiParams form;
        std::string error;
    } cases[] = {
        {xmlForm({{"password", "p"}, {"priority", "1"}}), "Name is missing"},
        {xmlForm({{"name", "c"}, {"priority", "1"}}), "Password is missing"},
        {xmlForm({{"name", "c"}, {"password", "p"}}), "Priority is missing"},
        {xmlForm({{"name", "c"}}), "Password is missing"},
    };
    for (apiOperation op : {xmlAddDJ, xmlModifyDJ})
        for (const auto& c : cases) EXPECT_EQ(run(op, c.form).error(), c.error);
    EXPECT_EQ(djs.accounts.size(), 2u);
}

// The configuration file holds an account a line: one with a line break
// would answer success and be gone after the next start.
TEST_F(xmlDJs, AddAndModifyRefuseALineBreakInLoginOrPassword)
{
    const struct {
        const char* name;
        const char* password;
        const char* error;
    } cases[] = {
        {"ev\nil", "p", "The value of name holds a line break or NUL character"},
        {"ev\ril", "p", "The value of name holds a line break or NUL character"},
        {"anna", "p\r\nq", "The value of password holds a line break or NUL character"},
        {"anna", "p\n", "The value of password holds a line break or NUL character"},
    };
    for (apiOperation op : {xmlAddDJ, xmlModifyDJ})
        for (const auto& c : cases) {
            EXPECT_EQ(run(op, xmlForm({{"name", c.name}, {"password", c.password}, {"priority", "1"}})).error(),
                      c.error)
                << c.name;
        }
    EXPECT_EQ(djs.accounts.size(), 2u);
    EXPECT_EQ(djs.accounts.at("anna").password, uniString::utf8("anna-secret"));
}

TEST_F(xmlDJs, AddStoresTheAccountAndRefusesATakenLogin)
{
    const xmlReply added = run(xmlAddDJ, xmlForm({{"name", "carl"}, {"password", "pw"}, {"priority", "none"}}));
    EXPECT_FALSE(added.failed()) << added.text;
    EXPECT_EQ(added.children("/response"), std::vector<std::string>{});
    ASSERT_EQ(djs.accounts.count("carl"), 1u);
    EXPECT_EQ(djs.accounts.at("carl").priority, 0);
    EXPECT_EQ(djs.accounts.at("carl").password, uniString::utf8("pw"));

    EXPECT_EQ(run(xmlAddDJ, xmlForm({{"name", "anna"}, {"password", "new"}, {"priority", "9"}})).error(),
              "DJ `anna' already exists");
    EXPECT_EQ(djs.accounts.at("anna").password, uniString::utf8("anna-secret"));
}

TEST_F(xmlDJs, ModifyReplacesPasswordAndPriority)
{
    EXPECT_FALSE(run(xmlModifyDJ, xmlForm({{"name", "anna"}, {"password", "fresh"}, {"priority", " 7x"}})).failed());
    EXPECT_EQ(djs.accounts.at("anna").password, uniString::utf8("fresh"));
    EXPECT_EQ(djs.accounts.at("anna").priority, 7);
    EXPECT_EQ(run(xmlModifyDJ, xmlForm({{"name", "zed"}, {"password", "p"}, {"priority", "1"}})).error(),
              "DJ `zed' could not be found");
}

TEST_F(xmlDJs, DeleteRemovesTheCalendarEventsFirst)
{
    calendar.addDJEventLocked("2099/01/01", "", "", "", "", "", "", "anna");
    calendar.addDJEventLocked("2099/01/01", "", "", "", "", "", "", "ghost");
    calendar.addDJEventLocked("2099/01/01", "", "", "", "", "", "", "ben");

    EXPECT_FALSE(run(xmlDeleteDJ, xmlForm({{"name", "anna"}})).failed());
    EXPECT_EQ(djs.accounts.count("anna"), 0u);
    EXPECT_EQ(run(xmlDeleteDJ, xmlForm({{"name", "ghost"}})).error(), "deleteDJ `ghost' does not exist.");
    EXPECT_EQ(calendar.eventCount(), 1u);
    EXPECT_EQ(run(xmlDeleteDJ, {}).error(), "Name is missing");
    EXPECT_EQ(calendar.eventCount(), 1u);
}

TEST(xmlBanSeconds, ReadsHoursMinutesAndSeconds)
{
    const struct {
        std::string text;
        long seconds;
    } cases[] = {
        {"00:15:00", 900}, {"0:90:0", 5400}, {"00:00:30", 30}, {"1::30", 3630}, {"-1:0:0", -3600},
        {"+2:-1:0", 7140}, {"5", 18000},     {"x:y:z", 0},     {"", 0},        {"0:0:1:99", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(xmlBanSeconds(uniString::utf8(c.text)), c.seconds) << c.text;
}

TEST_F(xmlDJs, KickBansTheNamedOrOnAirDJ)
{
    djs.onAir = "ben";
    EXPECT_FALSE(run(xmlKickDJ, {}).failed());
    EXPECT_EQ(djs.banOf("ben"), djs.now + 900);
    EXPECT_TRUE(djs.stopRequested);

    EXPECT_FALSE(run(xmlKickDJ, xmlForm({{"name", "anna"}, {"duration", "00:00:30"}})).failed());
    EXPECT_EQ(djs.banOf("anna"), djs.now + 30);
    EXPECT_FALSE(run(xmlKickDJ, xmlForm({{"name", "nobody"}})).failed());
}

TEST_F(xmlDJs, ABanShowsInLocalTimeUntilItEnds)
{
    struct tm until {};
    until.tm_year = 2030 - 1900;
    until.tm_mon = 0;
    until.tm_mday = 2;
    until.tm_hour = 3;
    until.tm_min = 4;
    until.tm_sec = 5;
    until.tm_isdst = -1;
    const time_t end = mktime(&until);
    djs.now = static_cast<long>(end) - 30;
    run(xmlKickDJ, xmlForm({{"name", "anna"}, {"duration", "0:0:30"}}));

    const xmlReply r = run(xmlListDJs, xmlForm({{"name", "anna"}}));
    EXPECT_EQ(r.children("/response/data/djlist/dj/banned"),
              (std::vector<std::string>{"year", "month", "day", "hour", "minute", "second"}));
    const std::string b = "/response/data/djlist/dj/banned/";
    EXPECT_EQ(r.at(b + "year") + "-" + r.at(b + "month") + "-" + r.at(b + "day") + " " + r.at(b + "hour") + ":" +
                  r.at(b + "minute") + ":" + r.at(b + "second"),
              "2030-1-2 3:4:5");

    djs.now += 31;
    EXPECT_EQ(run(xmlListDJs, xmlForm({{"name", "anna"}})).find("/response/data/djlist/dj/banned"), nullptr);
}

TEST_F(xmlDJs, UnkickLiftsTheBan)
{
    run(xmlKickDJ, xmlForm({{"name", "anna"}}));
    ASSERT_NE(djs.banOf("anna"), 0);
    EXPECT_FALSE(run(xmlUnkickDJ, xmlForm({{"name", "anna"}})).failed());
    EXPECT_EQ(djs.banOf("anna"), 0);
    EXPECT_EQ(run(xmlListDJs, {}).find("/response/data/djlist/dj/banned"), nullptr);
    EXPECT_EQ(run(xmlUnkickDJ, {}).error(), "No name provided");
    EXPECT_EQ(run(xmlUnkickDJ, xmlForm({{"name", "zed"}})).error(), "DJ zed was not found");
}

TEST_F(xmlDJs, WithoutADJManagerTheChangesAnswerAnError)
{
    const apiServices none;
    for (apiOperation op : {xmlAddDJ, xmlModifyDJ, xmlDeleteDJ, xmlKickDJ, xmlUnkickDJ})
        EXPECT_EQ(runXml(op, none, xmlForm({{"name", "a"}, {"password", "p"}, {"priority", "1"}})).error(),
                  "No DJ manager");
}

} // namespace
