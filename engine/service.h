#pragma once
// The daemon's service: one object per pass of the service framework's
// restart loop, bound to it by main. Everything here runs on the main thread
// unless said otherwise.

#include "core/unistring.h"

class stdServiceBase;
class config;
struct componentKinds;

// Why a run with these options could not go on the air: the configuration
// file, the log file, the DJ ports and the table's own checks
// (componentKinds::startChecks). Empty when it could. A start, a restart
// before it takes its run down and daemon mode before its fork all ask it.
// running: the options on the air when a restart is checked, else null.
// Never throws; makes nothing that outlives the call.
uniString::utf8 startRefusal(const config& options, const componentKinds& kinds, const config* running = nullptr);
// The refusal without the log's "[MAIN] " tag, for a reply or the terminal.
uniString::utf8 untaggedRefusal(const uniString::utf8& refusal);
// What the next run of a restart would start with, checked: the file the
// running options were loaded from, read afresh, unless the restart writes
// the running options back over it first (configrewrite).
uniString::utf8 restartRefusal(const config& running, const componentKinds& kinds);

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
