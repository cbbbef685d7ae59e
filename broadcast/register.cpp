#include "broadcast/register.h"

#include "broadcast/broadcaster.h"
#include "broadcast/displaypattern.h"
#include "broadcast/endpointmanager.h"
#include "broadcast/specialfileconverter.h"
#include "broadcast/titletext.h"
#include "engine/components.h"
#include "playlists/songtitle.h"

void registerBroadcastComponents(serviceComponentFactories& f)
{
    // Playlist display titles and server title lines follow one pattern.
    setDisplayPatternExpander(&expandDisplayMetadataPattern);
    setTitleLineExpander(&expandDisplayMetadataPattern);
    f.endpoints = [] { return std::make_unique<sourceAndEndpointManager>(); };
    f.stallMgr = [] { return std::make_unique<broadcastStallManager>(); };
    f.specialFiles = [](const std::list<config::endpointInfo_t>& endpoints) {
        return makeSpecialFileConverter(endpoints);
    };
}
