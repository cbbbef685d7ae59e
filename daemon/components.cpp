#include "daemon/components.h"

#include "admin/register.h"
#include "broadcast/register.h"
#include "engine/run.h"
#include "engine/replaygaincalc.h"
#include "inputs/register.h"

// A subsystem joins the daemon by setting its factories here.
void registerServiceComponents(serviceComponentFactories& factories)
{
    registerBroadcastComponents(factories);
    registerReplayGainCalculator(factories);
    registerInputComponents(factories);
    registerAdminComponents(factories);
}
