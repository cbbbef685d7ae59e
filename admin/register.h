#pragma once
// The admin API server joins the service through its component factories.

struct serviceComponentFactories;

// Sets the factories of the admin server, the VU streams and pictures and the
// API log element.
void registerAdminComponents(serviceComponentFactories& f);
