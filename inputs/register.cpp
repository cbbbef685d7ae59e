#include "inputs/register.h"

#include "audio/decoders/decoder.h"
#include "config/config.h"
#include "core/log.h"
#include "engine/run.h"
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

} // namespace

void registerInputComponents(serviceComponentFactories& f)
{
    f.djMgr = [](const runParts&) { return std::make_unique<djMgr>(); };
    f.corvaneDJListener = [](const runParts& run, int port) -> std::unique_ptr<serviceWorker> {
        djAuthority& authority = dynamic_cast<djAuthority&>(*run.djs);
        // The DJ servers start after the endpoint manager and stop before it goes.
        endpointManager* titles = currentEndpoints();
        return std::make_unique<microServerWorker>("corvane dj", [port, &authority, titles] {
            return std::make_unique<djConnection<djProtocolCorvane>>(port, authority, titles);
        });
    };
    f.flashPolicyServer = [](const runParts&, int port) -> std::unique_ptr<serviceWorker> {
        return std::make_unique<microServerWorker>("flash policy", [port] {
            flashPolicySettings settings;
            settings.policyFile = gConfig.flashPolicyFile();
            settings.debug = gConfig.flashPolicyServerDebug();
            return std::make_unique<flashPolicyServer>(port, settings);
        });
    };
    f.capture = [](const runParts&) -> std::unique_ptr<soundCapture> {
        if (!gCaptureInputBuffer) throw std::logic_error("registerInputComponents: capture made before its ring");
        return std::make_unique<soundCardCapture>(*gCaptureInputBuffer, captureRunningFlag, currentDJManager());
    };
    f.djTitleWebServer = [](const runParts&, uint16_t port, int maxConnections, const std::string& user, const std::string& password,
                            long maxBodySize) -> std::unique_ptr<titleWebServer> {
        try {
            return std::make_unique<djTitleWebServer>(port, maxConnections, user, password, maxBodySize,
                                                      djTitleUpdate(currentDJManager(), currentEndpoints()));
        } catch (const std::exception& e) {
            logInfo(uniString::utf8("Bind error: ") + e.what());
            return nullptr;
        }
    };
    f.plrnDJListener = [](const runParts& run, int port) -> std::unique_ptr<serviceWorker> {
        djAuthority& authority = dynamic_cast<djAuthority&>(*run.djs);
        endpointManager* titles = currentEndpoints(); // as for the Corvane 1 DJs
        return std::make_unique<microServerWorker>("pelorin dj", [port, &authority, titles] {
            return std::make_unique<djConnection<djProtocolPlrn>>(port, authority, titles);
        });
    };
    f.relay = [](const runParts&) -> std::unique_ptr<relaySource> {
        if (!gRelayInputBuffer) throw std::logic_error("relay: no relay input buffer");
        serviceRun* run = serviceRun::current();
        if (!run) throw std::logic_error("relay: no service run");
        return std::make_unique<serviceRelay>(*gRelayInputBuffer, run->registrations().source);
    };
}
