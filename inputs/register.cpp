#include "inputs/register.h"

#include "engine/components.h"

void registerInputComponents(serviceComponentFactories& f)
{
    (void)f;
}
