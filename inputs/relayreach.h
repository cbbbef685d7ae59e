#pragma once
// Where the relay may connect. A relay URL comes from a calendar event and a
// redirect from whatever server it names, and the relay's request is a plain
// GET from this host: pointed at one of the daemon's own listeners (the admin
// URLs act on a GET from loopback), it would drive the daemon. So the relay
// never connects to a port the daemon listens on at an address of this
// machine, a server that is not on loopback cannot send it into loopback or
// link-local space, and a server outside the station's network (this
// machine's addresses and private space) cannot send it into that network.
// Stateless; thread-safe.

#include "inputs/relayhttp.h"

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

class config;

// The ports the daemon listens on with these options (config::listenPorts:
// the admin port, djport and djport + 1, djport2, the Flash policy port); a
// port of 0 listens nowhere and is left out.
std::set<int> daemonListenPorts(const config& options);

// What the relay reads, at every connection, to learn the daemon's ports.
using relayPortsFn = std::function<std::set<int>()>;

// IPv4 dotted or IPv6 text; false for anything else.
// 127/8, ::1 (also as ::ffff:127.x.y.z).
bool loopbackAddress(const std::string& address);
// Loopback, link-local (169.254/16, fe80::/10) or "this host" (0/8, ::).
bool hostScopedAddress(const std::string& address);

enum class relayHop {
    allowed,
    daemonPort,  // a port of the daemon at an address of this machine
    intoLocal,   // from a server not on loopback into loopback or link-local space
    intoStation, // from a server outside into this machine's addresses or private space
    notAnAddress,
};
// to: the resolved address the relay would connect to; from: the address of
// the server whose redirect leads there, empty for the event's URL itself;
// machine: this machine's addresses (socketOps::machineAddresses()).
relayHop relayHopCheck(const std::string& from, const std::string& to, int port, const std::set<int>& daemonPorts,
                       const std::vector<std::string>& machine);

// Whether a relay of this URL would be refused at its first connection. The
// host is resolved only when the port is one of the daemon's; a name that does
// not resolve now is left to the relay, which checks what it connects to.
bool relayUrlNamesDaemon(const relaySrc& src, const std::set<int>& daemonPorts);

// A connection the relay will not make. The text names the target (outside
// text: escape it where it is logged); spell() names the kind of refusal
// alone, so a redirect whose target changes with every answer is still one
// failure spell.
class relayBlocked : public std::runtime_error {
public:
    relayBlocked(const std::string& text, std::string spell) : std::runtime_error(text), m_spell(std::move(spell)) {}
    const std::string& spell() const { return m_spell; }

private:
    std::string m_spell;
};

// Throws relayBlocked unless the relay may connect to address (target's host,
// resolved) at target's port. from: as relayHopCheck takes it; the refusal of
// a redirect is a "Bad redirect".
void relayRequireReach(const relaySrc& target, const std::string& from, const std::string& address,
                       const std::set<int>& daemonPorts);
