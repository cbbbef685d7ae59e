#include "inputs/relaytitles.h"

#include "broadcast/endpointmanager.h"
#include "engine/components.h"

bool serviceRelayTitles::relayOnAir() { return currentSource() == source_t::S_RELAY(); }

void serviceRelayTitles::post(const metadataSink::metaEntry& entry)
{
    distributeMetadata(entry, source_t::S_RELAY(), false);
}

void serviceRelayTitles::forget()
{
    serviceRun* run = serviceRun::current();
    currentSourceProvider* provider = run ? run->registrations().source.load() : nullptr;
    if (auto* manager = dynamic_cast<sourceAndEndpointManager*>(provider)) manager->clearLastMetadata(source_t::S_RELAY());
}
