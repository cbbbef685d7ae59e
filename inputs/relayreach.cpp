/*
 * Decides whether the relay may connect to an address, so that neither a configured URL nor a
 * redirect leads it to the daemon's own ports or into a network the redirecting server is outside
 * of. Addresses are parsed into one 16-byte form, and small predicates sort them into loopback,
 * host-scoped, private and this machine's own. relayHopCheck combines these into a verdict without
 * any lookup. relayUrlNamesDaemon turns it into a yes or no for a URL, and relayRequireReach into
 * an exception for a connection about to be made.
 */
#include "inputs/relayreach.h"

#include "config/config.h"
#include "core/socketops.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace {

// An address as 16 bytes, IPv4 as ::ffff:a.b.c.d, so both forms compare alike.
using rawAddress = std::array<uint8_t, 16>;

std::optional<rawAddress> parsed(const std::string& text)
{
    rawAddress raw{};
    in_addr v4{};
    // inet_pton stores network byte order, so the four bytes land in 12 to 15 as they are read:
    // the first number of the address is a[12]. The mapped IPv6 spelling of the same address
    // parses to the same 16 bytes.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        raw[10] = raw[11] = 0xFF;
        std::copy_n(reinterpret_cast<const uint8_t*>(&v4), 4, raw.begin() + 12);
        return raw;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::copy_n(reinterpret_cast<const uint8_t*>(&v6), 16, raw.begin());
        return raw;
    }
    return std::nullopt;
}

bool mappedV4(const rawAddress& a)
{
    return std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF;
}

bool allZeroFrom(const rawAddress& a, size_t from, size_t to)
{
    return std::all_of(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(to),
                       [](uint8_t b) { return b == 0; });
}

bool loopback(const rawAddress& a)
{
    if (mappedV4(a)) return a[12] == 127;
    // ::1, fifteen zero bytes and then a 1.
    return allZeroFrom(a, 0, 15) && a[15] == 1;
}

bool hostScoped(const rawAddress& a)
{
    if (loopback(a)) return true;
    if (mappedV4(a)) return a[12] == 0 || (a[12] == 169 && a[13] == 254);
    // The unspecified address, or fe80::/10: the mask keeps the top two bits, so second bytes 0x80
    // to 0xBF match.
    return allZeroFrom(a, 0, 16) || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

// 10/8, 172.16/12, 192.168/16, the carriers' shared 100.64/10, and fc00::/7.
bool privateSpace(const rawAddress& a)
{
    // The masks keep the network bits of the second byte: 172.20 matches since 20 & 0xF0 is 16,
    // while 172.32 gives 32 and does not. 100.127 gives 64 and matches, 100.128 gives 128 and does
    // not.
    if (mappedV4(a))
        return a[12] == 10 || (a[12] == 172 && (a[13] & 0xF0) == 16) || (a[12] == 192 && a[13] == 168) ||
               (a[12] == 100 && (a[13] & 0xC0) == 64);
    return (a[0] & 0xFE) == 0xFC;
}

bool ofThisMachine(const rawAddress& a, const std::vector<std::string>& machine)
{
    // Loopback and "this host" reach the machine whatever its interfaces say.
    if (loopback(a) || (mappedV4(a) && a[12] == 0) || allZeroFrom(a, 0, 16)) return true;
    // A machine entry that does not parse is nullopt, which equals no address.
    return std::any_of(machine.begin(), machine.end(), [&](const std::string& m) { return parsed(m) == a; });
}

// This host, its own addresses and private space: where the station's
// services are. An address that is none (nullopt) lies outside.
bool stationSide(const std::optional<rawAddress>& a, const std::vector<std::string>& machine)
{
    return a && (hostScoped(*a) || privateSpace(*a) || ofThisMachine(*a, machine));
}

} // namespace

std::set<int> daemonListenPorts(const config& options)
{
    std::set<int> ports;
    for (const config::listenPort_t& p : options.listenPorts()) ports.insert(p.port);
    return ports;
}

bool loopbackAddress(const std::string& address)
{
    const auto a = parsed(address);
    return a && loopback(*a);
}

bool hostScopedAddress(const std::string& address)
{
    const auto a = parsed(address);
    return a && hostScoped(*a);
}

relayHop relayHopCheck(const std::string& from, const std::string& to, int port, const std::set<int>& daemonPorts,
                       const std::vector<std::string>& machine)
{
    const auto target = parsed(to);
    if (!target) return relayHop::notAnAddress;
    // Tested before the empty from is let through, so a configured URL is held to this rule just
    // as a redirect is.
    if (daemonPorts.count(port) != 0 && ofThisMachine(*target, machine)) return relayHop::daemonPort;
    // An empty from means that no server sent us here; the rules below concern redirects only.
    if (from.empty()) return relayHop::allowed;
    // Stricter than the next rule: a server on the private network may redirect within that
    // network, but only one on loopback may name a loopback or link-local target.
    if (!loopbackAddress(from) && hostScoped(*target)) return relayHop::intoLocal;
    // A server out on the internet must not make this host send a GET to the
    // services beside it; one in the station's own network may.
    if (!stationSide(parsed(from), machine) && stationSide(target, machine)) return relayHop::intoStation;
    return relayHop::allowed;
}

bool relayUrlNamesDaemon(const relaySrc& src, const std::set<int>& daemonPorts)
{
    // The port is compared first, so a URL on another port costs no name lookup.
    if (daemonPorts.count(src.port) == 0) return false;
    const std::string address = socketOps::hostToAddress(src.host, src.port);
    // A host that does not resolve counts as not naming the daemon.
    if (address.empty()) return false;
    // With an empty from the redirect rules do not apply: what remains is a daemon port or an
    // address that does not parse, and both give true.
    return relayHopCheck("", address, src.port, daemonPorts, socketOps::machineAddresses()) != relayHop::allowed;
}

void relayRequireReach(const relaySrc& target, const std::string& from, const std::string& address,
                       const std::set<int>& daemonPorts)
{
    // The check uses the address passed in and does not resolve the host again, so the caller must
    // pass the one it connects to. Each refusal carries a full text and a short one without URL or
    // addresses.
    switch (relayHopCheck(from, address, target.port, daemonPorts, socketOps::machineAddresses())) {
    case relayHop::allowed: return;
    case relayHop::daemonPort:
        if (from.empty())
            throw relayBlocked("Relay url names a port of this daemon: " + target.toString(), "daemon port");
        throw relayBlocked("Bad redirect to " + target.toString() + ": a port of this daemon",
                           "Bad redirect: daemon port");
    case relayHop::notAnAddress: throw relayBlocked("Bad address " + address + " for " + target.toString(), "Bad address");
    case relayHop::intoLocal:
        throw relayBlocked("Bad redirect to " + target.toString() + ": from " + from + " into a loopback or link-local address",
                           "Bad redirect: into loopback");
    case relayHop::intoStation:
        throw relayBlocked("Bad redirect to " + target.toString() + ": from " + from +
                               " into this machine or a private network",
                           "Bad redirect: into the local network");
    }
}
