// The real daemon against a guessing flood from many loopback addresses that
// changes the login every try, on the Corvane 1 and Pelorin DJ ports and on
// the title port: each address gets at most two records of it a minute.

#include "broadcast/plrnframe.h"
#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/djdaemon.h"
#include "inputs/tests/support/djclient.h"
#include "inputs/tests/support/djonair.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

using djdaemon::daemonPath;
constexpr int addresses = 12;
constexpr int maxRoundsPerAddress = 60; // three tries each
constexpr auto floodFor = 8s;

class DJFlood : public djdaemon::test {
protected:
    const int plrnPort = [this] {
        for (;;)
            if (const int p = testports::freePorts(1); p != djPort && p != djPort + 1) return p;
    }();
    djonair::air air;
    std::optional<corvaneServerCore> server;
};

// One guess on each port from `from`; false when a port did not answer.
bool guess(int djPort, int plrnPort, const std::string& from, const std::string& login)
{
    djtest::djClient corvane(djPort + 1, from);
    const bool refused = djtest::corvaneLogin(corvane, login, "x", 10s) == djtest::corvaneRefused;
    djtest::djClient plrn(plrnPort, from);
    plrn.send(plrnFrame(plrnMsg::AUTHENTICATIONREQUEST, "2.0:1:" + login + ":x" + std::string(1, '\0')));
    const bool denied = plrn.waitClosed(10s);
    djtest::djClient title(djPort, from);
    title.send("GET /admin.cgi?pass=" + login + ":x&mode=updinfo&song=s HTTP/1.0\r\n\r\n");
    const bool answered = title.waitClosed(10s);
    return refused && denied && answered;
}

TEST_F(DJFlood, AGuesserChangingTheLoginEveryTryGetsAtMostTwoRecordsPerAddressAMinute)
{
    server.emplace(0, air.hooks());
    dir.write("songs.lst", djonair::makeSongs(dir.file(""), {440, 550}, 3.0, 0.3));
    dir.write("calendar.xml", djonair::calendarLettingIn("owl"));
    dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                        "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                        "\nshuffle=0\nxfade=0\nautodumpsourcetime=60\ndjport=" + std::to_string(djPort) +
                        "\ndjport2=" + std::to_string(plrnPort) +
                        "\ndjlogin_1=owl\ndjpassword_1=owl-secret\ndjpriority_1=1\n"
                        "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server->port()) +
                        "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
    child.emplace(std::vector<std::string>{daemonPath, dir.file("d.conf")});
    ASSERT_TRUE(waitUntil([&] { return djtest::listening(djPort + 1) && djtest::listening(djPort) &&
                                       djtest::listening(plrnPort); }, 30s))
        << readFile(log);
    // The DJ on the air, so that the title port looks at the credentials. The
    // calendar enables the account within a pass of its own.
    std::unique_ptr<djtest::djClient> owl;
    ASSERT_TRUE(waitUntil([&] {
        owl = std::make_unique<djtest::djClient>(djPort + 1);
        return djtest::corvaneLogin(*owl, "owl", "owl-secret") == djtest::corvaneAccepted;
    }, 30s)) << readFile(log);

    std::atomic<int> rounds{0};
    std::atomic<int> unanswered{0};
    const auto until = std::chrono::steady_clock::now() + floodFor;
    std::vector<std::thread> guessers;
    for (int a = 0; a < addresses; ++a) {
        guessers.emplace_back([&, a] {
            const std::string from = "127.0.0." + std::to_string(20 + a);
            for (int i = 0; i < maxRoundsPerAddress && std::chrono::steady_clock::now() < until; ++i) {
                if (!guess(djPort, plrnPort, from, "guess" + std::to_string(a) + "x" + std::to_string(i))) ++unanswered;
                ++rounds;
            }
        });
    }
    for (auto& t : guessers) t.join();
    EXPECT_EQ(unanswered.load(), 0);
    ASSERT_GE(rounds.load(), addresses * 5) << "a flood too thin to show anything";
    // Once the DJ's end is logged, every record of the flood is.
    owl->close();
    ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[DJMGR] DJ `owl' is done."); }, 20s)) << readFile(log);

    std::map<std::string, int> perAddress;
    std::istringstream lines(readFile(log));
    const std::regex flooder(R"(127\.0\.0\.(2\d|3\d))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.find("more refused logins") != std::string::npos || line.find("[LOGGER]") != std::string::npos) continue;
        if (std::regex_search(line, m, flooder)) ++perAddress[m[0]];
    }
    EXPECT_EQ(perAddress.size(), static_cast<size_t>(addresses)) << "each address has its refusal told";
    for (const auto& [address, records] : perAddress) EXPECT_LE(records, 2) << address << "\n" << readFile(log);
    std::printf("  %d rounds of three guesses from %d addresses\n", rounds.load(), addresses);
}

} // namespace
