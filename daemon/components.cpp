#include "daemon/components.h"

#include "engine/components.h"

// A subsystem joins the daemon by setting its factories here.
void registerServiceComponents(serviceComponentFactories& factories)
{
    (void)factories;
}
