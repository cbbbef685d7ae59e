#pragma once
// The components every subsystem makes for the service, registered in one place.

struct componentKinds;

// Adds the rows of every subsystem built into the daemon.
void registerServiceComponents(componentKinds& kinds);
