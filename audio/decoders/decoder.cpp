/*
 * Holds what decoders share: taking over a disk file, and routing live decode and finalize calls
 * to the virtual feed and finishFeed. Each live call first checks the source against m_reads, then
 * uses the ring and stage that setLiveSource stored.
 */
#include "audio/decoders/decoder.h"

#include <stdexcept>
#include <string>

namespace {

// As the refusals and the hand-over faults name each live source.
struct sourceNames {
    const char* operation;
    const char* refusal;
    const char* ring;
};
// Indexed by the value of sourceKind, so the rows must keep the order dj, relay, capture.
constexpr std::array<sourceNames, 3> names{{
    {"djDecode", "DJ", "DJ"},
    {"relayDecode", "Corvane", "relay"},
    {"captureDecode", "capture", "capture"},
}};

} // namespace

std::pair<uint64_t, double> abstractDecoder::diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName,
                                                      metadata& tags, pcmOutput_t output)
{
    // Stored before openFile runs, so the file stays owned by the decoder if that throws.
    m_diskFile = std::move(file);
    m_diskOutput = receiverOutput(std::move(output));
    uint64_t length = 0;
    double seconds = 0;
    openFile(fileName, m_diskFile.get(), tags, length, seconds);
    return {length, seconds};
}

void abstractDecoder::refuseUnlessRead(sourceKind kind) const
{
    if (m_reads.has(kind)) return;
    throw std::runtime_error(std::string(m_name) + " decoder cannot be used for a " + names[index(kind)].refusal +
                             " source");
}

void abstractDecoder::feedLive(sourceKind kind)
{
    // Refusing first gives an unread source its runtime_error even when no ring was handed; the
    // logic_error is left for sources the decoder does read.
    refuseUnlessRead(kind);
    const liveSource& source = m_live[index(kind)];
    const sourceNames& n = names[index(kind)];
    if (!source.ring || !source.stage)
        throw std::logic_error(std::string(n.operation) + ": no " + n.ring + " input ring or gain stage");
    feed(*source.ring, source.stage);
}

bool abstractDecoder::finishLive(sourceKind kind)
{
    refuseUnlessRead(kind);
    const liveSource& source = m_live[index(kind)];
    return source.stage && finishFeed(source.stage);
}

// Only a decoder that names a source in its reads is fed, and it overrides this.
void abstractDecoder::feed(inputBuffer_t&, const pcmOutput_t&)
{
    throw std::logic_error(std::string(m_name) + " decoder lists a live source it cannot feed");
}
