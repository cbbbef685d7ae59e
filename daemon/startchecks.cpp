#include "daemon/startchecks.h"

#include "audio/encoders/encoder.h"
#include "broadcast/sender.h"
#include "config/config.h"
#include "core/socketops.h"

#include <sys/socket.h>

#include <list>
#include <string>

namespace {

// What the endpoint manager's start refuses, with the setting named.
std::string endpointRefusal(const config::endpointInfo_t& e, unsigned long n)
{
    const encoderRefusal refusal = refusedEndpointSettings(e);
    if (!refusal.refused()) return {};
    return "Endpoint " + std::to_string(n) + " (" + e.endpointName.hideAsString() + "): " + refusal.key +
           " refused: " + refusal.cause;
}

std::string endpointsRefusal(const config& options, const config*)
{
    std::list<config::endpointInfo_t> endpoints;
    options.getEndpointList(endpoints);
    unsigned long n = 1;
    for (const auto& e : endpoints) {
        const std::string refusal = endpointRefusal(e, n++);
        if (!refusal.empty()) return refusal;
    }
    return {};
}

// Bound as the admin server binds it and let go at once, so the port is
// free again for the run that takes it. The port of the run on the air is its
// own: that run lets it go before the next one binds it.
std::string adminPortRefusal(const config& options, const config* running)
{
    const int port = options.adminPort();
    if (port == 0 || (running && running->adminPort() == port)) return {};
    try {
        const socketOps::uniqueSocket probe(socketOps::createTCPSocketTHROW());
        const int on = 1;
        (void)::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socketOps::bindTHROW(probe.get(), port, "");
    } catch (const std::exception& e) {
        return std::string("API server startup error. ") + e.what();
    }
    return {};
}

} // namespace

void registerStartChecks(componentKinds& kinds)
{
    kinds.startChecks.push_back(endpointsRefusal);
    kinds.startChecks.push_back(adminPortRefusal);
}
