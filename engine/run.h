#pragma once
// The run: one object per pass of the service that owns the run's own parts
// and every component of that pass, makes them from the rows of the component
// kinds (engine/componentapi.h), starts them in phase order and stops them the
// other way; and the main loop's wait array.
//
// Threads: everything here runs on the main thread (the service routine and
// its main loop) unless said otherwise.

#include "engine/calendarwiring.h"
#include "engine/componentapi.h"

#include <memory>
#include <string>
#include <vector>

// ---- the run object ----

// Owns the parts and components its rows make (ownPartsKind among them) and the
// registrations of them (engine/sources.h), and hands each component it makes
// the run's parts. The service makes one per run, a test one per test. Its end
// shuts down whatever is left, clears the registrations and empties
// controlArray, so nothing of the run outlives it. At most one exists at a
// time (the constructor throws std::logic_error).
class serviceRun {
public:
    explicit serviceRun(const componentKinds& kinds = gServiceComponents);
    ~serviceRun();
    serviceRun(const serviceRun&) = delete;
    serviceRun& operator=(const serviceRun&) = delete;

    // The run's own copy of the rows; a test may change it while nothing runs.
    componentKinds& kinds();
    // Handed to whoever asks which source is on the air (engine/sources.h).
    sourceRegistrations& registrations();
    // What the run hands the components it makes. A test may point a part at
    // an object of its own while the run lasts (engine/tests/support/runfixture.h).
    runParts& handed();
    // What the run's calendar switches; it follows handed().
    calendarWiring& calendarSwitch();

    // Makes and starts every wanted kind in phase order, calling a row's
    // hooks as its component starts (or its turn passes without one). What a
    // kind that may not fail throws propagates, and what was made stays for
    // shutDown().
    void startUp();
    // Stops, joins and deletes every component, the last started first.
    void shutDown() noexcept;

    // One kind by name: made and started when its row wants it with the
    // current options (a running one first stops). False without such a row.
    bool start(const std::string& name);
    void stop(const std::string& name) noexcept;
    // Restarts every running or wanted kind that answers the message, logging
    // "[MAIN] <name> restart" for each; false when no row answers it.
    bool restartOn(msg_t::msgCode_t message);
    bool running(const std::string& name) const;

    // The admin request event's place in controlArray for handed().admin
    // (engine/run.h: adminEventPlace), appended when it has none yet.
    void placeAdminEvent();

    // The run object that exists now, or null. Thread-safe.
    static serviceRun* current() noexcept;

    struct parts; // engine/run.cpp

private:
    std::unique_ptr<parts> m_parts;
};

// ---- the run's own parts ----

// The calendar, message queue, the DJ, capture and relay rings, link,
// playlists and gain stages, made together into handed() and their
// process-wide pointers; the component's stop clears the pointers and deletes
// them. The service's row at runPhase::ownParts.
componentKind ownPartsKind();

// ---- the service's wait array ----

// The admin request event's place in controlArray, kept by the run: the
// event of the admin server there is, or one that is never set while there is
// none. Main thread.
class adminEventPlace {
public:
    // Appended the first time; in the same place from then on.
    void place(adminServer* server) noexcept;
    // In step with the server once the place exists, or once there is a server.
    void follow(adminServer* server) noexcept;

private:
    event m_idle{false};
};

// The hooks of an admin server's row: its request event holds the admin place
// while it runs.
void followAdminEvent(componentKind& row);

// The objects the main loop waits on, in index order; filled during start-up,
// emptied at the end of every run.
extern std::vector<Win32SyncObject*> controlArray;
// 99999 while the admin request event has no place in controlArray.
constexpr int noAdminEventIndex = 99999;
extern int adminEventIndex;
