#pragma once
// Recording stand-ins for the components that other subsystems implement
// (engine/componentapi.h), for the tests of the service, of the run and of
// its control actions. Each records what is done to it into fakes::calls() as
// "<name> <what>" lines, from any thread; the rows below make them. liveSource stands for an active DJ or relay where the
// decode thread and the source manager ask for one.

#include "config/config.h"
#include "core/runflag.h"
#include "core/sync.h"
#include "engine/replaygaincalc.h"
#include "engine/run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

class journal {
public:
    // Called before each record, on the recording thread and under the
    // journal's lock; its lines go in first. A test notes there what changed
    // around the components since their last call.
    using observer = std::function<std::vector<std::string>()>;
    void observe(observer o)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_observer = std::move(o);
    }
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_observer)
            for (std::string& line : m_observer()) m_calls.push_back(std::move(line));
        m_calls.push_back(call);
    }
    // What was recorded since the last take.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return std::exchange(m_calls, {});
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_calls;
    observer m_observer;
};

inline journal& calls()
{
    static journal j;
    return j;
}

// A worker with a thread of its own from start() until stop() or the stop
// flag; join() waits for it. A worker made to fail throws "cannot listen on
// <name>" from start() and has no thread.
struct workerOptions {
    bool ignoresStop = false; // only the stop flag ends it, as the ReplayGain calculator
    bool failsToStart = false;
};

class worker : public replayGainCalculator {
public:
    explicit worker(std::string name, workerOptions o = {}) : m_name(std::move(name)), m_options(o)
    {
        calls().add(m_name + " create");
    }
    ~worker() override
    {
        join();
        calls().add(m_name + " delete");
    }
    void start() override
    {
        calls().add(m_name + " start");
        if (m_options.failsToStart) throw std::runtime_error("cannot listen on " + m_name);
        m_thread = std::thread([this] { body(); });
    }
    void stop() noexcept override
    {
        calls().add(m_name + " stop");
        if (m_options.ignoresStop) return;
        std::lock_guard<std::mutex> l(m_lock);
        m_stopped = true;
        m_changed.notify_all();
    }
    void join() noexcept override
    {
        if (!m_joined) calls().add(m_name + " join");
        m_joined = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool waitForHeadStart(int) override { return true; }

private:
    void body()
    {
        const killWakeup wake(&worker::wakeUp, this);
        std::unique_lock<std::mutex> l(m_lock);
        m_changed.wait(l, [this] { return m_stopped || iskilled(); });
    }
    static void wakeUp(void* self) noexcept
    {
        auto* w = static_cast<worker*>(self);
        std::lock_guard<std::mutex> l(w->m_lock);
        w->m_changed.notify_all();
    }

    std::string m_name;
    workerOptions m_options;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopped = false; // m_lock
    bool m_joined = false;
    std::thread m_thread;
};

class relay : public relaySource {
public:
    relay() { calls().add("relay create"); }
    ~relay() override { calls().add("relay delete"); }
    void start() override { calls().add("relay start"); }
    void stop() noexcept override { calls().add("relay stop"); }
    void join() noexcept override { calls().add("relay join"); }
    void enableRelay(const std::string& url, int priority) override
    {
        calls().add("relay on " + url + " " + std::to_string(priority));
    }
    void disableRelay(const std::string& url, int) override { calls().add("relay off " + url); }
    bool activeRelayInfo(std::string&, int&, std::string&) override { return false; }
    void disallowTransition() override {}
    void allowTransition() override {}
};

class djs : public djManager {
public:
    djs() { calls().add("djs create"); }
    ~djs() override { calls().add("djs delete"); }
    void setDJMap(const std::map<uniString::utf8, djMapInfo>& accounts) override
    {
        calls().add("djs map " + std::to_string(accounts.size()));
    }
    void banActiveDJ(long seconds) override
    {
        if (failBan) throw std::runtime_error("kick failed");
        calls().add("djs ban " + std::to_string(seconds));
    }
    bool enableDJ(const uniString::utf8& name, bool archive) override
    {
        calls().add("djs enable " + name.hideAsString() + (archive ? " archive" : ""));
        return knowsAccount;
    }
    void disableDJ(const uniString::utf8& name) override { calls().add("djs disable " + name.hideAsString()); }
    void addDJ(const uniString::utf8& login, const uniString::utf8&, int priority) override
    {
        calls().add("djs add " + login.hideAsString() + " " + std::to_string(priority));
    }
    void modifyDJ(const uniString::utf8& login, const uniString::utf8&, int priority) override
    {
        calls().add("djs modify " + login.hideAsString() + " " + std::to_string(priority));
    }
    void deleteDJ(const uniString::utf8& login) override { calls().add("djs delete " + login.hideAsString()); }
    void kickDJ(const uniString::utf8& login, long seconds) override
    {
        calls().add("djs kick " + login.hideAsString() + " " + std::to_string(seconds));
    }
    void unbanDJ(const uniString::utf8& login) override { calls().add("djs unban " + login.hideAsString()); }
    std::list<djMapInfo> listDJs() override { return {}; }
    bool activeDJInfo(djMapInfo&, std::string&, std::string&, int&) override { return false; }
    void disallowTransition() override {}
    void allowTransition() override {}

    bool failBan = false;
    bool knowsAccount = true;
};

class stall : public timedContentSink {
public:
    stall() { calls().add("stall create"); }
    ~stall() override { calls().add("stall delete"); }
    void setTimedContent(bool) override {}
};

class capture : public soundCapture {
public:
    enum failure_t { none, stdException, otherException };

    capture() { calls().add("capture create"); }
    ~capture() override { calls().add("capture delete"); }
    bool start(const uniString::utf8& device, const uniString::utf8& input, int rate, int channels) override
    {
        if (failStart == stdException) throw std::runtime_error("no such device");
        if (failStart == otherException) throw 7;
        calls().add("capture start " + device.hideAsString() + " " + input.hideAsString() + " " +
                    std::to_string(rate) + " " + std::to_string(channels));
        return true;
    }
    void stop() override { calls().add("capture stop"); }

    failure_t failStart = none;
};

// The current source is fixed; titles without cross-fade are the service's own.
class endpoints : public endpointManager {
public:
    explicit endpoints(source_t source) : m_source(source) { calls().add("endpoints create"); }
    ~endpoints() override { calls().add("endpoints delete"); }
    void init() override { calls().add("endpoints init"); }
    void clear() noexcept override { calls().add("endpoints clear"); }
    source_t which() override { return m_source; }
    void distributeMetadata(const metadataSink::metaEntry& entry, const source_t&, bool crossfade) override
    {
        if (!crossfade) calls().add("endpoints title " + entry.title.hideAsString());
    }
    void restoreLastMetadata(const source_t&, bool, bool) override {}
    unsigned long broadcasterCount() const override { return 0; }
    baseBroadcaster* broadcaster(unsigned long n) const override
    {
        throw std::runtime_error("broadcaster index " + std::to_string(n) + " out of range");
    }

private:
    source_t m_source;
};

class converter : public specialFileConverter {
public:
    explicit converter(size_t endpoints) { calls().add("files create " + std::to_string(endpoints)); }
    ~converter() override { calls().add("files delete"); }
    void start() override { calls().add("files start"); }
    void stop() noexcept override { calls().add("files stop"); }
    void join() noexcept override { calls().add("files join"); }
    void convert(const uniString::utf8& file, serverFile_t kind) override
    {
        calls().add("files convert [" + file.hideAsString() + "] " + std::to_string(kind));
    }
};

class vu : public vuPictures {
public:
    vu() { calls().add("vu create"); }
    ~vu() override { calls().add("vu delete"); }
    void reload(const uniString::utf8& d, const uniString::utf8& s, const uniString::utf8& m) override
    {
        calls().add("vu reload " + d.hideAsString() + " " + s.hideAsString() + " " + m.hideAsString());
    }
    void closeSockets() override { calls().add("vu close"); }
};

// A request answered into memory; it may be answered on another thread.
class request : public controlRequest {
public:
    explicit request(int tag, std::map<std::string, std::string> query = {}) : m_tag(tag), m_query(std::move(query))
    {
    }
    int tag() const override { return m_tag; }
    uniString::utf8 queryValue(const std::string& key, const uniString::utf8& defaultValue) const override
    {
        const auto it = m_query.find(key);
        return it == m_query.end() ? defaultValue : uniString::utf8(it->second);
    }
    bool queryHoldsNul() const override
    {
        return std::any_of(m_query.begin(), m_query.end(), [](const auto& kv) {
            return kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos;
        });
    }
    void respond(const uniString::utf8& body, const std::string& type) override { finish(body.hideAsString(), type); }
    void respondError(const uniString::utf8& text) override { finish("error: " + text.hideAsString(), ""); }
    bool answered() const override { return m_answered; }

    std::string reply()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_reply;
    }
    std::string contentType()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_contentType;
    }

    std::atomic<bool> allowed{true};    // the credentials pass
    std::atomic<bool> failReply{false}; // the client went away

private:
    void finish(const std::string& reply, const std::string& type)
    {
        if (failReply) throw std::runtime_error("client went away");
        std::lock_guard<std::mutex> l(m_lock);
        m_reply = reply;
        m_contentType = type;
        m_answered = true;
    }

    int m_tag;
    std::map<std::string, std::string> m_query;
    std::mutex m_lock;
    std::string m_reply;
    std::string m_contentType;
    std::atomic<bool> m_answered{false};
};
using requestPtr = std::shared_ptr<request>;

// Queues requests from any thread, as the admin server's own thread does.
class admin : public adminServer {
public:
    explicit admin(int port = 0)
    {
        calls().add("admin create " + std::to_string(port));
        latest = this;
    }
    ~admin() override
    {
        admin* self = this;
        latest.compare_exchange_strong(self, nullptr);
        calls().add("admin delete");
    }
    // The event is set under the lock: the main thread may serve a restart
    // and delete this server as soon as it sees the request.
    void queue(const requestPtr& r)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_queue.push_back(r);
        m_event.set();
    }
    event& requestQueueEvent() override { return m_event; }
    bool requestQueueEmpty() override
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_queue.empty();
    }
    controlRequestPtr getRequestQueueEntry() override
    {
        if (failTake) throw std::runtime_error("queue broken");
        std::lock_guard<std::mutex> l(m_lock);
        if (m_queue.empty()) return nullptr;
        controlRequestPtr r = m_queue.front();
        m_queue.pop_front();
        return r;
    }
    bool authorized(controlRequest& r) override
    {
        auto* mine = dynamic_cast<request*>(&r);
        if (mine && !mine->allowed) {
            r.respond("401", "text/html");
            return false;
        }
        return true;
    }
    bool dispatchApi(controlRequest& r) override
    {
        r.respond("<api/>", "text/xml");
        return apiRestart;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_queue.clear();
    }

    // The admin server made last that still exists.
    static inline std::atomic<admin*> latest{nullptr};
    std::atomic<bool> apiRestart{false};
    std::atomic<bool> failTake{false};

private:
    event m_event{false};
    std::mutex m_lock;
    std::deque<controlRequestPtr> m_queue;
};

// A DJ or relay as the decode thread and the source manager see it: active
// while it has a stream type, with the DJ's login and a relay's bit rate and
// source text, counting the questions and the transition calls.
class liveSource : public djSourceProvider, public relaySourceProvider {
public:
    // An empty type ends it.
    void activate(const std::string& type, const std::string& login = "dj1")
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_type = type;
        m_login = login;
        m_active = !type.empty();
    }
    // Active before it has named its stream type.
    void activateUntyped(const std::string& login = "dj1")
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_type.clear();
        m_login = login;
        m_active = true;
    }
    bool activeDJInfo(djMapInfo& record, std::string& streamType, std::string&, int&) override
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            record.login = m_login;
        }
        return active(streamType);
    }
    bool activeRelayInfo(std::string& streamType, int& bitRate, std::string& source) override
    {
        bitRate = 128000;
        source = "relay.example:8000/";
        return active(streamType);
    }
    void disallowTransition() override
    {
        ++disallows;
        allowed = false;
    }
    void allowTransition() override
    {
        ++allows;
        allowed = true;
    }

    std::atomic<int> infoCalls{0};
    std::atomic<int> disallows{0};
    std::atomic<int> allows{0};
    std::atomic<bool> allowed{true};

private:
    bool active(std::string& streamType)
    {
        ++infoCalls;
        std::lock_guard<std::mutex> l(m_lock);
        streamType = m_type;
        return m_active;
    }
    std::mutex m_lock;
    bool m_active = false;
    std::string m_type;
    std::string m_login;
};

// A component that records its steps: "<name> start|stop|join" and, when it
// goes, "<name> delete"; start() throws "cannot start <name>" when told to.
class recorder : public runComponent {
public:
    explicit recorder(std::string name, bool failsToStart = false) : m_name(std::move(name)), m_fails(failsToStart)
    {
        calls().add(m_name + " create");
    }
    ~recorder() override { calls().add(m_name + " delete"); }
    void start() override
    {
        calls().add(m_name + " start");
        if (m_fails) throw std::runtime_error("cannot start " + m_name);
    }
    void stop() noexcept override { calls().add(m_name + " stop"); }
    void join() noexcept override { calls().add(m_name + " join"); }

private:
    std::string m_name;
    bool m_fails;
};

// The endpoints: init() at the start, clear() when joined.
class endpointsComponent : public partComponent<endpointManager> {
public:
    endpointsComponent(runParts& run, std::unique_ptr<endpointManager> e)
        : partComponent(std::move(e), [&run](endpointManager* m) {
              run.endpoints = m;
              run.sources->source = m;
          })
    {
    }
    void start() override { part().init(); }
    void join() noexcept override { part().clear(); }
};

// Capture as the run holds it: started with the capture options when capture
// is on, stopped before it goes.
class captureComponent : public partComponent<soundCapture> {
public:
    explicit captureComponent(runParts& run)
        : partComponent(std::make_unique<capture>(), [&run](soundCapture* c) { run.capture = c; }),
          m_options(*run.options)
    {
    }
    void start() override
    {
        if (m_options.capture())
            part().start(m_options.captureDevice(), m_options.captureInput(), m_options.captureSampleRate(),
                         m_options.captureChannels());
    }
    void stop() noexcept override
    {
        part().stop();
        withdraw();
    }

private:
    const config& m_options;
};

// The VU level streams: "allow VU streams" at the start, "stop VU streams" when joined.
class vuStreams : public runComponent {
public:
    void start() override { calls().add("allow VU streams"); }
    void join() noexcept override { calls().add("stop VU streams"); }
};

// Every kind of component in the phase of the daemon's own, each recording
// into calls(). The ReplayGain calculator has no stop of its own: only the
// stop flag ends it. A test swaps a row with kinds.add().
inline void installAll(componentKinds& kinds, source_t source)
{
    kinds.add({"DJ manager", runPhase::accounts, {}, [](runParts& run) {
                   return makePartComponent<djManager>(std::make_unique<djs>(), [&run](djManager* m) {
                       run.djs = m;
                       run.sources->dj = m;
                   });
               }});
    kinds.add({"Stall manager", runPhase::endpoints, {}, [](runParts& run) {
                   return makePartComponent<timedContentSink>(
                       std::make_unique<stall>(), [&run](timedContentSink* s) { run.sources->timedContent = s; });
               }});
    kinds.add({"Endpoints", runPhase::endpoints, {}, [source](runParts& run) -> std::unique_ptr<runComponent> {
                   return std::make_unique<endpointsComponent>(run, std::make_unique<endpoints>(source));
               }});
    kinds.add({"VU pictures", runPhase::pictures, {}, [](runParts& run) {
                   return makePartComponent<vuPictures>(std::make_unique<vu>(), [&run](vuPictures* v) { run.vu = v; });
               }});
    componentKind calculator{"ReplayGain calculator", runPhase::measurement, {}, [](runParts& run) {
                                 return replayGainComponent(run, std::make_unique<worker>("rg", workerOptions{true, false}));
                             }};
    releaseHeadStartWithoutCalculator(calculator);
    kinds.add(std::move(calculator));
    kinds.add({"Capture", runPhase::inputs, {}, [](runParts& run) -> std::unique_ptr<runComponent> {
                   return std::make_unique<captureComponent>(run);
               }});
    kinds.add({"Relay", runPhase::inputs, {}, [](runParts& run) {
                   return makePartComponent<relaySource>(std::make_unique<relay>(), [&run](relaySource* r) {
                       run.relay = r;
                       run.sources->relay = r;
                   });
               }});
    kinds.add({"DJ server", runPhase::listeners,
               [](const config& o) { return o.corvaneSourceListenPort() != 0 || o.plrnSourceListenPort() != 0; },
               [](runParts& run) -> std::unique_ptr<runComponent> {
                   return std::make_unique<recorder>("dj " + std::to_string(run.options->corvaneSourceListenPort()) +
                                                     " " + std::to_string(run.options->plrnSourceListenPort()));
               },
               true, msg_t::DJ_RESTART});
    kinds.add({"Flash policy server", runPhase::listeners,
               [](const config& o) { return o.flashPolicyServerPort() != 0; },
               [](runParts& run) {
                   return makePartComponent<serviceWorker>(
                       std::make_unique<worker>("flash " + std::to_string(run.options->flashPolicyServerPort())));
               },
               true, msg_t::FLASHPOLICYSERVER_RESTART});
    kinds.add({"Special files", runPhase::files, {}, [](runParts& run) {
                   std::list<config::endpointInfo_t> endpoints;
                   run.options->getEndpointList(endpoints);
                   return makePartComponent<specialFileConverter>(
                       std::make_unique<converter>(endpoints.size()),
                       [&run](specialFileConverter* c) { run.converter = c; });
               }});
    componentKind adminRow{"Admin server", runPhase::admin, {},
                           [](runParts& run) {
                               return makePartComponent<adminServer>(std::make_unique<admin>(run.options->adminPort()),
                                                                     [&run](adminServer* a) { run.admin = a; });
                           },
                           false, msg_t::ADMIN_RESTART};
    followAdminEvent(adminRow);
    kinds.add(std::move(adminRow));
    kinds.add({"VU streams", runPhase::open, {},
               [](runParts&) -> std::unique_ptr<runComponent> { return std::make_unique<vuStreams>(); }});
}

} // namespace fakes
