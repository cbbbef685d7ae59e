#include "daemon/components.h"

#include "broadcast/register.h"
#include "engine/components.h"
#include "engine/replaygaincalc.h"

// A subsystem joins the daemon by setting its factories here.
void registerServiceComponents(serviceComponentFactories& factories)
{
    registerBroadcastComponents(factories);
    registerReplayGainCalculator(factories);
}
