#pragma once
// The relay's reader of a Corvane 1 stream: audio with an ICY metadata block
// after every interval of audio bytes. The audio goes into the relay ring
// unchanged, a block's StreamTitle to the relay's titles as plain text when
// it differs from the last one (an empty title after another is a change).

#include "inputs/icymetadata.h"
#include "inputs/relayreader.h"

#include <array>
#include <optional>
#include <string>

class relay_corvane1 : public microRelay {
public:
    // interval 0: no metadata blocks. Throws std::invalid_argument for an
    // interval outside 0..icyMaxMetaInterval.
    relay_corvane1(relayOutput out, const std::string& type, int interval);
    ~relay_corvane1() override;

    static constexpr size_t bufferSize = 16384;

private:
    void step(int fd) override;
    void title(const uniString::utf8& text);

    const std::string m_streamType;
    icyDemuxer m_demux;
    std::optional<uniString::utf8> m_lastTitle; // of this connection
    std::array<unsigned char, bufferSize> m_receiveBuffer{};
};
