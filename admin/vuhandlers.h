#pragma once
// The VU streams of the admin URL table: /vu.bin, /vumeterleft and
// /vumeterright are handed to these on the HTTP server thread once their
// request has been read; the handler then owns the connected (non-blocking)
// socket. The maker of the admin server hands them to it (admin/apiserver.h);
// a URL without one has its socket closed.

#include "admin/httpserver/actions.h"

#include <functional>

using vuSocketHandler = std::function<void(refPtr<httpServer_RequestEntry> request, int socket)>;

struct vuSocketHandlers {
    vuSocketHandler vuBin;
    vuSocketHandler vuMeterLeft;
    vuSocketHandler vuMeterRight;
};
