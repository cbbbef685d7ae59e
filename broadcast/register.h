#pragma once
// The broadcast outputs join the service through its component factories.

struct serviceComponentFactories;

// Sets f.endpoints (the source-and-endpoint manager, handed the run's stall
// manager, head start and link) and f.stallMgr (the broadcast stall manager).
void registerBroadcastComponents(serviceComponentFactories& f);
