// The DJ servers: which listeners the DJ ports make and the order they go in,
// all three going when one cannot start, and the service's own rows for the
// DJ servers and the Flash policy server on loopback ports.

#include "inputs/djservers.h"

#include "config/config.h"
#include "core/tests/support/freeports.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/run.h"
#include "engine/tests/support/fakecomponents.h"
#include "engine/tests/support/runfixture.h"
#include "inputs/register.h"
#include "inputs/tests/support/djclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using djtest::listening;
using namespace std::chrono_literals;
using fakes::calls;
using strings = std::vector<std::string>;

// Writes its life into the same call list as the fake listeners, so a test can check the web
// server's place among their starts and stops.
class webServer : public titleWebServer {
public:
    webServer() { calls().add("web create"); }
    ~webServer() override { calls().add("web delete"); }
    int addTitleUpdateHandler(const std::string& path, const std::string& contentType) override
    {
        calls().add("web handler " + path + " " + contentType);
        return 1;
    }
};

// Recording listeners named by protocol and port ("corvane 8001"); the one
// named failingStart throws from start(). A failing web server maker returns null.
djServerMakers fakeMakers(const std::string& failingStart = "", bool webFails = false)
{
    // The name to fail is captured by value because the makers outlive this function's parameters.
    // The match is on the whole name, so "corvane 8001" fails that listener and leaves "plrn 8002"
    // alone. The failing worker still records its create and its start before the throw.
    const auto listener = [failingStart](const std::string& name) -> std::unique_ptr<serviceWorker> {
        return std::make_unique<fakes::worker>(name, fakes::workerOptions{false, name == failingStart});
    };
    djServerMakers m;
    m.plrnListener = [listener](int port) { return listener("plrn " + std::to_string(port)); };
    m.corvaneListener = [listener](int port) { return listener("corvane " + std::to_string(port)); };
    m.titleWeb = [webFails](uint16_t port, int connections, const std::string& user, const std::string& password,
                            long maxBodySize) -> std::unique_ptr<titleWebServer> {
        // Recorded before the failure check, so an attempt that returns null still leaves its "web
        // 8000 16 [] [] 128000" line, but with no "web create" after it.
        calls().add("web " + std::to_string(port) + " " + std::to_string(connections) + " [" + user + "] [" +
                    password + "] " + std::to_string(maxBodySize));
        if (webFails) return nullptr;
        return std::make_unique<webServer>();
    };
    return m;
}

// Runs djServers with recording makers over the combinations of the two ports being set or 0. The
// plrn listener takes djport2 as it is, while djport gives two servers: the title web server on
// the port itself and the corvane listener on the next one, so 8000 makes "web 8000" and "corvane
// 8001".
TEST(DJServers, ListenersByPortAndTheOrderTheyGo)
{
    logCapture log;
    struct testCase {
        int djport, djport2;
        strings started;
        strings records;
        strings stopped;
    };
    // In each case the stopping order is the starting order turned round: the web server goes
    // first, then corvane, then plrn, each listener being stopped, joined and deleted before the
    // next is touched. The "Corvane 2" record belongs to the plrn listener, as the case with only
    // port 9000 shows, and the "Broadcast Receiver" one to the corvane listener.
    const std::vector<testCase> cases{
        {8000, 8002,
         {"plrn 8002 create", "plrn 8002 start", "corvane 8001 create", "corvane 8001 start",
          "web 8000 16 [] [] 128000", "web create", "web handler /admin.cgi text/html"},
         {"I [MAIN] Corvane 2 receiver thread starting", "I [MAIN] Broadcast Receiver thread starting"},
         {"web delete", "corvane 8001 stop", "corvane 8001 join", "corvane 8001 delete", "plrn 8002 stop",
          "plrn 8002 join", "plrn 8002 delete"}},
        {0, 9000, {"plrn 9000 create", "plrn 9000 start"}, {"I [MAIN] Corvane 2 receiver thread starting"},
         {"plrn 9000 stop", "plrn 9000 join", "plrn 9000 delete"}},
        {8000, 0,
         {"corvane 8001 create", "corvane 8001 start", "web 8000 16 [] [] 128000", "web create",
          "web handler /admin.cgi text/html"},
         {"I [MAIN] Broadcast Receiver thread starting"},
         {"web delete", "corvane 8001 stop", "corvane 8001 join", "corvane 8001 delete"}},
        {0, 0, {}, {}, {}},
    };
    // The call list is shared between tests, so whatever an earlier one left is dropped before the
    // first comparison.
    calls().take();
    for (const auto& c : cases) {
        // The run joins before it deletes; deleting without a join stops them all the same.
        for (const bool joined : {true, false}) {
            SCOPED_TRACE(std::to_string(c.djport) + " " + std::to_string(c.djport2) + (joined ? " joined" : ""));
            auto servers = std::make_unique<djServers>(c.djport, c.djport2, fakeMakers());
            servers->start();
            // Taking the calls also empties the list, so the next comparison sees only what
            // stopping adds.
            EXPECT_EQ(calls().take(), c.started);
            EXPECT_EQ(log.records(), c.records);
            if (joined) {
                servers->stop();
                servers->join();
                EXPECT_EQ(calls().take(), c.stopped);
            }
            // After stop() and join() the listeners are already deleted and the destructor must
            // add nothing. Without them the destructor has to go through the whole stopping
            // sequence by itself.
            servers.reset();
            EXPECT_EQ(calls().take(), joined ? strings{} : c.stopped);
        }
    }
}

// A row "DJ server" as the service has, with recording makers.
class DJServersInARun : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls().take();
        gConfig.clearAll();
        ASSERT_TRUE(gConfig.load(folder.write("c.conf", "screenlog=0\ndjport=8000\ndjport2=8002\n")));
        // The maker runs at each start of the row and reads failingStart and webFails through
        // this, so a test can change them between two starts without adding the row again.
        run.kinds().add({"DJ server", runPhase::listeners, djServersWanted,
                         [this](runParts& parts) -> std::unique_ptr<runComponent> {
                             return std::make_unique<djServers>(parts.options->corvaneSourceListenPort(),
                                                                parts.options->plrnSourceListenPort(),
                                                                fakeMakers(failingStart, webFails));
                         },
                         true, msg_t::DJ_RESTART});
    }
    void TearDown() override { gConfig.clearAll(); }

    logCapture log;
    tempFolder folder{"djservers"};
    runFixture run;
    std::string failingStart;
    bool webFails = false;
};

// Each case makes one server fail, checks that those started before it are taken down in reverse
// order, then starts the same row again without the failure to show that nothing was left behind.
TEST_F(DJServersInARun, OneThatCannotStartTakesAllThreeAndTheRunGoesOn)
{
    struct testCase {
        std::string failingStart;
        bool webFails;
        strings recorded;
        std::string lastRecord;
    };
    // How much is recorded depends on how far the start got. With plrn failing, the first in
    // order, corvane and the web server are never made; with the web server failing, the last in
    // order, both listeners have to be taken down.
    const std::vector<testCase> cases{
        {"", true,
         {"plrn 8002 create", "plrn 8002 start", "corvane 8001 create", "corvane 8001 start",
          "web 8000 16 [] [] 128000", "corvane 8001 stop", "corvane 8001 join", "corvane 8001 delete",
          "plrn 8002 stop", "plrn 8002 join", "plrn 8002 delete"},
         "E [MAIN] Unable to create DJ web server for metadata updates!"},
        // A listener that did not start is stopped and joined all the same (its join returns at once).
        {"corvane 8001", false,
         {"plrn 8002 create", "plrn 8002 start", "corvane 8001 create", "corvane 8001 start", "corvane 8001 stop",
          "corvane 8001 join", "corvane 8001 delete", "plrn 8002 stop", "plrn 8002 join", "plrn 8002 delete"},
         "E [MAIN] cannot listen on corvane 8001"},
        {"plrn 8002", false,
         {"plrn 8002 create", "plrn 8002 start", "plrn 8002 stop", "plrn 8002 join", "plrn 8002 delete"},
         "E [MAIN] cannot listen on plrn 8002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastRecord);
        failingStart = c.failingStart;
        webFails = c.webFails;
        // A true result does not mean that the component runs: start() reports that the run may go
        // on, and running() tells whether the servers are up.
        EXPECT_NO_THROW(EXPECT_TRUE(run.run.start("DJ server")));
        EXPECT_FALSE(run.run.running("DJ server"));
        const strings records = log.records();
        ASSERT_FALSE(records.empty());
        // Only the last record is compared, because the listeners' own starting messages may come
        // before the error.
        EXPECT_EQ(records.back(), c.lastRecord);
        EXPECT_EQ(calls().take(), c.recorded);

        failingStart.clear();
        webFails = false;
        EXPECT_NO_THROW(run.run.start("DJ server"));
        EXPECT_TRUE(run.run.running("DJ server"));
        run.run.stop("DJ server");
        // The good run's calls and records are thrown away here, or the next case would find them
        // in front of its own.
        calls().take();
        log.records();
    }
}

// A loopback listener that holds a port while it lives.
class portHolder {
public:
    explicit portHolder(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 4) != 0) {
            // A destructor does not run for an object whose constructor threw, so the descriptor
            // has to be closed here before the throw.
            if (m_fd >= 0) ::close(m_fd);
            throw std::runtime_error("portHolder: cannot listen on " + std::to_string(port));
        }
    }
    ~portHolder() { ::close(m_fd); }
    // A copy would hold the same descriptor and close it a second time.
    portHolder(const portHolder&) = delete;
    portHolder& operator=(const portHolder&) = delete;

private:
    int m_fd = -1;
};

// The probes that connect and go make the DJ protocols complain; the run's own errors are "[MAIN]" ones.
bool hasRunError(const strings& records)
{
    // rfind with position 0 can match only at the start, so this is a prefix test: "E [MAIN] Error
    // opening port" counts, "I [MAIN] DJ server restart" does not.
    return std::any_of(records.begin(), records.end(),
                       [](const std::string& r) { return r.rfind("E [MAIN]", 0) == 0; });
}

bool hasRecord(const strings& records, const std::string& record)
{
    return std::find(records.begin(), records.end(), record) != records.end();
}

// The service's own rows, with the DJ manager they need.
class InputRows : public ::testing::Test {
protected:
    // The rows are registered and the rings set up before the DJ manager starts, and the manager
    // has to be in the run's parts before a test starts a DJ server.
    void SetUp() override
    {
        gConfig.clearAll();
        registerInputComponents(run.kinds());
        run.liveRings();
        ASSERT_TRUE(run.run.start("DJ manager"));
        ASSERT_NE(run.parts().djs, nullptr);
    }
    void TearDown() override
    {
        run.run.shutDown();
        gConfig.clearAll();
    }
    void load(const std::string& options)
    {
        // Options from an earlier load in the same test are cleared first, so each load stands
        // alone. The records are emptied at the end so that the test sees only what its own start
        // logs.
        gConfig.clearAll();
        ASSERT_TRUE(gConfig.load(folder.write("c.conf", "screenlog=0\n" + options)));
        log.records();
    }
    void loadDJPorts(int djport, int djport2)
    {
        load("djport=" + std::to_string(djport) + "\ndjport2=" + std::to_string(djport2) + "\n");
    }

    logCapture log;
    tempFolder folder{"inputrows"};
    runFixture run;
};

// With both ports 0 the row is not wanted: start() still returns true, but nothing runs and
// nothing is logged, not even an error.
TEST_F(InputRows, NoDJServerWithoutAPort)
{
    loadDJPorts(0, 0);
    EXPECT_TRUE(run.run.start("DJ server"));
    EXPECT_FALSE(run.run.running("DJ server"));
    EXPECT_EQ(log.records(), strings{});
}

TEST_F(InputRows, TheDJServerListensAndRestarts)
{
    // The three ports have to be adjacent, because the Corvane listener's port has no option of
    // its own here and follows from djport as p + 1.
    const int p = testports::freePorts(3); // title web server, Corvane 1, Pelorin
    loadDJPorts(p, p + 2);
    ASSERT_TRUE(run.run.start("DJ server"));
    ASSERT_TRUE(run.run.running("DJ server"));
    for (int port : {p, p + 1, p + 2}) EXPECT_TRUE(listening(port)) << port;
    EXPECT_FALSE(hasRunError(log.records()));

    // The restart is asked for by message, not by row name. All three ports must be listening
    // again afterwards, which also shows that the old listeners had let go of them.
    EXPECT_TRUE(run.run.restartOn(msg_t::DJ_RESTART));
    const strings records = log.records();
    EXPECT_TRUE(hasRecord(records, "I [MAIN] DJ server restart"));
    EXPECT_FALSE(hasRunError(records)) << testing::PrintToString(records);
    ASSERT_TRUE(run.run.running("DJ server"));
    for (int port : {p, p + 1, p + 2}) EXPECT_TRUE(listening(port)) << port;

    run.run.stop("DJ server");
    for (int port : {p, p + 1, p + 2}) EXPECT_FALSE(listening(port)) << port;
}

TEST_F(InputRows, ATakenPortFailsTheDJServerAndTheRunGoesOn)
{
    for (const int taken : {0, 1, 2}) { // the title web server, Corvane 1, Pelorin
        SCOPED_TRACE(taken);
        const int p = testports::freePorts(3);
        loadDJPorts(p, p + 2);
        // The web server's failure message carries no port, the listeners' messages do: with p at
        // 9000 and taken at 2 the record begins "E [MAIN] Error opening port 9002 because ". The
        // reason after it comes from the system, so only the beginning is compared.
        const std::string expected = taken == 0 ? "E [MAIN] Unable to create DJ web server for metadata updates!"
                                                : "E [MAIN] Error opening port " + std::to_string(p + taken) + " because ";
        {
            // The holder lives only in this block. Its end frees the port, so the start after the
            // block can succeed with the same options.
            const portHolder holder(p + taken);
            EXPECT_NO_THROW(EXPECT_TRUE(run.run.start("DJ server")));
            EXPECT_FALSE(run.run.running("DJ server"));
            const strings records = log.records();
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.back().substr(0, expected.size()), expected) << records.back();
            // The two ports that were free must be closed again, whichever of the three servers
            // failed.
            for (int port : {p, p + 1, p + 2}) {
                if (port != p + taken) {
                    EXPECT_FALSE(listening(port)) << port << " left listening";
                }
            }
        }
        EXPECT_NO_THROW(run.run.start("DJ server"));
        EXPECT_TRUE(run.run.running("DJ server"));
        EXPECT_TRUE(listening(p + taken));
        run.run.stop("DJ server");
    }
}

const std::string policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy>\n"
                           "<allow-access-from domain=\"*\" to-ports=\"*\"/>\n</cross-domain-policy>\n";

// Follows the server through port 0, a real port with a policy file, and a change back to 0 while
// it runs.
TEST_F(InputRows, TheFlashPolicyServerFollowsItsPort)
{
    load("flashpolicyserverport=0\n");
    EXPECT_TRUE(run.run.start("Flash policy server"));
    EXPECT_FALSE(run.run.running("Flash policy server"));
    EXPECT_EQ(log.records(), strings{});

    const int port = testports::freePorts(1);
    const std::string file = folder.file("crossdomain.xml", policy);
    load("flashpolicyserverport=" + std::to_string(port) + "\nflashpolicyfile=" + file + "\n");
    ASSERT_TRUE(run.run.start("Flash policy server"));
    ASSERT_TRUE(run.run.running("Flash policy server"));
    const strings records = log.records();
    EXPECT_TRUE(hasRecord(records, "I [MAIN] Flash policy server receiver thread starting"));
    EXPECT_FALSE(hasRunError(records));
    {
        djtest::djClient client(port);
        // The request ends with a null byte, which has to be added by hand because a string built
        // from a literal stops before the terminator.
        ASSERT_TRUE(client.send(std::string("<policy-file-request/>") + '\0'));
        std::string reply;
        // The reply is complete only when the server closes the connection, so the test waits for
        // that and then compares the whole text with the file's content.
        EXPECT_TRUE(client.waitClosed(20s, &reply));
        EXPECT_EQ(reply, policy);
    }

    // Changed to 0 at run time: the running server stops and none starts.
    const config::optionChanges_t off{{"flashpolicyserverport", "0"}};
    // The option is changed in place, without a new load, and takes effect only at the restart
    // message. restartOn() returns true and logs the restart even though no server is started
    // afterwards.
    gConfig.setOptions(off.begin(), off.end());
    EXPECT_TRUE(run.run.restartOn(msg_t::FLASHPOLICYSERVER_RESTART));
    EXPECT_FALSE(run.run.running("Flash policy server"));
    EXPECT_TRUE(hasRecord(log.records(), "I [MAIN] Flash policy server restart"));
    EXPECT_FALSE(listening(port));
}

TEST_F(InputRows, ATakenPortFailsTheFlashPolicyServer)
{
    const int port = testports::freePorts(1);
    load("flashpolicyserverport=" + std::to_string(port) + "\n");
    // Held to the end of the test, so the port stays taken during the start and all the checks.
    const portHolder holder(port);
    EXPECT_NO_THROW(EXPECT_TRUE(run.run.start("Flash policy server")));
    EXPECT_FALSE(run.run.running("Flash policy server"));
    const strings records = log.records();
    ASSERT_FALSE(records.empty());
    const std::string expected = "E [MAIN] Error opening port " + std::to_string(port) + " because ";
    EXPECT_EQ(records.back().substr(0, expected.size()), expected) << records.back();
}

} // namespace
