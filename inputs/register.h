#pragma once
// The live inputs join the service through its component factories.

struct serviceComponentFactories;

// Sets the factories of the DJ manager and listeners, the relay, capture, the
// Flash policy server and the DJ title web server.
void registerInputComponents(serviceComponentFactories& f);
