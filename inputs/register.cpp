#include "inputs/register.h"

#include "engine/components.h"
#include "inputs/relaysource.h"
#include "inputs/relaytitles.h"

void registerInputComponents(serviceComponentFactories& f)
{
    f.relay = []() -> std::unique_ptr<relaySource> {
        static serviceRelayTitles titles;
        if (!gRelayInputBuffer) throw std::logic_error("relay: no relay input buffer");
        return std::make_unique<sourceRelay>(*gRelayInputBuffer, titles);
    };
}
