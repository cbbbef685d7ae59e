/*
 * Runs the service as a table of components: the rows are ordered by phase, each wanted one is
 * made, started and kept with its rank, and shut-down takes them in reverse. Components reach each
 * other through one shared set of pointers, which a part of its own fills with the queues, buffers
 * and managers the rest work on. A single component can be stopped or restarted by name or message
 * and returns to its old place in the order. One run exists at a time.
 */
#include "engine/run.h"

#include "audio/gain.h"
#include "audio/link.h"
#include "core/log.h"
#include "core/msgqueue.h"
#include "core/runflag.h"
#include "engine/calendarwiring.h"
#include "engine/replaygaincalc.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

componentKinds gServiceComponents;
// Holds borrowed pointers: an entry has to be replaced or the array cleared before the object
// behind it goes.
std::vector<Win32SyncObject*> controlArray;
int adminEventIndex = noAdminEventIndex;

// ---- the rows ----

void componentKinds::add(componentKind row)
{
    for (componentKind& r : rows)
        if (r.name == row.name) {
            // A row of the same name is replaced where it stands, which keeps its place in the
            // start-up order within its phase.
            r = std::move(row);
            return;
        }
    rows.push_back(std::move(row));
}

const componentKind* componentKinds::find(const std::string& name) const
{
    for (const componentKind& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}

// ---- the failure record ----

void serviceFailure::record(const uniString::utf8& reason)
{
    stackLock l(m_lock);
    // The first reason is kept: later failures are often only consequences of it.
    if (m_failed) return;
    m_reason = reason;
    m_failed = true;
}

uniString::utf8 serviceFailure::reason() const
{
    stackLock l(m_lock);
    return m_reason;
}

void serviceFailure::requestStop()
{
    // Marked before the kill flag is raised, so the request is already on record when the flag
    // ends the waits.
    m_stopRequested = true;
    setkill(true);
}

// ---- the run object ----

namespace {

std::atomic<serviceRun*> gRun{nullptr};

// To be called only inside a catch block: the bare throw raises the current exception again to
// learn its type, and with none in flight it would end the process.
void logUnexpected(const std::string& where) noexcept
{
    try {
        throw;
    } catch (const std::exception& e) {
        logError(uniString::utf8("[MAIN] ") + where + ": " + e.what());
    } catch (...) {
        logError(uniString::utf8("[MAIN] ") + where + ": Unknown exception");
    }
}

} // namespace

struct serviceRun::parts {
    explicit parts(const componentKinds& k) : kinds(k)
    {
        // handed points at members of this object, so parts must not be copied or moved; the run
        // keeps it on the heap behind one pointer.
        handed.options = &gConfig;
        handed.sources = &registrations;
        handed.headStart = &headStart;
        handed.calendarSwitch = &calendarSwitch;
        handed.failure = &failure;
        handed.adminEvent = &adminEvent;
    }

    // One component that exists, with the place of its row in start-up order.
    struct live {
        std::string name;
        size_t rank = 0;
        std::unique_ptr<runComponent> component;
    };

    // The rows in start-up order: by phase, then by table order.
    std::vector<const componentKind*> ordered() const
    {
        std::vector<const componentKind*> order;
        for (const componentKind& r : kinds.rows) order.push_back(&r);
        // Stable, so rows of one phase keep their table order: A in phase 2, B in phase 1 and C in
        // phase 2 start as B, A, C.
        std::stable_sort(order.begin(), order.end(),
                         [](const componentKind* a, const componentKind* b) { return a->phase < b->phase; });
        return order;
    }
    size_t rankOf(const componentKind& kind) const
    {
        // Compares addresses, so kind must be a row of this run's own table; an equal copy would
        // get a rank past the end.
        const auto order = ordered();
        return static_cast<size_t>(std::find(order.begin(), order.end(), &kind) - order.begin());
    }
    std::vector<live>::iterator findLive(const std::string& name)
    {
        return std::find_if(components.begin(), components.end(), [&name](const live& l) { return l.name == name; });
    }

    // Kept in start-up order, so that a restarted kind stops in its place.
    runComponent& keep(const componentKind& kind, size_t rank, std::unique_ptr<runComponent> made)
    {
        // With ranks 0, 1 and 3 alive, a restarted 2 goes in before 3. The returned reference is
        // to the component itself, which stays put when the list grows.
        const auto at = std::find_if(components.begin(), components.end(), [rank](const live& l) { return l.rank > rank; });
        return *components.insert(at, live{kind.name, rank, std::move(made)})->component;
    }

    void startKind(const componentKind& kind, size_t rank)
    {
        if (kind.wanted && !kind.wanted(*handed.options)) return passedWithout(kind);
        try {
            std::unique_ptr<runComponent> made = kind.make(handed);
            if (!made) return passedWithout(kind);
            // Kept before it is started, so a component whose start throws halfway is still found
            // and stopped like the others.
            keep(kind, rank, std::move(made)).start();
        } catch (const std::exception& e) {
            // Without mayFail the exception goes to the caller, and a component already kept stays
            // listed until it is stopped by name or by the shut-down.
            if (!kind.mayFail) throw;
            // stopKind runs the stopped hook itself. If make threw, nothing is listed and
            // passedWithout runs the hook, so it runs once in either case.
            if (!stopKind(kind.name)) passedWithout(kind);
            logError(uniString::utf8("[MAIN] ") + e.what());
            return;
        }
        if (kind.started) kind.started(handed);
    }

    void passedWithout(const componentKind& kind)
    {
        if (kind.stopped) kind.stopped(handed);
    }

    // The hook comes between stop and join, so waits that it releases cannot hold up the join, and
    // before the destruction, so pointers to the component can be withdrawn in time.
    void finish(live& l) noexcept
    {
        l.component->stop();
        try {
            const componentKind* kind = kinds.find(l.name);
            if (kind && kind->stopped) kind->stopped(handed);
        } catch (...) {
            logUnexpected(l.name);
        }
        l.component->join();
        try {
            l.component.reset();
        } catch (...) {
            (void)l.component.release(); // shut-down goes on whatever one component does
            logUnexpected(l.name);
        }
    }

    // false when none of that name runs.
    bool stopKind(const std::string& name) noexcept
    {
        const auto it = findLive(name);
        if (it == components.end()) return false;
        finish(*it);
        components.erase(it);
        return true;
    }

    void stopAll() noexcept
    {
        // From the back, so a component goes before those that were started ahead of it and that
        // it may use.
        while (!components.empty()) {
            finish(components.back());
            components.pop_back();
        }
    }

    componentKinds kinds;
    sourceRegistrations registrations;
    serviceFailure failure;
    runHeadStart headStart;
    runParts handed;
    calendarWiring calendarSwitch{handed};
    adminEventPlace adminEvent;
    std::vector<live> components; // in start-up order; main thread
};

serviceRun::serviceRun(const componentKinds& kinds) : m_parts(std::make_unique<parts>(kinds))
{
    serviceRun* none = nullptr;
    // Claimed in one step, so two runs cannot both succeed. The loser's destructor does not run
    // after this exception and so leaves the other run's pointer alone.
    if (!gRun.compare_exchange_strong(none, this)) throw std::logic_error("serviceRun another run exists");
}

serviceRun::~serviceRun()
{
    // Components that are stopping can still reach the run through current(); the pointer is
    // cleared only afterwards.
    shutDown();
    gRun = nullptr;
}

componentKinds& serviceRun::kinds() { return m_parts->kinds; }
runParts& serviceRun::handed() { return m_parts->handed; }
calendarWiring& serviceRun::calendarSwitch() { return m_parts->calendarSwitch; }
sourceRegistrations& serviceRun::registrations() { return m_parts->registrations; }
serviceRun* serviceRun::current() noexcept { return gRun.load(); }

void serviceRun::startUp()
{
    const auto order = m_parts->ordered();
    for (size_t rank = 0; rank < order.size(); ++rank) m_parts->startKind(*order[rank], rank);
}

void serviceRun::shutDown() noexcept
{
    // First of all, since stopped hooks may still write to the wait array. A second call finds no
    // components, so the destructor may follow an earlier shut-down.
    m_parts->stopAll();
    controlArray.clear();
    adminEventIndex = noAdminEventIndex;
}

bool serviceRun::start(const std::string& name)
{
    const componentKind* kind = m_parts->kinds.find(name);
    if (!kind) return false;
    // A running component is stopped first, which makes this a restart. The result says only that
    // the row exists: an unwanted component or a tolerated failure gives true as well.
    m_parts->stopKind(name);
    m_parts->startKind(*kind, m_parts->rankOf(*kind));
    return true;
}

void serviceRun::stop(const std::string& name) noexcept { m_parts->stopKind(name); }

bool serviceRun::restartOn(msg_t::msgCode_t message)
{
    bool answered = false;
    for (const componentKind* kind : m_parts->ordered()) {
        // NONE is ruled out first, or it would match each row that names no message to restart on.
        if (message == msg_t::NONE || kind->restartOn != message) continue;
        answered = true;
        logInfo("[MAIN] " + kind->name + " restart");
        start(kind->name);
    }
    return answered;
}

bool serviceRun::running(const std::string& name) const
{
    return m_parts->findLive(name) != m_parts->components.end();
}

void serviceRun::placeAdminEvent() { m_parts->adminEvent.place(m_parts->handed.admin); }

// ---- the admin place in the wait array ----

void adminEventPlace::place(adminServer* server) noexcept
{
    Win32SyncObject* e = server ? static_cast<Win32SyncObject*>(&server->requestQueueEvent())
                                : static_cast<Win32SyncObject*>(&m_idle);
    // The place is given once and then reused: with 3 entries in the array the event gets index 3,
    // and a restarted server's event overwrites entry 3, so the indexes of other entries stay
    // valid.
    if (adminEventIndex == noAdminEventIndex) {
        adminEventIndex = static_cast<int>(controlArray.size());
        controlArray.push_back(e);
    } else if (adminEventIndex < 0 || adminEventIndex >= static_cast<int>(controlArray.size())) {
        logError("[MAIN] Admin server restart error. Event index is creater than the control array");
    } else {
        controlArray[static_cast<size_t>(adminEventIndex)] = e;
    }
}

void adminEventPlace::follow(adminServer* server) noexcept
{
    // Without a server and without a place there is nothing to replace, so a run that has no admin
    // server adds no entry.
    if (server || adminEventIndex != noAdminEventIndex) place(server);
}

void followAdminEvent(componentKind& row)
{
    row.started = [](runParts& run) { run.adminEvent->follow(run.admin); };
    // The wait array never holds the event of a server that goes.
    row.stopped = [](runParts& run) { run.adminEvent->follow(nullptr); };
}

// ---- the run's own parts ----

namespace {

constexpr unsigned inputRingBytes = 1048576;

// Each part with its process-wide pointer and its place in what the run hands over.
class ownParts : public runComponent {
public:
    explicit ownParts(runParts& run) : m_run(run)
    {
        publish(m_calendar, std::make_unique<calendarMgr>(*run.calendarSwitch), gCalendarMgr, run.calendar);
        publish(m_queue, std::make_unique<msgQueue>(), gMsgQueue, run.queue);
        run.options->setMessageQueue(m_queue.get()); // run-time option changes reach the main loop
        publish(m_djRing, std::make_unique<inputBuffer_t>(inputRingBytes), gDjInputBuffer, run.djRing);
        publish(m_captureRing, std::make_unique<inputBuffer_t>(inputRingBytes), gCaptureInputBuffer, run.captureRing);
        publish(m_relayRing, std::make_unique<inputBuffer_t>(inputRingBytes), gRelayInputBuffer, run.relayRing);
        publish(m_link, std::make_unique<decoderEncoderLink>(), gDecoderEncoderLink, run.link);
        auto playlists = std::make_unique<playlistMgr>();
        // Wired before the manager is published, so whoever finds it through the shared pointers
        // finds it complete.
        wireCalendarDeactivation(*playlists, *m_calendar);
        publish(m_playlists, std::move(playlists), gPlaylistMgr, run.playlists);
        // The configuration writer writes the live registry (main thread, as the writes).
        const playlistMgr* live = m_playlists.get();
        // The provider holds a bare pointer, which is why the destructor takes it back before the
        // playlists go.
        run.options->setPlaylistMapProvider([live] { return live->getMap(); });
        publish(m_gains, std::make_unique<dspMgr>(), gDspMgr, run.gains);
    }
    ~ownParts() override
    {
        runParts& run = m_run;
        run.options->setPlaylistMapProvider(nullptr);
        // The playlists were wired to the calendar, so they go first and the calendar last. The
        // queue likewise goes only after the options have let go of it.
        release(m_playlists, gPlaylistMgr, run.playlists);
        release(m_djRing, gDjInputBuffer, run.djRing);
        release(m_captureRing, gCaptureInputBuffer, run.captureRing);
        release(m_relayRing, gRelayInputBuffer, run.relayRing);
        run.options->setMessageQueue(nullptr);
        release(m_queue, gMsgQueue, run.queue);
        release(m_link, gDecoderEncoderLink, run.link);
        release(m_gains, gDspMgr, run.gains);
        release(m_calendar, gCalendarMgr, run.calendar);
    }

private:
    template <typename T, typename G> static void publish(std::unique_ptr<T>& owner, std::unique_ptr<T> made, G*& global, T*& handed)
    {
        owner = std::move(made);
        global = owner.get();
        handed = owner.get();
    }
    template <typename T, typename G> static void release(std::unique_ptr<T>& owner, G*& global, T*& handed) noexcept
    {
        // Both pointers are cleared before the object is destroyed, so code that runs during its
        // destruction finds null and not an object half gone.
        global = nullptr;
        handed = nullptr;
        try {
            owner.reset();
        } catch (...) {
            (void)owner.release();
            logUnexpected("run part");
        }
    }

    runParts& m_run;
    std::unique_ptr<calendarMgr> m_calendar;
    std::unique_ptr<msgQueue> m_queue;
    std::unique_ptr<inputBuffer_t> m_djRing;
    std::unique_ptr<inputBuffer_t> m_captureRing;
    std::unique_ptr<inputBuffer_t> m_relayRing;
    std::unique_ptr<decoderEncoderLink> m_link;
    std::unique_ptr<playlistMgr> m_playlists;
    std::unique_ptr<dspMgr> m_gains;
};

} // namespace

componentKind ownPartsKind()
{
    // Being stopped in reverse order, these parts outlive the components started after them that
    // work on them.
    return {"Run parts", runPhase::ownParts, {}, [](runParts& run) { return std::make_unique<ownParts>(run); }};
}
