#include "broadcast/register.h"

#include "broadcast/broadcaster.h"
#include "broadcast/displaypattern.h"
#include "broadcast/endpointmanager.h"
#include "broadcast/specialfileconverter.h"
#include "engine/components.h"
#include "playlists/songtitle.h"
#include "audio/gain.h"

#include <stdexcept>

void registerBroadcastComponents(serviceComponentFactories& f)
{
    // Playlist display titles and server title lines follow one pattern.
    setDisplayPatternExpander(&expandDisplayMetadataPattern);
    f.endpoints = [](const endpointParts& parts) -> std::unique_ptr<endpointManager> {
        auto* stalls = dynamic_cast<broadcastStallManager*>(parts.stalls);
        if (!stalls) throw std::logic_error("registerBroadcastComponents: the run has no broadcast stall manager");
        return std::make_unique<sourceAndEndpointManager>(*stalls, parts.headStart, parts.link);
    };
    f.stallMgr = [] { return std::make_unique<broadcastStallManager>(); };
    f.specialFiles = [](const std::list<config::endpointInfo_t>& endpoints) {
        const auto* manager = dynamic_cast<const sourceAndEndpointManager*>(currentEndpoints());
        if (!manager || !gDspMgr)
            throw std::logic_error("registerBroadcastComponents: the run has no endpoint manager or gain stages");
        return makeSpecialFileConverter(endpoints, *gDspMgr, *manager);
    };
}
