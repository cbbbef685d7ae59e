#pragma once
// What a start refuses of the components that may not fail, checked before
// anything of a run is made (engine/service.h: startRefusal).

#include "engine/componentapi.h"

void registerStartChecks(componentKinds& kinds);
