#include "broadcast/register.h"

#include "broadcast/broadcaster.h"
#include "broadcast/endpointmanager.h"
#include "broadcast/specialfileconverter.h"
#include "engine/components.h"

void registerBroadcastComponents(serviceComponentFactories& f)
{
    f.endpoints = [] { return std::make_unique<sourceAndEndpointManager>(); };
    f.stallMgr = [] { return std::make_unique<broadcastStallManager>(); };
    f.specialFiles = [](const std::list<config::endpointInfo_t>& endpoints) {
        return makeSpecialFileConverter(endpoints);
    };
}
