#pragma once
// Control of the servers and workers that the service starts and stops but
// that other subsystems implement (DJ manager and listeners, relay, capture,
// endpoints, ReplayGain calculator, special-file converter, Flash policy
// server, admin server, VU pictures). Each kind is reached through a narrow
// interface here and made by a factory in gServiceComponents; a kind whose
// factory is empty is not built: it is neither started nor stopped, and
// nothing is logged about it.
//
// Threads: everything here runs on the main thread (the service routine and
// its main loop) unless said otherwise. Every component of a run lives in the
// run object (serviceRun below), empty while it does not exist; every stop
// operation accepts an empty owner and leaves it empty.

#include "config/config.h"
#include "core/sync.h"
#include "core/unistring.h"
#include "engine/sources.h"

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ---- interfaces of the components ----

// The base of every component: the service creates and deletes it.
class serviceObject {
public:
    virtual ~serviceObject() = default;
};

// A component with threads of its own. start() throws std::exception when it
// cannot start. stop() asks its threads to end and returns at once; join()
// waits for them and returns within a few seconds once stop() was called or
// the global stop flag is set, and at once when start() was never called or
// threw. The destructor is called only after join().
class serviceWorker : public serviceObject {
public:
    virtual void start() = 0;
    virtual void stop() noexcept {}
    virtual void join() noexcept = 0;
};

// The broadcast stall manager; the service hands it to the decode thread.
class stallManager : public serviceObject, public timedContentSink {
};

// DJ accounts, the DJ on air and the calendar's DJ slots.
class djManager : public serviceObject, public djSourceProvider {
public:
    virtual void setDJMap(const std::map<uniString::utf8, djMapInfo>& accounts) = 0;
    // Bans the DJ on air for that many seconds and drops the connection; with
    // no DJ on air it only warns.
    virtual void banActiveDJ(long seconds) = 0;
    // false when no account has that name.
    virtual bool enableDJ(const uniString::utf8& name, bool archive) = 0;
    virtual void disableDJ(const uniString::utf8& name) = 0;
    // The account operations of the admin interface. addDJ throws
    // std::runtime_error when the login exists, the others when it does not
    // (kickDJ only warns). listDJs copies every account in login order.
    virtual void addDJ(const uniString::utf8& login, const uniString::utf8& password, int priority) = 0;
    virtual void modifyDJ(const uniString::utf8& login, const uniString::utf8& password, int priority) = 0;
    virtual void deleteDJ(const uniString::utf8& login) = 0;
    virtual void kickDJ(const uniString::utf8& login, long seconds) = 0;
    virtual void unbanDJ(const uniString::utf8& login) = 0;
    virtual std::list<djMapInfo> listDJs() = 0;
};

// The relay source: started at start-up, stopped at shut-down.
class relaySource : public serviceWorker, public relaySourceProvider {
public:
    // Throws std::runtime_error "Url is empty" for a blank URL.
    virtual void enableRelay(const std::string& url, int priority) = 0;
    virtual void disableRelay(const std::string& url, int priority) = 0;
};

// Holder of sound-card capture; deleting it stops capture.
class soundCapture : public serviceObject {
public:
    virtual bool start(const uniString::utf8& device, const uniString::utf8& input, int sampleRate,
                       int channels) = 0;
    virtual void stop() = 0;
};

// One encoder and its broadcasters per endpoint, and the choice of the
// current source. init() throws when an endpoint cannot be set up; clear()
// runs after the stop flag is set and joins every thread it started.
class endpointManager : public serviceObject, public currentSourceProvider {
public:
    virtual void init() = 0;
    virtual void clear() noexcept = 0;
};

// The ReplayGain calculator thread and the head start the decode thread waits for.
class replayGainCalculator : public serviceWorker, public replayGainHeadStart {
};

// The special-file converter thread: convert() queues a file of one kind.
class specialFileConverter : public serviceWorker {
public:
    enum serverFile_t { backup = 0, intro = 1 };
    virtual void convert(const uniString::utf8& file, serverFile_t kind) = 0;
};

// The VU picture pusher with its two picture streams; deleting it stops both.
class vuPictures : public serviceObject {
public:
    virtual void reload(const uniString::utf8& directory, const uniString::utf8& suffix,
                        const uniString::utf8& mimeType) = 0;
    virtual void closeSockets() = 0;
};

// The DJ title-update web server; deleting it stops it and joins its threads.
class titleWebServer : public serviceObject {
public:
    // Registers the DJ title-update handler; -1 when the path is taken.
    virtual int addTitleUpdateHandler(const std::string& path, const std::string& contentType) = 0;
};

// One queued admin control request. The admin server answers it on its own
// thread once respond() or respondError() was called (one of them, once).
class controlRequest {
public:
    virtual ~controlRequest() = default;
    // The tag under which the admin server registered the request's URL.
    virtual int tag() const = 0;
    // The percent-decoded query value, or the default when absent.
    virtual uniString::utf8 queryValue(const std::string& key, const uniString::utf8& defaultValue) const = 0;
    // 200 with the body.
    virtual void respond(const uniString::utf8& body, const std::string& contentType) = 0;
    // An error status (500) with the text as body.
    virtual void respondError(const uniString::utf8& text) = 0;
    virtual bool answered() const = 0;
};
using controlRequestPtr = std::shared_ptr<controlRequest>;

// The admin API server. Its thread queues requests of the tagged URLs and sets
// requestQueueEvent(); the main thread takes and serves them.
class adminServer : public serviceObject {
public:
    virtual event& requestQueueEvent() = 0;
    virtual bool requestQueueEmpty() = 0;
    // The oldest queued request; null when there is none.
    virtual controlRequestPtr getRequestQueueEntry() = 0;
    // Checks the Basic credentials; answers 401 itself and returns false when they fail.
    virtual bool authorized(controlRequest& request) = 0;
    // Serves an XML API request and answers it; true when the operation was restart.
    virtual bool dispatchApi(controlRequest& request) = 0;
};

// ---- factories: each subsystem fills its own before the service runs (in
// main, before the command is dispatched) ----

class decoderEncoderLink;

// What the run hands the endpoint manager it makes; each lasts the run.
struct endpointParts {
    stallManager* stalls = nullptr; // null when the run has none
    // Released once the ReplayGain calculator has its head start, or at once
    // when the run starts none; never null.
    replayGainHeadStart* headStart = nullptr;
    decoderEncoderLink* link = nullptr;
};

struct serviceComponentFactories {
    std::function<std::unique_ptr<djManager>()> djMgr;
    std::function<std::unique_ptr<stallManager>()> stallMgr;
    std::function<std::unique_ptr<relaySource>()> relay;
    std::function<std::unique_ptr<soundCapture>()> capture;
    std::function<std::unique_ptr<endpointManager>(const endpointParts& parts)> endpoints;
    std::function<std::unique_ptr<replayGainCalculator>()> replayGain;
    // Listener threads on a port; start() binds. The DJ listeners serve the
    // run's DJ manager, which outlives them.
    std::function<std::unique_ptr<serviceWorker>(int port, djManager& manager)> plrnDJListener;
    std::function<std::unique_ptr<serviceWorker>(int port, djManager& manager)> corvaneDJListener;
    std::function<std::unique_ptr<serviceWorker>(int port)> flashPolicyServer;
    // Null when the server cannot start.
    std::function<std::unique_ptr<titleWebServer>(uint16_t port, int maxConnections, const std::string& user,
                                                  const std::string& password, long bandwidth)>
        djTitleWebServer;
    // Throws std::runtime_error "API server startup error. " + cause.
    std::function<std::unique_ptr<adminServer>(int port)> admin;
    std::function<std::unique_ptr<specialFileConverter>(const std::list<config::endpointInfo_t>& endpoints)>
        specialFiles;
    std::function<std::unique_ptr<vuPictures>(const uniString::utf8& directory, const uniString::utf8& suffix,
                                              const uniString::utf8& mimeType)>
        vuPusher;
    // VU level streams: accepted from the end of start-up; all stopped and joined at shut-down.
    std::function<void()> allowVuStreams;
    std::function<void()> stopVuStreams;
    // Adds the admin interface's log element while the logger thread is stopped.
    std::function<void()> installApiLogger;
};

// Written before the service runs (main, tests); each run object takes a copy.
extern serviceComponentFactories gServiceComponents;

// ---- the run object ----

// Owns every component of one run and the decode thread's registrations of
// them (engine/sources.h). The service makes one per run, a test one per test;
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
    // Read by the decode thread's forwarding functions (engine/sources.cpp).
    sourceRegistrations& registrations();

    // The run object that exists now, or null. Thread-safe.
    static serviceRun* current() noexcept;

    struct parts; // engine/components.cpp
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

// ---- logging for C-style code ----

// Formats with printf rules into 1024 bytes (longer text is cut to 1023),
// strips trailing line breaks and posts an Info record. Returns the length of
// the posted text. Thread-safe.
int logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logVPrintf(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
