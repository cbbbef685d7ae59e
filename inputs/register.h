#pragma once
// The live inputs join the service as rows of its component kinds.

struct componentKinds;

// "DJ manager", "Capture", "Relay", "DJ server" (inputs/djservers.h) and
// "Flash policy server".
void registerInputComponents(componentKinds& kinds);
