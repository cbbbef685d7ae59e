#pragma once
// The relay's reader of a Pelorin framed stream: audio frames go into the
// relay ring unchanged, metadata documents (0x3901, 0x3902) sent in numbered
// pieces are put together and posted as the relay's titles when they differ
// from the last of their type. A bad frame is dropped and the reader looks
// for the next sync byte; it never ends the connection. The bytes and frames
// dropped until the next good frame are one spell: logged as it begins, and
// with their count as it ends.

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
    };

private:
    void step(int fd) override;
    void syncByte(int fd);
    // The reader's need(); a frame it refuses is dropped (false).
    bool checkedNeed(size_t& need);
    // Bytes dropped; the first drop of a spell logs firstRecord.
    void dropped(size_t bytes, const std::string& firstRecord);
    void endOfJunk();
    void handleFrame();
    void metadataPiece(uint16_t type, const unsigned char* payload, size_t length);

    const std::string m_streamType;
    const int m_maxMessageSize;
    plrnFrameReader m_reader;
    bool m_junk = false;             // a spell of dropped bytes goes on
    unsigned long m_junkBytes = 0;   // dropped in it, with those of dropped frames
    unsigned long m_junkFrames = 0;  // frames dropped in it
    std::map<int, metadataAccumulatorEntry> m_accumulators;
    std::map<int, std::string> m_lastText; // by metadata type: the text posted last
};
