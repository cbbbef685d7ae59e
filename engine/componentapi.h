#pragma once
// What the upper subsystems implement for the run (engine/run.h) to make,
// start and stop: the DJ manager and listeners, relay, capture, endpoints,
// ReplayGain calculator, special-file converter, Flash policy server, admin
// server and VU pictures. Each kind is reached through a narrow interface here
// and made by a factory in gServiceComponents; a kind whose factory is empty
// is not built: it is neither started nor stopped, and nothing is logged
// about it. Main thread unless said otherwise.

#include "config/config.h"
#include "core/sync.h"
#include "core/unistring.h"
#include "audio/decoders/decoder.h"
#include "engine/sources.h"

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

// ---- what a run hands the components it makes ----

class calendarMgr;
class msgQueue;
class decoderEncoderLink;
class playlistMgr;
class dspMgr;
struct sourceRegistrations;

// Every part of one run. A part lasts the run, and the run stops a component
// before anything it was handed goes; a part is null while the run has none
// (not made yet, gone, or a kind that is not built). The run fills it as it
// makes each part, in the order of its start-up.
struct runParts {
    config* options = nullptr;
    // The run's own parts, made together right after the DJ manager.
    calendarMgr* calendar = nullptr;
    msgQueue* queue = nullptr;
    inputBuffer_t* djRing = nullptr;
    inputBuffer_t* captureRing = nullptr;
    inputBuffer_t* relayRing = nullptr;
    decoderEncoderLink* link = nullptr;
    playlistMgr* playlists = nullptr;
    dspMgr* gains = nullptr;
    // The decode thread's registrations of the components; never null.
    sourceRegistrations* sources = nullptr;
    // Released once the ReplayGain calculator has its head start, or at once
    // when the run starts none; never null.
    replayGainHeadStart* headStart = nullptr;
    // The components.
    djManager* djs = nullptr;
    stallManager* stalls = nullptr;
    relaySource* relay = nullptr;
    soundCapture* capture = nullptr;
    endpointManager* endpoints = nullptr;
    vuPictures* vu = nullptr;
    specialFileConverter* converter = nullptr;
    adminServer* admin = nullptr;
};

// ---- factories: each subsystem fills its own before the service runs (in
// main, before the command is dispatched); each is handed the run's parts ----

struct serviceComponentFactories {
    std::function<std::unique_ptr<djManager>(const runParts& run)> djMgr;
    std::function<std::unique_ptr<stallManager>(const runParts& run)> stallMgr;
    std::function<std::unique_ptr<relaySource>(const runParts& run)> relay;
    std::function<std::unique_ptr<soundCapture>(const runParts& run)> capture;
    std::function<std::unique_ptr<endpointManager>(const runParts& run)> endpoints;
    std::function<std::unique_ptr<replayGainCalculator>(const runParts& run)> replayGain;
    // Listener threads on a port; start() binds. The DJ listeners serve the
    // run's DJ manager (never null when they are made).
    std::function<std::unique_ptr<serviceWorker>(const runParts& run, int port)> plrnDJListener;
    std::function<std::unique_ptr<serviceWorker>(const runParts& run, int port)> corvaneDJListener;
    std::function<std::unique_ptr<serviceWorker>(const runParts& run, int port)> flashPolicyServer;
    // Null when the server cannot start.
    std::function<std::unique_ptr<titleWebServer>(const runParts& run, uint16_t port, int maxConnections,
                                                  const std::string& user, const std::string& password,
                                                  long bandwidth)>
        djTitleWebServer;
    // Throws std::runtime_error "API server startup error. " + cause.
    std::function<std::unique_ptr<adminServer>(const runParts& run, int port)> admin;
    std::function<std::unique_ptr<specialFileConverter>(const runParts& run,
                                                        const std::list<config::endpointInfo_t>& endpoints)>
        specialFiles;
    std::function<std::unique_ptr<vuPictures>(const runParts& run, const uniString::utf8& directory,
                                              const uniString::utf8& suffix, const uniString::utf8& mimeType)>
        vuPusher;
    // VU level streams: accepted from the end of start-up; all stopped and joined at shut-down.
    std::function<void(const runParts& run)> allowVuStreams;
    std::function<void()> stopVuStreams;
    // Adds the admin interface's log element while the logger thread is stopped.
    std::function<void()> installApiLogger;
};

// Written before the service runs (main, tests); each run object takes a copy.
extern serviceComponentFactories gServiceComponents;
