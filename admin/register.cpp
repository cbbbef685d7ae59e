#include "admin/register.h"

#include "engine/components.h"

void registerAdminComponents(serviceComponentFactories& f)
{
    (void)f;
}
