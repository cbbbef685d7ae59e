#pragma once
// The relay's titles in a running service: they go to the run's
// source-and-endpoint manager as titles of the relay source.

#include "inputs/relayreader.h"

#include <atomic>

// Thread-safe.
class serviceRelayTitles : public relayTitles {
public:
    // The relay starts before its run makes the manager, so these titles are
    // handed the run's registration of it: they go where it points when they
    // come, nowhere while it is null. It outlives this object.
    explicit serviceRelayTitles(const std::atomic<currentSourceProvider*>& manager) : m_manager(manager) {}

    bool relayOnAir() override;
    void post(const metadataSink::metaEntry& entry) override;
    void forget() override;

private:
    const std::atomic<currentSourceProvider*>& m_manager;
};
