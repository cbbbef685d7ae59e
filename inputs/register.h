#pragma once
// The live inputs join the service as rows of its component kinds.

#include <memory>

struct componentKinds;
class djAuthority;
class djLoginGuard;

// The sides of the DJ manager that only the DJ rows use (the engine knows it
// as a djManager): its row hands them over while it runs, null otherwise.
struct djHandOver {
    djAuthority* authority = nullptr;
    djLoginGuard* guard = nullptr;
};

// "DJ manager", "Capture", "Relay", "DJ server" (inputs/djservers.h) and
// "Flash policy server".
void registerInputComponents(componentKinds& kinds);
