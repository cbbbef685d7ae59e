// Where the relay may connect: the daemon's own ports on this machine never,
// from a server off loopback never into loopback or link-local space, and
// from a server out on the internet never into the station's own network.

#include "inputs/relayreach.h"

#include "config/config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(relayReach, theDaemonsListeningPortsComeFromItsOptions)
{
    config c;
    EXPECT_EQ(daemonListenPorts(c), std::set<int>{}) << "0 listens nowhere";
    c.assign_adminPort(0, "8080");
    c.assign_corvaneSourceListenPort(0, "8000");
    c.assign_plrnSourceListenPort(0, "8005");
    c.assign_flashPolicyServerPort(0, "843");
    EXPECT_EQ(daemonListenPorts(c), (std::set<int>{843, 8000, 8001, 8005, 8080}));
    c.assign_corvaneSourceListenPort(0, "0");
    c.assign_flashPolicyServerPort(0, "0");
    EXPECT_EQ(daemonListenPorts(c), (std::set<int>{8005, 8080}));
    c.assign_corvaneSourceListenPort(0, "65534");
    EXPECT_EQ(daemonListenPorts(c), (std::set<int>{8005, 8080, 65534, 65535}));
    // The guard knows every listener the options declare.
    std::set<int> declared;
    for (const config::listenPort_t& p : c.listenPorts()) declared.insert(p.port);
    EXPECT_EQ(daemonListenPorts(c), declared);
}

TEST(relayReach, addressScopes)
{
    struct scopeCase {
        const char* address;
        bool loopback;
        bool hostScoped;
    };
    const scopeCase cases[] = {
        {"127.0.0.1", true, true},     {"127.255.0.9", true, true},    {"::1", true, true},
        {"::ffff:127.0.0.2", true, true}, {"0.0.0.0", false, true},    {"0.1.2.3", false, true},
        {"::", false, true},           {"169.254.169.254", false, true}, {"fe80::1", false, true},
        {"febf::1", false, true},      {"fec0::1", false, false},      {"169.255.0.1", false, false},
        {"128.0.0.1", false, false},   {"10.0.0.1", false, false},     {"192.0.2.1", false, false},
        {"2001:db8::1", false, false}, {"localhost", false, false},    {"", false, false},
        {"127.0.0.1:80", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(loopbackAddress(c.address), c.loopback);
        EXPECT_EQ(hostScopedAddress(c.address), c.hostScoped);
    }
}

TEST(relayReach, hopsTheRelayMayMake)
{
    const std::set<int> daemon{8080, 8000, 8001};
    const std::vector<std::string> machine{"127.0.0.1", "192.0.2.10", "fe80::1", "2001:db8::10"};
    using enum relayHop;
    struct hopCase {
        const char* from; // "": the event's URL
        const char* to;
        int port;
        relayHop hop;
    };
    const hopCase cases[] = {
        // The daemon's ports, at any address of this machine.
        {"", "127.0.0.1", 8080, daemonPort},
        {"", "127.3.2.1", 8001, daemonPort},
        {"", "0.0.0.0", 8000, daemonPort},
        {"", "192.0.2.10", 8080, daemonPort},
        {"", "::ffff:192.0.2.10", 8080, daemonPort},
        {"", "2001:db8::10", 8080, daemonPort},
        {"127.0.0.1", "127.0.0.1", 8080, daemonPort},
        {"198.51.100.7", "192.0.2.10", 8000, daemonPort},
        // Other ports of this machine, and the daemon's ports elsewhere.
        {"", "127.0.0.1", 9000, allowed},
        {"", "192.0.2.10", 9000, allowed},
        {"", "192.0.2.11", 8080, allowed},
        {"", "198.51.100.7", 8080, allowed},
        {"127.0.0.1", "127.0.0.1", 9000, allowed},
        {"::1", "127.0.0.1", 9000, allowed},
        {"127.0.0.1", "198.51.100.7", 8080, allowed},
        // A server off loopback sends nobody into loopback or link-local space.
        {"198.51.100.7", "127.0.0.1", 9000, intoLocal},
        {"198.51.100.7", "127.0.0.53", 53, intoLocal},
        {"198.51.100.7", "0.0.0.0", 9000, intoLocal},
        {"198.51.100.7", "169.254.169.254", 80, intoLocal},
        {"198.51.100.7", "::1", 9000, intoLocal},
        {"198.51.100.7", "::ffff:127.0.0.1", 9000, intoLocal},
        {"198.51.100.7", "fe80::abcd", 9000, intoLocal},
        {"192.0.2.10", "127.0.0.1", 9000, intoLocal},
        {"198.51.100.7", "10.0.0.1", 80, intoStation},
        {"198.51.100.7", "198.51.100.8", 8000, allowed},
        {"198.51.100.7", "fec0::1", 80, allowed},
        {"", "localhost", 9000, notAnAddress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to + ":" + std::to_string(c.port));
        EXPECT_EQ(relayHopCheck(c.from, c.to, c.port, daemon, machine), c.hop);
    }
}

// A hostile upstream must not turn the relay into a GET against the services
// beside the station: its own addresses and private space.
TEST(relayReach, aServerOutsideCannotSendTheRelayIntoTheStationsNetwork)
{
    const std::set<int> daemon{8080};
    const std::vector<std::string> machine{"127.0.0.1", "203.0.113.5", "2001:db8::10", "10.1.2.3"};
    using enum relayHop;
    const struct {
        const char* from; // the server that sent the redirect; "": the event's URL
        const char* to;
        relayHop hop;
    } cases[] = {
        // From out on the internet into private space...
        {"198.51.100.7", "10.0.0.1", intoStation},
        {"198.51.100.7", "10.255.255.255", intoStation},
        {"198.51.100.7", "172.16.0.1", intoStation},
        {"198.51.100.7", "172.31.255.254", intoStation},
        {"198.51.100.7", "192.168.1.1", intoStation},
        {"198.51.100.7", "100.64.0.1", intoStation},
        {"198.51.100.7", "100.127.255.254", intoStation},
        {"198.51.100.7", "::ffff:192.168.0.1", intoStation},
        {"198.51.100.7", "fc00::1", intoStation},
        {"198.51.100.7", "fdff:ffff::1", intoStation},
        {"2001:db8:ffff::1", "10.0.0.1", intoStation},
        // ... or to this machine at a port that is not the daemon's.
        {"198.51.100.7", "203.0.113.5", intoStation},
        {"198.51.100.7", "::ffff:203.0.113.5", intoStation},
        {"198.51.100.7", "2001:db8::10", intoStation},
        // Just outside the ranges.
        {"198.51.100.7", "9.255.255.255", allowed},
        {"198.51.100.7", "11.0.0.0", allowed},
        {"198.51.100.7", "172.15.255.255", allowed},
        {"198.51.100.7", "172.32.0.0", allowed},
        {"198.51.100.7", "192.169.0.1", allowed},
        {"198.51.100.7", "100.63.255.255", allowed},
        {"198.51.100.7", "100.128.0.0", allowed},
        {"198.51.100.7", "fe00::1", allowed},
        {"198.51.100.7", "fbff::1", allowed},
        {"198.51.100.7", "203.0.113.6", allowed},
        {"198.51.100.7", "2001:db8::11", allowed},
        // A server inside the station's network may send it on inside.
        {"10.0.0.5", "10.0.0.6", allowed},
        {"192.168.1.2", "172.16.0.9", allowed},
        {"100.64.1.1", "203.0.113.5", allowed},
        {"fd00::2", "10.0.0.1", allowed},
        {"203.0.113.5", "192.168.1.1", allowed},
        {"::ffff:10.1.2.3", "192.168.1.1", allowed},
        {"127.0.0.1", "192.168.1.1", allowed},
        {"169.254.1.1", "10.0.0.1", allowed},
        // Loopback stays for loopback alone.
        {"10.0.0.5", "127.0.0.1", intoLocal},
        {"203.0.113.5", "::1", intoLocal},
        // The event's own URL may name any address.
        {"", "10.0.0.1", allowed},
        {"", "203.0.113.5", allowed},
        {"", "fd00::1", allowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(relayHopCheck(c.from, c.to, 9000, daemon, machine), c.hop);
    }
}

TEST(relayReach, aUrlIsResolvedBeforeItIsJudged)
{
    const std::set<int> daemon{8080};
    EXPECT_TRUE(relayUrlNamesDaemon(relaySrc("http://localhost:8080/quit", 1), daemon));
    EXPECT_TRUE(relayUrlNamesDaemon(relaySrc("http://127.0.0.1:8080/", 1), daemon));
    EXPECT_TRUE(relayUrlNamesDaemon(relaySrc("http://u:p@127.9.9.9:8080/x", 1), daemon));
    EXPECT_TRUE(relayUrlNamesDaemon(relaySrc("2130706433:8080", 1), daemon)) << "127.0.0.1 as one number";
    EXPECT_FALSE(relayUrlNamesDaemon(relaySrc("http://localhost:8081/", 1), daemon));
    EXPECT_FALSE(relayUrlNamesDaemon(relaySrc("http://192.0.2.77:8080/", 1), daemon));
    EXPECT_FALSE(relayUrlNamesDaemon(relaySrc("http://localhost:8080/", 1), {}));
}

TEST(relayReach, refusalsNameTheTargetAndTheirSpellNamesTheKind)
{
    const std::set<int> daemon{8080};
    const struct {
        const char* url;
        const char* from;
        const char* address;
        const char* text; // null: allowed
        const char* spell;
    } cases[] = {
        {"http://localhost:8080/quit", "", "127.0.0.1", "Relay url names a port of this daemon: http://localhost:8080/quit (1)",
         "daemon port"},
        {"http://localhost:8080/quit", "127.0.0.1", "127.0.0.1",
         "Bad redirect to http://localhost:8080/quit (1): a port of this daemon", "Bad redirect: daemon port"},
        {"http://x.example:9/a", "198.51.100.7", "127.0.0.1",
         "Bad redirect to http://x.example:9/a (1): from 198.51.100.7 into a loopback or link-local address",
         "Bad redirect: into loopback"},
        {"http://x.example:9/a", "198.51.100.7", "192.168.0.1",
         "Bad redirect to http://x.example:9/a (1): from 198.51.100.7 into this machine or a private network",
         "Bad redirect: into the local network"},
        {"http://x.example:9/a", "198.51.100.7", "198.51.100.9", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            relayRequireReach(relaySrc(c.url, 1), c.from, c.address, daemon);
            EXPECT_EQ(c.text, nullptr) << "allowed";
        } catch (const relayBlocked& e) {
            ASSERT_NE(c.text, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_EQ(e.spell(), c.spell);
        }
    }
}

} // namespace
