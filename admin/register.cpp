#include "admin/register.h"

#include "admin/vuhandlers.h"
#include "engine/components.h"

void registerAdminComponents(serviceComponentFactories& f)
{
    registerVuComponents(f);
}
