#pragma once
// What the upper subsystems implement for the run (engine/run.h): the narrow
// interfaces through which the engine reaches their components, the parts a
// run hands the components it makes, and the rows (component kinds) each
// subsystem contributes. A kind without a row is not built: it is neither
// started nor stopped, and nothing is logged about it. Main thread unless
// said otherwise.

#include "config/config.h"
#include "core/sync.h"
#include "core/msgqueue.h"
#include "core/unistring.h"
#include "audio/decoders/decoder.h"
#include "engine/sources.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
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

class baseBroadcaster; // broadcast/broadcaster.h: the engine only passes it on

// One encoder and its broadcasters per endpoint, and the choice of the
// current source. init() throws when an endpoint cannot be set up; clear()
// runs after the stop flag is set and joins every thread it started.
class endpointManager : public serviceObject, public currentSourceProvider {
public:
    virtual void init() = 0;
    virtual void clear() noexcept = 0;
    // The running stream senders, by endpoint position (for the admin status
    // and the special files); broadcaster(n) throws std::runtime_error for
    // n >= broadcasterCount().
    virtual unsigned long broadcasterCount() const = 0;
    virtual baseBroadcaster* broadcaster(unsigned long n) const = 0;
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

// One queued admin control request. The admin server answers it on its own
// thread once respond() or respondError() was called (one of them, once).
class controlRequest {
public:
    virtual ~controlRequest() = default;
    // The tag under which the admin server registered the request's URL.
    virtual int tag() const = 0;
    // The percent-decoded query value, or the default when absent.
    virtual uniString::utf8 queryValue(const std::string& key, const uniString::utf8& defaultValue) const = 0;
    // Whether a decoded key or value of the query holds a NUL byte.
    virtual bool queryHoldsNul() const = 0;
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

// Why a run stopped itself (the decode thread could not open the next
// playlist song, a worker set the stop flag): the service's go() returns -2
// when failed(). The first reason of a run wins; each run has its own. A stop
// the service asks for itself (quit, restart) is no failure. Thread-safe.
class serviceFailure {
public:
    void record(const uniString::utf8& reason);
    bool failed() const { return m_failed; }
    uniString::utf8 reason() const;
    // Sets the global stop flag and remembers that the service asked for it.
    void requestStop();
    // false when the stop flag was set by someone else: a worker that failed.
    bool stopRequested() const { return m_stopRequested; }

private:
    mutable OVN_namespace::mutex m_lock;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_stopRequested{false};
    uniString::utf8 m_reason; // m_lock
};

class calendarMgr;
class msgQueue;
class decoderEncoderLink;
class playlistMgr;
class dspMgr;
struct sourceRegistrations;
class runHeadStart;
class calendarWiring;
class adminEventPlace;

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
    // Released once the ReplayGain calculator has its head start, or by its
    // row's hook when its turn passes without one; never null.
    runHeadStart* headStart = nullptr;
    // What the run's calendar switches; never null.
    calendarWiring* calendarSwitch = nullptr;
    // The run's failure record and stop request; never null.
    serviceFailure* failure = nullptr;
    // The admin request event's place in the main loop's wait array; never null.
    adminEventPlace* adminEvent = nullptr;
    // Why a restart now could not start the next run, checked while this one
    // stays on the air; empty when it could. Unset: nothing is checked.
    std::function<uniString::utf8()> restartRefusal;
    // The components.
    djManager* djs = nullptr;
    relaySource* relay = nullptr;
    soundCapture* capture = nullptr;
    endpointManager* endpoints = nullptr;
    vuPictures* vu = nullptr;
    specialFileConverter* converter = nullptr;
    adminServer* admin = nullptr;
};

// ---- component kinds: each subsystem contributes rows ----

// When a kind starts. Shut-down goes the other way, so a component stops
// before anything it was handed at its start goes. Within a phase rows start
// in table order.
enum class runPhase : int {
    accounts,    // the DJ manager
    ownParts,    // the run's own parts
    content,     // calendar, gain stages, playlists and DJ accounts loaded
    endpoints,   // the stall manager, encoders and broadcasters
    pictures,    // VU pictures
    measurement, // the ReplayGain calculator, whose head start the decode thread waits for
    inputs,      // sound-card capture, relay
    playback,    // the decode thread
    listeners,   // DJ servers, Flash policy server
    files,       // the special-file converter
    admin,       // the admin server
    open,        // VU level streams, accepted once everything else is up
};

// What a row makes. The run calls start() once; at the end of the run, or
// when the kind restarts, it calls stop(), join() and deletes it, in that
// order, also after start() threw. A component that hands itself to the run's
// parts takes itself back in stop().
class runComponent {
public:
    virtual ~runComponent() = default;
    virtual void start() {}
    virtual void stop() noexcept {}
    virtual void join() noexcept {}
};

// One kind of component.
struct componentKind {
    // Also in the log: "[MAIN] <name> restart".
    std::string name;
    runPhase phase = runPhase::content;
    // Whether the run has one with these options; empty: always.
    std::function<bool(const config& options)> wanted;
    // Makes it, handed the parts that exist at its phase; throws std::exception.
    std::function<std::unique_ptr<runComponent>(runParts& run)> make;
    // What make or start throws is logged and the component goes; the run goes
    // on without it. Otherwise it propagates, and a component made stays until
    // the end of the run.
    bool mayFail = false;
    // The main-loop message that restarts it (msg_t::NONE: none).
    msg_t::msgCode_t restartOn = msg_t::NONE;
    // Optional, on the main thread: once its component has started; and once
    // it has stopped (before it is joined), or when the row's turn passes
    // without one (not wanted, none made, or it failed and may fail).
    std::function<void(runParts& run)> started = nullptr;
    std::function<void(runParts& run)> stopped = nullptr;
};

// Every kind a run may have.
struct componentKinds {
    std::vector<componentKind> rows;
    // Adds the admin interface's log element while the logger thread is
    // stopped; the framework calls it also between runs.
    std::function<void()> installLogElements;
    // What a start refuses before anything of the run is made, beside the
    // service's own checks (engine/service.h: startRefusal): why a run with
    // these options could not go on the air, or an empty text. running: the
    // options of the run on the air when a restart of it is checked, else
    // null. Never throws; makes nothing that outlives the call.
    using startCheck = std::function<std::string(const config& options, const config* running)>;
    std::vector<startCheck> startChecks;

    // In the place of a row of the same name, or at the end.
    void add(componentKind row);
    const componentKind* find(const std::string& name) const;
};

// Written before the service runs (main, tests); each run object takes a copy.
extern componentKinds gServiceComponents;

// A component reached through its part: hand() gets the part once it is made
// and null when it stops (or goes unstarted). A serviceWorker part is started,
// stopped and joined with it.
template <typename T> class partComponent : public runComponent {
public:
    using hand_t = std::function<void(T*)>;
    partComponent(std::unique_ptr<T> part, hand_t hand) : m_part(std::move(part)), m_hand(std::move(hand))
    {
        if (m_hand) m_hand(m_part.get());
    }
    ~partComponent() override { withdraw(); }
    void start() override
    {
        if constexpr (std::is_base_of_v<serviceWorker, T>) m_part->start();
    }
    void stop() noexcept override
    {
        withdraw();
        if constexpr (std::is_base_of_v<serviceWorker, T>) m_part->stop();
    }
    void join() noexcept override
    {
        if constexpr (std::is_base_of_v<serviceWorker, T>) m_part->join();
    }
    T& part() { return *m_part; }

protected:
    void withdraw() noexcept
    {
        if (!m_handed) return;
        m_handed = false;
        if (m_hand) m_hand(nullptr);
    }

private:
    std::unique_ptr<T> m_part;
    hand_t m_hand;
    bool m_handed = true;
};

template <typename T>
std::unique_ptr<runComponent> makePartComponent(std::unique_ptr<T> part, typename partComponent<T>::hand_t hand = {})
{
    return std::make_unique<partComponent<T>>(std::move(part), std::move(hand));
}

// What a row's make needs from the run: there, or a fault in the phases.
template <typename T> T& requiredPart(T* part, const std::string& kind, const char* what)
{
    if (!part) throw std::logic_error(kind + ": made before " + what);
    return *part;
}
