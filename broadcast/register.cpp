#include "broadcast/register.h"

#include "broadcast/broadcaster.h"
#include "broadcast/displaypattern.h"
#include "broadcast/endpointmanager.h"
#include "broadcast/specialfileconverter.h"
#include "audio/gain.h"
#include "engine/componentapi.h"
#include "playlists/songtitle.h"

#include <stdexcept>

void registerBroadcastComponents(serviceComponentFactories& f)
{
    // Playlist display titles and server title lines follow one pattern.
    setDisplayPatternExpander(&expandDisplayMetadataPattern);
    f.endpoints = [](const runParts& run) -> std::unique_ptr<endpointManager> {
        auto* stalls = dynamic_cast<broadcastStallManager*>(run.stalls);
        if (!stalls) throw std::logic_error("registerBroadcastComponents: the run has no broadcast stall manager");
        if (!run.sources) throw std::logic_error("registerBroadcastComponents: the run has no registrations");
        return std::make_unique<sourceAndEndpointManager>(*stalls, run.headStart, run.link, *run.sources);
    };
    f.stallMgr = [](const runParts&) { return std::make_unique<broadcastStallManager>(); };
    f.specialFiles = [](const runParts& run, const std::list<config::endpointInfo_t>& endpoints) {
        const auto* manager = dynamic_cast<const sourceAndEndpointManager*>(run.endpoints);
        if (!manager || !run.gains)
            throw std::logic_error("registerBroadcastComponents: the run has no endpoint manager or gain stages");
        return makeSpecialFileConverter(endpoints, *run.gains, *manager);
    };
}
