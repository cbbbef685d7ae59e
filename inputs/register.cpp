#include "inputs/register.h"

#include "audio/decoders/decoder.h"
#include "config/config.h"
#include "core/log.h"
#include "engine/componentapi.h"
#include "inputs/capture.h"
#include "inputs/corvanedj.h"
#include "inputs/djmanager.h"
#include "inputs/djprotocol.h"
#include "inputs/flashpolicy.h"
#include "inputs/microserver.h"
#include "inputs/plrndj.h"
#include "inputs/relaysource.h"
#include "inputs/relaytitles.h"
#include "inputs/titleupdate.h"
#include "inputs/titleweb.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// The relay and the titles it hands its stream readers, made before it and
// gone after it.
struct relayTitlesOwner {
    explicit relayTitlesOwner(const std::atomic<currentSourceProvider*>& manager) : titles(manager) {}
    serviceRelayTitles titles;
};

class serviceRelay : private relayTitlesOwner, public sourceRelay {
public:
    serviceRelay(inputBuffer_t& ring, const std::atomic<currentSourceProvider*>& manager)
        : relayTitlesOwner(manager), sourceRelay(ring, titles)
    {
    }
};

// What a maker needs from the run: there, or a fault in the run's order.
template <typename T> T& required(T* part, const char* what)
{
    if (!part) throw std::logic_error(std::string("registerInputComponents: ") + what);
    return *part;
}

} // namespace

void registerInputComponents(serviceComponentFactories& f)
{
    f.djMgr = [](const runParts&) { return std::make_unique<djMgr>(); };
    f.corvaneDJListener = [](const runParts& run, int port) -> std::unique_ptr<serviceWorker> {
        djAuthority& authority = dynamic_cast<djAuthority&>(required(run.djs, "DJ listener made before the DJ manager"));
        inputBuffer_t& ring = required(run.djRing, "DJ listener made before the DJ ring");
        // The DJ servers start after the endpoint manager and stop before it goes.
        endpointManager* titles = run.endpoints;
        return std::make_unique<microServerWorker>("corvane dj", [port, &ring, &authority, titles] {
            return std::make_unique<djConnection<djProtocolCorvane>>(port, ring, authority, titles);
        });
    };
    f.flashPolicyServer = [](const runParts& run, int port) -> std::unique_ptr<serviceWorker> {
        flashPolicySettings settings;
        settings.policyFile = run.options->flashPolicyFile();
        settings.debug = run.options->flashPolicyServerDebug();
        return std::make_unique<microServerWorker>("flash policy", [port, settings] {
            return std::make_unique<flashPolicyServer>(port, settings);
        });
    };
    f.capture = [](const runParts& run) -> std::unique_ptr<soundCapture> {
        inputBuffer_t& ring = required(run.captureRing, "capture made before its ring");
        return std::make_unique<soundCardCapture>(ring, captureRunningFlag, run.djs);
    };
    f.djTitleWebServer = [](const runParts& run, uint16_t port, int maxConnections, const std::string& user,
                            const std::string& password, long maxBodySize) -> std::unique_ptr<titleWebServer> {
        try {
            return std::make_unique<djTitleWebServer>(port, maxConnections, user, password, maxBodySize,
                                                      djTitleUpdate(run.djs, run.endpoints));
        } catch (const std::exception& e) {
            logInfo(uniString::utf8("Bind error: ") + e.what());
            return nullptr;
        }
    };
    f.plrnDJListener = [](const runParts& run, int port) -> std::unique_ptr<serviceWorker> {
        djAuthority& authority = dynamic_cast<djAuthority&>(required(run.djs, "DJ listener made before the DJ manager"));
        inputBuffer_t& ring = required(run.djRing, "DJ listener made before the DJ ring");
        endpointManager* titles = run.endpoints; // as for the Corvane 1 DJs
        return std::make_unique<microServerWorker>("pelorin dj", [port, &ring, &authority, titles] {
            return std::make_unique<djConnection<djProtocolPlrn>>(port, ring, authority, titles);
        });
    };
    f.relay = [](const runParts& run) -> std::unique_ptr<relaySource> {
        inputBuffer_t& ring = required(run.relayRing, "relay made before its ring");
        sourceRegistrations& sources = required(run.sources, "relay made without the run's registrations");
        return std::make_unique<serviceRelay>(ring, sources.source);
    };
}
