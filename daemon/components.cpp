#include "daemon/components.h"
#include "daemon/startchecks.h"

#include "admin/register.h"
#include "broadcast/register.h"
#include "engine/componentapi.h"
#include "engine/replaygaincalc.h"
#include "inputs/register.h"

// A subsystem joins the daemon by adding its rows here.
void registerServiceComponents(componentKinds& kinds)
{
    registerBroadcastComponents(kinds);
    registerReplayGainCalculator(kinds);
    registerInputComponents(kinds);
    registerAdminComponents(kinds);
    registerStartChecks(kinds);
}
