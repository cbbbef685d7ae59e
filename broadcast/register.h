#pragma once
// The broadcast outputs join the service as rows of its component kinds.

struct componentKinds;

// "Endpoints" (the stall manager and the source-and-endpoint manager, handed
// the run's head start and link) and "Special files" (the converter of the
// backup and intro files, queued at its start).
void registerBroadcastComponents(componentKinds& kinds);
