#pragma once
// The admin API server joins the service as rows of its component kinds.

struct componentKinds;

// "Admin server", "VU pictures", "VU streams" and the API log element.
void registerAdminComponents(componentKinds& kinds);
