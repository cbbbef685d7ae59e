/*
 * Passes the relay's titles on to the manager registered at that moment; while there is none,
 * titles are dropped and the relay counts as off the air.
 */
#include "inputs/relaytitles.h"

bool serviceRelayTitles::relayOnAir()
{
    // Loaded once, so the pointer tested is the pointer used.
    currentSourceProvider* manager = m_manager.load();
    return manager && manager->which() == source_t::S_RELAY();
}

void serviceRelayTitles::post(const metadataSink::metaEntry& entry)
{
    if (currentSourceProvider* manager = m_manager.load())
        manager->distributeMetadata(entry, source_t::S_RELAY(), false);
}

void serviceRelayTitles::forget()
{
    if (currentSourceProvider* manager = m_manager.load()) manager->clearLastMetadata(source_t::S_RELAY());
}
