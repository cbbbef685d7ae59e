#pragma once
// The relay's reader of a Pelorin framed stream: audio frames go into the
// relay ring unchanged, metadata documents (0x3901, 0x3902) sent in numbered
// pieces are put together and posted as the relay's titles. A bad frame is
// dropped and the reader looks for the next sync byte; it never ends the
// connection.

#include "broadcast/plrnframe.h"
#include "inputs/relayreader.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

class relay_corvane2 : public microRelay {
public:
    // maxMessageSize is the server's announced payload bound; payloads are
    // held up to plrnMaxPayload whatever it says.
    relay_corvane2(relayOutput out, const std::string& type, int maxMessageSize);
    ~relay_corvane2() override;

    static constexpr int maxSpan = 32;

    // The pieces of one metadata document.
    struct metadataAccumulatorEntry {
        int id = 0;
        std::vector<std::optional<std::string>> spans;
        void clearSpans() { spans.clear(); }
    };

private:
    void step(int fd) override;
    void syncByte(int fd);
    // The reader's need(); a frame it refuses is dropped (false).
    bool checkedNeed(size_t& need);
    void handleFrame();
    void metadataPiece(uint16_t type, const unsigned char* payload, size_t length);

    const std::string m_streamType;
    const int m_maxMessageSize;
    plrnFrameReader m_reader;
    unsigned long m_dropped = 0; // bytes dropped in the current sync search
    std::map<int, metadataAccumulatorEntry> m_accumulators;
};
