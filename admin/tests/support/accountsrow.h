#pragma once
// Test support: a run whose "DJ manager" row makes the accounts of
// admin/tests/xmlfakes.h, handed to the run as the daemon's manager is.

#include "admin/tests/xmlfakes.h"
#include "engine/componentapi.h"

#include <memory>

inline componentKinds withAccounts()
{
    componentKinds kinds;
    kinds.add({"DJ manager", runPhase::accounts, {}, [](runParts& run) {
                   return makePartComponent<djManager>(std::make_unique<accountDJs>(), [&run](djManager* m) {
                       run.djs = m;
                       run.sources->dj = m;
                   });
               }});
    return kinds;
}
