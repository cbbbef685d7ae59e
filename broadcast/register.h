#pragma once
// The broadcast outputs join the service through its component factories.

struct serviceComponentFactories;

// Sets f.endpoints (the source-and-endpoint manager) and f.stallMgr (the
// broadcast stall manager).
void registerBroadcastComponents(serviceComponentFactories& f);
