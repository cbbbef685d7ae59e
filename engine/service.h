#pragma once
// The daemon's service: one object per pass of the service framework's
// restart loop, bound to it by main. Everything here runs on the main thread
// unless said otherwise.

class stdServiceBase;

class cvmixd_service {
public:
    explicit cvmixd_service(stdServiceBase&) {}

    // One pass: configuration check, the main loop until quit or restart, then
    // shut-down (configuration written back when configrewrite is on, the kill
    // flag and quitEvent set, every option cleared). 0 after an ordinary stop,
    // 45 after requestRestart(), -2 after a std::exception, -1 after anything
    // else. Never throws. Needs globalLogger.
    int go(stdServiceBase& service);

    // Called by the framework for every start and reopen of the normal logger,
    // while the logger thread is stopped.
    static void addCustomLogElements();
    // Posts every deferred configuration message as a warning; keeps the list.
    static void logDeferredMessages();

    // Ends the running pass with 45: the framework then reloads the
    // configuration, restarts the logger and runs a new pass. Thread-safe;
    // for the control actions of the main loop.
    static void requestRestart();
};
