#include "inputs/relaytitles.h"

#include "engine/sources.h"

bool serviceRelayTitles::relayOnAir() { return currentSource() == source_t::S_RELAY(); }

void serviceRelayTitles::post(const metadataSink::metaEntry& entry)
{
    distributeMetadata(entry, source_t::S_RELAY(), false);
}

void serviceRelayTitles::forget() { clearLastMetadata(source_t::S_RELAY()); }
