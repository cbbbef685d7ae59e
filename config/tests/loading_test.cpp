// Loading: the command-line entry, the log switch, inheriting a streaming
// server's file and the endpoints derived from its streams, clearing a run.

#include "config/config.h"
#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads an option by its key through the fetch pointer that the registry holds, so the lookup is
// tested along with the value. at() throws for an unknown key: a misspelled key fails the test
// instead of comparing as an empty string.
std::string fetch(const config& c, const std::string& key, unsigned long index = 0)
{
    const auto& a = c.optionRegistry().at(uniString::utf8(key));
    return (c.*a.fetch)(index).hideAsString();
}

std::vector<uniString::utf8> words(std::initializer_list<const char*> list)
{
    std::vector<uniString::utf8> r;
    for (const char* w : list) r.emplace_back(w);
    return r;
}

// The first word is taken as the configuration file and the others are handed back untouched. With
// no words nothing is loaded, and confFile() stays empty.
TEST(loading, preflightLoadsTheFirstWordAndAnswersTheRest)
{
    const tempFolder dir;
    config c;
    EXPECT_TRUE(c.preflightLoad({}).empty());
    EXPECT_TRUE(c.confFile().empty());

    const std::string file = dir.write("a.conf", "adminport=8123\n");
    const auto rest = c.preflightLoad(words({file.c_str(), "x"}));
    EXPECT_EQ(rest, words({"x"}));
    EXPECT_EQ(c.confFile().hideAsString(), file);
    EXPECT_EQ(c._adminPort(), 8123);
}

struct logCase {
    const char* text; // nullptr: the file does not exist
    bool log;
};

// The switch ends up off if log=0 stands on either side of logfile, or if logfile is empty, NONE
// or /DEV/NULL, even when log=1 was given. An empty file and a missing one both leave the default,
// which is on.
TEST(loading, logSwitchFollowsTheLogFile)
{
    const logCase cases[] = {
        {"log=0\n", false},
        {"logfile=/var/log/cv.log\nlog=0\n", false},
        {"log=0\nlogfile=/var/log/cv.log\n", false},
        {"log=1\nlogfile=/var/log/cv.log\n", true},
        {"logfile=NONE\n", false},
        {"log=1\nlogfile=/DEV/NULL\n", false},
        {"logfile=\n", false},
        {"", true},
        {nullptr, true},
    };
    for (const auto& t : cases) {
        const tempFolder dir;
        config c;
        // A null text writes nothing and only builds the path, so load() has to return false for
        // that row.
        const std::string file = t.text ? dir.write("a.conf", t.text) : dir.path("missing.conf");
        EXPECT_EQ(c.load(file), t.text != nullptr);
        EXPECT_EQ(c._log(), t.log) << (t.text ? t.text : "(missing)");
        // An empty name is how callers learn that logging is off, so it has to agree with the
        // switch in every row.
        EXPECT_EQ(c.logFileIfEnabled().empty(), !t.log);
    }
}

// The screen log depends on the main switch: screenlog=1 together with log=0 still answers false.
TEST(loading, logQueries)
{
    const tempFolder dir;
    config c;
    c.load(dir.write("a.conf", "logfile=/x/cv.log\nscreenlog=0\n"));
    EXPECT_EQ(c.logFileIfEnabled().hideAsString(), "/x/cv.log");
    EXPECT_FALSE(c.screenLogEnabled());
    c.clearAll();
    c.load(dir.write("a.conf", "logfile=/x/cv.log\nlog=0\nscreenlog=1\n"));
    EXPECT_TRUE(c.logFileIfEnabled().empty());
    EXPECT_FALSE(c.screenLogEnabled());
    // The third file sets neither log nor screenlog. Without this clear, the log=0 of the second
    // file would still hold.
    c.clearAll();
    c.load(dir.write("a.conf", "logfile=/x/cv.log\n"));
    EXPECT_TRUE(c.screenLogEnabled());
}

// Loads a main file that inherits the given server file.
void loadWithServer(config& c, const tempFolder& dir, const std::string& server, const std::string& main = "")
{
    // The server file has to be there before load() runs, because the inheritconfig line is
    // followed during that call.
    dir.write("server.conf", server);
    // The main text goes in front of the inherit line, so it needs its own line end; without one
    // the two statements would run together.
    c.load(dir.write("main.conf", main + "inheritconfig=@/server.conf\n"));
}

// Each stream id of the server becomes an endpoint in the slot of that number, sharing port and
// source password. Only plrnAuth looks at the stream's own password: stream 2 gets s2, stream 1
// falls back to src. A srcip of ANY turns into an empty server name.
TEST(loading, streamsBecomeEndpoints)
{
    const tempFolder dir;
    config c;
    loadWithServer(c, dir,
                   "streamid_1=1\nstreamid_2=2\nportbase=8010\nsrcip=ANY\npassword=src\nstreampassword_2=s2\n"
                   "logfile=/elsewhere.log\ninclude=/nowhere.conf\nunknownkey=1\n");
    // Slot 0 counts too, so streams 1 and 2 make three slots.
    EXPECT_EQ(c.count_broadcastProtocol(), 3u);
    for (unsigned long n : {1ul, 2ul}) {
        EXPECT_EQ(c.native_fetch_broadcastProtocol(n), config::PROTO_PLRN21);
        EXPECT_EQ(c.native_fetch_streamOutPort(n), 8010);
        EXPECT_EQ(c.native_fetch_streamOutPassword(n).hideAsString(), "src");
        EXPECT_EQ(c.native_fetch_streamOutServer(n).hideAsString(), "");
        EXPECT_EQ(c.native_fetch_plrnStreamID(n), static_cast<int>(n));
    }
    EXPECT_EQ(c.native_fetch_plrnAuth(1).hideAsString(), "src");
    EXPECT_EQ(c.native_fetch_plrnAuth(2).hideAsString(), "s2");
    EXPECT_EQ(fetch(c, "logfile"), "/tmp/cvmixd.log"); // the server's own keys stay out
    EXPECT_TRUE(c.deferredLogMessages().empty());
}

// The word yes reads as the number 0, so both rows switch yp2 off. Its default is 1, which is why
// the streams of the test above become PROTO_PLRN21.
TEST(loading, yp2OffOrAWordMeansCorvane1)
{
    for (const char* yp2 : {"yp2=0\n", "yp2=yes\n"}) {
        const tempFolder dir;
        config c;
        loadWithServer(c, dir, std::string("streamid_1=1\nstreamid_2=2\n") + yp2);
        EXPECT_EQ(c.native_fetch_broadcastProtocol(1), config::PROTO_CORVANE1) << yp2;
        EXPECT_EQ(c.native_fetch_broadcastProtocol(2), config::PROTO_CORVANE1) << yp2;
    }
}

// Without any stream id a single endpoint is made in slot 1, on the default port. It is a
// PROTO_CORVANE1 one and gets no plrnAuth, although the server has a password.
TEST(loading, serverWithoutStreamsGivesOneCorvaneEndpoint)
{
    const tempFolder dir;
    config c;
    loadWithServer(c, dir, "password=p\nsrcip= Example.COM \n");
    EXPECT_EQ(c.count_broadcastProtocol(), 2u);
    EXPECT_EQ(c.native_fetch_broadcastProtocol(1), config::PROTO_CORVANE1);
    EXPECT_EQ(c.native_fetch_plrnAuth(1).hideAsString(), "");
    // The address is trimmed and put in lower case on the way.
    EXPECT_EQ(c.native_fetch_streamOutServer(1).hideAsString(), "example.com");
    EXPECT_EQ(c.native_fetch_streamOutPort(1), 8000);
}

// The password is looked up by the index of the streamid line, not by the id: streamid_1=7 takes
// streampassword_1 and puts it in slot 7.
TEST(loading, streamIdPairsWithItsPasswordByIndex)
{
    const tempFolder dir;
    config c;
    loadWithServer(c, dir, "password=src\nstreamid_1=7\nstreampassword_1=seven\n");
    // Only stream 7: the id is the slot, and no stream 1 appears from defaults.
    EXPECT_EQ(c.count_broadcastProtocol(), 8u);
    EXPECT_EQ(c.native_fetch_plrnStreamID(7), 7);
    EXPECT_EQ(c.native_fetch_plrnAuth(7).hideAsString(), "seven");
    EXPECT_FALSE(c.slotAssigned_plrnAuth(1));

    // The server's streamid defaults to 1. If the unset index 2 counted as a stream, it would be a
    // second stream 1 and would replace the password one by src.
    config gap;
    loadWithServer(gap, dir, "password=src\nstreamid_1=1\nstreampassword_1=one\nstreamid_3=3\n");
    EXPECT_EQ(gap.native_fetch_plrnAuth(1).hideAsString(), "one"); // the gap at index 2 is no stream
    EXPECT_EQ(gap.native_fetch_plrnAuth(3).hideAsString(), "src");
    EXPECT_FALSE(gap.slotAssigned_plrnAuth(2));
}

// Index and id are judged apart. Index -1 is dropped without a message and index 0 is valid, while
// the ids -4 and 20000 are each reported.
TEST(loading, streamIndexesAndIdsOutOfRange)
{
    const tempFolder dir;
    config c;
    loadWithServer(c, dir, "streamid_-1=5\nstreamid_0=3\nstreamid_1=-4\nstreamid_2=20000\n");
    EXPECT_EQ(c.count_broadcastProtocol(), 4u); // stream 3 from index 0 only
    EXPECT_EQ(c.native_fetch_plrnStreamID(3), 3);
    const std::string server = dir.path("server.conf");
    EXPECT_EQ(c.deferredLogMessages(),
              (std::vector<uniString::utf8>{"[CONFIG] Stream id -4 of `" + server + "' is out of range (0 to 10000) - ignored",
                                            "[CONFIG] Stream id 20000 of `" + server +
                                                "' is out of range (0 to 10000) - ignored"}));
}

// An empty plrncipherkey counts as not given, so it must not wipe the djcipher that the main file
// set before inheriting.
TEST(loading, cipherKeyIsTakenOnlyWhenTheServerGivesOne)
{
    struct {
        const char* server;
        const char* djcipher;
    } cases[] = {{"plrncipherkey=\n", "mine"}, {"plrncipherkey=k2\n", "k2"}, {"portbase=8000\n", "mine"}};
    for (const auto& t : cases) {
        const tempFolder dir;
        config c;
        loadWithServer(c, dir, t.server, "djcipher=mine\n");
        EXPECT_EQ(fetch(c, "djcipher"), t.djcipher) << t.server;
    }
}

// The server options outlive clearAll(), so the second load has to reset them itself. Otherwise
// stream 2 and port 8010 would return, although the new server file names neither.
TEST(loading, aStreamRemovedFromTheServerDoesNotSurviveARestart)
{
    const tempFolder dir;
    config c;
    loadWithServer(c, dir, "streamid_1=1\nstreamid_2=2\nportbase=8010\n");
    EXPECT_EQ(c.count_broadcastProtocol(), 3u);
    c.clearAll();
    EXPECT_EQ(c._portBase(), 8010); // clearing a run leaves the server options
    EXPECT_EQ(fetch(c, "adminport"), "0");

    dir.write("server.conf", "streamid_1=1\n");
    c.load(dir.path("main.conf"));
    EXPECT_EQ(c.count_broadcastProtocol(), 2u);
    EXPECT_EQ(c.native_fetch_streamOutPort(1), 8000);
}

// The result of load() tells whether the main file could be read. A missing server file shows up
// only as a message, and no default endpoint is made for it.
TEST(loading, missingServerFileKeepsTheLoadResult)
{
    const tempFolder dir;
    config c;
    const std::string main = dir.write("main.conf", "inheritconfig=@/gone.conf\nadminport=5\n");
    EXPECT_TRUE(c.load(main));
    EXPECT_EQ(c.count_broadcastProtocol(), 0u);
    EXPECT_EQ(c.deferredLogMessages(),
              std::vector<uniString::utf8>{"[CONFIG] Could not find `" + dir.path("gone.conf") +
                                           "' - loading will be aborted"});
}

// The messages name the server file as well as the line. A refused portbase leaves the default of
// 8000 for the endpoint.
TEST(loading, badServerValuesAreReportedWithTheirLine)
{
    const tempFolder dir;
    config c;
    loadWithServer(c, dir, "portbase=0\nstreamid_1=1\nstreamid_20000=1\n");
    const std::string where = " of `" + dir.path("server.conf") + "' - ignored";
    EXPECT_EQ(c.deferredLogMessages(),
              (std::vector<uniString::utf8>{"[CONFIG] Port 0 of portbase is out of range (1 to 65535) on line 1" + where,
                                            "[CONFIG] Index 20000 above 10000 on line 3" + where}));
    EXPECT_EQ(c.native_fetch_streamOutPort(1), 8000);
}

// Options and messages go back to their initial state, but the path of the loaded file is kept.
TEST(loading, clearAllEmptiesTheRun)
{
    const tempFolder dir;
    config c;
    const std::string main = dir.write("main.conf", "adminport=9\nbogus=1\nbitrate_2=1\n");
    c.load(main);
    // Makes sure that the bogus key did leave a message; otherwise the check for an empty list
    // after the clear would prove nothing.
    ASSERT_FALSE(c.deferredLogMessages().empty());
    c.clearAll();
    EXPECT_EQ(fetch(c, "adminport"), "0");
    EXPECT_EQ(c.count_encodingBitrate(), 0u);
    EXPECT_TRUE(c.deferredLogMessages().empty());
    EXPECT_EQ(c.confFile().hideAsString(), main);
}

// An empty file exists; an empty name does not.
TEST(loading, fileExists)
{
    const tempFolder dir;
    EXPECT_TRUE(config::fileExists(dir.write("a.conf", "")));
    EXPECT_FALSE(config::fileExists(dir.path("b.conf")));
    EXPECT_FALSE(config::fileExists(""));
}

} // namespace
