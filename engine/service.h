#pragma once
// The daemon's service: one object per pass of the service framework's
// restart loop, bound to it by main. Everything here runs on the main thread
// unless said otherwise.

class stdServiceBase;

class cvmixd_service {
public:
    explicit cvmixd_service(stdServiceBase&) {}

    // One run: start-up (configuration check, singletons, calendar, playlists,
    // workers and servers), the main loop until the stop flag is set, then
    // shut-down in a fixed order that stops and joins whatever was started.
    // 0 after an ordinary stop, 45 after a restart request, -2 after a
    // std::exception or when a worker stopped the service because of an error,
    // -1 after any other exception. Never throws. Needs the configuration
    // loaded; every option is cleared at the end.
    int go(stdServiceBase& service);

    // Called by the framework for every start and reopen of the normal logger,
    // while the logger thread is stopped.
    static void addCustomLogElements();
    // Posts every deferred configuration message as a warning; keeps the list.
    static void logDeferredMessages();
};
