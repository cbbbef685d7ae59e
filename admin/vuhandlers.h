#pragma once
// The VU streams of the admin URL table: /vu.bin, /vumeterleft and
// /vumeterright are handed to these hooks on the HTTP server thread once their
// request has been read; the hook then owns the connected (non-blocking)
// socket. Until the VU streams install theirs, each hook closes the socket.

#include "admin/httpserver/actions.h"

struct vuSocketHandlers {
    httpServer_Actions::action::socketCallback_t vuBin = nullptr;
    httpServer_Actions::action::socketCallback_t vuMeterLeft = nullptr;
    httpServer_Actions::action::socketCallback_t vuMeterRight = nullptr;
};

// Replaces the hooks (a null member keeps the one in place). Before the first
// admin server is made (admin/register.cpp); thread-safe all the same.
void setVuSocketHandlers(const vuSocketHandlers& handlers);
// Back to the defaults that close the socket (tests).
void resetVuSocketHandlers();

// What the URL table registers: each calls the hook in place at that moment.
void apiVuBinHandler(refPtr<httpServer_RequestEntry> request, int socket);
void apiVuMeterLeftHandler(refPtr<httpServer_RequestEntry> request, int socket);
void apiVuMeterRightHandler(refPtr<httpServer_RequestEntry> request, int socket);
