// Endpoints, DJ accounts and playlists read out of the per-index options, and
// the two endpoint edits.

#include "config/config.h"
#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The names as getEndpointList reports them, which for an endpoint without a stored name is
// "endpoint" and its number.
std::vector<std::string> names(const config& c)
{
    std::vector<config::endpointInfo_t> list;
    c.getEndpointList(list);
    std::vector<std::string> r;
    for (const auto& e : list) r.push_back(e.endpointName.hideAsString());
    return r;
}

// Fills in a complete record, so that comparing it with one read back shows a field that was lost
// on the way. The two metadata flags get opposite values, so mixing them up would show too. The
// port must not be 0, which setEndpoint refuses.
config::endpointInfo_t record(const char* name, int bitrate, int port = 8001)
{
    config::endpointInfo_t e;
    e.endpointName = name;
    e.encoderInfo = {"mp3", bitrate, 44100, 2, 3, 1};
    e.networkInfo.protocol = config::PROTO_PLRN2;
    e.networkInfo.server = "example.org";
    e.networkInfo.port = port;
    e.networkInfo.password = "pw";
    e.networkInfo.plrnStreamID = 4;
    e.networkInfo.plrnUserID = "u";
    e.networkInfo.plrnAuth = "a";
    e.networkInfo.plrnRadioMetadata = true;
    e.networkInfo.plrnNewMetadata = false;
    return e;
}

class endpoints : public testing::Test {
protected:
    // Does not empty the config first; tests that load several texts into the same one call
    // clearAll in between.
    void load(const std::string& text) { c.load(dir.write("a.conf", text)); }
    // Counts from 1 as the options do. A missing endpoint throws out of list.at instead of reading
    // past the end.
    config::endpointInfo_t at(unsigned long n) const
    {
        std::vector<config::endpointInfo_t> list;
        c.getEndpointList(list);
        return list.at(n - 1);
    }
    tempFolder dir;
    config c;
};

TEST_F(endpoints, noneWithoutOutprotocol)
{
    load("bitrate_1=1\n");
    EXPECT_TRUE(names(c).empty());
    // Slot 0 is counted although it is no endpoint, so this is one more than the number of
    // endpoints throughout these tests.
    EXPECT_EQ(c.numOutConnections(), 1u);
    config::endpointInfo_t out = record("untouched", 1);
    // Nothing of that name exists, so the call returns false and must leave the caller's record
    // alone.
    EXPECT_FALSE(c.deleteEndpoint("endpoint1", out));
    EXPECT_EQ(out, record("untouched", 1));
    c.setEndpoint(record("first", 64000));
    EXPECT_EQ(names(c), (std::vector<std::string>{"first"}));
    EXPECT_EQ(c.numOutConnections(), 2u);
}

TEST_F(endpoints, outprotocolAloneDecidesWhichExist)
{
    // The highest outprotocol index is 3, so there are three endpoints. The gap at 2 is filled
    // with defaults, and bitrate_5 creates nothing on its own.
    load("outprotocol_1=2\noutprotocol_3=3\nbitrate_5=1\nserverport_1=9000\nplrnnewmetadata_1=5\n");
    EXPECT_EQ(names(c), (std::vector<std::string>{"endpoint1", "endpoint2", "endpoint3"}));
    const auto second = at(2);
    EXPECT_EQ(second.networkInfo.protocol, config::PROTO_CORVANE1);
    EXPECT_EQ(second.networkInfo.port, 8000);
    EXPECT_EQ(second.encoderInfo.bitrate, 96000);
    EXPECT_EQ(second.encoderInfo.encoder.hideAsString(), "aacp");
    EXPECT_EQ(second.networkInfo.password.hideAsString(), config::builtInStreamPassword());
    EXPECT_EQ(at(1).networkInfo.port, 9000);
    // The option holds the number 5; any value of the record's flag other than true would mean the
    // number was not reduced to yes or no.
    EXPECT_TRUE(at(1).networkInfo.plrnNewMetadata);
    EXPECT_EQ(c.numOutConnections(), 4u);

    // The list function takes other containers as well as a vector.
    std::list<config::endpointInfo_t> asList;
    c.getEndpointList(asList);
    EXPECT_EQ(asList.size(), 3u);
    EXPECT_EQ(asList.back().networkInfo.protocol, config::PROTO_PLRN21);
}

TEST_F(endpoints, setReplacesByNameOrAppends)
{
    load("outprotocol_1=1\noutprotocol_2=1\nendpointname_1=Main\noutprotocol_3=1\n");
    restartPending = false;
    // Slot 2 has no name in the file but is listed as "endpoint2", so this replaces it instead of
    // adding a fourth endpoint.
    c.setEndpoint(record("endpoint2", 128000));
    EXPECT_TRUE(restartPending);
    EXPECT_EQ(at(2), record("endpoint2", 128000));
    // The record's flags are stored as the numbers 0 and 1.
    EXPECT_EQ(c.native_fetch_plrnNewMetadata(2), 0);
    EXPECT_EQ(c.native_fetch_plrnRadioMetadata(2), 1);

    c.setEndpoint(record("main", 1)); // names match byte for byte
    // "main" does not match "Main" and is appended as the fourth endpoint, which makes the
    // connection count 5.
    EXPECT_EQ(names(c), (std::vector<std::string>{"Main", "endpoint2", "endpoint3", "main"}));
    EXPECT_EQ(c.numOutConnections(), 5u);
}

// The endpoints here come from the streamid entries of the inherited file. Both edits must find
// them by their listed name, although the stored name is empty.
TEST_F(endpoints, unnamedEndpointsAreFoundByTheirListedName)
{
    dir.write("server.conf", "streamid_1=1\nstreamid_2=2\n");
    load("inheritconfig=@/server.conf\n");
    EXPECT_EQ(c.native_fetch_endpointName(2).hideAsString(), ""); // derived endpoints keep no name
    EXPECT_EQ(names(c), (std::vector<std::string>{"endpoint1", "endpoint2"}));

    c.setEndpoint(record("endpoint2", 32000));
    EXPECT_EQ(names(c), (std::vector<std::string>{"endpoint1", "endpoint2"}));
    EXPECT_EQ(at(2).encoderInfo.bitrate, 32000);

    config::endpointInfo_t out;
    EXPECT_TRUE(c.deleteEndpoint("endpoint1", out));
    // The caller gets the listed name, not the empty stored one.
    EXPECT_EQ(out.endpointName.hideAsString(), "endpoint1");
    // The remaining endpoint moves to slot 1 but is still called "endpoint2", because setEndpoint
    // stored that name; an unnamed one would now be listed as "endpoint1".
    EXPECT_EQ(names(c), (std::vector<std::string>{"endpoint2"}));
}

TEST_F(endpoints, deleteMovesLaterEndpointsDown)
{
    load("outprotocol_1=1\noutprotocol_2=2\noutprotocol_3=3\nendpointname_3=third\nbitrate_1=1\nbitrate_2=2\nbitrate_3=3\n");
    const auto first = at(1);
    config::endpointInfo_t out;
    restartPending = false;
    // Numbers just outside 1 to 3 match nothing, and a failed delete must not ask for a restart.
    EXPECT_FALSE(c.deleteEndpoint("endpoint0", out));
    EXPECT_FALSE(c.deleteEndpoint("endpoint4", out));
    EXPECT_FALSE(restartPending);

    EXPECT_TRUE(c.deleteEndpoint("endpoint1", out));
    EXPECT_TRUE(restartPending);
    EXPECT_EQ(out, first);
    // Names travel with their endpoint: the former second one now stands first and is still
    // "endpoint2".
    EXPECT_EQ(names(c), (std::vector<std::string>{"endpoint2", "third"}));
    EXPECT_EQ(at(1).encoderInfo.bitrate, 2);
    EXPECT_EQ(at(2).networkInfo.protocol, config::PROTO_PLRN21);
    EXPECT_EQ(c.numOutConnections(), 3u);
    // Each option has its own list. If one of them kept its old length, its values would no longer
    // line up with the endpoints after the next edit.
    EXPECT_EQ(c.count_encodingBitrate(), 3u); // every option shrinks with the endpoints
    EXPECT_EQ(c.count_endpointName(), 3u);
    // The former third endpoint has the name "third" and is not found under its number.
    EXPECT_FALSE(c.deleteEndpoint("endpoint3", out));
}

// setEndpoint checks the record before it changes anything, so after a refusal the list is as it
// was.
TEST_F(endpoints, setRefusesWhatCouldNotBeWrittenBack)
{
    load("outprotocol_1=1\n");
    auto bad = record("x\nadminport=1", 1);
    EXPECT_THROW(c.setEndpoint(bad), std::runtime_error);
    bad = record("ok", 1, 0);
    EXPECT_THROW(c.setEndpoint(bad), std::runtime_error);
    bad = record("ok", 1, 70000);
    EXPECT_THROW(c.setEndpoint(bad), std::runtime_error);
    bad = record("ok", 1);
    // Built with its length, so that the NUL and what follows it are really part of the value.
    bad.networkInfo.plrnAuth = std::string("a\0b", 3);
    EXPECT_THROW(c.setEndpoint(bad), std::runtime_error);
    EXPECT_EQ(names(c), (std::vector<std::string>{"endpoint1"}));

    // The line holds its slot's key: "password_2=" and the value.
    const std::string head = "password_2=";
    // Each row changes one field of a valid record, so the expected error can only come from that
    // field. The lambdas capture nothing, which is what lets them convert to the function pointer.
    const struct {
        void (*edit)(config::endpointInfo_t&, const std::string&);
        std::string value;
        std::string error; // empty: taken
    } cases[] = {
        {[](auto& e, const std::string& v) { e.networkInfo.password = v; }, std::string(70000, 'p'),
         "The value of password_2 is too long for a line of the configuration file (65536 bytes, key and \"=\" "
         "included)"},
        {[](auto& e, const std::string& v) { e.networkInfo.password = v; }, std::string(65536 - head.size() + 1, 'p'),
         "The value of password_2 is too long for a line of the configuration file (65536 bytes, key and \"=\" "
         "included)"},
        {[](auto& e, const std::string& v) { e.networkInfo.plrnAuth = v; }, "secret ",
         "The value of plrnauth_2 begins or ends with white space, which the configuration file drops"},
        {[](auto& e, const std::string& v) { e.endpointName = v; }, " main",
         "The value of endpointname_2 begins or ends with white space, which the configuration file drops"},
        {[](auto& e, const std::string& v) { e.networkInfo.server = v; }, "example.org\t",
         "The value of serverip_2 begins or ends with white space, which the configuration file drops"},
        {[](auto& e, const std::string& v) { e.networkInfo.password = v; }, std::string(65536 - head.size(), 'p'), ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.error);
        config::endpointInfo_t e = record("main", 1);
        k.edit(e, k.value);
        std::string error;
        try {
            c.setEndpoint(e);
        } catch (const std::runtime_error& x) {
            error = x.what();
        }
        EXPECT_EQ(error, k.error);
        EXPECT_EQ(names(c).size(), k.error.empty() ? 2u : 1u);
        config::endpointInfo_t gone;
        // Takes an accepted "main" out again, so the next row also starts with one endpoint and
        // writes to slot 2. After a refusal there is nothing to delete, and the result is ignored.
        c.deleteEndpoint("main", gone);
    }
}

// An account needs a login. A missing password or priority falls back to the built-in password and
// 1, a gap in the numbers does not end the search, and of two accounts with the same login the
// later one wins whole: sam ends up with "two" and 7.
TEST_F(endpoints, djAccounts)
{
    struct {
        const char* text;
        std::vector<std::tuple<std::string, std::string, int>> accounts; // login, password, priority
    } cases[] = {
        {"djlogin_1=alice\ndjpassword_1=a\ndjpriority_1=3\ndjlogin_2=bob\ndjpassword_2=b\n",
         {{"alice", "a", 3}, {"bob", "b", 1}}},
        {"djlogin_1=sam\ndjpassword_1=one\ndjlogin_2=sam\ndjpassword_2=two\ndjpriority_2=7\n", {{"sam", "two", 7}}},
        {"djlogin_1=a\ndjlogin_3=c\n", {{"a", config::builtInDjPassword(), 1}, {"c", config::builtInDjPassword(), 1}}},
        {"djpassword_1=x\n", {}},
    };
    for (const auto& t : cases) {
        // All rows share one config, so the accounts of the previous row have to go first.
        c.clearAll();
        load(t.text);
        std::vector<std::tuple<std::string, std::string, int>> got;
        for (const auto& [login, dj] : c.djMap()) {
            EXPECT_EQ(login, dj.login);
            // The options set none of these three, so they must start out false and zero.
            EXPECT_FALSE(dj.enabled || dj.archive || dj.banTime);
            got.emplace_back(login.hideAsString(), dj.password.hideAsString(), dj.priority);
        }
        EXPECT_EQ(got, t.accounts) << t.text;
    }
}

// A playlist needs both a name and a path. Slots that are missing or incomplete are skipped: slot
// 3 is absent in the first row, yet slot 4 is still found. When two slots share a name, the later
// path replaces the earlier one, so "a" leads to /2.lst.
TEST_F(endpoints, playlists)
{
    struct {
        const char* text;
        std::map<std::string, std::string> playlists;
    } cases[] = {
        {"playlistfilename_1=a\nplaylistfilepath_1=/a.lst\nplaylistfilename_2=b\nplaylistfilepath_2=/b.lst\n"
         "playlistfilename_4=d\nplaylistfilepath_4=/d.lst\n",
         {{"a", "/a.lst"}, {"b", "/b.lst"}, {"d", "/d.lst"}}},
        // A slot that cannot be a playlist is passed over, not the end of the list.
        {"playlistfilename_1=a\nplaylistfilename_2=b\nplaylistfilepath_2=/b.lst\n", {{"b", "/b.lst"}}},
        {"playlistfilename_1=\nplaylistfilepath_1=\nplaylistfilename_2=p1\nplaylistfilepath_2=/p1.lst\n",
         {{"p1", "/p1.lst"}}},
        {"playlistfilename_1=a\nplaylistfilepath_1=/1.lst\nplaylistfilename_2=a\nplaylistfilepath_2=/2.lst\n",
         {{"a", "/2.lst"}}},
    };
    for (const auto& t : cases) {
        c.clearAll();
        load(t.text);
        std::map<std::string, std::string> got;
        // Copied into plain strings, so that a failing row prints its contents readably.
        for (const auto& [name, path] : c.playlistMap()) got[name.hideAsString()] = path.hideAsString();
        EXPECT_EQ(got, t.playlists) << t.text;
    }
}

} // namespace
