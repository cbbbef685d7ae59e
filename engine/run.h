#pragma once
// The run: one object per pass of the service that owns every component of
// that pass, the operations that make, start, stop and delete them, and the
// main loop's wait array.
//
// Threads: everything here runs on the main thread (the service routine and
// its main loop) unless said otherwise. Every component of a run lives in the
// run object, empty while it does not exist; every stop operation accepts an
// empty owner and leaves it empty.

#include "engine/calendarwiring.h"
#include "engine/componentapi.h"

#include <list>
#include <memory>
#include <vector>

// ---- the run object ----

// Owns the run's own parts (makeRunParts), every component of one run and
// the registrations of them (engine/sources.h), and hands each component it
// makes the run's parts. The service makes one per run, a test one per test;
// while it exists the operations below act on it. Its end stops, joins and
// deletes whatever is left, in the order of the service's shut-down, clears
// the registrations and empties controlArray, so nothing of the run outlives
// it. At most one exists at a time (the constructor throws std::logic_error);
// main thread. Without one the inspection operations answer "none", the stop
// operations do nothing and the others throw std::logic_error.
class serviceRun {
public:
    explicit serviceRun(const serviceComponentFactories& factories = gServiceComponents);
    ~serviceRun();
    serviceRun(const serviceRun&) = delete;
    serviceRun& operator=(const serviceRun&) = delete;

    // The run's own copy; a test may change it while the run lasts.
    serviceComponentFactories& factories();
    // Handed to whoever asks which source is on the air; the no-argument
    // forwarding functions of engine/sources.h read those of the current run.
    sourceRegistrations& registrations();
    // What the run hands the components it makes. A test may point a part at
    // an object of its own while the run lasts (engine/tests/support/runfixture.h).
    runParts& handed();
    // What the run's calendar switches; it follows handed().
    calendarWiring& calendarSwitch();

    // The run object that exists now, or null. Thread-safe.
    static serviceRun* current() noexcept;

    struct parts; // engine/run.cpp
    parts& state() { return *m_parts; }

private:
    std::unique_ptr<parts> m_parts;
};

// ---- the service's wait array ----

// The objects the main loop waits on, in index order; filled during start-up,
// emptied at the end of every run.
extern std::vector<Win32SyncObject*> controlArray;
// 99999 while the admin request event has no place in controlArray.
constexpr int noAdminEventIndex = 99999;
extern int adminEventIndex;

// ---- the components that exist now (main thread) ----

djManager* currentDJManager();
relaySource* currentRelay();
soundCapture* currentCapture();
endpointManager* currentEndpoints();
adminServer* currentAdminServer();
vuPictures* currentVuPictures();
specialFileConverter* currentSpecialFileConverter();
// For inspection: whether each listener exists.
bool plrnDJListenerRunning();
bool corvaneDJListenerRunning();
bool djTitleWebServerRunning();
bool flashPolicyServerRunning();

// ---- service singletons of other subsystems ----

// Create when the factory exists and register with the decode thread's
// interfaces (engine/sources.h); the destroy operations unregister, stop,
// join and delete. A worker whose start() threw stays until its stop
// operation (or the end of the run).
void createDJManager();
void destroyDJManager() noexcept;
void createStallManager();
// The run's own parts (calendar, message queue, the DJ, capture and relay
// rings, link, playlists, gain stages), made together into handed() and their
// process-wide pointers; deleteRunParts clears the pointers and deletes them.
void makeRunParts();
void deleteRunParts() noexcept;
void destroyStallManager() noexcept;
// Creates and starts the relay; throws what start() throws.
void startRelay();
void stopRelay() noexcept;
void createCapture();
void destroyCapture() noexcept;
// Creates the endpoint manager and runs init(); what init() throws propagates
// with the manager kept, so clearEndpoints() still joins what it started.
void initEndpoints();
void clearEndpoints() noexcept;

// ---- gain stages ----

// The djreplaygain / capturereplaygain option into its gain stage. Nothing
// without gain stages; throws std::logic_error when they have no gain stage.
void applyDJReplayGain();
void applyCaptureReplayGain();

// ---- VU pictures ----

void loadVUImages();
// Reloads with the current options; false when there is no pusher.
bool reloadVUImages();
void deleteVUImages() noexcept;

// ---- DJ servers: Pelorin listener on djport2, Corvane 1 listener on djport+1
// with the title web server on djport ----

// Catches std::exception itself: everything it made goes again, the error is
// logged, and the run goes on without DJ servers.
void startDJServers();
void stopDJServers() noexcept;
void restartDJServers();
bool djServersBuilt();

// ---- Flash policy server ----

// Port 0: nothing. Catches std::exception like startDJServers.
void startFlashPolicyServer();
void stopFlashPolicyServer() noexcept;
void restartFlashPolicyServer();
bool flashPolicyServerBuilt();

// ---- admin server ----

// Creates the server (throws what the factory throws) and places its request
// event in controlArray at adminEventIndex (appending it the first time).
// Without an admin server an event that is never set holds the place.
void startAdminServer();
void deleteAdminServer() noexcept;
// A failed start leaves the never-set event in the admin place and throws.
void restartAdminServer();
// deleteAdminServer, then the next run places the event afresh.
void stopAdminServer() noexcept;
bool adminServerBuilt();

// ---- special-file converter ----

void startSpecialFileConverter(const std::list<config::endpointInfo_t>& endpoints);
// Queues the file when the converter exists (also an empty name: it clears that kind).
void convertSpecialFile(const uniString::utf8& file, specialFileConverter::serverFile_t kind);
void stopSpecialFileConverter() noexcept;

// ---- ReplayGain calculator thread ----

// Throws what start() throws. Without a calculator nothing is measured, so
// the playlist manager's head-start wait is released at once.
void startReplayGainCalculator();
// After the stop flag was set: joins and deletes the calculator.
void joinReplayGainCalculator() noexcept;

// ---- VU level streams and the admin log element ----

void allowVuStreams();
void stopVuStreams() noexcept;
// Also between runs: the framework calls it while it restarts the logger (gServiceComponents).
void installApiLogger();
