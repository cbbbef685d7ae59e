/*
 * Registers how the input side of a run is built: the DJ manager, capture, the relay, the DJ
 * listeners and the flash policy server. Each maker takes what it needs from runParts and wraps
 * the new part in a component; for the manager, capture and relay a callback publishes the part's
 * pointer in runParts for others to use. The DJ servers take their authority and login guard from
 * the djHandOver that the DJ manager's callback fills, so the manager must be in place before
 * them.
 */
#include "inputs/register.h"

#include "audio/decoders/decoder.h"
#include "config/config.h"
#include "core/log.h"
#include "engine/componentapi.h"
#include "inputs/capture.h"
#include "inputs/corvanedj.h"
#include "inputs/djmanager.h"
#include "inputs/djprotocol.h"
#include "inputs/djservers.h"
#include "inputs/flashpolicy.h"
#include "inputs/microserver.h"
#include "inputs/plrndj.h"
#include "inputs/relaysource.h"
#include "inputs/relaytitles.h"
#include "inputs/titleupdate.h"
#include "inputs/titleweb.h"

#include <atomic>
#include <memory>
#include <string>

namespace {

// The relay and the titles it hands its stream readers, made before it and
// gone after it.
struct relayTitlesOwner {
    explicit relayTitlesOwner(const std::atomic<currentSourceProvider*>& manager) : titles(manager) {}
    serviceRelayTitles titles;
};

// Bases are built in the order listed here, whatever the initializer list says. With the two
// swapped, or with titles as a plain member, sourceRelay would be handed an object that is not
// built yet.
class serviceRelay : private relayTitlesOwner, public sourceRelay {
public:
    serviceRelay(inputBuffer_t& ring, const std::atomic<currentSourceProvider*>& manager, relayPortsFn daemonPorts)
        : relayTitlesOwner(manager), sourceRelay(ring, titles, std::move(daemonPorts))
    {
    }
};

// Accounts added, changed or deleted over the admin interface live in the DJ
// manager: a configuration write-back takes them from there.
std::map<uniString::utf8, djMapInfo> liveAccounts(djManager& djs)
{
    std::map<uniString::utf8, djMapInfo> accounts;
    for (djMapInfo& account : djs.listDJs()) {
        // Copied before the account is moved from, since the key must not be read out of a
        // moved-from object.
        const uniString::utf8 login = account.login;
        // Should a login appear twice in the list, emplace keeps the first account.
        accounts.emplace(login, std::move(account));
    }
    return accounts;
}

std::unique_ptr<runComponent> makeDJManager(runParts& run, djHandOver& handOver)
{
    auto made = std::make_unique<djMgr>();
    // Taken before ownership moves into the component. The callback gets just a djManager, while
    // the hand-over needs the same object as authority and as login guard.
    djMgr* djs = made.get();
    // The callback holds a reference to the hand-over, which therefore has to outlive the
    // component; the rows of the kinds table own it.
    return makePartComponent<djManager>(std::move(made), [&run, &handOver, djs](djManager* m) {
        // On withdrawal the provider goes first, because its lambda uses the manager that is about
        // to go. On publication it is installed last, once the other pointers are set.
        if (!m) run.options->setDjMapProvider(nullptr);
        run.djs = m;
        run.sources->dj = m;
        handOver.authority = m ? djs : nullptr;
        handOver.guard = m ? djs : nullptr;
        if (m) run.options->setDjMapProvider([djs] { return liveAccounts(*djs); });
    });
}

// Started with the capture options when capture is on; stopped before it goes.
class captureComponent : public partComponent<soundCapture> {
public:
    captureComponent(runParts& run, std::unique_ptr<soundCapture> capture)
        : partComponent(std::move(capture), [&run](soundCapture* c) { run.capture = c; }), m_options(*run.options)
    {
    }
    void start() override
    {
        // With capture off the component still exists; its part is simply not started.
        if (!m_options.capture()) return;
        logInfo("[MAIN] Starting audio capture");
        part().start(m_options.captureDevice(), m_options.captureInput(), m_options.captureSampleRate(),
                     m_options.captureChannels());
    }
    // An exception that left a noexcept function would end the process, so each one is caught and
    // logged here. That also lets withdraw() run after a failed stop. The part is told to stop
    // even if start() returned early.
    void stop() noexcept override
    {
        try {
            part().stop();
        } catch (const std::exception& e) {
            logError(uniString::utf8("[MAIN] capture: ") + e.what());
        } catch (...) {
            logError("[MAIN] capture: Unknown exception");
        }
        withdraw();
    }

private:
    config& m_options;
};

std::unique_ptr<runComponent> makeCapture(runParts& run)
{
    inputBuffer_t& ring = requiredPart(run.captureRing, "Capture", "its ring");
    // run.djs is read once, now: a manager published later would not reach this capture.
    return std::make_unique<captureComponent>(run, std::make_unique<soundCardCapture>(ring, captureRunningFlag, run.djs));
}

std::unique_ptr<runComponent> makeRelay(runParts& run)
{
    inputBuffer_t& ring = requiredPart(run.relayRing, "Relay", "its ring");
    // Read at every connection: the admin and DJ ports change at run time.
    const config& options = requiredPart(run.options, "Relay", "the options");
    // Keeps a reference and not a copy, so a changed port is seen at the next call; the options
    // must outlive the relay.
    relayPortsFn daemonPorts = [&options] { return daemonListenPorts(options); };
    // Passes the atomic itself and not the pointer it holds at this moment.
    return makePartComponent<relaySource>(std::make_unique<serviceRelay>(ring, run.sources->source, std::move(daemonPorts)),
                                          [&run](relaySource* r) {
                                              run.relay = r;
                                              run.sources->relay = r;
                                          });
}

// The worker gets a factory, not a finished server, so the connection object is made when the
// worker calls for it. The factory copies the port and the titles pointer but refers to the ring,
// the authority and the options, which must outlive the worker.
template <typename protocol>
std::unique_ptr<serviceWorker> djListener(const char* name, int port, inputBuffer_t& ring, djAuthority& authority,
                                          currentSourceProvider* titles, const config& options)
{
    return std::make_unique<microServerWorker>(name, [port, &ring, &authority, titles, &options] {
        return std::make_unique<djConnection<protocol>>(port, ring, authority, titles, options);
    });
}

std::unique_ptr<runComponent> makeDJServers(runParts& run, const djHandOver& handOver)
{
    const char* const kind = "DJ server";
    djAuthority& authority = requiredPart(handOver.authority, kind, "the DJ manager");
    inputBuffer_t& ring = requiredPart(run.djRing, kind, "the DJ ring");
    // They start after the endpoints and stop before they go.
    endpointManager* titles = run.endpoints;
    djManager* djs = run.djs;
    djLoginGuard* guard = handOver.guard;
    // Nothing is opened while these are filled in: each maker is a recipe that djServers calls
    // with the port it wants.
    djServerMakers makers;
    const config& options = *run.options;
    makers.plrnListener = [&ring, &authority, titles, &options](int port) {
        return djListener<djProtocolPlrn>("pelorin dj", port, ring, authority, titles, options);
    };
    makers.corvaneListener = [&ring, &authority, titles, &options](int port) {
        return djListener<djProtocolCorvane>("corvane dj", port, ring, authority, titles, options);
    };
    makers.titleWeb = [djs, titles, guard](uint16_t port, int maxConnections, const std::string& user,
                                           const std::string& password, long maxBodySize) -> std::unique_ptr<titleWebServer> {
        // A title server that cannot be built is logged and returned as null, so that the
        // exception does not reach djServers.
        try {
            return std::make_unique<djTitleWebServer>(port, maxConnections, user, password, maxBodySize,
                                                      djTitleUpdate(djs, titles, guard));
        } catch (const std::exception& e) {
            logInfo(uniString::utf8("Bind error: ") + e.what());
            return nullptr;
        }
    };
    // The ports go by position, Corvane's first; swapped, each protocol would listen on the
    // other's port.
    return std::make_unique<djServers>(run.options->corvaneSourceListenPort(), run.options->plrnSourceListenPort(),
                                       std::move(makers));
}

std::unique_ptr<runComponent> makeFlashPolicyServer(runParts& run)
{
    const int port = run.options->flashPolicyServerPort();
    flashPolicySettings settings;
    // The worker's factory below copies port and settings, so options changed later take effect
    // only when the component is built again.
    settings.policyFile = run.options->flashPolicyFile();
    settings.debug = run.options->flashPolicyServerDebug();
    auto server = std::make_unique<microServerWorker>(
        "flash policy", [port, settings] { return std::make_unique<flashPolicyServer>(port, settings); });
    logInfo("[MAIN] Flash policy server receiver thread starting");
    // No callback is given: nothing in runParts points to this server.
    return makePartComponent<serviceWorker>(std::move(server));
}

} // namespace

void registerInputComponents(componentKinds& kinds)
{
    // Each table's DJ rows share one hand-over; a run's copy of the table shares its original's.
    const auto dj = std::make_shared<djHandOver>();
    // The lambda shares ownership of the hand-over with the DJ server row, so it lives as long as
    // either of them.
    kinds.add({"DJ manager", runPhase::accounts, {}, [dj](runParts& run) { return makeDJManager(run, *dj); }});
    kinds.add({"Capture", runPhase::inputs, {}, makeCapture});
    kinds.add({"Relay", runPhase::inputs, {}, makeRelay});
    kinds.add({"DJ server", runPhase::listeners, djServersWanted,
               [dj](runParts& run) { return makeDJServers(run, *dj); }, true, msg_t::DJ_RESTART});
    // Port 0 means that no flash policy server is wanted.
    kinds.add({"Flash policy server", runPhase::listeners,
               [](const config& options) { return options.flashPolicyServerPort() != 0; }, makeFlashPolicyServer, true,
               msg_t::FLASHPOLICYSERVER_RESTART});
}
