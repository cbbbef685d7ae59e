#pragma once
// The relay's titles in a running service: they go to the run's
// source-and-endpoint manager as titles of the relay source.

#include "inputs/relayreader.h"

// Thread-safe; without a registered manager titles go nowhere.
class serviceRelayTitles : public relayTitles {
public:
    bool relayOnAir() override;
    void post(const metadataSink::metaEntry& entry) override;
    void forget() override;
};
