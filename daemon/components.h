#pragma once
// The components every subsystem makes for the service, registered in one place.

struct serviceComponentFactories;

// Fills the factories of every subsystem built into the daemon.
void registerServiceComponents(serviceComponentFactories& factories);
