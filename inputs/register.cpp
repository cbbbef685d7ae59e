#include "inputs/register.h"

#include "engine/components.h"
#include "inputs/corvanedj.h"
#include "inputs/djmanager.h"
#include "inputs/djprotocol.h"
#include "inputs/microserver.h"
#include "inputs/plrndj.h"

#include <memory>

void registerInputComponents(serviceComponentFactories& f)
{
    f.djMgr = [] { return std::make_unique<djMgr>(); };
    f.corvaneDJListener = [](int port, djManager& manager) -> std::unique_ptr<serviceWorker> {
        djAuthority& authority = dynamic_cast<djAuthority&>(manager);
        return std::make_unique<microServerWorker>("corvane dj", [port, &authority] {
            return std::make_unique<djConnection<djProtocolCorvane>>(port, authority);
        });
    };
    f.plrnDJListener = [](int port, djManager& manager) -> std::unique_ptr<serviceWorker> {
        djAuthority& authority = dynamic_cast<djAuthority&>(manager);
        return std::make_unique<microServerWorker>("pelorin dj", [port, &authority] {
            return std::make_unique<djConnection<djProtocolPlrn>>(port, authority);
        });
    };
}
